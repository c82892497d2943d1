// The curved and flat gel items without any GL context: construction, what
// the child mesh items receive, and the settings' failure paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/utils/npy.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"
#include "tavixsdk/vistane/experimental/items/GLSurfMeshItem.h"
#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::experimental {
namespace {

using std::numbers::pi;

// Compares shape, type and then raw bytes, so floats must match exactly: 0.0f and -0.0f differ
// here, while two NaNs with the same bits agree. The byte range runs from datastart to dataend,
// which suits whole continuous matrices and not views into a larger one.
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         std::equal(a.datastart, a.dataend, b.datastart, b.dataend);
}

// The clone is a snapshot with its own continuous buffer, so a copy taken before a setData call
// can still be compared with the block afterwards.
cv::Mat block(const std::shared_ptr<items::GLDataBlock>& b) { return b->data().clone(); }

// The assertion on currentOrNull comes first because a context left current would make the rest of
// the test prove nothing about building without one.
TEST(GLEllipseItem, BuildsWithoutContextAndChildShowsRest) {
  ASSERT_EQ(GLContext::currentOrNull(), nullptr);
  auto parent = GLGraphicsItem::create();
  auto gel = GLGraphicsItem::create<GLEllipseItem>({parent}, EllipseItemOptions{});
  EXPECT_EQ(gel->parentItem(), parent);
  EXPECT_EQ(gel->depthValue(), 0);
  // The default grid has 120000 points. Two triangles per cell give 238602 = 2 * 299 * 399, which
  // fits 300 points along one side and 400 along the other.
  EXPECT_EQ(gel->_init_vertices().rows, 120000);
  EXPECT_EQ(gel->gel().indices().rows, 238602);
  // Construction alone leaves the shader and the texture null, as initialize() has not been called
  // on the item.
  EXPECT_EQ(gel->ellipse_shader(), nullptr);
  EXPECT_EQ(gel->_texture(), nullptr);
  ASSERT_NE(gel->_mesh_item(), nullptr);
  EXPECT_EQ(gel->childItems().size(), 1u);
  EXPECT_EQ(gel->childItems()[0], gel->_mesh_item());
  const auto& mesh = gel->_mesh_item()->mesh();
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), gel->_init_vertices()));
  EXPECT_TRUE(sameBits(block(mesh->_normals), gel->_init_normals()));
  // The count is in triangles, not single indices: it equals the number of rows in the gel's index
  // matrix.
  EXPECT_EQ(mesh->_indices->count(), 238602u);
  // The item's preset is its own; the child draws "opaque".
  auto translucent = GLGraphicsItem::create<GLEllipseItem>(
      {}, EllipseItemOptions{.grid_size = {7, 5}, .glOptions = std::string("translucent")});
  // GLOptions() is read by position here, so reordering its entries breaks these checks: entry 1
  // has to be the "translucent" preset and entry 0 the one the child uses.
  EXPECT_EQ(translucent->glOptions(), GLOptions()[1].second);
  EXPECT_EQ(translucent->_mesh_item()->glOptions(), GLOptions()[0].second);
}

// A constructor that throws must not leave a half-built child behind. The list is checked after
// each case, so a leftover is reported under the name of the case that caused it.
TEST(GLEllipseItem, FailedConstructionLeavesParentUntouched) {
  auto parent = GLGraphicsItem::create();
  struct Case {
    const char* name;
    EllipseItemOptions options;
  };
  // Each case spoils one option and keeps the grid small. The pair in ellipse_size is b first,
  // then a, which is why {0, 1} is the case of a zero b.
  const std::vector<Case> cases = {
      {"grid", {.grid_size = {1, 9}}},
      {"b = 0", {.ellipse_size = {0, 1}, .grid_size = {4, 4}}},
      {"NaN a", {.ellipse_size = {1, std::nan("")}, .grid_size = {4, 4}}},
      {"rest map", {.grid_size = {4, 4}, .init_zmap = cv::Mat(3, 3, CV_32FC3)}},
      {"preset", {.grid_size = {4, 4}, .glOptions = std::string("shiny")}},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(GLGraphicsItem::create<GLEllipseItem>({parent}, c.options)) << c.name;
    EXPECT_TRUE(parent->childItems().empty()) << c.name;
  }
}

TEST(GLEllipseItem, SetDataAndGeometry) {
  auto gel = GLGraphicsItem::create<GLEllipseItem>(
      {}, EllipseItemOptions{.ellipse_size = {1.1, 1.8}, .theta_range = {0, pi / 2}, .grid_size = {29, 41}});
  const auto& mesh = gel->_mesh_item()->mesh();
  // Without a map: the smoothed rest surface (zeros of the grid's shape).
  gel->setData();
  // The expected surface comes from the item's own gel, so this checks that setData hands the
  // result of deform() to the child unchanged, not that the deformation itself is right.
  const GelSurface rest = gel->gel().deform();
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), rest.vertices));
  EXPECT_TRUE(sameBits(block(mesh->_normals), rest.normals));
  cv::Mat press(160, 120, CV_32F, cv::Scalar(0));
  cv::circle(press, {60, 80}, 30, cv::Scalar(-0.2), cv::FILLED);
  // The map is 160 rows by 120 columns, unlike the 29 by 41 grid, so this also covers a map that
  // does not have the grid's shape.
  gel->setData(press);
  const GelSurface pressed = gel->gel().deform(press);
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), pressed.vertices));
  // A map it cannot take leaves the child as it was.
  EXPECT_THROW(gel->setData(cv::Mat(4, 4, CV_32FC2)), std::invalid_argument);
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), pressed.vertices));
  // New semi-axes: the ranges change at once, the child only at setData;
  // without a context no texture is made.
  gel->setGeometry(cv::Vec2d(1.5, 2.5));
  // The t range is -b to b, and b is the first value of the pair: 1.5 gives (-1.5, 1.5).
  EXPECT_EQ(gel->gel().ranges().t_range, cv::Vec2d(-1.5, 1.5));
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), pressed.vertices));
  EXPECT_EQ(gel->_texture(), nullptr);
  // The rejected pair must leave the earlier semi-axes in force, hence b is still 1.5 on the next
  // line.
  EXPECT_THROW(gel->setGeometry(cv::Vec2d(-1, 1)), std::invalid_argument);
  EXPECT_EQ(gel->gel().b(), 1.5);
  // convert_depth of the item is the gel's.
  EXPECT_EQ(gel->convert_depth(cv::Mat(3, 3, CV_32F, cv::Scalar(0))).at<float>(1, 1), -1.5f);
  // Drawing needs initialize() first; without it updateGL throws a logic_error.
  EXPECT_THROW(gel->updateGL(), std::logic_error);
}

TEST(GLEllipseItem, RestSurfaceIsWhatTheFingertipForceModelReads) {
  // The force model's settings and its shipped initial depth, as it loads it.
  const auto path = PROJ_DIR() / "orvo" / "assets" / "init_gel_depth.npy";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not built";
  cv::Mat zmap;
  // Converted to double whatever type the file holds, so that the item and the model below start
  // from the same values.
  utils::npy::load(path).toMat().convertTo(zmap, CV_64F);
  const cv::Size grid(100, 175);
  auto gel = GLGraphicsItem::create<GLEllipseItem>(
      {}, EllipseItemOptions{.ellipse_size = {1.1, 1.8}, .theta_range = {0, pi / 2}, .grid_size = grid,
                             .init_zmap = zmap});
  // The item is given no phi range, while the model gets 0 to pi explicitly. The bitwise match
  // therefore also depends on the item's default phi range.
  const EllipseRestSurface model = ellipseRestSurface({1.1, 1.8}, {0, pi}, {0, pi / 2}, grid, zmap);
  EXPECT_TRUE(sameBits(gel->_init_vertices(), model.vertices));
  EXPECT_TRUE(sameBits(gel->_init_normals(), model.normals));
  // The stored map is the one given, unchanged.
  EXPECT_EQ(cv::norm(gel->gel().init_zmap(), zmap, cv::NORM_INF), 0);
}

TEST(GLSurfMeshItem, BuildsWithoutContext) {
  ASSERT_EQ(GLContext::currentOrNull(), nullptr);
  auto parent = GLGraphicsItem::create();
  // The wedge's grid: 200 rows by 110 columns, y falling.
  auto surf = GLGraphicsItem::create<GLSurfMeshItem>({parent}, std::array{200, 110}, cv::Vec2d(-0.865, 0.865),
                                                     cv::Vec2d(3.014, 0.1));
  EXPECT_EQ(surf->parentItem(), parent);
  EXPECT_EQ(surf->indices().rows, 199 * 109 * 2);
  // One row per vertex (200 * 110 = 22000) and six neighbour columns; cv::Size takes the width
  // first.
  EXPECT_EQ(surf->smoother().neighbors.size(), cv::Size(6, 22000));
  const cv::Mat& v = surf->vertices_init();
  // Vertices are stored row by row: the first has the start of both ranges, the last has the end
  // of both.
  EXPECT_EQ(v.at<cv::Vec3f>(0), cv::Vec3f(-0.865f, 3.014f, 0));
  EXPECT_EQ(v.at<cv::Vec3f>(22000 - 1), cv::Vec3f(0.865f, 0.1f, 0));
  const auto& mesh = surf->mesh_item->mesh();
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), v));
  for (int k = 0; k < 22000; k += 997) EXPECT_EQ(block(mesh->_normals).at<cv::Vec3f>(k), cv::Vec3f(0, 0, 1));
  EXPECT_EQ(surf->mesh_item->glOptions(), GLOptions()[0].second);
  // Failures before the item is placed.
  EXPECT_THROW_MSG((GLGraphicsItem::create<GLSurfMeshItem>({parent}, std::array{1, 5}, cv::Vec2d(0, 1),
                                                            cv::Vec2d(0, 1))),
                   std::invalid_argument, "cols or rows must be greater than 1");
  EXPECT_THROW((GLGraphicsItem::create<GLSurfMeshItem>({parent}, std::array{4, 5}, cv::Vec2d(0, 1), cv::Vec2d(0, 1),
                                                       SurfMeshOptions{.zmap = cv::Mat(4, 5, CV_32FC3)})),
               std::invalid_argument);
  // The one child is the item built above; neither failed construction added another.
  EXPECT_EQ(parent->childItems().size(), 1u);
}

TEST(GLSurfMeshItem, SetData) {
  const int nrow = 9, ncol = 13;
  auto surf = GLGraphicsItem::create<GLSurfMeshItem>({}, std::array{nrow, ncol}, cv::Vec2d(-1, 1), cv::Vec2d(0, 2));
  const auto& mesh = surf->mesh_item->mesh();
  cv::Mat map(nrow, ncol, CV_32F);
  cv::randu(map, -0.3, 0);
  const cv::Mat before = block(mesh->_vertexes);
  surf->setData();
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), before));
  struct Case {
    int smooth;
    int passes;
  };
  // Zero and negative settings both mean no averaging, so -2 expects 0 passes; a positive setting
  // is the number of passes.
  for (const auto& c : std::vector<Case>{{0, 0}, {-2, 0}, {1, 1}, {2, 2}}) {
    surf->setData(map, c.smooth);
    cv::Mat v = surface_vertexes(map, {-1, 1}, {0, 2}, nrow, ncol);
    // The normals are taken from the unaveraged vertices and then averaged on their own. Computing
    // them after the vertex passes would give other bits.
    cv::Mat n = compute_normals(v, surf->indices());
    for (int p = 0; p < c.passes; ++p) {
      // Each pass works on the result of the one before, so two passes are not the same as one.
      v = smooth(surf->smoother().neighbors, v);
      n = smooth(surf->smoother().neighbors, n);
    }
    EXPECT_TRUE(sameBits(block(mesh->_vertexes), v)) << c.smooth;
    EXPECT_TRUE(sameBits(block(mesh->_normals), n)) << c.smooth;
    EXPECT_TRUE(sameBits(surf->normals(), n)) << c.smooth;
    // x and y stay the rest grid's (up to the rounding of the averages).
    EXPECT_NEAR(block(mesh->_vertexes).at<float>(ncol + 1, 0), surf->vertices_init().at<float>(ncol + 1, 0), 1e-6);
  }
  // Unaveraged normals are unit; both ranges rising turns them to -z.
  surf->setData(cv::Mat(3, 4, CV_32F, cv::Scalar(0.5)), 0);
  const cv::Mat flat = block(mesh->_normals);
  // Exact equality is possible because the surface is flat and averaging is off. The sign follows
  // the triangles' winding, which flips when one range is reversed.
  for (int k = 0; k < flat.rows; ++k) ASSERT_EQ(flat.at<cv::Vec3f>(k), cv::Vec3f(0, 0, -1)) << k;
  EXPECT_EQ(block(mesh->_vertexes).at<float>(40, 2), 0.5f) << "a small map is resized, a constant stays";
  // A falling y range (the wedge's) keeps them on +z.
  auto wedge = GLGraphicsItem::create<GLSurfMeshItem>({}, std::array{5, 4}, cv::Vec2d(-1, 1), cv::Vec2d(2, 0),
                                                      SurfMeshOptions{.zmap = cv::Mat(2, 2, CV_32F, cv::Scalar(-0.1))});
  const cv::Mat up = block(wedge->mesh_item->mesh()->_normals);
  for (int k = 0; k < up.rows; ++k) ASSERT_GT(up.at<cv::Vec3f>(k)[2], 0.99f) << k;
  // A first map given to the constructor shows as a later setData shows it.
  auto built = GLGraphicsItem::create<GLSurfMeshItem>({}, std::array{nrow, ncol}, cv::Vec2d(-1, 1), cv::Vec2d(0, 2),
                                                      SurfMeshOptions{.zmap = map});
  // No smoothing is passed, so the match also requires the constructor to use the same default as
  // setData.
  surf->setData(map);
  EXPECT_TRUE(sameBits(block(built->mesh_item->mesh()->_vertexes), block(mesh->_vertexes)));
  EXPECT_TRUE(sameBits(block(built->mesh_item->mesh()->_normals), block(mesh->_normals)));
  // A map it cannot take changes nothing.
  const cv::Mat kept = block(mesh->_vertexes);
  // The map has the right rows and columns, so it is the second channel that gets it refused.
  EXPECT_THROW(surf->setData(cv::Mat(nrow, ncol, CV_32FC2)), std::invalid_argument);
  EXPECT_TRUE(sameBits(block(mesh->_vertexes), kept));
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
