// Off-screen colour and depth cameras on a test host: attachment rules, image
// shapes, and metric depth over an analytic scene (a tilted plane and a
// sphere) in both projections.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/egl_context.h"
#include "tests/support/lit_scene.h"
#include "tests/support/support.h"
#include "tests/vistane/items/offscreen_host.h"

namespace tavixsdk::vistane::items {
namespace {

using test::TestHost;

class SensorTest : public test::HostTest {};

template <typename Cam>
std::shared_ptr<Cam> make(GLViewHost* view, SensorOptions o = {}) {
  return GLGraphicsItem::create<Cam>({}, view, std::move(o));
}

TEST_F(SensorTest, AttachingCopiesTheGroupsOnce) {
  auto before = GLGraphicsItem::create<GLMeshItem>({}, test::planeOptions(1, 1));
  host->items.addItem(before);
  auto cam = make<DepthCamera>(host.get());
  EXPECT_EQ(cam->view(), host.get());
  EXPECT_TRUE(host->items.contains(cam));
  EXPECT_EQ(cam->render_group.items(), std::vector<ItemPtr>{before}) << "not itself";
  EXPECT_FALSE(cam->_near_far_wrt_distance);
  EXPECT_EQ(cam->_ortho_space, (std::vector<double>{-4, 4, -3, 3, -5, 20}));

  auto later = GLGraphicsItem::create<GLMeshItem>({}, test::planeOptions(1, 1));
  host->items.addItem(later);
  cam->setView(host.get());
  cam->setView(nullptr);
  EXPECT_EQ(cam->view(), host.get());
  EXPECT_EQ(cam->render_group.items().size(), 1u) << "the same host copies nothing again";

  auto second = make<RGBCamera>(host.get());
  EXPECT_TRUE(second->render_group.contains(cam));

  auto detached = make<DepthCamera>(nullptr);
  EXPECT_THROW_MSG(detached->render(), std::invalid_argument, "view is None");
  EXPECT_EQ(host->entered, 0);
}

TEST_F(SensorTest, ImageShapesAndTheEmptyScene) {
  auto depth = make<DepthCamera>(host.get(), {.img_size = {193, 61}});
  const cv::Mat d = depth->render();
  EXPECT_EQ(d.size(), cv::Size(193, 61));
  EXPECT_EQ(d.type(), CV_32F);
  double lo = 0;
  double hi = 0;
  cv::minMaxLoc(d, &lo, &hi);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 1.0);
  EXPECT_EQ(host->entered, 1);
  EXPECT_EQ(host->left, 1);

  auto metric = make<DepthCamera>(host.get(), {.img_size = {1, 7}, .actual_depth = true});
  const cv::Mat m = metric->render();
  EXPECT_EQ(m.size(), cv::Size(7, 1)) << "an axis of length 1 is dropped";
  cv::minMaxLoc(m, &lo, &hi);
  EXPECT_EQ(lo, 20.0f);
  EXPECT_EQ(hi, 20.0f);

  auto rgb = make<RGBCamera>(host.get(), {.img_size = {37, 23}});
  host->makeCurrent();
  glClearColor(0.25f, 0.5f, 0.75f, 1);
  host->doneCurrent();
  const cv::Mat image = rgb->render();
  ASSERT_EQ(image.type(), CV_16FC3);
  EXPECT_EQ(image.size(), cv::Size(37, 23));
  cv::Mat f;
  image.convertTo(f, CV_32F);
  EXPECT_EQ(f.at<cv::Vec3f>(22, 36), cv::Vec3f(0.25f, 0.5f, 0.75f));
}

// The analytic scene: the plane z = -1 + tan(30°)·y over |x| <= 3,
// |y| <= 2cos(30°), and a sphere of radius 0.8 at (1.5, 0.5, 0.5); the
// camera at (0, 0, 5) looks down -z.
struct Scene {
  static constexpr double kR = 0.8;
  const Eigen::Vector3d centre{1.5, 0.5, 0.5};
  const double k = std::tan(std::numbers::pi / 6);
  const double half_h = 2 * std::cos(std::numbers::pi / 6);

  // Distance along -z from the eye to the first hit of the ray e + t d (d.z
  // = -1), with the object hit (0 none, 1 plane, 2 sphere).
  std::pair<int, double> hit(const Eigen::Vector3d& e, const Eigen::Vector3d& d) const {
    const Eigen::Vector3d oc = e - centre;
    const double a = d.dot(d);
    const double b = 2 * oc.dot(d);
    const double c = oc.dot(oc) - kR * kR;
    const double disc = b * b - 4 * a * c;
    if (disc >= 0) return {2, (-b - std::sqrt(disc)) / (2 * a)};
    // e.z - t = -1 + k (e.y + t d.y)
    const double t = (e.z() + 1 - k * e.y()) / (1 + k * d.y());
    const Eigen::Vector3d p = e + t * d;
    if (std::abs(p.x()) <= 3 && std::abs(p.y()) <= half_h) return {1, t};
    return {0, 0};
  }
};

void addScene(TestHost& host) {
  auto plane = GLGraphicsItem::create<GLMeshItem>({}, test::planeOptions(6, 4));
  plane->rotate(30, 1, 0, 0);
  plane->translate(0, 0, -1);
  auto ball = GLGraphicsItem::create<GLMeshItem>({}, test::sphereOptions(Scene::kR, 96, 96));
  ball->translate(1.5, 0.5, 0.5);
  host.items.addItem(plane, ball);
}

TEST_F(SensorTest, MetricDepthIsTheDistanceInBothProjections) {
  addScene(*host);
  const int w = 97;
  const int h = 61;
  struct Case {
    const char* proj;
    double far;
  };
  for (const Case& c : {Case{"ortho", 20.0}, Case{"perspective", 105.0}}) {
    SCOPED_TRACE(c.proj);
    auto cam = make<DepthCamera>(host.get(),
                                 {.img_size = {w, h}, .proj_type = c.proj, .actual_depth = true});
    const cv::Mat depth = cam->render();
    ASSERT_EQ(depth.size(), cv::Size(w, h));
    const bool persp = std::string(c.proj) == "perspective";
    const double near = persp ? 0.05 : -5;
    const double tol = 1e-3 * (c.far - near);
    const double ty = std::tan(std::numbers::pi / 8);
    const Scene scene;
    // The ray through a point of the image plane (u, v in pixels).
    auto ray = [&](double u, double v) {
      const double xn = 2 * u / w - 1;
      const double yn = 1 - 2 * v / h;
      if (persp) {
        return scene.hit({0, 0, 5}, {xn * ty * 4.0 / 3.0, yn * ty, -1});
      }
      return scene.hit({4 * xn, 3 * yn, 5}, {0, 0, -1});
    };
    int checked[3] = {0, 0, 0};
    double worst = 0;
    for (int v = 0; v < h; ++v) {
      for (int u = 0; u < w; ++u) {
        const auto [what, t] = ray(u + 0.5, v + 0.5);
        // Pixels near a silhouette may show either side.
        bool edge = false;
        for (const auto& [du, dv] : {std::pair{-1.0, 0.0}, {1.0, 0.0}, {0.0, -1.0}, {0.0, 1.0}}) {
          edge = edge || ray(u + 0.5 + du, v + 0.5 + dv).first != what;
        }
        if (edge) continue;
        const double expected = what == 0 ? c.far : t;
        const double got = depth.at<float>(v, u);
        worst = std::max(worst, std::abs(got - expected));
        ++checked[what];
      }
    }
    EXPECT_LE(worst, tol);
    for (int i = 0; i < 3; ++i) EXPECT_GT(checked[i], 50) << "object " << i;
  }
}

TEST_F(SensorTest, NormalisedDepthAndAGivenShader) {
  addScene(*host);
  auto cam = make<DepthCamera>(host.get(), {.img_size = {64, 48}});
  const cv::Mat depth = cam->render();
  // The plane's middle is 6 in front of the camera: (6 + 5) / 25.
  EXPECT_NEAR(depth.at<float>(24, 16), 11.0 / 25, 2e-3);
  host->makeCurrent();
  {
    ContextScope scope(host->kitContext());
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  }
  host->doneCurrent();
  ASSERT_NE(cam->_shader, nullptr);
}

// Each picture is the caller's own: a later picture of a changed scene
// leaves an earlier one as it was. Rows of an odd width are read whole
// whatever pack alignment the context was left with, and that alignment
// stays.
TEST_F(SensorTest, EachPictureIsTheCallersOwn) {
  auto plane = GLGraphicsItem::create<GLMeshItem>({}, test::planeOptions(20, 20, 1));
  host->items.addItem(plane);
  host->makeCurrent();
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  host->doneCurrent();
  struct Case {
    bool metric;
    float before;  // the plane at z = 1, then moved to z = -1
    float after;
  };
  for (const Case& c : {Case{true, 4.0f, 6.0f}, Case{false, 9.0f / 25, 11.0f / 25}}) {
    SCOPED_TRACE(c.metric ? "metric" : "normalised");
    plane->resetTransform();
    auto cam = make<DepthCamera>(host.get(), {.img_size = {37, 23}, .actual_depth = c.metric});
    const cv::Mat first = cam->render();
    const cv::Mat kept = first.clone();
    plane->translate(0, 0, -2);
    const cv::Mat second = cam->render();
    ASSERT_EQ(second.size(), cv::Size(37, 23));
    EXPECT_EQ(cv::norm(first, kept, cv::NORM_INF), 0.0);
    const float tol = c.metric ? 25e-3f : 1e-3f;
    for (const auto& [img, want] : {std::pair{first, c.before}, {second, c.after}}) {
      double lo = 0;
      double hi = 0;
      cv::minMaxLoc(img, &lo, &hi);
      EXPECT_NEAR(lo, want, tol);
      EXPECT_NEAR(hi, want, tol);
    }
  }
  host->makeCurrent();
  GLint alignment = 0;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 8);
  host->doneCurrent();
}

// The colour camera runs the shadow passes of the host's lights before its
// picture: an occluder between a light and the ground darkens the ground's
// middle to ambient plus a tenth of diffuse and specular, and the shadow
// follows the occluder only when the passes run.
TEST_F(SensorTest, ColourCameraDrawsTheShadowsOfTheHostsLights) {
  // The occluder casts but is not in the camera's picture.
  const auto [light, ground, occluder] = test::occluderScene();
  host->items.addItem(ground);
  host->lights.addItem(light);
  auto cam = make<RGBCamera>(host.get(),
                             {.img_size = {37, 23}, .ortho_space = {-1, 1, -1, 1, -5, 20}});
  ASSERT_TRUE(cam->light_group.contains(light));
  auto centre = [](const cv::Mat& image) {
    cv::Mat f;
    image.convertTo(f, CV_32F);
    return f.at<cv::Vec3f>(11, 18);
  };
  // Head-on at distance 3, the eye straight above: specular in full.
  const double att = 1 / (1 + 0.03 + 0.009);
  const double shadowed = 0.5 * (0.4 + 0.1 * 0.8) * att;
  const double lit = 0.5 * 1.2 * att;
  cv::Vec3f c = centre(cam->render());
  ASSERT_NE(light->shadow_fbo, nullptr) << "the camera ran the light's pass";
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], shadowed, 1e-2) << i;

  // The occluder moves aside: a picture without the passes keeps the old
  // shadow map, one with them shows the middle lit.
  occluder->translate(0.7, 0, 0);
  c = centre(cam->render(false));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], shadowed, 1e-2) << i;
  c = centre(cam->render());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], lit, 1e-2) << i;
}

// A camera moved to a host with another GL context remakes its frame buffer
// and depth program there: the names of the first context mean nothing in
// the second, and the old ones go back to the first context.
TEST_F(SensorTest, ACameraMovedToAnotherContextRemakesItsFrameBuffer) {
  auto near_plane = GLGraphicsItem::create<GLMeshItem>({}, test::planeOptions(20, 20, 1));
  host->items.addItem(near_plane);
  TestHost other;
  auto far_plane = GLGraphicsItem::create<GLMeshItem>({}, test::planeOptions(20, 20, -2));
  other.items.addItem(far_plane);

  auto cam = make<DepthCamera>(host.get(), {.img_size = {31, 17}, .actual_depth = true});
  cv::Mat depth = cam->render();
  EXPECT_NEAR(depth.at<float>(8, 15), 4.0f, 1e-3 * 25);
  const auto first = host->kitContext();
  const std::int64_t first_live = first->liveObjects();
  EXPECT_GT(first_live, 0);
  EXPECT_EQ(first->pendingDeletions(), 0u);

  cam->setView(&other);
  EXPECT_EQ(cam->view(), &other);
  EXPECT_EQ(cam->render_group.items(), std::vector<ItemPtr>{far_plane});
  depth = cam->render();
  ASSERT_EQ(depth.size(), cv::Size(31, 17));
  double lo = 0;
  double hi = 0;
  cv::minMaxLoc(depth, &lo, &hi);
  EXPECT_NEAR(lo, 7.0, 1e-3 * 25);
  EXPECT_NEAR(hi, 7.0, 1e-3 * 25);
  EXPECT_GT(first->pendingDeletions(), 0u) << "the old names wait for their own context";
  other.makeCurrent();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  other.doneCurrent();

  // A second picture in the same context reuses what it made.
  const std::int64_t other_live = other.kitContext()->liveObjects();
  cam->render();
  EXPECT_EQ(other.kitContext()->liveObjects(), other_live);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
