// The trainer (tools/train): its targets read back through the graph's own
// steps (the marker tracker, the crop and resize of the coarse depth, the
// resize of the fine depth), its loss falling on a fixed batch, its weights
// files read by the kit and by the tensor library's Python, and the
// committed weights.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/torchconf/general.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tools/train/evaluate.h"
#include "tools/train/targets.h"
#include "tools/train/trainer.h"
#include "tools/train/util.h"
#include "tavix_train_paths.h"

namespace tavixsdk::train {
namespace {

namespace fs = std::filesystem;
const fs::path kDescriptions = TAVIX_TRAIN_DESCRIPTIONS;
const fs::path kWeights = TAVIX_TRAIN_WEIGHTS;

// The rectified frames of the sensor types (each also the tracker's frame).
const std::vector<cv::Size> kFrames = {{400, 700}, {400, 600}, {320, 560}};

// A rest-position displacement field: a steep affine part plus a stuck
// contact's Gaussian shear off the centre, steep enough that reading it at
// the wrong place by a few pixels shows.
cv::Vec2d field(cv::Point2d p, cv::Size frame) {
  const double cx = 0.7 * frame.width, cy = 0.3 * frame.height;
  const double g = std::exp(-((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy)) / (2 * 30.0 * 30.0));
  return {0.06 * (p.x - frame.width / 2.0) + 3.3 + 15.0 * g, -0.045 * (p.y - frame.height / 2.0) - 2.6 - 9.0 * g};
}

TEST(TrainTargets, TheTrackerReadsEachNodesTrueDisplacement) {
  for (const cv::Size frame : kFrames) {
    SCOPED_TRACE(::testing::Message() << frame);
    const cv::Mat target =
        flowTarget([&](cv::Point2d p) { return field(p, frame); }, cv::Mat::zeros(frame, CV_32F), kInferSize, frame);
    ASSERT_EQ(target.size(), kInferSize);
    // The graph's reading: crop 4, channels 0 and 1, the tracker's update.
    const cv::Mat inner = target(cv::Range(4, target.rows - 4), cv::Range(4, target.cols - 4));
    cv::Mat motion(inner.size(), CV_32FC2);
    const int from_to[] = {0, 0, 1, 1};
    cv::mixChannels(&inner, 1, &motion, 1, from_to, 2);
    tavixInfer::FlowTracker tracker(frame);
    const cv::Mat grid = tracker.update(motion);
    const cv::Mat init = tracker.grid_init();
    int judged = 0;
    for (int r = 0; r < grid.rows; ++r) {
      for (int c = 0; c < grid.cols; ++c) {
        const cv::Vec2i p0 = init.at<cv::Vec2i>(r, c), p1 = grid.at<cv::Vec2i>(r, c);
        const cv::Vec2d truth = field({double(p0[0]), double(p0[1])}, frame);
        for (int k = 0; k < 2; ++k) {
          // The tracker truncates toward zero what the map holds: it reads
          // the truth rounded to the nearest whole pixel, but for values
          // within the bilinear steps' rounding of a half.
          const double fraction = std::abs(truth[k]) - std::floor(std::abs(truth[k]));
          if (std::abs(fraction - 0.5) < 0.02) continue;
          ++judged;
          EXPECT_EQ(p1[k] - p0[k], std::round(truth[k])) << "node " << r << "," << c << ", truth " << truth[k];
        }
      }
    }
    EXPECT_GT(judged, grid.rows * grid.cols);
  }
}

TEST(TrainTargets, TheMotionTruncatedIsTheNearestWholePixel) {
  // px, what the tracker's truncation makes of the map's value.
  const std::pair<double, int> cases[] = {{0.0, 0},   {0.2, 0},   {-0.49, 0}, {0.5, 1},    {-0.5, -1},
                                          {0.51, 1},  {1.49, 1},  {1.5, 2},   {-1.51, -2}, {7.3, 7},
                                          {-7.7, -8}, {19.5, 20}, {-0.05, 0}};
  for (const auto& [px, whole] : cases) {
    EXPECT_EQ(static_cast<int>(std::trunc(truncatedToNearest(px))), whole) << px;
  }
  // Continuous through zero: a rest frame's noise moves the map a little.
  EXPECT_NEAR(truncatedToNearest(1e-3), 2e-3, 1e-12);
  EXPECT_NEAR(truncatedToNearest(-1e-3), -2e-3, 1e-12);
}

// A depth bump (1 mm, Gaussian) at an off-centre, off-pixel place.
cv::Mat bump(cv::Size frame, cv::Point2d at) {
  cv::Mat d(frame, CV_32F);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const double r2 = (x - at.x) * (x - at.x) + (y - at.y) * (y - at.y);
      d.at<float>(y, x) = static_cast<float>(std::exp(-r2 / (2 * 20.0 * 20.0)));
    }
  }
  return d;
}

// The centre of a map's upper half (values above half its peak), weighted
// by the values: a symmetric bump's centre wherever the samples fall.
cv::Point2d centreOf(const cv::Mat& m, double* peak) {
  cv::minMaxLoc(m, nullptr, peak);
  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) {
      const double v = m.at<float>(y, x);
      if (v <= 0.5 * *peak) continue;
      sw += v;
      sx += v * x;
      sy += v * y;
    }
  }
  return {sx / sw, sy / sw};
}

TEST(TrainTargets, BothDepthMapsLandInPlaceAfterTheGraphsResize) {
  for (const cv::Size frame : kFrames) {
    SCOPED_TRACE(::testing::Message() << frame);
    const cv::Point2d at(0.85 * frame.width + 0.37, 0.12 * frame.height + 0.61);
    const cv::Mat depth = bump(frame, at);
    // The fine map: resized whole.
    const cv::Mat fine = tavixInterface::convertOriginSize(fineDepthTarget(depth, kInferSize), frame);
    // The coarse map: channel 2, cropped by 3, resized.
    const cv::Mat flow = flowTarget([](cv::Point2d) { return cv::Vec2d(0, 0); }, depth, kInferSize, frame);
    cv::Mat coarse;
    cv::extractChannel(flow(cv::Range(3, flow.rows - 3), cv::Range(3, flow.cols - 3)), coarse, 2);
    coarse = tavixInterface::convertOriginSize(coarse, frame);
    for (const auto& [name, map] : {std::pair{"fine", fine}, std::pair{"coarse", coarse}}) {
      double value = 0;
      const cv::Point2d p = centreOf(map, &value);
      EXPECT_LT(cv::norm(p - at), 0.5) << name << " centre at " << p << ", true " << at;
      EXPECT_NEAR(value, 1.0, 0.02) << name;
    }
    // Motion is zero where nothing moves.
    cv::Mat motion;
    cv::extractChannel(flow, motion, 0);
    EXPECT_EQ(cv::countNonZero(motion), 0);
  }
}

// The coarse depth in the fine map's layout, blended with a fine map and
// resized as the graph resizes the fine map, gives what the graph's blend
// of the two resized maps gives: the blend the depth network learns is the
// graph's Depth, pixel for pixel, at both networks' sizes.
TEST(TrainTargets, TheCoarseDepthInTheFineLayoutBlendsAsTheGraphBlends) {
  for (const cv::Size frame : kFrames) {
    for (const cv::Size size : {kInferSize, kCombinedSize}) {
      SCOPED_TRACE(::testing::Message() << frame << " at " << size);
      const cv::Mat fine_truth = bump(frame, {0.31 * frame.width + 0.2, 0.58 * frame.height + 0.7});
      const cv::Mat coarse_truth = 0.6 * bump(frame, {0.36 * frame.width - 0.4, 0.52 * frame.height + 0.3});
      const cv::Mat fine = fineDepthTarget(fine_truth, size);
      const cv::Mat flow =
          flowTarget([](cv::Point2d) { return cv::Vec2d(0, 0); }, coarse_truth, size, frame);
      const double f = 0.65;
      const cv::Mat learnt = tavixInterface::convertOriginSize(f * fine + (1 - f) * coarseInFineLayout(flow, frame),
                                                               frame);
      cv::Mat coarse;
      cv::extractChannel(flow(cv::Range(3, flow.rows - 3), cv::Range(3, flow.cols - 3)), coarse, 2);
      const cv::Mat graph = f * tavixInterface::convertOriginSize(fine, frame) +
                            (1 - f) * tavixInterface::convertOriginSize(coarse, frame);
      // The two differ by the second linear interpolation only (a few
      // thousandths of the 1 mm bumps, whose slopes reach 0.03 mm / px).
      EXPECT_LT(cv::norm(learnt, graph, cv::NORM_INF), 0.004);
    }
  }
}

// A fixed batch whose inputs and targets are smooth, deterministic patterns
// with one rest sample.
std::pair<torch::Tensor, torch::Tensor> fixedBatch(const std::string& kind) {
  const std::int64_t in = kind == "flow" ? 2 : 3, out = kind == "depth" ? 1 : 3;
  auto ramp = [](std::int64_t b, std::int64_t c) {
    const auto y = torch::linspace(0, 1, 240).view({240, 1}), x = torch::linspace(0, 1, 144).view({1, 144});
    return 0.4 + 0.3 * torch::sin(6.0 * x * (c + 1) + 4.0 * y + static_cast<double>(b));
  };
  std::vector<torch::Tensor> xs, ts;
  for (std::int64_t b = 0; b < 3; ++b) {
    std::vector<torch::Tensor> xc, tc;
    for (std::int64_t c = 0; c < in; ++c) xc.push_back(kind == "flow" ? (ramp(b, c) > 0.55).to(torch::kFloat32) : ramp(b, c));
    for (std::int64_t c = 0; c < out; ++c) tc.push_back(b == 2 ? torch::zeros({240, 144}) : 0.2 * ramp(b + 1, c));
    xs.push_back(torch::stack(xc));
    ts.push_back(torch::stack(tc));
  }
  return {torch::stack(xs), torch::stack(ts)};
}

TEST(TrainLoop, AFewStepsLowerTheLossOnAFixedBatch) {
  torch::manual_seed(7);
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind);
    auto net = buildNetwork(kDescriptions, kind);
    const auto [x, t] = fixedBatch(kind);
    const auto rest = torch::tensor({false, false, true});
    torch::optim::Adam opt(net->parameters(), torch::optim::AdamOptions(3e-3));
    double first = 0, last = 0;
    for (int step = 0; step < 8; ++step) {
      opt.zero_grad();
      const auto l = loss(kind, run(*net, kind, x), t, rest);
      ASSERT_TRUE(std::isfinite(l.item<double>()));
      if (step == 0) first = l.item<double>();
      last = l.item<double>();
      l.backward();
      opt.step();
    }
    EXPECT_LT(last, 0.8 * first);
  }
}

// The depth and flow networks' data of a few scenes (one of them shown at
// rest) is the same value for value whether one worker or several render
// and derive it: each scene draws from its own seed and goes through the
// diff network on its own.
TEST(TrainData, ScenesGiveTheSameDataWhateverTheThreadCount) {
  torch::manual_seed(11);
  auto diff = buildNetwork(kDescriptions, "diff");
  const synth::GelType gel = synth::gelType("Quillon");
  constexpr std::uint64_t kFirst = 1;  // scene 3 of 1..5 is shown at rest
  const std::vector<DerivedFrame> one = renderDerived(*diff, gel, kFirst, 5, 1);
  ASSERT_EQ(one.size(), 5u);
  EXPECT_TRUE(one[2].frame.rest);
  // Scenes 1 and 5 are filmed twice (1 shows nothing touching): the same
  // depth, the dots a little elsewhere, other noise.
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(bool(one[i].twin), hasTwin(kFirst + i)) << i;
  const DerivedFrame& pressed = one[4];
  ASSERT_TRUE(pressed.twin);
  ASSERT_FALSE(pressed.frame.rest);
  EXPECT_EQ(cv::norm(pressed.twin->frame.depth, pressed.frame.depth, cv::NORM_INF), 0.0);
  cv::Mat coarse, twin_coarse;
  cv::extractChannel(pressed.frame.flow, coarse, 2);
  cv::extractChannel(pressed.twin->frame.flow, twin_coarse, 2);
  EXPECT_EQ(cv::norm(coarse, twin_coarse, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(pressed.twin->frame.reference, pressed.frame.reference, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(pressed.twin->frame.image, pressed.frame.image, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(pressed.twin->frame.flow, pressed.frame.flow, cv::NORM_INF), 0.0);
  for (const int threads : {3, 5}) {
    SCOPED_TRACE(threads);
    const std::vector<DerivedFrame> many = renderDerived(*diff, gel, kFirst, 5, threads);
    ASSERT_EQ(many.size(), one.size());
    // Every scene, and the twin of the one that has it.
    std::vector<std::pair<const DerivedFrame*, const DerivedFrame*>> frames;
    for (std::size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(bool(one[i].twin), bool(many[i].twin)) << i;
      frames.emplace_back(&one[i], &many[i]);
      if (one[i].twin) frames.emplace_back(one[i].twin.get(), many[i].twin.get());
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const DerivedFrame &a = *frames[i].first, &b = *frames[i].second;
      EXPECT_EQ(a.frame.rest, b.frame.rest);
      for (const auto& [name, x, y] :
           {std::tuple<const char*, const cv::Mat&, const cv::Mat&>{"image", a.frame.image, b.frame.image},
            {"reference", a.frame.reference, b.frame.reference},
            {"marker free", a.frame.marker_free, b.frame.marker_free},
            {"depth", a.frame.depth, b.frame.depth},
            {"flow", a.frame.flow, b.frame.flow},
            {"enhanced", a.derived.enhanced, b.derived.enhanced},
            {"mask", a.derived.mask, b.derived.mask},
            {"reference mask", a.derived.ref_mask, b.derived.ref_mask}}) {
        ASSERT_EQ(x.size(), y.size()) << name;
        ASSERT_EQ(x.type(), y.type()) << name;
        ASSERT_FALSE(x.empty()) << name;
        EXPECT_EQ(cv::norm(x, y, cv::NORM_INF), 0.0) << name;
      }
    }
  }
}

// Every twin films its scene again with noise of its own and the same
// reference; every other one after the light has moved as well, by as much
// as training's range: the drifted twin is what teaches a press to read the
// same whatever the gain, the still one what teaches it to hold.
TEST(TrainData, TwinsFilmTheirSceneAgainStillOrUnderMovedLight) {
  const synth::GelType gel = synth::gelType("OrvoB");
  int still = 0, drifted = 0;
  for (std::uint64_t i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    if (!hasTwin(i)) {
      EXPECT_FALSE(twinUnderDrift(i));
      continue;
    }
    const synth::Scene s = trainingScene(gel, i);
    const synth::Scene t = twinScene(s, i);
    EXPECT_EQ(t.seed, s.seed);
    EXPECT_EQ(t.noise_draw, s.noise_draw + 1);
    EXPECT_EQ(t.reference.exposure, s.reference.exposure);
    EXPECT_EQ(t.reference.white_balance, s.reference.white_balance);
    EXPECT_EQ(t.reference.ramp, s.reference.ramp);
    EXPECT_EQ(t.lattice.has_value(), s.lattice.has_value());
    ASSERT_EQ(t.contacts.size(), s.contacts.size());
    for (std::size_t c = 0; c < s.contacts.size(); ++c) {
      EXPECT_EQ(t.contacts[c].centre_px, s.contacts[c].centre_px);
      EXPECT_EQ(t.contacts[c].depth_mm, s.contacts[c].depth_mm);
    }
    const bool moved = t.camera.exposure != s.camera.exposure || t.camera.white_balance != s.camera.white_balance ||
                       t.camera.ramp != s.camera.ramp;
    EXPECT_EQ(moved, twinUnderDrift(i));
    (twinUnderDrift(i) ? drifted : still) += 1;
  }
  EXPECT_EQ(still, 8);
  EXPECT_EQ(drifted, 8);
}

// The depth and flow data of a few scenes hold each twin right after its
// scene, at the same places in both: the twins point at each other, share
// the truth and the rest flag, and differ in what the networks read. The
// coarse depth beside each depth sample is the one its own flow sample
// gives, a twin's its own.
TEST(TrainData, TheDepthDataHoldsTheTwinsWhereTheFlowDataDoes) {
  torch::manual_seed(13);
  auto diff = buildNetwork(kDescriptions, "diff");
  auto flow = buildNetwork(kDescriptions, "flow");
  flow->eval();
  const synth::GelType gel = synth::gelType("Finger");
  constexpr std::uint64_t kFirst = 4;  // scenes 5 and 9 have twins, 5's under moved light
  constexpr int kCount = 6;
  Dataset depth, flow_data;
  derivedData(*diff, gel, kFirst, kCount, 2, kInferSize, depth, flow_data);
  const std::vector<DerivedFrame> frames = renderDerived(*diff, gel, kFirst, kCount, 1);
  ASSERT_EQ(depth.size(), kCount + 2);
  ASSERT_EQ(flow_data.size(), depth.size());
  EXPECT_EQ(depth.twin, flow_data.twin);
  const std::vector<std::int64_t> want_twin = {-1, 2, 1, -1, -1, -1, 7, 6};
  EXPECT_EQ(depth.twin, want_twin);
  // Sample by sample, the frame it was made of.
  std::vector<const DerivedFrame*> made;
  for (const DerivedFrame& f : frames) {
    made.push_back(&f);
    if (f.twin) made.push_back(f.twin.get());
  }
  ASSERT_EQ(made.size(), static_cast<std::size_t>(depth.size()));
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    const auto at = static_cast<std::int64_t>(i);
    EXPECT_TRUE(torch::equal(depth.input[at].to(torch::kFloat32), chw(made[i]->derived.enhanced)));
    EXPECT_TRUE(torch::equal(depth.target[at], chw(made[i]->frame.depth).to(torch::kHalf)));
    EXPECT_EQ(depth.rest[at].item<bool>(), made[i]->frame.rest);
  }
  for (const auto& [a, b] : {std::pair<std::int64_t, std::int64_t>{1, 2}, {6, 7}}) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(torch::equal(depth.target[a], depth.target[b]));
    EXPECT_EQ(depth.rest[a].item<bool>(), depth.rest[b].item<bool>());
    EXPECT_GT((depth.input[a] - depth.input[b]).abs().max().item<double>(), 0.0);
  }
  // Under moved light the whole enhanced image shifts, far more than noise.
  const auto change = [&](std::int64_t a) {
    return (depth.input[a].to(torch::kFloat32) - depth.input[a + 1].to(torch::kFloat32)).abs().mean().item<double>();
  };
  EXPECT_GT(change(1), 2.0 * change(6));

  const Dataset with = withCoarse(depth, flow_data, *flow, gel.rectified);
  ASSERT_EQ(with.size(), depth.size());
  EXPECT_EQ(with.twin, depth.twin);
  ASSERT_EQ(with.target.size(1), 2);
  for (std::int64_t i = 0; i < with.size(); ++i) {
    SCOPED_TRACE(i);
    torch::NoGradGuard no_grad;
    const torch::Tensor one = run(*flow, "flow", flow_data.input.narrow(0, i, 1).to(torch::kFloat32));
    const torch::Tensor coarse = chw(coarseInFineLayout(hwc(one[0]), gel.rectified)).to(torch::kHalf);
    EXPECT_LT((with.target[i][1] - coarse[0]).abs().max().item<double>(), 2e-3);
    EXPECT_TRUE(torch::equal(with.target[i][0], depth.target[i][0]));
  }
  // Data of other scenes than the depth data's is refused.
  Dataset fewer = flow_data;
  fewer.twin.back() = -1;
  fewer.twin[static_cast<std::size_t>(depth.size() - 2)] = -1;
  EXPECT_THROW(withCoarse(depth, fewer, *flow, gel.rectified), std::logic_error);
}

// Every batch: its share of rest frames first, then one pair of twins that
// are twins in the data (across the parts of a joined dataset too), then
// presses; over many batches every pair is drawn.
TEST(TrainData, TheSamplerKeepsTwinsTogether) {
  auto part = [](const std::vector<bool>& rest, const std::vector<std::int64_t>& twin) {
    Dataset d;
    d.rest = torch::zeros({static_cast<std::int64_t>(rest.size())}, torch::kBool);
    for (std::size_t i = 0; i < rest.size(); ++i) d.rest[static_cast<std::int64_t>(i)] = static_cast<bool>(rest[i]);
    d.twin = twin;
    return d;
  };
  const Dataset a = part({false, false, true, false, false, false, true}, {1, 0, -1, -1, 5, 4, -1});
  const Dataset b = part({true, false, false, false, false}, {-1, 3, -1, 1, -1});
  const Dataset all = Dataset::concat({&a, &b});
  const std::vector<std::int64_t> want = {1, 0, -1, -1, 5, 4, -1, -1, 10, -1, 8, -1};
  ASSERT_EQ(all.twin, want);
  std::map<std::int64_t, int> drawn;
  for (const int batch : {8, 3}) {
    SCOPED_TRACE(batch);
    Sampler sampler(all, batch, 5);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (int step = 0; step < 300; ++step) {
      const std::vector<std::int64_t> idx = sampler.next(pairs);
      ASSERT_EQ(static_cast<int>(idx.size()), batch);
      const int n_rest = std::max(1, batch / 4);
      for (int i = 0; i < n_rest; ++i) EXPECT_TRUE(all.rest[idx[static_cast<std::size_t>(i)]].item<bool>());
      ASSERT_EQ(pairs.size(), 1u);
      const auto [p, q] = pairs.front();
      EXPECT_EQ(p, n_rest);
      EXPECT_EQ(q, n_rest + 1);
      const std::int64_t x = idx[static_cast<std::size_t>(p)], y = idx[static_cast<std::size_t>(q)];
      EXPECT_EQ(all.twin[static_cast<std::size_t>(x)], y);
      EXPECT_EQ(all.twin[static_cast<std::size_t>(y)], x);
      ++drawn[std::min(x, y)];
    }
  }
  EXPECT_EQ(drawn.size(), 3u);
  for (const std::int64_t first : {0, 4, 8}) EXPECT_GT(drawn[first], 100) << first;
  // A dataset without twins gives batches without pairs.
  Sampler plain(part({true, false, false}, {-1, -1, -1}), 8, 1);
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  EXPECT_EQ(plain.next(pairs).size(), 8u);
  EXPECT_TRUE(pairs.empty());
}

TEST(TrainLoss, RestFramesArePenalisedForTheirHighestValue) {
  // Two outputs of equal mean error on a rest frame: the one with a single
  // spike costs more than the evenly spread one.
  const auto target = torch::zeros({1, 1, 240, 144});
  const auto rest = torch::tensor({true});
  const auto even = torch::full({1, 1, 240, 144}, 0.001);
  auto spike = torch::zeros({1, 1, 240, 144});
  spike.view({-1})[0] = 0.001 * 240 * 144;
  EXPECT_GT(loss("depth", spike, target, rest).item<double>(), loss("depth", even, target, rest).item<double>());
  // Away from rest the same spike is only its mean error.
  const auto press = torch::tensor({false});
  EXPECT_NEAR(loss("depth", spike, target, press).item<double>(), loss("depth", even, target, press).item<double>(),
              1e-6);
}

TEST(TrainLoss, PixelsBelowZeroLearnWhereTheTruthIsAboveAndCostNothingWhereItIsZero) {
  // The training form's depth before the shipped ReLU: one pixel pressed
  // (truth 0.5 mm) read as -0.2, one untouched read as -0.3, one untouched
  // read as +0.1.
  for (const std::string kind : {"depth", "flow"}) {
    SCOPED_TRACE(kind);
    const std::int64_t channels = kind == "flow" ? 3 : 1, d = channels - 1;
    auto out = torch::zeros({1, channels, 240, 144});
    auto target = torch::zeros({1, channels, 240, 144});
    out[0][d][10][20] = -0.2;
    target[0][d][10][20] = 0.5;
    out[0][d][100][50] = -0.3;
    out[0][d][200][7] = 0.1;
    out.requires_grad_(true);
    loss(kind, out, target, torch::tensor({false})).backward();
    const auto g = out.grad();
    EXPECT_LT(g[0][d][10][20].item<double>(), 0.0) << "the pressed pixel must be pushed up";
    EXPECT_EQ(g[0][d][100][50].item<double>(), 0.0) << "below zero where the truth is zero costs nothing";
    EXPECT_GT(g[0][d][200][7].item<double>(), 0.0) << "above zero where the truth is zero is pushed down";
  }
}

TEST(TrainLoss, MarkerFreeErrorsOnPressedGelWeighMore) {
  // The same error of one grey level on one pixel, on untouched and on
  // pressed gel (the target's fourth channel), and with no such channel.
  auto target = torch::full({1, 3, 240, 144}, 0.5);
  auto out = target.clone();
  out[0][1][33][71] += 1.0 / 255;
  const auto flat = loss("diff", out, target, torch::tensor({false})).item<double>();
  auto marked = torch::cat({target, torch::zeros({1, 1, 240, 144})}, 1);
  EXPECT_NEAR(loss("diff", out, marked, torch::tensor({false})).item<double>(), flat, 1e-9);
  marked[0][3][33][71] = 1.0;
  EXPECT_NEAR(loss("diff", out, marked, torch::tensor({false})).item<double>(), 5 * flat, 1e-9);
}

TEST(TrainLoss, WithTheCoarseDepthTheMapAndTheBlendCountAlike) {
  // A press whose coarse depth reads half the truth. The true map costs
  // what its blend (at fineness 0.6: 0.8 of the truth) is off by, and is
  // pushed up under the contact; the map that makes up for the coarse
  // depth's error (the blend then true) costs its own error in full: a blend
  // right only by cancellation is no cheaper than a right map.
  auto truth = torch::zeros({1, 1, 240, 144});
  truth.narrow(2, 100, 20).narrow(3, 60, 20).fill_(0.8);
  const auto coarse = 0.5 * truth;
  const auto rest = torch::tensor({false});
  const double f = 0.6;
  const auto target = torch::cat({truth, coarse}, 1);
  auto exact = truth.clone().requires_grad_(true);
  const auto on_truth = loss("depth", exact, target, rest, f);
  on_truth.backward();
  EXPECT_LT(exact.grad()[0][0][110][70].item<double>(), 0.0);
  EXPECT_NEAR(on_truth.item<double>(), loss("depth", 0.8 * truth, truth, rest).item<double>(), 1e-5);
  const auto blending = (truth - (1 - f) * coarse) / f;
  EXPECT_NEAR(loss("depth", blending, target, rest, f).item<double>(),
              loss("depth", blending, truth, rest).item<double>(), 1e-5);
  EXPECT_GT(loss("depth", blending, target, rest, f).item<double>(), 0.5 * on_truth.item<double>());
  // Without the coarse channel the true map costs nothing.
  EXPECT_NEAR(loss("depth", truth, truth, rest).item<double>(), 0.0, 1e-9);
}

// Twins (one scene filmed twice) that read differently cost more than the
// same two readings of two scenes; twins that read alike cost nothing more;
// for the flow network only the coarse depth counts (the twins' dots lie
// apart, their motion rightly differs).
TEST(TrainLoss, TwinsMustReadAlike) {
  auto truth = torch::zeros({2, 1, 240, 144});
  truth.narrow(2, 100, 30).narrow(3, 50, 30).fill_(0.6);
  const auto rest = torch::tensor({false, false});
  auto out = truth.clone();
  out[1] *= 1.1;
  const std::vector<std::pair<std::int64_t, std::int64_t>> twins{{0, 1}};
  EXPECT_GT(loss("depth", out, truth, rest, 1.0, twins).item<double>(),
            loss("depth", out, truth, rest).item<double>() + 0.01);
  EXPECT_NEAR(loss("depth", truth, truth, rest, 1.0, twins).item<double>(), 0.0, 1e-9);
  auto flow_truth = torch::zeros({2, 3, 240, 144});
  flow_truth.narrow(1, 2, 1).copy_(truth);
  auto moved = flow_truth.clone();
  moved[1][0] += 1.0 / 60;
  EXPECT_NEAR(loss("flow", moved, flow_truth, rest, 1.0, twins).item<double>(),
              loss("flow", moved, flow_truth, rest).item<double>(), 1e-6);
  auto deeper = flow_truth.clone();
  deeper[1][2] *= 1.1;
  EXPECT_GT(loss("flow", deeper, flow_truth, rest, 1.0, twins).item<double>(),
            loss("flow", deeper, flow_truth, rest).item<double>() + 0.01);

  // With the coarse depth beside the truth, the twins' blends must agree
  // too: twins whose maps and coarse depths are alike cost nothing more,
  // and the more one twin's coarse depth (or map) reads off, the more the
  // pair costs beyond what each costs alone.
  const double f = 0.6;
  auto twinsOff = [&](double map_gain, double coarse_gain) {
    auto coarse = 0.7 * truth.clone();
    coarse[1] *= coarse_gain;
    auto map = truth.clone();
    map[1] *= map_gain;
    const auto target = torch::cat({truth, coarse}, 1);
    return loss("depth", map, target, rest, f, twins).item<double>() - loss("depth", map, target, rest, f).item<double>();
  };
  EXPECT_NEAR(twinsOff(1.0, 1.0), 0.0, 1e-6);
  double last = 0;
  for (const auto& [map_gain, coarse_gain] :
       {std::pair{1.0, 1.05}, {1.0, 1.1}, {1.0, 1.2}, {1.1, 1.2}}) {
    SCOPED_TRACE(::testing::Message() << map_gain << " " << coarse_gain);
    const double extra = twinsOff(map_gain, coarse_gain);
    EXPECT_GT(extra, last + 1e-3);
    last = extra;
  }
}

TEST(TrainForm, TheTrainingFormHoldsTheShippedNetworksParametersAndLearnsItsOutput) {
  torch::manual_seed(5);
  test::TempDir dir;
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind);
    auto training = buildNetwork(kDescriptions, kind, Form::Training);
    auto file = buildNetwork(kDescriptions, kind);
    const auto a = torchconf::state_dict(*training), b = torchconf::state_dict(*file);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first);
      EXPECT_EQ(a[i].second.sizes(), b[i].second.sizes()) << a[i].first;
    }
    // Statistics of a batch, then the file the stores are built from, read
    // back into the shipped form, beside the trainer's own copy.
    run(*training, kind, fixedBatch(kind).first);
    const fs::path path = dir.path() / (kind + ".pth");
    saveWeights(*training, path);
    file->load(path, "cpu");
    file->eval();
    const auto copy = shippedCopy(kDescriptions, kind, *training);
    training->eval();
    torch::NoGradGuard no_grad;
    // Inputs far from the batch's, so that some outputs fall below zero.
    const auto x = 3.0 * fixedBatch(kind).first - 1.0;
    const auto raw = run(*training, kind, x), want = run(*file, kind, x);
    EXPECT_TRUE(torch::allclose(run(*copy, kind, x), want, 1e-6, 1e-7));
    if (kind == "diff") {
      EXPECT_TRUE(torch::allclose(raw, want, 1e-5, 1e-6));
      continue;
    }
    const std::int64_t d = raw.size(1) - 1;  // the depth channel
    EXPECT_LT(raw.narrow(1, d, 1).min().item<double>(), 0.0) << "the training form must keep values below zero";
    EXPECT_GE(want.narrow(1, d, 1).min().item<double>(), 0.0);
    // What the loss sees of the depth (clipped at 0) against the shipped
    // map: the same for depth, whose ReLU comes last; for flow's coarse
    // depth, clipped before the last upsampling, never less, and the same
    // wherever a quarter-resolution neighbourhood is all above or all below
    // zero, which most of the map is.
    const auto seen = torch::relu(raw.narrow(1, d, 1)), shipped = want.narrow(1, d, 1);
    if (kind == "depth") {
      EXPECT_TRUE(torch::allclose(seen, shipped, 1e-5, 1e-6));
    } else {
      EXPECT_TRUE(torch::allclose(raw.narrow(1, 0, 2), want.narrow(1, 0, 2), 1e-5, 1e-6)) << "motion";
      EXPECT_GE((shipped - seen).min().item<double>(), -1e-5);
      EXPECT_GT(((shipped - seen).abs() < 1e-5).to(torch::kFloat32).mean().item<double>(), 0.5);
    }
  }
}

// The output scale fitted after training must move the depth map it names
// and nothing else, in both forms and at both sizes: a factor that reached
// the motion, or missed the last ReLU's homogeneity, would change what the
// figures judged.
TEST(TrainWeights, ScalingADepthOutputScalesThatMapAlone) {
  torch::manual_seed(13);
  torch::NoGradGuard no_grad;
  for (const cv::Size size : {kInferSize, kCombinedSize}) {
    for (const std::string kind : {"depth", "flow"}) {
      for (const Form form : {Form::Training, Form::Shipped}) {
        SCOPED_TRACE(kind + " " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                     (form == Form::Training ? " training" : " shipped"));
        auto net = buildNetwork(kDescriptions, kind, form, size);
        net->eval();
        auto x = torch::rand({2, kind == "flow" ? 2 : 3, size.height, size.width});
        if (kind == "flow") x = (x > 0.6).to(torch::kFloat32);
        const auto before = run(*net, kind, x);
        constexpr double kFactor = 1.37;
        scaleDepthOutput(*net, kind, kFactor);
        const auto after = run(*net, kind, x);
        const std::int64_t d = before.size(1) - 1;
        ASSERT_GT(before.narrow(1, d, 1).abs().max().item<double>(), 0.0);
        EXPECT_TRUE(torch::allclose(after.narrow(1, d, 1), kFactor * before.narrow(1, d, 1), 1e-5, 1e-7));
        if (kind == "flow") {
          EXPECT_TRUE(torch::equal(after.narrow(1, 0, 2), before.narrow(1, 0, 2)));
        }
      }
    }
  }
  auto depth = buildNetwork(kDescriptions, "depth");
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(scaleDepthOutput(*depth, "depth", bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(scaleDepthOutput(*buildNetwork(kDescriptions, "diff"), "diff", 1.1), std::invalid_argument);
  // A depth network is no flow network: its layers do not hold the coarse depth.
  EXPECT_THROW(scaleDepthOutput(*depth, "flow", 1.1), std::logic_error);
}

TEST(TrainWeights, SavedWeightsLoadBackInTheKitAndInPythonTorch) {
  torch::manual_seed(11);
  test::TempDir dir;
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind);
    auto net = buildNetwork(kDescriptions, kind);
    toChannelsLast(*net);  // the trainer's layout: the file must not depend on it
    // Batch statistics that differ from the initial ones.
    run(*net, kind, fixedBatch(kind).first);
    const fs::path path = dir.path() / (kind + ".pth");
    saveWeights(*net, path);

    auto back = buildNetwork(kDescriptions, kind);
    back->load(path, "cpu");
    const auto a = torchconf::state_dict(*net), b = torchconf::state_dict(*back);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first);
      EXPECT_TRUE(a[i].second.equal(b[i].second)) << a[i].first;
    }

    if (!test::NumpyScript::available()) continue;
    test::NumpyScript py;
    fs::copy_file(path, py.dir() / "w.pth");
    py.run(R"(
import sys, torch
sd = torch.load(sys.argv[1] + '/w.pth', weights_only=True)
with open(sys.argv[1] + '/names.txt', 'w') as f:
    for i, (k, v) in enumerate(sd.items()):
        f.write(f'{k} {str(v.dtype)} {" ".join(str(s) for s in v.shape)}\n')
        np.save(f'{sys.argv[1]}/t{i}.npy', v.reshape(-1).double().numpy())
)");
    std::ifstream names(py.dir() / "names.txt");
    std::string line;
    std::size_t i = 0;
    for (; std::getline(names, line); ++i) {
      ASSERT_LT(i, a.size());
      std::istringstream words(line);
      std::string name, dtype;
      words >> name >> dtype;
      EXPECT_EQ(name, a[i].first);
      EXPECT_EQ(dtype, a[i].second.scalar_type() == torch::kLong ? "torch.int64" : "torch.float32") << name;
      std::vector<std::int64_t> shape;
      for (std::int64_t s; words >> s;) shape.push_back(s);
      EXPECT_EQ(shape, a[i].second.sizes().vec()) << name;
      const cv::Mat values = py.get("t" + std::to_string(i));
      const auto mine = a[i].second.contiguous().view({-1}).to(torch::kFloat64);
      ASSERT_EQ(values.total(), static_cast<std::size_t>(mine.numel())) << name;
      EXPECT_TRUE(torch::from_blob(const_cast<double*>(values.ptr<double>()), {mine.numel()}, torch::kFloat64)
                      .equal(mine))
          << name;
    }
    EXPECT_EQ(i, a.size());
  }
}

TEST(TrainWeights, CommittedWeightsLoadAndGiveFiniteMapsOfTheGraphsShapes) {
  // Until the first `make train` has written its weights there is nothing
  // to check; once there are weights, every type's every network must be.
  if (!fs::exists(kWeights)) GTEST_SKIP() << kWeights << " does not exist yet (make train writes it)";
  for (const auto& type : synth::gelTypeNames()) {
    for (const cv::Size size : {kInferSize, kCombinedSize}) {
      for (const auto& kind : kinds()) {
        SCOPED_TRACE(type + "/" + weightsFile("", "", kind, size).filename().string());
        const fs::path path = weightsFile(kWeights, type, kind, size);
        ASSERT_TRUE(fs::exists(path));
        auto net = buildNetwork(kDescriptions, kind, Form::Shipped, size);
        net->load(path, "cpu");
        net->eval();
        net->fuse();  // the stores' inference form
        torch::NoGradGuard no_grad;
        const std::int64_t in = kind == "flow" ? 2 : 3, out = kind == "depth" ? 1 : 3, h = size.height,
                           w = size.width;
        const auto x =
            kind == "flow" ? (torch::rand({1, in, h, w}) > 0.8).to(torch::kFloat32) : torch::rand({1, in, h, w});
        const auto y = run(*net, kind, x);
        EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{1, out, h, w}));
        EXPECT_TRUE(torch::isfinite(y).all().item<bool>());
      }
    }
  }
}

// The report's rest frames under drift: the validation scenes with their
// contacts taken away before the drift is applied, scored through the
// whole chain. With the light as the reference's the committed networks
// read nothing; a press the drift puts back reads as one, so what is
// scored is what the drift gives, not the scene as drawn.
// Presses with known peak ratios (estimate / truth); rests and scenes the
// figures do not judge by their peak must not count.
ValidationScore pressScore(double fine_ratio, double coarse_ratio) {
  ValidationScore v;
  v.score.true_peak_mm = 0.8;
  v.score.peak_error = 0.5 * (fine_ratio + coarse_ratio) - 1.0;
  v.fine_error = fine_ratio - 1.0;
  v.coarse_error = coarse_ratio - 1.0;
  return v;
}

TEST(TrainReport, OutputScalesPutEachPathsMedianPeakOnTheTruth) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, double>> presses;  // (fine, coarse) ratios
    double fine_median, coarse_median;
    bool fitted_fine, fitted_coarse;
  };
  std::vector<std::pair<double, double>> shallow, few, lost;
  // 25 presses, shuffled; fine 0.70 ... 0.94 (median 0.82), coarse 1.30 ...
  // 1.06 (median 1.18).
  for (int i = 0; i < 25; ++i) {
    const int k = (i * 7) % 25;
    shallow.emplace_back(0.70 + 0.01 * k, 1.30 - 0.01 * k);
  }
  for (int i = 0; i < kMinCalibrationPresses - 1; ++i) few.emplace_back(0.8, 1.2);
  // A path that reads nothing at most presses: no scale mends it.
  for (int i = 0; i < 30; ++i) lost.emplace_back(i < 20 ? 0.0 : 0.9, 1.0 + 0.001 * i);
  const std::vector<Case> cases = {
      {"both biased", shallow, 0.82, 1.18, true, true},
      {"too few presses", few, 0.8, 1.2, false, false},
      {"a path that reads nothing", lost, 0.0, 1.0145, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ValidationScore> scores;
    for (const auto& [f, k] : c.presses) scores.push_back(pressScore(f, k));
    // Rests, and a press the figures do not judge by its peak (below the
    // floor): neither may move the fit.
    for (int i = 0; i < 5; ++i) {
      ValidationScore rest = pressScore(5.0, 5.0);
      rest.score.rest = true;
      scores.insert(scores.begin() + i, rest);
      scores.push_back(ValidationScore{});
    }
    const OutputScales s = fitOutputScales(scores);
    EXPECT_EQ(s.presses, static_cast<int>(c.presses.size()));
    EXPECT_NEAR(s.fine_ratio, c.fine_median, 1e-12);
    EXPECT_NEAR(s.coarse_ratio, c.coarse_median, 1e-12);
    EXPECT_NEAR(s.fine, c.fitted_fine ? 1.0 / c.fine_median : 1.0, 1e-12);
    EXPECT_NEAR(s.coarse, c.fitted_coarse ? 1.0 / c.coarse_median : 1.0, 1e-12);
    if (c.fitted_fine) {
      // Scaled, half the presses read at least the truth and half at most.
      int at_least = 0, at_most = 0;
      for (const auto& [f, k] : c.presses) {
        at_least += f * s.fine >= 1.0 - 1e-12;
        at_most += f * s.fine <= 1.0 + 1e-12;
      }
      EXPECT_GE(at_least, 13);
      EXPECT_GE(at_most, 13);
    }
  }
  const OutputScales none = fitOutputScales({});
  EXPECT_EQ(none.presses, 0);
  EXPECT_TRUE(std::isnan(none.fine_ratio));
  EXPECT_EQ(none.fine, 1.0);
  EXPECT_EQ(none.coarse, 1.0);
}

// The kinds' table: each path's median per indenter kind over presses of
// one contact deep enough, and the spread between the kinds' medians. The
// medians are known by construction (odd counts, shuffled), and what the
// table must leave out carries ratios that would move them far.
TEST(TrainReport, KindBiasSplitsEachPathByTheContactsShape) {
  using synth::Indenter;
  struct Kind {
    Indenter kind;
    std::vector<double> fine, coarse;  // ratios, estimate / truth
  };
  const std::vector<Kind> kinds = {
      {Indenter::Cone, {0.9, 0.7, 0.8}, {0.6, 0.75, 0.7}},                             // -20 % / -30 %
      {Indenter::FlatPunch, {1.05, 1.2, 1.1, 0.95, 1.3}, {1.4, 1.25, 1.2, 1.3, 1.1}},  // +10 % / +25 %
      {Indenter::Ridge, {1.0}, {0.98}},                                                 // 0 % / -2 %
  };
  std::vector<ValidationScore> scores;
  auto press = [](Indenter kind, double fine, double coarse, double depth) {
    ValidationScore v = pressScore(fine, coarse);
    v.score.true_peak_mm = depth;
    synth::Contact c;
    c.kind = kind;
    c.depth_mm = depth;
    v.scene.contacts.push_back(c);
    return v;
  };
  for (const Kind& k : kinds) {
    for (std::size_t i = 0; i < k.fine.size(); ++i) {
      scores.push_back(press(k.kind, k.fine[i], k.coarse[i], 0.6 + 0.1 * static_cast<double>(i)));
    }
  }
  // Left out: a rest, a press shallower than the floor, two contacts, a
  // press without the paths' own errors.
  ValidationScore rest = press(Indenter::Cone, 9.0, 9.0, 0.8);
  rest.score.rest = true;
  scores.insert(scores.begin(), rest);
  scores.push_back(press(Indenter::Ridge, 9.0, 9.0, 0.5 * evaluate::kPeakFloorMm));
  ValidationScore two = press(Indenter::Ridge, 9.0, 9.0, 1.0);
  two.scene.contacts.push_back(two.scene.contacts.front());
  scores.push_back(two);
  ValidationScore unjudged = press(Indenter::FlatPunch, 9.0, 9.0, 1.0);
  unjudged.fine_error.reset();
  unjudged.coarse_error.reset();
  scores.push_back(unjudged);

  const std::string header = kindBiasHeader(), rows = kindBiasRow("Orvo", scores);
  // One column per trained kind, in the header's order.
  std::vector<std::string> names;
  for (const Indenter k : synth::indenterKinds(synth::Split::Train)) names.push_back(std::string(synth::name(k)));
  auto cells = [](const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string cell;
    std::getline(in, cell, '|');
    while (std::getline(in, cell, '|')) {
      const auto a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  };
  const auto head = cells(header.substr(0, header.find('\n')));
  ASSERT_EQ(head.size(), names.size() + 3) << header;
  std::vector<std::string> lines;
  std::stringstream in(rows);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << rows;
  const std::map<Indenter, std::pair<std::string, std::string>> expected = {
      {Indenter::Cone, {"-20.0 % (3)", "-30.0 % (3)"}},
      {Indenter::FlatPunch, {"+10.0 % (5)", "+25.0 % (5)"}},
      {Indenter::Ridge, {"+0.0 % (1)", "-2.0 % (1)"}},
  };
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path == 0 ? "fine" : "coarse");
    const auto row = cells(lines[static_cast<std::size_t>(path)]);
    ASSERT_EQ(row.size(), head.size()) << lines[static_cast<std::size_t>(path)];
    EXPECT_EQ(row[0], "Orvo");
    EXPECT_EQ(row[1], path == 0 ? "fine" : "coarse");
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Indenter k = synth::indenterKinds(synth::Split::Train)[i];
      EXPECT_EQ(head[i + 2], names[i]);
      const auto it = expected.find(k);
      const std::string want = it == expected.end() ? "-" : (path == 0 ? it->second.first : it->second.second);
      EXPECT_EQ(row[i + 2], want) << names[i];
    }
    EXPECT_EQ(row.back(), path == 0 ? "30.0" : "55.0");
  }
  // Nothing judged: every cell empty, no spread.
  const std::string empty = kindBiasRow("Finger", {rest});
  const auto none = cells(empty.substr(0, empty.find('\n')));
  ASSERT_EQ(none.size(), head.size());
  for (std::size_t i = 2; i < none.size(); ++i) EXPECT_EQ(none[i], "-");
}

TEST(TrainReport, RestFramesUnderDriftScoreWhatTheDriftFilms) {
  if (!fs::exists(kWeights)) GTEST_SKIP() << kWeights << " does not exist yet (make train writes it)";
  const synth::GelType gel = synth::gelType("Quillon");
  std::map<std::string, std::shared_ptr<torchconf::BaseModel>> net;
  for (const auto& kind : kinds()) {
    net[kind] = buildNetwork(kDescriptions, kind, Form::Shipped, kInferSize);
    net[kind]->load(weightsFile(kWeights, gel.name, kind, kInferSize), "cpu");
    net[kind]->eval();
  }
  const auto asReference = [](const synth::Scene& s) {
    synth::Scene d = s;
    d.camera.exposure = s.reference.exposure;
    d.camera.white_balance = s.reference.white_balance;
    d.camera.ramp = s.reference.ramp;
    return d;
  };
  const auto pressedAgain = [&](const synth::Scene& s) {
    synth::Scene d = asReference(s);
    synth::Contact c;
    c.kind = synth::Indenter::Sphere;
    c.centre_px = {gel.rectified.width * 0.45, gel.rectified.height * 0.55};
    c.radius_mm = 6;
    c.depth_mm = 1.0;
    d.contacts = {c};
    return d;
  };
  const struct {
    const char* name;
    std::function<synth::Scene(const synth::Scene&)> drift;
    double lo, hi;  // every frame's blended and fine peak, mm
  } cases[] = {{"the reference's light", asReference, 0.0, 0.02}, {"a press put back", pressedAgain, 0.5, 1.6}};
  // Drawn, three of every four validation scenes are pressed.
  constexpr int kScenes = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RestDriftScore> scores = scoreRestUnderDrift(gel, *net["diff"], *net["depth"], *net["flow"],
                                                                   kValidationBase, kScenes, 2, kInferSize, c.drift);
    ASSERT_EQ(scores.size(), std::size_t(kScenes));
    for (int i = 0; i < kScenes; ++i) {
      const RestDriftScore& r = scores[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.index, kValidationBase + static_cast<std::uint64_t>(i));
      EXPECT_GE(r.fine_peak_mm, c.lo) << i;
      EXPECT_LE(r.fine_peak_mm, c.hi) << i;
      EXPECT_GE(r.blend_peak_mm, c.lo) << i;
      EXPECT_LE(r.blend_peak_mm, c.hi) << i;
      EXPECT_GE(r.coarse_peak_mm, c.lo) << i;
      EXPECT_LE(r.coarse_peak_mm, c.hi) << i;
      // The blend is the two maps mixed pixel by pixel: its highest value
      // cannot pass the higher of theirs.
      EXPECT_LE(r.blend_peak_mm, std::max(r.fine_peak_mm, r.coarse_peak_mm) + 1e-6) << i;
      // The trained marker-free image moves a rim pixel of some dots, not
      // the mask: a few hundred of the frame's pixels at most.
      EXPECT_GT(r.mask_moved_px, 0) << i;
      EXPECT_LT(r.mask_moved_px, kInferSize.area() / 50) << i;
      // From the scene's true marker-free images the depth network reads the
      // same light: nothing at the reference's, the press where it is put.
      EXPECT_GE(r.fine_from_true_mm, c.lo) << i;
      EXPECT_LE(r.fine_from_true_mm, c.hi) << i;
      EXPECT_GE(r.fine_edge_px, 0) << i;
      EXPECT_LE(2 * r.fine_edge_px, std::min(gel.rectified.width, gel.rectified.height)) << i;
      if (c.lo > 0) {
        // The trained marker-free image is near enough the truth that both
        // read one press alike, its highest point well inside the frame.
        EXPECT_NEAR(r.fine_from_true_mm, r.fine_peak_mm, 0.25 * r.fine_peak_mm) << i;
        EXPECT_GT(r.fine_edge_px, std::min(gel.rectified.width, gel.rectified.height) / 4) << i;
      }
    }
    EXPECT_EQ(summarise({}, {}, scores).drifted_rests, kScenes);
  }
}

// The outer band's rests in the report: median, 90th percentile and the
// largest of each map's peaks, the largest printed (one phantom press among
// many clean frames is the figure a user meets), each path beside the blend
// so that the report says which path made a phantom, none of it taken from
// the corner's scores.
TEST(TrainReport, OuterBandRestsReportTheirLargestPeak) {
  const std::vector<RestDriftScore> corner = {{0, 0.5, 0.5, 0.7}, {1, 0.6, 0.6, 0.4}};
  std::vector<RestDriftScore> outer;
  // 21 frames: fine 0.000 .. 0.020 mm, blend 0.020 .. 0.000, coarse 0.000 ..
  // 0.040; one phantom press made by the coarse path alone (0.905 mm), which
  // the blend carries as 0.317.
  // Mask pixels moved: 100 .. 300 in steps of 10, the phantom's frame with
  // 1415 of them. The fine depth read from the true marker-free images
  // 0.0000 .. 0.0100, one frame's 0.300 (not the frame of the largest fine
  // peak, whose highest point lies 20 px from the edge).
  for (std::uint64_t i = 0; i < 21; ++i) {
    outer.push_back({i, 0.001 * double(i), 0.001 * double(20 - i), 0.002 * double(i), 100 + 10 * int(i),
                     0.0005 * double(i), 40 - int(i)});
  }
  outer[7].blend_peak_mm = 0.317;
  outer[7].coarse_peak_mm = 0.905;
  outer[7].mask_moved_px = 1415;
  outer[12].fine_from_true_mm = 0.300;
  const Figures f = summarise({}, {}, corner, outer);
  EXPECT_EQ(f.drifted_rests, 2);
  EXPECT_EQ(f.outer_rests, 21);
  EXPECT_NEAR(f.outer_rest_fine_median, 0.010, 1e-12);
  EXPECT_NEAR(f.outer_rest_fine_max, 0.020, 1e-12);
  EXPECT_NEAR(f.outer_rest_fine_p90, 0.018, 1e-9);
  EXPECT_NEAR(f.outer_rest_blend_max, 0.317, 1e-12);
  EXPECT_NEAR(f.outer_rest_blend_median, 0.010, 1e-12);
  // Coarse: 0.000 .. 0.040 with 0.014 replaced by 0.905; sorted, the
  // median is the 11th value (0.022), the 90th percentile the 19th (0.038):
  // the phantom moves neither, only the largest.
  EXPECT_NEAR(f.outer_rest_coarse_median, 0.022, 1e-12);
  EXPECT_NEAR(f.outer_rest_coarse_p90, 0.038, 1e-9);
  EXPECT_NEAR(f.outer_rest_coarse_max, 0.905, 1e-12);
  EXPECT_NEAR(f.rest_drift_blend_p90, 0.59, 1e-9);
  EXPECT_NEAR(f.rest_drift_coarse_median, 0.55, 1e-12);
  EXPECT_NEAR(f.rest_drift_coarse_p90, 0.67, 1e-9);
  const std::string row = figuresRow("Orvo", f);
  EXPECT_NE(row.find("| 2: 0.550 / 0.590, 0.550 / 0.670, 0.550 / 0.590 |"), std::string::npos) << row;
  // 100 .. 300 with 170 replaced by 1415: the median is the 11th (210).
  EXPECT_EQ(f.outer_rest_mask_moved_median, 210);
  EXPECT_EQ(f.outer_rest_mask_moved_max, 1415);
  EXPECT_NEAR(f.outer_rest_fine_from_true_max, 0.300, 1e-12);
  EXPECT_EQ(f.outer_rest_fine_max_edge_px, 20);
  EXPECT_NE(row.find("| 21: 0.010 / 0.018 / 0.020, 0.022 / 0.038 / 0.905, 0.010 / 0.019 / 0.317; 210 / 1415 px; "
                     "0.300, 20 px |"),
            std::string::npos)
      << row;
  // One cell per header column.
  const auto cells = [](const std::string& line) { return std::count(line.begin(), line.end(), '|'); };
  const std::string header = figuresHeader();
  EXPECT_EQ(cells(header.substr(0, header.find('\n'))), cells(row.substr(0, row.find('\n'))));
  // Without outer-band scores, their figures are none, not zero.
  EXPECT_TRUE(std::isnan(summarise({}, {}, corner).outer_rest_blend_max));
}

}  // namespace
}  // namespace tavixsdk::train
