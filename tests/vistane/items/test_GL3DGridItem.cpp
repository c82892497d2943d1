// The 3D grid: lattices to points and quads, colours, refused lattices and
// the lock; faces and outlines drawn and the state left behind; a worker
// swapping lattices while frames are drawn.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GL3DGridItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using Grid = GL3DGridItem;

// An h x w lattice of 3 channels spanning [-half, half]^2 in the z = 0 plane,
// row 0 at +y.
cv::Mat lattice(int h, int w, double half = 1) {
  // For lattice(3, 4), point (1, 2) gets x = -1 + 2 * 2 / 3 = 1/3 and y = 1 - 2 * 1 / 2 = 0.
  cv::Mat g(h, w, CV_64FC3);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      g.at<cv::Vec3d>(i, j) = cv::Vec3d(-half + 2 * half * j / (w - 1), half - 2 * half * i / (h - 1), 0);
  return g;
}

// Flattens the indices to ints whatever their stored type, four consecutive values to a quad.
std::vector<int> quadList(const cv::Mat& q) {
  if (q.empty()) return {};
  cv::Mat i;
  q.convertTo(i, CV_32S);
  return std::vector<int>(i.begin<int>(), i.end<int>());
}

TEST(GL3DGridItem, LatticesToPointsAndQuads) {
  auto g = GLGraphicsItem::create<Grid>();
  EXPECT_EQ(g->points().rows, 0);
  EXPECT_EQ(g->quads().rows, 0);
  ASSERT_EQ(g->colors().rows, 1);
  EXPECT_EQ(g->colors().depth(), CV_16F);

  struct Case {
    int h, w;
    std::vector<int> first, last;
    // Counts index values, not quads: 4 * (h - 1) * (w - 1), so 3 x 4 gives 4 * 2 * 3 = 24.
    int rows;
  };
  // The cell at (i, j) starts at a = i * w + j and lists a, a + w, a + w + 1, a + 1. In 3 x 4 the
  // last cell is (1, 2), so a = 6 gives 6, 10, 11, 7. 4 x 3 has as many quads but other indices,
  // which catches a swapped h and w. A single row has no cells.
  for (const Case& c : {Case{3, 4, {0, 4, 5, 1}, {6, 10, 11, 7}, 24},
                        Case{2, 5, {0, 5, 6, 1}, {3, 8, 9, 4}, 16},
                        Case{1, 5, {}, {}, 0},
                        Case{4, 3, {0, 3, 4, 1}, {7, 10, 11, 8}, 24}}) {
    SCOPED_TRACE(testing::Message() << c.h << " x " << c.w);
    g->setData(lattice(c.h, c.w));
    EXPECT_EQ(g->points().rows, c.h * c.w);
    const std::vector<int> q = quadList(g->quads());
    ASSERT_EQ(static_cast<int>(q.size()), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(std::vector<int>(q.begin(), q.begin() + 4), c.first);
      EXPECT_EQ(std::vector<int>(q.end() - 4, q.end()), c.last);
    }
  }
  // The points of a three-dimensional lattice in row-major order.
  const int dims[] = {2, 2, 3};
  cv::Mat nd(3, dims, CV_32S);
  for (int k = 0; k < 12; ++k) nd.ptr<int>()[k] = k;
  g->setData(nd);
  EXPECT_EQ(cv::norm(g->points(), cv::Mat((cv::Mat_<float>(4, 3) << 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)),
                     cv::NORM_INF), 0.0);
  EXPECT_EQ(quadList(g->quads()), (std::vector<int>{0, 2, 3, 1}));
}

TEST(GL3DGridItem, ColoursAndRefusedLattices) {
  auto g = GLGraphicsItem::create<Grid>({}, Grid3DOptions{.grid = lattice(3, 4)});
  struct Case {
    cv::Mat color;
    cv::Vec4f row;
  };
  // A colour up to 10 is kept as it stands, while 11 is taken as a 0 to 255 value and becomes 11 /
  // 255, about 0.043. Three numbers get an opacity of 1.
  for (const Case& c : {Case{cv::Mat((cv::Mat_<double>(1, 3) << 255, 0, 0)), {1, 0, 0, 1}},
                        Case{cv::Mat((cv::Mat_<double>(1, 3) << 10, 0, 0)), {10, 0, 0, 1}},
                        Case{cv::Mat((cv::Mat_<double>(1, 3) << 11, 0, 0)), {11 / 255.f, 0, 0, 1}}}) {
    g->setData(std::nullopt, c.color);
    cv::Mat got;
    g->colors().convertTo(got, CV_32F);
    ASSERT_EQ(got.rows, 1);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.at<float>(0, i), c.row[i], 1e-3) << i;
  }
  EXPECT_EQ(g->points().rows, 12);
  // Per-point colours of H x W x 4, in the points' order.
  const int dims[] = {3, 4, 4};
  cv::Mat per(3, dims, CV_64F, cv::Scalar(0.5));
  // The first channel of the last point: row 2, column 3 is point 2 * 4 + 3 = 11, with four values
  // per point.
  per.ptr<double>()[11 * 4] = 0.25;
  g->setData(std::nullopt, per);
  cv::Mat rows;
  g->colors().convertTo(rows, CV_32F);
  ASSERT_EQ(rows.rows, 12);
  EXPECT_EQ(rows.at<float>(11, 0), 0.25f);
  // An empty colour matrix counts as no colour, so the twelve rows stay.
  g->setData(std::nullopt, cv::Mat());
  EXPECT_EQ(g->colors().rows, 12);

  // Not H x W x 3: refused, nothing changed, the lock free.
  const cv::Mat before = g->points().clone();
  // The third has the right height and width, so only its channel count can refuse it.
  for (const cv::Mat& bad : {cv::Mat((cv::Mat_<double>(1, 3) << 1, 2, 3)), cv::Mat(2, 6, CV_32F, cv::Scalar(1)),
                             cv::Mat(3, 4, CV_32FC4, cv::Scalar::all(1))}) {
    EXPECT_THROW(g->setData(bad), std::invalid_argument);
    // A lock still held after the throw would block the next setData or paint.
    EXPECT_TRUE(g->lockFree());
    EXPECT_EQ(cv::norm(g->points(), before, cv::NORM_INF), 0.0);
    EXPECT_EQ(g->shape(), (std::pair{3, 4}));
  }
  auto fresh = GLGraphicsItem::create<Grid>();
  EXPECT_THROW(fresh->setData(cv::Mat((cv::Mat_<double>(1, 3) << 1, 2, 3))), std::invalid_argument);
  EXPECT_TRUE(fresh->lockFree());
  fresh->setData(lattice(2, 2));
  EXPECT_EQ(fresh->points().rows, 4);
}

class GridGL : public test::OrthoGLTest {
 protected:
  // The lattices stay inside the [-2, 2] view, leaving background at (1.9, 1.9), where 0.2 reads
  // back as 0.2 * 255 = 51.
  GridGL() : OrthoGLTest({.half = 2, .background = {0.2, 0.2, 0.2, 1}}) {}
};

TEST_F(GridGL, FacesInTheColourOutlinesBlackFrameAfterFrame) {
  // 3 x 3 lattice over [-1.5, 1.5]^2: its inner grid lines at x = 0, y = 0.
  auto g = GLGraphicsItem::create<Grid>(
      {}, Grid3DOptions{.grid = lattice(3, 3, 1.5), .color = cv::Mat((cv::Mat_<double>(1, 3) << 0, 255, 0)),
                        .lineWidth = 1, .glOptions = std::string("opaque")});
  RenderGroup group{g};
  cv::Mat colours(3, 3, CV_64FC3, cv::Scalar(0, 0, 1));
  // The same item goes from one colour to per-point colours after it has been drawn, so the change
  // must reach buffers already in use.
  for (const bool perPoint : {false, true}) {
    SCOPED_TRACE(perPoint ? "per point" : "single");
    if (perPoint) g->setData(std::nullopt, colours);
    const cv::Vec4b face = perPoint ? cv::Vec4b(0, 0, 255, 255) : cv::Vec4b(0, 255, 0, 255);
    for (int f = 0; f < 2; ++f) {
      const cv::Mat px = frame(group);
      EXPECT_NO_GL_ERROR();
      // The overlay switches depth writes off; left off, the next frame's
      // clear would keep this frame's depths and hide its faces.
      test::expectEdgeOverlayUndone();
      // (0.75, 0.75) is the middle of a cell running from 0 to 1.5, clear of the outlines.
      EXPECT_EQ(at(px, 0.75, 0.75), face) << "frame " << f;
      EXPECT_EQ(at(px, -0.75, -0.75), face) << "frame " << f;
      // The outline along x = 0 crosses the middle row.
      int black = 0;
      // x = 0 falls on a pixel boundary, so the thin line may light either neighbour; one black
      // pixel of three is enough.
      for (int x = kWidth / 2 - 1; x <= kWidth / 2 + 1; ++x) {
        const cv::Vec4b p = px.at<cv::Vec4b>(kHeight / 4, x);
        black += (p[0] | p[1] | p[2]) == 0 ? 1 : 0;
      }
      EXPECT_GE(black, 1) << "frame " << f;
      EXPECT_EQ(at(px, 1.9, 1.9), cv::Vec4b(51, 51, 51, 255));
    }
  }
  // The state after the overlay.
  test::expectEdgeOverlayUndone();
  // Starting at -1 keeps a failed query from passing as the expected 0.
  GLint program = -1, vao = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  EXPECT_EQ(program, 0);
  EXPECT_EQ(vao, 0);
  GLfloat width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_EQ(width, 1.0f);

  // A second lattice of the same shape uploads no quads; an empty item no GL call.
  g->setData(lattice(3, 3, 1.0));
  // Quads depend only on the lattice's shape, so new points of the same shape leave them as
  // uploaded.
  EXPECT_FALSE(g->quadsPending());
  auto none = GLGraphicsItem::create<Grid>();
  none->initialize();
  // Counting starts after initialize, whose own GL calls do not matter here.
  test::GLCallDelta calls(kit());
  none->paint(*cam);
  EXPECT_EQ(calls.total(), 0u);
}

TEST_F(GridGL, AWorkerSwappingLatticesNeverTearsAFrame) {
  // A: red 3 x 4 over [-1, 1]^2; B: blue 5 x 6 over [-1.5, 1.5]^2.
  const cv::Mat latA = lattice(3, 4, 1.0), latB = lattice(5, 6, 1.5);
  const cv::Mat red = (cv::Mat_<double>(1, 3) << 1, 0, 0), blue = (cv::Mat_<double>(1, 3) << 0, 0, 1);
  auto g = GLGraphicsItem::create<Grid>(
      {}, Grid3DOptions{.grid = latA, .color = red, .glOptions = std::string("opaque"), .show_edge = false});
  RenderGroup group{g};
  // What each lattice looks like alone: lit pixels per colour.
  const auto counts = [&](const cv::Mat& px) {
    int r = 0, b = 0;
    for (auto it = px.begin<cv::Vec4b>(); it != px.end<cv::Vec4b>(); ++it) {
      r += (*it)[0] > 200 && (*it)[2] < 50 ? 1 : 0;
      b += (*it)[2] > 200 && (*it)[0] < 50 ? 1 : 0;
    }
    return std::pair{r, b};
  };
  const auto wholeA = counts(frame(group));
  g->setData(latB, blue);
  const auto wholeB = counts(frame(group));
  ASSERT_GT(wholeA.first, 0);
  // Makes the two reference counts differ, so a frame can be matched to one lattice only.
  ASSERT_GT(wholeB.second, wholeA.first);

  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    long frames = 0;
    bool stop = false;
    std::atomic<bool> done{false};
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, g, latA, latB, red, blue] {
    for (int i = 0; i < 1000; ++i) {
      if (i % 2 == 0) {
        g->setData(latA, red);
      } else {
        g->setData(latB, blue);
      }
      std::unique_lock lock(shared->m);
      // Read after the swap. A frame already under way may still show the old lattice and brings
      // the count to seen + 1; the next one starts after the swap, so seen + 2 guarantees that
      // each lattice is drawn whole at least once.
      const long seen = shared->frames;
      if (!shared->cv.wait_for(lock, std::chrono::seconds(60),
                               [&] { return shared->stop || shared->frames >= seen + 2; }) ||
          shared->stop) {
        return;
      }
    }
    shared->done = true;
  });
  struct Join {
    std::shared_ptr<Shared> s;
    std::thread& t;
    // Runs on every way out, since destroying a joinable thread ends the program. stop is set
    // under the mutex so that the worker cannot miss it between its check and its wait, and the
    // lock is dropped before join or the worker could never wake.
    ~Join() {
      {
        std::scoped_lock lock(s->m);
        s->stop = true;
      }
      s->cv.notify_all();
      t.join();
    }
  } join{shared, worker};
  int seenA = 0, seenB = 0, torn = 0;
  while (true) {
    const auto c = counts(frame(group));
    if (c == wholeA) {
      ++seenA;
    } else if (c == wholeB) {
      ++seenB;
    } else {
      // New points with old quads or an old colour would match neither reference count.
      ++torn;
    }
    {
      std::scoped_lock lock(shared->m);
      ++shared->frames;
    }
    shared->cv.notify_all();
    // The cap ends the loop even if the worker gave up waiting and never set done.
    if (shared->done || seenA + seenB + torn >= 5000) break;
  }
  EXPECT_EQ(torn, 0);
  // 1000 swaps alternate between the lattices, 500 each, and every swap waits for its frame.
  EXPECT_GE(seenA, 500);
  EXPECT_GE(seenB, 500);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
