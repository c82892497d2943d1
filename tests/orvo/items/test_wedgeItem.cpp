// The wedge sensor item without a context: construction (shell placement
// and scaling, gel grid and texture coordinates, children, refusals), the
// image texture, depth pressing and the depth camera's bookkeeping.

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tests/orvo/items/glyph_item.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

namespace vi = vistane::items;
using vistane::GLGraphicsItem;

static_assert(!std::is_convertible_v<double, IterationCount>, "smooth_iter refuses floating values");
static_assert(!std::is_convertible_v<bool, IterationCount>, "smooth_iter refuses bool");
// Shows that the type still takes a plain int. Without it the two refusals above would also hold
// for a type that nothing converts to.
static_assert(std::is_convertible_v<int, IterationCount>);

using Lights = std::vector<std::shared_ptr<vi::PointLight>>;

// Options come first here, the reverse of the constructor's order, so that a test can name just
// the option it varies. The item gets no parent and, unless the test passes its own, one point
// light.
std::shared_ptr<GLWedgeSensorItem> wedge(GLWedgeSensorItem::Options options = {},
                                         Lights lights = {GLGraphicsItem::create<vi::PointLight>()}) {
  return GLGraphicsItem::create<GLWedgeSensorItem>({}, lights, options);
}

// One row per vertex with columns x, y, z; the vertex at grid row r, column c is row r * ncol + c.
// Tests that compare shapes across a set_depth clone the result, since a cv::Mat header can share
// its data.
cv::Mat gelVertices(const GLWedgeSensorItem& item) {
  return item._gel->mesh_item->mesh()->_vertexes->data();
}

TEST(WedgeItem, DefaultGelGridAndTextureCoordinates) {
  auto item = wedge();
  ASSERT_EQ(item->_gel->nrow(), 200);
  ASSERT_EQ(item->_gel->ncol(), 110);
  const cv::Mat v = gelVertices(*item);
  const cv::Mat uv = item->_gel->mesh_item->mesh()->_texcoords->data();
  ASSERT_EQ(v.rows, 22000);
  ASSERT_EQ(uv.rows, 22000);
  // The corners fix every direction at once: along a row x grows while s falls from 1 to 0, and
  // down the rows y falls from 3.014 to 0.1 while t grows from 0 to 1. Index 199 * 110 = 21890
  // starts the last row.
  const struct {
    int index;
    cv::Vec3f pos;
    cv::Vec2f st;
  } corners[] = {{0, {-0.865f, 3.014f, 0}, {1, 0}},
                 {109, {0.865f, 3.014f, 0}, {0, 0}},
                 {199 * 110, {-0.865f, 0.1f, 0}, {1, 1}},
                 {21999, {0.865f, 0.1f, 0}, {0, 1}}};
  for (const auto& c : corners) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.at<float>(c.index, k), c.pos[k], 1e-6) << c.index;
    for (int k = 0; k < 2; ++k) EXPECT_FLOAT_EQ(uv.at<float>(c.index, k), c.st[k]) << c.index;
  }
  // Column 37 of 110, row 61 of 200.
  EXPECT_NEAR(uv.at<float>(61 * 110 + 37, 0), 1 - 37.0 / 109, 1e-7);
  // The divisors are one less than the counts because the outermost vertices sit exactly on 0 and
  // 1: t = 61 / 199, about 0.307, and s = 1 - 37 / 109, about 0.661.
  EXPECT_NEAR(uv.at<float>(61 * 110 + 37, 1), 61.0 / 199, 1e-7);
}

TEST(WedgeItem, GridSizeIsColumnsThenRows) {
  auto item = wedge({.grid_size = {120, 160}});
  // The two sizes differ so that a swap shows here; the product 19200 below would be the same
  // either way.
  EXPECT_EQ(item->_gel->nrow(), 160);
  EXPECT_EQ(item->_gel->ncol(), 120);
  EXPECT_EQ(item->_gel->mesh_item->mesh()->_texcoords->data().rows, 160 * 120);
}

TEST(WedgeItem, RefusedGridSizesLeaveTheParentAlone) {
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  const struct {
    std::array<int, 2> size;
    const char* message;
  } cases[] = {{{1, 200}, "cols or rows must be greater than 1"},
               {{110, 1}, "cols or rows must be greater than 1"},
               {{0, 200}, "grid_size must be at least (1, 1), got (0, 200)"},
               {{110, -3}, "grid_size must be at least (1, 1), got (110, -3)"}};
  // One parent serves all cases, so an item left attached by any refused construction would show
  // up as a child. A size of exactly 1 gets a different message from sizes below 1.
  for (const auto& c : cases) {
    EXPECT_THROW_MSG(GLGraphicsItem::create<GLWedgeSensorItem>({parent}, Lights{},
                                                               GLWedgeSensorItem::Options{.grid_size = c.size}),
                     std::invalid_argument, c.message);
    EXPECT_TRUE(parent->childItems().empty());
  }
  EXPECT_THROW_MSG(wedge({.scale_factor = 0}), std::invalid_argument,
                   "scale_factor must be finite and not 0, got 0");
}

// The shell model's own positions, as the loader gives them.
std::vector<std::shared_ptr<vi::Mesh>> shellModel() {
  // Loaded apart from the item, as the undivided reference for the vertex comparison below.
  return vi::Mesh::load_model(ORVO_DIR() / "assets" / "m2-wedge" / "vm_m2-wedge.obj", "y");
}

TEST(WedgeItem, ShellPlacementAndScale) {
  const auto model = shellModel();
  // An empty model would let the loop over its meshes pass without comparing anything.
  ASSERT_GE(model.size(), 1u);
  for (double s : {1.0, 10.0}) {
    auto item = wedge({.scale_factor = s});
    // The scale is divided into the vertices and stays out of the transform, so the offsets -1.32
    // and -2.2 are the same for both factors.
    const vistane::Matrix4x4 tr = item->sensor_base->transform();
    // A model vertex (1, 2, 3) after the division lands at (3/s, 1/s - 1.32, 2/s - 2.2)... as a
    // point of the item's frame the mapping is (x, y, z) -> (z, x - 1.32, y - 2.2).
    const Eigen::Vector3d p = tr * Eigen::Vector3d(1 / s, 2 / s, 3 / s);
    EXPECT_NEAR(p[0], 3 / s, 1e-6);
    EXPECT_NEAR(p[1], 1 / s - 1.32, 1e-6);
    EXPECT_NEAR(p[2], 2 / s - 2.2, 1e-6);
    ASSERT_EQ(item->sensor_base->meshes.size(), model.size());
    for (std::size_t m = 0; m < model.size(); ++m) {
      const cv::Mat before = model[m]->_vertexes->data();
      const cv::Mat after = item->sensor_base->meshes[m]->_vertexes->data();
      ASSERT_EQ(before.rows, after.rows);
      // First, middle and last vertex stand for the whole mesh; this needs at least one vertex in
      // each.
      for (int k : {0, before.rows / 2, before.rows - 1}) {
        for (int c = 0; c < 3; ++c) {
          EXPECT_FLOAT_EQ(after.at<float>(k, c), before.at<float>(k, c) / static_cast<float>(s));
        }
      }
    }
  }
  // The same mapping with plain numbers: (1, 2, 3) gives (3, 1 - 1.32, 2 - 2.2) = (3, -0.32,
  // -0.2).
  const Eigen::Vector3d unit = wedge()->sensor_base->transform() * Eigen::Vector3d(1, 2, 3);
  EXPECT_NEAR(unit[0], 3, 1e-6);
  EXPECT_NEAR(unit[1], -0.32, 1e-6);
  EXPECT_NEAR(unit[2], -0.2, 1e-6);
  const Eigen::Vector3d tenth = wedge({.scale_factor = 10})->sensor_base->transform() *
                                Eigen::Vector3d(0.1, 0.2, 0.3);
  EXPECT_NEAR(tenth[0], 0.3, 1e-6);
  EXPECT_NEAR(tenth[1], -1.22, 1e-6);
  EXPECT_NEAR(tenth[2], -2.0, 1e-6);
}

TEST(WedgeItem, OnlyTheShellMeshIsDrawnInTranslucentGrey) {
  auto item = wedge();
  EXPECT_EQ(item->sensor_base->paintOrder(), std::vector<int>{0});
  const auto shell = item->sensor_base->getMaterial(0);
  EXPECT_FLOAT_EQ(shell->ambient[0], 0.25f);
  EXPECT_FLOAT_EQ(shell->diffuse[1], 0.25f);
  EXPECT_FLOAT_EQ(shell->specular[2], 0.1f);
  EXPECT_EQ(shell->shininess, 5);
  EXPECT_EQ(shell->opacity, 0.6);
  // Index 1 exists only if the model has a second mesh.
  if (item->sensor_base->meshes.size() > 1) {
    // The other meshes keep the model's own materials.
    EXPECT_NE(item->sensor_base->getMaterial(1), shell);
    EXPECT_NE(item->sensor_base->getMaterial(1)->opacity, 0.6);
  }
  const auto gel = item->_gel->mesh_item->getMaterial();
  // The same object, not an equal one: the texture test changes this material's list and relies on
  // the gel being drawn with it.
  EXPECT_EQ(gel, item->_gel_material);
  EXPECT_FLOAT_EQ(gel->ambient[0], 0.45f);
  EXPECT_FLOAT_EQ(gel->diffuse[0], 0.9f);
  EXPECT_EQ(gel->opacity, 1);
  EXPECT_TRUE(gel->textures.empty());
}

TEST(WedgeItem, ChildrenLightsAndVisibility) {
  auto light = GLGraphicsItem::create<vi::PointLight>();
  for (const char* preset : {"opaque", "translucent"}) {
    auto item = wedge({.glOptions = preset}, {light});
    // Compared by pointer and in order, so adding or reordering children in the item changes this
    // list and the indices used below.
    const std::vector<std::shared_ptr<GLGraphicsItem>> want{item->sensor_base, item->_gel, item->arrow_plot,
                                                            item->torque_plot, item->force_plot, item->marker};
    EXPECT_EQ(item->childItems(), want);
    EXPECT_FALSE(item->torque_plot->visible());
    EXPECT_FALSE(item->force_plot->visible());
    // Indices 3 and 4 are the torque and force plots, which start hidden.
    for (const auto& child : {want[0], want[1], want[2], want[5]}) EXPECT_TRUE(child->visible());
    EXPECT_EQ(item->sensor_base->lights, Lights{light});
    EXPECT_EQ(item->_gel->mesh_item->lights, Lights{light});
    EXPECT_EQ(item->marker->lights, Lights{light});
    // The torque plot is lit by the item's own light, not by the lights passed in.
    EXPECT_EQ(item->torque_plot->lights, Lights{item->light1});
    EXPECT_TRUE(item->lights.empty());
    // The preset reaches nothing: the gel's child draws opaque either way.
    EXPECT_EQ(item->_gel->mesh_item->glOptions(), vistane::GLOptions()[0].second);
    EXPECT_EQ(item->_smooth_iter(), 1);
  }
}

TEST(WedgeItem, ImageTextureIsAttachedOnceAndOnlyForAnAcceptedImage) {
  auto item = wedge();
  // A reference to the material's own list, so each check sees its present state and the
  // assignment further down changes the material itself.
  auto& textures = item->_gel_material->textures;
  item->set_image(std::nullopt);
  EXPECT_TRUE(textures.empty());
  // A texture refuses float64: the material stays without texture rather
  // than drawing black.
  EXPECT_THROW(item->set_image(cv::Mat(7, 5, CV_64FC3, cv::Scalar(0.5))), std::out_of_range);
  EXPECT_TRUE(textures.empty());
  const cv::Mat first(31, 17, CV_8UC3, cv::Scalar(10, 20, 30));
  // Its size differs from the first image's, so a width of 19 and a height of 33 prove that the
  // second image replaced the first in the one texture.
  const cv::Mat second(33, 19, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  item->set_image(first);
  item->set_image(second);
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0], item->_gel_texture);
  EXPECT_EQ(item->_gel_texture->width().value_or(-1), 19);
  EXPECT_EQ(item->_gel_texture->height().value_or(-1), 33);
  item->set_image(std::nullopt);
  EXPECT_TRUE(textures.empty());
  EXPECT_EQ(item->_gel_texture->width().value_or(-1), 19) << "the texture keeps its image";
  item->set_image(first);
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0], item->_gel_texture);
  // Another texture in the list: the list stays, the gel texture still
  // takes the image.
  auto other = std::make_shared<vi::Texture2D>();
  textures = {other};
  // The texture holds the 17 wide first image again by now, so the width of 19 below can only come
  // from this call. The gel texture is not added to a list that already has an entry.
  item->set_image(second);
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0], other);
  EXPECT_EQ(item->_gel_texture->width().value_or(-1), 19);
}

struct DepthCase {
  const char* name;
  cv::Mat depth;
  // Expected as -depth / 6 with negative depth counted as 0: 6 gives -1, 3 gives -0.5, and -2.5
  // gives 0 rather than a bulge of about 0.42.
  float want_min;  // lowest z after pressing
  float want_max;
};

TEST(WedgeItem, DepthPressesTheGel) {
  // The maps are constant, so neither resizing nor smoothing changes their value. The small one is
  // also float64 and must be stretched to the 200 x 110 grid.
  const DepthCase cases[] = {
      {"OnlyRaised", cv::Mat(700, 400, CV_32F, cv::Scalar(-2.5)), 0, 0},
      {"Zeros", cv::Mat::zeros(700, 400, CV_32F), 0, 0},
      {"SixEverywhere", cv::Mat(700, 400, CV_32F, cv::Scalar(6)), -1, -1},
      {"SmallMap", cv::Mat(10, 10, CV_64F, cv::Scalar(3)), -0.5f, -0.5f},
  };
  for (const auto& c : cases) {
    auto item = wedge();
    item->set_depth(c.depth);
    const cv::Mat z = gelVertices(*item).col(2).clone();
    double lo = 0, hi = 0;
    cv::minMaxLoc(z, &lo, &hi);
    EXPECT_NEAR(lo, c.want_min, 1e-6) << c.name;
    EXPECT_NEAR(hi, c.want_max, 1e-6) << c.name;
    ASSERT_EQ(z.rows, 22000) << c.name;
  }
}

TEST(WedgeItem, LeftHalfOfTheMapPressesThePlusXSide) {
  auto item = wedge();
  cv::Mat depth = cv::Mat::zeros(700, 401, CV_32F);
  depth.colRange(0, 150) = 3;
  item->set_depth(depth);
  const cv::Mat v = gelVertices(*item);
  // Both probes lie far from the step at map column 150, where resizing and smoothing blur the
  // edge. Mirrored, gel column 105 reads near map column 16, which is pressed, and gel column 5
  // near column 380, which is not.
  const auto z_at = [&](int row, int col) { return v.at<float>(row * 110 + col, 2); };
  EXPECT_NEAR(z_at(100, 105), -0.5, 1e-5) << "+x edge";
  EXPECT_NEAR(z_at(100, 5), 0, 1e-6) << "-x edge";
  // Ties the column number to a side: without it the test would show only that column 105 is
  // pressed, not that it lies at positive x.
  EXPECT_GT(v.at<float>(100 * 110 + 105, 0), 0);
}

TEST(WedgeItem, RefusedDepthKeepsTheShape) {
  auto item = wedge();
  // Pressed first, so that a refusal which flattened the gel would show as well as one that
  // applied part of the new map.
  item->set_depth(cv::Mat(70, 40, CV_32F, cv::Scalar(6)));
  const cv::Mat before = gelVertices(*item).clone();
  EXPECT_THROW_MSG(item->set_depth(cv::Mat(70, 40, CV_32FC3, cv::Scalar(1))), std::invalid_argument,
                   "depth must be a two-dimensional single-channel map, got shape (70,40,3)");
  EXPECT_THROW_MSG(item->set_depth(cv::Mat()), std::invalid_argument,
                   "depth must be a two-dimensional single-channel map, got shape ()");
  EXPECT_EQ(cv::norm(gelVertices(*item), before, cv::NORM_INF), 0);
}

TEST(WedgeItem, SmoothingPassesFollowSmoothIter) {
  // A pit in the middle: without a pass the normals are unit vectors; each
  // pass averages them again, which shortens them where the walls bend.
  cv::Mat depth = cv::Mat::zeros(200, 110, CV_32F);
  // The map already has the grid's size, so the pit is centred on row 100, column 55 and reaches z
  // = -0.5.
  cv::circle(depth, {55, 100}, 20, cv::Scalar(3), -1);
  std::vector<cv::Mat> normals;
  for (int passes : {0, 1, 3}) {
    // A new item for each count, so that passes do not add up from one run to the next.
    auto item = wedge({.smooth_iter = passes});
    EXPECT_EQ(item->_smooth_iter(), passes);
    item->set_depth(depth);
    normals.push_back(item->_gel->mesh_item->mesh()->_normals->data().clone());
  }
  const auto shortest = [](const cv::Mat& n) {
    double lo = 10;
    for (int k = 0; k < n.rows; ++k) lo = std::min(lo, cv::norm(n.row(k)));
    return lo;
  };
  EXPECT_NEAR(shortest(normals[0]), 1, 1e-5);
  // Averaging unit vectors that point different ways gives a shorter one: two at right angles
  // average to a length of about 0.71. A length below 1 therefore shows that a pass ran and that
  // its result was not normalised again.
  EXPECT_LT(shortest(normals[1]), 1 - 1e-3);
  // Three passes must differ from one, or the count would be acting as a mere switch.
  EXPECT_GT(cv::norm(normals[2], normals[1], cv::NORM_INF), 1e-3);
}

TEST(WedgeItem, MarkerMappingOnTheFlatGel) {
  auto item = wedge();
  // Each input row is one marker in 0 to 1 coordinates. The first runs with x, from -0.865 to
  // 0.865, so 0.5 gives 0; the second runs against y, from 2.914 at 0 down to 0 at 1. On the
  // unpressed gel z is 0.
  const cv::Mat got = item->get_3d_marker((cv::Mat_<double>(3, 2) << 0.5, 0, 0, 1, 1, 1));
  const float want[3][3] = {{0, 2.914f, 0}, {-0.865f, 0, 0}, {0.865f, 0, 0}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.at<float>(i, k), want[i][k], 1e-6);
}

TEST(WedgeItem, DepthCameraWithoutViewChangesNothing) {
  auto item = wedge();
  const std::size_t before = item->_gel->childItems().size();
  EXPECT_THROW_MSG(item->create_depth_cam(nullptr), std::invalid_argument, "view is None");
  // The refusal has to come before a camera is attached to the gel, or each failed call would
  // leave a child behind.
  EXPECT_EQ(item->_gel->childItems().size(), before);
}

}  // namespace
}  // namespace tavixsdk::orvo
