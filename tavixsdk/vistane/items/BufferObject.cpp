/*
 * Packs several arrays of vertex data end to end into one GL buffer, and wraps an index buffer and
 * a vertex array for use with it. A byte map on the CPU holds the offset, capacity and used length
 * of each block. An update goes through the map first, which returns a plan; the vertex buffer
 * then carries out that plan on the GPU and uploads the new bytes. Capacities grow but never
 * shrink, and growth moves the blocks behind, so attribute pointers set earlier must then be set
 * again. Binds go straight to GL without a stack, so the vertex array must be bound before
 * attributes are set or indices are bound.
 */
#include "tavixsdk/vistane/items/BufferObject.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/detail/elements.h"

namespace tavixsdk::vistane::items::BufferObject {
namespace {

namespace glcall = vistane::detail::glcall;

// A block's row width in elements: its count, or the sum of its slots'.
int rowWidth(const IntOrList& attr_size) {
  // A single count is the whole row; a list such as {4, 4, 4, 4} adds up to 16.
  if (attr_size.isScalar()) return attr_size[0];
  int sum = 0;
  for (int n : attr_size.values()) sum += n;
  return sum;
}

}  // namespace

const std::vector<std::pair<DType, GLenum>>& GL_Type() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const std::vector<std::pair<DType, GLenum>> table{
      {DType::Float32, GL_FLOAT},
      {DType::UInt32, GL_UNSIGNED_INT},
      {DType::Float16, GL_HALF_FLOAT},
  };
  return table;
}

GLenum glTypeOf(DType dtype) { return detail::lookupGLType(GL_Type(), dtype); }

// ---------------------------------------------------------------------------
// MemoryBlock

MemoryBlock::MemoryBlock(const std::vector<std::optional<TypedArray>>& blocks,
                         const std::vector<IntOrList>& dsize) {
  if (dsize.size() != blocks.size()) {
    throw std::invalid_argument(fmt::format("{} component counts for {} blocks", dsize.size(),
                                            blocks.size()));
  }
  for (const auto& block : blocks) {
    // An absent array still takes a place in the map, with zero bytes and float32 as its type, so
    // block indices keep matching the caller's list. The type is fixed here: later updates change
    // lengths only, so their data must have the same element type.
    block_lens.push_back(block ? block->nbytes() : 0);
    dtype.push_back(block ? block->dtype() : DType::Float32);
  }
  for (std::size_t length : block_lens) {
    // Used lengths are kept in 32 bits, so a longer block is refused before the cast below could
    // cut it. 4294967295 bytes is the largest length that passes.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
      throw std::out_of_range("A block of 4 GiB or more does not fit the block map");
    }
    block_used.push_back(static_cast<std::uint32_t>(length));
  }
  pack();
  // Locations are numbered across all blocks in order, one per slot. Counts of 3, 16 and 2 give
  // location 0, the list 1, 2, 3, 4, and location 5.
  int location = 0;
  for (const IntOrList& size : dsize) {
    // A 4 x 4 matrix per row is fed as four slots of four components.
    const IntOrList slots = size.isScalar() && size[0] == 16 ? IntOrList{4, 4, 4, 4} : size;
    attr_size.push_back(slots);
    if (slots.isScalar()) {
      attr_idx.emplace_back(location++);
    } else {
      std::vector<int> locations;
      for (std::size_t i = 0; i < slots.size(); ++i) locations.push_back(location++);
      attr_idx.emplace_back(std::move(locations));
    }
  }
}

// Recomputes offsets as running sums of the capacities, without padding. Must run after any change
// to block_lens, as offsets and the total are derived from it.
void MemoryBlock::pack() {
  block_offsets.assign(block_lens.size(), 0);
  sum_lens = 0;
  for (std::size_t i = 0; i < block_lens.size(); ++i) {
    block_offsets[i] = sum_lens;
    sum_lens += block_lens[i];
  }
}

std::size_t MemoryBlock::checkedIndex(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= block_lens.size()) {
    throw std::out_of_range(
        fmt::format("block index {} out of range for {} blocks", id, block_lens.size()));
  }
  return static_cast<std::size_t>(id);
}

// Records new used lengths, grows capacities where needed, and returns what the GPU copy must do.
// With capacities 8, 12, 4 and block 1 set to 20 bytes, the offsets go from 0, 8, 20 to 0, 8, 28.
// The ranges to keep, as read, size, write, are {0, 8, 0} and {20, 4, 28}, and the upload is {8,
// 20}. Old bytes of the listed blocks are not among the kept ranges.
MemoryBlock::Plan MemoryBlock::setBlock(const std::vector<int>& ids,
                                        const std::vector<std::int64_t>& lengths) {
  const std::size_t n = std::min(ids.size(), lengths.size());
  // The plan is defined for ascending, distinct indices of the map only:
  // anything else is refused before the map changes.
  for (std::size_t k = 0; k < n; ++k) {
    checkedIndex(ids[k]);
    if (k > 0 && ids[k] <= ids[k - 1]) {
      throw std::invalid_argument("block indices must be ascending and distinct");
    }
    if (lengths[k] < 0 || lengths[k] > std::numeric_limits<std::uint32_t>::max()) {
      throw std::out_of_range(
          fmt::format("block length {} outside 0 to {}", lengths[k],
                      std::numeric_limits<std::uint32_t>::max()));
    }
  }

  Plan plan;
  std::int64_t ptr = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto index = static_cast<std::size_t>(ids[k]);
    const auto offset = static_cast<std::int64_t>(block_offsets[index]);
    // A gap means unlisted blocks lie between the previous listed block and this one. They are
    // kept as one range, because they stay adjacent when offsets move. The third entry holds for
    // now the index of the block that ends the range.
    const std::int64_t gap = offset - ptr;
    if (gap > 0) plan.keep_blocks.push_back({ptr, gap, ids[k]});
    // Must use the old capacity, so it comes before the growth below: ptr walks the layout the GPU
    // store still has.
    ptr = offset + static_cast<std::int64_t>(block_lens[index]);
    block_used[index] = static_cast<std::uint32_t>(lengths[k]);
    if (static_cast<std::size_t>(lengths[k]) > block_lens[index]) {
      block_lens[index] = static_cast<std::size_t>(lengths[k]);
      plan.extend = true;
    }
  }
  // The tail behind the last listed block has no block after it, so -1 marks the end of the store.
  if (ptr < static_cast<std::int64_t>(sum_lens)) {
    plan.keep_blocks.push_back({ptr, static_cast<std::int64_t>(sum_lens) - ptr, -1});
  }
  if (plan.extend) {
    pack();
    // Kept ranges do not change size, so the write position is the new end minus the size. In a
    // plan without extend the third entry stays an index or -1 and is not a write position.
    for (auto& keep : plan.keep_blocks) {
      const std::int64_t end = keep[2] < 0
                                   ? static_cast<std::int64_t>(sum_lens)
                                   : static_cast<std::int64_t>(block_offsets[keep[2]]);
      keep[2] = end - keep[1];
    }
  }
  // Read after packing, so these are the offsets of the new layout.
  for (std::size_t k = 0; k < n; ++k) {
    plan.copy_blocks.push_back(
        {static_cast<std::int64_t>(block_offsets[static_cast<std::size_t>(ids[k])]), lengths[k]});
  }
  return plan;
}

std::pair<std::size_t, std::size_t> MemoryBlock::locBlock(int id) const {
  const std::size_t i = checkedIndex(id);
  return {block_offsets[i], block_lens[i]};
}

MemoryBlock::BlockInfo MemoryBlock::operator[](int id) const {
  const std::size_t i = checkedIndex(id);
  return {block_offsets[i], block_lens[i], block_used[i], dtype[i], attr_size[i], attr_idx[i]};
}

// Prints offset, used and capacity per block: capacities 12 and 8 with 12 and 4 bytes used give
// "|0> 12/12|12> 4/8|".
std::string MemoryBlock::repr() const {
  std::string out = "|";
  for (std::size_t i = 0; i < block_lens.size(); ++i) {
    out += fmt::format("{}> {}/{}|", block_offsets[i], block_used[i], block_lens[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// VBO

VBO::VBO(const std::vector<std::optional<TypedArray>>& data, const std::vector<IntOrList>& size,
         GLenum usage)
    : blocks(data, size), usage_(usage), vbo_(BufferHandle::create()), name_(vbo_.id()) {
  // Allocates the store without contents. The update below then finds every length equal to its
  // capacity, so it uploads without growing anything.
  if (blocks.nbytes() > 0) {
    bind();
    glcall::BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(blocks.nbytes()), nullptr, usage_);
  }
  std::vector<int> all(data.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  updateData(all, data);
}

void VBO::bind() const {
  if (!vbo_) throw std::logic_error("The packed vertex buffer was destroyed");
  vbo_.requireCurrent();
  glcall::BindBuffer(GL_ARRAY_BUFFER, vbo_.id());
}

// Compares with the name remembered at construction, which destroy leaves unchanged.
bool VBO::isbind() const {
  return static_cast<GLuint>(glcall::getInteger(GL_ARRAY_BUFFER_BINDING)) == name_;
}

void VBO::destroy() { vbo_.reset(); }

// Replaces the contents of the listed blocks, pairing ids with data up to the shorter list. An
// absent array sets the used length to 0 but keeps the capacity.
void VBO::updateData(const std::vector<int>& block_id,
                     const std::vector<std::optional<TypedArray>>& data) {
  const std::size_t n = std::min(block_id.size(), data.size());
  std::vector<std::int64_t> lengths;
  for (std::size_t k = 0; k < n; ++k) {
    lengths.push_back(data[k] ? static_cast<std::int64_t>(data[k]->nbytes()) : 0);
  }
  // Checked before the map changes, so that a destroyed buffer cannot leave the map describing
  // bytes that were never uploaded.
  if (!vbo_) throw std::logic_error("The packed vertex buffer was destroyed");
  vbo_.requireCurrent();
  // Taken before setBlock, which may raise the total; the copy out must cover the old store only.
  const std::size_t old_nbytes = blocks.nbytes();
  const MemoryBlock::Plan plan =
      blocks.setBlock(std::vector<int>(block_id.begin(), block_id.begin() + static_cast<long>(n)),
                      lengths);
  bind();
  if (blocks.nbytes() == 0) return;
  if (plan.extend) {
    // The old store goes to a temporary buffer and the surviving ranges come
    // back into the new store, all on the GPU. The temporary is an owner, so
    // it is released on every path.
    BufferHandle temporary = BufferHandle::create();
    glcall::BindBuffer(GL_COPY_WRITE_BUFFER, temporary.id());
    glcall::BufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(old_nbytes), nullptr, usage_);
    glcall::CopyBufferSubData(GL_ARRAY_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                              static_cast<GLsizeiptr>(old_nbytes));
    // Allocating again under the same name discards the old contents, so the copy to the temporary
    // has to come first. Attribute pointers still name this buffer, but their byte offsets may be
    // out of date.
    glcall::BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(blocks.nbytes()), nullptr, usage_);
    for (const auto& [read, size, write] : plan.keep_blocks) {
      glcall::CopyBufferSubData(GL_COPY_WRITE_BUFFER, GL_ARRAY_BUFFER, static_cast<GLintptr>(read),
                                static_cast<GLintptr>(write), static_cast<GLsizeiptr>(size));
    }
    glcall::BindBuffer(GL_COPY_WRITE_BUFFER, 0);
  }
  _loadSubDatas(block_id, data);
}

// Expects setBlock to have run with the same lists: indices are not checked here, and the used
// length is taken as the size of the array read from.
void VBO::_loadSubDatas(const std::vector<int>& block_id,
                        const std::vector<std::optional<TypedArray>>& data) {
  bind();
  const std::size_t n = std::min(block_id.size(), data.size());
  for (std::size_t k = 0; k < n; ++k) {
    const auto index = static_cast<std::size_t>(block_id[k]);
    const std::uint32_t used = blocks.block_used[index];
    if (used == 0 || !data[k]) continue;
    glcall::BufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(blocks.block_offsets[index]),
                          static_cast<GLsizeiptr>(used), data[k]->data());
  }
  // Attribute pointers remember their own buffer, so clearing this binding does not disturb them.
  glcall::BindBuffer(GL_ARRAY_BUFFER, 0);
}

// Counts elements of the capacity, not rows; getUsedSize counts those of the last update.
std::size_t VBO::getSize(int id) const {
  const auto info = blocks[id];
  return info.length / utils::dtypeItemSize(info.dtype);
}

std::size_t VBO::getUsedSize(int id) const {
  const auto info = blocks[id];
  return info.used / utils::dtypeItemSize(info.dtype);
}

// Reads the block's whole capacity, so rows past the used length may hold old or undefined values.
// 48 bytes of float32 at width 3 give 12 elements and a 4 x 3 Mat. The buffer stays bound
// afterwards.
cv::Mat VBO::getData(int id) {
  bind();
  const auto [offset, capacity] = blocks.locBlock(id);
  const MemoryBlock::BlockInfo info = blocks[id];
  const std::size_t itemsize = utils::dtypeItemSize(info.dtype);
  // Read the bytes as they are; only whole elements become the result, so
  // a capacity that is no whole number of elements is never overrun.
  std::vector<std::uint8_t> bytes(capacity);
  if (capacity > 0) {
    glcall::GetBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(offset),
                             static_cast<GLsizeiptr>(capacity), bytes.data());
  }
  const std::size_t elements = capacity / itemsize;
  const int width = rowWidth(info.attr_size);
  if (width <= 0 || elements % static_cast<std::size_t>(width) != 0) {
    throw std::invalid_argument(
        fmt::format("cannot reshape array of size {} into shape ({})", elements, width));
  }
  cv::Mat out(static_cast<int>(elements / static_cast<std::size_t>(width)), width,
              storageDepth(info.dtype));
  if (elements > 0) std::memcpy(out.data, bytes.data(), elements * itemsize);
  return out;
}

// Writes into the vertex array bound by the caller. Without attr_id the locations numbered at
// construction are used; a divisor list shorter than the blocks also limits how many are set.
void VBO::setAttrPointer(const std::vector<int>& block_id,
                         const std::optional<std::vector<IntOrList>>& attr_id,
                         const IntOrList& divisor) {
  bind();
  std::vector<IntOrList> locations;
  if (attr_id) {
    locations = *attr_id;
  } else {
    for (int b : block_id) locations.push_back(blocks[b].attr_idx);
  }
  std::size_t n = std::min(block_id.size(), locations.size());
  if (!divisor.isScalar()) n = std::min(n, divisor.size());

  // Everything that could fail is checked before the first attribute is set.
  for (std::size_t k = 0; k < n; ++k) {
    const MemoryBlock::BlockInfo info = blocks[block_id[k]];
    // Called only for its failure on a type without a GL entry; the result is not needed yet.
    glTypeOf(info.dtype);
    const IntOrList& slots = info.attr_size;
    const IntOrList& where = locations[k];
    // A block split into slots needs a list of locations, and a single slot needs a single one.
    // Surplus locations in a list are ignored.
    if (slots.isScalar() != where.isScalar() || where.size() < slots.size()) {
      throw std::invalid_argument(fmt::format(
          "block {} has {} attribute slot(s); its location entry names {}{}", block_id[k],
          slots.size(), where.size(), where.isScalar() ? " location" : " locations in a list"));
    }
  }

  for (std::size_t k = 0; k < n; ++k) {
    const auto b = static_cast<std::size_t>(block_id[k]);
    const DType type = blocks.dtype[b];
    const std::size_t itemsize = utils::dtypeItemSize(type);
    const GLenum gl_type = glTypeOf(type);
    const IntOrList& slots = blocks.attr_size[b];
    const IntOrList& where = locations[k];
    const auto d = static_cast<GLuint>(divisor.isScalar() ? divisor[0] : divisor[k]);
    const auto stride = static_cast<GLsizei>(static_cast<std::size_t>(rowWidth(slots)) * itemsize);
    std::size_t start = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto location = static_cast<GLuint>(where[i]);
      // GL takes the offset into the bound buffer as a pointer. A float32 matrix block at offset
      // 96 has a stride of 64, and its four slots start at 96, 112, 128 and 144.
      const std::size_t byte_offset = blocks.block_offsets[b] + start * itemsize;
      glcall::VertexAttribPointer(location, slots[i], gl_type, GL_FALSE, stride,
                                  reinterpret_cast<const void*>(byte_offset));
      glcall::VertexAttribDivisor(location, d);
      glcall::EnableVertexAttribArray(location);
      start += static_cast<std::size_t>(slots[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// EBO

EBO::EBO(const std::optional<TypedArray>& indices, GLenum usage)
    : ebo_(BufferHandle::create()), name_(ebo_.id()), usage_(usage) {
  updateData(indices);
}

// Replaces the whole store, whatever its former size. Absent indices set the count to 0 without a
// GL call and leave the old store in place. The count is in elements: 24 bytes of uint32 make 6.
void EBO::updateData(const std::optional<TypedArray>& indices) {
  if (!indices) {
    size_ = 0;
    return;
  }
  bind();
  glcall::BufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices->nbytes()),
                     indices->data(), usage_);
  size_ = indices->size();
}

// The element buffer binding belongs to the bound vertex array, so this also attaches the buffer
// to that array.
void EBO::bind() const {
  if (!ebo_) throw std::logic_error("The element buffer was destroyed");
  ebo_.requireCurrent();
  glcall::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_.id());
}

bool EBO::isbind() const {
  return static_cast<GLuint>(glcall::getInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING)) == name_;
}

void EBO::destroy() { ebo_.reset(); }

// ---------------------------------------------------------------------------
// VAO

VAO::VAO() : vao_(VertexArrayHandle::create()) { bind(); }

bool VAO::isbind() const {
  return static_cast<GLuint>(glcall::getInteger(GL_VERTEX_ARRAY_BINDING)) == vao_.id();
}

void VAO::bind() const {
  vao_.requireCurrent();
  glcall::BindVertexArray(vao_.id());
}

// Binds 0 rather than whatever was bound before, so nested use does not restore an outer array.
void VAO::unbind() const { glcall::BindVertexArray(0); }

}  // namespace tavixsdk::vistane::items::BufferObject
