// The evaluation's figures against independent computations: numpy (and
// SciPy's interpolation) on the same arrays, and hand-made scenes whose
// answer is known.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tools/evaluate/evaluation.h"
#include "tools/evaluate/metrics.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::evaluate {
namespace {

// Two dents on an awkward 233 x 157 map, one with a ring pressed out
// around it, and a little noise everywhere (pressed in and out).
cv::Mat twoDents() {
  cv::Mat depth(233, 157, CV_32F);
  cv::RNG(7).fill(depth, cv::RNG::UNIFORM, -0.01, 0.01);
  for (int y = 0; y < depth.rows; ++y) {
    for (int x = 0; x < depth.cols; ++x) {
      const double r1 = std::hypot(x - 48.3, y - 61.7), r2 = std::hypot(x - 110.6, y - 170.2);
      depth.at<float>(y, x) += static_cast<float>(0.9 * std::exp(-r1 * r1 / 180.0) - 0.05 * std::exp(-std::pow(r1 - 25, 2) / 30) +
                                                  0.4 * std::exp(-(std::pow((x - 110.6) / 9, 2) + std::pow((y - 170.2) / 14, 2))) +
                                                  0 * r2);
    }
  }
  return depth;
}

TEST(EvaluationMetrics, DepthFiguresMatchNumpy) {
  TAVIX_REQUIRE_NUMPY();
  const cv::Mat depth = twoDents();
  const std::vector<cv::Point2d> centres{{50.0, 60.0}, {112.5, 168.0}};
  test::NumpyScript py;
  py.put("depth", depth);
  py.run(R"(
d = np.load('depth.npy').astype(np.float64)
h, w = d.shape
ys, xs = np.mgrid[0:h, 0:w]
cs = [(50.0, 60.0), (112.5, 168.0)]
dist = np.stack([np.hypot(xs - cx, ys - cy) for cx, cy in cs])
labels = np.argmin(dist, axis=0)
out = [d.max(), np.argmax(d) % w, np.argmax(d) // w, d.sum() * 0.05 ** 2]
for k in range(2):
    inside = labels == k
    top = d[inside].max()
    sel = inside & (d >= 0.5 * top)
    out += [(d[sel] * xs[sel]).sum() / d[sel].sum(), (d[sel] * ys[sel]).sum() / d[sel].sum()]
sel = d >= 0.3 * d.max()
out += [(d[sel] * xs[sel]).sum() / d[sel].sum(), (d[sel] * ys[sel]).sum() / d[sel].sum()]
np.save('labels.npy', labels.astype(np.int32))
np.save('out.npy', np.array(out))
)");
  const cv::Mat want = py.get("out");
  const Peak peak = depthPeak(depth);
  EXPECT_DOUBLE_EQ(peak.value, want.at<double>(0));
  EXPECT_EQ(peak.at, cv::Point(static_cast<int>(want.at<double>(1)), static_cast<int>(want.at<double>(2))));
  EXPECT_NEAR(depthVolume(depth, 0.05), want.at<double>(3), 1e-9);
  const cv::Mat labels = nearestCentreLabels(depth.size(), centres);
  EXPECT_EQ(cv::norm(labels, py.get("labels"), cv::NORM_INF), 0.0);
  for (int k = 0; k < 2; ++k) {
    const auto c = depthCentroid(depth, labels, k);
    ASSERT_TRUE(c) << k;
    EXPECT_NEAR(c->x, want.at<double>(4 + 2 * k), 1e-9) << k;
    EXPECT_NEAR(c->y, want.at<double>(5 + 2 * k), 1e-9) << k;
  }
  const auto whole = depthCentroid(depth, cv::Mat(), 0, 0.3);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(whole->x, want.at<double>(8), 1e-9);
  EXPECT_NEAR(whole->y, want.at<double>(9), 1e-9);

  // A region with nothing pressed in has no centroid.
  const cv::Mat flat(20, 30, CV_32F, cv::Scalar(-0.1));
  EXPECT_FALSE(depthCentroid(flat, cv::Mat(), 0));
  EXPECT_THROW(depthPeak(cv::Mat(3, 3, CV_64F)), std::invalid_argument);
  EXPECT_THROW(nearestCentreLabels({3, 3}, {}), std::invalid_argument);
}

TEST(EvaluationMetrics, BilinearSamplesMatchScipy) {
  TAVIX_REQUIRE_NUMPY();
  cv::Mat field(37, 53, CV_32FC2);
  cv::RNG(11).fill(field, cv::RNG::UNIFORM, -5.0, 5.0);
  // Inside, on pixel centres, on the last row and column, and beyond every
  // edge (clamped).
  const std::vector<cv::Point2d> points{{0, 0},     {10.25, 3.5}, {52, 36},   {51.9, 35.1},
                                        {-3, 12.6}, {60, 12.6},   {25.5, -2}, {25.5, 40}};
  cv::Mat where(static_cast<int>(points.size()), 2, CV_64F);
  for (int i = 0; i < where.rows; ++i) {
    where.at<double>(i, 0) = points[i].x;
    where.at<double>(i, 1) = points[i].y;
  }
  test::NumpyScript py;
  py.put("field", field);
  py.put("where", where);
  py.run(R"(
from scipy.ndimage import map_coordinates
f = np.load('field.npy').astype(np.float64)
p = np.load('where.npy')
x = np.clip(p[:, 0], 0, f.shape[1] - 1); y = np.clip(p[:, 1], 0, f.shape[0] - 1)
out = np.stack([map_coordinates(f[:, :, c], [y, x], order=1, mode='nearest') for c in range(2)], axis=1)
np.save('out.npy', out)
)");
  const cv::Mat want = py.get("out");
  for (int i = 0; i < where.rows; ++i) {
    const cv::Vec2d got = sampleBilinear(field, points[i]);
    EXPECT_NEAR(got[0], want.at<double>(i, 0), 1e-5) << i;
    EXPECT_NEAR(got[1], want.at<double>(i, 1), 1e-5) << i;
  }
}

TEST(EvaluationMetrics, PercentilesMatchNumpy) {
  TAVIX_REQUIRE_NUMPY();
  for (int n : {1, 2, 7, 250}) {
    cv::Mat values(n, 1, CV_64F);
    cv::RNG(n).fill(values, cv::RNG::NORMAL, 0.0, 1.0);
    test::NumpyScript py;
    py.put("v", values);
    py.run("v = np.load('v.npy').ravel()\nnp.save('out.npy', np.percentile(v, [0, 10, 50, 90, 100]))");
    const cv::Mat want = py.get("out");
    const std::vector<double> v(values.begin<double>(), values.end<double>());
    const double qs[] = {0, 10, 50, 90, 100};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(percentile(v, qs[i]), want.at<double>(i), 1e-12) << n << " " << qs[i];
    EXPECT_NEAR(median(v), want.at<double>(2), 1e-12);
  }
  // A contact the depth missed counts as infinitely far off.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(percentile({inf}, 90), inf);
  EXPECT_EQ(median({1.0, inf}), inf);
  EXPECT_EQ(median({1.0, 2.0, inf}), 2.0);
  EXPECT_THROW(percentile({}, 50), std::invalid_argument);
  EXPECT_THROW(percentile({1.0}, 101), std::invalid_argument);
}

// The float16 step the engines' agreement is counted in: numpy's spacing of
// float16 values at each magnitude, normal, at a power of two, subnormal,
// zero, negative and at float16's largest value.
TEST(EvaluationMetrics, Float16StepMatchesNumpy) {
  TAVIX_REQUIRE_NUMPY();
  const std::vector<double> values{1.0,    1.5,     0.999,  2.0,       1.43,     0.03,  -0.7,
                                   1e-3,   6.1e-5,  6.2e-5, 3e-6,      0.0,      255.0, 60.0,
                                   60000., 1.0e-7,  -1e-5,  0.5000001, 1023.999, 1024.0};
  cv::Mat v(static_cast<int>(values.size()), 1, CV_64F);
  for (std::size_t i = 0; i < values.size(); ++i) v.at<double>(static_cast<int>(i)) = values[i];
  test::NumpyScript py;
  py.put("v", v);
  // The spacing at |v| once v is rounded to float16, as the engines round.
  py.run("v = np.load('v.npy').ravel()\n"
         "np.save('out.npy', np.spacing(np.abs(v).astype(np.float16)).astype(np.float64))");
  const cv::Mat want = py.get("out");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double rounded = static_cast<double>(static_cast<float>(cv::float16_t(static_cast<float>(values[i]))));
    EXPECT_EQ(float16Step(rounded), want.at<double>(static_cast<int>(i))) << values[i];
  }
}

// The force split along a normal against numpy's projection, for normals
// of any length and forces of any direction.
TEST(EvaluationMetrics, LocalFrameMatchesNumpy) {
  TAVIX_REQUIRE_NUMPY();
  cv::Mat pairs(9, 6, CV_64F);
  cv::RNG(3).fill(pairs, cv::RNG::UNIFORM, -2.0, 2.0);
  test::NumpyScript py;
  py.put("pairs", pairs);
  py.run(R"(
p = np.load('pairs.npy'); f = p[:, :3]; n = p[:, 3:] / np.linalg.norm(p[:, 3:], axis=1, keepdims=True)
along = (f * n).sum(axis=1)
np.save('out.npy', np.stack([along, np.linalg.norm(f - along[:, None] * n, axis=1)], axis=1))
)");
  const cv::Mat want = py.get("out");
  for (int i = 0; i < pairs.rows; ++i) {
    const double* p = pairs.ptr<double>(i);
    const LocalForce got = inLocalFrame({p[0], p[1], p[2]}, {p[3], p[4], p[5]});
    EXPECT_NEAR(got.normal, want.at<double>(i, 0), 1e-12) << i;
    EXPECT_NEAR(got.lateral, want.at<double>(i, 1), 1e-12) << i;
  }
  EXPECT_THROW(inLocalFrame({1, 0, 0}, {0, 0, 0}), std::invalid_argument);
}

// The marker grid of a Finger sensor (a 400 x 700 grid frame over a 320 x
// 560 rectified frame) under two contacts, one sliding: the nodes under
// each contact are those numpy finds from the same rule, and the measured
// and true shifts their means.
TEST(EvaluationMetrics, ShiftUnderContactMatchesNumpy) {
  TAVIX_REQUIRE_NUMPY();
  const cv::Size rectified(320, 560);
  const cv::Vec2d to_rect(320.0 / 400.0, 560.0 / 700.0);
  const std::vector<cv::Point2d> centres{{150.0, 200.0}, {230.0, 420.0}};
  const std::vector<double> depths{1.2, 0.6};
  const cv::Point2d shear(9.0, -4.0);
  // Truth: a flat-ish dome per contact, the first dragged by the shear
  // (stuck within 50 px of where it rested, fading outside).
  cv::Mat depth(rectified, CV_32F, cv::Scalar(0)), disp(rectified, CV_32FC2, cv::Scalar::all(0));
  for (int y = 0; y < depth.rows; ++y) {
    for (int x = 0; x < depth.cols; ++x) {
      for (int k = 0; k < 2; ++k) {
        const double r = std::hypot(x - centres[k].x, y - centres[k].y);
        depth.at<float>(y, x) = std::max(depth.at<float>(y, x), static_cast<float>(depths[k] * std::max(0.0, 1 - r * r / 3600)));
      }
      const double r0 = std::hypot(x - (centres[0].x - shear.x), y - (centres[0].y - shear.y));
      const double share = r0 <= 50 ? 1.0 : std::exp(-std::pow((r0 - 50) / 30, 2));
      disp.at<cv::Vec2f>(y, x) = {static_cast<float>(shear.x * share), static_cast<float>(shear.y * share)};
    }
  }
  // The grid: 26 x 14 nodes over 400 x 700 as the tracker lays them, moved
  // by the truth (whole pixels) plus an error of the tracker's.
  cv::Mat rest(26, 14, CV_32SC2), now(26, 14, CV_32SC2);
  for (int r = 0; r < 26; ++r) {
    for (int c = 0; c < 14; ++c) {
      const cv::Vec2i p(static_cast<int>(399.0 * (c + 1) / 15), static_cast<int>(699.0 * (r + 1) / 27));
      rest.at<cv::Vec2i>(r, c) = p;
      const cv::Vec2d d = sampleBilinear(disp, {p[0] * to_rect[0], p[1] * to_rect[1]});
      now.at<cv::Vec2i>(r, c) = {p[0] + static_cast<int>(d[0] / to_rect[0]) - (r % 3 == 0),
                                 p[1] + static_cast<int>(d[1] / to_rect[1]) + (c % 2)};
    }
  }
  test::NumpyScript py;
  py.put("depth", depth);
  py.put("disp", disp);
  py.put("rest", rest);
  py.put("now", now);
  py.run(R"(
from scipy.ndimage import map_coordinates
d = np.load('depth.npy').astype(np.float64); u = np.load('disp.npy').astype(np.float64)
rest = np.load('rest.npy').reshape(-1, 2).astype(np.float64); now = np.load('now.npy').reshape(-1, 2).astype(np.float64)
s = np.array([320 / 400, 560 / 700]); cs = np.array([[150.0, 200.0], [230.0, 420.0]]); depths = [1.2, 0.6]
def at(m, p):
    x = np.clip(p[:, 0], 0, m.shape[1] - 1); y = np.clip(p[:, 1], 0, m.shape[0] - 1)
    return map_coordinates(m, [y, x], order=1, mode='nearest')
r = rest * s
moved = np.stack([at(u[:, :, 0], r), at(u[:, :, 1], r)], axis=1)
p = r + moved
nearest = np.argmin(np.linalg.norm(p[:, None, :] - cs[None], axis=2), axis=1)
out = []
for k in range(2):
    sel = (nearest == k) & (at(d, p) >= 0.5 * depths[k])
    out += [sel.sum(), *((now[sel] - rest[sel]) * s).mean(axis=0), *moved[sel].mean(axis=0)]
np.save('out.npy', np.array(out))
)");
  const cv::Mat want = py.get("out");
  const MarkerGrid grid{now, rest, to_rect};
  for (int k = 0; k < 2; ++k) {
    const auto got = shiftUnderContact(grid, depth, disp, centres, depths, k);
    ASSERT_TRUE(got) << k;
    const double* w = want.ptr<double>(5 * k);
    EXPECT_EQ(got->nodes, static_cast<int>(w[0])) << k;
    EXPECT_GT(got->nodes, 2) << k;
    EXPECT_NEAR(got->measured[0], w[1], 1e-9) << k;
    EXPECT_NEAR(got->measured[1], w[2], 1e-9) << k;
    EXPECT_NEAR(got->truth[0], w[3], 1e-5) << k;
    EXPECT_NEAR(got->truth[1], w[4], 1e-5) << k;
  }
  // The sliding contact's gel moved by the shear, the other's not at all.
  const auto first = shiftUnderContact(grid, depth, disp, centres, depths, 0);
  EXPECT_NEAR(first->truth[0], shear.x, 1e-4);
  EXPECT_NEAR(first->truth[1], shear.y, 1e-4);

  // A contact too small for any node, and shapes that do not fit.
  const cv::Mat dot(rectified, CV_32F, cv::Scalar(0));
  EXPECT_FALSE(shiftUnderContact(grid, dot, disp, {centres[0]}, {1.0}, 0));
  EXPECT_THROW(shiftUnderContact({now, rest.rowRange(0, 3), to_rect}, depth, disp, centres, depths, 0),
               std::invalid_argument);
  EXPECT_THROW(shiftUnderContact(grid, depth, disp, centres, {1.0}, 0), std::invalid_argument);
}

// The force model's view of an image position: mirrored, scaled to the
// grid frame, and the nearest node of its rest lattice.
TEST(EvaluationMetrics, ForceModelPositions) {
  struct Case {
    cv::Point2d image;
    cv::Size depth, grid;
    cv::Point2d want;
  };
  const Case cases[] = {
      {{0, 0}, {400, 700}, {400, 700}, {399, 0}},
      {{399, 699}, {400, 700}, {400, 700}, {0, 699}},
      {{100, 280}, {320, 560}, {400, 700}, {(319 - 100) * 1.25, 350}},
  };
  for (const Case& c : cases) {
    const cv::Point2d got = forceModelPosition(c.image, c.depth, c.grid);
    EXPECT_NEAR(got.x, c.want.x, 1e-9);
    EXPECT_NEAR(got.y, c.want.y, 1e-9);
  }
  cv::Mat nodes(3, 4, CV_32FC2);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) nodes.at<cv::Vec2f>(r, c) = {c * 10.0f, r * 20.0f};
  }
  EXPECT_EQ(nearestNode(nodes, {14, 31}), cv::Point(1, 2));
  EXPECT_EQ(nearestNode(nodes, {-50, -50}), cv::Point(0, 0));
  EXPECT_EQ(nearestNode(nodes, {26, 9}), cv::Point(3, 0));
}

// A scene judged against itself scores no error; a depth at half scale,
// moved and with shifts missing, scores what it is.
TEST(EvaluationMetrics, SceneScores) {
  const cv::Size size(160, 240);
  Scene scene;
  scene.frame = 17;
  scene.pure_press = false;
  scene.contacts = {{{60.0, 100.0}, 1.0, {12.0, 0.0}}};
  SceneMaps truth;
  truth.depth_mm = cv::Mat(size, CV_32F, cv::Scalar(0));
  cv::circle(truth.depth_mm, {60, 100}, 30, cv::Scalar(0.5), cv::FILLED);
  cv::circle(truth.depth_mm, {60, 100}, 12, cv::Scalar(1.0), cv::FILLED);
  truth.displacement_px = cv::Mat(size, CV_32FC2, cv::Scalar(12.0, 0.0));
  cv::Mat rest(5, 4, CV_32FC2);
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 4; ++c) rest.at<cv::Vec2f>(r, c) = {20.0f + 40 * c, 20.0f + 40 * r};
  }
  // The nodes resting at (20, 100) and (60, 100), now 12 px on, lie in the
  // contact's deeper part.
  Estimate exact{truth.depth_mm.clone(), cv::Mat(), rest + cv::Scalar(12, 0), rest, {0, 0, -2, 0, 0, 0}};
  const SceneScore same = scoreScene(scene, truth, exact, {1, 1}, {});
  ASSERT_TRUE(same.peak_error);
  EXPECT_EQ(*same.peak_error, 0.0);
  EXPECT_EQ(*same.volume_error, 0.0);
  ASSERT_EQ(same.centroid_px.size(), 1u);
  EXPECT_EQ(same.centroid_px[0], 0.0);
  ASSERT_EQ(same.shift_error.size(), 1u);
  EXPECT_EQ(same.shift_error[0], 0.0);
  EXPECT_EQ(same.force, 2.0);
  EXPECT_FALSE(same.lateral_share);

  // (Copies share their maps: each estimate below gets maps of its own.)
  Estimate off = exact;
  cv::Mat moved = cv::Mat::zeros(size, CV_32F);
  truth.depth_mm(cv::Rect(0, 0, 157, 236)).copyTo(moved(cv::Rect(3, 4, 157, 236)));
  off.depth = cv::Mat(0.5 * moved);
  off.marker = cv::Mat(rest + cv::Scalar(6, 0));
  const SceneScore half = scoreScene(scene, truth, off, {1, 1}, {});
  EXPECT_DOUBLE_EQ(*half.peak_error, -0.5);
  EXPECT_NEAR(*half.volume_error, -0.5, 1e-6);
  EXPECT_NEAR(half.centroid_px[0], 5.0, 1e-9);
  EXPECT_DOUBLE_EQ(half.shift_error[0], 0.5);

  // No depth at all where the contact is: as far off as can be.
  Estimate blind = exact;
  blind.depth = cv::Mat(cv::Mat::zeros(size, CV_32F));
  EXPECT_EQ(scoreScene(scene, truth, blind, {1, 1}, {}).centroid_px[0], std::numeric_limits<double>::infinity());

  // A pure press: the resultant split along the normal the force model has
  // at the contact.
  scene.pure_press = true;
  Estimate pressed = exact;
  pressed.resultant = {0.3, 0.0, -1.0, 0, 0, 0};
  const SceneScore pure = scoreScene(scene, truth, pressed, {1, 1}, [](cv::Point2d) { return cv::Vec3d(0, 0, 2); });
  EXPECT_NEAR(*pure.lateral_share, 0.3, 1e-12);

  // A rest scene has forces and peaks, no errors.
  Scene rest_scene;
  rest_scene.rest = true;
  const SceneScore at_rest = scoreScene(rest_scene, truth, exact, {1, 1}, {});
  EXPECT_FALSE(at_rest.peak_error);
  EXPECT_TRUE(at_rest.centroid_px.empty());
  EXPECT_EQ(at_rest.peak_mm, 1.0);

  Estimate small = exact;
  small.depth = cv::Mat(cv::Mat::zeros(10, 10, CV_32F));
  EXPECT_THROW_MSG(scoreScene(scene, truth, small, {1, 1}, {}), std::invalid_argument,
                   "frame 17: the sensor's Depth is 10 x 10, the truth 160 x 240");
}

// Inside each contact, the profile's error and where a sphere's map is
// highest, against numpy: the truth two dents, the estimate the same dents
// warped (deeper at one side, its top moved) with noise; the second contact
// a cone (no apex judged), the frame cutting the first's edge.
TEST(EvaluationMetrics, ProfileAndApexMatchNumpy) {
  TAVIX_REQUIRE_NUMPY();
  const cv::Mat truth = twoDents();
  cv::Mat estimate(truth.size(), CV_32F);
  cv::RNG(11).fill(estimate, cv::RNG::NORMAL, 0.0, 0.01);
  for (int y = 0; y < truth.rows; ++y) {
    for (int x = 0; x < truth.cols; ++x) {
      const double tilt = 1.0 + 0.004 * (x - 48.3);
      const double r1 = std::hypot(x - 56.0, y - 56.0);
      estimate.at<float>(y, x) +=
          static_cast<float>(truth.at<float>(y, x) * tilt + 0.5 * std::exp(-r1 * r1 / 20.0));
    }
  }
  Scene scene;
  scene.frame = 5;
  scene.contacts = {{{48.3, 61.7}, 0.9, {0, 0}, "sphere"}, {{110.6, 170.2}, 0.4, {0, 0}, "cone"}};
  SceneMaps maps{truth, cv::Mat(truth.size(), CV_32FC2, cv::Scalar(0, 0))};
  const DepthScore got = scoreDepth(scene, maps, estimate, "Depth");
  test::NumpyScript py;
  py.put("t", truth);
  py.put("e", estimate);
  py.run(R"(
t = np.load('t.npy').astype(np.float64)
e = np.load('e.npy').astype(np.float64)
h, w = t.shape
ys, xs = np.mgrid[0:h, 0:w]
cs = [(48.3, 61.7), (110.6, 170.2)]
labels = np.argmin(np.stack([np.hypot(xs - cx, ys - cy) for cx, cy in cs]), axis=0)
out = []
for k in range(2):
    region = labels == k
    deep = t[region].max()
    inside = region & (t >= 0.5 * deep)
    out.append(np.sqrt(((e - t)[inside] ** 2).mean()) / deep)
region = labels == 0
at_t = np.unravel_index(np.argmax(np.where(region, t, -np.inf)), t.shape)
at_e = np.unravel_index(np.argmax(np.where(region, e, -np.inf)), t.shape)
out.append(np.hypot(at_t[0] - at_e[0], at_t[1] - at_e[1]))
np.save('out.npy', np.array(out))
)");
  const cv::Mat want = py.get("out");
  ASSERT_EQ(got.profile_rms.size(), 2u);
  EXPECT_NEAR(got.profile_rms[0], want.at<double>(0), 1e-9);
  EXPECT_NEAR(got.profile_rms[1], want.at<double>(1), 1e-9);
  ASSERT_EQ(got.apex_px.size(), 1u);  // the cone has no apex to judge
  EXPECT_NEAR(got.apex_px[0], want.at<double>(2), 1e-12);
  EXPECT_GT(got.apex_px[0], 5.0);  // the added bump moved the top

  // A map with nothing where the sphere is: its top is nowhere.
  const DepthScore blind = scoreDepth(scene, maps, cv::Mat::zeros(truth.size(), CV_32F), "FineDepth");
  EXPECT_EQ(blind.apex_px.at(0), std::numeric_limits<double>::infinity());
  EXPECT_GE(blind.profile_rms.at(0), 0.5);  // the truth there is at least half its depth
  EXPECT_THROW_MSG(scoreDepth(scene, maps, cv::Mat::zeros(10, 10, CV_32F), "CoarseDepth"), std::invalid_argument,
                   "frame 5: the sensor's CoarseDepth is 10 x 10, the truth 157 x 233");
}

// The targets' figures over a type's recordings, worked out by hand: drift
// pairs and drifted rest frames, a static hold, a recording on another
// lattice whose coarse depth once reads nothing, the recording drifted
// beyond training (whose figures stay apart from the drift's and whose
// canonical press is not counted again), and each path's own figures.
TEST(EvaluationMetrics, TargetsOverTheConditions) {
  auto scene = [](const char* condition, bool rest, double peak, double force) {
    SceneScore s;
    s.condition = condition;
    s.rest = rest;
    s.peak_mm = peak;
    s.force = force;
    s.true_peak_mm = rest ? 0.0 : 1.0;
    return s;
  };
  auto paths = [](SceneScore s, double fine_error, double coarse_error) {
    if (s.peak_error) {
      s.fine = DepthScore{};
      s.fine->peak_error = fine_error;
      s.fine->peak_mm = s.true_peak_mm * (1 + fine_error);
      s.coarse = DepthScore{};
      s.coarse->peak_error = coarse_error;
      s.coarse->peak_mm = s.true_peak_mm * (1 + coarse_error);
    }
    return s;
  };
  RunScores main{"trained", Engine::Onnx, "Orvo", {}};
  SceneScore canonical = scene("base", false, 1.0, 2.0);
  canonical.canonical = true;
  canonical.peak_error = 0.0;
  main.scenes.push_back(paths(canonical, 0.2, -0.2));
  for (double e : {-0.1, 0.05, 0.3}) {
    SceneScore s = scene("base", false, 1 + e, 1.0);
    s.peak_error = e;
    s.profile_rms = {0.1 + e};
    s.apex_px = {3 + 10 * e};
    main.scenes.push_back(paths(s, e + 0.1, e - 0.1));
  }
  // A shallow press of the set and one of the shallow condition; one deeper
  // than kShallowMm of that condition does not count.
  for (auto [condition, depth, e] : {std::tuple{"base", 0.4, -0.25}, std::tuple{"shallow", 0.3, 0.15},
                                     std::tuple{"shallow", 0.7, 0.9}}) {
    SceneScore s = scene(condition, false, depth * (1 + e), 0.5);
    s.true_peak_mm = depth;
    s.peak_error = e;
    main.scenes.push_back(s);
  }
  // Drift: two pairs (peaks 1.0 -> 1.05, 0.8 -> 0.7; |F| 1.0 -> 1.1, 0.5 ->
  // 0.48) and two rest frames. A third pair, a press 0.07 mm deep read at
  // next to nothing clean (0.002 mm, |F| 1e-4), is below the floor every
  // relative figure has: its 250-fold change under drift is no figure.
  const double pairs[3][5] = {{1.0, 1.05, 1.0, 1.1, 1.0}, {0.8, 0.7, 0.5, 0.48, 1.0},
                              {0.002, 0.5, 1e-4, 40, 0.07}};
  for (int p = 0; p < 3; ++p) {
    for (int d = 0; d < 2; ++d) {
      SceneScore s = scene("drift", false, pairs[p][d], pairs[p][2 + d]);
      s.true_peak_mm = pairs[p][4];
      s.pair = p;
      s.drifted = d == 1;
      main.scenes.push_back(s);
    }
  }
  for (auto [peak, force] : {std::pair{0.01, 0.1}, std::pair{0.04, 0.3}}) {
    SceneScore s = scene("drift", true, peak, force);
    s.drifted = true;
    main.scenes.push_back(s);
  }
  // A hold of three frames.
  for (auto [peak, force] : {std::pair{1.0, 2.0}, std::pair{1.02, 2.1}, std::pair{0.98, 1.9}}) {
    SceneScore s = scene("hold", false, peak, force);
    s.hold = 0;
    main.scenes.push_back(s);
  }
  RunScores lattice{"trained", Engine::Onnx, "Orvo", {}, "lattice_1"};
  for (double coarse : {-0.2, 0.1, -1.0}) {
    SceneScore s = scene("lattice", false, 1.0, 1.0);
    s.peak_error = 0.0;
    lattice.scenes.push_back(paths(s, 0.0, coarse));
  }
  // Beyond training: the canonical press again (its |F| scales this
  // recording's rest forces), pairs numbered as the drift's are (peaks 1.0
  // -> 1.5, 0.9 -> 0.6; |F| 1.0 -> 3.0, 2.0 -> 1.0), a rest frame.
  RunScores beyond{"trained", Engine::Onnx, "Orvo", {}, kBeyondVariant};
  SceneScore beyond_canonical = canonical;
  beyond_canonical.force = 4.0;
  beyond_canonical.peak_error = 0.5;  // would move every base figure were it counted again
  beyond.scenes.push_back(paths(beyond_canonical, 0.5, 0.5));
  const double beyond_pairs[2][4] = {{1.0, 1.5, 1.0, 3.0}, {0.9, 0.6, 2.0, 1.0}};
  for (int p = 0; p < 2; ++p) {
    for (int d = 0; d < 2; ++d) {
      SceneScore s = scene("beyond", false, beyond_pairs[p][d], beyond_pairs[p][2 + d]);
      s.pair = p;
      s.drifted = d == 1;
      beyond.scenes.push_back(s);
    }
  }
  SceneScore beyond_rest = scene("beyond", true, 0.3, 2.0);
  beyond_rest.drifted = true;
  beyond.scenes.push_back(beyond_rest);

  const TargetSummary t = summariseTargets({&main, &lattice, &beyond});
  const PathFigures& blend = t.paths[0];
  const PathFigures& fine = t.paths[1];
  const PathFigures& coarse = t.paths[2];
  // The set's four presses of at least the floor, and the shallow one.
  EXPECT_DOUBLE_EQ(*blend.median, 0.1);  // 0, 0.05, 0.1, 0.25, 0.3
  EXPECT_DOUBLE_EQ(*blend.bias, 0.0);     // -0.25, -0.1, 0, 0.05, 0.3
  EXPECT_DOUBLE_EQ(*fine.bias, 0.175);    // 0, 0.15, 0.2, 0.4: the shallow press gave no paths
  EXPECT_DOUBLE_EQ(*coarse.bias, -0.125); // -0.2, -0.2, -0.05, 0.2
  EXPECT_DOUBLE_EQ(*blend.shallow_median, 0.2);  // 0.25, 0.15
  EXPECT_EQ(blend.shallow, 2);
  EXPECT_DOUBLE_EQ(*blend.profile_median, 0.15);  // 0, 0.15, 0.4
  EXPECT_DOUBLE_EQ(*blend.apex_median, 3.5);
  EXPECT_DOUBLE_EQ(*blend.drift_rest_max_mm, 0.04);
  EXPECT_DOUBLE_EQ(*t.drift_rest_force_max, 0.15);  // 0.3 over the canonical 2.0
  EXPECT_DOUBLE_EQ(*blend.drift_change_max, 0.125);
  EXPECT_NEAR(*t.drift_force_change_max, 0.1, 1e-12);
  EXPECT_EQ(t.drift_pairs, 2);
  EXPECT_EQ(t.drift_rests, 2);
  EXPECT_DOUBLE_EQ(*blend.beyond_rest_max_mm, 0.3);
  EXPECT_DOUBLE_EQ(*t.beyond_rest_force_max, 0.5);  // 2.0 over its own canonical 4.0
  EXPECT_DOUBLE_EQ(*blend.beyond_change_max, 0.5);
  EXPECT_DOUBLE_EQ(*t.beyond_force_change_max, 2.0);
  EXPECT_EQ(t.beyond_pairs, 2);
  EXPECT_EQ(t.beyond_rests, 1);
  EXPECT_FALSE(fine.beyond_change_max);  // the pairs gave no paths
  EXPECT_NEAR(*blend.hold_spread_max, std::sqrt(0.0008 / 3), 1e-12);
  EXPECT_NEAR(*t.hold_force_spread_max, std::sqrt(0.02 / 3) / 2.0, 1e-12);
  EXPECT_EQ(t.holds, 1);
  EXPECT_DOUBLE_EQ(*coarse.lattice_bias, -0.2);
  EXPECT_EQ(t.lattice_pressed, 3);
  EXPECT_EQ(t.lattice_zero, 1);
  EXPECT_DOUBLE_EQ(*fine.lattice_bias, 0.0);

  // Without the recording beyond training, no figure beyond it and every
  // other figure as it was.
  const TargetSummary without = summariseTargets({&main, &lattice});
  EXPECT_FALSE(without.paths[0].beyond_rest_max_mm);
  EXPECT_FALSE(without.paths[0].beyond_change_max);
  EXPECT_FALSE(without.beyond_rest_force_max);
  EXPECT_EQ(without.beyond_pairs, 0);
  EXPECT_EQ(without.paths[0].median, blend.median);
  EXPECT_EQ(without.paths[0].bias, blend.bias);
  EXPECT_EQ(without.paths[1].bias, fine.bias);
  EXPECT_EQ(without.drift_force_change_max, t.drift_force_change_max);

  // The table puts the figures beyond training beside the drift's, marked
  // against no target where the drift's own are.
  Report report;
  report.runs = {main, lattice, beyond};
  EvalSet set;
  const std::string md = markdownReport(set, report);
  for (const char* cells : {"| – / – / 0.040 ✗ | 15.0 % ✗ | – / – / 12.5 % ✗ | ",
                            " (2) | – / – / 0.300 | 50.0 % | – / – / 50.0 % | 200.0 % (2) | "}) {
    EXPECT_NE(md.find(cells), std::string::npos) << cells << "\nin\n" << md;
  }
  EXPECT_NE(md.find("beyond training: rest depth peak max, mm"), std::string::npos);
  EXPECT_NE(md.find("exposure 20-25 %, white balance 8-10 % per channel either way, a 6-7.5 % ramp"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("exposure 16-20 %, white balance 6.5-8 % per channel either way, a 5-6 % ramp"),
            std::string::npos)
      << md;
}

// The summary pools scenes as the table shows them: rest forces over each
// run's own canonical press.
TEST(EvaluationMetrics, SummaryPoolsRuns) {
  auto scene = [](bool rest, bool canonical, double force, std::optional<double> peak) {
    SceneScore s;
    s.rest = rest;
    s.canonical = canonical;
    s.force = force;
    s.peak_error = peak;
    s.peak_mm = rest ? force / 100 : 1.0;
    return s;
  };
  RunScores a{"x", Engine::Onnx, "Orvo", {scene(false, true, 2.0, -0.1), scene(true, false, 0.2, {}),
                                          scene(false, false, 1.0, 0.3)}};
  RunScores b{"x", Engine::Onnx, "Finger", {scene(false, true, 4.0, 0.2), scene(true, false, 0.2, {}),
                                            scene(true, false, 1.2, {})}};
  const Summary s = summarise({&a, &b});
  EXPECT_EQ(s.scenes, 6);
  EXPECT_EQ(s.pressed, 3);
  EXPECT_EQ(s.rest, 3);
  EXPECT_DOUBLE_EQ(*s.peak_error_median, 0.2);
  EXPECT_DOUBLE_EQ(*s.peak_bias, 0.2);
  EXPECT_DOUBLE_EQ(*s.rest_force_max, 0.3);    // 1.2 / 4
  EXPECT_DOUBLE_EQ(*s.rest_force_median, 0.1); // 0.2 / 2, 0.2 / 4, 1.2 / 4
  EXPECT_DOUBLE_EQ(*s.rest_peak_max_mm, 0.012);
  EXPECT_FALSE(s.shift_error_median);

  RunScores dead{"x", Engine::Torch, "Orvo", {scene(false, true, 0.0, 0.0), scene(true, false, 0.1, {})}};
  EXPECT_THROW_MSG(summarise({&dead}), std::runtime_error,
                   "x networks, torch engine, Orvo: the canonical press gives no force");
}

// The table's rows: one per type and one over all types, a missing figure
// as a dash, a contact the depth missed as infinity (which a median over two
// contacts keeps), the engines' agreement, and the truth's forces with the
// rest forces against the true press (none for a type whose true press is
// unknown).
TEST(EvaluationMetrics, TableRows) {
  auto scene = [](bool rest, double force, double peak_mm, std::optional<double> peak_error,
                  std::vector<double> centroid, std::optional<double> volume, std::optional<double> lateral) {
    SceneScore s;
    s.rest = rest;
    s.canonical = !rest;
    s.pure_press = !rest;
    s.force = force;
    s.peak_mm = peak_mm;
    s.peak_error = peak_error;
    s.centroid_px = std::move(centroid);
    s.volume_error = volume;
    s.lateral_share = lateral;
    return s;
  };
  Report report;
  report.runs.push_back({"trained", Engine::Onnx, "Orvo",
                         {scene(false, 2.0, 0.9, -0.1, {1.5}, 0.05, 0.1), scene(true, 0.1, 0.02, {}, {}, {}, {})}});
  report.runs.push_back(
      {"trained", Engine::Onnx, "Finger",
       {scene(false, 4.0, 1.3, 0.3, {std::numeric_limits<double>::infinity()}, -0.2, {}),
        scene(true, 0.2, 0.04, {}, {}, {}, {})}});
  report.agreements.push_back(
      {"trained", "Orvo", Engine::Onnx, Engine::Torch, 2, 0.0004, 1.02, 1, 1, 3, 0.001, 0.5, 0.5, 1.25});
  report.truth_forces.push_back({"Orvo", 4.0, {0.02, 0.04}});
  report.truth_forces.push_back({"Finger", std::nullopt, {}});
  EvalSet set;
  for (const char* type : {"Orvo", "Finger"}) {
    TypeSet t;
    t.type = type;
    t.scenes = {{}, {}};
    set.types.push_back(std::move(t));
  }
  const std::string md = markdownReport(set, report);
  for (const char* row : {
           "Evaluated on the held-out set: 4 scenes (Orvo 2, Finger 2), each type's canonical press included.\n",
           // A figure past its target is marked.
           "\n| trained | onnx | Orvo | 1 / 1 | 10.0 % ✗ / 10.0 % | -10.0 % | 1.5 | 5.0 % | – (0) | 0.020 / 0.020 | "
           "5.0 % / 5.0 % | 0.10 / 0.10 (1) |\n",
           "\n| trained | onnx | Finger | 1 / 1 | 30.0 % ✗ / 30.0 % ✗ | +30.0 % | ∞ ✗ | 20.0 % | – (0) | 0.040 ✗ / "
           "0.040 | 5.0 % / 5.0 % | – / – (0) |\n",
           "\n| trained | onnx | **all** | 2 / 2 | 20.0 % ✗ / 28.0 % ✗ | +10.0 % | ∞ ✗ | 12.5 % | – (0) | 0.040 ✗ / "
           "0.030 | 5.0 % / 5.0 % | 0.10 / 0.10 (1) |\n",
           // The targets' table: the blend's figures, no path's (the scenes
           // give none), nothing of the conditions.
           "\n| trained | onnx | Finger | – / – / 30.0 % ✗ | – / – / 30.0 % ✗ | – / – / +30.0 % | – / – / 30.0 % ✗ | "
           "– / – / – | – / – / – | – / – / – | – | – / – / – | – (0) | – / – / – | – | – / – / – | – (0) | "
           "– / – / – | – (0) | – | – / – / – |\n",
           "\n| trained | Orvo | 2 | 0, 0.00 | 0, 0.00 | 0.0004 (1.02) | 1 | 1 (3) | 0.1 % | 0.50 / 0.50 / 1.25 |\n",
           "\n| Orvo | 4 | 2 | 0.03 / 0.04 / 0.04 |\n| Finger | – | 0 | – |\n| **all** | | 2 | 0.03 / 0.04 / 0.04 |\n",
           "\n| trained | onnx | Orvo | 2.5 % / 2.5 % |\n| trained | onnx | Finger | – / – |\n"
           "| trained | onnx | **all** | 2.5 % / 2.5 % |\n"}) {
    EXPECT_NE(md.find(row), std::string::npos) << row << "\nin\n" << md;
  }
}

// The table by what pressed: each path's median signed peak error per kind
// over the presses of one contact on the main recordings, the kinds
// training shows in its order and any other after them, the spread over the
// trained kinds only. What it must leave out (two contacts, a hold, a
// drifted frame, a rest, another lattice's recording, a frame the set does
// not know) carries errors that would move every median it touched.
TEST(EvaluationMetrics, KindTableSplitsEachPathByWhatPressed) {
  EvalSet set;
  auto contact = [](const char* kind) {
    ContactTruth c;
    c.kind = kind;
    c.depth_mm = 0.8;
    return c;
  };
  auto press = [](int frame, std::optional<double> fine, std::optional<double> coarse, double blend) {
    SceneScore s;
    s.frame = frame;
    s.peak_error = blend;
    if (fine) s.fine.emplace().peak_error = fine;
    if (coarse) s.coarse.emplace().peak_error = coarse;
    return s;
  };
  // Orvo: frames 2-4 cones, 5-6 flat punches, 7 a ring, 8 two contacts, 9 a
  // hold, 10 drifted, 11 a rest; Finger: frame 2 a cone.
  TypeSet orvo;
  orvo.type = "Orvo";
  const std::vector<const char*> kinds = {"cone", "cone", "cone", "flat_punch", "flat_punch", "ring",
                                          "cone", "cone", "cone", "cone"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    Scene scene;
    scene.frame = static_cast<int>(i) + 2;
    scene.contacts = {contact(kinds[i])};
    if (scene.frame == 8) scene.contacts.push_back(contact("sphere"));
    orvo.scenes.push_back(scene);
  }
  TypeSet lattice = orvo;
  lattice.variant = "lattice_1";
  TypeSet finger;
  finger.type = "Finger";
  finger.scenes = {orvo.scenes.front()};
  set.types = {orvo, lattice, finger};

  const double far = 9.0;
  RunScores main{"trained", Engine::Onnx, "Orvo",
                 {press(2, -0.2, -0.40, -0.3), press(3, -0.1, -0.30, -0.2), press(4, 0.05, -0.35, -0.1),
                  press(5, 0.1, 0.20, 0.15), press(6, 0.2, 0.30, 0.25), press(7, -0.3, {}, -0.3),
                  press(8, far, far, far), press(9, far, far, far), press(10, far, far, far), press(11, far, far, far),
                  press(40, far, far, far)}};
  main.scenes[7].hold = 0;
  main.scenes[8].drifted = true;
  main.scenes[9].rest = true;
  RunScores other{"trained", Engine::Onnx, "Orvo", {press(2, far, far, far)}, "lattice_1"};
  RunScores second{"trained", Engine::Onnx, "Finger", {press(2, -0.25, -0.45, -0.35)}};
  Report report;
  report.runs = {main, other, second};
  const std::string md = markdownReport(set, report);

  std::vector<std::string> header = {"networks", "engine", "path"};
  for (const synth::Indenter k : synth::indenterKinds(synth::Split::Train)) header.emplace_back(synth::name(k));
  header.emplace_back("ring (never trained)");
  header.emplace_back("spread");
  std::string head = "|";
  for (const std::string& h : header) head += " " + h + " |";
  ASSERT_NE(md.find(head + "\n"), std::string::npos) << head << "\nin\n" << md;

  // Cone medians over frames 2-4 and Finger's 2; flat punch over 5-6.
  const std::map<std::string, std::map<std::string, std::string>> cells = {
      {"fine", {{"cone", "-15.0 % (4)"}, {"flat_punch", "+15.0 % (2)"}, {"ring (never trained)", "-30.0 % (1)"},
                {"spread", "30.0 points"}}},
      {"coarse", {{"cone", "-37.5 % (4)"}, {"flat_punch", "+25.0 % (2)"}, {"ring (never trained)", "–"},
                  {"spread", "62.5 points"}}},
      {"blend", {{"cone", "-25.0 % (4)"}, {"flat_punch", "+20.0 % (2)"}, {"ring (never trained)", "-30.0 % (1)"},
                 {"spread", "45.0 points"}}},
  };
  for (const auto& [path, want] : cells) {
    SCOPED_TRACE(path);
    const std::string start = "| trained | onnx | " + path + " |";
    const auto at = md.find(start, md.find(head));
    ASSERT_NE(at, std::string::npos) << md;
    std::vector<std::string> row;
    std::stringstream line(md.substr(at, md.find('\n', at) - at));
    std::string cell;
    std::getline(line, cell, '|');
    while (std::getline(line, cell, '|')) {
      const auto a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      if (a != std::string::npos) row.push_back(cell.substr(a, b - a + 1));
    }
    ASSERT_EQ(row.size(), header.size()) << md.substr(at, 300);
    for (std::size_t i = 3; i < header.size(); ++i) {
      const auto w = want.find(header[i]);
      EXPECT_EQ(row[i], w == want.end() ? "–" : w->second) << header[i];
    }
  }

  // Scores of frames the set does not hold: no kind to put them under, no table.
  EvalSet bare;
  bare.types = {TypeSet{}};
  bare.types.front().type = "Orvo";
  Report plain;
  plain.runs = {RunScores{"trained", Engine::Onnx, "Orvo", {press(2, 0.1, 0.1, 0.1)}}};
  EXPECT_EQ(markdownReport(bare, plain).find("by what pressed"), std::string::npos);
}

// Every scene's score as CSV, read back by Python's csv module: a row per
// scene in the runs' order, each figure in full, several contacts joined
// by ';', a figure not judged left empty.
TEST(EvaluationMetrics, ScoresCsvHoldsEveryScene) {
  SceneScore press;
  press.frame = 7;
  press.canonical = true;
  press.pure_press = true;
  press.true_peak_mm = 1.25;
  press.peak_mm = 1.1875;
  press.peak_error = -0.05;
  press.volume_error = 0.125;
  press.centroid_px = {1.5, std::numeric_limits<double>::infinity()};
  press.shift_error = {0.0625};
  press.force = 3.5;
  press.lateral_share = 0.25;
  press.condition = "drift";
  press.pair = 3;
  press.profile_rms = {0.125};
  press.fine = DepthScore{};
  press.fine->peak_mm = 1.5;
  press.fine->peak_error = 0.2;
  SceneScore rest;
  rest.frame = 8;
  rest.rest = true;
  rest.peak_mm = 0.001;
  rest.force = 0.01;
  Report report;
  report.runs.push_back({"trained", Engine::Npu, "Orvo", {press, rest}});
  report.runs.push_back({"analytic", Engine::Torch, "Finger", {rest}});
  test::TempDir dir;
  dir.write("scores.csv", scoresCsv(report));
  const std::string got = test::runPython(R"(
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline='')))
for r in rows:
    print('|'.join(f'{k}={r[k]}' for k in ('networks', 'engine', 'type', 'frame', 'canonical', 'rest', 'pure_press',
          'true_peak_mm', 'peak_mm', 'peak_error', 'volume_error', 'centroid_px', 'shift_error', 'force',
          'lateral_share', 'variant', 'condition', 'pair', 'hold', 'drifted', 'profile_rms', 'apex_px',
          'fine_peak_mm', 'fine_peak_error', 'coarse_peak_mm', 'coarse_peak_error')))
)", {(dir.path() / "scores.csv").string()});
  EXPECT_EQ(got,
            "networks=trained|engine=npu|type=Orvo|frame=7|canonical=1|rest=0|pure_press=1|true_peak_mm=1.25|"
            "peak_mm=1.1875|peak_error=-0.05|volume_error=0.125|centroid_px=1.5;inf|shift_error=0.0625|force=3.5|"
            "lateral_share=0.25|variant=|condition=drift|pair=3|hold=-1|drifted=0|profile_rms=0.125|apex_px=|"
            "fine_peak_mm=1.5|fine_peak_error=0.2|coarse_peak_mm=|coarse_peak_error=\n"
            "networks=trained|engine=npu|type=Orvo|frame=8|canonical=0|rest=1|pure_press=0|true_peak_mm=0|"
            "peak_mm=0.001|peak_error=|volume_error=|centroid_px=|shift_error=|force=0.01|lateral_share=|variant=|"
            "condition=base|pair=-1|hold=-1|drifted=0|profile_rms=|apex_px=|fine_peak_mm=|fine_peak_error=|"
            "coarse_peak_mm=|coarse_peak_error=\n"
            "networks=analytic|engine=torch|type=Finger|frame=8|canonical=0|rest=1|pure_press=0|true_peak_mm=0|"
            "peak_mm=0.001|peak_error=|volume_error=|centroid_px=|shift_error=|force=0.01|lateral_share=|variant=|"
            "condition=base|pair=-1|hold=-1|drifted=0|profile_rms=|apex_px=|fine_peak_mm=|fine_peak_error=|"
            "coarse_peak_mm=|coarse_peak_error=\n");
}

}  // namespace
}  // namespace tavixsdk::evaluate
