/*
 * Checks a buffer that packs several typed blocks into one GL store, from the arithmetic of its
 * block map to the bytes on the GPU. The map gives each block a place and a capacity; for an
 * update it returns a plan of what to write, which bytes survive and whether the store must grow.
 * The buffer follows that plan: writes that fit go in place, while growth saves the old bytes in a
 * temporary buffer, specifies a new store and copies the survivors back. Unlike a vertex array
 * stack, the binds here go straight to GL, so several tests check what is left bound.
 */
#include "tavixsdk/vistane/items/BufferObject.h"

#include <epoxy/gl.h>

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items::BufferObject {
namespace {

using Plan = MemoryBlock::Plan;
using test::GLCallDelta;
using test::ramp;
using test::vertexAttrib;
using test::vertexAttribOffset;

// `bytes` bytes of float32 (bytes a multiple of 4) as one row.
std::optional<TypedArray> floats(int bytes) { return TypedArray(cv::Mat(1, bytes / 4, CV_32F)); }

// The starting map for the plan tests: blocks at 0, 12 and 36, 44 bytes in total.
MemoryBlock map12_24_8() { return MemoryBlock({floats(12), floats(24), floats(8)}, {3, 3, 2}); }

// --- the block map, without a context ------------------------------------------------

TEST(MemoryBlock, BlocksLieBackToBackAndAbsentOnesAreEmptyFloats) {
  // The absent block has length 0, so it shares offset 12 with the block after it, and its type
  // falls back to float32.
  MemoryBlock map({floats(12), std::nullopt, floats(24)}, {3, 1, 3});
  EXPECT_EQ(map.block_lens, (std::vector<std::size_t>{12, 0, 24}));
  EXPECT_EQ(map.block_offsets, (std::vector<std::size_t>{0, 12, 12}));
  EXPECT_EQ(map.sum_lens, 36u);
  EXPECT_EQ(map.nbytes(), 36u);
  EXPECT_EQ(map.size(), 36u);
  EXPECT_EQ(map.nblocks(), 3u);
  EXPECT_EQ(map.dtype[1], DType::Float32);
  // Each entry reads as offset, then used bytes over capacity. The two figures part only after a
  // smaller write.
  EXPECT_EQ(map.repr(), "|0> 12/12|12> 0/0|12> 24/24|");
  EXPECT_EQ(MemoryBlock({}, {}).repr(), "|");
  // Data and layouts are paired by position, so their counts must agree.
  EXPECT_THROW(MemoryBlock({floats(4)}, {}), std::invalid_argument);
}

TEST(MemoryBlock, SlotsOfAMatrixBlockAndTheirLocations) {
  // A layout of 16 is split into four slots of 4, as a GL attribute holds at most 4 components.
  // Locations run on across blocks: 0, then 1 and 2, then 3 to 6. With a plain 4 in the middle,
  // that block takes one location and the matrix starts at 2.
  MemoryBlock map({floats(12), floats(16), floats(64)}, {3, {2, 2}, 16});
  EXPECT_EQ(map.attr_size, (std::vector<IntOrList>{3, {2, 2}, {4, 4, 4, 4}}));
  EXPECT_EQ(map.attr_idx, (std::vector<IntOrList>{0, {1, 2}, {3, 4, 5, 6}}));
  MemoryBlock plain({floats(12), floats(16), floats(64)}, {3, 4, 16});
  EXPECT_EQ(plain.attr_idx, (std::vector<IntOrList>{0, 1, {2, 3, 4, 5}}));
}

TEST(MemoryBlock, PlansFollowTheWorkedExamplesAndEdgeCases) {
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<std::int64_t> lengths;
    // A plan holds the writes as offset and length, then the untouched runs, then whether the
    // store must grow. A run's third number is its new offset when growing, as in 36 moving to 52.
    // Otherwise it is the index of the updated block that follows the run, or -1 for the tail.
    Plan plan;
    std::vector<std::size_t> offsets;
    std::string repr;
  };
  const Case cases[] = {
      {"grow the middle block", {1}, {40},
       {{{12, 40}}, {{0, 12, 0}, {36, 8, 52}}, true}, {0, 12, 52}, "|0> 12/12|12> 40/40|52> 8/8|"},
      {"grow both ends", {0, 2}, {16, 10},
       {{{0, 16}, {40, 10}}, {{12, 24, 16}}, true}, {0, 16, 40}, "|0> 16/16|16> 24/24|40> 10/10|"},
      {"grow the first block: no gap, one tail", {0}, {20},
       {{{0, 20}}, {{12, 32, 20}}, true}, {0, 20, 44}, "|0> 20/20|20> 24/24|44> 8/8|"},
      {"shrink the middle block", {1}, {10},
       {{{12, 10}}, {{0, 12, 1}, {36, 8, -1}}, false}, {0, 12, 36}, "|0> 12/12|12> 10/24|36> 8/8|"},
      {"the capacity exactly", {1}, {24},
       {{{12, 24}}, {{0, 12, 1}, {36, 8, -1}}, false}, {0, 12, 36}, "|0> 12/12|12> 24/24|36> 8/8|"},
      {"the last block: no tail", {2}, {8},
       {{{36, 8}}, {{0, 36, 2}}, false}, {0, 12, 36}, "|0> 12/12|12> 24/24|36> 8/8|"},
      {"nothing", {}, {}, {{}, {{0, 44, -1}}, false}, {0, 12, 36}, "|0> 12/12|12> 24/24|36> 8/8|"},
      {"surplus lengths are ignored", {1}, {30, 99},
       {{{12, 30}}, {{0, 12, 0}, {36, 8, 42}}, true}, {0, 12, 42}, "|0> 12/12|12> 30/30|42> 8/8|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setBlock changes the map it plans for, so each case needs a fresh one.
    MemoryBlock map = map12_24_8();
    EXPECT_EQ(map.setBlock(c.ids, c.lengths), c.plan);
    EXPECT_EQ(map.block_offsets, c.offsets);
    EXPECT_EQ(map.repr(), c.repr);
    // After growth the later blocks must have moved: with the middle at 40 bytes, block 2 starts
    // at 12 + 40 = 52. After a shrink they stay, since the middle block keeps its capacity of 24.
    EXPECT_EQ(map.locBlock(2), std::make_pair(c.offsets[2], map.block_lens[2]));
    EXPECT_EQ(map[2].offset, c.offsets[2]);
  }
  MemoryBlock empty({}, {});
  // With no blocks there is no run either, whereas an empty update on a filled map yields one run
  // over its 44 bytes.
  EXPECT_EQ(empty.setBlock({}, {}), Plan{});
}

TEST(MemoryBlock, IndicesOutsideOrderOrRangeAreRefusedBeforeAnyChange) {
  MemoryBlock map = map12_24_8();
  const std::string before = map.repr();
  EXPECT_THROW_MSG(map.setBlock({3}, {4}), std::out_of_range,
                   "block index 3 out of range for 3 blocks");
  EXPECT_THROW_MSG(map.setBlock({0, -1}, {4, 4}), std::out_of_range,
                   "block index -1 out of range for 3 blocks");
  // The surviving runs are the gaps between the listed blocks, so the indices must ascend without
  // repeats for the gaps to be found in one walk.
  EXPECT_THROW_MSG(map.setBlock({2, 1}, {4, 4}), std::invalid_argument,
                   "block indices must be ascending and distinct");
  EXPECT_THROW(map.setBlock({1, 1}, {4, 4}), std::invalid_argument);
  EXPECT_THROW(map.setBlock({0}, {-4}), std::out_of_range);
  // Lengths are 64-bit on the way in, so 2 to the power 32, one past the unsigned 32-bit range,
  // can be expressed and refused instead of wrapping to 0.
  EXPECT_THROW(map.setBlock({0}, {std::int64_t{1} << 32}), std::out_of_range);
  // In {0, -1} the first index is valid, so an unchanged map shows that checking is finished
  // before any block is altered.
  EXPECT_EQ(map.repr(), before);
  EXPECT_THROW(map[3], std::out_of_range);
  EXPECT_THROW(map.locBlock(-1), std::out_of_range);
}

// --- the packed buffer, with a context --------------------------------------------------

class PackedGL : public test::GLTest {
 protected:
  // A (4 rows of 3), B (4 rows of 4), C (4 rows of 2) float32: 48, 64, 32 bytes.
  static VBO abc() { return VBO({ramp(4, 3), ramp(4, 4, 100), ramp(4, 2, 200)}, {3, 4, 2}); }
};

TEST_F(PackedGL, ConstructionWritesEveryBlockAndLeavesNoBufferBound) {
  VBO vbo = abc();
  // getSize counts elements, 4 rows * 3 = 12, while the store size below is in bytes: 48 + 64 + 32
  // = 144.
  EXPECT_EQ(vbo.getSize(0), 12u);
  EXPECT_EQ(vbo.getSize(1), 16u);
  EXPECT_EQ(vbo.getSize(2), 8u);
  EXPECT_FALSE(vbo.isbind());
  EXPECT_EQ(test::glInteger(GL_ARRAY_BUFFER_BINDING), 0);
  EXPECT_EQ(test::bufferStoreSize(vbo.id()), 144);
  EXPECT_TRUE(test::sameBytes(vbo.getData(1), ramp(4, 4, 100)));
  // getData binds the buffer to read it and leaves it bound, so the test unbinds it by hand.
  EXPECT_TRUE(vbo.isbind());
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  EXPECT_FALSE(vbo.isbind());
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, GrowingCopiesTheSurvivorsOnTheGPU) {
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<cv::Mat> arrays;
    // Expected store size in bytes. For the middle block, 6 rows * 16 = 96, and 48 + 96 + 32 =
    // 176. In the last case the first block shrinks to 24 bytes but keeps its 48, so 48 + 64 + 64
    // = 176.
    int store;
    // Counts surviving runs, not blocks: when the first block grows, the other two lie side by
    // side and go back in one copy.
    std::uint64_t copies_back;
  };
  const Case cases[] = {
      {"the middle block", {1}, {ramp(6, 4, 500)}, 176, 2},
      {"the first block", {0}, {ramp(5, 3, 500)}, 156, 1},
      {"the last block", {2}, {ramp(6, 2, 500)}, 160, 1},
      {"the first shrinks, the last grows", {0, 2}, {ramp(2, 3, 500), ramp(8, 2, 600)}, 176, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBO vbo = abc();
    const auto live = kit().liveObjects();
    std::vector<std::optional<TypedArray>> data(c.arrays.begin(), c.arrays.end());
    const GLCallDelta delta(kit());
    vbo.updateData(c.ids, data);
    // One copy saves the old store into the temporary buffer, since BufferData on the same name
    // would discard it; the others bring the survivors back.
    EXPECT_EQ(delta(GLCall::CopyBufferSubData), 1 + c.copies_back);
    EXPECT_EQ(delta(GLCall::BufferData), 2u) << "the temporary and the new store";
    EXPECT_EQ(delta(GLCall::BufferSubData), c.ids.size());
    EXPECT_EQ(test::bufferStoreSize(vbo.id()), c.store);
    EXPECT_EQ(kit().liveObjects(), live) << "the temporary buffer is gone";
    EXPECT_EQ(test::glInteger(GL_COPY_WRITE_BUFFER_BINDING), 0);
    EXPECT_EQ(test::glInteger(GL_ARRAY_BUFFER_BINDING), 0);
    // Every block that was not updated arrives whole at its new place.
    const cv::Mat originals[] = {ramp(4, 3), ramp(4, 4, 100), ramp(4, 2, 200)};
    for (int b = 0; b < 3; ++b) {
      const auto it = std::find(c.ids.begin(), c.ids.end(), b);
      if (it == c.ids.end()) {
        EXPECT_TRUE(test::sameBytes(vbo.getData(b), originals[b])) << "block " << b;
      } else {
        const cv::Mat& written = c.arrays[static_cast<std::size_t>(it - c.ids.begin())];
        const cv::Mat got = vbo.getData(b);
        // getData returns the whole capacity, so a block that shrank has old rows after the
        // written ones and only the written part can be compared.
        EXPECT_TRUE(test::sameBytes(got.rowRange(0, written.rows), written)) << "block " << b;
      }
    }
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, WritesThatFitStayInPlace) {
  VBO vbo = abc();
  const GLCallDelta same(kit());
  vbo.updateData({1}, {ramp(4, 4, 900)});
  EXPECT_EQ(same(GLCall::CopyBufferSubData) + same(GLCall::BufferData), 0u);
  EXPECT_EQ(same(GLCall::BufferSubData), 1u);
  EXPECT_TRUE(test::sameBytes(vbo.getData(1), ramp(4, 4, 900)));

  // Half the block is rewritten: the used size falls to 6 elements and the capacity stays 12.
  // Readers must use getUsedSize to tell live rows from leftovers.
  vbo.updateData({0}, {ramp(2, 3, 700)});
  EXPECT_EQ(vbo.getUsedSize(0), 6u);
  EXPECT_EQ(vbo.getSize(0), 12u);
  cv::Mat expected = ramp(4, 3);
  ramp(2, 3, 700).copyTo(expected.rowRange(0, 2));
  EXPECT_TRUE(test::sameBytes(vbo.getData(0), expected)) << "the rows past the used length stay";

  const GLCallDelta absent(kit());
  // An absent array sets the used length to 0 without a GL upload and keeps the slot, so a later
  // write of up to 8 elements still fits.
  vbo.updateData({2}, {std::nullopt});
  EXPECT_EQ(absent(GLCall::BufferSubData), 0u);
  EXPECT_EQ(vbo.getUsedSize(2), 0u);
  EXPECT_EQ(vbo.getSize(2), 8u);
  vbo.updateData({}, {});
  EXPECT_EQ(test::glInteger(GL_ARRAY_BUFFER_BINDING), 0);
  // The refused order leaves the map alone, as the text below shows: block 0 half used, block 1
  // full, block 2 empty at 48 + 64 = 112.
  EXPECT_THROW(vbo.updateData({2, 0}, {ramp(1, 2), ramp(1, 3)}), std::invalid_argument);
  EXPECT_EQ(vbo.blocks.repr(), "|0> 24/48|48> 64/64|112> 0/32|");
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, ABufferOfEmptyBlocksGrowsFromNothing) {
  VBO vbo({std::nullopt, TypedArray(cv::Mat(0, 3, CV_32F))}, {3, 3});
  EXPECT_TRUE(vbo.isbind()) << "nothing to write: the buffer stays bound";
  EXPECT_EQ(vbo.getData(0).rows, 0);
  const GLCallDelta delta(kit());
  // Capacity 0 means that the first real write has to grow the store, to 2 * 12 = 24 bytes. The
  // old store is copied out as usual, but no surviving run exists to copy back.
  vbo.updateData({1}, {ramp(2, 3, 5)});
  EXPECT_EQ(delta(GLCall::CopyBufferSubData), 1u) << "the old store of 0 bytes";
  EXPECT_EQ(test::bufferStoreSize(vbo.id()), 24);
  EXPECT_TRUE(test::sameBytes(vbo.getData(1), ramp(2, 3, 5)));

  VBO matrices({ramp(2, 16)}, {16});
  EXPECT_EQ(matrices.getSize(0), 32u);
  EXPECT_TRUE(test::sameBytes(matrices.getData(0), ramp(2, 16)));
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, AttributeLayoutOfTheWorkedExample) {
  // This VAO binds itself on construction, so the attribute calls below are recorded in it without
  // a scope.
  VAO vao;
  VBO vbo({ramp(10, 3), ramp(10, 4), ramp(3, 16)}, {3, 4, 16});
  // 10 rows * 12 bytes = 120, and 10 * 16 more give 280.
  EXPECT_EQ(vbo.blocks.block_offsets, (std::vector<std::size_t>{0, 120, 280}));
  // Without explicit locations the map's own are used: 0, 1 and 2 to 5. The matrix columns lie 4
  // floats apart, so their offsets are 280, 296, 312 and 328.
  vbo.setAttrPointer({0, 1, 2}, std::nullopt, {0, 0, 1});
  struct Expected {
    GLuint location;
    GLint size;
    GLint stride;
    std::uintptr_t offset;
    GLint divisor;
  };
  for (const Expected e : {Expected{0, 3, 12, 0, 0}, Expected{1, 4, 16, 120, 0},
                           Expected{2, 4, 64, 280, 1}, Expected{3, 4, 64, 296, 1},
                           Expected{4, 4, 64, 312, 1}, Expected{5, 4, 64, 328, 1}}) {
    SCOPED_TRACE(e.location);
    EXPECT_EQ(vertexAttrib(e.location, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_TRUE);
    EXPECT_EQ(vertexAttrib(e.location, GL_VERTEX_ATTRIB_ARRAY_SIZE), e.size);
    EXPECT_EQ(vertexAttrib(e.location, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_FLOAT);
    EXPECT_EQ(vertexAttrib(e.location, GL_VERTEX_ATTRIB_ARRAY_STRIDE), e.stride);
    EXPECT_EQ(vertexAttribOffset(e.location), e.offset);
    EXPECT_EQ(vertexAttrib(e.location, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), e.divisor);
    EXPECT_EQ(static_cast<GLuint>(vertexAttrib(e.location, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING)),
              vbo.id());
  }
  EXPECT_TRUE(vbo.isbind()) << "left bound";
  // Divisor 0 resets; explicit locations override the map's.
  vbo.setAttrPointer({2}, std::nullopt, 0);
  EXPECT_EQ(vertexAttrib(4, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 0);
  vbo.setAttrPointer({2}, std::vector<IntOrList>{{6, 7, 8, 9}}, 1);
  EXPECT_EQ(vertexAttribOffset(9), 328u);
  EXPECT_EQ(vertexAttrib(9, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 1);
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, HalfFloatAndUnsignedBlocksAndPartialLists) {
  VAO vao;
  cv::Mat indices(3, 1, CV_32S, cv::Scalar(7));
  VBO vbo({ramp(2, 16, 0, CV_16F), ramp(4, 3, 0, CV_16F), TypedArray(indices, DType::UInt32)},
          {16, 3, 1});
  // Two location entries for three blocks: the request ends with the shorter list, so location 5
  // stays off until the next call takes it from the map.
  vbo.setAttrPointer({0, 1, 2}, std::vector<IntOrList>{{0, 1, 2, 3}, 4}, 0);
  for (GLuint i = 0; i < 4; ++i) {
    EXPECT_EQ(vertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_HALF_FLOAT);
    EXPECT_EQ(vertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 32);
    // Four half floats take 8 bytes, so a matrix row is 32 bytes and the second block begins at 2
    // * 32 = 64.
    EXPECT_EQ(vertexAttribOffset(i), 8u * i);
  }
  EXPECT_EQ(vertexAttrib(4, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 6);
  EXPECT_EQ(vertexAttribOffset(4), 64u);
  EXPECT_EQ(vertexAttrib(5, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_FALSE) << "attr_id had two entries";

  vbo.setAttrPointer({2});
  EXPECT_EQ(vertexAttrib(5, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_UNSIGNED_INT);
  EXPECT_EQ(vertexAttrib(5, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED), GL_FALSE);
  // Not set up as an integer attribute, so the shader receives the uint32 values converted to
  // float, without normalization.
  EXPECT_EQ(vertexAttrib(5, GL_VERTEX_ATTRIB_ARRAY_INTEGER), GL_FALSE);
  vbo.setAttrPointer({});
  EXPECT_TRUE(vbo.isbind());
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, FaultyAttributeRequestsSetNothing) {
  VAO vao;
  // A float64 block can be stored; it is refused only when it is asked to feed an attribute.
  VBO vbo({ramp(2, 3), ramp(2, 16), ramp(2, 3, 0, CV_64F)}, {3, 16, 3});
  struct Case {
    std::vector<int> blocks;
    std::optional<std::vector<IntOrList>> locations;
    const char* message;
  };
  // In the two-block cases the first block is sound and the second is not. Code that set pointers
  // while checking would leave location 0 or 10 enabled, which the loop over the locations would
  // catch.
  const Case cases[] = {
      {{0, 3}, std::nullopt, "block index 3 out of range for 3 blocks"},
      {{0, 2}, std::vector<IntOrList>{10, 11}, "GL_Type has no entry for float64"},
      {{0, 1}, std::vector<IntOrList>{10, 11},
       "block 1 has 4 attribute slot(s); its location entry names 1 location"},
      {{0, 1}, std::vector<IntOrList>{10, {11, 12}},
       "block 1 has 4 attribute slot(s); its location entry names 2 locations in a list"},
      {{0}, std::vector<IntOrList>{{10}},
       "block 0 has 1 attribute slot(s); its location entry names 1 locations in a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      vbo.setAttrPointer(c.blocks, c.locations);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    for (GLuint i = 0; i < 16; ++i) EXPECT_EQ(vertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_FALSE);
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, ElementBufferSpecifiesItsStoreOnEveryUpdate) {
  VAO vao;
  const GLint before = test::glInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING);
  // An element buffer without data gets a name but no bind, so it does not disturb the element
  // buffer of the current vertex array.
  EBO none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_NE(none.id(), 0u);
  EXPECT_EQ(test::glInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING), before) << "nothing bound";

  cv::Mat tris(5, 3, CV_32S, cv::Scalar(1));
  EBO ebo(TypedArray(tris, DType::UInt32), GL_DYNAMIC_DRAW);
  EXPECT_EQ(ebo.size(), 15u);
  EXPECT_EQ(test::bufferStoreSize(ebo.id()), 60);
  EXPECT_TRUE(ebo.isbind());
  // The usage is read through the copy target, which keeps the vertex array's element binding as
  // it was.
  glBindBuffer(GL_COPY_READ_BUFFER, ebo.id());
  GLint usage = 0;
  glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_USAGE, &usage);
  EXPECT_EQ(usage, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_COPY_READ_BUFFER, 0);

  // Two rows of 3 indices take 24 bytes. The store is specified again at that size, so no capacity
  // carries over as it does in the packed VBO.
  ebo.updateData(TypedArray(tris.rowRange(0, 2), DType::UInt32));
  EXPECT_EQ(test::bufferStoreSize(ebo.id()), 24) << "a smaller update shrinks the store";
  none.bind();
  EXPECT_FALSE(ebo.isbind());
  const GLCallDelta delta(kit());
  // An absent array only sets the count to 0. The element binding stays with none, and size()
  // tells a draw that there are no indices although the old ones are still stored.
  ebo.updateData(std::nullopt);
  EXPECT_EQ(delta.total(), 0u);
  EXPECT_EQ(ebo.size(), 0u);
  EXPECT_EQ(test::bufferStoreSize(ebo.id()), 24) << "the store keeps the old indices";
  EXPECT_TRUE(none.isbind());

  ebo.updateData(TypedArray(tris, DType::UInt32));
  const GLuint name = ebo.id();
  ebo.destroy();
  // Destroying twice is allowed. Afterwards size() still gives 15, so it cannot tell whether the
  // buffer is alive, but bind throws instead of binding a deleted name.
  ebo.destroy();
  EXPECT_FALSE(glIsBuffer(name));
  EXPECT_EQ(ebo.size(), 15u) << "the count of the last update stays";
  EXPECT_THROW(ebo.bind(), std::logic_error);
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, VertexArraysBindThemselvesAndUnbindToZero) {
  VAO first;
  EXPECT_TRUE(first.isbind());
  VAO second;
  EXPECT_FALSE(first.isbind());
  EXPECT_TRUE(second.isbind());
  first.bind();
  // No stack is kept here: unbinding second drops first as well, and nothing restores an earlier
  // array.
  second.unbind();  // binds 0 whatever was bound
  EXPECT_EQ(test::glInteger(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(PackedGL, NoNameOutlivesItsOwner) {
  GLuint names[3] = {};
  {
    VAO vao;
    VBO vbo = abc();
    // Nine rows outgrow the slot of four, so the temporary buffer of a growing update is part of
    // the count as well: only three names may be alive afterwards.
    vbo.updateData({1}, {ramp(9, 4)});
    EBO ebo(TypedArray(ramp(3, 1, 0, CV_32S), DType::UInt32));
    names[0] = vao.id();
    names[1] = vbo.id();
    names[2] = ebo.id();
    EXPECT_EQ(kit().liveObjects(), 3);
  }
  EXPECT_FALSE(glIsVertexArray(names[0]));
  EXPECT_FALSE(glIsBuffer(names[1]));
  EXPECT_FALSE(glIsBuffer(names[2]));
  EXPECT_EQ(kit().liveObjects(), 0);
}

}  // namespace
}  // namespace tavixsdk::vistane::items::BufferObject
