// The lit surface: the grid, triangles and smoothed cell normals a height
// map gives (against numpy), refused maps, and the surface drawn: counts,
// the unlit colour, and rim shading that only clamped normals give.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tests/vistane/items/offscreen_host.h"

namespace tavixsdk::vistane::items {
namespace {

using Surface = GLSurfacePlotItem;

// The normal image as the map's rows run (the texture keeps it flipped).
cv::Mat normalImage(const Surface& s) {
  cv::Mat img = *s.normalTexture().img();
  cv::Mat out;
  cv::flip(img, out, 0);
  return out;
}

TEST(GLSurfacePlotItem, GridsTrianglesAndNormalsFromTheMap) {
  auto empty = GLGraphicsItem::create<Surface>();
  EXPECT_EQ(empty->shape(), (std::pair{0, 0}));
  EXPECT_EQ(empty->scale_ratio(), 1.0);
  EXPECT_FALSE(empty->xy_size());
  EXPECT_FALSE(empty->normalTexture().img());

  // 2 x 2 zeros at width 10.
  auto s = GLGraphicsItem::create<Surface>({}, SurfacePlotOptions{.zmap = cv::Mat::zeros(2, 2, CV_8U)});
  EXPECT_EQ(s->scale_ratio(), 5.0);
  EXPECT_EQ(*s->xy_size(), (std::array<double, 2>{10, 10}));
  const cv::Mat v = s->vertexes().data();
  EXPECT_EQ(cv::norm(v, cv::Mat((cv::Mat_<float>(4, 3) << -5, 5, 0, 5, 5, 0, -5, -5, 0, 5, -5, 0)),
                     cv::NORM_INF), 0.0);
  cv::Mat faces;
  s->indices().data().convertTo(faces, CV_64F);
  EXPECT_EQ(cv::norm(faces, cv::Mat((cv::Mat_<double>(2, 3) << 0, 2, 1, 2, 3, 1)), cv::NORM_INF), 0.0);
  const cv::Mat n1 = normalImage(*s);
  ASSERT_EQ(n1.size(), cv::Size(1, 1));
  EXPECT_EQ(n1.at<cv::Vec3f>(0, 0), cv::Vec3f(0, 0, 1));

  // 30 x 40 at 1.35.
  auto g = GLGraphicsItem::create<Surface>(
      {}, SurfacePlotOptions{.zmap = cv::Mat::zeros(30, 40, CV_64F), .x_size = 1.35});
  EXPECT_DOUBLE_EQ(g->scale_ratio(), 0.03375);
  EXPECT_DOUBLE_EQ((*g->xy_size())[0], 1.35);
  EXPECT_DOUBLE_EQ((*g->xy_size())[1], 1.0125);
  EXPECT_EQ(g->vertexes().count(), 1200u);
  EXPECT_EQ(g->indices().count(), 2262u);
  EXPECT_EQ(normalImage(*g).size(), cv::Size(39, 29));
  EXPECT_EQ(*g->normalTexture().width(), 39);
  EXPECT_EQ(*g->normalTexture().internal_format(), static_cast<GLenum>(GL_RGB32F));

  // A plane rising along the columns: one normal everywhere, rim included.
  cv::Mat tilt(7, 9, CV_32S);
  for (int r = 0; r < tilt.rows; ++r)
    for (int c = 0; c < tilt.cols; ++c) tilt.at<int>(r, c) = 3 * c;
  const cv::Mat before = tilt.clone();
  s->setData(tilt);
  EXPECT_EQ(cv::norm(tilt, before, cv::NORM_INF), 0.0) << "the caller's map is unchanged";
  const cv::Mat nt = normalImage(*s);
  const cv::Vec3f first = nt.at<cv::Vec3f>(0, 0);
  EXPECT_LT(first[0], 0);
  EXPECT_EQ(first[1], 0.0f);
  for (int r = 0; r < nt.rows; ++r)
    for (int c = 0; c < nt.cols; ++c) {
      EXPECT_LT(cv::norm(nt.at<cv::Vec3f>(r, c) - first), 1e-6) << r << "," << c;
    }
}

TEST(GLSurfacePlotItem, NormalImageMatchesNumpy) {
  TAVIX_REQUIRE_NUMPY();
  cv::Mat z(31, 43, CV_64F);
  cv::RNG rng(29);
  rng.fill(z, cv::RNG::UNIFORM, -2.0, 3.0);
  auto s = GLGraphicsItem::create<Surface>({}, SurfacePlotOptions{.zmap = z, .x_size = 1.35});
  test::NumpyScript py;
  py.put("z", z);
  py.run(R"(
z = np.load("z.npy").astype(np.float32)
h, w = z.shape
X = np.float32(1.35); Y = np.float32(1.35 * h / w)
xs = np.linspace(-X / 2, X / 2, w, dtype=np.float32)
ys = np.linspace(Y / 2, -Y / 2, h, dtype=np.float32)
gx, gy = np.meshgrid(xs, ys)
p = np.stack([gx, gy, (z * np.float32(1.35 / w)).astype(np.float32)], -1).reshape(-1, 3)
i = (np.arange(h - 1)[:, None] * w + np.arange(w - 1)[None, :])
a = np.stack([i, i + w, i + 1], -1)          # first halves
b = np.stack([i + w, i + w + 1, i + 1], -1)  # second halves
def face(t):
    p0, p1, p2 = p[t[..., 0]], p[t[..., 1]], p[t[..., 2]]
    return np.cross(p1 - p0, p2 - p0).astype(np.float32)
cells = face(a) + face(b)
k = np.array([1, 4, 6, 4, 1], np.float64) / 16
pad = np.pad(cells.astype(np.float64), ((2, 2), (2, 2), (0, 0)), mode="reflect")
rows = sum(k[j] * pad[j:j + h - 1] for j in range(5))
blur = sum(k[j] * rows[:, j:j + w - 1] for j in range(5))
n = blur / np.linalg.norm(blur, axis=-1, keepdims=True)
np.save("n.npy", n.reshape(h - 1, -1).astype(np.float64))
)");
  const cv::Mat expected = py.get("n");
  cv::Mat got;
  normalImage(*s).reshape(1, 30).convertTo(got, CV_64F);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_LT(cv::norm(got, expected, cv::NORM_INF), 1e-6);
}

TEST(GLSurfacePlotItem, RefusedMapsAndWidthsChangeNothing) {
  const cv::Mat base = cv::Mat::ones(3, 4, CV_32F);
  auto s = GLGraphicsItem::create<Surface>({}, SurfacePlotOptions{.zmap = base});
  const cv::Mat verts = s->vertexes().data().clone();
  const cv::Mat normals = normalImage(*s).clone();
  const int dims3[] = {3, 4, 2};
  struct Case {
    const char* name;
    cv::Mat map;
  };
  for (const Case& c : {Case{"1x8", cv::Mat::ones(1, 8, CV_32F)}, Case{"8x1", cv::Mat::ones(8, 1, CV_32F)},
                        Case{"0x5", cv::Mat(0, 5, CV_32F)}, Case{"5x0", cv::Mat(5, 0, CV_32F)},
                        Case{"3 dims", cv::Mat(3, dims3, CV_32F, cv::Scalar(1))},
                        Case{"3 channels", cv::Mat(3, 4, CV_32FC3, cv::Scalar::all(1))}}) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(s->setData(c.map));
    EXPECT_EQ(s->shape(), (std::pair{3, 4}));
    EXPECT_DOUBLE_EQ(s->scale_ratio(), 2.5);
    EXPECT_DOUBLE_EQ((*s->xy_size())[1], 7.5);
    EXPECT_EQ(cv::norm(s->vertexes().data(), verts, cv::NORM_INF), 0.0);
    EXPECT_EQ(s->indices().count(), 12u);
    EXPECT_EQ(cv::norm(normalImage(*s), normals, cv::NORM_INF), 0.0);
  }
  EXPECT_THROW_MSG(s->setData(cv::Mat::ones(1, 8, CV_32F)), std::runtime_error, "cols or rows is zero");
  for (const double x : {0.0, std::nan(""), double(INFINITY)}) {
    EXPECT_THROW(GLGraphicsItem::create<Surface>({}, SurfacePlotOptions{.x_size = x}), std::invalid_argument);
  }
}

TEST(GLSurfacePlotItem, MaterialsAreSharedMadeOrKept) {
  auto s = GLGraphicsItem::create<Surface>();
  ASSERT_TRUE(s->getMaterial());
  auto m = std::make_shared<Material>();
  s->setMaterial(m);
  EXPECT_EQ(s->getMaterial(), m);
  s->setMaterial(std::shared_ptr<Material>());
  s->setMaterial({});
  EXPECT_EQ(s->getMaterial(), m);
  s->setMaterial(MaterialMap{});
  EXPECT_NE(s->getMaterial(), m);
}

class SurfaceGL : public test::OrthoGLTest {
 protected:
  SurfaceGL() : OrthoGLTest({.half = 2}) {}

  // A white material and a white directional light from +z, diffuse only: a
  // pixel shows 255 times its normal's z.
  static std::pair<std::shared_ptr<Material>, std::shared_ptr<PointLight>> diffuseOnlyUnderHeadOnLight() {
    auto m = std::make_shared<Material>(MaterialParams{.ambient = Vector3(0, 0, 0),
                                                       .diffuse = Vector3(1, 1, 1),
                                                       .specular = Vector3(0, 0, 0)});
    auto light = GLGraphicsItem::create<PointLight>(
        {}, PointLightOptions{.pos = {0, 0, 1}, .ambient = {0, 0, 0}, .diffuse = {1, 1, 1},
                              .specular = {0, 0, 0}, .directional = true});
    return {m, light};
  }
};

TEST_F(SurfaceGL, UnlitShowsTheDiffuseColourAndSameShapeUploadsOnlyVertices) {
  auto m = std::make_shared<Material>(MaterialParams{.diffuse = Vector3(0.2, 0.6, 0.8), .opacity = 1});
  auto s = GLGraphicsItem::create<Surface>(
      {}, SurfacePlotOptions{.zmap = cv::Mat::zeros(3, 4, CV_32F), .x_size = 3, .material = m});
  EXPECT_EQ(s->indices().used_size(), 36u);
  RenderGroup group{s};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  const cv::Mat px = gl().readPixels();
  EXPECT_EQ(px.at<cv::Vec4b>(kHeight / 2, kWidth / 2), cv::Vec4b(51, 153, 204, 255));
  EXPECT_EQ(px.at<cv::Vec4b>(1, 1), cv::Vec4b(0, 0, 0, 255)) << "outside the 3 x 2.25 surface";
  EXPECT_FALSE(s->vertexes().pending());
  EXPECT_FALSE(s->indices().pending());
  s->setData(cv::Mat::ones(3, 4, CV_32F));
  EXPECT_TRUE(s->vertexes().pending());
  EXPECT_FALSE(s->indices().pending());
  EXPECT_TRUE(s->normalTexture().pending());
  // An empty item makes no GL call.
  auto none = GLGraphicsItem::create<Surface>();
  none->initialize();
  test::GLCallDelta calls(kit());
  none->paint(*cam);
  EXPECT_EQ(calls.total(), 0u);
}

TEST_F(SurfaceGL, RimVerticesShadeWithTheirOwnRimsNormals) {
  // A V along x: the left half slopes one way at 45 degrees, the right half
  // the other. Under a directional light from +z every vertex of a slope,
  // the rim's included, gets diffuse cos 45; a rim that borrowed the
  // opposite rim's normals would face the light and show full diffuse.
  const int w = 15, h = 5;
  cv::Mat z(h, w, CV_32F);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) z.at<float>(r, c) = static_cast<float>(std::abs(c - 7)) * w / (w - 1);
  const auto [m, light] = diffuseOnlyUnderHeadOnLight();
  auto s = GLGraphicsItem::create<Surface>(
      {}, SurfacePlotOptions{.zmap = z, .x_size = 3.9, .material = m, .lights = {light},
                             .glOptions = std::string("opaque")});
  RenderGroup group{s};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  const cv::Mat px = gl().readPixels();
  const int row = kHeight / 2;
  // The surface spans x -1.95..1.95 of the -2..2 view: columns 0..36, the
  // rims at columns 0 and 36, the crease at 18.
  const double expected = 255 * std::cos(M_PI / 4);
  for (const int x : {1, 5, 31, 35}) {
    EXPECT_NEAR(px.at<cv::Vec4b>(row, x)[0], expected, 4) << x;
  }
}

// A paraboloid cap in world units, z = a (c - x^2 - y^2), 45 degrees steep
// at its x rims: its analytic normal is (2 a x, 2 a y, 1).
struct Cap {
  double a;
  double c = 1;
  double z(double x, double y) const { return a * (c - x * x - y * y); }
  double nz(double x, double y) const {
    return 1 / std::sqrt(1 + 4 * a * a * (x * x + y * y));
  }
};

// The height map that draws `cap` through an item of scale (sx, sy, sz):
// heights at the item's own vertex places, in map units.
cv::Mat capMap(const Surface& s, const Cap& cap, double sx, double sy, double sz) {
  const auto [h, w] = s.shape();
  const cv::Mat v = s.vertexes().data();
  cv::Mat z(h, w, CV_64F);
  for (int i = 0; i < h * w; ++i) {
    const double x = sx * v.at<float>(i, 0);
    const double y = sy * v.at<float>(i, 1);
    z.at<double>(i / w, i % w) = cap.z(x, y) / sz / s.scale_ratio();
  }
  return z;
}

TEST_F(SurfaceGL, ParaboloidCapShadesAsItsAnalyticNormalsUnderAnyItemScale) {
  // Under a directional light from +z with diffuse 1 and nothing else, a
  // pixel over (x, y) shows 255 n_z. The map is made in item units, so the
  // drawn surface is the same whatever the item's scale; a non-uniform scale
  // carries normals right only through the model's inverse transpose. Pixel
  // columns 0 and 36 lie on the x rims (world x = -+1.95), where a repeat-
  // wrapped normal texture gives the opposite rim's slope and n_z near 1.
  const int w = 81, h = 41;  // vertices
  const double world_w = 3.9;
  const Cap cap{.a = 1 / world_w};
  const auto [m, light] = diffuseOnlyUnderHeadOnLight();
  struct Case {
    const char* name;
    double sx, sy, sz;
  };
  for (const Case& c : {Case{"unscaled", 1, 1, 1}, Case{"heights halved", 1, 1, 0.5},
                        Case{"squeezed along x, stretched along y, raised", 0.75, 2, 1.5}}) {
    SCOPED_TRACE(c.name);
    auto s = GLGraphicsItem::create<Surface>(
        {}, SurfacePlotOptions{.zmap = cv::Mat::zeros(h, w, CV_32F), .x_size = world_w / c.sx,
                               .material = m, .lights = {light},
                               .glOptions = std::string("opaque")});
    s->setData(capMap(*s, cap, c.sx, c.sy, c.sz));
    s->scale(c.sx, c.sy, c.sz);
    const double half_h = c.sy * (*s->xy_size())[1] / 2;
    RenderGroup group{s};
    const cv::Mat px = frame(group);
    EXPECT_NO_GL_ERROR();
    double worst = 0, worst_rim = 0;
    int checked = 0;
    for (int v = 0; v < kHeight; ++v) {
      const double y = 2 - (v + 0.5) * 4.0 / kHeight;
      if (std::abs(y) >= half_h) continue;
      for (int u = 0; u < kWidth; ++u) {
        const double x = -2 + (u + 0.5) * 4.0 / kWidth;
        const double off = std::abs(px.at<cv::Vec4b>(v, u)[1] - 255 * cap.nz(x, y));
        worst = std::max(worst, off);
        if (u == 0 || u == kWidth - 1) worst_rim = std::max(worst_rim, off);
        ++checked;
      }
    }
    EXPECT_GT(checked, 6 * kWidth);
    EXPECT_LE(worst, 4.0);
    EXPECT_LE(worst_rim, 4.0);
  }
}

class SurfaceDepth : public test::HostTest {};

TEST_F(SurfaceDepth, ADepthCameraSeesTheCapAtItsMetricDepth) {
  // The cap, raised and lifted by the item's matrix, from a top-down depth
  // camera at z = 5: every pixel over the surface reads 5 - z(x, y), every
  // other one the far plane. The depth pass draws with the camera's own
  // program, so this is the surface's geometry-only path.
  const Cap cap{.a = 0.18, .c = 2};
  const double sz = 1.7, lift = 0.4;
  auto s = GLGraphicsItem::create<Surface>(
      {}, SurfacePlotOptions{.zmap = cv::Mat::zeros(37, 53, CV_32F), .x_size = 5.3});
  cv::Mat map = capMap(*s, cap, 1, 1, sz);
  s->setData(map);
  s->scale(1, 1, sz);
  s->translate(0, 0, lift);
  host->items.addItem(s);
  const int w = 97, h = 61;  // over -4..4 x -3..3
  auto cam = GLGraphicsItem::create<DepthCamera>(
      {}, host.get(), SensorOptions{.img_size = {w, h}, .actual_depth = true});
  const cv::Mat depth = cam->render();
  ASSERT_EQ(depth.size(), cv::Size(w, h));
  const double half_w = 5.3 / 2, half_h = (*s->xy_size())[1] / 2;
  const double pixel = 8.0 / w;
  double worst = 0;
  int over = 0, beside = 0;
  for (int v = 0; v < h; ++v) {
    const double y = 3 - (v + 0.5) * 6.0 / h;
    for (int u = 0; u < w; ++u) {
      const double x = -4 + (u + 0.5) * 8.0 / w;
      const double edge = std::min(half_w - std::abs(x), half_h - std::abs(y));
      if (std::abs(edge) < pixel) continue;  // either side may show
      const double expected = edge > 0 ? 5 - (cap.z(x, y) + lift) : 20.0;
      worst = std::max(worst, std::abs(depth.at<float>(v, u) - expected));
      ++(edge > 0 ? over : beside);
    }
  }
  EXPECT_GT(over, 1000);
  EXPECT_GT(beside, 500);
  EXPECT_LE(worst, 5e-3);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
