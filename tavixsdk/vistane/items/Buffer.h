#pragma once

// The toolkit's vertex data: CPU-side data blocks that know which of their
// bytes are still to be uploaded, buffer objects that upload only those, and
// vertex arrays whose binds nest through their context's binding stack.
//
// How items use them: once, in initializeGL and inside a scope of their VAO,
// they make their VBO and EBO over their GLDataBlocks and set the attribute
// pointers; between frames they write rows into the blocks (no GL call, any
// thread, under the item's own lock where several threads write); before
// drawing, on the drawing thread, they commit each buffer object, which
// uploads the pending bytes inside the vertex array that was current when
// the buffer object was made.
//
// Element types are numpy's (tavixsdk::utils::DType): float32, float16 (CV_16F),
// int32, uint32 and uint8 have a GL type. OpenCV has no unsigned 32-bit
// depth: uint32 rows are held, and handed out, as CV_32S Mats carrying the
// same bits.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/gltypes.h"

namespace tavixsdk::vistane::items {

using tavixsdk::utils::DType;

/// One integer or a list of them (attribute ids, block indices, divisors).
/// Remembers which it was: a single divisor applies to every block, a list
/// gives one per block.
class TAVIX_EXPORT IntOrList {
 public:
  IntOrList(int value) : values_{value}, scalar_(true) {}
  IntOrList(std::initializer_list<int> values) : values_(values) {}
  IntOrList(std::vector<int> values) : values_(std::move(values)) {}

  bool isScalar() const { return scalar_; }
  const std::vector<int>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  int operator[](std::size_t i) const { return values_.at(i); }
  friend bool operator==(const IntOrList&, const IntOrList&) = default;

 private:
  std::vector<int> values_;
  bool scalar_ = false;
};

/// An array of elements with its numpy element type: a Mat (any shape,
/// channels counted as elements) plus the type it holds where the depth
/// cannot say it (uint32 as CV_32S).
class TAVIX_EXPORT TypedArray {
 public:
  /// The Mat's own type (CV_32S is int32).
  /// \throws std::invalid_argument for a Mat of no numpy type (CV_16F is
  /// float16).
  TypedArray(const cv::Mat& mat);
  /// The Mat's bytes read as `dtype`.
  /// \throws std::invalid_argument when the depth's element size differs.
  TypedArray(const cv::Mat& mat, DType dtype);
  /// The elements of a list of numbers, as float64 (numpy's type of a list
  /// of Python floats).
  TypedArray(std::initializer_list<double> values);
  /// \throws std::invalid_argument for int64 and uint64 arrays.
  TypedArray(const tavixsdk::utils::NDArray& array);

  /// Continuous.
  const cv::Mat& mat() const { return mat_; }
  DType dtype() const { return dtype_; }
  /// Elements, channels included.
  std::size_t size() const { return mat_.total() * static_cast<std::size_t>(mat_.channels()); }
  std::size_t nbytes() const { return mat_.total() * mat_.elemSize(); }
  const void* data() const { return mat_.data; }

 private:
  cv::Mat mat_;
  DType dtype_;
};

/// The OpenCV depth that holds `dtype` (CV_32S for uint32).
/// \throws std::invalid_argument for int64 and uint64.
TAVIX_EXPORT int storageDepth(DType dtype);

/// The GL type of the vertex attributes of each element type, in order:
/// float32, float16, int32, uint32, uint8.
TAVIX_EXPORT const std::vector<std::pair<DType, GLenum>>& GL_Type();
/// The GL_Type entry of `dtype`.
/// \throws std::out_of_range "GL_Type has no entry for <type>" for the
/// other element types.
TAVIX_EXPORT GLenum glTypeOf(DType dtype);

/// How a block is set up as vertex attributes (log names "Undefine",
/// "Default", "Pointer").
enum AttrState : int {
  ATTR_UNDIFINED = 0,  ///< not set up
  ATTR_DEFAULT = 1,    ///< constant generic values; arrays disabled
  ATTR_POINTER = 2,    ///< arrays reading the block's buffer
};

class DataBufferObject;
class EBO;

/// The CPU-side rows of one stream of vertex data: typed rows of a fixed
/// number of elements, grown to about 1.5 times what must fit when they no
/// longer fit, with the bytes used and the bytes already on the GPU counted,
/// and an attribute layout (the width of each attribute of a row).
///
/// Bytes from the start of the rows: [0, committed) are used and uploaded,
/// [committed, used) are pending, [used, nbytes) are free.
///
/// No lock: writing rows and committing them must not overlap (items that
/// feed a block from another thread hold their own lock around both).
/// set_data, add_data and the accessors make no GL call.
class TAVIX_EXPORT GLDataBlock {
 public:
  /// `dtype` or, when absent, `data`'s element type; `layout` the widths of
  /// the attributes of a row; `data` the first rows (set_data); `name`, when
  /// not empty, makes the block print a line per operation.
  /// \throws std::invalid_argument "dtype and data can not be None at the
  /// same time".
  /// \throws std::out_of_range for an element type without GL type.
  explicit GLDataBlock(std::optional<DType> dtype = std::nullopt, IntOrList layout = 1,
                       std::optional<TypedArray> data = std::nullopt,
                       std::optional<std::string> name = std::nullopt);

  /// Replaces all rows; every used byte becomes pending. Nothing for no
  /// value. Rows are `data`'s elements converted to the block's type (float
  /// to integer truncates after clamping to the type's range, NaN gives 0;
  /// integers wrap) and read `stride` at a time, whatever `data`'s shape.
  /// \throws std::invalid_argument "cannot reshape array of size <n> into
  /// shape (<stride>)" when the elements make no whole rows; the block is
  /// unchanged.
  void set_data(const std::optional<TypedArray>& data);
  /// Appends rows after the used ones; only bytes not yet uploaded are
  /// pending. Nothing for no value.
  /// \throws std::invalid_argument as set_data.
  void add_data(const std::optional<TypedArray>& data);

  /// Sets the block up as vertex attributes of the bound vertex array, from
  /// the buffer bound to GL_ARRAY_BUFFER: one id per layout entry (ids
  /// beyond the layout are ignored). One row becomes constant attribute
  /// values (glVertexAttrib<w>fv, array disabled); any other row count an
  /// attribute array with `div` as its divisor.
  /// \throws std::invalid_argument, before any change, when `attr_id` has
  /// fewer ids than the layout has entries or a width is outside 1 to 4.
  /// \throws std::logic_error outside a ContextScope.
  void setAttrPointer(const IntOrList& attr_id, int div = 0);
  /// Before drawing, with the buffer's vertex array bound: sets a one-row
  /// block's constant values again (GL does not keep them in the vertex
  /// array), turns a constant block that now has other rows into an array,
  /// and otherwise only enables the arrays. Nothing for a block never set up.
  void check_attr_state();

  bool pending() const { return used_nbytes_ > commited_nbytes_; }
  std::size_t used_nbytes() const { return used_nbytes_; }
  /// Elements of the used rows.
  std::size_t used_size() const { return used_nbytes_ / itemsize_; }
  /// Bytes of the whole capacity.
  std::size_t nbytes() const { return static_cast<std::size_t>(data_.rows) * rowBytes(); }
  /// Used rows.
  std::size_t count() const { return used_nbytes_ / rowBytes(); }
  /// Rows uploaded.
  std::size_t commited_count() const { return commited_nbytes_ / rowBytes(); }
  std::size_t commited_nbytes() const { return commited_nbytes_; }
  /// Capacity in rows.
  std::size_t capacity() const { return static_cast<std::size_t>(data_.rows); }
  /// A view of the used rows (count x stride, the block's storage depth),
  /// valid until a write that grows the block.
  cv::Mat data() const;

  DType dtype() const { return dtype_; }
  /// Converts the stored rows to `dtype` and recomputes the element size,
  /// byte marks and gl_type; every used row becomes pending, and a grown
  /// byte size makes the GPU store be allocated again.
  /// \throws std::out_of_range for an element type without GL type; nothing
  /// changes.
  void setDtype(DType dtype);
  std::size_t itemsize() const { return itemsize_; }
  const std::vector<int>& layout() const { return layout_; }
  /// Elements per row.
  int stride() const { return stride_; }
  AttrState attrState() const { return attr_state_; }
  const std::optional<std::vector<int>>& attrId() const { return attr_id_; }
  std::optional<int> divisor() const { return divisor_; }
  const std::optional<std::string>& name() const { return name_; }

  /// The GL buffer holding the block; assigned by its buffer object.
  std::optional<GLuint> buffer_id;
  /// The capacity grew since the GPU store was last allocated.
  bool require_expand = false;
  /// The type passed to glVertexAttribPointer.
  GLenum gl_type = 0;
  /// Byte position of the block inside a shared buffer.
  std::size_t offset = 0;

 private:
  friend class DataBufferObject;
  friend class EBO;

  std::size_t rowBytes() const { return static_cast<std::size_t>(stride_) * itemsize_; }
  // Rows `data` makes; throws when its elements make no whole rows.
  std::size_t incomingRows(const TypedArray& data) const;
  // Converts `data` into the rows from `first_row` on.
  void convertRows(const TypedArray& data, int first_row);
  bool logging() const;
  void log(const std::string& what) const;

  DType dtype_;
  std::size_t itemsize_;
  std::vector<int> layout_;
  cv::Mat data_;  // capacity rows x stride_, continuous
  std::size_t used_nbytes_ = 0;
  std::size_t commited_nbytes_ = 0;
  int stride_;
  AttrState attr_state_ = ATTR_UNDIFINED;
  std::optional<std::vector<int>> attr_id_;
  std::optional<int> divisor_;
  std::optional<std::string> name_;
};

/// One vertex array object, bound through its context's binding stack:
/// binds nest (an inner bind and its unbind leave the outer binding), and
/// binding the array already on top costs no GL call. The stack's top is
/// taken to be GL's binding and is never read back.
class TAVIX_EXPORT VAO {
 public:
  /// A new vertex array of the current context; not bound.
  VAO();
  /// Empty: no vertex array, no context needed.
  explicit VAO(NoCreateT) noexcept {}
  /// A vertex array made by someone else (Qt), used but never deleted.
  static VAO wrap(GLuint name) noexcept;
  VAO(VAO&&) noexcept = default;
  VAO& operator=(VAO&&) noexcept = default;

  GLuint id() const { return handle_.id(); }
  /// Asks GL whether this array is bound; the stack plays no part.
  bool isbind() const;
  /// The top of the current context's stack; no GL call.
  static GLuint CURRENT_ID();
  /// Binds through the stack: glBindVertexArray only when the name differs
  /// from the top; the name is pushed either way.
  void bind() const;
  /// The same for a raw name, unchecked.
  static void bind_(GLuint vao_id);
  /// Pops the stack (never its bottom entry) and binds the name below when
  /// it differs from the one left.
  static void unbind();

  /// Bound while it lives; unbinds when it ends, also by an exception.
  class TAVIX_EXPORT Scope {
   public:
    explicit Scope(const VAO& vao) : vao_(vao) { vao.bind(); }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    const VAO& vao() const { return vao_; }

   private:
    const VAO& vao_;
  };
  /// Scoped use: `auto bound = vao.scope();`.
  [[nodiscard]] Scope scope() const { return Scope(*this); }

 private:
  VertexArrayHandle handle_;
};

/// Puts the rows of one or more data blocks into GL buffers and keeps the
/// GPU copy current with as little traffic as possible. Packed: one buffer
/// holds every block in a slot as large as its capacity at construction
/// (slots never move or grow). Expandable: each block has its own buffer,
/// allocated again with the block's whole capacity whenever it grew.
///
/// Made, committed and destroyed with the context current (the constructor
/// remembers the vertex array on top of the binding stack; every commit
/// uploads inside it). The buffers are deleted when the object dies.
class TAVIX_EXPORT DataBufferObject {
 public:
  using BlockList = std::vector<std::shared_ptr<GLDataBlock>>;

  /// Lays the blocks out (expandable when asked or when there is exactly
  /// one block), allocates, prints "[<name>] created, vao: <vao>, buffers:
  /// [<ids>]" for a named object and commits.
  /// \throws std::invalid_argument for a null block.
  DataBufferObject(BlockList data_blocks, bool expandable = false, GLenum usage = gl::kStaticDraw,
                   GLenum target = gl::kArrayBuffer, std::optional<std::string> name = std::nullopt);
  DataBufferObject(std::shared_ptr<GLDataBlock> data_block, bool expandable = false,
                   GLenum usage = gl::kStaticDraw, GLenum target = gl::kArrayBuffer,
                   std::optional<std::string> name = std::nullopt);
  DataBufferObject(DataBufferObject&&) noexcept = default;
  DataBufferObject& operator=(DataBufferObject&&) noexcept = default;
  virtual ~DataBufferObject();

  /// Uploads every pending block inside the remembered vertex array, then
  /// brings each block's attributes in line with its rows. The binding
  /// before the call is restored, also when the commit fails.
  /// \throws std::invalid_argument "Data block can not be expanded" at a
  /// packed block that outgrew its slot (blocks before it are uploaded).
  /// \throws std::logic_error where the buffers' context is not current.
  void commit();
  /// For each position of the lists (up to the shortest): binds block
  /// idx[i]'s buffer and sets the block up with attr_id[i] and the divisor
  /// (one for all when given as a single integer). The remembered vertex
  /// array is not bound here: the caller has bound it.
  /// \throws std::out_of_range, before any change, for a block index
  /// outside the list.
  void setAttrPointer(const IntOrList& idx, const std::vector<IntOrList>& attr_id,
                      const IntOrList& divisor = 0);
  /// The same with a single attribute id: setAttrPointer(0, 7). A matrix
  /// block's ids go in a list entry: setAttrPointer(2, {{4, 5, 6, 7}}, 1).
  void setAttrPointer(const IntOrList& idx, int attr_id, const IntOrList& divisor = 0);
  /// What the GPU holds of block `idx`'s used rows (count x stride).
  cv::Mat getData(std::size_t idx);

  /// Sum of the blocks' capacities in bytes.
  std::size_t nbytes() const;
  /// Used elements of block `idx`.
  std::size_t size(std::size_t idx = 0) const { return block(idx).used_size(); }
  /// Rows of block `idx` uploaded so far.
  std::size_t count(std::size_t idx = 0) const { return block(idx).commited_count(); }
  /// Block `idx` itself (shared with its item).
  /// \throws std::out_of_range outside the list.
  GLDataBlock& operator[](std::size_t idx) const { return block(idx); }
  const BlockList& blocks() const { return blocks_; }
  bool expandable() const { return expandable_; }
  GLenum usage() const { return usage_; }
  GLenum target() const { return target_; }
  /// The buffer names: one for the packed layout, one per block otherwise.
  std::vector<GLuint> ids() const;
  /// The vertex array remembered at construction.
  GLuint vao() const { return vao_; }

 private:
  GLDataBlock& block(std::size_t idx) const;
  bool logging() const;
  void log(const std::string& what) const;

  BlockList blocks_;
  bool expandable_;
  GLenum usage_;
  GLenum target_;
  std::vector<BufferHandle> buffers_;
  std::optional<std::string> name_;
  GLuint vao_;
};

/// Vertex data (GL_ARRAY_BUFFER).
class TAVIX_EXPORT VBO : public DataBufferObject {
 public:
  /// Without `usage`: GL_DYNAMIC_DRAW when `expandable` is true, else
  /// GL_STATIC_DRAW (decided from the argument alone).
  VBO(BlockList data_blocks, bool expandable = false, std::optional<GLenum> usage = std::nullopt,
      std::optional<std::string> name = std::nullopt);
  VBO(std::shared_ptr<GLDataBlock> data_block, bool expandable = false,
      std::optional<GLenum> usage = std::nullopt, std::optional<std::string> name = std::nullopt);
};

/// Index data of indexed drawing (GL_ELEMENT_ARRAY_BUFFER): one block, always
/// expandable. A block of another type than uint32 prints "[Warning] EBO
/// data type should be np.uint32" and is converted; its layout becomes one
/// element per row.
class TAVIX_EXPORT EBO : public DataBufferObject {
 public:
  EBO(std::shared_ptr<GLDataBlock> data_block, GLenum usage = gl::kStaticDraw,
      std::optional<std::string> name = std::nullopt);
  /// Whether GL's element buffer binding (of the bound vertex array) is this
  /// buffer.
  bool isbind() const;

 private:
  static std::shared_ptr<GLDataBlock> asIndices(std::shared_ptr<GLDataBlock> block);
};

}  // namespace tavixsdk::vistane::items
