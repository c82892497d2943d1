// Solid arrows (two instanced children and their poses) and the circular
// arrow (its bent tube and tip, against the closed forms of the arc), then
// both drawn: their silhouettes against the ideal solids they approximate.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLCircularArrowItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using test::pts;
using test::rowOf;

void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tol = 1e-6) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "value " << i;
}

std::shared_ptr<GLArrowMeshItem> solid(ArrowMeshOptions o = {}) {
  return GLGraphicsItem::create<GLArrowMeshItem>({}, std::move(o));
}

TEST(GLArrowMeshItem, SegmentsByArchitecture) {
  EXPECT_EQ(arrowMeshSegments("aarch64"), 4);
  for (const char* other : {"x86_64", "arm64", "aarch64 ", "AARCH64", ""}) {
    EXPECT_EQ(arrowMeshSegments(other), 8) << other;
  }
  // Both meshes: 4 cols + 2 vertices, 4 cols triangles.
  for (int cols : {4, 8}) {
    const MeshArrays m = cylinder({0.06, 0.0}, 0.1, 1, cols);
    EXPECT_EQ(m.verts.rows, 4 * cols + 2);
    EXPECT_EQ(m.faces.total() * m.faces.channels() / 3, static_cast<std::size_t>(4 * cols));
  }
  auto a = solid();
  const int cols = arrowMeshSegments(MACHINE());
  for (const auto& child : {a->cone_item, a->shaft_item}) {
    EXPECT_EQ(child->mesh()->_vertexes->count(), static_cast<std::size_t>(4 * cols + 2));
    EXPECT_EQ(child->mesh()->_indices->count(), static_cast<std::size_t>(4 * cols));
    EXPECT_EQ(child->parentItem(), a);
    EXPECT_EQ(child->poses().rows, 0) << "no points, no instances";
  }
}

TEST(GLArrowMeshItem, PosesOfConesAndShafts) {
  struct Case {
    const char* name;
    cv::Mat start, end;
    std::vector<float> cone, shaft;  // the first arrow's pose rows
  };
  const std::vector<Case> cases = {
      {"+z", pts({0, 0, 0}), pts({0, 0, 2}),
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1},
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}},
      {"-z", pts({1, 1, 1}), pts({1, 1, 0}),
       {0, -1, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 1, 1, 0, 1},
       {0, -1, 0, 0, -1, 0, 0, 0, 0, 0, -1, 0, 1, 1, 1, 1}},
      {"0.0005 long", pts({0, 0, 0}), pts({0.0005, 0, 0}),
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.0005f, 0, 0, 1},
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.0005f, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = solid({.start_pos = c.start, .end_pos = c.end});
    ASSERT_EQ(a->cone_item->poses().rows, 1);
    expectNear(rowOf(a->cone_item->poses(), 0), c.cone);
    expectNear(rowOf(a->shaft_item->poses(), 0), c.shaft);
  }

  // One start with three ends: three arrows from it.
  auto fan = solid({.start_pos = pts({1, 2, 3}), .end_pos = pts({1, 2, 4, 2, 2, 3, 1, 0, 3})});
  ASSERT_EQ(fan->shaft_item->poses().rows, 3);
  for (int i = 0; i < 3; ++i) {
    const auto row = rowOf(fan->shaft_item->poses(), i);
    expectNear({row[12], row[13], row[14]}, {1, 2, 3});
  }
  expectNear({rowOf(fan->shaft_item->poses(), 2)[8], rowOf(fan->shaft_item->poses(), 2)[9]},
             {0, -2});

  // Three starts with one end, or 2 with 3: refused before either child
  // changes; absent points change nothing.
  EXPECT_THROW(fan->setData(pts({0, 0, 0, 1, 1, 1, 2, 2, 2}), pts({0, 0, 1})),
               std::invalid_argument);
  EXPECT_THROW(fan->setData(pts({0, 0, 0, 1, 1, 1}), pts({0, 0, 1, 0, 1, 0, 1, 0, 0})),
               std::invalid_argument);
  EXPECT_THROW(fan->setData(cv::Mat(1, 4, CV_64F, cv::Scalar(0)), pts({0, 0, 1})),
               std::invalid_argument);
  fan->setData(pts({0, 0, 0}), std::nullopt, pts({1, 0, 0}));
  EXPECT_EQ(fan->cone_item->poses().rows, 3);
  EXPECT_EQ(fan->shaft_item->poses().rows, 3);
  EXPECT_EQ(rowOf(fan->cone_item->colors(), 0), (std::vector<float>{1, 1, 1, 1}));

  // Colours: one of three numbers for all (opacity 1); absent keeps it.
  fan->setData(pts({0, 0, 0}), pts({0, 0, 1, 0, 1, 0}), pts({0, 0.5, 1}));
  EXPECT_EQ(rowOf(fan->shaft_item->colors(), 0), (std::vector<float>{0, 0.5, 1, 1}));
  fan->setData(pts({0, 0, 0}), pts({1, 0, 0}));
  EXPECT_EQ(fan->cone_item->colors().rows, 1);
  EXPECT_EQ(rowOf(fan->cone_item->colors(), 0), (std::vector<float>{0, 0.5, 1, 1}));
  // No points at all: no instances.
  fan->setData(cv::Mat(0, 3, CV_64F), cv::Mat(0, 3, CV_64F));
  EXPECT_EQ(fan->cone_item->poses().rows, 0);
  EXPECT_EQ(fan->shaft_item->poses().rows, 0);
  EXPECT_THROW(solid({.tip_size = {0.1}}), std::invalid_argument);
}

// --- circular arrow -----------------------------------------------------------

std::shared_ptr<GLCircularArrowItem> circular(CircularArrowOptions o = {}) {
  return GLGraphicsItem::create<GLCircularArrowItem>({}, std::move(o));
}

// The tip's apex and base centre: template rows `sides` and sides + 1
// after the tube.
std::vector<float> vertex(const GLCircularArrowItem& a, int i) {
  return rowOf(a.mesh()->_vertexes->data(), i);
}

TEST(GLCircularArrowItem, SizesAndColourTerms) {
  auto a = circular();
  EXPECT_EQ(a->mesh()->_vertexes->count(), 244u);
  EXPECT_EQ(a->mesh()->_indices->count(), 440u);
  EXPECT_EQ(a->tubeVertexCount(), 232);
  auto small = circular({.rings = 5, .sides = 4});
  EXPECT_EQ(small->mesh()->_vertexes->count(), 40u);
  EXPECT_EQ(small->mesh()->_indices->count(), 56u);
  EXPECT_EQ(a->mesh()->usage(), gl::kDynamicDraw);

  const auto m = a->getMaterial();
  EXPECT_NEAR(m->diffuse.x(), 0.36, 1e-6);
  EXPECT_NEAR(m->diffuse.y(), 0.12, 1e-6);
  EXPECT_NEAR(m->ambient.x(), 0.24, 1e-6);
  EXPECT_NEAR(m->ambient.z(), 0.08, 1e-6);
  EXPECT_NEAR(m->specular.x(), 0.12, 1e-6);
  EXPECT_NEAR(m->specular.y(), 0.04, 1e-6);

  // Colour only: the terms change, the geometry does not.
  const cv::Mat before = a->mesh()->_vertexes->data().clone();
  a->setData(std::nullopt, std::array<double, 3>{1, 0.5, 0});
  EXPECT_NEAR(a->getMaterial()->diffuse.y(), 0.3, 1e-6);
  EXPECT_EQ(cv::norm(a->mesh()->_vertexes->data(), before, cv::NORM_INF), 0);
  EXPECT_THROW(circular({.sides = 0}), std::invalid_argument);
}

TEST(GLCircularArrowItem, TheTipFollowsTheArc) {
  const int sides = 10;
  struct Case {
    double length;
    std::vector<float> base, apex;
  };
  const double r = 0.1;
  for (const Case& c : {Case{0.25, {0, 0, 1}, {0, -0.15f, 1}},
                        Case{0.5, {0, -1, 0}, {0, -1, -0.15f}},
                        Case{1, {0, 1, 0}, {0, 1, 0.15f}},
                        Case{1.7, {0, 1, 0}, {0, 1, 0.15f}},
                        Case{0, {0, 1, 0}, {0, 1, 0.15f}},
                        Case{-0.3, {0, 1, 0}, {0, 1, 0.15f}}}) {
    SCOPED_TRACE(c.length);
    auto a = circular({.length = c.length, .inner_radius = r});
    EXPECT_EQ(a->length(), c.length);
    const int tip = a->tubeVertexCount();
    expectNear(vertex(*a, tip + sides), c.apex, 1e-5);
    expectNear(vertex(*a, tip + sides + 1), c.base, 1e-5);
    // Every tube vertex lies at distance r from the arc's centre line.
    const cv::Mat v = a->mesh()->_vertexes->data();
    for (int i = 0; i < tip; i += 7) {
      const float* p = v.ptr<float>(i);
      const double radial = std::hypot(p[1], p[2]);
      const double off = std::hypot(p[0], radial - 1.0);
      EXPECT_LE(off, r + 1e-5) << i;
    }
    // Normals only from a non-zero length.
    EXPECT_EQ(a->mesh()->_normals->count(), c.length != 0 ? 244u : 0u);
  }
}

TEST(GLCircularArrowItem, RadiiRebuildTheShapeAndKeepTheNormals) {
  auto a = circular({.length = 0.25});
  const cv::Mat normals = a->mesh()->_normals->data().clone();
  a->setData(std::nullopt, std::nullopt, 0.0);  // a zero radius is ignored: nothing
  EXPECT_EQ(a->innerRadius(), 0.1);
  a->setData(std::nullopt, std::nullopt, std::nullopt, 2.0);
  EXPECT_EQ(a->outerRadius(), 2.0);
  const int tip = a->tubeVertexCount();
  expectNear(vertex(*a, tip + 11), {0, 0, 2}, 1e-5);  // the base centre on the new arc
  EXPECT_EQ(cv::norm(a->mesh()->_normals->data(), normals, cv::NORM_INF), 0)
      << "a radius change keeps the normals";
  // Length 0 keeps them too; a negative one recomputes them.
  a->setData(0.0);
  EXPECT_EQ(cv::norm(a->mesh()->_normals->data(), normals, cv::NORM_INF), 0);
  a->setData(-0.3);
  EXPECT_GT(cv::norm(a->mesh()->_normals->data(), normals, cv::NORM_INF), 0.1);
}

// --- silhouettes ---------------------------------------------------------------

// A solid of revolution drawn with n segments lies between the ideal solid
// with its radii scaled by cos(pi / n) and the ideal solid itself. A pixel
// whose centre is inside the smaller solid, with a small margin all round,
// must be drawn; one whose centre is outside the larger, with the margin,
// must stay clear; the rest may go either way.
struct Solid {
  // Whether a point of the view plane lies inside, the radii scaled by k.
  std::function<bool(cv::Point2d, double k)> inside;
};

class SilhouetteGL : public ::tavixsdk::test::GLTest {
 protected:
  // Draws `item` seen from `eye` (up `up`) through the box [-half, half]²
  // and compares every pixel with `solid`; `segments` as drawn.
  void expectSilhouette(const std::shared_ptr<GLGraphicsItem>& item, std::array<double, 3> eye,
                        std::array<double, 3> up, double half, const Solid& solid, int segments) {
    auto cam = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = eye, .up = up, .ortho_space = {-half, half, -half, half, -5, 20},
                          .proj_type = "ortho"});
    glClearColor(0, 0, 0, 1);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    RenderGroup group{item};
    group.render(*cam);
    const cv::Mat px = gl().readPixels();
    const double inner = std::cos(std::numbers::pi / segments);
    const double margin = 0.01;
    int drawn = 0;
    int clear = 0;
    std::vector<std::string> wrong;
    for (int v = 0; v < kHeight; ++v) {
      for (int u = 0; u < kWidth; ++u) {
        const cv::Point2d p(-half + 2 * half * (u + 0.5) / kWidth,
                            half - 2 * half * (v + 0.5) / kHeight);
        bool allInner = true;
        bool anyOuter = false;
        for (int dx = -1; dx <= 1; ++dx) {
          for (int dy = -1; dy <= 1; ++dy) {
            const cv::Point2d q = p + cv::Point2d(dx * margin, dy * margin);
            allInner = allInner && solid.inside(q, inner);
            anyOuter = anyOuter || solid.inside(q, 1.0);
          }
        }
        const cv::Vec4b c = px.at<cv::Vec4b>(v, u);
        const bool lit = c[0] + c[1] + c[2] > 0;
        if (allInner) {
          if (!lit) wrong.push_back(std::to_string(u) + ", " + std::to_string(v) + " not drawn");
          ++drawn;
        } else if (!anyOuter) {
          if (lit) wrong.push_back(std::to_string(u) + ", " + std::to_string(v) + " drawn");
          ++clear;
        }
      }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " pixels wrong, the first: " << wrong.front();
    EXPECT_GT(drawn, 40);
    EXPECT_GT(clear, 200);
    EXPECT_NO_GL_ERROR();
  }
};

// Whether p lies in the triangle a, b, c (either winding).
bool inTriangle(cv::Point2d p, cv::Point2d a, cv::Point2d b, cv::Point2d c) {
  auto side = [](cv::Point2d o, cv::Point2d d, cv::Point2d q) {
    return (d.x - o.x) * (q.y - o.y) - (d.y - o.y) * (q.x - o.x);
  };
  const double s1 = side(a, b, p), s2 = side(b, c, p), s3 = side(c, a, p);
  return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

// A slanted arrow in the view plane (shaft and cone seen from the side) and
// one pointing at the camera (the cone's base seen head-on), looking down
// -z: view x, y are world x, y.
TEST_F(SilhouetteGL, SolidArrowsAreTheirShaftsAndCones) {
  const double width = 0.12;
  const double tipR = 0.25;
  const double tipH = 0.35;
  const cv::Point2d s(-0.8, -0.6), e(0.3, 0.4), towards(0.6, -0.55);
  auto item = GLGraphicsItem::create<GLArrowMeshItem>(
      {}, ArrowMeshOptions{.start_pos = pts({s.x, s.y, 0, towards.x, towards.y, -0.5}),
                           .end_pos = pts({e.x, e.y, 0, towards.x, towards.y, 0.5}),
                           .tip_size = {tipR, tipH}, .width = width});
  const double len = cv::norm(e - s);
  const cv::Point2d d = (e - s) / len;
  const cv::Point2d n(-d.y, d.x);
  const Solid solid{[&](cv::Point2d p, double k) {
    const double along = (p - s).dot(d);
    const double across = std::abs((p - s).dot(n));
    const bool shaft = along >= 0 && along <= len && across <= k * width;
    const bool cone = inTriangle(p, e + k * tipR * n, e - k * tipR * n, e + tipH * d);
    const bool head_on = cv::norm(p - towards) <= k * tipR;
    return shaft || cone || head_on;
  }};
  expectSilhouette(item, {0, 0, 5}, {0, 1, 0}, 1.0, solid, arrowMeshSegments(MACHINE()));
}

// Three quarters of a turn of R = 1 and r = 0.25, seen along -x from
// (5, 0, 0) with z up: view x, y are world y, z, where the arc runs from
// angle 0 to 270 degrees. Its chords (20 rings) sag by at most
// (R + r)(1 - cos(Δ / 2)); the tip is a cone of radius 2r and length 1.5r
// standing on the arc's end, along the tangent.
TEST_F(SilhouetteGL, TheCircularArrowIsABentTubeWithItsTip) {
  const double R = 1;
  const double r = 0.25;
  const double rot = 0.75 * 2 * std::numbers::pi;
  auto item = circular({.length = 0.75, .inner_radius = r, .outer_radius = R, .rings = 20,
                        .sides = 10, .color = {1, 1, 1}});
  const double sag = std::cos(rot / 20 / 2);
  const cv::Point2d end(R * std::cos(rot), R * std::sin(rot));
  const cv::Point2d radial(std::cos(rot), std::sin(rot));
  const cv::Point2d tangent(-std::sin(rot), std::cos(rot));
  const Solid solid{[&](cv::Point2d p, double k) {
    const double rho = cv::norm(p);
    double phi = std::atan2(p.y, p.x);
    if (phi < 0) phi += 2 * std::numbers::pi;
    // The smaller solid keeps inside the chords, the larger reaches the
    // arc's inner side through them.
    const bool smaller = k < 1;
    const double lo = smaller ? R - k * r : (R - r) * sag;
    const double hi = smaller ? (R + k * r) * sag : R + r;
    const bool tube = phi <= rot && rho >= lo && rho <= hi;
    const bool tip = inTriangle(p, end + 2 * k * r * radial, end - 2 * k * r * radial,
                                end + 1.5 * r * tangent);
    return tube || tip;
  }};
  expectSilhouette(item, {5, 0, 0}, {0, 0, 1}, 1.6, solid, 10);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
