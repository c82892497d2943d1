// The dome sensor item without a GL context: its grid on the shipped model,
// its depth, image, contact and lookup-table operations, and the neighbour
// table it smooths with. The grid, the lookup table and the contact map are
// checked against their steps evaluated by numpy, SciPy and OpenCV's Python
// binding under Debian's interpreter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/orvo/utils.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

namespace vi = vistane::items;
using vistane::GLGraphicsItem;

// Builds a dome without a parent and without caller's lights. Tests name just the options they
// change, and the rest keep their defaults.
std::shared_ptr<OrvoSensorItem> makeDome(OrvoSensorOptions options = {}) {
  return GLGraphicsItem::create<OrvoSensorItem>({}, OrvoSensorItem::Lights{}, options);
}

// The item's own model file, loaded again by some tests to compare the item with the untouched
// meshes.
std::filesystem::path domeModel() { return ORVO_DIR() / "assets" / "m2-dome" / "vm_m2-dome.obj"; }

// Reads three floats without converting, so the matrix must be CV_32F with at least three columns.
cv::Vec3f row3(const cv::Mat& m, int r) { return {m.at<float>(r, 0), m.at<float>(r, 1), m.at<float>(r, 2)}; }

// ---------------------------------------------------------------------------
// Neighbour table and triangulation

TEST(OrvoUtils, NeighbourTableTakesItsCountFromTheVertices) {
  // surface_indices counts cells, not vertices: 2 x 2 cells give 3 x 3 vertices and 8 triangles.
  const cv::Mat grid_tri = surface_indices(2, 2);  // the 3 x 3 vertex grid
  struct Case {
    const char* name;
    cv::Mat vertices;
    cv::Mat indices;
    int rows;
  };
  const std::vector<Case> cases = {
      {"3 x 3 grid", cv::Mat::zeros(9, 3, CV_32F), grid_tri, 9},
      {"a vertex in no triangle", cv::Mat::zeros(10, 3, CV_32F), grid_tri, 10},
      {"rows of another width", cv::Mat::zeros(9, 5, CV_64F), grid_tri, 9},
      {"no triangles", cv::Mat::zeros(4, 3, CV_32F), cv::Mat(0, 3, CV_32S), 4},
      {"zero vertices", cv::Mat(0, 3, CV_32F), cv::Mat(0, 3, CV_32S), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat table = make_neighbors(c.vertices, c.indices);
    ASSERT_EQ(table.rows, c.rows);
    // With no vertices there is no row to look at, and the width and type of the empty table are
    // left open.
    if (c.rows == 0) continue;
    ASSERT_EQ(table.cols, 6);
    ASSERT_EQ(table.type(), CV_32S);
    for (int i = 0; i < c.rows; ++i) {
      // A multiset ignores the order of the neighbours but still counts repeats, so a neighbour
      // entered twice would show.
      const std::multiset<int> row(table.ptr<int>(i), table.ptr<int>(i) + 6);
      if (i == 4 && c.indices.rows > 0) {
        // Vertex 4 is the only one with six neighbours. Each cell is split along the diagonal from
        // its upper right to its lower left corner, so 2 and 6 are joined to the centre while 0
        // and 8 are not.
        EXPECT_EQ(row, (std::multiset<int>{1, 2, 3, 5, 6, 7}));
      } else {
        // A vertex with fewer than six neighbours is listed six times as its own neighbour. Its
        // mean is then its own value, which keeps the border from shrinking inwards.
        EXPECT_EQ(row, std::multiset<int>({i, i, i, i, i, i})) << "row " << i;
      }
    }
  }
  // Smoothing with it: the centre takes the mean of its six, the rest stay.
  cv::Mat data(9, 2, CV_32F);
  // Squares are used because a linear ramp would hide the smoothing: the mean of the centre's
  // neighbours would equal the centre's own value.
  for (int i = 0; i < 9; ++i) data.at<float>(i, 0) = static_cast<float>(i * i), data.at<float>(i, 1) = 0.1f * i;
  const cv::Mat s = smooth(make_neighbors(cv::Mat::zeros(9, 3, CV_32F), grid_tri), data);
  ASSERT_EQ(s.type(), CV_32F);
  // The six squares add up to 124, so the centre becomes about 20.67 instead of its own 16.
  EXPECT_FLOAT_EQ(s.at<float>(4, 0), (1 + 4 + 9 + 25 + 36 + 49) / 6.0f);
  for (int i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(s.at<float>(i, 0), data.at<float>(i, 0));
  // Repeating a triangle changes nothing.
  cv::Mat twice;
  // The first three triangles appear twice here. Counting them again would give some vertices
  // extra neighbours and change their rows.
  cv::vconcat(grid_tri, grid_tri.rowRange(0, 3), twice);
  EXPECT_EQ(cv::norm(make_neighbors(cv::Mat::zeros(9, 3, CV_32F), twice),
                     make_neighbors(cv::Mat::zeros(9, 3, CV_32F), grid_tri), cv::NORM_INF),
            0);
}

TEST(OrvoUtils, IndicesOutsideTheVerticesAreRefused) {
  // 9 is the first index past the nine vertices, and -1 checks the lower bound.
  for (const int bad : {9, 12, -1}) {
    SCOPED_TRACE(bad);
    cv::Mat tri = (cv::Mat_<int>(1, 3) << 0, 1, bad);
    EXPECT_THROW(make_neighbors(cv::Mat::zeros(9, 3, CV_32F), tri), std::out_of_range);
  }
}

TEST(SurfaceIndices, CountsCells) {
  struct Case {
    int nrow, ncol;
    std::vector<std::array<int, 3>> triangles;
  };
  // Within a row of cells, the triangles at the upper left corners come first for all columns,
  // followed by those at the lower right. With 3 columns a row has 4 vertices, so cell 0 gives (0,
  // 4, 1) and, three places later, (4, 5, 1).
  const std::vector<Case> cases = {
      {1, 1, {{0, 2, 1}, {2, 3, 1}}},
      {2, 3,
       {{0, 4, 1}, {1, 5, 2}, {2, 6, 3}, {4, 5, 1}, {5, 6, 2}, {6, 7, 3},
        {4, 8, 5}, {5, 9, 6}, {6, 10, 7}, {8, 9, 5}, {9, 10, 6}, {10, 11, 7}}},
  };
  for (const auto& c : cases) {
    const cv::Mat got = surface_indices(c.nrow, c.ncol);
    ASSERT_EQ(got.type(), CV_32S);
    ASSERT_EQ(got.rows, static_cast<int>(c.triangles.size()));
    for (int t = 0; t < got.rows; ++t) {
      EXPECT_EQ((std::array<int, 3>{got.at<int>(t, 0), got.at<int>(t, 1), got.at<int>(t, 2)}),
                c.triangles[static_cast<std::size_t>(t)])
          << c.nrow << " x " << c.ncol << " triangle " << t;
    }
  }
  // A zero in either direction is refused, even when the other count is valid.
  for (const auto& [nrow, ncol] : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}, {0, 0}}) {
    EXPECT_THROW_MSG(surface_indices(nrow, ncol), std::invalid_argument, "cols or rows is zero");
  }
  EXPECT_THROW_MSG(surface_indices(-2, 3), std::invalid_argument,
                   "cell counts must not be negative, got nrow -2 and ncol 3");
}

// ---------------------------------------------------------------------------
// Construction

TEST(OrvoSensorItem, DefaultConstruction) {
  const auto dome = makeDome();
  EXPECT_EQ(dome->_grid_size(), cv::Size(90, 180));
  EXPECT_EQ(dome->_scale_factor(), 1);
  EXPECT_EQ(dome->_depth_range(), cv::Vec2d(-0.7, 0.7));
  EXPECT_EQ(dome->_x_range(), cv::Vec2d(1.8, 0));
  EXPECT_EQ(dome->_z_range(), cv::Vec2d(5.0, 1.0));
  EXPECT_TRUE(dome->_has1DTexture());
  EXPECT_TRUE(dome->lights.empty());
  EXPECT_EQ(dome->depthValue(), 0);

  // The children in drawing order, the spheres last by their depth value;
  // the glyphs' light is none of them.
  const auto& children = dome->childItems();
  // Siblings of equal depth value keep the order in which they were added, so this list also fixes
  // the drawing order of the first five.
  const std::vector<std::shared_ptr<GLGraphicsItem>> order = {
      dome->sensor_base(), dome->sensor_gel(), dome->arrow_plot, dome->torque_plot, dome->force_plot,
      dome->marker};
  ASSERT_EQ(children.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(children[i], order[i]) << "child " << i;
    EXPECT_EQ(children[i]->depthValue(), i == 5 ? 2 : 0) << "child " << i;
  }
  // Since light1 is not a child, the glyphs reach it through their own light lists, which are
  // checked next.
  EXPECT_TRUE(std::find(children.begin(), children.end(), dome->light1) == children.end());
  // The glyphs have light1 alone (the arrows on the parts they draw with).
  const OrvoSensorItem::Lights only1{dome->light1};
  EXPECT_EQ(dome->torque_plot->lights, only1);
  for (const auto& arrows : {dome->arrow_plot, dome->force_plot}) {
    EXPECT_EQ(arrows->shaft_item->lights, only1);
    EXPECT_EQ(arrows->cone_item->lights, only1);
  }

  // The shell item lost the gel: one mesh left, drawn alone, translucent.
  const auto loaded = vi::Mesh::load_model(domeModel(), "y");
  // The model needs at least two meshes, because one is taken away as the gel and the shell item
  // must still have something to draw.
  ASSERT_GE(loaded.size(), 2u);
  const auto& base = *dome->sensor_base();
  EXPECT_EQ(base.meshes.size(), loaded.size() - 1);
  EXPECT_EQ(base.paintOrder(), std::vector<int>{0});
  // The gel must be gone from the shell item, or it would be drawn a second time with the shell's
  // translucent material.
  EXPECT_TRUE(std::none_of(base.meshes.begin(), base.meshes.end(),
                           [&](const auto& m) { return m == dome->_gel_mesh(); }));
  EXPECT_DOUBLE_EQ(base.getMaterial(0)->opacity, 0.6);
  EXPECT_DOUBLE_EQ(base.getMaterial(0)->shininess, 5);
  EXPECT_NEAR(base.getMaterial(0)->ambient.x(), 0.25, 1e-7);

  // The gel is drawn once, from the same mesh, with the gel material and no
  // texture.
  EXPECT_EQ(dome->sensor_gel()->mesh(), dome->_gel_mesh());
  EXPECT_EQ(dome->_gel_mesh()->getMaterial(), dome->_gel_material());
  EXPECT_TRUE(dome->_gel_material()->textures.empty());
  EXPECT_NEAR(dome->_gel_material()->diffuse.y(), 0.9, 1e-7);
  EXPECT_DOUBLE_EQ(dome->_gel_material()->opacity, 1);
  // The texture object exists from the start but has no image until set_image supplies one.
  EXPECT_FALSE(dome->_gel_texture()->img().has_value());
  EXPECT_EQ(dome->_gel_texture()->wrap_s, vistane::gl::kRepeat);
}

TEST(OrvoSensorItem, CallersLightsLightShellGelAndSpheres) {
  const auto light = GLGraphicsItem::create<vi::PointLight>();
  const OrvoSensorItem::Lights lights{light};
  const auto dome = GLGraphicsItem::create<OrvoSensorItem>({}, lights);
  EXPECT_EQ(dome->sensor_base()->lights, lights);
  EXPECT_EQ(dome->sensor_gel()->lights, lights);
  EXPECT_EQ(dome->marker->lights, lights);
  // The caller's lights go to the three children checked above, while the item's own list stays
  // empty.
  EXPECT_TRUE(dome->lights.empty());
  // The markers' colour keeps its blue above 1.
  cv::Mat colours;
  dome->set_3d_marker((cv::Mat_<double>(1, 3) << 1, 0, 3));
  dome->marker->colors().convertTo(colours, CV_64F);
  // The blue value of 1.2 must come through unclamped, which is why the colours are read as
  // doubles.
  EXPECT_NEAR(colours.at<double>(0, 2), 1.2, 1e-3);
}

TEST(OrvoSensorItem, GridOnTheShippedModel) {
  const auto dome = makeDome();
  // Vertices are stored row by row, so the vertex at row r and column c has the index r * C + c.
  const int C = 90, R = 180;
  const cv::Mat& v = dome->_init_vertices();
  const cv::Mat& n = dome->_init_normals();
  ASSERT_EQ(v.size(), cv::Size(3, 16200));
  ASSERT_EQ(n.size(), cv::Size(3, 16200));
  // 89 x 179 cells with two triangles each make 31862.
  ASSERT_EQ(dome->_init_indices().size(), cv::Size(3, 31862));
  ASSERT_EQ(dome->_right_vertices().size(), cv::Size(3, R));
  ASSERT_EQ(dome->_right_normals().size(), cv::Size(3, R));
  ASSERT_EQ(dome->_neighbors().size(), cv::Size(6, 16200));

  int self_filled = 0;
  for (int r = 0; r < R; ++r) {
    // Row r of the grid runs straight across the dome from the mirrored edge point in column 0 to
    // the edge point itself in the last column. Only y changes on the way, so x and z can be
    // compared exactly.
    const cv::Vec3f e = row3(dome->_right_vertices(), r);
    EXPECT_EQ(row3(v, r * C + C - 1), e) << "row " << r;
    EXPECT_EQ(row3(v, r * C), cv::Vec3f(e[0], -e[1], e[2])) << "row " << r;
    EXPECT_EQ(row3(dome->_right_normals(), r), row3(n, r * C)) << "row " << r;
    for (int c = 0; c < C; ++c) {
      const int k = r * C + c;
      EXPECT_EQ(v.at<float>(k, 0), e[0]);
      EXPECT_EQ(v.at<float>(k, 2), e[2]);
      // Rows run parallel to y, so the surface does not bend in that direction and its normals
      // have no y part.
      EXPECT_EQ(n.at<float>(k, 1), 0.0f) << "normal y of " << k;
      const int* row = dome->_neighbors().ptr<int>(k);
      const std::multiset<int> got(row, row + 6);
      const bool border = r == 0 || c == 0 || r == R - 1 || c == C - 1;
      if (border) {
        ++self_filled;
        EXPECT_EQ(got, std::multiset<int>({k, k, k, k, k, k}));
      } else {
        // These are the six vertices joined to k by an edge of the triangulation. The other two
        // diagonal positions, k - C - 1 and k + C + 1, are not joined to it.
        EXPECT_EQ(got, (std::multiset<int>{k - C, k - C + 1, k - 1, k + 1, k + C - 1, k + C}));
      }
    }
  }
  // The border has 2 * 90 + 2 * 180 - 4 = 536 vertices, the corners counted once.
  EXPECT_EQ(self_filled, 536);

  // Normals point out of the dome (+x and +z along the profile) and are unit.
  for (int k = 0; k < v.rows; k += 97) {
    // The step of 97 moves on 7 columns each time, so the samples spread over all columns instead
    // of staying in one.
    EXPECT_NEAR(cv::norm(row3(n, k)), 1.0, 1e-5);
    EXPECT_GE(n.at<float>(k, 0), -1e-6f);
    EXPECT_GE(n.at<float>(k, 2), -1e-6f);
  }

  // The mesh's blocks: the rest grid, the triangles, texture coordinates
  // from (1, 0) at the first vertex to (0, 1) at the last.
  const auto& mesh = *dome->_gel_mesh();
  EXPECT_EQ(cv::norm(mesh._vertexes->data(), v, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(mesh._normals->data(), n, cv::NORM_INF), 0);
  // The buffer counts its elements in units of indices_layout, so the 95586 single indices are
  // divided by that before the comparison.
  EXPECT_EQ(mesh._indices->count(), 31862u * 3u / static_cast<unsigned>(mesh.indices_layout()));
  const cv::Mat uv = mesh._texcoords->data();
  ASSERT_EQ(uv.rows, 16200);
  EXPECT_EQ(cv::Vec2f(uv.at<float>(0, 0), uv.at<float>(0, 1)), cv::Vec2f(1, 0));
  EXPECT_EQ(cv::Vec2f(uv.at<float>(16199, 0), uv.at<float>(16199, 1)), cv::Vec2f(0, 1));

  // The force model's rows of normals.
  const std::vector<int> rows = {0,   5,   10,  15,  21,  26,  31,  36,  42,  47,  52,  57,
                                 63,  68,  73,  78,  84,  89,  94,  100, 105, 110, 115, 121,
                                 126, 131, 136, 142, 147, 152, 157, 163, 168, 173, 179};
  const cv::Mat& axis = dome->_force_norm_axis;
  ASSERT_EQ(axis.size(), cv::Size(1, 35));
  ASSERT_EQ(axis.type(), CV_32FC3);
  // The 35 rows are spread evenly over the 180 and rounded down: row i comes from i * 179 / 34.
  // For i = 2 that is 10.53, giving 10, and for i = 34 it is exactly 179.
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(axis.at<cv::Vec3f>(i), row3(dome->_right_normals(), rows[static_cast<std::size_t>(i)])) << i;
  }
}

TEST(OrvoSensorItem, GridFollowsTheStepsEvaluatedByNumpy) {
  TAVIX_REQUIRE_NUMPY();
  // The two sizes are different and odd, so exchanging rows with columns could not go unnoticed.
  const auto dome = makeDome({.grid_size = {37, 53}});
  const auto loaded = vi::Mesh::load_model(domeModel(), "y");
  test::NumpyScript py;
  // The gel is the last mesh of the file. It is loaded afresh because the item has already
  // replaced the vertices of its own gel mesh by the grid.
  py.put("gel", loaded.back()->_vertexes->data());
  // The script fits a natural cubic spline through the distinct right-edge points and samples it
  // 100 times. It then picks the rows at equal arc length in x-z, mirrors them in y and fills the
  // columns linearly. Vertex normals are sums of unnormalised face normals, so larger triangles
  // weigh more, and sums shorter than 1e-5 are not divided by their length.
  py.run(R"(
from scipy.interpolate import CubicSpline
gel = np.load('gel.npy').astype(np.float32)
C, R = 37, 53
pts = gel[gel[:, 1] > 0.4]
pts = np.unique(pts, axis=0)                       # distinct, lexicographic
chord = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(pts.astype(np.float64), axis=0), axis=1))])
ts = np.linspace(0, chord[-1], 100)
P = np.stack([CubicSpline(chord, pts[:, k], bc_type='natural')(ts) for k in range(3)], axis=1).astype(np.float32)
seg = np.sqrt(np.sum(np.diff(P[:, [0, 2]], axis=0) ** 2, axis=1))
s = np.concatenate([np.zeros(1, np.float32), np.cumsum(seg, dtype=np.float32)])
st = np.linspace(0, s[-1], R).astype(np.float32)
E = np.stack([np.interp(st, s, P[:, k]) for k in range(3)], axis=1).astype(np.float32)
L = E.copy(); L[:, 1] *= -1
V = (L[:, None, :] + (E - L)[:, None, :] * np.linspace(0, 1, C)[None, :, None]).astype(np.float32).reshape(-1, 3)
idx = []
W = C
for r in range(R - 1):
    b = r * W + np.arange(C - 1)
    idx += list(zip(b, b + W, b + 1))
    idx += list(zip(b + W, b + W + 1, b + 1))
idx = np.array(idx)
a, b_, c = V[idx[:, 0]], V[idx[:, 1]], V[idx[:, 2]]
f = np.cross(b_ - a, c - a)
N = np.zeros_like(V)
for k in range(3):
    np.add.at(N, idx[:, k], f)
ln = np.linalg.norm(N, axis=1, keepdims=True)
ln[ln < 1e-5] = 1
np.save('V.npy', V)
np.save('N.npy', (N / ln).astype(np.float32))
np.save('E.npy', E)
np.save('idx.npy', idx.astype(np.int32))
)");
  const cv::Mat V = py.get("V"), N = py.get("N"), E = py.get("E"), idx = py.get("idx");
  // Positions and normals are held to small tolerances, as the float rounding of the two
  // computations may differ; the integer indices must match exactly.
  EXPECT_LT(cv::norm(dome->_init_vertices(), V, cv::NORM_INF), 2e-5);
  EXPECT_LT(cv::norm(dome->_right_vertices(), E, cv::NORM_INF), 2e-5);
  EXPECT_LT(cv::norm(dome->_init_normals(), N, cv::NORM_INF), 1e-4);
  EXPECT_EQ(cv::norm(dome->_init_indices(), idx, cv::NORM_INF), 0);
}

TEST(OrvoSensorItem, GridSizesAndScale) {
  {
    // (columns, rows): the force rows stay 35 whatever the grid.
    const auto dome = makeDome({.grid_size = {7, 11}});
    EXPECT_EQ(dome->_init_vertices().rows, 77);
    // 7 x 11 vertices make 6 x 10 cells with two triangles each, 120 in all.
    EXPECT_EQ(dome->_init_indices().rows, 2 * 6 * 10);
    EXPECT_EQ(dome->_right_normals().rows, 11);
    ASSERT_EQ(dome->_force_norm_axis.rows, 35);
    // With only 11 rows for 35 entries, rows repeat: entry 34 takes the last row, 10, while entry
    // 1 falls at 10 / 34 = 0.29 and takes row 0.
    EXPECT_EQ(dome->_force_norm_axis.at<cv::Vec3f>(34), row3(dome->_right_normals(), 10));
    EXPECT_EQ(dome->_force_norm_axis.at<cv::Vec3f>(1), row3(dome->_right_normals(), 0));
  }
  {
    const auto one = makeDome();
    // The factor divides all lengths, so a factor of 2 gives a dome of half the size, and the
    // ranges shrink with it.
    const auto half = makeDome({.scale_factor = 2});
    EXPECT_EQ(half->_depth_range(), cv::Vec2d(-0.35, 0.35));
    EXPECT_EQ(half->_x_range(), cv::Vec2d(0.9, 0));
    EXPECT_EQ(half->_z_range(), cv::Vec2d(2.5, 0.5));
    EXPECT_LT(cv::norm(half->_init_vertices() * 2, one->_init_vertices(), cv::NORM_INF), 2e-5);
    const cv::Mat shell_one = one->sensor_base()->meshes[0]->_vertexes->data();
    const cv::Mat shell_half = half->sensor_base()->meshes[0]->_vertexes->data();
    // Halving a float loses nothing, so the shell can be compared exactly; the gel goes through
    // the spline and needs a tolerance.
    EXPECT_EQ(cv::norm(shell_half * 2, shell_one, cv::NORM_INF), 0);
  }
  {
    // has1DTexture changes nothing else; a preset reaches the gel only.
    const auto dome = makeDome({.glOptions = std::string("translucent"), .has1DTexture = false});
    EXPECT_FALSE(dome->_has1DTexture());
    const auto& presets = vistane::GLOptions();
    // Looks a preset up by name. The name must be in the list, because the found entry is read
    // directly.
    const auto preset = [&](const char* name) {
      return std::find_if(presets.begin(), presets.end(), [&](const auto& p) { return p.first == name; })->second;
    };
    EXPECT_EQ(dome->sensor_gel()->glOptions(), preset("translucent"));
    // The shell keeps its own preset whatever the caller passes for the gel.
    EXPECT_EQ(dome->sensor_base()->glOptions(), preset("translucent_cull"));
  }
}

TEST(OrvoSensorItem, RefusedSettingsLeaveTheParentAsItWas) {
  struct Case {
    const char* name;
    OrvoSensorOptions options;
    const char* message;
  };
  // A single row or column passes the size check but leaves zero cells, so the refusal comes from
  // the triangulation. Zero or negative sizes are refused earlier with the grid_size message.
  const std::vector<Case> cases = {
      {"one column", {.grid_size = {1, 180}}, "cols or rows is zero"},
      {"one row", {.grid_size = {90, 1}}, "cols or rows is zero"},
      {"no columns", {.grid_size = {0, 180}}, "grid_size (0, 180): both sizes must be at least 1"},
      {"negative rows", {.grid_size = {90, -3}}, "grid_size (90, -3): both sizes must be at least 1"},
      {"scale 0", {.scale_factor = 0}, "scale_factor 0: float division by zero"},
  };
  // One parent serves all cases, so an item left attached by a failed construction would show up
  // in its child list.
  const auto parent = GLGraphicsItem::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(GLGraphicsItem::create<OrvoSensorItem>({parent}, OrvoSensorItem::Lights{}, c.options),
                     std::invalid_argument, c.message);
    EXPECT_TRUE(parent->childItems().empty());
  }
  // An unknown preset name raises a different exception type from the numeric settings, and it too
  // must leave the parent without a child.
  EXPECT_THROW(GLGraphicsItem::create<OrvoSensorItem>(
                   {parent}, OrvoSensorItem::Lights{}, OrvoSensorOptions{.glOptions = std::string("no such")}),
               std::out_of_range);
  EXPECT_TRUE(parent->childItems().empty());
  // Accepted: the parent receives it with depth value 0.
  const auto dome = GLGraphicsItem::create<OrvoSensorItem>({parent}, OrvoSensorItem::Lights{});
  ASSERT_EQ(parent->childItems().size(), 1u);
  EXPECT_EQ(parent->childItems()[0], dome);
}

TEST(OrvoSensorItem, GelModelsItCannotRebuild) {
  const auto dome = makeDome({.grid_size = {9, 13}});
  // The clone is needed because copying a cv::Mat shares its data, and a rewrite in place would
  // then change the reference as well.
  const cv::Mat before = dome->_init_vertices().clone();
  struct Case {
    const char* name;
    cv::Mat vertices;
  };
  // One distinct point beyond y = 0.4 (twice), or none at all.
  const cv::Mat twice = (cv::Mat_<float>(3, 3) << 0, 1, 2, 0, 1, 2, 0, -1, 2);
  // The vertex at exactly 0.4 does not count: a right-edge point has to lie strictly beyond that
  // bound.
  const cv::Mat none = (cv::Mat_<float>(2, 3) << 0, 0.4f, 2, 1, -1, 2);
  // The two equal rows count as one point, since duplicates are removed before the count.
  EXPECT_THROW_MSG(dome->_calc_gel_mesh_grid(twice), std::invalid_argument,
                   "the dome gel has 1 distinct right-edge point(s) beyond y = 0.4 (at least 2 are needed)");
  EXPECT_THROW_MSG(dome->_calc_gel_mesh_grid(none), std::invalid_argument,
                   "the dome gel has 0 distinct right-edge point(s) beyond y = 0.4 (at least 2 are needed)");
  EXPECT_THROW(dome->_calc_gel_mesh_grid(cv::Mat::zeros(4, 2, CV_32F)), std::invalid_argument);
  // After the three refusals both the rest grid and the vertices in the drawn mesh must be as
  // before, so the input is checked before either is replaced.
  EXPECT_EQ(cv::norm(dome->_init_vertices(), before, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(dome->_gel_mesh()->_vertexes->data(), before, cv::NORM_INF), 0);

  // Two points suffice: a straight profile, rows evenly spaced in x-z.
  const cv::Mat two = (cv::Mat_<float>(3, 3) << 0, 1, 3, 3, 1, -1, 0, -1, 3);
  dome->_calc_gel_mesh_grid(two);
  const cv::Mat& e = dome->_right_vertices();
  // The 13 rows split the line from (0, 3) to (3, -1) in x-z into 12 equal steps. Row 6, for
  // example, lies at x = 1.5 and z = 1. The third point, at y = -1, is not on the right edge and
  // drops out.
  for (int r = 0; r < 13; ++r) {
    EXPECT_NEAR(e.at<float>(r, 0), 3.0 * r / 12, 1e-5);
    EXPECT_NEAR(e.at<float>(r, 2), 3.0 - 4.0 * r / 12, 1e-5);
  }
}

// A profile whose first samples differ only in y: rows go by x-z arc length.
TEST(OrvoSensorItem, RowsAreSpacedInXzArcLength) {
  // With five rows there are four steps, few enough to see where each row lands.
  const auto dome = makeDome({.grid_size = {3, 5}});
  // Lexicographic order: (0, 0.5, 2), (0, 2, 2), (4, 2, 2): a stretch along y
  // only, then along x.
  const cv::Mat pts = (cv::Mat_<float>(3, 3) << 4, 2, 2, 0, 0.5f, 2, 0, 2, 2);
  dome->_calc_gel_mesh_grid(pts);
  const cv::Mat& e = dome->_right_vertices();
  // Row 0 at the last of the y-only samples' arc length 0, the last row at P99.
  EXPECT_NEAR(e.at<float>(4, 0), 4, 1e-5);
  EXPECT_EQ(e.at<float>(0, 0), 0.0f);
  // Measured in all three axes the path is about 1.5 + 4 = 5.5 long, so steps of about 1.4 would
  // put row 1 into the first stretch, where x does not grow. Measured in x-z alone, each row gets
  // further along x.
  for (int r = 1; r < 5; ++r) EXPECT_GT(e.at<float>(r, 0), e.at<float>(r - 1, 0));
}

// ---------------------------------------------------------------------------
// Depth, image, contact

class DomeGel : public ::testing::Test {
 protected:
  // All tests of this suite share one dome of 30 columns by 40 rows. That works because set_depth
  // starts from the rest grid each time, not from the previous depth. A test that changes the
  // texture list has to empty it again.
  static void SetUpTestSuite() { dome_ = makeDome({.grid_size = {30, 40}}); }
  // Releases the item when the suite ends rather than during static destruction.
  static void TearDownTestSuite() { dome_.reset(); }
  static std::shared_ptr<OrvoSensorItem> dome_;
};
std::shared_ptr<OrvoSensorItem> DomeGel::dome_;

TEST_F(DomeGel, ConstantDepthMovesAlongTheRestNormalThenSmooths) {
  const int C = 30, R = 40;
  const cv::Mat& v0 = dome_->_init_vertices();
  const cv::Mat& n0 = dome_->_init_normals();
  for (const float value : {0.0f, 6.0f, -6.0f}) {
    SCOPED_TRACE(value);
    dome_->set_depth(cv::Mat(700, 400, CV_32F, cv::Scalar(value)));
    const cv::Mat got = dome_->_gel_mesh()->_vertexes->data();
    // Depth is divided by 6 and the sign turned, so a value of 6 moves a vertex by 1 against its
    // outward normal, into the gel, and -6 moves it outwards by the same amount.
    const float offset = -value / 6;
    const auto moved = [&](int k) { return row3(v0, k) + row3(n0, k) * offset; };
    for (int r = 0; r < R; ++r) {
      for (int c = 0; c < C; ++c) {
        const int k = r * C + c;
        cv::Vec3f expected;
        // Border vertices are their own neighbours, so smoothing leaves them exactly where the
        // depth moved them.
        if (r == 0 || c == 0 || r == R - 1 || c == C - 1) {
          expected = moved(k);
        } else {
          // An inner vertex ends at the mean of its six moved neighbours, and its own moved
          // position does not enter. Even at depth 0 the curved surface therefore differs slightly
          // from the rest grid.
          for (const int m : {k - C, k - C + 1, k - 1, k + 1, k + C - 1, k + C}) expected += moved(m);
          expected /= 6;
        }
        ASSERT_LT(cv::norm(row3(got, k) - expected), 1e-5) << r << ", " << c;
      }
    }
  }
  // Smoothed unit normals of the curved rest surface come out shorter.
  dome_->set_depth(cv::Mat::zeros(10, 10, CV_32F));
  const cv::Mat normals = dome_->_gel_mesh()->_normals->data();
  // Vertex 20 * 30 + 15 lies inside the grid. The mean of unit vectors that point in different
  // directions is shorter than 1, and it is not brought back to unit length.
  EXPECT_LT(cv::norm(row3(normals, 20 * C + 15)), 1.0 - 1e-7);
}

TEST_F(DomeGel, FirstColumnLandsOnTheLastGridColumnFirstRowOnTheFirst) {
  const int C = 30, R = 40;
  const cv::Mat& v0 = dome_->_init_vertices();
  const cv::Mat& n0 = dome_->_init_normals();
  struct Case {
    const char* name;
    cv::Rect pressed;  // in a 10 x 10 map
    std::vector<cv::Point> moved, still;  // grid (column, row) on the border
  };
  // Only border vertices are used, as smoothing does not touch them and a neighbour's press cannot
  // leak in. Column 0 of the map must move grid column 29, so the map is mirrored across the dome
  // but not along it.
  const std::vector<Case> cases = {
      {"first column", {0, 0, 1, 10}, {{C - 1, 5}, {C - 1, 0}}, {{0, 5}, {0, R - 1}}},
      {"first row", {0, 0, 10, 1}, {{4, 0}, {C - 1, 0}}, {{4, R - 1}, {0, R - 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat depth = cv::Mat::zeros(10, 10, CV_32F);
    // A depth of 6 makes the expected shift exactly one rest normal.
    depth(c.pressed).setTo(6);
    dome_->set_depth(depth);
    const cv::Mat got = dome_->_gel_mesh()->_vertexes->data();
    for (const auto& p : c.moved) {
      const int k = p.y * C + p.x;
      EXPECT_LT(cv::norm(row3(got, k) - (row3(v0, k) - row3(n0, k))), 1e-6) << p;
    }
    for (const auto& p : c.still) {
      const int k = p.y * C + p.x;
      // Where the depth is 0 the vertex must not move at all, hence the exact comparison.
      EXPECT_EQ(row3(got, k), row3(v0, k)) << p;
    }
  }
}

TEST_F(DomeGel, RefusedDepthMapsChangeNothing) {
  // Starts from a pressed state, so a refusal that put the gel back to rest would be noticed as
  // well.
  dome_->set_depth(cv::Mat(7, 5, CV_32F, cv::Scalar(1.5)));
  const cv::Mat before = dome_->_gel_mesh()->_vertexes->data().clone();
  // An empty map and a map of three channels are both refused before any vertex is written.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(1))}) {
    EXPECT_THROW(dome_->set_depth(bad), std::invalid_argument);
  }
  EXPECT_EQ(cv::norm(dome_->_gel_mesh()->_vertexes->data(), before, cv::NORM_INF), 0);
  // Integer maps are depths too (no wrap-around of unsigned negation).
  dome_->set_depth(cv::Mat(7, 5, CV_8U, cv::Scalar(6)));
  const cv::Mat& v0 = dome_->_init_vertices();
  const cv::Mat& n0 = dome_->_init_normals();
  // Vertex 0 is a corner, so its shift by 6 / 6 = 1 is not smoothed.
  EXPECT_LT(cv::norm(row3(dome_->_gel_mesh()->_vertexes->data(), 0) - (row3(v0, 0) - row3(n0, 0))), 1e-6);
}

TEST_F(DomeGel, ImageAttachesTheGelTextureOnce) {
  auto& textures = dome_->_gel_material()->textures;
  // The size differs from the 700 x 400 used elsewhere, so any resizing would show in the stored
  // image and its width.
  const cv::Mat img(701, 403, CV_8UC3, cv::Scalar(10, 20, 30));
  // A refused first image attaches nothing and keeps the texture empty.
  EXPECT_THROW(dome_->set_image(cv::Mat(5, 5, CV_64FC3, cv::Scalar::all(0))), std::out_of_range);
  // An unsupported channel count raises the same exception type as an unsupported element type.
  EXPECT_THROW(dome_->set_image(cv::Mat(5, 5, CV_8UC(5), cv::Scalar::all(0))), std::out_of_range);
  EXPECT_TRUE(textures.empty());
  EXPECT_FALSE(dome_->_gel_texture()->img().has_value());

  // Removing the image when none is attached is allowed and does nothing. The two calls after it
  // must attach the texture once, not twice.
  dome_->set_image(std::nullopt);
  dome_->set_image(img);
  dome_->set_image(img);
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0], dome_->_gel_texture());
  ASSERT_TRUE(dome_->_gel_texture()->img().has_value());
  // Channels as given, no flip, no resize.
  EXPECT_EQ(cv::norm(*dome_->_gel_texture()->img(), img, cv::NORM_INF), 0);
  EXPECT_EQ(dome_->_gel_texture()->width(), 403);

  // None takes it off (a new empty list); the texture keeps its image.
  dome_->set_image(std::nullopt);
  EXPECT_TRUE(dome_->_gel_material()->textures.empty());
  // The image is kept although the texture is no longer attached: removal concerns the material's
  // list only.
  EXPECT_TRUE(dome_->_gel_texture()->img().has_value());

  // Another texture in the list stays alone there; the image still goes to
  // the gel texture.
  const auto other = std::make_shared<vi::Texture2D>();
  // A list that already holds a texture is not added to; the gel texture joins only an empty one.
  dome_->_gel_material()->textures = {other};
  const cv::Mat grey(9, 17, CV_32F, cv::Scalar(0.25));
  dome_->set_image(grey);
  ASSERT_EQ(dome_->_gel_material()->textures.size(), 1u);
  EXPECT_EQ(dome_->_gel_material()->textures[0], other);
  EXPECT_EQ(dome_->_gel_texture()->img()->type(), CV_32F);
  // Empties the list again, because the dome is shared with the other tests of the suite.
  dome_->set_image(std::nullopt);
}

TEST_F(DomeGel, ConvertDepth) {
  struct Case {
    float depth;
    float expected;
  };
  // The input range 0 to 1 is mapped onto the depth range of -0.7 to 0.7 and then capped at 0 by
  // default. So 0.25 gives 0.25 * 1.4 - 0.7 = -0.35, while 0.75 gives 0.35 and is cut to 0.
  const std::vector<Case> cases = {{0, -0.7f}, {0.25f, -0.35f}, {0.5f, 0}, {1, 0}, {0.75f, 0}};
  cv::Mat depth(1, static_cast<int>(cases.size()), CV_32F);
  for (std::size_t i = 0; i < cases.size(); ++i) depth.at<float>(static_cast<int>(i)) = cases[i].depth;
  const cv::Mat got = dome_->convert_depth(depth);
  ASSERT_EQ(got.type(), CV_32F);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(got.at<float>(static_cast<int>(i)), cases[i].expected, 1e-6) << cases[i].depth;
  }
  EXPECT_EQ(depth.at<float>(0), 0.0f);  // the input is not changed

  // An array base caps each element by its own; a value equal to its base
  // stays. float64 stays float64.
  const cv::Mat d64 = (cv::Mat_<double>(2, 2) << 0, 0.5, 1, 0.25);
  // Before the cap the four values are -0.7, 0, 0.7 and -0.35. The first and third exceed their
  // base and take it, and the other two equal theirs.
  const cv::Mat base = (cv::Mat_<double>(2, 2) << -0.8, 0.0, 0.5, -0.35);
  const cv::Mat capped = dome_->convert_depth(d64, base);
  ASSERT_EQ(capped.type(), CV_64F);
  EXPECT_DOUBLE_EQ(capped.at<double>(0, 0), -0.8);
  EXPECT_DOUBLE_EQ(capped.at<double>(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(capped.at<double>(1, 0), 0.5);
  EXPECT_NEAR(capped.at<double>(1, 1), -0.35, 1e-12);
  // A single number caps all elements alike: 0.7 becomes -0.5.
  EXPECT_DOUBLE_EQ(dome_->convert_depth(d64, -0.5).at<double>(1, 0), -0.5);
  // An array base must have the shape of the depth; it is not stretched to fit.
  EXPECT_THROW(dome_->convert_depth(d64, cv::Mat::zeros(3, 2, CV_64F)), std::invalid_argument);
}

TEST_F(DomeGel, ContactRegionOfUniformImages) {
  struct Case {
    cv::Scalar bgr;
    float expected;
  };
  const float contact = -0.1f;
  // The bounds belong to the resting range, which is why 128, 128, 130 and 92, 92, 90 still give
  // 0. One step outside in a single channel is enough for contact. The result is (mark - 255) /
  // 2550, so a mark of 0 gives -0.1.
  const std::vector<Case> cases = {
      {{110, 110, 110}, 0.0f}, {{128, 128, 130}, 0.0f}, {{92, 92, 90}, 0.0f},
      {{129, 110, 110}, contact}, {{110, 110, 131}, contact}, {{91, 110, 110}, contact}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bgr));
    const cv::Mat got = dome_->contact_region(cv::Mat(700, 400, CV_8UC3, c.bgr));
    ASSERT_EQ(got.type(), CV_32F);
    ASSERT_EQ(got.size(), cv::Size(200, 350));
    double lo, hi;
    cv::minMaxLoc(got, &lo, &hi);
    // The lowest and highest value must both be the expected one, so the border pixels come out
    // like the rest despite the blur.
    EXPECT_EQ(lo, c.expected);
    EXPECT_EQ(hi, c.expected);
  }
  // The image is halved with odd sizes rounded up: 701 x 401 becomes 351 x 201.
  EXPECT_EQ(dome_->contact_region(cv::Mat(701, 401, CV_8UC3, cv::Scalar::all(0))).size(), cv::Size(201, 351));
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(10, 10, CV_8UC1), cv::Mat(10, 10, CV_32FC3)}) {
    EXPECT_THROW(dome_->contact_region(bad), std::invalid_argument);
  }
}

TEST_F(DomeGel, ContactRegionAsOpenCvsPythonBindingComputesIt) {
  TAVIX_REQUIRE_NUMPY();
  // A noisy gel at its base colour with a brighter press and a dark marker
  // dot, of an odd size.
  cv::Mat img(703, 401, CV_8UC3);
  // The fixed seed gives the same noise on each run.
  cv::RNG rng(32);
  rng.fill(img, cv::RNG::NORMAL, cv::Scalar(110, 110, 110), cv::Scalar(6, 6, 8));
  // Blue at 140 lies above the upper bound of 128, so the disc counts as contact; the dark dot
  // drawn next lies below the lower bounds.
  cv::circle(img, {190, 330}, 80, cv::Scalar(140, 120, 115), cv::FILLED);
  cv::circle(img, {60, 100}, 5, cv::Scalar(40, 40, 40), cv::FILLED);
  test::NumpyScript py;
  py.put("img", img);
  // The order of steps matters: the image is halved first and then blurred, so the 5 x 5 kernel
  // covers twice the area in pixels of the original.
  py.run(R"(
import cv2
img = np.load('img.npy')
half = cv2.pyrDown(img)
blur = cv2.GaussianBlur(half, (5, 5), 0)
mark = cv2.inRange(blur, np.array([92, 92, 90]), np.array([128, 128, 130])).astype(np.float32)
np.save('out.npy', (mark - 255) / 2550)
)");
  const cv::Mat expected = py.get("out");
  const cv::Mat got = dome_->contact_region(img);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
  // Both outcomes must be well represented, or two uniform maps could agree for no good reason.
  // After halving, the disc alone covers about 5000 pixels.
  EXPECT_GT(cv::countNonZero(got), 1000);
  EXPECT_GT(cv::countNonZero(got == 0), 1000);
}

// ---------------------------------------------------------------------------
// Parameter-space pass

// ---------------------------------------------------------------------------
// Depth over the image's part of the gel

// A bump of the rectified image at (x, y), laid over the image's part of the
// gel and handed to set_depth, moves the gel most at the point where the
// sensor viewer puts a marker seen at (x, y): x mirrored, u = x / 400 * 0.94
// + 0.03, v = y / 700 * 0.93 + 0.003, then get_3d_marker. Maps of another
// size carry the bump at the same fraction of their extent.
TEST(DepthOverImageExtent, DeepestPointIsWhereTheViewerPutsTheMarker) {
  auto dome = makeDome();
  const cv::Size grid = dome->_grid_size();
  const cv::Mat& n0 = dome->_init_normals();
  // The reference is the gel at depth 0 after smoothing, not the rest grid, so the offset that
  // smoothing causes by itself cancels out of the later difference.
  dome->set_depth(cv::Mat::zeros(10, 10, CV_32F));
  const cv::Mat rest = dome->_gel_mesh()->_vertexes->data().clone();
  struct Case {
    cv::Point2d pixel;  // in the 400 x 700 rectified image
    cv::Size map;       // the depth map's size
  };
  const std::vector<Case> cases = {
      {{200, 330}, {400, 700}}, {{40, 60}, {400, 700}},   {{360, 640}, {400, 700}},
      {{123, 517}, {400, 700}}, {{300, 200}, {200, 350}}, {{77, 611}, {401, 701}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pixel << " on " << c.map);
    // Map pixels are converted to pixels of the 400 x 700 image, so the bump keeps its place and
    // width on maps of another size. On the 200 x 350 map both factors are 0.5.
    const double sx = c.map.width / 400.0, sy = c.map.height / 700.0;
    cv::Mat depth(c.map, CV_32F);
    for (int y = 0; y < depth.rows; ++y) {
      for (int x = 0; x < depth.cols; ++x) {
        const double dx = x / sx - c.pixel.x, dy = y / sy - c.pixel.y;
        depth.at<float>(y, x) =
            static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * 8.0 * 8.0)));
      }
    }
    const cv::Mat laid = depthOverImageExtent(depth, grid);
    ASSERT_EQ(laid.size(), grid);
    ASSERT_EQ(laid.type(), CV_32F);
    dome->set_depth(laid);
    const cv::Mat pressed = dome->_gel_mesh()->_vertexes->data();
    int deepest = 0;
    double most = 0;
    for (int k = 0; k < pressed.rows; ++k) {
      // Rest minus pressed, projected on the outward normal, is positive where the gel has gone
      // inwards.
      const double into = (row3(rest, k) - row3(pressed, k)).dot(row3(n0, k));
      if (into > most) most = into, deepest = k;
    }
    // The bump's peak of 1 moves the gel by at most 1 / 6, about 0.167, and smoothing takes some
    // of that away. Less than 0.1 would mean the bump was mostly lost on the way.
    ASSERT_GT(most, 0.1);
    // The middle of the image, x = 200, gives u = 0.5 * 0.94 + 0.03 = 0.5, and y = 330 gives v of
    // about 0.441.
    const cv::Mat uv = (cv::Mat_<double>(1, 2) << (400 - c.pixel.x) / 400 * 0.94 + 0.03,
                        c.pixel.y / 700 * 0.93 + 0.003);
    const cv::Vec3f marker = row3(dome->get_3d_marker(uv), 0);
    // One grid step is about 0.021 along the profile and 0.024 across.
    EXPECT_LT(cv::norm(row3(dome->_init_vertices(), deepest) - marker), 0.04)
        << "vertex " << deepest << " (row " << deepest / grid.width << ", column "
        << deepest % grid.width << ")";
  }
}

TEST(DepthOverImageExtent, BeyondTheImageTheGelRests) {
  const cv::Mat laid = depthOverImageExtent(cv::Mat(700, 400, CV_64F, cv::Scalar(2.5)), {90, 180});
  // Rows up to py 0.003 (row 0) and from 0.933 on lie beyond the image, and
  // so do columns beyond px 0.03 and 0.97 (the two outermost on each side).
  for (int r = 0; r < 180; ++r) {
    // Fractions of the grid's extent, from 0 at the first row to 1 at the last. Across the dome px
    // falls from 1 to 0, because the image is mirrored there.
    const double py = r / 179.0;
    for (int j = 0; j < 90; ++j) {
      const double px = 1 - j / 89.0;
      // Nodes within 0.0015 in py or 0.003 in px of the image's edge are not judged. That is
      // slightly more than one map pixel, 0.93 / 700 and 0.94 / 400, where the value may depend on
      // rounding or interpolation.
      const bool inside =
          py > 0.003 + 0.0015 && py < 0.933 - 0.0015 && px > 0.03 + 0.003 && px < 0.97 - 0.003;
      const bool outside =
          py < 0.003 - 0.0015 || py > 0.933 + 0.0015 || px < 0.03 - 0.003 || px > 0.97 + 0.003;
      if (inside) ASSERT_FLOAT_EQ(laid.at<float>(r, j), 2.5f) << r << ", " << j;
      if (outside) ASSERT_EQ(laid.at<float>(r, j), 0.0f) << r << ", " << j;
    }
  }
}

TEST(DepthOverImageExtent, RefusesWhatIsNoDepthMapOrGrid) {
  EXPECT_THROW_MSG(
      depthOverImageExtent(cv::Mat(), {90, 180}), std::invalid_argument,
      "depth must be a non-empty two-dimensional map of one channel, got an empty array");
  EXPECT_THROW_MSG(depthOverImageExtent(cv::Mat(7, 5, CV_32FC3), {90, 180}), std::invalid_argument,
                   "depth must be a non-empty two-dimensional map of one channel, got (7, 5, 3)");
  EXPECT_THROW_MSG(depthOverImageExtent(cv::Mat::zeros(7, 5, CV_32F), {1, 180}),
                   std::invalid_argument, "grid_size must be at least (2, 2), got (1, 180)");
}

TEST(OrvoSensorItem, LookupTablesFollowTheStepsEvaluatedByNumpy) {
  TAVIX_REQUIRE_NUMPY();
  // The second scale shows that the tables follow the item's own ranges instead of fixed numbers.
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const auto dome = makeDome({.grid_size = {30, 61}, .scale_factor = scale});
    const DomeParamTables tables = dome->get_texture();
    // cv::Size takes the width first, so the table has 330 rows along z and 190 columns along x.
    ASSERT_EQ(tables.tex.size(), cv::Size(190, 330));
    ASSERT_EQ(tables.tex.type(), CV_32FC2);
    ASSERT_EQ(tables.y_tex.size(), cv::Size(1, 700));
    ASSERT_EQ(tables.y_tex.type(), CV_32F);
    EXPECT_EQ(tables.y_tex.at<float>(0), dome->_right_vertices().at<float>(0, 1));
    // The y table covers the right edge from the first grid row to the last, which is row 60 of
    // 61.
    EXPECT_EQ(tables.y_tex.at<float>(699), dome->_right_vertices().at<float>(60, 1));

    test::NumpyScript py;
    py.put("rv", dome->_right_vertices());
    py.put("rn", dome->_right_normals());
    py.put("ranges", (cv::Mat_<double>(3, 2) << dome->_x_range()[0], dome->_x_range()[1], dome->_z_range()[0],
                      dome->_z_range()[1], dome->_depth_range()[0], dome->_depth_range()[1]));
    // The script takes 700 positions t along the profile and 400 offsets d along the normal and
    // finds the x-z point of each pair. Each table cell gets the mean (t, d) of the points that
    // fall into it. At scale 1, x = 1.8 lands in column 0 and z = 5 in row 0. Cells without a
    // point get (1, 0), or (0, 0) in the top 100 rows, and the blur comes last, so the fills bleed
    // into their surroundings.
    py.run(R"(
import cv2
rv, rn, ranges = np.load('rv.npy'), np.load('rn.npy'), np.load('ranges.npy')
xr, zr, dr = ranges
t_pts = np.linspace(0, 1, 700).astype(np.float32)
d_pts = np.linspace(2 * dr[0], 2 * dr[1], 400).astype(np.float32)
td = np.stack(np.meshgrid(t_pts, d_pts, indexing='ij'), axis=-1).reshape(-1, 2)
xp = np.linspace(0, 1, len(rv)).astype(np.float32)
x, z = np.interp(t_pts, xp, rv[:, 0]), np.interp(t_pts, xp, rv[:, 2])
nx, nz = np.interp(t_pts, xp, rn[:, 0]), np.interp(t_pts, xp, rn[:, 2])
i = np.repeat(np.arange(700), 400)
X = x[i] + td[:, 1] * nx[i]
Z = z[i] + td[:, 1] * nz[i]
zi = np.round((Z - zr[0]) / (zr[1] - zr[0]) * 329).astype(np.int64)
xi = np.round((X - xr[0]) / (xr[1] - xr[0]) * 189).astype(np.int64)
m = (xi >= 0) & (xi < 190) & (zi >= 0) & (zi < 330)
tex = np.zeros((330, 190, 2))
cnt = np.zeros((330, 190), np.int32)
np.add.at(cnt, (zi[m], xi[m]), 1)
np.add.at(tex, (zi[m], xi[m]), td[m])
tex = tex / np.maximum(cnt, 1)[..., None]
tex[cnt == 0] = (1, 0)
top = tex[:100]
top[cnt[:100] == 0] = (0, 0)
np.save('unblurred.npy', tex.astype(np.float32))
np.save('tex.npy', cv2.GaussianBlur(tex, (5, 5), 11, sigmaY=11).astype(np.float32))
np.save('y.npy', np.interp(t_pts, xp, rv[:, 1]).astype(np.float32))
np.save('dlim.npy', np.array([d_pts[0], d_pts[-1]], np.float32))
)");
    const cv::Mat expected = py.get("tex");  // 330 x 190 x 2 as n-dimensional
    // The two channels become a third dimension of the same data, matching the layout of the array
    // that numpy returns.
    const cv::Mat flat = tables.tex.reshape(1, {330, 190, 2});
    EXPECT_LT(cv::norm(flat, expected, cv::NORM_INF), 1e-6);
    EXPECT_LT(cv::norm(tables.y_tex, py.get("y"), cv::NORM_INF), 1e-7);
    const cv::Mat dlim = py.get("dlim");
    // The offsets span twice the depth range, 2 * 0.7 = 1.4 at scale 1 and 0.7 at scale 2.
    EXPECT_NEAR(dlim.at<float>(0), -1.4 / scale, 1e-6);
    EXPECT_NEAR(dlim.at<float>(1), 1.4 / scale, 1e-6);
    // Both fills occur before the blur: the top rows' and the others'.
    const cv::Mat unblurred = py.get("unblurred");
    // The comparison covers the two fill rules only if empty cells occur in both parts of the
    // table, so that is checked separately.
    bool top_fill = false, bottom_fill = false;
    for (int r = 0; r < 330; ++r) {
      for (int c = 0; c < 190; ++c) {
        const float t = unblurred.at<float>(r, c, 0), d = unblurred.at<float>(r, c, 1);
        top_fill |= r < 100 && t == 0 && d == 0;
        bottom_fill |= r >= 100 && t == 1 && d == 0;
      }
    }
    EXPECT_TRUE(top_fill);
    EXPECT_TRUE(bottom_fill);
    // A second call gives the same tables.
    const DomeParamTables again = dome->get_texture();
    EXPECT_EQ(cv::norm(again.tex, tables.tex, cv::NORM_INF), 0);
  }
}

TEST(OrvoSensorItem, PassStepDoesNothingWithoutItsResources) {
  const auto dome = makeDome({.grid_size = {5, 5}});
  // No context is current: any GL call would throw.
  EXPECT_NO_THROW(dome->updateGL());
  EXPECT_NO_THROW(dome->initializeGL());
}

// ---------------------------------------------------------------------------
// The model item gives a mesh away

TEST(GLModelItem, TakeMeshFollowsWithThePaintOrder) {
  const auto model = GLGraphicsItem::create<vi::GLModelItem>({}, domeModel());
  const std::size_t n = model->meshes.size();
  ASSERT_GE(n, 2u);
  const auto last = model->meshes.back();
  // The last mesh is listed twice, so taking it must remove each mention and not just the first.
  model->setPaintOrder({static_cast<int>(n) - 1, 0, static_cast<int>(n) - 1});
  // -1 counts from the end and names the last mesh.
  EXPECT_EQ(model->takeMesh(-1), last);
  EXPECT_EQ(model->meshes.size(), n - 1);
  EXPECT_EQ(model->paintOrder(), std::vector<int>{0});
  const auto first = model->meshes.front();
  EXPECT_EQ(model->takeMesh(0), first);
  EXPECT_EQ(model->meshes.size(), n - 2);
  // Mesh 0 was the only entry left in the order, so a model that had two meshes ends with an empty
  // one.
  EXPECT_TRUE(model->paintOrder().empty() || n > 2);
  // An index equal to the number of remaining meshes is the first one out of range, also when none
  // are left.
  EXPECT_THROW(model->takeMesh(static_cast<int>(model->meshes.size())), std::out_of_range);
}

}  // namespace
}  // namespace tavixsdk::orvo
