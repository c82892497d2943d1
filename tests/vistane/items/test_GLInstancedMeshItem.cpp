// The instanced mesh item: pose input forms, the colour and pose blocks
// under the lock, then instanced drawing read back pixel by pixel (cubes at
// known places in known colours), the colour rule and a shared mesh.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using Item = GLInstancedMeshItem;

std::shared_ptr<Mesh> cubeMesh(double size = 1) {
  const TriangleList c = cube(size, size, size);
  return std::make_shared<Mesh>(Mesh::Params{.vertexes = c.verts, .normals = c.normals});
}

std::shared_ptr<Item> instanced(std::shared_ptr<Mesh> mesh, InstancedMeshOptions o = {}) {
  return GLGraphicsItem::create<Item>({}, std::move(mesh), std::move(o));
}

cv::Mat xyz(std::initializer_list<double> v) {
  return cv::Mat(std::vector<double>(v), true).reshape(1, static_cast<int>(v.size() / 3));
}

cv::Mat rgb(std::initializer_list<double> v) { return xyz(v); }

std::vector<float> row(const cv::Mat& m, int r) {
  cv::Mat f;
  m.row(r).convertTo(f, CV_32F);
  return std::vector<float>(f.begin<float>(), f.end<float>());
}

// --- without GL --------------------------------------------------------------

TEST(GLInstancedMeshItem, PoseInputs) {
  // A translation: identity rotation, the point, then 1.
  const cv::Mat one = *Item::_make_pose(PoseArg(xyz({1, 2, 3})));
  EXPECT_EQ(row(one, 0), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}));
  const cv::Mat two = Item::_make_pose(xyz({1, 2, 3, -4, 5.5, 0}));
  ASSERT_EQ(two.rows, 2);
  EXPECT_EQ(row(two, 1)[12], -4);
  EXPECT_EQ(row(two, 1)[13], 5.5f);

  // (n, 4, 4) in stored order: the fourth row of each 4 x 4 is values 12-15.
  const int sizes[] = {2, 4, 4};
  cv::Mat stack(3, sizes, CV_64F);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) stack.at<double>(k, i, j) = 100 * k + 10 * i + j;
  const cv::Mat read = Item::_make_pose(stack);
  ASSERT_EQ(read.rows, 2);
  EXPECT_EQ(row(read, 1)[12], 130);
  EXPECT_EQ(row(read, 1)[15], 133);
  EXPECT_EQ(row(read, 0)[4], 10);

  // Matrices: glData, in list order; an empty list is no instance.
  Matrix4x4 m = Matrix4x4::fromTranslation(7, 8, 9);
  m.rotate(90, 0, 0, 1);
  const auto gl = m.glData();
  EXPECT_EQ(row(Item::_make_pose(m), 0), std::vector<float>(gl.begin(), gl.end()));
  const cv::Mat list = Item::_make_pose(std::vector<Matrix4x4>{Matrix4x4(), m, Matrix4x4()});
  ASSERT_EQ(list.rows, 3);
  EXPECT_EQ(row(list, 1), std::vector<float>(gl.begin(), gl.end()));
  EXPECT_EQ(Item::_make_pose(std::vector<Matrix4x4>{}).rows, 0);
  EXPECT_FALSE(Item::_make_pose(std::optional<PoseArg>()).has_value());

  // Other shapes are refused.
  for (const cv::Mat& bad :
       {cv::Mat(4, 4, CV_32F, cv::Scalar(0)), cv::Mat(2, 16, CV_32F, cv::Scalar(0)),
        cv::Mat(5, 2, CV_64F, cv::Scalar(0)), cv::Mat(3, 1, CV_64F, cv::Scalar(0)),
        cv::Mat(2, 3, CV_32FC3, cv::Scalar(0)), cv::Mat()}) {
    try {
      Item::_make_pose(bad);
      ADD_FAILURE() << "accepted " << bad.size;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid pose data");
    }
  }
}

TEST(GLInstancedMeshItem, BlocksKeepWhatIsNotGiven) {
  auto item = instanced(cubeMesh(), {.pose = xyz({0, 0, 0, 1, 1, 1}), .color = rgb({1, 0, 0})});
  EXPECT_EQ(item->poses().rows, 2);
  EXPECT_EQ(item->colors().rows, 1);
  item->setData(xyz({0, 0, 0, 1, 1, 1, 2, 2, 2}));  // poses only: the colour stays
  EXPECT_EQ(item->poses().rows, 3);
  EXPECT_EQ(item->colors().rows, 1);
  item->setData(std::nullopt, rgb({0, 255, 0, 0, 0, 255}));  // colours only, 0..255 scaled
  EXPECT_EQ(item->poses().rows, 3);
  ASSERT_EQ(item->colors().rows, 2);
  EXPECT_EQ(row(item->colors(), 1), (std::vector<float>{0, 0, 1, 1}));
  item->setData(std::nullopt, cv::Mat());  // an empty colour is none
  EXPECT_EQ(item->colors().rows, 2);
  item->addData(xyz({5, 5, 5, 6, 6, 6}));
  EXPECT_EQ(item->poses().rows, 5);
  EXPECT_EQ(item->colors().rows, 2);
  item->setData(std::vector<Matrix4x4>{});
  EXPECT_EQ(item->poses().rows, 0);

  // A refused pose after the colours were replaced: colours new, poses old,
  // and the lock is free for the next call.
  item->setData(xyz({1, 2, 3}));
  EXPECT_THROW(item->setData(cv::Mat(4, 4, CV_32F, cv::Scalar(0)), rgb({0, 0, 1, 0, 1, 0, 1, 0, 0})),
               std::invalid_argument);
  EXPECT_EQ(item->colors().rows, 3);
  EXPECT_EQ(item->poses().rows, 1);
  item->setData(xyz({4, 5, 6}));
  EXPECT_EQ(row(item->poses(), 0)[14], 6);

  // The marker form: n x 3 points, flat values regrouped.
  PointMarker& marker = *item;
  marker.setData(TypedArray({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  ASSERT_EQ(item->poses().rows, 2);
  EXPECT_EQ(row(item->poses(), 1)[12], 4);
  marker.addData(TypedArray({7.0, 8.0, 9.0}));
  EXPECT_EQ(item->poses().rows, 3);
  EXPECT_THROW(marker.setData(TypedArray({1.0, 2.0})), std::invalid_argument);
  marker.setData(std::nullopt);
  EXPECT_EQ(item->poses().rows, 3);
}

TEST(GLInstancedMeshItem, OpacityAndRefusals) {
  auto item = instanced(cubeMesh(), {.color = rgb({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1})});
  item->setData(std::nullopt, rgb({0.2, 0.4, 0.6, 1, 0.5, 0}));  // fewer rows than before
  item->setOpacity(0.5);
  const cv::Mat c = item->colors();
  ASSERT_EQ(c.rows, 2);
  EXPECT_EQ(row(c, 0)[3], 0.5f);
  EXPECT_EQ(row(c, 1)[3], 0.5f);
  EXPECT_NEAR(row(c, 0)[1], 0.4, 1e-3);  // float16
  EXPECT_EQ(row(c, 1)[0], 1.0f);

  auto bare = instanced(cubeMesh());
  EXPECT_EQ(bare->poses().rows, 0);
  EXPECT_THROW(bare->setOpacity(0.5), std::logic_error);
  EXPECT_EQ(bare->colors().rows, 0);
  EXPECT_THROW(instanced(cubeMesh(), {.color_divisor = -1}), std::invalid_argument);
  EXPECT_THROW(instanced(nullptr), std::invalid_argument);
}

// --- pixels ------------------------------------------------------------------

// Cubes seen head-on through an orthographic box of 6 x 6: x = -2, 0, 2
// fall on columns 6, 18 and 30 of the 37 x 23 picture, y = 0 on row 11.
class InstancedGL : public ::tavixsdk::test::OrthoGLTest {
 protected:
  InstancedGL() : OrthoGLTest({.half = 3}) {}
  static void expectRow(const cv::Mat& px, int r, std::vector<cv::Vec3b> cols3) {
    const int cols[] = {6, 18, 30};
    for (int i = 0; i < 3; ++i) {
      const cv::Vec3b got = pixel(px, r, cols[i]);
      EXPECT_LE(cv::norm(cv::Vec3d(got) - cv::Vec3d(cols3[static_cast<std::size_t>(i)]), cv::NORM_INF), 2)
          << "column " << cols[i] << ": " << got;
    }
    EXPECT_EQ(pixel(px, r, 12), cv::Vec3b(0, 0, 0)) << "between the cubes";
  }
};

const cv::Vec3b R(255, 0, 0), G(0, 255, 0), B(0, 0, 255), K(0, 0, 0), W(255, 255, 255);

TEST_F(InstancedGL, CubesInTheirColoursAndCounts) {
  auto item = instanced(cubeMesh(),
                        {.pose = xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}),
                         .color = rgb({1, 0, 0, 0, 1, 0, 0, 0, 1}), .glOptions = std::string("opaque")});
  RenderGroup group{item};
  expectRow(frame(group), 11, {R, G, B});
  EXPECT_NO_GL_ERROR();

  // One pose: the constant attributes; then 3 again, then 1.
  item->setData(Matrix4x4::fromTranslation(2, 0, 0));
  expectRow(frame(group), 11, {K, K, R});
  item->setData(xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}));
  expectRow(frame(group), 11, {R, G, B});
  item->setData(xyz({0, 0, 0}));
  expectRow(frame(group), 11, {K, R, K});

  // No poses: nothing drawn, no GL call.
  item->setData(std::vector<Matrix4x4>{});
  {
    ::tavixsdk::test::GLCallDelta calls(kit());
    glClear(GL_COLOR_BUFFER_BIT);
    item->paint(*cam);
    EXPECT_EQ(calls.total(), 0u);
  }

  // The item's transform moves every instance after its own pose: up 2
  // world units puts the cubes on row 3.
  item->setData(xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}));
  item->translate(0, 2, 0);
  const cv::Mat moved = frame(group);
  expectRow(moved, 3, {R, G, B});
  expectRow(moved, 11, {K, K, K});
  EXPECT_NO_GL_ERROR();
}

TEST_F(InstancedGL, DivisorsAndTheColourRule) {
  // Divisor 2: two rows colour three instances (0 and 1 take row 0).
  auto pairs = instanced(cubeMesh(), {.pose = xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}),
                                      .color = rgb({1, 0, 0, 0, 0, 1}), .color_divisor = 2,
                                      .glOptions = std::string("opaque")});
  RenderGroup group{pairs};
  expectRow(frame(group), 11, {R, R, B});

  // Divisor 0: a colour per mesh vertex, the same on every instance. The
  // faces towards the camera (z = +0.5) green, the rest red.
  const TriangleList c = cube(1, 1, 1);
  cv::Mat perVertex(c.verts.rows, 3, CV_64F);
  for (int i = 0; i < c.verts.rows; ++i) {
    cv::Mat v;
    c.verts.row(i).convertTo(v, CV_64F);
    const bool front = std::abs(v.at<double>(0, 2) - 0.5) < 1e-6;
    perVertex.at<double>(i, 0) = front ? 0 : 1;
    perVertex.at<double>(i, 1) = front ? 1 : 0;
    perVertex.at<double>(i, 2) = 0;
  }
  auto vertexColoured = instanced(cubeMesh(), {.pose = xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}),
                                               .color = perVertex, .color_divisor = 0,
                                               .glOptions = std::string("opaque")});
  RenderGroup second{vertexColoured};
  expectRow(frame(second), 11, {G, G, G});

  // Too few rows (2 for 3 instances, divisor 1): the first row for all and
  // one warning, however often drawn.
  test::WarningLog warnings;
  auto shortRows = instanced(cubeMesh(), {.pose = xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}),
                                          .color = rgb({0, 0, 1, 1, 0, 0}),
                                          .glOptions = std::string("opaque")});
  RenderGroup third{shortRows};
  expectRow(frame(third), 11, {B, B, B});
  expectRow(frame(third), 11, {B, B, B});
  EXPECT_EQ(warnings.texts.size(), 1u);
  EXPECT_NO_GL_ERROR();
}

TEST_F(InstancedGL, MaterialWithoutColoursAndColoursSetLater) {
  auto mesh = cubeMesh();
  mesh->getMaterial()->set_data({.diffuse = Vector3(0.2, 0.4, 0.8)});
  auto item = instanced(mesh, {.pose = xyz({-2, 0, 0, 0, 0, 0, 2, 0, 0}),
                               .glOptions = std::string("opaque")});
  RenderGroup group{item};
  const cv::Vec3b m(51, 102, 204);
  expectRow(frame(group), 11, {m, m, m});
  // Colours given after the first draw show from the next one on.
  item->setData(std::nullopt, rgb({1, 1, 1}));
  expectRow(frame(group), 11, {W, W, W});
  EXPECT_EQ(item->colors().rows, 1);
  EXPECT_NO_GL_ERROR();
}

TEST_F(InstancedGL, AMeshSharedWithAMeshItemDrawsRightInBoth) {
  auto mesh = cubeMesh();
  mesh->getMaterial()->set_data({.diffuse = Vector3(1, 1, 0)});
  // The mesh item first, so the mesh's own vertex array exists before the
  // instanced item records the mesh's buffers in its own.
  auto plain = GLGraphicsItem::create<GLMeshItem>({}, MeshItemOptions{.mesh = mesh});
  plain->translate(0, -2, 0);
  auto item = instanced(mesh, {.pose = xyz({-2, 0, 0, 2, 0, 0}),
                               .color = rgb({1, 0, 0, 0, 0, 1}),
                               .glOptions = std::string("opaque")});
  RenderGroup group{plain, item};
  for (int pass = 0; pass < 2; ++pass) {
    const cv::Mat px = frame(group);
    expectRow(px, 11, {R, K, B});
    // The plain cube at (0, -2): row 19, in the material's yellow, drawn
    // once (no instance attributes leak into its vertex array).
    EXPECT_EQ(pixel(px, 19, 18), cv::Vec3b(255, 255, 0));
    EXPECT_EQ(pixel(px, 19, 6), K);
  }
  EXPECT_NO_GL_ERROR();
}

// As a line's marker: a cube at every point of the line, the points it
// receives as given (set, appended, replaced), in front of the line.
TEST_F(InstancedGL, AsALinesMarkerACubeAtEveryPoint) {
  auto marker = instanced(cubeMesh(0.6), {.color = rgb({0, 1, 0}), .glOptions = std::string("opaque")});
  auto line = GLGraphicsItem::create<GLLinePlotItem>(
      {}, LinePlotOptions{.pos = TypedArray({-2, -1.5, 0, 0, 1.5, 0, 2, -1.5, 0}), .lineWidth = 3,
                          .color = TypedArray({1.0, 0.0, 0.0, 1.0}), .marker = marker,
                          .glOptions = std::string("opaque")});
  RenderGroup group{line};
  // (x, y) → (column, row): x = -2, 0, 2 on columns 6, 18, 30; y = 1.5 on
  // row 5, -1.5 on row 17.
  cv::Mat px = frame(group);
  EXPECT_EQ(marker->poses().rows, 3);
  for (const auto& [r, c] : {std::pair{17, 6}, {5, 18}, {17, 30}}) {
    EXPECT_EQ(pixel(px, r, c), G) << "the cube at row " << r << ", column " << c;
  }
  EXPECT_EQ(pixel(px, 11, 24), R) << "the line half way between the second and third point";
  EXPECT_EQ(pixel(px, 5, 6), K);
  EXPECT_EQ(pixel(px, 3, 33), K);

  // An appended point gets its cube in the next frame.
  line->addData(TypedArray({2.5, 2, 0}), TypedArray({1.0, 0.0, 0.0}));
  px = frame(group);
  EXPECT_EQ(marker->poses().rows, 4);
  EXPECT_EQ(pixel(px, 3, 33), G);

  // New points move the cubes.
  line->setData(TypedArray({-2, 1.5, 0, 2, 1.5, 0}));
  px = frame(group);
  EXPECT_EQ(pixel(px, 5, 6), G);
  EXPECT_EQ(pixel(px, 5, 30), G);
  EXPECT_EQ(pixel(px, 17, 6), K);
  EXPECT_EQ(pixel(px, 3, 33), K);
  EXPECT_NO_GL_ERROR();
}

TEST_F(InstancedGL, NothingInShaderPasses) {
  auto item = instanced(cubeMesh(), {.pose = xyz({0, 0, 0}), .color = rgb({1, 0, 0})});
  RenderGroup group{item};
  frame(group);
  Shader depth(R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view; uniform mat4 proj; uniform mat4 model;
void main() { gl_Position = proj * view * model * vec4(aPos, 1.0); })",
               R"(#version 330 core
out vec4 c; void main() { c = vec4(1.0); })");
  ::tavixsdk::test::GLCallDelta calls(kit());
  group.render(*cam, &depth);
  EXPECT_EQ(calls(GLCall::DrawElementsInstanced) + calls(GLCall::DrawArraysInstanced), 0u);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
