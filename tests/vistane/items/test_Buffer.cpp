/*
 * Checks the GLDataBlock class on the CPU first, then VAO, VBO and EBO in a live GL context. A
 * block holds typed rows, a capacity and marks for what has been uploaded; a buffer object shares
 * the block by pointer, and its commit sends what is pending. So the GL tests change a block
 * through their own pointer, commit, and then compare the store, the attribute state and the
 * number of GL calls made. Vertex array binds go through a stack shared by the whole context, so
 * tests must leave it as deep as they found it.
 */
#include "tavixsdk/vistane/items/Buffer.h"

#include <epoxy/gl.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using test::GLCallDelta;
using test::StdoutCapture;
using test::ramp;
using test::vertexAttrib;
using test::vertexAttribOffset;

// These types delete their GL names when destroyed, so a copy would have two owners deleting the
// same name. Moving hands the name over.
static_assert(!std::is_copy_constructible_v<VAO> && std::is_nothrow_move_constructible_v<VAO>);
static_assert(!std::is_copy_constructible_v<VBO> && !std::is_copy_constructible_v<EBO>);

// Returns a shared pointer because the tests keep their end of it: rows written through it after a
// buffer was built are what the next commit uploads.
std::shared_ptr<GLDataBlock> block(DType dtype, IntOrList layout,
                                   std::optional<TypedArray> data = std::nullopt,
                                   std::optional<std::string> name = std::nullopt) {
  return std::make_shared<GLDataBlock>(dtype, std::move(layout), std::move(data), std::move(name));
}

// --- data blocks, without a context ----------------------------------------------

TEST(GLDataBlock, ElementTypeComesFromDtypeOrData) {
  // With neither a dtype nor data there is nothing to take an element type from, so construction
  // fails at once.
  EXPECT_THROW_MSG(GLDataBlock(), std::invalid_argument,
                   "dtype and data can not be None at the same time");
  // No dtype is given here, so the Mat's depth decides: CV_16F becomes Float16, 2 bytes per
  // element.
  GLDataBlock half(std::nullopt, 4, cv::Mat(2, 4, CV_16F, cv::Scalar(1)));
  EXPECT_EQ(half.dtype(), DType::Float16);
  EXPECT_EQ(half.gl_type, GLenum(GL_HALF_FLOAT));
  EXPECT_EQ(half.itemsize(), 2u);
  // Data alone fixes the element type, and float64 has no GL counterpart here, so it is refused
  // and not narrowed. A block given a dtype converts float64 input instead, as the conversion test
  // below relies on.
  EXPECT_THROW_MSG(GLDataBlock(std::nullopt, 3, ramp(2, 3, 0, CV_64F)), std::out_of_range,
                   "GL_Type has no entry for float64");
  EXPECT_THROW_MSG(GLDataBlock(DType::Int16, 1), std::out_of_range,
                   "GL_Type has no entry for int16");
  struct Case {
    DType dtype;
    GLenum gl_type;
  };
  for (const Case c : {Case{DType::Float32, GL_FLOAT}, Case{DType::Float16, GL_HALF_FLOAT},
                       Case{DType::Int32, GL_INT}, Case{DType::UInt32, GL_UNSIGNED_INT},
                       Case{DType::UInt8, GL_UNSIGNED_BYTE}}) {
    EXPECT_EQ(GLDataBlock(c.dtype, 1).gl_type, c.gl_type) << c.dtype;
  }
  // A layout needs at least one attribute and no attribute may have width 0, even when the sum is
  // positive, as in {3, 0}.
  EXPECT_THROW(GLDataBlock(DType::Float32, std::vector<int>{}), std::invalid_argument);
  EXPECT_THROW(GLDataBlock(DType::Float32, {3, 0}), std::invalid_argument);
}

TEST(GLDataBlock, LayoutGivesTheRowWidth) {
  // The stride counts elements, not bytes: 3 + 3 + 2 = 8. A block given no layout is one element
  // wide.
  GLDataBlock b(DType::Float32, {3, 3, 2});
  EXPECT_EQ(b.stride(), 8);
  EXPECT_EQ(b.layout(), (std::vector<int>{3, 3, 2}));
  EXPECT_EQ(GLDataBlock(DType::UInt32).stride(), 1);
  // A flat list fills rows of the block's width, whatever its shape.
  GLDataBlock flat(DType::Float32, 3, TypedArray{1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Nine values at width 3 make 3 rows, so row 2 starts at the seventh value.
  EXPECT_EQ(flat.count(), 3u);
  EXPECT_EQ(flat.data().at<float>(2, 0), 7.0f);
}

TEST(GLDataBlock, SetDataGrowsToOneAndAHalfTimesAndRewritesInPlace) {
  GLDataBlock b(DType::Float32, 3);
  // The first write into an empty block reserves just its 10 rows, with no headroom: 10 * 3 floats
  // * 4 bytes = 120. used_size counts elements, hence 30, while count and capacity are in rows.
  b.set_data(ramp(10, 3));
  EXPECT_EQ(b.capacity(), 10u);
  EXPECT_EQ(b.nbytes(), 120u);
  EXPECT_EQ(b.count(), 10u);
  EXPECT_EQ(b.used_size(), 30u);
  EXPECT_EQ(b.commited_count(), 0u);
  EXPECT_TRUE(b.pending());
  EXPECT_TRUE(b.require_expand);

  // One row more than the capacity forces growth, computed from the 11 rows needed and not from
  // the old 10: 11 * 1.5 = 16.5, which ends as 16.
  b.set_data(ramp(11, 3, 100, CV_32F));
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.count(), 11u);
  EXPECT_TRUE(test::sameBytes(b.data(), ramp(11, 3, 100, CV_32F)));

  // There is no context to upload with, so the flag is cleared by hand. Sixteen rows fill the
  // capacity exactly, which must not ask for a new GPU store, though the rows themselves are still
  // pending.
  b.require_expand = false;  // as after an upload
  b.set_data(ramp(16, 3, 7, CV_32F));
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_FALSE(b.require_expand);
  EXPECT_EQ(b.count(), 16u);
  EXPECT_TRUE(b.pending());

  // Writing zero rows empties the block but keeps its capacity. With no rows left there is nothing
  // to upload, so it is not pending.
  b.set_data(ramp(0, 3));
  EXPECT_EQ(b.count(), 0u);
  EXPECT_FALSE(b.pending());
  EXPECT_EQ(b.capacity(), 16u);
}

TEST(GLDataBlock, AddDataAppendsAndGrowsFromTheRowsNeeded) {
  GLDataBlock b(DType::Float32, 2);
  b.add_data(ramp(3, 2));
  EXPECT_EQ(b.capacity(), 3u) << "a block of capacity zero takes the rows as they are";
  EXPECT_TRUE(b.require_expand);

  // Appending grows from the total: 16 + 1 = 17 rows, and 17 * 1.5 = 25.5 ends as 26. Together
  // with 16.5 becoming 16 above, this fits rounding halves to the even number; plain truncation
  // would give 25 here.
  GLDataBlock full(DType::Float32, 2);
  full.set_data(ramp(16, 2));
  full.add_data(ramp(1, 2, 500, CV_32F));
  EXPECT_EQ(full.capacity(), 26u);
  EXPECT_EQ(full.count(), 17u);
  // Growth moves to larger storage, so the earlier 16 rows must be carried over before the new one
  // is placed at index 16.
  EXPECT_TRUE(test::sameBytes(full.data().rowRange(0, 16), ramp(16, 2)));
  EXPECT_EQ(full.data().at<float>(16, 1), 501.0f);

  // 17 + 9 = 26 rows meet the capacity exactly, so an append at the limit must not set the flag
  // again.
  full.require_expand = false;
  full.add_data(ramp(9, 2));
  EXPECT_EQ(full.capacity(), 26u);
  EXPECT_FALSE(full.require_expand);
  EXPECT_EQ(full.count(), 26u);
}

TEST(GLDataBlock, NoValueChangesNothingAndBadRowsAreRefused) {
  GLDataBlock b(DType::Float32, 3, ramp(2, 3), "pos");
  // The capture starts after the constructor, which logs a write because the block is named. Empty
  // output then shows that an absent value and a refused one both stop before the log line.
  StdoutCapture out;
  b.set_data(std::nullopt);
  b.add_data(std::nullopt);
  // Seven values do not divide into rows of 3, and neither do the 4 columns below. The refusal
  // comes before any change, so the two original rows survive.
  EXPECT_THROW_MSG(b.set_data(TypedArray{1, 2, 3, 4, 5, 6, 7}), std::invalid_argument,
                   "cannot reshape array of size 7 into shape (3)");
  EXPECT_THROW(b.add_data(cv::Mat(1, 4, CV_32F)), std::invalid_argument);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(b.count(), 2u);
  EXPECT_TRUE(test::sameBytes(b.data(), ramp(2, 3)));
}

TEST(GLDataBlock, RowsAreConvertedAsNumpyDoesForValuesInRange) {
  const cv::Mat source = (cv::Mat_<double>(1, 6) << 1.7, -1.7, 300.5, -5.2, 0.0, 255.9);
  // Fractions are cut toward zero, so 1.7 gives 1 and -5.2 gives -5. OpenCV's own convertTo rounds
  // to nearest and would give 2 for 1.7, so it cannot be used alone for this step.
  GLDataBlock as_int(DType::Int32, 1, source);
  EXPECT_TRUE(test::sameBytes(as_int.data(), (cv::Mat_<int>(6, 1) << 1, -1, 300, -5, 0, 255)));
  // Out of range and NaN have no numpy answer worth keeping: clamped, NaN 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  GLDataBlock as_u8(DType::UInt8, 1, cv::Mat((cv::Mat_<double>(1, 4) << 1.7, -3, 300, nan)));
  EXPECT_TRUE(test::sameBytes(as_u8.data(), (cv::Mat_<uchar>(4, 1) << 1, 0, 255, 0)));
  // Integers wrap, as astype does.
  GLDataBlock wrap(DType::UInt8, 1, cv::Mat((cv::Mat_<int>(1, 3) << 256, 257, -1)));
  // Modulo 256, the values 256, 257 and -1 become 0, 1 and 255. OpenCV's saturating cast would
  // give 255, 255 and 0.
  EXPECT_TRUE(test::sameBytes(wrap.data(), (cv::Mat_<uchar>(3, 1) << 0, 1, 255)));
  // uint32 arrives as CV_32S bits.
  cv::Mat bits(1, 1, CV_32S);
  // The bits of -1 read as uint32 are 4294967295, and the nearest float32 is 4294967296. If the
  // dtype passed beside the Mat were ignored, the result would be -1.
  bits.at<int>(0) = -1;
  GLDataBlock big(DType::Float32, 1, TypedArray(bits, DType::UInt32));
  EXPECT_EQ(big.data().at<float>(0), 4294967296.0f);
  // Each value is exact in half precision, 65504 being the largest finite one, so widening back to
  // float32 allows a comparison byte by byte.
  GLDataBlock half(DType::Float16, 2, TypedArray{0.5, 1.25, -2, 65504});
  cv::Mat back;
  half.data().convertTo(back, CV_32F);
  EXPECT_TRUE(test::sameBytes(back, (cv::Mat_<float>(2, 2) << 0.5f, 1.25f, -2.0f, 65504.0f)));
}

TEST(GLDataBlock, NamedBlocksLogOneLinePerWrite) {
  StdoutCapture out;
  GLDataBlock named(DType::Float32, 3, ramp(10, 3), "pos");
  // The figure logged as used is the total after the write, 10 + 2 = 12, not the rows added.
  // Nothing has been uploaded, so the commited figure stays 0.
  named.add_data(ramp(2, 3));
  // An empty name counts as no name: neither this block nor the unnamed one may add a line to the
  // expected text.
  GLDataBlock empty_name(DType::Float32, 3, ramp(10, 3), "");
  GLDataBlock unnamed(DType::Float32, 3, ramp(10, 3));
  EXPECT_EQ(out.text(),
            "[pos] set data, commited: 0, used: 10, unit: count\n"
            "[pos] add data, commited: 0, used: 12, unit: count\n");
}

TEST(GLDataBlock, ChangingTheTypeConvertsTheRows) {
  // The values run 0.25, 1.25 and so on; truncation leaves 0, 1 and so on. The expected Mat is
  // CV_32S because OpenCV has no unsigned 32-bit depth here and uint32 rows are kept as those
  // bits.
  GLDataBlock floats(DType::Float32, 3, ramp(4, 3, 0.25, CV_32F));
  floats.setDtype(DType::UInt32);
  EXPECT_EQ(floats.dtype(), DType::UInt32);
  EXPECT_EQ(floats.gl_type, GLenum(GL_UNSIGNED_INT));
  EXPECT_EQ(floats.count(), 4u);
  EXPECT_TRUE(test::sameBytes(floats.data(), ramp(4, 3, 0, CV_32S)));

  GLDataBlock bytes(DType::UInt8, 3, ramp(4, 3, 0, CV_8U));
  // Clearing the flag mimics a finished upload of 4 * 3 = 12 bytes. Going from 1 to 4 bytes per
  // element makes that 48, so the type change alone must ask for a larger store and a new upload,
  // though the row count is the same.
  bytes.require_expand = false;
  bytes.setDtype(DType::UInt32);
  EXPECT_EQ(bytes.itemsize(), 4u);
  EXPECT_EQ(bytes.used_nbytes(), 48u) << "byte marks follow the element size";
  EXPECT_EQ(bytes.nbytes(), 48u);
  EXPECT_TRUE(bytes.require_expand) << "a larger GPU store is needed";
  EXPECT_TRUE(bytes.pending());
  EXPECT_TRUE(test::sameBytes(bytes.data(), ramp(4, 3, 0, CV_32S)));

  // The GL type is looked up before anything is assigned, so a refused type leaves the block
  // usable with its old one.
  EXPECT_THROW(bytes.setDtype(DType::Float64), std::out_of_range);
  EXPECT_EQ(bytes.dtype(), DType::UInt32);
}

// --- buffer objects and vertex arrays, with a context ------------------------------

class BufferGL : public test::GLTest {
 protected:
  // Reads the store without going through the class under test. GL_COPY_READ_BUFFER is used
  // because binding there disturbs neither GL_ARRAY_BUFFER nor the element buffer kept by the
  // bound vertex array.
  static cv::Mat gpuFloats(GLuint buffer, std::size_t offset, int rows, int cols) {
    cv::Mat out(rows, cols, CV_32F);
    glBindBuffer(GL_COPY_READ_BUFFER, buffer);
    glGetBufferSubData(GL_COPY_READ_BUFFER, static_cast<GLintptr>(offset),
                       static_cast<GLsizeiptr>(out.total() * out.elemSize()), out.data);
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    return out;
  }
};

TEST_F(BufferGL, VertexArrayBindsNestThroughTheStack) {
  VAO a;
  VAO b;
  // The delta counts GL calls from this line on. Creating the arrays and asking about them must
  // not bind anything.
  const GLCallDelta fresh(kit());
  EXPECT_FALSE(a.isbind());
  EXPECT_EQ(VAO::CURRENT_ID(), 0u);
  EXPECT_EQ(fresh(GLCall::BindVertexArray), 0u);

  // One push or pop and the state expected after it. The stack holds indices, not GL names, since
  // the names are known only at run time.
  struct Step {
    const char* what;
    void (*run)(const VAO& a, const VAO& b);
    std::vector<GLuint> stack;  // 0 stands for the bottom, 1 for a, 2 for b
    GLuint bound;
    std::uint64_t gl_binds;
  };
  // The steps share one stack, so their order matters: each starts from what the one before left.
  // Entering a again pushes an entry but makes no GL call because a is already on top; leaving b
  // makes one, since the entry below differs. The bottom 0 is never popped, so the last unbind
  // does nothing.
  const Step steps[] = {
      {"enter a", [](const VAO& a, const VAO&) { a.bind(); }, {0, 1}, 1, 1},
      {"enter a again", [](const VAO& a, const VAO&) { a.bind(); }, {0, 1, 1}, 1, 0},
      {"leave the inner a", [](const VAO&, const VAO&) { VAO::unbind(); }, {0, 1}, 1, 0},
      {"enter b inside a", [](const VAO&, const VAO& b) { b.bind(); }, {0, 1, 2}, 2, 1},
      {"raw 0 on top of b", [](const VAO&, const VAO&) { VAO::bind_(0); }, {0, 1, 2, 0}, 0, 1},
      {"leave 0", [](const VAO&, const VAO&) { VAO::unbind(); }, {0, 1, 2}, 2, 1},
      {"leave b", [](const VAO&, const VAO&) { VAO::unbind(); }, {0, 1}, 1, 1},
      {"raw a on top of a", [](const VAO& a, const VAO&) { VAO::bind_(a.id()); }, {0, 1, 1}, 1, 0},
      {"leave it", [](const VAO&, const VAO&) { VAO::unbind(); }, {0, 1}, 1, 0},
      {"leave a", [](const VAO&, const VAO&) { VAO::unbind(); }, {0}, 0, 1},
      {"unbind at the bottom", [](const VAO&, const VAO&) { VAO::unbind(); }, {0}, 0, 0},
  };
  // Turns the table's indices into real names: 0 for no array, then a and b.
  const GLuint names[] = {0, a.id(), b.id()};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const GLCallDelta delta(kit());
    step.run(a, b);
    std::vector<GLuint> expected;
    for (GLuint i : step.stack) expected.push_back(names[i]);
    EXPECT_EQ(kit().vertexArrays().entries(), expected);
    EXPECT_EQ(VAO::CURRENT_ID(), expected.back());
    EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_VERTEX_ARRAY_BINDING)), names[step.bound]);
    EXPECT_EQ(delta(GLCall::BindVertexArray), step.gl_binds);
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, AScopeLeftByAnExceptionUnbindsAndTheStackIsNeverReadBack) {
  VAO a;
  try {
    // The guard's destructor runs while the exception unwinds, so the catch block's caller finds
    // the stack back at its one bottom entry.
    auto bound = a.scope();
    EXPECT_TRUE(a.isbind());
    throw std::runtime_error("draw failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "draw failed");
  }
  EXPECT_EQ(kit().vertexArrays().size(), 1u);
  EXPECT_EQ(test::glInteger(GL_VERTEX_ARRAY_BINDING), 0);

  // GL changed behind the stack's back: the stack still believes in a.
  auto bound = a.scope();
  // This raw call bypasses the stack. isbind asks GL and says no, while CURRENT_ID answers from
  // the stack and still says a.
  glBindVertexArray(0);
  EXPECT_FALSE(a.isbind());
  EXPECT_EQ(VAO::CURRENT_ID(), a.id());
  const GLCallDelta delta(kit());
  // bind compares only with the top of the stack, finds a there and skips the GL call, so a stays
  // unbound in GL. Code that binds vertex arrays must therefore go through VAO, or later binds are
  // silently skipped.
  a.bind();
  EXPECT_EQ(delta(GLCall::BindVertexArray), 0u);
  EXPECT_FALSE(a.isbind());
  // Pops only the entry pushed by a.bind(); the one from scope() goes when bound is destroyed.
  VAO::unbind();
}

TEST_F(BufferGL, UsageFollowsTheExpandableArgumentAndOneBlockIsExpandable) {
  // With the argument left out, a single block is expandable, yet its usage is GL_STATIC_DRAW.
  // Usage follows the argument as passed, and an explicit usage overrides both.
  VBO single(block(DType::Float32, 3, ramp(4, 3)));
  EXPECT_TRUE(single.expandable());
  EXPECT_EQ(single.usage(), GLenum(GL_STATIC_DRAW));
  VBO grown({block(DType::Float32, 3), block(DType::Float32, 2)}, true);
  EXPECT_EQ(grown.usage(), GLenum(GL_DYNAMIC_DRAW));
  VBO given(block(DType::Float32, 3), false, GL_STREAM_DRAW);
  EXPECT_EQ(given.usage(), GLenum(GL_STREAM_DRAW));
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, PackedBlocksShareOneBufferAllocatedOnce) {
  auto a = block(DType::Float32, 3, ramp(4, 3));        // 48 bytes
  auto b = block(DType::Float32, 2, ramp(4, 2, 100, CV_32F));  // 32 bytes
  const GLCallDelta delta(kit());
  // Passing false packs the blocks back to back in one store: 4 rows * 12 bytes = 48, so b starts
  // at 48, and 4 * 8 = 32 more make 80.
  VBO vbo({a, b}, false);
  ASSERT_EQ(vbo.ids().size(), 1u);
  const GLuint id = vbo.ids()[0];
  EXPECT_EQ(a->buffer_id, id);
  EXPECT_EQ(b->buffer_id, id);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(b->offset, 48u);
  EXPECT_FALSE(a->require_expand);
  // One call reserves the 80 bytes and two more fill the slots. A second BufferData would discard
  // the block already written.
  EXPECT_EQ(delta(GLCall::BufferData), 1u);
  EXPECT_EQ(delta(GLCall::BufferSubData), 2u);
  EXPECT_EQ(test::bufferStoreSize(id), 80);
  EXPECT_EQ(vbo.nbytes(), 80u);
  EXPECT_TRUE(test::sameBytes(gpuFloats(id, 48, 4, 2), ramp(4, 2, 100, CV_32F)));
  // getData takes a block index and must add that block's offset itself; without it, block 1 would
  // return the rows of block 0.
  EXPECT_TRUE(test::sameBytes(vbo.getData(1), ramp(4, 2, 100, CV_32F)));
  EXPECT_TRUE(test::sameBytes(vbo.getData(0), ramp(4, 3)));
  EXPECT_EQ(vbo.count(1), 4u);
  // size counts elements, 4 rows * 2 = 8, where count gives rows.
  EXPECT_EQ(vbo.size(1), 8u);
  // Indexing yields the caller's own block, not a copy, so changes through either are the same
  // change.
  EXPECT_EQ(&vbo[1], b.get());
  EXPECT_THROW_MSG(vbo[2], std::out_of_range, "block index 2 out of range for 2 blocks");
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, ExpandableBuffersStartAsPlaceholdersAndGrowWithTheirBlock) {
  auto empty = block(DType::Float32, 3);
  auto filled = block(DType::Float32, 3, ramp(5, 3));
  VBO vbo({empty, filled}, true);
  ASSERT_EQ(vbo.ids().size(), 2u);
  // An expandable buffer gets one GL buffer per block. Two bytes are only a placeholder store,
  // which stays until the block has rows; the filled block is already at 5 * 12 = 60.
  EXPECT_EQ(test::bufferStoreSize(vbo.ids()[0]), 2);
  EXPECT_EQ(test::bufferStoreSize(vbo.ids()[1]), 60) << "re-specified by the first commit";
  EXPECT_FALSE(filled->require_expand);

  empty->set_data(ramp(11, 3));
  const GLCallDelta delta(kit());
  vbo.commit();
  EXPECT_EQ(delta(GLCall::BufferData), 1u);
  // When a store is specified anew, the rows travel with the BufferData call, so no BufferSubData
  // follows. The empty block had capacity 0 and takes 11 rows as they are, 11 * 12 = 132 bytes.
  EXPECT_EQ(delta(GLCall::BufferSubData), 0u);
  EXPECT_EQ(test::bufferStoreSize(vbo.ids()[0]), 11 * 12);
  EXPECT_TRUE(test::sameBytes(vbo.getData(0), ramp(11, 3)));
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, CommitsSendOnlyWhatChanged) {
  auto rows = block(DType::Float32, 3, ramp(4, 3));
  VBO vbo(rows);
  rows->set_data(ramp(6, 3));  // capacity 6
  vbo.commit();
  // Fewer rows than before: the store keeps its size and only the uploaded count drops to 2, which
  // is where the append below must continue.
  rows->set_data(ramp(2, 3, 1000, CV_32F));
  vbo.commit();
  EXPECT_EQ(vbo.count(), 2u);

  // Appending: only the new rows travel. The CPU copy of the old rows is
  // changed behind the block's back to show that they do not go up again.
  rows->data().setTo(-1);
  rows->add_data(ramp(3, 3, 2000, CV_32F));
  EXPECT_EQ(vbo.count(), 2u) << "count answers what is uploaded";
  const GLCallDelta delta(kit());
  vbo.commit();
  EXPECT_EQ(delta(GLCall::BufferSubData), 1u);
  EXPECT_EQ(delta(GLCall::BufferData), 0u);
  EXPECT_EQ(vbo.count(), 5u);
  // The expected rows are the old two as first uploaded, then the three new ones. Had the commit
  // sent from row 0, the first two would read -1.
  cv::Mat expected;
  cv::vconcat(ramp(2, 3, 1000, CV_32F), ramp(3, 3, 2000, CV_32F), expected);
  EXPECT_TRUE(test::sameBytes(vbo.getData(0), expected));

  // Replacing within the capacity rewrites from the start, no allocation.
  rows->set_data(ramp(6, 3, 3000, CV_32F));
  const GLCallDelta replace(kit());
  vbo.commit();
  EXPECT_EQ(replace(GLCall::BufferSubData), 1u);
  EXPECT_EQ(replace(GLCall::BufferData), 0u);
  EXPECT_TRUE(test::sameBytes(vbo.getData(0), ramp(6, 3, 3000, CV_32F)));

  // Nothing pending: no upload, yet the vertex array and the constant
  // attributes are visited.
  VAO vao;
  // One row makes this a constant attribute, which a commit sets again even with no rows to send.
  auto constant = block(DType::Float32, 4, ramp(1, 4));
  std::optional<VBO> lit;
  {
    auto bound = vao.scope();
    // Built while vao is bound, so the VBO remembers that array and makes it current for later
    // commits.
    lit.emplace(VBO::BlockList{constant});
    lit->setAttrPointer(0, 3);
  }
  const GLCallDelta idle(kit());
  lit->commit();
  EXPECT_EQ(idle(GLCall::BufferSubData) + idle(GLCall::BufferData), 0u);
  EXPECT_EQ(idle(GLCall::VertexAttrib4fv), 1u);
  // The commit runs outside the scope: one bind enters the remembered array and one goes back to
  // 0.
  EXPECT_EQ(idle(GLCall::BindVertexArray), 2u);
  EXPECT_EQ(test::glInteger(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, APackedBlockThatOutgrowsItsSlotFailsEveryCommitAndStillUnbinds) {
  VAO vao;
  auto a = block(DType::Float32, 3, ramp(2, 3));
  auto b = block(DType::Float32, 3, ramp(2, 3));
  auto c = block(DType::Float32, 3, ramp(2, 3));
  std::optional<VBO> vbo;
  {
    auto bound = vao.scope();
    vbo.emplace(VBO::BlockList{a, b, c}, false);
  }
  // The packed slots hold 2 rows each. a and c still fit theirs; b now needs 3 rows, 36 bytes in a
  // slot of 24, and growing in place would run into c.
  a->set_data(ramp(2, 3, 50, CV_32F));
  b->add_data(ramp(1, 3));
  c->set_data(ramp(1, 3, 70, CV_32F));
  // The second pass shows that a failure is not swallowed or half cleared: b still needs room, so
  // the commit fails again in the same way until b's rows fit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW_MSG(vbo->commit(), std::invalid_argument, "Data block can not be expanded");
    EXPECT_EQ(kit().vertexArrays().size(), 1u) << "the guard unbinds";
    EXPECT_EQ(test::glInteger(GL_VERTEX_ARRAY_BINDING), 0);
  }
  EXPECT_FALSE(a->pending()) << "blocks before the failing one are uploaded";
  EXPECT_TRUE(b->pending());
  EXPECT_TRUE(c->pending()) << "blocks after it are not visited";
  EXPECT_TRUE(test::sameBytes(vbo->getData(0), ramp(2, 3, 50, CV_32F)));
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, AttributePointersFollowTheBlocksAndTheirLayouts) {
  VAO vao;
  auto pos = block(DType::Float32, 3, ramp(4, 3));
  auto col = block(DType::Float16, 4, ramp(4, 4, 0, CV_16F));
  // Four attributes of 4 floats make a row of 16 floats, 64 bytes.
  auto mat = block(DType::Float32, {4, 4, 4, 4}, ramp(2, 16));
  auto bytes = block(DType::UInt8, {3, 2}, ramp(5, 5, 0, CV_8U));
  auto bound = vao.scope();
  VBO packed({pos, col}, false);
  VBO instanced({mat, bytes}, true);

  // One block with one location; the divisor defaults to 0. The stride is in bytes, 3 * 4 = 12.
  packed.setAttrPointer(0, 7);
  EXPECT_EQ(vertexAttrib(7, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_TRUE);
  EXPECT_EQ(vertexAttrib(7, GL_VERTEX_ATTRIB_ARRAY_SIZE), 3);
  EXPECT_EQ(vertexAttrib(7, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 12);
  EXPECT_EQ(vertexAttrib(7, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 0);
  EXPECT_EQ(static_cast<GLuint>(vertexAttrib(7, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING)), packed.ids()[0]);

  // A single divisor applies to both blocks. The half-float block has a stride of 4 * 2 = 8 bytes
  // and starts after 4 rows * 12 bytes = 48.
  packed.setAttrPointer({0, 1}, {0, 1}, 1);
  EXPECT_EQ(vertexAttrib(0, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 1);
  EXPECT_EQ(vertexAttrib(1, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 1);
  EXPECT_EQ(vertexAttrib(1, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_HALF_FLOAT);
  EXPECT_EQ(vertexAttrib(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 8);
  EXPECT_EQ(vertexAttribOffset(1), 48u) << "a packed block's attributes start at its offset";
  EXPECT_EQ(vertexAttrib(1, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED), GL_FALSE);

  // A matrix per row: four attributes of width 4 at 0, 16, 32, 48 of a
  // 64-byte row; the byte block's second attribute starts at element 3.
  instanced.setAttrPointer({0, 1, 0}, {{4, 5, 6, 7}, {8, 9}}, {1, 0, 5});
  for (GLuint i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vertexAttrib(4 + i, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 64);
    EXPECT_EQ(vertexAttribOffset(4 + i), 16u * i);
    EXPECT_EQ(vertexAttrib(4 + i, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 1);
  }
  EXPECT_EQ(vertexAttrib(9, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_UNSIGNED_BYTE);
  EXPECT_EQ(vertexAttrib(9, GL_VERTEX_ATTRIB_ARRAY_SIZE), 2);
  EXPECT_EQ(vertexAttrib(9, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 5);
  EXPECT_EQ(vertexAttribOffset(9), 3u);
  EXPECT_EQ(mat->attrState(), ATTR_POINTER);
  EXPECT_EQ(mat->divisor(), 1);

  // Positions beyond the shortest list are skipped; a bad index is refused
  // before anything is set.
  const GLCallDelta delta(kit());
  // Index 5 has no location list beside it, so it is never looked at and raises nothing. In the
  // next call it does have one and is refused, with location 12 still disabled because the whole
  // request is checked first.
  packed.setAttrPointer({0, 1, 5}, {2, 3});
  EXPECT_EQ(vertexAttrib(3, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_TRUE);
  EXPECT_THROW_MSG(packed.setAttrPointer({0, 5}, {12, 13}), std::out_of_range,
                   "block index 5 out of range for 2 blocks");
  EXPECT_EQ(vertexAttrib(12, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_FALSE);
  // A location count must match the layout: four attributes cannot be fed from the one location
  // given.
  EXPECT_THROW_MSG(instanced.setAttrPointer(0, 10), std::invalid_argument,
                   "1 attribute ids for a layout of 4 attributes");
  EXPECT_EQ(vertexAttrib(10, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_FALSE);
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, OneRowIsAConstantAttributeThatEveryCheckSetsAgain) {
  VAO vao;
  auto colour = block(DType::UInt8, 4, cv::Mat((cv::Mat_<uchar>(1, 4) << 10, 20, 30, 255)));
  auto bound = vao.scope();
  VBO vbo(colour);
  vbo.setAttrPointer(0, 5);
  // Exactly one row switches the block to a constant value, with the array at that location
  // disabled, so a draw reads the same colour for each vertex.
  EXPECT_EQ(colour->attrState(), ATTR_DEFAULT);
  EXPECT_EQ(vertexAttrib(5, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_FALSE);
  GLfloat value[4] = {};
  glGetVertexAttribfv(5, GL_CURRENT_VERTEX_ATTRIB, value);
  // The bytes arrive as plain numbers, 10 as 10.0 and 255 as 255.0, not scaled to the range 0 to
  // 1.
  EXPECT_EQ(std::vector<float>(value, value + 4), (std::vector<float>{10, 20, 30, 255}));

  // Constant attribute values belong to the context, not to the vertex array, so another draw can
  // overwrite them. The commit must set them again even though no row has changed.
  glVertexAttrib4f(5, 0, 0, 0, 0);  // another item drew with attribute 5
  const GLCallDelta check(kit());
  vbo.commit();
  EXPECT_EQ(check(GLCall::VertexAttrib4fv), 1u);
  glGetVertexAttribfv(5, GL_CURRENT_VERTEX_ATTRIB, value);
  EXPECT_EQ(value[3], 255.0f);

  // More rows: the constant becomes an array, and back.
  colour->set_data(ramp(5, 4, 0, CV_8U));
  vbo.commit();
  EXPECT_EQ(colour->attrState(), ATTR_POINTER);
  EXPECT_EQ(vertexAttrib(5, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_TRUE);
  // With nothing changed, the pointer stored in the vertex array is reused and only the enable is
  // repeated.
  const GLCallDelta steady(kit());
  vbo.commit();
  EXPECT_EQ(steady(GLCall::VertexAttribPointer), 0u);
  EXPECT_EQ(steady(GLCall::EnableVertexAttribArray), 1u);
  // Back to one row: the array gives way to the constant again, now with the row 9, 10, 11, 12.
  colour->set_data(ramp(1, 4, 9, CV_8U));
  vbo.commit();
  EXPECT_EQ(colour->attrState(), ATTR_DEFAULT);
  glGetVertexAttribfv(5, GL_CURRENT_VERTEX_ATTRIB, value);
  EXPECT_EQ(std::vector<float>(value, value + 4), (std::vector<float>{9, 10, 11, 12}));

  // Zero rows are an array too.
  auto none = block(DType::Float32, 2);
  VBO empty(none);
  empty.setAttrPointer(0, 6);
  EXPECT_EQ(none->attrState(), ATTR_POINTER);
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, ElementBuffersAreUint32AndBelongToTheirVertexArray) {
  VAO outer;
  VAO inner;
  auto ints = block(DType::Int32, 3, cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 2, 1, 3)));
  StdoutCapture out;
  // other is created with outer bound, ebo with inner bound. The element buffer binding is part of
  // the vertex array, so leaving the inner scope brings other back without a buffer bind.
  auto outer_bound = outer.scope();
  EBO other(block(DType::UInt32, 1, cv::Mat((cv::Mat_<int>(1, 3) << 0, 1, 2))));
  std::optional<EBO> ebo;
  {
    auto bound = inner.scope();
    ebo.emplace(ints, GL_STATIC_DRAW, "idx");
    EXPECT_TRUE(ebo->isbind());
  }
  EXPECT_FALSE(ebo->isbind());
  EXPECT_TRUE(other.isbind());
  const std::string text = out.text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "[Warning] EBO data type should be np.uint32");
  EXPECT_NE(text.find("[idx] created, vao: " + std::to_string(inner.id())), std::string::npos);
  // The EBO changes the caller's block itself: the dtype becomes uint32 after the warning, and the
  // layout becomes {1}. Rows stay 3 wide, so there are 2 rows but 6 indices.
  EXPECT_EQ(ints->dtype(), DType::UInt32);
  EXPECT_EQ(ints->layout(), std::vector<int>{1});
  EXPECT_EQ(ints->stride(), 3) << "the row width stays";
  EXPECT_EQ(ebo->count(), 2u);
  EXPECT_EQ(ebo->size(), 6u);
  {
    // Reading back binds the element buffer into the bound vertex array.
    auto bound = inner.scope();
    // With outer bound, this read would put ebo in place of other as the outer array's element
    // buffer.
    EXPECT_TRUE(test::sameBytes(ebo->getData(0), (cv::Mat_<int>(2, 3) << 0, 1, 2, 2, 1, 3)));
  }
  // The commit made the inner array current for the upload and left the
  // outer one bound.
  ints->add_data(cv::Mat((cv::Mat_<int>(1, 3) << 3, 1, 0)));
  ebo->commit();
  EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_VERTEX_ARRAY_BINDING)), outer.id());
  EXPECT_TRUE(other.isbind());
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, NamedBufferObjectsLogCreationAndEachPendingUpload) {
  auto a = block(DType::Float32, 3, ramp(2, 3));
  auto b = block(DType::Float32, 3, ramp(2, 3));
  StdoutCapture out;
  // Both uploads during construction are logged. The second block's offset is 2 rows * 12 bytes =
  // 24.
  VBO vbo({a, b}, false, std::nullopt, "mesh");
  // Only b is written again, so this commit logs one line, with count 1 and commited 0 because a
  // replacement starts from row 0.
  b->set_data(ramp(1, 3));
  vbo.commit();
  // An empty name silences creation and upload alike, so nothing from this buffer shows up in the
  // text.
  VBO quiet(block(DType::Float32, 3, ramp(2, 3)), false, std::nullopt, "");
  const std::string ids = std::to_string(vbo.ids()[0]);
  EXPECT_EQ(out.text(), "[mesh] created, vao: 0, buffers: [" + ids +
                            "]\n"
                            "[mesh] commit buffer: " + ids +
                            ", offset: 0, commited: 0, count: 2, vao: 0, curr vao: 0\n"
                            "[mesh] commit buffer: " + ids +
                            ", offset: 24, commited: 0, count: 2, vao: 0, curr vao: 0\n"
                            "[mesh] commit buffer: " + ids +
                            ", offset: 24, commited: 0, count: 1, vao: 0, curr vao: 0\n");
}

TEST_F(BufferGL, ABufferMadeOutsideAnyVertexArrayUploadsWithNoneBound) {
  auto rows = block(DType::UInt32, 1, ramp(3, 1, 0, CV_32S));
  // No vertex array is bound here, so 0 is what the buffer remembers and returns to for its
  // uploads.
  EBO loose(rows);
  EXPECT_EQ(loose.vao(), 0u);
  VAO vao;
  auto bound = vao.scope();
  rows->add_data(ramp(1, 1, 0, CV_32S));
  const GLCallDelta delta(kit());
  loose.commit();
  EXPECT_EQ(delta(GLCall::BindVertexArray), 2u) << "0 for the upload, then back";
  EXPECT_TRUE(vao.isbind());
  EXPECT_FALSE(loose.isbind()) << "the upload did not touch the bound array";

  // No blocks at all: a packed buffer of 0 bytes whose commits only visit
  // the remembered vertex array.
  VBO none(VBO::BlockList{}, false);
  // A packed buffer owns one GL name even with no blocks, unlike the expandable kind, which has
  // one per block.
  EXPECT_EQ(none.ids().size(), 1u);
  EXPECT_EQ(test::bufferStoreSize(none.ids()[0]), 0);
  const GLCallDelta idle(kit());
  none.commit();
  // none was built while vao was bound, so its commit pushes an array already on top and pops it
  // again without a GL call.
  EXPECT_EQ(idle.total(), 0u) << "its vertex array is the one on top already";
  EXPECT_EQ(kit().vertexArrays().size(), 2u);
  EXPECT_NO_GL_ERROR();
}

TEST_F(BufferGL, NoNameOutlivesItsOwner) {
  std::vector<GLuint> buffers;
  GLuint vao_name = 0;
  {
    VAO vao;
    vao_name = vao.id();
    // Locals are destroyed in reverse order: the buffers, then this guard, then the array. The
    // stack entry is thus gone before the name it holds is deleted.
    auto bound = vao.scope();
    VBO vbo({block(DType::Float32, 3, ramp(3, 3)), block(DType::Float32, 2, ramp(3, 2))}, true);
    EBO ebo(block(DType::UInt32, 1, ramp(3, 1, 0, CV_32S)));
    buffers = vbo.ids();
    buffers.push_back(ebo.ids()[0]);
    // One vertex array, two buffers for the two blocks of the expandable VBO, and one element
    // buffer.
    EXPECT_EQ(kit().liveObjects(), 4);
    for (GLuint b : buffers) EXPECT_TRUE(glIsBuffer(b));
    EXPECT_TRUE(glIsVertexArray(vao_name));
  }
  // Names are compared after the owners are gone, which is why they were copied out above.
  for (GLuint b : buffers) EXPECT_FALSE(glIsBuffer(b));
  EXPECT_FALSE(glIsVertexArray(vao_name));
  EXPECT_EQ(kit().liveObjects(), 0);
  EXPECT_EQ(kit().vertexArrays().entries(), std::vector<GLuint>{0});
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
