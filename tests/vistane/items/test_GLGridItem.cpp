// The two ground grids: grid lines against numpy's float32 arange, the
// border strip, construction (rows, turn, depth, lights, refusals) and what
// they draw: plane and line colours, the plane blended or opaque, the strip's
// fading alpha and the geometry passes.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/GLGridShadowItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tests/support/gl_test.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using ShadowGrid = GLGridShadowItem::GLGridItem;

using test::asDouble;

TEST(make_grid_data, EqualsNumpysFloat32Arange) {
  TAVIX_REQUIRE_NUMPY();
  struct Case {
    std::vector<double> size, spacing;
  };
  // The cases cover extents that are whole multiples of the spacing, ones that aren't (0.3 in 1),
  // a spacing wider than the extent (2 in 1, a single line), steps that binary floats can't hold
  // exactly (0.1 in 0.7), and a negative size with a negative spacing, which counts down from 1 to
  // -1.
  const std::vector<Case> cases = {
      {{1.0, 1.0}, {1.0, 1.0}},     {{480, 640}, {40, 40}},       {{1.0, 1.0}, {0.3, 0.3}},
      {{1, 1}, {2, 2}},             {{3, 3}, {1, 1}},             {{4, 2}, {1, 1}},
      {{7.3, 2.9}, {0.37, 0.11}},   {{0.7, 0.7}, {0.1, 0.1}},     {{-2, 3}, {-0.5, 1}},
      {{1000.1, 3}, {0.0999, 3}},   {{0.02, 5e-4}, {0.003, 1e-4}}};
  test::NumpyScript py;
  std::string script = "cases = [\n";
  for (const Case& c : cases) {
    // Seventeen significant digits bring a double back unchanged, so numpy starts from the same
    // inputs as make_grid_data.
    script += fmt::format("  (({:.17g}, {:.17g}), ({:.17g}, {:.17g})),\n", c.size[0], c.size[1],
                          c.spacing[0], c.spacing[1]);
  }
  // Arange leaves out its stop value, so a thousandth of a step is added to keep the line at the
  // far edge. Rows come in pairs, the two ends of one line: first the lines at each x, running
  // from the first to the last y, then the lines at each y. The z column is 0.
  script += R"(]
for i, ((x, y), (dx, dy)) in enumerate(cases):
    xs = np.arange(-x / 2.0, x / 2.0 + dx * 0.001, dx, dtype=np.float32)
    ys = np.arange(-y / 2.0, y / 2.0 + dy * 0.001, dy, dtype=np.float32)
    a = np.stack([np.repeat(xs, 2), np.tile([ys[0], ys[-1]], len(xs))], 1)
    b = np.stack([np.tile([xs[0], xs[-1]], len(ys)), np.repeat(ys, 2)], 1)
    rows = np.concatenate([a, b])
    rows = np.concatenate([rows, np.zeros((len(rows), 1), np.float32)], 1)
    np.save(f"rows{i}.npy", rows.astype(np.float32))
)";
  py.run(script);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const cv::Mat got = make_grid_data(cases[i].size, cases[i].spacing);
    const cv::Mat want = py.get("rows" + std::to_string(i));
    ASSERT_EQ(got.type(), CV_32F);
    EXPECT_TRUE(test::sameBytes(got, want)) << "case " << i << "\n" << got << "\n" << want;
  }
}

TEST(make_grid_data, RowsOfTheDefaultsAndTheShortLastLine) {
  const cv::Mat d = make_grid_data(std::vector<double>{1.0, 1.0}, std::vector<double>{1.0, 1.0});
  // Two x positions and two y positions make four lines, hence eight rows: the first four are the
  // lines along y, the last four those along x.
  const cv::Mat want = (cv::Mat_<float>(8, 3) << -0.5, -0.5, 0, -0.5, 0.5, 0, 0.5, -0.5, 0, 0.5,
                        0.5, 0, -0.5, -0.5, 0, 0.5, -0.5, 0, -0.5, 0.5, 0, 0.5, 0.5, 0);
  EXPECT_TRUE(test::sameBytes(d, want)) << d;
  // Spacing 0.3 in an extent of 1: the last line stands at 0.4.
  const cv::Mat s = make_grid_data(std::vector<double>{1.0, 1.0}, std::vector<double>{0.3, 0.3});
  // The positions are -0.5, -0.2, 0.1 and 0.4, as 0.7 would lie past the edge. Four per axis make
  // 8 lines and 16 rows. Row 6 starts the last line along y. Row 15 ends the last line along x at
  // (0.4, 0.4), because lines stop at the last position and not at the edge 0.5.
  ASSERT_EQ(s.rows, 16);
  EXPECT_FLOAT_EQ(s.at<float>(6, 0), 0.4f);
  EXPECT_FLOAT_EQ(s.at<float>(15, 0), 0.4f);
  EXPECT_FLOAT_EQ(s.at<float>(15, 1), 0.4f);
}

TEST(make_grid_data, RefusesBeforeAllocating) {
  struct Case {
    std::vector<double> size, spacing;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases go from wrong counts through zero and non-finite values to a step pointing away from
  // the far edge (from -0.5 towards 0.5 by -1), which yields no position at all. The last would
  // need about 1e15 lines, so it has to be refused from the numbers alone, before memory is asked
  // for.
  const std::vector<Case> cases = {
      {{1}, {1, 1}, "not enough values to unpack (expected 2, got 1)"},
      {{1, 1, 1}, {1, 1}, "too many values to unpack (expected 2)"},
      {{1, 1}, {}, "not enough values to unpack (expected 2, got 0)"},
      {{1, 1}, {0, 1}, "size and spacing must be finite and not 0"},
      {{1, 1}, {1, nan}, "size and spacing must be finite and not 0"},
      {{inf, 1}, {1, 1}, "size and spacing must be finite and not 0"},
      {{0, 1}, {1, 1}, "size and spacing must be finite and not 0"},
      {{1, 1}, {-1, 1}, "no grid positions along x"},
      {{1, -5}, {1, 1}, "no grid positions along y"},
      {{1e12, 1}, {1e-3, 1}, "too many grid lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(make_grid_data(c.size, c.spacing), std::invalid_argument, c.message);
  }
}

TEST(make_shadow_data, StripRowsAndColours) {
  // The fields hx and hy are half the plane's size, where the strip starts; ox and oy are those
  // halves plus the width, where it ends. For size {4, 2} and width 1 they are 2, 1 and 3, 2. A
  // negative width puts the outer edge inside the plane: 2 - 1 = 1.
  struct Case {
    const char* name;
    std::vector<double> size;
    double width, z;
    double hx, hy, ox, oy;
  };
  const std::vector<Case> cases = {
      {"item defaults", {1.0, 1.0}, 0.5, -0.01, 0.5, 0.5, 1, 1},
      {"default width 2", {1.0, 1.0}, 2, -0.01, 0.5, 0.5, 2.5, 2.5},
      {"not square", {4, 2}, 1, 0, 2, 1, 3, 2},
      {"odd halves", {3, 3}, 0.25, 1.5, 1.5, 1.5, 1.75, 1.75},
      {"no area", {2, 6}, 0, -0.01, 1, 3, 1, 3},
      {"fades inwards", {4, 4}, -1, -0.01, 2, 2, 1, 1},
  };
  // The signs of the corners, counter-clockwise from the lower left. The fifth repeats the first,
  // which closes the strip around the plane.
  const int sx[5] = {-1, 1, 1, -1, -1}, sy[5] = {-1, -1, 1, 1, -1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Width 2 selects the call that leaves width and z to their defaults, so a case with that
    // width must expect z = -0.01; any other z in it would not reach the function.
    const auto [v, col] = c.width == 2 ? GLGridShadowItem::make_shadow_data(c.size)
                                       : GLGridShadowItem::make_shadow_data(c.size, c.width, c.z);
    ASSERT_EQ(v.rows, 10);
    ASSERT_EQ(col.rows, 10);
    for (int k = 0; k < 5; ++k) {
      // Each corner gives two rows, the inner point first. Inner points are black at alpha 0.5 and
      // outer ones black at alpha 0; interpolation between them makes the fade.
      const int in = 2 * k, out = 2 * k + 1;
      EXPECT_EQ(v.at<float>(in, 0), static_cast<float>(sx[k] * c.hx));
      EXPECT_EQ(v.at<float>(in, 1), static_cast<float>(sy[k] * c.hy));
      EXPECT_EQ(v.at<float>(out, 0), static_cast<float>(sx[k] * c.ox));
      EXPECT_EQ(v.at<float>(out, 1), static_cast<float>(sy[k] * c.oy));
      EXPECT_EQ(v.at<float>(in, 2), static_cast<float>(c.z));
      EXPECT_EQ(v.at<float>(out, 2), static_cast<float>(c.z));
      EXPECT_EQ(cv::Vec4f(col.ptr<float>(in)), cv::Vec4f(0, 0, 0, 0.5f));
      EXPECT_EQ(cv::Vec4f(col.ptr<float>(out)), cv::Vec4f(0, 0, 0, 0));
    }
  }
  EXPECT_THROW_MSG(GLGridShadowItem::make_shadow_data(std::vector<double>{1, 2, 3}),
                   std::invalid_argument, "too many values to unpack (expected 2)");
}

// Construction of both grids, as a typed test: they share every setting but
// the strip.
template <typename T>
class GridConstruction : public ::testing::Test {};
using GridKinds = ::testing::Types<GLGridItem, ShadowGrid>;
TYPED_TEST_SUITE(GridConstruction, GridKinds);

TYPED_TEST(GridConstruction, RowsTurnDepthAndDefaults) {
  auto parent = GLGraphicsItem::create();
  auto before = GLGraphicsItem::create({parent, -5});
  auto g = GLGraphicsItem::create<TypeParam>({parent}, GridOptions{.size = {4, 2}});
  const cv::Mat rows = asDouble(g->vertices().data());
  // Four corners of the plane come first, then two ends for each of the 5 lines at x = -2..2 and
  // the 3 lines at y = -1..1: 20 rows in all.
  ASSERT_EQ(rows.rows, 4 + 2 * 5 + 2 * 3);
  // The corners zigzag, left side upwards and then right side upwards, the order in which a
  // triangle strip fills the rectangle.
  const cv::Mat corners = (cv::Mat_<double>(4, 3) << -2, -1, 0, -2, 1, 0, 2, -1, 0, 2, 1, 0);
  EXPECT_EQ(cv::norm(rows.rowRange(0, 4), corners, cv::NORM_INF), 0.0);
  EXPECT_EQ(g->depthValue(), -1);
  // Sorted in at depth 0, after the sibling of depth -5, and not moved by -1.
  EXPECT_EQ(parent->childItems().back(), g);
  // Turned 90 degrees about x: local (0.5, 0.5, 0) lies at (0.5, 0, 0.5).
  const std::vector<double> p = g->transform() * std::vector<double>{0.5, 0.5, 0.0};
  EXPECT_NEAR(p[0], 0.5, 1e-7);
  EXPECT_NEAR(p[1], 0.0, 1e-7);
  EXPECT_NEAR(p[2], 0.5, 1e-7);
  EXPECT_EQ(g->lineWidth(), 1.0);
  EXPECT_FALSE(g->renderShadow());
  EXPECT_EQ(g->glOptions(), GLOptions()[1].second);
  EXPECT_TRUE(g->lights.empty());
  const cv::Mat plane = asDouble(g->color());
  EXPECT_NEAR(plane.at<double>(0, 0), 0.78, 1e-3);
  EXPECT_EQ(plane.at<double>(0, 3), 1.0);
}

TYPED_TEST(GridConstruction, ColoursAndLights) {
  auto light = GLGraphicsItem::create<PointLight>();
  auto g = GLGraphicsItem::create<TypeParam>({}, GridOptions{.lights = {light}});
  ASSERT_EQ(g->lights.size(), 1u);
  EXPECT_EQ(g->lights[0], light);
  // A second grid built without lights must have none, so the list given to the first is not
  // shared between instances.
  auto other = GLGraphicsItem::create<TypeParam>();
  EXPECT_TRUE(other->lights.empty());

  // Values in 0..255 are scaled to 0..1, and a missing alpha becomes 1.
  g->setColor({255, 0, 0});
  EXPECT_EQ(cv::norm(asDouble(g->color()), cv::Mat((cv::Mat_<double>(1, 4) << 1, 0, 0, 1)),
                     cv::NORM_INF),
            0.0);
  g->setLineColor({0.2, 0.2, 0.2});
  // The line colour is stored as half floats, which can't hold 0.2 exactly. The expected row takes
  // the same conversion so that the two can be compared without a tolerance.
  cv::Mat half;
  cv::Mat((cv::Mat_<float>(1, 4) << 0.2f, 0.2f, 0.2f, 1.f)).convertTo(half, CV_16F);
  EXPECT_TRUE(test::sameBytes(g->lineColor(), half));
  // A refused colour keeps the stored one.
  EXPECT_THROW_MSG(g->setLineColor({}), std::invalid_argument, "empty colour");
  EXPECT_TRUE(test::sameBytes(g->lineColor(), half));
}

TYPED_TEST(GridConstruction, AFailedConstructionLeavesTheParentAlone) {
  // A wrong count, a zero spacing and an unknown options name fail with different exceptions, yet
  // none may leave a child behind: the parent may only gain the grid once construction has
  // succeeded.
  auto parent = GLGraphicsItem::create();
  EXPECT_THROW_MSG(GLGraphicsItem::create<TypeParam>({parent}, GridOptions{.size = {1, 2, 3}}),
                   std::invalid_argument, "too many values to unpack (expected 2)");
  EXPECT_THROW_MSG(GLGraphicsItem::create<TypeParam>({parent}, GridOptions{.spacing = {0, 1}}),
                   std::invalid_argument, "size and spacing must be finite and not 0");
  EXPECT_THROW(GLGraphicsItem::create<TypeParam>({parent}, GridOptions{.glOptions = "none"}),
               std::out_of_range);
  EXPECT_TRUE(parent->childItems().empty());
}

TEST(GLGridShadowItem, StripBlocksFollowTheWidth) {
  auto g = GLGraphicsItem::create<ShadowGrid>({}, GridOptions{.size = {3, 3}}, 0.25);
  ASSERT_EQ(g->shadowVertices().count(), 10u);
  ASSERT_EQ(g->shadowColors().count(), 10u);
  // Row 1 is the outer point of the lower left corner: -(3 / 2 + 0.25) = -1.75. Row 0 is its inner
  // point, at the default height.
  EXPECT_EQ(g->shadowVertices().data().at<float>(1, 0), -1.75f);
  EXPECT_EQ(g->shadowVertices().data().at<float>(0, 2), -0.01f);
}

// ---------------------------------------------------------------------------
// Drawing: an orthographic camera with one world unit per pixel, so pixel
// (row, col) shows the point (col - 18, 11 - row); the grids are turned back
// into the x-y plane.

class GroundGridGL : public test::GLTest {
 protected:
  void SetUp() override {
    test::GLTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked here before
    // anything touches GL.
    if (IsSkipped()) return;
    // The box is 37 by 23 units with its edges on halves, which puts the pixel centres on whole
    // coordinates.
    cam = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.ortho_space = {-18.5, 18.5, -11.5, 11.5, -5, 20}, .proj_type = "ortho"});
    clear();
  }
  void clear() {
    // In 8 bits this colour is (51, 102, 153), the value of bg below; the two have to change
    // together. Depth is cleared to 1, so a depth of 1 read back later means nothing was drawn
    // there.
    glClearColor(0.2f, 0.4f, 0.6f, 1);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  template <typename T>
  std::shared_ptr<T> grid(double shadow_width = 6, GridOptions o = {}) {
    // Size, spacing and both colours are overwritten whatever the caller passes in; only the other
    // options, such as render_shadow, get through. The plane ends up spanning x = -10..10 and y =
    // -5..5.
    o.size = {20, 10};
    o.spacing = {5, 5};
    o.color = {1, 0, 0, 0.5};
    o.lineColor = {0, 1, 0, 1};
    std::shared_ptr<T> g;
    // Only the shadowed grid takes a strip width, so the choice is made at compile time; for the
    // ground grid shadow_width has no effect.
    if constexpr (std::is_same_v<T, ShadowGrid>) {
      g = GLGraphicsItem::create<T>({}, o, shadow_width);
    } else {
      g = GLGraphicsItem::create<T>({}, o);
    }
    // Undoes the 90 degree turn about x made at construction; otherwise the camera would see the
    // plane edge-on.
    g->rotate(-90, 1, 0, 0);
    return g;
  }
  // Expects whole coordinates inside the image, where the casts lose nothing: (-7, -2) reads row
  // 13, column 11. Alpha is dropped.
  static cv::Vec3d rgb(const cv::Mat& px, double x, double y) {
    const cv::Vec4b v = px.at<cv::Vec4b>(static_cast<int>(11 - y), static_cast<int>(x + 18));
    return {double(v[0]), double(v[1]), double(v[2])};
  }
  static double dist(cv::Vec3d a, cv::Vec3d b) { return cv::norm(a - b, cv::NORM_INF); }
  const cv::Vec3d bg{51, 102, 153};
  std::shared_ptr<Camera> cam;
};

TEST_F(GroundGridGL, GroundGridBlendsItsPlaneAndDrawsLinesOverIt) {
  auto g = grid<GLGridItem>();
  RenderGroup group{g};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  const cv::Mat px = gl().readPixels();
  // Half-transparent red over the clear colour.
  EXPECT_LE(dist(rgb(px, -7, -2), {0.5 * 255 + 0.5 * 51, 51, 76.5}), 1.0);
  // Lines at x = -10, -5 ... 10 and y = -5, 0, 5, unblended green.
  for (double x : {-5.0, 0.0, 5.0}) EXPECT_EQ(rgb(px, x, -2), cv::Vec3d(0, 255, 0)) << x;
  for (double y : {-5.0, 0.0, 5.0}) EXPECT_EQ(rgb(px, -7, y), cv::Vec3d(0, 255, 0)) << y;
  // (15, 8) lies outside the plane on both axes, so the clear colour must be untouched.
  EXPECT_EQ(rgb(px, 15, 8), bg);
  // Depth test and blending are on after paint, whatever the options said.
  g->setGLOptions("opaque");
  group.render(*cam);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
}

TEST_F(GroundGridGL, ShadowedGridDrawsItsPlaneOpaqueInsideAFadingStrip) {
  auto g = grid<ShadowGrid>(6);
  RenderGroup group{g};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  const cv::Mat px = gl().readPixels();
  // The plane's colour has alpha 0.5, as in the test above, but here it shows as full red with
  // nothing of the background mixed in.
  EXPECT_LE(dist(rgb(px, -7, -2), {255, 0, 0}), 1.0) << "blending is off for the plane";
  EXPECT_EQ(rgb(px, 5, -2), cv::Vec3d(0, 255, 0));
  // The strip, 6 wide from the plane's edge x = 10: black at alpha
  // 0.5 (1 - d / 6) over the clear colour.
  // (Smoothed lines colour the pixels beside them: the left side is read
  // from 2 on, beside the line x = -10.)
  for (double d : {1.0, 3.0, 5.0}) {
    // At d = 3 alpha is 0.25, so three quarters of the background remain: about (38, 77, 115).
    const double alpha = 0.5 * (1 - d / 6);
    EXPECT_LE(dist(rgb(px, 10 + d, 0), bg * (1 - alpha)), 1.0) << d;
  }
  for (double d : {2.0, 4.0}) {
    const double alpha = 0.5 * (1 - d / 6);
    EXPECT_LE(dist(rgb(px, -10 - d, 1), bg * (1 - alpha)), 1.0) << d;
  }
  EXPECT_LE(dist(rgb(px, 0, 5 + 3), bg * (1 - 0.5 * (1 - 3.0 / 6))), 1.0) << "above the plane";
  // x = 17 is 7 units from the plane's edge, one past the end of the strip.
  EXPECT_EQ(rgb(px, 17, 0), bg);
}

TEST_F(GroundGridGL, GeometryPassesDrawThePlaneOnlyWhenAsked) {
  Shader depth(light::shadow_vertex_shader, light::empty_fragment_shader);
  for (const bool shadow : {false, true}) {
    for (const bool shadowed : {false, true}) {
      SCOPED_TRACE(std::string(shadowed ? "shadowed" : "ground") + (shadow ? " on" : " off"));
      // The depth left by the previous combination would make the checks below pass or fail for
      // the wrong reason.
      clear();
      GridOptions o{.render_shadow = shadow};
      std::shared_ptr<GridItemBase> g;
      if (shadowed) {
        g = grid<ShadowGrid>(6, o);
      } else {
        g = grid<GLGridItem>(6, o);
      }
      // The item is painted directly and not through a RenderGroup, so its GL objects and model
      // matrix are prepared by hand. The counter is created afterwards so that these calls don't
      // count.
      g->initialize();
      g->update_model_matrix();
      test::GLCallDelta calls(kit());
      g->paintWithShader(*cam, depth, utils::ValueDict{});
      EXPECT_NO_GL_ERROR();
      if (!shadow) {
        EXPECT_EQ(calls.total(), 0u);
        continue;
      }
      // Exactly one draw call, for the plane: the lines and the strip stay out of geometry passes.
      EXPECT_EQ(calls(GLCall::DrawArrays), 1u);
      const cv::Mat z = gl().readDepth();
      // Row 13, column 11 is the point (-7, -2) on the plane; column 31 of row 11 is (13, 0), 3
      // units outside its edge, where a 6 wide strip would lie.
      EXPECT_LT(z.at<float>(11 + 2, -7 + 18), 1.0f) << "the plane";
      EXPECT_EQ(z.at<float>(11, 13 + 18), 1.0f) << "no strip";
    }
  }
}

TEST_F(GroundGridGL, SelectionLabelCountsByPresence) {
  Shader depth(light::shadow_vertex_shader, light::empty_fragment_shader);
  auto g = grid<ShadowGrid>(6, GridOptions{.render_shadow = true});
  g->initialize();
  // The value is false on purpose: the key being present is what asks for a label, so the call
  // below throws even so.
  const utils::ValueDict select{{"select", false}};
  EXPECT_THROW_MSG(g->paintWithShader(*cam, depth, select), std::logic_error,
                   "the item has no select_label");
  // With a label set, the same arguments draw the plane once.
  g->select_label = 7;
  test::GLCallDelta calls(kit());
  g->paintWithShader(*cam, depth, select);
  EXPECT_EQ(calls(GLCall::DrawArrays), 1u);
  // The ground grid ignores the setting.
  auto ground = grid<GLGridItem>(6, GridOptions{.render_shadow = true});
  ground->initialize();
  // This grid has no label either, yet the select entry doesn't make it throw.
  EXPECT_NO_THROW(ground->paintWithShader(*cam, depth, select));
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
