#pragma once

// The packed-buffer layer: several arrays ("blocks") back to back in one GL
// buffer, whose byte layout a MemoryBlock records; the buffer grows in place
// by copies on the GPU when a block no longer fits. It stands beside the
// buffer layer the items use (Buffer.h) and shares no class with it: its VAO
// binds without the binding stack and its buffers restore no binding.
//
// All GL work needs the buffer's context current (a ContextScope). Each
// object deletes its GL name when it dies; destroy() does so early.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/gltypes.h"
#include "tavixsdk/vistane/items/Buffer.h"

namespace tavixsdk::vistane::items::BufferObject {

/// This layer's element types with a GL type, in order: float32, uint32,
/// float16.
TAVIX_EXPORT const std::vector<std::pair<DType, GLenum>>& GL_Type();
/// \throws std::out_of_range "GL_Type has no entry for <type>".
TAVIX_EXPORT GLenum glTypeOf(DType dtype);

/// The byte layout of the blocks of one packed buffer: where each block
/// starts, how many bytes it may hold and holds, its element type and the
/// attribute slots it feeds. Makes no GL call.
class TAVIX_EXPORT MemoryBlock {
 public:
  /// What setBlock plans: where each updated block's new data goes
  /// ([offset, length]), which byte ranges of the old buffer survive and,
  /// when the buffer grows, where they go ([read offset, size, write
  /// offset]; without growth the third value is the updated block the range
  /// precedes, or -1 for the tail), and whether it grows.
  struct Plan {
    std::vector<std::array<std::int64_t, 2>> copy_blocks;
    std::vector<std::array<std::int64_t, 3>> keep_blocks;
    bool extend = false;
    friend bool operator==(const Plan&, const Plan&) = default;
  };

  /// One block per array (none for an empty block, which counts as float32),
  /// capacities the arrays' byte sizes, packed back to back. `dsize` gives
  /// each block's component count (16, a matrix per row, becomes four slots
  /// of 4) or a list of counts, one per slot.
  /// \throws std::invalid_argument when `dsize` has not one entry per block.
  MemoryBlock(const std::vector<std::optional<TypedArray>>& blocks,
              const std::vector<IntOrList>& dsize);

  /// Sets the used lengths of blocks `ids` (ascending, distinct) to
  /// `lengths` (bytes), paired by position (surplus entries of the longer
  /// list are ignored); a block whose new length exceeds its capacity grows
  /// to exactly that length and the blocks are packed again.
  /// \throws std::out_of_range, before any change, for an index outside the
  /// map or a length outside 0 to 2^32 - 1; std::invalid_argument for
  /// indices out of ascending order or repeated.
  Plan setBlock(const std::vector<int>& ids, const std::vector<std::int64_t>& lengths);
  /// (offset, capacity) of block `id`.
  std::pair<std::size_t, std::size_t> locBlock(int id) const;
  std::size_t nblocks() const { return block_lens.size(); }
  std::size_t nbytes() const { return sum_lens; }
  std::size_t size() const { return sum_lens; }

  struct BlockInfo {
    std::size_t offset;
    std::size_t length;
    std::uint32_t used;
    DType dtype;
    IntOrList attr_size;
    IntOrList attr_idx;
  };
  /// Block `id`'s entries.
  /// \throws std::out_of_range outside the map.
  BlockInfo operator[](int id) const;
  /// "|0> 12/12|12> 24/24|": offset, used length and capacity per block.
  std::string repr() const;

  std::vector<std::size_t> block_lens;
  std::vector<std::uint32_t> block_used;
  std::vector<std::size_t> block_offsets;
  std::size_t sum_lens = 0;
  std::vector<DType> dtype;
  std::vector<IntOrList> attr_size;
  std::vector<IntOrList> attr_idx;

 private:
  std::size_t checkedIndex(int id) const;
  void pack();
};

/// One GL_ARRAY_BUFFER holding the blocks of a MemoryBlock. Writes send only
/// the updated blocks; a block that outgrows its capacity makes the store be
/// replaced by a larger one under the same name, the surviving bytes moved
/// by GPU copies.
class TAVIX_EXPORT VBO {
 public:
  /// Allocates the total capacity (nothing for 0 bytes) and writes every
  /// block. `size` as MemoryBlock's `dsize`.
  VBO(const std::vector<std::optional<TypedArray>>& data, const std::vector<IntOrList>& size,
      GLenum usage = gl::kStaticDraw);
  VBO(VBO&&) noexcept = default;
  VBO& operator=(VBO&&) noexcept = default;

  /// Replaces the contents of blocks `block_id` (ascending, distinct) with
  /// `data`, paired by position; grows the buffer first when a block does
  /// not fit. Leaves GL_ARRAY_BUFFER bound to 0 (to this buffer when the
  /// total is 0 bytes). Attribute pointers set before a growth keep their
  /// old offsets: set them again.
  /// \throws what MemoryBlock::setBlock throws, before any GL call.
  void updateData(const std::vector<int>& block_id,
                  const std::vector<std::optional<TypedArray>>& data);
  /// Whether GL_ARRAY_BUFFER is bound to this buffer.
  bool isbind() const;
  void bind() const;
  /// Deletes the GL buffer now; a second call does nothing.
  void destroy();
  /// Capacity and used length of block `id`, in elements.
  std::size_t getSize(int id) const;
  std::size_t getUsedSize(int id) const;
  /// The block's whole capacity as rows of its row width (used or not),
  /// read from the GPU.
  /// \throws std::invalid_argument when the elements make no whole rows.
  cv::Mat getData(int id);
  /// Turns blocks `block_id` into attribute arrays of the bound vertex array:
  /// one slot per count of the block (consecutive locations, the block map's
  /// unless `attr_id` gives them), packed rows, the block's element type
  /// (never normalised), the divisor (one for all or one per block). Walks
  /// the lists up to the shortest. Leaves this buffer bound.
  /// \throws std::out_of_range or std::invalid_argument, before any
  /// attribute is set, for a block outside the map, an element type without
  /// GL type, or a location entry that does not fit its block.
  void setAttrPointer(const std::vector<int>& block_id,
                      const std::optional<std::vector<IntOrList>>& attr_id = std::nullopt,
                      const IntOrList& divisor = 0);

  GLuint id() const { return name_; }
  GLenum usage() const { return usage_; }

  MemoryBlock blocks;

 private:
  void _loadSubDatas(const std::vector<int>& block_id,
                     const std::vector<std::optional<TypedArray>>& data);

  GLenum usage_;
  BufferHandle vbo_;
  GLuint name_ = 0;  // the name, kept for id() after destroy()
};

/// An element buffer whose whole index array is uploaded again on every
/// update, into a store of exactly its size; the bytes go as they are.
class TAVIX_EXPORT EBO {
 public:
  /// A new buffer name; then updateData with `indices`.
  explicit EBO(const std::optional<TypedArray>& indices = std::nullopt,
               GLenum usage = gl::kStaticDraw);
  EBO(EBO&&) noexcept = default;
  EBO& operator=(EBO&&) noexcept = default;

  /// Binds and re-specifies the store with `indices` (into the bound vertex
  /// array); no value only sets the count to 0 and makes no GL call.
  void updateData(const std::optional<TypedArray>& indices);
  /// Index elements of the last update.
  std::size_t size() const { return size_; }
  void bind() const;
  bool isbind() const;
  /// Deletes the GL buffer now; the count stays. A second call does nothing.
  void destroy();
  GLuint id() const { return name_; }

 private:
  BufferHandle ebo_;
  GLuint name_ = 0;
  GLenum usage_;
  std::size_t size_ = 0;
};

/// A vertex array that binds itself when made; binds do not nest (unbind
/// always binds 0) and go around the binding stack of Buffer.h's VAO.
class TAVIX_EXPORT VAO {
 public:
  VAO();
  VAO(VAO&&) noexcept = default;
  VAO& operator=(VAO&&) noexcept = default;

  bool isbind() const;
  void bind() const;
  /// Binds 0, whatever was bound.
  void unbind() const;
  GLuint id() const { return vao_.id(); }

 private:
  VertexArrayHandle vao_;
};

}  // namespace tavixsdk::vistane::items::BufferObject
