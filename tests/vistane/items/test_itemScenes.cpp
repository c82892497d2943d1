// The solid items together in the passes other than their own: the depth
// camera (mesh and model items write their metric depth, instanced and arrow
// items none), the lights' shadow passes (a mesh item casts, an instanced
// item does not), and an instanced item and an arrow plot swapped between
// two sets by a worker while the drawing thread draws them.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/lit_scene.h"
#include "tests/support/support.h"
#include "tests/vistane/items/offscreen_host.h"

namespace tavixsdk::vistane::items {
namespace {

namespace support = ::tavixsdk::test;

cv::Mat xyz(std::initializer_list<double> v) {
  return cv::Mat(std::vector<double>(v), true).reshape(1, static_cast<int>(v.size() / 3));
}

std::shared_ptr<Mesh> cubeMesh(double size) {
  const TriangleList c = cube(size, size, size);
  return std::make_shared<Mesh>(Mesh::Params{.vertexes = c.verts, .normals = c.normals});
}

// One quad of the model file: x in [x0, x1], y in [y0, y1] at height z.
std::filesystem::path writeQuadModel(const std::filesystem::path& dir, double x0, double x1,
                                     double y0, double y1, double z) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tafel.mtl") << "newmtl grau\nKa 0 0 0\nKd 0.5 0.5 0.5\nKs 0 0 0\nd 1\n";
  std::ofstream obj(dir / "tafel.obj");
  obj << "mtllib tafel.mtl\no tafel\n"
      << "v " << x0 << ' ' << y0 << ' ' << z << "\nv " << x1 << ' ' << y0 << ' ' << z << "\nv "
      << x1 << ' ' << y1 << ' ' << z << "\nv " << x0 << ' ' << y1 << ' ' << z << "\n"
      << "usemtl grau\nf 1 2 3\nf 1 3 4\n";
  return dir / "tafel.obj";
}

// --- the depth camera --------------------------------------------------------

class ItemDepthTest : public support::HostTest {};

// Looking down from z = 5 on the box x in [-4, 4], y in [-3, 3]: a mesh
// plane at z = 1 over the left half and a model quad at z = -1 over the
// right half, both above y = -2; below that nothing. Instanced cubes and
// arrows stand in front of both planes and in the empty strip, and show in
// the colour camera's picture.
TEST_F(ItemDepthTest, MeshAndModelItemsWriteTheirDepthInstancedAndArrowItemsNone) {
  support::TempDir tmp;
  MeshItemOptions left = support::planeOptions(4, 5, 1);
  auto plane = GLGraphicsItem::create<GLMeshItem>({}, std::move(left));
  plane->translate(-2, 0.5, 0);
  auto model = GLGraphicsItem::create<GLModelItem>(
      {}, writeQuadModel(tmp.path() / "modèle", 0, 4, -2, 3, -1),
      ModelItemOptions{.glOptions = std::string("opaque")});
  // A cube in front of each plane, one in the strip (red); arrows over the
  // right plane and along the strip.
  auto cubes = GLGraphicsItem::create<GLInstancedMeshItem>(
      {}, cubeMesh(1),
      InstancedMeshOptions{.pose = xyz({-2, 0.5, 3, 2, 0.5, 3, 0, -2.5, 3}),
                           .color = cv::Mat((cv::Mat_<double>(1, 3) << 1, 0, 0)),
                           .glOptions = std::string("opaque")});
  auto lines = GLGraphicsItem::create<GLArrowPlotItem>(
      {}, ArrowPlotOptions{.start_pos = xyz({-3.5, -2.5, 3, 0.5, 2, 3}),
                           .end_pos = xyz({3.5, -2.5, 3, 3.5, 2, 3}), .width = 3});
  auto solid = GLGraphicsItem::create<GLArrowMeshItem>(
      {}, ArrowMeshOptions{.start_pos = xyz({0.5, 1.2, 2}), .end_pos = xyz({3.2, 1.2, 2}),
                           .tip_size = {0.5, 0.6}, .width = 0.3});
  host->items.addItem(plane, model, cubes, lines, solid);

  const int w = 61;  // odd sizes: 8 / 61 and 6 / 45 world units per pixel
  const int h = 45;
  auto depthCam = GLGraphicsItem::create<DepthCamera>(
      {}, host.get(), SensorOptions{.img_size = {w, h}, .actual_depth = true});
  const cv::Mat depth = depthCam->render();
  ASSERT_EQ(depth.size(), cv::Size(w, h));
  // The world point at a pixel's centre.
  auto world = [&](int u, int v) {
    return cv::Point2d(-4 + 8.0 * (u + 0.5) / w, 3 - 6.0 * (v + 0.5) / h);
  };
  const double px = 8.0 / w;
  int counted[3] = {0, 0, 0};
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const cv::Point2d p = world(u, v);
      // Pixels within a pixel of a boundary may show either side.
      if (std::abs(p.x) < px || std::abs(p.y + 2) < px) continue;
      const int what = p.y < -2 ? 0 : (p.x < 0 ? 1 : 2);
      const float want = what == 0 ? 20.0f : (what == 1 ? 4.0f : 6.0f);
      EXPECT_NEAR(depth.at<float>(v, u), want, 25e-3) << "pixel " << u << ", " << v;
      ++counted[what];
    }
  }
  for (int n : counted) EXPECT_GT(n, 100);

  // The same scene in colour: the cubes, arrows and solid arrow are there,
  // in front.
  auto colourCam = GLGraphicsItem::create<RGBCamera>({}, host.get(), SensorOptions{.img_size = {w, h}});
  cv::Mat colour;
  colourCam->render().convertTo(colour, CV_32F);
  auto rgbAt = [&](double x, double y) {
    const int u = static_cast<int>((x + 4) / 8 * w);
    const int v = static_cast<int>((3 - y) / 6 * h);
    return colour.at<cv::Vec3f>(v, u);
  };
  for (const cv::Point2d c : {cv::Point2d(-2, 0.5), cv::Point2d(2, 0.5), cv::Point2d(0, -2.5)}) {
    EXPECT_EQ(rgbAt(c.x, c.y), cv::Vec3f(1, 0, 0)) << "the cube at " << c;
  }
  EXPECT_EQ(rgbAt(-2.5, -2.5), cv::Vec3f(1, 1, 1)) << "the arrow along the strip";
  EXPECT_EQ(rgbAt(1.5, 1.2), cv::Vec3f(1, 1, 1)) << "the solid arrow's shaft";
}

// --- shadows -----------------------------------------------------------------

class ItemShadowGL : public support::OrthoGLTest {
 protected:
  cv::Vec4b centreAfterFrame(RenderGroup& group) {
    return frame(group).at<cv::Vec4b>(kHeight / 2, kWidth / 2);
  }
};

// Under the white light at (0, 0, 3): the ground's centre is shadowed by a
// mesh-item occluder at z = 1 (ambient plus a tenth of diffuse and specular)
// and lit in full under an instanced one, though both hold the light.
TEST_F(ItemShadowGL, AMeshItemCastsAShadowAnInstancedItemNone) {
  const double att = 1 / (1 + 0.03 + 0.009);
  const double shadowed = 0.5 * (0.4 + 0.1 * 0.8) * att;
  const double lit = 0.5 * 1.2 * att;
  struct Case {
    const char* occluder;
    double centre;
  };
  for (const Case& c : {Case{"mesh item", shadowed}, Case{"instanced item", lit}}) {
    SCOPED_TRACE(c.occluder);
    auto scene = support::occluderScene();
    std::shared_ptr<GLGraphicsItem> occluder = scene.occluder;
    if (std::string(c.occluder) == "instanced item") {
      scene.occluder.reset();
      occluder.reset();
      const TriangleList q = cube(0.5, 0.5, 0.01);
      occluder = GLGraphicsItem::create<GLInstancedMeshItem>(
          {}, std::make_shared<Mesh>(Mesh::Params{.vertexes = q.verts, .normals = q.normals}),
          InstancedMeshOptions{.pose = xyz({0, 0, 1}), .lights = {scene.light},
                               .color = cv::Mat((cv::Mat_<double>(1, 3) << 0.5, 0.5, 0.5)),
                               .glOptions = std::string("opaque")});
    }
    ASSERT_EQ(scene.light->item_group.size(), 2u) << "the ground and the occluder cast";
    ASSERT_TRUE(scene.light->item_group.contains(occluder.get()));
    scene.light->renderShadow();
    RenderGroup group{scene.ground};
    const cv::Vec4b centre = centreAfterFrame(group);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(centre[i], 255 * c.centre, 1.5) << i;
    EXPECT_NO_GL_ERROR();
  }
}

// --- a worker swapping the data while frames are drawn ------------------------

// Set A: three red cubes at x = -2, 0, 2 and three red arrows below them;
// set B: five blue cubes at x = -2, -1, 0, 1, 2 and five blue arrows. The
// box x in [-3.7, 3.7], y in [-2.3, 2.3] puts a pixel centre on every whole
// x (columns 8, 13, 18, 23, 28), y = 1 on row 6 and y = -1.2 on row 17.
struct SwapSet {
  cv::Mat cubes;
  cv::Mat starts;
  cv::Mat ends;
  cv::Mat color;
};

SwapSet swapSet(std::vector<double> xs, cv::Vec3d rgb) {
  SwapSet s;
  const int n = static_cast<int>(xs.size());
  s.cubes = cv::Mat(n, 3, CV_64F);
  s.starts = cv::Mat(n, 3, CV_64F);
  s.ends = cv::Mat(n, 3, CV_64F);
  s.color = cv::Mat(n, 3, CV_64F);
  for (int i = 0; i < n; ++i) {
    const double x = xs[static_cast<std::size_t>(i)];
    s.cubes.row(i) = cv::Mat(cv::Vec3d(x, 1, 0)).t();
    s.starts.row(i) = cv::Mat(cv::Vec3d(x, -2.1, 0)).t();
    s.ends.row(i) = cv::Mat(cv::Vec3d(x, -0.5, 0)).t();
    s.color.row(i) = cv::Mat(rgb).t();
  }
  return s;
}

// What the drawing thread and the worker share; owned by both.
struct SwapState {
  std::mutex mutex;
  std::condition_variable changed;
  long frames = 0;      // guarded by mutex
  bool done = false;    // guarded by mutex
  bool stop = false;    // guarded by mutex
  std::string failure;  // guarded by mutex
};

// Stops and joins the worker however the drawing loop ends.
class JoinOnExit {
 public:
  JoinOnExit(std::shared_ptr<SwapState> state, std::thread& worker)
      : state_(std::move(state)), worker_(worker) {}
  ~JoinOnExit() {
    {
      std::scoped_lock lock(state_->mutex);
      state_->stop = true;
    }
    state_->changed.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  std::shared_ptr<SwapState> state_;
  std::thread& worker_;
};

class SwapGL : public support::GLTest {
 protected:
  void SetUp() override {
    support::GLTest::SetUp();
    if (IsSkipped()) return;
    cam = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.ortho_space = {-3.7, 3.7, -2.3, 2.3, -5, 20}, .proj_type = "ortho"});
  }
  std::shared_ptr<Camera> cam;
};

TEST_F(SwapGL, AWorkerSwapsTwoSetsWhileFramesAreDrawnAndEveryFrameShowsOneWholeSet) {
  const auto a = std::make_shared<const SwapSet>(swapSet({-2, 0, 2}, {1, 0, 0}));
  const auto b = std::make_shared<const SwapSet>(swapSet({-2, -1, 0, 1, 2}, {0, 0, 1}));
  auto cubes = GLGraphicsItem::create<GLInstancedMeshItem>(
      {}, cubeMesh(0.5),
      InstancedMeshOptions{.pose = a->cubes, .color = a->color, .glOptions = std::string("opaque")});
  auto arrows = GLGraphicsItem::create<GLArrowPlotItem>(
      {}, ArrowPlotOptions{.start_pos = a->starts, .end_pos = a->ends, .color = a->color});
  RenderGroup group{cubes, arrows};

  const int cols[5] = {8, 13, 18, 23, 28};
  const cv::Vec3b R(255, 0, 0), B(0, 0, 255), K(0, 0, 0);
  const std::vector<cv::Vec3b> showsA{R, K, R, K, R};
  const std::vector<cv::Vec3b> showsB{B, B, B, B, B};
  // Which set a row shows: 0 for A, 1 for B, -1 for anything else.
  auto classify = [&](const cv::Mat& px, int row) {
    std::vector<cv::Vec3b> got;
    for (int c : cols) {
      const cv::Vec4b p = px.at<cv::Vec4b>(row, c);
      got.emplace_back(p[0], p[1], p[2]);
    }
    return got == showsA ? 0 : (got == showsB ? 1 : -1);
  };

  constexpr int kSwaps = 1000;
  auto state = std::make_shared<SwapState>();
  std::thread worker([state, a, b, cubes, arrows] {
    try {
      for (int i = 0; i < kSwaps; ++i) {
        const SwapSet& s = i % 2 == 0 ? *b : *a;
        cubes->setData(s.cubes, s.color);
        arrows->setData(s.starts, s.ends, s.color);
        // On only once a whole frame was drawn after the swap.
        std::unique_lock lock(state->mutex);
        const long after = state->frames + 2;
        if (!state->changed.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return state->frames >= after || state->stop; })) {
          state->failure = "no frame drawn within 60 s after swap " + std::to_string(i);
          break;
        }
        if (state->stop) break;
      }
    } catch (const std::exception& e) {
      std::scoped_lock lock(state->mutex);
      state->failure = e.what();
    }
    std::scoped_lock lock(state->mutex);
    state->done = true;
  });
  JoinOnExit joined(state, worker);

  int shown[2][2] = {{0, 0}, {0, 0}};  // [cubes, arrows][A, B]
  int torn = 0;
  for (;;) {
    {
      std::scoped_lock lock(state->mutex);
      if (state->done) break;
    }
    glClearColor(0, 0, 0, 1);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    group.render(*cam);
    const cv::Mat px = gl().readPixels();
    const int rows[2] = {6, 17};
    for (int item = 0; item < 2; ++item) {
      const int set = classify(px, rows[item]);
      if (set < 0) {
        ++torn;
      } else {
        ++shown[item][set];
      }
    }
    {
      std::scoped_lock lock(state->mutex);
      ++state->frames;
    }
    state->changed.notify_all();
  }
  worker.join();
  std::scoped_lock lock(state->mutex);
  EXPECT_EQ(state->failure, "");
  EXPECT_EQ(torn, 0) << "frames showing neither set whole";
  // Every swap was seen by at least one whole frame.
  for (int item = 0; item < 2; ++item) {
    EXPECT_GE(shown[item][0], kSwaps / 2) << "item " << item;
    EXPECT_GE(shown[item][1], kSwaps / 2) << "item " << item;
  }
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
