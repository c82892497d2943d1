/*
 * Keeps vertex and index data in CPU rows and mirrors it into OpenGL buffers. A TypedArray carries
 * incoming values into a GLDataBlock, which converts them to its own element type and tracks how
 * many bytes are used and how many have been uploaded. A DataBufferObject gives its blocks GL
 * storage, and commit() sends what is pending under the vertex array that was current at
 * construction. Changes to a block therefore reach GL only at the next commit. Vertex array binds
 * go through the context's stack, so each bind needs its matching unbind, and the GL work needs an
 * open ContextScope.
 */
#include "tavixsdk/vistane/items/Buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/detail/elements.h"

namespace tavixsdk::vistane::items {
namespace {

namespace glcall = vistane::detail::glcall;
using detail::convertElements;

const char* attrStateName(AttrState state) {
  switch (state) {
    case ATTR_UNDIFINED:
      return "Undefine";
    case ATTR_DEFAULT:
      return "Default";
    case ATTR_POINTER:
      return "Pointer";
  }
  return "?";
}

// Runs in the GLDataBlock initialiser list, before any storage is made. Rejecting empty layouts
// and widths below 1 keeps the stride at 1 or more, which incomingRows relies on when it divides
// by it.
std::vector<int> checkedLayout(const IntOrList& layout) {
  if (layout.size() == 0) throw std::invalid_argument("A data block needs at least one attribute");
  for (int width : layout.values()) {
    if (width < 1) {
      throw std::invalid_argument(fmt::format("Attribute widths are positive, got {}", width));
    }
  }
  return layout.values();
}

// A continuous Mat of `rows` x `cols` elements of `dtype`'s storage.
cv::Mat rowsOf(DType dtype, int rows, int cols) {
  return cv::Mat(rows, cols, storageDepth(dtype));
}

}  // namespace

// ---------------------------------------------------------------------------
// Element types

TypedArray::TypedArray(const cv::Mat& mat)
    : mat_(mat.isContinuous() ? mat : mat.clone()), dtype_(detail::dtypeOfDepth(mat.depth())) {}

// The caller names the element type, which matters where the Mat's depth cannot express it: a
// CV_32S Mat can be declared UInt32. Only the element size is compared, so the bits are
// reinterpreted, not converted. A continuous Mat is shared with the caller; one with gaps between
// rows is cloned, because the values are later read as one flat run.
TypedArray::TypedArray(const cv::Mat& mat, DType dtype)
    : mat_(mat.isContinuous() ? mat : mat.clone()), dtype_(dtype) {
  if (mat.elemSize1() != utils::dtypeItemSize(dtype)) {
    throw std::invalid_argument(fmt::format("A Mat of {}-byte elements cannot hold {}",
                                            mat.elemSize1(), utils::dtypeName(dtype)));
  }
}

// The vector is a temporary that dies with this expression, so the Mat has to copy it (the `true`
// argument).
TypedArray::TypedArray(std::initializer_list<double> values)
    : mat_(cv::Mat(std::vector<double>(values), true)), dtype_(DType::Float64) {}

TypedArray::TypedArray(const utils::NDArray& array) : dtype_(array.dtype()) {
  if (dtype_ == DType::UInt32) {
    // OpenCV has no unsigned 32-bit depth: the same bits as CV_32S.
    const cv::Mat flat(static_cast<int>(array.size()), 1, CV_32S,
                       const_cast<std::uint8_t*>(array.data()));
    // `flat` only borrows the array's bytes, and the const_cast is there because cv::Mat takes a
    // non-const pointer. The clone gives this object storage of its own.
    mat_ = flat.clone();
  } else {
    mat_ = array.toMat();
    if (!mat_.isContinuous()) mat_ = mat_.clone();
  }
}

// UInt32 shares CV_32S storage, so a Mat's depth alone does not tell the two types apart; the
// DType has to travel with it.
int storageDepth(DType dtype) {
  if (dtype == DType::UInt32) return CV_32S;
  const int depth = utils::dtypeCvDepth(dtype);
  if (depth < 0) {
    throw std::invalid_argument(
        fmt::format("No OpenCV storage for {} elements", utils::dtypeName(dtype)));
  }
  return depth;
}

// The element types a block can have on the GL side. Float64, the type of a TypedArray made from
// an initializer list, has no entry here, so such values are converted to the block's own type.
const std::vector<std::pair<DType, GLenum>>& GL_Type() {
  static const std::vector<std::pair<DType, GLenum>> table{
      {DType::Float32, GL_FLOAT},
      {DType::Float16, GL_HALF_FLOAT},
      {DType::Int32, GL_INT},
      {DType::UInt32, GL_UNSIGNED_INT},
      {DType::UInt8, GL_UNSIGNED_BYTE},
  };
  return table;
}

GLenum glTypeOf(DType dtype) { return detail::lookupGLType(GL_Type(), dtype); }

// ---------------------------------------------------------------------------
// GLDataBlock

GLDataBlock::GLDataBlock(std::optional<DType> dtype, IntOrList layout,
                         std::optional<TypedArray> data, std::optional<std::string> name)
    : dtype_(dtype ? *dtype
                   : (data ? data->dtype()
                           : throw std::invalid_argument(
                                 "dtype and data can not be None at the same time"))),
      itemsize_(utils::dtypeItemSize(dtype_)),
      layout_(checkedLayout(layout)),
      stride_(0),
      name_(std::move(name)) {
  gl_type = glTypeOf(dtype_);
  for (int width : layout_) stride_ += width;
  // Zero rows but the right width: set_data then sees an empty block and allocates exactly the
  // rows given. A layout of {3, 2} makes rows of 5 elements.
  data_ = rowsOf(dtype_, 0, stride_);
  set_data(data);
}

// Treats the input as a flat run of elements, whatever its shape: with a stride of 3, 12 elements
// are 4 rows and 10 elements throw. Callers run it before they change anything, so a bad size
// leaves the block as it was.
std::size_t GLDataBlock::incomingRows(const TypedArray& data) const {
  const std::size_t n = data.size();
  if (n % static_cast<std::size_t>(stride_) != 0) {
    throw std::invalid_argument(
        fmt::format("cannot reshape array of size {} into shape ({})", n, stride_));
  }
  return n / static_cast<std::size_t>(stride_);
}

// Writes straight into data_ from `first_row` on; the caller must already have made enough rows.
void GLDataBlock::convertRows(const TypedArray& data, int first_row) {
  convertElements(data.data(), data.dtype(), data_.ptr(first_row), dtype_, data.size());
}

bool GLDataBlock::logging() const { return name_ && !name_->empty(); }

// Dereferences name_, so call it only when logging() is true.
void GLDataBlock::log(const std::string& what) const {
  utils::printLine(fmt::format("[{}] {}", *name_, what));
}

// Replaces the contents from row 0. Without data it does nothing; with an empty array the used
// size becomes 0 and the storage stays. If a block with room for 4 rows gets 10, it is reallocated
// with 15.
void GLDataBlock::set_data(const std::optional<TypedArray>& data) {
  if (!data) return;
  const std::size_t n = incomingRows(*data);
  if (n > capacity()) {
    require_expand = true;
    // An empty block takes exactly the rows; a block that had rows gets
    // room to grow.
    const auto rows = nbytes() == 0 ? n : static_cast<std::size_t>(static_cast<double>(n) * 1.5);
    data_ = rowsOf(dtype_, static_cast<int>(rows), stride_);
  }
  // The rows go straight into the block: no temporary copy.
  if (n > 0) convertRows(*data, 0);
  used_nbytes_ = n * rowBytes();
  // Nothing counts as uploaded any more, so the next commit sends all used rows and not only those
  // past the old mark.
  commited_nbytes_ = 0;
  if (logging()) {
    log(fmt::format("set data, commited: {}, used: {}, unit: count", commited_count(), count()));
  }
}

// Appends after the used rows and leaves the uploaded mark alone, so while the storage still fits,
// a commit sends just the new tail.
void GLDataBlock::add_data(const std::optional<TypedArray>& data) {
  if (!data) return;
  const std::size_t n = incomingRows(*data);
  const std::size_t used = count();
  const std::size_t bytes = n * rowBytes();
  // Used bytes never exceed the storage, so the unsigned subtraction cannot wrap.
  if (bytes > nbytes() - used_nbytes_) {
    require_expand = true;
    if (nbytes() == 0) {
      data_ = rowsOf(dtype_, static_cast<int>(n), stride_);
    } else {
      // The used rows, the new ones, then room: the old free rows are not
      // carried over.
      const auto expand_count =
          static_cast<std::size_t>(static_cast<double>(used + n) * 1.5) - used;
      // With 4 used rows and 2 new ones, expand_count is 9 - 4 = 5 and the new storage has 4 + 2 +
      // 5 = 11 rows.
      cv::Mat grown = rowsOf(dtype_, static_cast<int>(used + n + expand_count), stride_);
      data_.rowRange(0, static_cast<int>(used)).copyTo(grown.rowRange(0, static_cast<int>(used)));
      data_ = grown;
    }
  }
  // The guard matters for empty input to a full block: `used` then equals the row count, and there
  // is no such row to point at.
  if (n > 0) convertRows(*data, static_cast<int>(used));
  used_nbytes_ += bytes;
  if (logging()) {
    log(fmt::format("add data, commited: {}, used: {}, unit: count", commited_count(), count()));
  }
}

// A view of the used rows, not a copy. Writing through it changes the block without marking
// anything for upload, and after a reallocation an older view still refers to the old storage.
cv::Mat GLDataBlock::data() const { return data_.rowRange(0, static_cast<int>(count())); }

void GLDataBlock::setDtype(DType dtype) {
  // Looked up before any member changes, so an exception here leaves the block intact.
  const GLenum new_gl_type = glTypeOf(dtype);
  if (dtype == dtype_) return;
  const std::size_t used_rows = count();
  const std::size_t old_nbytes = nbytes();
  cv::Mat converted = rowsOf(dtype, data_.rows, stride_);
  convertElements(data_.data, dtype_, converted.data, dtype,
                  static_cast<std::size_t>(data_.rows) * static_cast<std::size_t>(stride_));
  dtype_ = dtype;
  itemsize_ = utils::dtypeItemSize(dtype);
  gl_type = new_gl_type;
  data_ = converted;
  // The row count stays but the row size may not: 10 rows of 3 go from 120 bytes as Float32 to 60
  // as Float16.
  used_nbytes_ = used_rows * rowBytes();
  // The GPU holds the old type's bytes: everything goes up again, into a
  // store of the new size when the size changed.
  commited_nbytes_ = 0;
  // Between types of equal size, such as Int32 and UInt32, the existing GL store still fits and is
  // simply overwritten.
  if (nbytes() != old_nbytes && nbytes() > 0) require_expand = true;
}

// Points one attribute id at each layout entry, in the currently bound vertex array. The block's
// buffer must be bound to GL_ARRAY_BUFFER first, since glVertexAttribPointer records whichever
// buffer is bound there. Both checks come before the first GL call, so bad arguments leave no
// attribute half set. Ids beyond the layout's length are not used for attributes.
void GLDataBlock::setAttrPointer(const IntOrList& attr_id, int div) {
  if (attr_id.size() < layout_.size()) {
    throw std::invalid_argument(fmt::format("{} attribute ids for a layout of {} attributes",
                                            attr_id.size(), layout_.size()));
  }
  for (int width : layout_) {
    if (width > 4) {
      throw std::invalid_argument(
          fmt::format("A vertex attribute has 1 to 4 elements, this one {}", width));
    }
  }
  attr_id_ = attr_id.values();
  divisor_ = div;
  const auto row_bytes = static_cast<GLsizei>(rowBytes());
  const std::size_t rows = count();
  std::size_t element_offset = 0;
  for (std::size_t i = 0; i < layout_.size(); ++i) {
    const int width = layout_[i];
    const auto id = static_cast<GLuint>(attr_id[i]);
    // A single row is one value for all vertices: it is passed as the attribute's constant, read
    // from CPU memory as floats, and the array is disabled so that GL uses the constant.
    if (rows == 1) {
      float values[4] = {0, 0, 0, 0};
      convertElements(data_.data + element_offset * itemsize_, dtype_, values, DType::Float32,
                      static_cast<std::size_t>(width));
      switch (width) {
        case 1:
          glcall::VertexAttrib1fv(id, values);
          break;
        case 2:
          glcall::VertexAttrib2fv(id, values);
          break;
        case 3:
          glcall::VertexAttrib3fv(id, values);
          break;
        default:
          glcall::VertexAttrib4fv(id, values);
          break;
      }
      glcall::DisableVertexAttribArray(id);
      attr_state_ = ATTR_DEFAULT;
    } else {
      // For a Float32 layout of {3, 2} in a block at offset 0, the attributes start at bytes 0 and
      // 12 with a row size of 20. GL_FALSE means integer elements are not normalised: a UInt8 255
      // reaches the shader as 255.0.
      const std::size_t byte_offset = offset + element_offset * itemsize_;
      glcall::VertexAttribPointer(id, width, gl_type, GL_FALSE, row_bytes,
                              reinterpret_cast<const void*>(byte_offset));
      glcall::VertexAttribDivisor(id, static_cast<GLuint>(div));
      glcall::EnableVertexAttribArray(id);
      attr_state_ = ATTR_POINTER;
    }
    element_offset += static_cast<std::size_t>(width);
  }
  if (logging()) {
    log(fmt::format("set attr, attr_id: [{}], divisor: {}, count: {}, state: {}",
                    fmt::join(*attr_id_, ", "), div, count(), attrStateName(attr_state_)));
  }
}

// Called by commit for each block, since a new row count can switch an attribute between constant
// and array. With one row the constant is sent again, as its value may have changed; a block that
// was constant and now has several rows gets real pointers. Otherwise enabling the arrays is
// enough, because glBufferData keeps the buffer name the pointers refer to.
void GLDataBlock::check_attr_state() {
  if (attr_state_ == ATTR_UNDIFINED) return;
  if (count() == 1 || attr_state_ == ATTR_DEFAULT) {
    glcall::BindBuffer(GL_ARRAY_BUFFER, buffer_id.value_or(0));
    setAttrPointer(*attr_id_, divisor_.value_or(0));
    return;
  }
  for (int id : *attr_id_) glcall::EnableVertexAttribArray(static_cast<GLuint>(id));
}

// ---------------------------------------------------------------------------
// VAO

VAO::VAO() : handle_(VertexArrayHandle::create()) {}

// Starts from NoCreate, so it makes no GL object and needs no open scope. The handle does not own
// the name and never deletes it.
VAO VAO::wrap(GLuint name) noexcept {
  VAO vao(NoCreate);
  vao.handle_ = VertexArrayHandle::wrap(name);
  return vao;
}

// Asks GL itself, while CURRENT_ID reads the kit's stack; the two can differ when code outside the
// kit has bound a vertex array.
bool VAO::isbind() const {
  return static_cast<GLuint>(glcall::getInteger(GL_VERTEX_ARRAY_BINDING)) == id();
}

GLuint VAO::CURRENT_ID() { return GLContext::current().vertexArrays().top(); }

void VAO::bind() const {
  handle_.requireCurrent();
  bind_(id());
}

// Pushes even when the name is already on top, so that binds and unbinds stay paired. Binding 5 on
// a stack of [0, 5] gives [0, 5, 5] without a GL call, and the matching unbind makes none either.
void VAO::bind_(GLuint vao_id) {
  VertexArrayStack& stack = GLContext::current().vertexArrays();
  if (stack.top() != vao_id) glcall::BindVertexArray(vao_id);
  stack.push(vao_id);
}

// On a stack holding only the bottom entry, pop() returns 0 and the top is 0 too, so an extra
// unbind makes no GL call.
void VAO::unbind() {
  VertexArrayStack& stack = GLContext::current().vertexArrays();
  const GLuint left = stack.pop();
  if (left != stack.top()) glcall::BindVertexArray(stack.top());
}

VAO::Scope::~Scope() {
  try {
    VAO::unbind();
  } catch (...) {
    // Only possible outside a ContextScope, where binding never happened.
  }
}

// ---------------------------------------------------------------------------
// DataBufferObject

DataBufferObject::DataBufferObject(BlockList data_blocks, bool expandable, GLenum usage,
                                   GLenum target, std::optional<std::string> name)
    : blocks_(std::move(data_blocks)),
      expandable_(expandable || blocks_.size() == 1),
      usage_(usage),
      target_(target),
      name_(std::move(name)),
      vao_(VAO::CURRENT_ID()) {
  for (const auto& block : blocks_) {
    if (!block) throw std::invalid_argument("A buffer object needs data blocks, got none");
  }
  // One fixed store shared by all blocks, laid end to end: blocks of 48 and 32 bytes get offsets 0
  // and 48 in a store of 80. No block can grow later without running into its neighbour. A single
  // block has no neighbour, so it always takes the expandable path.
  if (!expandable_) {
    buffers_.push_back(BufferHandle::create());
    const GLuint id = buffers_.front().id();
    std::size_t offset = 0;
    for (const auto& block : blocks_) {
      block->buffer_id = id;
      block->offset = offset;
      // The store is sized from the blocks' present storage, so growth up to here is already
      // covered; a flag set after this makes commit throw.
      block->require_expand = false;
      offset += block->nbytes();
    }
    glcall::BindBuffer(target_, id);
    glcall::BufferData(target_, static_cast<GLsizeiptr>(nbytes()), nullptr, usage_);
  } else {
    for (const auto& block : blocks_) {
      buffers_.push_back(BufferHandle::create());
      const GLuint id = buffers_.back().id();
      block->buffer_id = id;
      glcall::BindBuffer(target_, id);
      // A placeholder store: the real one comes with the first commit that
      // finds the block grown.
      glcall::BufferData(target_, 2, nullptr, usage_);
    }
  }
  if (logging()) log(fmt::format("created, vao: {}, buffers: [{}]", vao_, fmt::join(ids(), ", ")));
  commit();
}

DataBufferObject::DataBufferObject(std::shared_ptr<GLDataBlock> data_block, bool expandable,
                                   GLenum usage, GLenum target, std::optional<std::string> name)
    : DataBufferObject(BlockList{std::move(data_block)}, expandable, usage, target,
                       std::move(name)) {}

DataBufferObject::~DataBufferObject() = default;

bool DataBufferObject::logging() const { return name_ && !name_->empty(); }

void DataBufferObject::log(const std::string& what) const {
  utils::printLine(fmt::format("[{}] {}", *name_, what));
}

GLDataBlock& DataBufferObject::block(std::size_t idx) const {
  if (idx >= blocks_.size()) {
    throw std::out_of_range(
        fmt::format("block index {} out of range for {} blocks", idx, blocks_.size()));
  }
  return *blocks_[idx];
}

std::vector<GLuint> DataBufferObject::ids() const {
  std::vector<GLuint> names;
  names.reserve(buffers_.size());
  for (const auto& buffer : buffers_) names.push_back(buffer.id());
  return names;
}

std::size_t DataBufferObject::nbytes() const {
  std::size_t total = 0;
  for (const auto& block : blocks_) total += block->nbytes();
  return total;
}

// Uploads each pending block, then refreshes its attributes. vao_ is bound first because attribute
// arrays and the element buffer binding are stored in the vertex array; without it they would land
// in whichever one happened to be bound.
void DataBufferObject::commit() {
  if (!buffers_.empty()) buffers_.front().requireCurrent();
  VAO::bind_(vao_);
  // The binding before the commit comes back also when an upload fails.
  struct Unbind {
    ~Unbind() {
      try {
        VAO::unbind();
      } catch (...) {
      }
    }
  } unbind;
  for (const auto& block_ptr : blocks_) {
    GLDataBlock& block = *block_ptr;
    if (block.pending()) {
      if (logging()) {
        log(fmt::format(
            "commit buffer: {}, offset: {}, commited: {}, count: {}, vao: {}, curr vao: {}",
            block.buffer_id.value_or(0), block.offset, block.commited_count(), block.count(), vao_,
            VAO::CURRENT_ID()));
      }
      // Thrown in mid-loop: blocks before this one have already been uploaded and marked so.
      if (!expandable_ && block.require_expand) {
        throw std::invalid_argument("Data block can not be expanded");
      }
      glcall::BindBuffer(target_, block.buffer_id.value_or(0));
      if (expandable_ && block.require_expand) {
        // Allocates the block's whole storage, spare rows included, so that later rows which fit
        // can go up with glBufferSubData alone.
        glcall::BufferData(target_, static_cast<GLsizeiptr>(block.nbytes()), block.data_.data,
                       usage_);
        block.require_expand = false;
      } else {
        // Sends only the bytes between the uploaded mark and the used size. With offset 48, 120
        // bytes uploaded and 144 used, it writes 24 bytes at position 168 of the store.
        glcall::BufferSubData(target_,
                          static_cast<GLintptr>(block.offset + block.commited_nbytes_),
                          static_cast<GLsizeiptr>(block.used_nbytes_ - block.commited_nbytes_),
                          block.data_.data + block.commited_nbytes_);
      }
      block.commited_nbytes_ = block.used_nbytes_;
    }
    block.check_attr_state();
  }
}

// Pairs idx[i] with attr_id[i] and stops at the shorter list; a scalar divisor applies to all
// pairs. All indices are checked in a first pass, so a bad one throws before any attribute is set.
// Unlike commit, this does not bind vao_: the caller must have the intended vertex array bound.
void DataBufferObject::setAttrPointer(const IntOrList& idx, const std::vector<IntOrList>& attr_id,
                                      const IntOrList& divisor) {
  std::size_t n = std::min(idx.size(), attr_id.size());
  if (!divisor.isScalar()) n = std::min(n, divisor.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Tested before the cast to an unsigned type, so the message shows the index as given.
    if (idx[i] < 0) {
      throw std::out_of_range(
          fmt::format("block index {} out of range for {} blocks", idx[i], blocks_.size()));
    }
    block(static_cast<std::size_t>(idx[i]));
  }
  for (std::size_t i = 0; i < n; ++i) {
    GLDataBlock& b = block(static_cast<std::size_t>(idx[i]));
    glcall::BindBuffer(target_, b.buffer_id.value_or(0));
    b.setAttrPointer(attr_id[i], divisor.isScalar() ? divisor[0] : divisor[i]);
  }
}

void DataBufferObject::setAttrPointer(const IntOrList& idx, int attr_id, const IntOrList& divisor) {
  setAttrPointer(idx, std::vector<IntOrList>{IntOrList(attr_id)}, divisor);
}

// Reads back from GL, not from the CPU rows, but sizes the result by the block's used rows. Commit
// first, or the two do not match.
cv::Mat DataBufferObject::getData(std::size_t idx) {
  GLDataBlock& b = block(idx);
  glcall::BindBuffer(target_, b.buffer_id.value_or(0));
  cv::Mat out = rowsOf(b.dtype(), static_cast<int>(b.count()), b.stride());
  if (b.used_nbytes() > 0) {
    glcall::GetBufferSubData(target_, static_cast<GLintptr>(b.offset),
                         static_cast<GLsizeiptr>(b.used_nbytes()), out.data);
  }
  return out;
}

// ---------------------------------------------------------------------------
// VBO, EBO

namespace {
// An explicit usage wins. The default follows the flag as passed, so a single-block VBO without it
// gets GL_STATIC_DRAW even though the base class lets it expand.
GLenum defaultUsage(bool expandable, std::optional<GLenum> usage) {
  return usage.value_or(expandable ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
}
}  // namespace

VBO::VBO(BlockList data_blocks, bool expandable, std::optional<GLenum> usage,
         std::optional<std::string> name)
    : DataBufferObject(std::move(data_blocks), expandable, defaultUsage(expandable, usage),
                       GL_ARRAY_BUFFER, std::move(name)) {}

VBO::VBO(std::shared_ptr<GLDataBlock> data_block, bool expandable, std::optional<GLenum> usage,
         std::optional<std::string> name)
    : DataBufferObject(std::move(data_block), expandable, defaultUsage(expandable, usage),
                       GL_ARRAY_BUFFER, std::move(name)) {}

// Changes the caller's shared block in place, before the base constructor makes its first upload.
// Only the layout becomes {1}; the stride stays, so a block made with {3} keeps rows of three
// indices.
std::shared_ptr<GLDataBlock> EBO::asIndices(std::shared_ptr<GLDataBlock> block) {
  if (!block) throw std::invalid_argument("An element buffer needs a data block, got none");
  if (block->dtype() != DType::UInt32) {
    utils::printLine("[Warning] EBO data type should be np.uint32");
    block->setDtype(DType::UInt32);
  }
  block->layout_ = {1};
  return block;
}

EBO::EBO(std::shared_ptr<GLDataBlock> data_block, GLenum usage, std::optional<std::string> name)
    : DataBufferObject(asIndices(std::move(data_block)), true, usage, GL_ELEMENT_ARRAY_BUFFER,
                       std::move(name)) {}

// The element buffer binding belongs to the bound vertex array, so the answer depends on which one
// is bound now.
bool EBO::isbind() const {
  const auto names = ids();
  return !names.empty() &&
         static_cast<GLuint>(glcall::getInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING)) == names.front();
}

}  // namespace tavixsdk::vistane::items
