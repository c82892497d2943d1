// The random scenes the networks learn from and are judged on: what they
// hold, that the splits never meet, that a scene is the same bytes whoever
// renders it, and that the truth is what the frame shows, checked against
// the documented gel model written again in numpy.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tools/synth/sceneGen.h"
#include "tavix_paths.h"

namespace tavixsdk::synth {
namespace {

// The dome gel's scale, the same both ways (the cases below on Orvo).
constexpr double kMmPerPx = tavixInfer::optics::rectifiedPixelMm("Orvo").x;
static_assert(tavixInfer::optics::rectifiedPixelMm("Orvo").y == kMmPerPx);

// A scene of the given contacts through a camera without noise, drift or
// JPEG loss, so the frame shows the gel alone.
Scene cleanScene(const GelType& gel, std::vector<Contact> contacts) {
  Scene s;
  s.type = gel.name;
  s.seed = 0x5eed;
  s.camera.noise_sigma = 0;
  s.camera.jpeg_quality = 100;
  s.reference = s.camera;
  s.contacts = std::move(contacts);
  return s;
}

Contact sphere(cv::Point2d centre, double radius_mm, double depth_mm) {
  Contact c;
  c.kind = Indenter::Sphere;
  c.centre_px = centre;
  c.radius_mm = radius_mm;
  c.depth_mm = depth_mm;
  return c;
}

bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         (a.empty() || std::equal(a.datastart, a.dataend, b.datastart));
}

bool sameRender(const Rendered& a, const Rendered& b) {
  return a.jpeg == b.jpeg && sameMat(a.frame, b.frame) && sameMat(a.marker_free, b.marker_free) &&
         sameMat(a.depth_mm, b.depth_mm) && sameMat(a.displacement_px, b.displacement_px) &&
         a.centres == b.centres && a.resultant_direction == b.resultant_direction;
}

// ---- the types ----------------------------------------------------------------

TEST(GelTypes, FromTheModelSources) {
  EXPECT_EQ(gelTypeNames(), (std::vector<std::string>{"Orvo", "OrvoB", "Quillon", "Finger"}));
  // The model sources, read by CPython.
  const std::string out = test::runPython(R"PY(
import json, sys
for t in sys.argv[2:]:
    m = json.load(open("%s/%s.json" % (sys.argv[1], t)))
    print(t, m["rectify_size"]["width"], m["rectify_size"]["height"],
          repr(m["processing"]["binary_threshold"]), repr(m["processing"]["fineness"]))
)PY",
                                          {TAVIX_MODEL_SOURCES, "Orvo", "OrvoB", "Quillon", "Finger"});
  std::string expected;
  for (const std::string& name : gelTypeNames()) {
    const GelType g = gelType(name);
    EXPECT_EQ(g.name, name);
    EXPECT_EQ(g.markers.width, g.rectified.width);
    EXPECT_EQ(g.markers.height, g.rectified.height);
    expected += fmt::format("{} {} {} {} {}\n", name, g.rectified.width, g.rectified.height,
                            utils::floatRepr(g.binary_threshold), utils::floatRepr(g.fineness));
    // Every marker of the lattice lies on the frame with room for its dot,
    // and there are enough for a sensor to believe the gel carries markers
    // (it wants more than 100).
    const cv::Mat grid = g.markers.get_grid();
    EXPECT_GT(grid.rows * grid.cols, 100) << name;
    double left = 1e9, right = 1e9, top = 1e9, bottom = 1e9;
    for (int i = 0; i < grid.rows; ++i) {
      for (int j = 0; j < grid.cols; ++j) {
        const cv::Vec3d p = grid.at<cv::Vec3d>(i, j);
        left = std::min(left, p[0]);
        top = std::min(top, p[1]);
        right = std::min(right, g.rectified.width - p[0]);
        bottom = std::min(bottom, g.rectified.height - p[1]);
      }
    }
    EXPECT_GE(std::min({left, right, top, bottom}), 25) << name;
    // The 400 x 700 gels carry the kit's default lattice (the press's),
    // others the same pitches centred.
    if (g.rectified == cv::Size(400, 700)) {
      EXPECT_EQ(g.markers, tavixInfer::MarkerConfig()) << name;
    } else {
      EXPECT_LE(std::abs(left - right), 1) << name;
      EXPECT_LE(std::abs(top - bottom), 1) << name;
      EXPECT_EQ(utils::toDouble(g.markers.dx), 43) << name;
      EXPECT_EQ(utils::toDouble(g.markers.dy), 36) << name;
    }
  }
  EXPECT_EQ(out, expected);
}

TEST(GelTypes, UnknownTypeNamed) {
  EXPECT_THROW_MSG(gelType("Orvo2"), std::invalid_argument,
                   "unknown sensor type 'Orvo2' (known: Orvo, OrvoB, Quillon, Finger)");
  EXPECT_THROW_MSG(gelType(""), std::invalid_argument, "unknown sensor type '' (known: Orvo, OrvoB, Quillon, Finger)");
}

// ---- sampling -----------------------------------------------------------------

// The checkerboard cell a place lies on, and its margin to the cell's edges,
// computed here from the documented layout.
struct Cell {
  long long i, j;
  double margin_px;
};
Cell cellOf(const GelType& gel, cv::Point2d p) {
  const double u = (p.x - gel.rectified.width / 2.0) / kPlaceCellPx + 0.5;
  const double v = (p.y - gel.rectified.height / 2.0) / kPlaceCellPx + 0.5;
  const double fu = u - std::floor(u), fv = v - std::floor(v);
  return {static_cast<long long>(std::floor(u)), static_cast<long long>(std::floor(v)),
          kPlaceCellPx * std::min({fu, 1 - fu, fv, 1 - fv})};
}

TEST(SceneSampling, SplitsShareNoSeedSizePlaceOrRing) {
  constexpr int kScenes = 3000;
  for (const std::string& type : {std::string("Orvo"), std::string("Finger")}) {
    const GelType gel = gelType(type);
    std::set<std::uint64_t> seeds[2];
    std::map<Indenter, std::vector<double>> sizes[2];
    for (int split = 0; split < 2; ++split) {
      const Split which = split == 0 ? Split::Train : Split::HeldOut;
      for (int i = 0; i < kScenes; ++i) {
        const Scene s = sampleScene(gel, which, i);
        EXPECT_EQ(s.split, which);
        EXPECT_EQ(s.index, static_cast<std::uint64_t>(i));
        seeds[split].insert(s.seed);
        for (const Contact& c : s.contacts) {
          sizes[split][c.kind].push_back(bandedSize(c));
          const Cell cell = cellOf(gel, c.centre_px);
          // Held-out places on the cells of the centre cell's colour.
          EXPECT_EQ((cell.i + cell.j) % 2 == 0, which == Split::HeldOut) << type << " " << i << " " << c.centre_px;
          EXPECT_GE(cell.margin_px, 1.9) << type << " " << i;
        }
      }
    }
    EXPECT_EQ(seeds[0].size(), static_cast<std::size_t>(kScenes)) << type;
    EXPECT_EQ(seeds[1].size(), static_cast<std::size_t>(kScenes)) << type;
    std::vector<std::uint64_t> shared;
    std::set_intersection(seeds[0].begin(), seeds[0].end(), seeds[1].begin(), seeds[1].end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << type;

    // Only the held-out split has rings; every other kind both have, and no
    // held-out size comes within a few percent of a band of a training one.
    EXPECT_EQ(sizes[0].count(Indenter::Ring), 0u) << type;
    EXPECT_GT(sizes[1][Indenter::Ring].size(), 20u) << type;
    for (Indenter kind : indenterKinds(Split::Train)) {
      std::vector<double> train = sizes[0][kind], held = sizes[1][kind];
      ASSERT_GT(train.size(), 50u) << kind;
      ASSERT_GT(held.size(), 20u) << kind;
      std::sort(train.begin(), train.end());
      const double span = train.back() - train.front();
      double closest = 1e9;
      for (double h : held) {
        const auto above = std::lower_bound(train.begin(), train.end(), h);
        if (above != train.end()) closest = std::min(closest, *above - h);
        if (above != train.begin()) closest = std::min(closest, h - *std::prev(above));
      }
      // The gap between a band's two parts is 5 % of a band, a band a sixth
      // of the range.
      EXPECT_GT(closest, 0.04 * span / 6) << type << " " << kind;
    }
  }
}

TEST(SceneSampling, PureFunctionOfTypeSplitAndIndex) {
  const GelType gel = gelType("Quillon");
  for (std::uint64_t i : {0ull, 1ull, 77ull, 123456789ull}) {
    for (Split split : {Split::Train, Split::HeldOut}) {
      const Scene a = sampleScene(gel, split, i), b = sampleScene(gel, split, i);
      EXPECT_EQ(a.seed, b.seed);
      ASSERT_EQ(a.contacts.size(), b.contacts.size());
      for (std::size_t k = 0; k < a.contacts.size(); ++k) {
        EXPECT_EQ(a.contacts[k].centre_px, b.contacts[k].centre_px);
        EXPECT_EQ(a.contacts[k].depth_mm, b.contacts[k].depth_mm);
        EXPECT_EQ(a.contacts[k].shear_px, b.contacts[k].shear_px);
      }
      EXPECT_EQ(a.camera.exposure, b.camera.exposure);
    }
  }
  // Another type draws other scenes.
  EXPECT_NE(sampleScene(gelType("Orvo"), Split::Train, 5).seed, sampleScene(gelType("OrvoB"), Split::Train, 5).seed);
}

TEST(SceneSampling, WhatARealGelSees) {
  const GelType gel = gelType("Orvo");
  constexpr int kScenes = 4000;
  int rest = 0, pure = 0, near_edge = 0, twisted = 0;
  std::map<std::size_t, int> counts;
  std::set<Indenter> kinds;
  std::set<int> qualities;
  double max_shear = 0, max_twist = 0, max_depth = 0, min_depth = 1e9;
  for (int i = 0; i < kScenes; ++i) {
    const Split split = i % 2 ? Split::Train : Split::HeldOut;
    const Scene s = sampleScene(gel, split, i);
    rest += s.rest();
    pure += s.purePress();
    ++counts[s.contacts.size()];
    qualities.insert(s.camera.jpeg_quality);
    // The frame drifts from its reference by a few percent.
    EXPECT_NEAR(s.camera.exposure / s.reference.exposure, 1.0, 0.0401);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.camera.white_balance[k] / s.reference.white_balance[k], 1.0, 0.0201);
    if (split == Split::HeldOut) {
      EXPECT_EQ(s.reference.exposure, 1.0);
      EXPECT_EQ(s.reference.noise_sigma, 1.5);
      EXPECT_EQ(s.reference.white_balance, cv::Vec3d(1, 1, 1));
      EXPECT_EQ(s.reference.jpeg_quality, 90);
    }
    for (const Contact& c : s.contacts) {
      kinds.insert(c.kind);
      max_shear = std::max(max_shear, cv::norm(c.shear_px));
      max_twist = std::max(max_twist, std::abs(c.twist_deg));
      max_depth = std::max(max_depth, c.depth_mm);
      min_depth = std::min(min_depth, c.depth_mm);
      twisted += c.twist_deg != 0;
      const double edge = std::min({c.centre_px.x, c.centre_px.y, gel.rectified.width - c.centre_px.x,
                                    gel.rectified.height - c.centre_px.y});
      near_edge += edge < 20;
      EXPECT_TRUE(c.centre_px.inside(cv::Rect2d(0, 0, gel.rectified.width, gel.rectified.height)));
      // A contact holds friction only under load.
      EXPECT_LE(cv::norm(c.shear_px), 20.0 * std::min(1.0, c.depth_mm / 0.5) + 1e-9);
    }
  }
  EXPECT_NEAR(rest / double(kScenes), 0.15, 0.03);
  EXPECT_NEAR(pure / double(kScenes - rest), 0.35, 0.04);
  EXPECT_EQ(counts.size(), 4u);  // 0 (rest) to 3 contacts
  EXPECT_GT(counts[2], kScenes / 10);
  EXPECT_GT(counts[3], kScenes / 50);
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_GT(max_shear, 19.0);
  EXPECT_LE(max_shear, 20.0);
  EXPECT_GT(max_twist, 9.5);
  EXPECT_LE(max_twist, 10.0);
  EXPECT_GT(twisted, 100);
  EXPECT_LE(max_depth, 1.5);
  EXPECT_GT(max_depth, 1.45);
  EXPECT_GT(min_depth, 0.0);
  EXPECT_LT(min_depth, 0.05);
  EXPECT_GT(near_edge, 50);
  EXPECT_TRUE(qualities.contains(90));
  EXPECT_EQ(*qualities.begin(), 75);
  EXPECT_EQ(*qualities.rbegin(), 97);
}

// Training drifts the current frame against the reference well beyond the
// scenes' own small drift, over the whole range the kit must hold, and
// carries other lattices; the held-out drift the targets judge lies in the
// upper part of training's range, the drift beyond training and the
// held-out lattices lie beyond what training draws, on seeds of their own.
TEST(SceneSampling, DriftAndLatticesBeyondTraining) {
  // The range the kit's output must hold.
  EXPECT_GE(kTrainExposure, 0.20);
  EXPECT_GE(kTrainWhiteBalance, 0.08);
  for (const std::string& type : gelTypeNames()) {
    SCOPED_TRACE(type);
    const GelType gel = gelType(type);
    int exposed = 0, balanced = 0, ramped = 0, latticed = 0;
    double widest_exposure = 0;
    constexpr int kScenes = 400;
    for (std::uint64_t i = 0; i < kScenes; ++i) {
      const Scene plain = sampleScene(gel, Split::Train, i);
      const Scene s = trainingSample(gel, i);
      // The same scene: only the camera and the lattice differ.
      ASSERT_EQ(s.seed, plain.seed);
      ASSERT_EQ(s.contacts.size(), plain.contacts.size());
      const double e = s.camera.exposure / s.reference.exposure - 1;
      EXPECT_LE(std::abs(e), kTrainExposure + 1e-12);
      widest_exposure = std::max(widest_exposure, std::abs(e));
      exposed += std::abs(e) > 0.04 + 1e-9;
      for (int k = 0; k < 3; ++k) {
        const double w = s.camera.white_balance[k] / s.reference.white_balance[k] - 1;
        EXPECT_LE(std::abs(w), kTrainWhiteBalance + 1e-12);
        balanced += k == 0 && std::abs(w) > 0.02 + 1e-9;
      }
      EXPECT_LE(std::abs(s.camera.ramp[0]), kTrainRamp);
      EXPECT_LE(std::abs(s.camera.ramp[1]), kTrainRamp);
      ramped += s.camera.ramp != cv::Vec2d(0, 0);
      if (s.lattice) {
        ++latticed;
        const tavixInfer::MarkerConfig& m = *s.lattice;
        EXPECT_EQ(m.ncol, gel.markers.ncol);
        EXPECT_EQ(m.nrow, gel.markers.nrow);
        EXPECT_LE(std::abs(utils::toDouble(m.dx) / utils::toDouble(gel.markers.dx) - 1), kTrainPitch + 0.01);
        EXPECT_LE(std::abs(utils::toDouble(m.dy) / utils::toDouble(gel.markers.dy) - 1), kTrainPitch + 0.01);
      }
    }
    // About half drift in exposure, half in white balance, two in five ramp
    // and carry a lattice of their own.
    EXPECT_GT(exposed, kScenes / 3);
    EXPECT_GT(balanced, kScenes / 4);
    EXPECT_GT(ramped, kScenes / 4);
    EXPECT_GT(latticed, kScenes / 4);
    EXPECT_GT(widest_exposure, 0.9 * kTrainExposure);

    // Each held-out drift within its band, either way, from seeds apart
    // from the other's; the band beyond training past training's most.
    struct HeldOut {
      const char* name;
      Camera (*drift)(const GelType&, const Camera&, std::uint64_t);
      double exposure[2], white_balance[2], ramp[2];
      bool beyond_training;
    };
    const HeldOut held_out[] = {{"held out", heldOutDrift, {0.16, 0.20}, {0.065, 0.08}, {0.05, 0.06}, false},
                                {"beyond", beyondTrainingDrift, {0.20, 0.25}, {0.08, 0.10}, {0.06, 0.075}, true}};
    const Camera ref = Scene{}.reference;
    for (const HeldOut& h : held_out) {
      SCOPED_TRACE(h.name);
      int darker = 0;
      for (std::uint64_t d = 0; d < 50; ++d) {
        const Camera c = h.drift(gel, ref, d);
        const double e = std::abs(c.exposure / ref.exposure - 1);
        darker += c.exposure < ref.exposure;
        EXPECT_GE(e, h.exposure[0] - 1e-12);
        EXPECT_LE(e, h.exposure[1] + 1e-12);
        EXPECT_EQ(e >= kTrainExposure - 1e-12, h.beyond_training) << e;
        for (int k = 0; k < 3; ++k) {
          const double w = std::abs(c.white_balance[k] / ref.white_balance[k] - 1);
          EXPECT_GE(w, h.white_balance[0] - 1e-12);
          EXPECT_LE(w, h.white_balance[1] + 1e-12);
          EXPECT_EQ(w >= kTrainWhiteBalance - 1e-12, h.beyond_training) << w;
        }
        for (const double ramp : {c.ramp[0], c.ramp[1]}) {
          EXPECT_GE(std::abs(ramp), h.ramp[0] - 1e-12);
          EXPECT_LE(std::abs(ramp), h.ramp[1] + 1e-12);
          EXPECT_EQ(std::abs(ramp) >= kTrainRamp - 1e-12, h.beyond_training) << ramp;
        }
        EXPECT_NE(c.exposure, held_out[h.beyond_training ? 0 : 1].drift(gel, ref, d).exposure);
      }
      EXPECT_GT(darker, 10);
      EXPECT_LT(darker, 40);
    }
    for (std::uint64_t v = 1; v <= 4; ++v) {
      const tavixInfer::MarkerConfig m = heldOutLattice(gel, v);
      for (const auto& [pitch, base] : {std::pair{m.dx, gel.markers.dx}, std::pair{m.dy, gel.markers.dy}}) {
        // Beyond training's, but as wide as the frame holds (the finger
        // tip's 15 rows fit 7.3 % wider at most).
        const double p = std::abs(utils::toDouble(pitch) / utils::toDouble(base) - 1);
        EXPECT_GE(p, kTrainPitch - 0.01);
        EXPECT_LE(p, 0.10 + 0.01);
      }
      // Every dot on the frame, clear of its edges.
      const cv::Mat grid = m.get_grid();
      for (int i = 0; i < grid.rows; ++i) {
        for (int j = 0; j < grid.cols; ++j) {
          const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
          EXPECT_GE(g[0], kLatticeMarginPx - 1);
          EXPECT_LE(g[0], gel.rectified.width - kLatticeMarginPx);
          EXPECT_GE(g[1], kLatticeMarginPx - 1);
          EXPECT_LE(g[1], gel.rectified.height - kLatticeMarginPx);
        }
      }
      EXPECT_NE(m, gel.markers);
    }
  }
}

// The held-out drift the targets are judged on keeps its draws whatever
// training's range becomes: figures of one training and the next are taken
// on the same frames. The values are those the held-out set has held since
// its drift was drawn (read from its scenes.csv, the shortest forms that
// read back the same doubles).
TEST(SceneSampling, HeldOutDriftKeepsItsDraws) {
  struct Draw {
    const char* type;
    std::uint64_t draw;
    double exposure, blue, green, red, ramp_x, ramp_y;
    int jpeg_quality;
  };
  const Draw draws[] = {
      {"Orvo", 0, 0.8230747999032615, 0.9219299991194537, 1.0750135902265923, 1.073648693402775, 0.05018505984047355,
       -0.05607270739873153, 88},
      {"Orvo", 1, 1.1824081653580347, 0.9297800608527325, 1.0656596974511603, 1.077181717335872, 0.05264003520307297,
       0.051233684384488644, 78},
      {"Orvo", 31, 1.1716077068160737, 1.0688610350938204, 0.9283172581481289, 0.9282635669487117,
       -0.05271645470006804, -0.05856545552701314, 76},
      {"Finger", 0, 1.1670651959051401, 0.9222626526925108, 0.9211438065860422, 0.9342787721636167,
       -0.05801071170690392, -0.05998514477462184, 93},
      {"Finger", 31, 1.1764793817948875, 0.9254769460182988, 0.9207101856847972, 0.9274918383145497,
       0.057117340374772306, -0.05221547838210951, 95}};
  for (const Draw& d : draws) {
    SCOPED_TRACE(fmt::format("{} {}", d.type, d.draw));
    const Camera c = heldOutDrift(gelType(d.type), Camera{}, d.draw);
    EXPECT_EQ(c.exposure, d.exposure);
    EXPECT_EQ(c.white_balance, cv::Vec3d(d.blue, d.green, d.red));
    EXPECT_EQ(c.ramp, cv::Vec2d(d.ramp_x, d.ramp_y));
    EXPECT_EQ(c.jpeg_quality, d.jpeg_quality);
  }
}

// The six drift factors of a scene's camera against its reference: each
// one's relative gain and the most training draws of it.
std::vector<std::pair<double, double>> driftFactors(const Scene& s) {
  return {{s.camera.exposure / s.reference.exposure - 1, kTrainExposure},
          {s.camera.white_balance[0] / s.reference.white_balance[0] - 1, kTrainWhiteBalance},
          {s.camera.white_balance[1] / s.reference.white_balance[1] - 1, kTrainWhiteBalance},
          {s.camera.white_balance[2] / s.reference.white_balance[2] - 1, kTrainWhiteBalance},
          {s.camera.ramp[0], kTrainRamp},
          {s.camera.ramp[1], kTrainRamp}};
}

// The report's drifts at rest: every factor at training's most exactly, or
// anywhere in the outer band of its range; either way about as often, each
// factor's sign on its own (so most draws mix them), a function of the
// scene and its noise draw, on draws apart from the held-out set's; nothing
// but the current frame's light moves.
TEST(SceneSampling, ReportDriftsLieInTheirBandEitherWay) {
  const struct {
    const char* name;
    Scene (*drift)(const Scene&);
    double from;  // the share of each factor's most it lies at least at
  } cases[] = {{"the corner", driftedToEdge, 1.0}, {"the outer band", driftedToOuterBand, kOuterBandFrom}};
  static_assert(kOuterBandFrom > kTrainEdgeDriftFrom && kOuterBandFrom < 1.0);
  for (const auto& c : cases) {
    for (const std::string type : {"Quillon", "Finger"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, type));
      const GelType gel = gelType(type);
      constexpr int kScenes = 600;
      std::vector<int> negative(6, 0);
      int mixed = 0, inner_half = 0, same_sign_as_held_out = 0;
      for (std::uint64_t i = 0; i < kScenes; ++i) {
        Scene s = trainingSample(gel, i);
        s.noise_draw = i % 3;
        const Scene e = c.drift(s);
        const auto f = driftFactors(e);
        int below = 0;
        for (std::size_t k = 0; k < f.size(); ++k) {
          const auto [g, most] = f[k];
          EXPECT_GE(std::abs(g), c.from * most - 1e-12) << k << " " << i;
          EXPECT_LE(std::abs(g), most + 1e-12) << k << " " << i;
          inner_half += std::abs(g) < (1 + c.from) / 2 * most;
          negative[k] += g < 0;
          below += g < 0;
        }
        mixed += below > 0 && below < 6;
        EXPECT_EQ(e.reference.exposure, s.reference.exposure);
        EXPECT_EQ(e.reference.white_balance, s.reference.white_balance);
        EXPECT_EQ(e.reference.ramp, s.reference.ramp);
        EXPECT_EQ(e.camera.noise_sigma, s.camera.noise_sigma);
        EXPECT_EQ(e.camera.jpeg_quality, s.camera.jpeg_quality);
        EXPECT_EQ(e.noise_draw, s.noise_draw);
        EXPECT_EQ(e.seed, s.seed);
        ASSERT_EQ(e.contacts.size(), s.contacts.size());
        for (std::size_t n = 0; n < e.contacts.size(); ++n) {
          EXPECT_EQ(e.contacts[n].centre_px, s.contacts[n].centre_px);
          EXPECT_EQ(e.contacts[n].shear_px, s.contacts[n].shear_px);
        }
        EXPECT_EQ(e.lattice.has_value(), s.lattice.has_value());
        // Reproducible from the scene alone.
        const Scene again = c.drift(s);
        EXPECT_EQ(again.camera.exposure, e.camera.exposure);
        EXPECT_EQ(again.camera.white_balance, e.camera.white_balance);
        EXPECT_EQ(again.camera.ramp, e.camera.ramp);
        // The held-out set's drift of the same number shares nothing with it.
        const Camera h = heldOutDrift(gel, s.reference, i);
        EXPECT_NE(h.exposure, e.camera.exposure);
        same_sign_as_held_out += (h.exposure < s.reference.exposure) == (e.camera.exposure < s.reference.exposure);
      }
      for (std::size_t k = 0; k < negative.size(); ++k) {
        EXPECT_GT(negative[k], kScenes / 3) << k;
        EXPECT_LT(negative[k], 2 * kScenes / 3) << k;
      }
      // Six signs on their own: all alike in one draw of 32.
      EXPECT_GT(mixed, 9 * kScenes / 10);
      EXPECT_GT(same_sign_as_held_out, kScenes / 3);
      EXPECT_LT(same_sign_as_held_out, 2 * kScenes / 3);
      // A band is drawn across, not at one end of it (the corner is its
      // own end).
      if (c.from < 1.0) {
        EXPECT_GT(inner_half, 6 * kScenes / 3);
        EXPECT_LT(inner_half, 6 * 2 * kScenes / 3);
      }
    }
  }
  // Distinct scenes draw distinct light: the figure is not one camera.
  const GelType gel = gelType("Orvo");
  std::set<double> exposures;
  for (std::uint64_t i = 0; i < 50; ++i) exposures.insert(driftedToOuterBand(trainingSample(gel, i)).camera.exposure);
  EXPECT_EQ(exposures.size(), 50u);
}

// Drawn one at a time, the drift factors almost never all lie near their
// most together; a share of the training scenes is drifted there, every
// factor at kTrainEdgeDriftFrom of its most or more and either way, on a
// stream of its own (the scene's contacts stay sampleScene's).
TEST(SceneSampling, TrainingDriftReachesTheCornerOfItsRange) {
  for (const std::string type : {"Orvo", "Finger"}) {
    SCOPED_TRACE(type);
    const GelType gel = gelType(type);
    constexpr int kScenes = 800;
    int cornered = 0, rest_cornered = 0;
    std::vector<int> negative(6, 0);
    for (std::uint64_t i = 0; i < kScenes; ++i) {
      const Scene s = trainingSample(gel, i);
      ASSERT_EQ(s.contacts.size(), sampleScene(gel, Split::Train, i).contacts.size());
      const auto f = driftFactors(s);
      bool corner = true;
      for (const auto& [g, most] : f) {
        EXPECT_LE(std::abs(g), most + 1e-12) << i;
        corner = corner && std::abs(g) >= kTrainEdgeDriftFrom * most - 1e-12;
      }
      if (!corner) continue;
      ++cornered;
      rest_cornered += i % 4 == 3;  // the trainer's rest frames
      for (std::size_t k = 0; k < f.size(); ++k) negative[k] += f[k].first < 0;
    }
    // The share drifted there, beside the few the factor-by-factor draws
    // put there by chance (well under 1 %); the trainer's rest frames get
    // their share of it.
    EXPECT_NEAR(double(cornered) / kScenes, kTrainEdgeDriftShare, 0.05);
    EXPECT_NEAR(double(rest_cornered) / (kScenes / 4), kTrainEdgeDriftShare, 0.1);
    for (std::size_t k = 0; k < negative.size(); ++k) {
      EXPECT_GT(negative[k], cornered / 4) << k;
      EXPECT_LT(negative[k], 3 * cornered / 4) << k;
    }
  }
}

// Training presses gels that relax over shorter halos too (down to none),
// on contacts whose profile is smooth at the rest surface; a sharp rim
// keeps its halo. Everything else stays the scene's, and what is judged
// (held-out scenes, conditions, the canonical press) keeps the kit's gel.
TEST(SceneSampling, TrainingGelsRelaxOverShorterHalos) {
  for (const std::string& type : {std::string("Orvo"), std::string("Finger")}) {
    SCOPED_TRACE(type);
    const GelType gel = gelType(type);
    int smooth = 0, shorter = 0, none = 0;
    std::set<double> shares;
    constexpr int kScenes = 600;
    for (std::uint64_t i = 0; i < kScenes; ++i) {
      const Scene plain = sampleScene(gel, Split::Train, i);
      const Scene s = trainingSample(gel, i);
      ASSERT_EQ(s.contacts.size(), plain.contacts.size());
      std::set<double> in_scene;
      bool any_smooth = false;
      for (std::size_t k = 0; k < s.contacts.size(); ++k) {
        const Contact &c = s.contacts[k], &p = plain.contacts[k];
        EXPECT_EQ(p.halo_share, kHaloShare);
        // The contact itself is the scene's.
        EXPECT_EQ(c.kind, p.kind);
        EXPECT_EQ(c.depth_mm, p.depth_mm);
        EXPECT_EQ(c.radius_mm, p.radius_mm);
        EXPECT_EQ(c.centre_px, p.centre_px);
        EXPECT_EQ(c.shear_px, p.shear_px);
        EXPECT_GE(c.halo_share, 0.0);
        EXPECT_LE(c.halo_share, kHaloShare);
        if (c.kind == Indenter::Cylinder || c.kind == Indenter::FlatPunch) {
          EXPECT_EQ(c.halo_share, kHaloShare) << i;
          continue;
        }
        any_smooth = true;
        in_scene.insert(c.halo_share);
      }
      // One gel per scene: its smooth contacts share one halo.
      EXPECT_LE(in_scene.size(), 1u) << i;
      if (!any_smooth) continue;
      ++smooth;
      const double share = *in_scene.begin();
      shorter += share < kHaloShare;
      none += share == 0.0;
      shares.insert(share);
    }
    // Two in five shorter, a quarter of those none at all, the rest spread
    // over the range.
    ASSERT_GT(smooth, kScenes / 2);
    EXPECT_NEAR(double(shorter) / smooth, kTrainShortHaloShare, 0.08);
    EXPECT_NEAR(double(none) / shorter, 0.25, 0.1);
    EXPECT_GT(shares.size(), 20u);
    EXPECT_LT(*std::next(shares.begin()), 0.2 * kHaloShare);
    EXPECT_GT(*std::prev(shares.end(), 2), 0.8 * kHaloShare);

    for (std::uint64_t i = 0; i < 40; ++i) {
      std::vector<Scene> judged{sampleScene(gel, Split::HeldOut, i), canonicalScene(gel)};
      for (Condition c : {Condition::Shallow, Condition::Edge, Condition::Three, Condition::FlatFace,
                          Condition::Ridge, Condition::Hold}) {
        judged.push_back(conditionScene(gel, c, i));
      }
      for (const Scene& s : judged) {
        for (const Contact& c : s.contacts) EXPECT_EQ(c.halo_share, kHaloShare) << i;
      }
    }
  }
}

// The held-out conditions draw what their names say.
TEST(SceneSampling, ConditionsAreWhatTheySay) {
  const GelType gel = gelType("Quillon");
  for (std::uint64_t i = 0; i < 24; ++i) {
    const Scene shallow = conditionScene(gel, Condition::Shallow, i);
    ASSERT_EQ(shallow.contacts.size(), 1u);
    EXPECT_GE(shallow.contacts[0].depth_mm, 0.05);
    EXPECT_LE(shallow.contacts[0].depth_mm, 0.6);
    EXPECT_EQ(shallow.split, Split::HeldOut);

    // The frame cuts the contact: part of its pressed gel lies past an edge.
    const Scene edge = conditionScene(gel, Condition::Edge, i);
    ASSERT_EQ(edge.contacts.size(), 1u);
    const Rendered r = render(gel, edge);
    double peak = 0;
    cv::minMaxLoc(r.depth_mm, nullptr, &peak);
    EXPECT_GT(peak, 0) << i;
    const cv::Mat border = r.depth_mm.clone();
    border(cv::Rect(1, 1, border.cols - 2, border.rows - 2)).setTo(0);
    double at_edge = 0;
    cv::minMaxLoc(border, nullptr, &at_edge);
    EXPECT_GT(at_edge, 0.25 * edge.contacts[0].depth_mm) << i;

    EXPECT_EQ(conditionScene(gel, Condition::Three, i).contacts.size(), 3u) << i;
    const Scene flat = conditionScene(gel, Condition::FlatFace, i);
    EXPECT_EQ(flat.contacts.at(0).kind, Indenter::FlatPunch);
    EXPECT_GE(flat.contacts.at(0).radius_mm, 4.0);
    const Scene ridge = conditionScene(gel, Condition::Ridge, i);
    EXPECT_EQ(ridge.contacts.at(0).kind, Indenter::Ridge);
    EXPECT_GT(ridge.contacts.at(0).length_mm, gel.rectified.height * gel.pixel_mm.y);
    EXPECT_FALSE(conditionScene(gel, Condition::Hold, i).rest());
    // Seeds of their own, none a sampled scene's.
    EXPECT_NE(shallow.seed, sampleScene(gel, Split::HeldOut, i).seed);
    EXPECT_NE(shallow.seed, conditionScene(gel, Condition::Edge, i).seed);
  }
}

// A static hold films one scene again: another noise draw changes the
// noise and nothing else; the ramp and the lattice show where they should.
TEST(SceneRender, NoiseDrawRampAndLattice) {
  const GelType gel = gelType("Orvo");
  Scene s = sampleScene(gel, Split::HeldOut, 3);
  s.contacts = {sphere({200, 350}, 6, 1.0)};
  const Rendered a = render(gel, s);
  s.noise_draw = 1;
  const Rendered b = render(gel, s);
  EXPECT_TRUE(sameMat(a.depth_mm, b.depth_mm));
  EXPECT_TRUE(sameMat(a.marker_free, b.marker_free));
  EXPECT_FALSE(sameMat(a.frame, b.frame));
  cv::Mat diff;
  cv::absdiff(a.frame, b.frame, diff);
  EXPECT_LT(cv::mean(diff)[0], 4 * s.camera.noise_sigma);

  // Filmed again as a held press is: the same depth, the stuck gel (and so
  // the dots) moved by at most the slip, other noise.
  const Scene again = refilmed(s, 1.5);
  EXPECT_EQ(again.noise_draw, s.noise_draw + 1);
  const Rendered c = render(gel, again);
  EXPECT_TRUE(sameMat(c.depth_mm, b.depth_mm));
  const cv::Vec2d slip = again.contacts[0].shear_px - s.contacts[0].shear_px;
  EXPECT_GT(cv::norm(slip), 0.0);
  EXPECT_LE(std::max(std::abs(slip[0]), std::abs(slip[1])), 1.5);
  EXPECT_LT(cv::norm(displacementAt(again, cv::Point2d(200, 350) - cv::Point2d(again.contacts[0].shear_px)) -
                     again.contacts[0].shear_px),
            1e-12);
  EXPECT_EQ(refilmed(s, 1.5).contacts[0].shear_px, again.contacts[0].shear_px);

  // The ramp scales the marker-free frame: by 1 - r/2 at the left edge and
  // 1 + r/2 at the right, rows alike.
  Scene flat = cleanScene(gel, {});
  const Rendered level = render(gel, flat);
  flat.camera.ramp = {0.1, -0.06};
  const Rendered tilted = render(gel, flat);
  const cv::Vec3f l = level.marker_free.at<cv::Vec3f>(0, 0), t00 = tilted.marker_free.at<cv::Vec3f>(0, 0);
  const cv::Vec3f t_end = tilted.marker_free.at<cv::Vec3f>(gel.rectified.height - 1, gel.rectified.width - 1);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(t00[c] / l[c], 1 - 0.05 + 0.03, 1e-5);
    EXPECT_NEAR(t_end[c] / l[c], 1 + 0.05 - 0.03, 1e-5);
  }

  // Another lattice: the dots sit on it, the reference carries it too.
  Scene moved = cleanScene(gel, {});
  moved.lattice = heldOutLattice(gel, 1);
  const cv::Mat grid = moved.lattice->get_grid();
  for (const Rendered& r : {render(gel, moved), renderReference(gel, moved)}) {
    const cv::Vec3d g = grid.at<cv::Vec3d>(3, 4);
    const cv::Vec3b dot = r.frame.at<cv::Vec3b>(int(std::lround(g[1])), int(std::lround(g[0])));
    EXPECT_LT(dot[1], 0.5 * r.frame.at<cv::Vec3b>(0, 0)[1]);
  }
  Scene bad = moved;
  bad.lattice->width = 399;
  EXPECT_THROW(render(gel, bad), std::invalid_argument);
  Scene steep = flat;
  steep.camera.ramp = {0.6, 0};
  EXPECT_THROW(render(gel, steep), std::invalid_argument);
}

// ---- rendering ------------------------------------------------------------------

// A press filmed again after the light moved: the camera drawn again
// against the reference, each gain as far as training's and at least a
// quarter of that, either way; the reference, the contacts' places and the
// slip as refilmed's; and the frame's light follows its camera.
TEST(SceneRender, RefilmedUnderDriftMovesOnlyTheLight) {
  for (const std::string type : {"OrvoB", "Finger"}) {
    SCOPED_TRACE(type);
    const GelType gel = gelType(type);
    int darker = 0, bluer = 0, ramped_left = 0;
    constexpr int kScenes = 300;
    for (std::uint64_t i = 0; i < kScenes; ++i) {
      Scene s = trainingSample(gel, i);
      s.noise_draw = i % 3;  // a hold's later frame as well as its first
      const Scene d = refilmedUnderDrift(s, 1.5);
      const Scene still = refilmed(s, 1.5);
      ASSERT_EQ(d.contacts.size(), s.contacts.size());
      EXPECT_EQ(d.noise_draw, s.noise_draw + 1);
      for (std::size_t c = 0; c < d.contacts.size(); ++c) {
        EXPECT_EQ(d.contacts[c].shear_px, still.contacts[c].shear_px);
        EXPECT_EQ(d.contacts[c].centre_px, s.contacts[c].centre_px);
        EXPECT_EQ(d.contacts[c].depth_mm, s.contacts[c].depth_mm);
      }
      EXPECT_EQ(d.reference.exposure, s.reference.exposure);
      EXPECT_EQ(d.reference.white_balance, s.reference.white_balance);
      EXPECT_EQ(d.reference.ramp, s.reference.ramp);
      EXPECT_EQ(d.camera.noise_sigma, s.camera.noise_sigma);
      EXPECT_EQ(d.camera.jpeg_quality, s.camera.jpeg_quality);
      EXPECT_EQ(d.lattice.has_value(), s.lattice.has_value());
      const std::vector<std::tuple<const char*, double, double>> gains = {
          {"exposure", d.camera.exposure / d.reference.exposure - 1, kTrainExposure},
          {"blue", d.camera.white_balance[0] / d.reference.white_balance[0] - 1, kTrainWhiteBalance},
          {"green", d.camera.white_balance[1] / d.reference.white_balance[1] - 1, kTrainWhiteBalance},
          {"red", d.camera.white_balance[2] / d.reference.white_balance[2] - 1, kTrainWhiteBalance},
          {"ramp x", d.camera.ramp[0], kTrainRamp},
          {"ramp y", d.camera.ramp[1], kTrainRamp}};
      for (const auto& [name, g, most] : gains) {
        EXPECT_GE(std::abs(g), 0.25 * most - 1e-12) << name << " " << i;
        EXPECT_LE(std::abs(g), most + 1e-12) << name << " " << i;
      }
      darker += d.camera.exposure < d.reference.exposure;
      bluer += d.camera.white_balance[0] > d.reference.white_balance[0];
      ramped_left += d.camera.ramp[0] < 0;
      // A function of the scene alone; another frame of the hold, another light.
      EXPECT_EQ(refilmedUnderDrift(s, 1.5).camera.exposure, d.camera.exposure);
      Scene later = s;
      ++later.noise_draw;
      EXPECT_NE(refilmedUnderDrift(later, 1.5).camera.exposure, d.camera.exposure);
    }
    // Either way about as often.
    for (const int n : {darker, bluer, ramped_left}) {
      EXPECT_GT(n, kScenes / 3);
      EXPECT_LT(n, 2 * kScenes / 3);
    }
  }

  // The frame's light: without noise, JPEG or ramp, the marker-free frame of
  // the drifted press is the still one's times the ratio of the two
  // cameras' gains, channel for channel, wherever the gel is.
  const GelType gel = gelType("Quillon");
  Scene s = sampleScene(gel, Split::Train, 17);
  s.contacts = {sphere({190, 310}, 5, 0.8)};
  Scene d = refilmedUnderDrift(s, 0.0);
  Scene still = refilmed(s, 0.0);
  d.camera.ramp = still.camera.ramp = {0, 0};
  const Rendered a = render(gel, still), b = render(gel, d);
  EXPECT_TRUE(sameMat(a.depth_mm, b.depth_mm));
  int judged = 0;
  for (const cv::Point p : {cv::Point(190, 310), cv::Point(200, 330), cv::Point(20, 40), cv::Point(380, 580)}) {
    for (int c = 0; c < 3; ++c) {
      const double want = d.camera.exposure * d.camera.white_balance[c] /
                          (still.camera.exposure * still.camera.white_balance[c]);
      const float x = a.marker_free.at<cv::Vec3f>(p)[c], y = b.marker_free.at<cv::Vec3f>(p)[c];
      if (std::max(x, y) >= 1.0f) continue;  // saturated
      ++judged;
      EXPECT_NEAR(y / x, want, 1e-4) << p << " channel " << c;
    }
  }
  EXPECT_GE(judged, 6);
}

TEST(SceneRender, SameBytesWhoeverRendersIt) {
  const GelType gel = gelType("OrvoB");
  std::vector<Scene> scenes;
  for (int i = 0; i < 6; ++i) scenes.push_back(sampleScene(gel, i % 2 ? Split::Train : Split::HeldOut, 40 + i));
  std::vector<Rendered> first;
  for (const Scene& s : scenes) first.push_back(render(gel, s));
  // Again, all at once on their own threads, in reverse order.
  std::vector<Rendered> again(scenes.size());
  {
    std::vector<std::jthread> threads;
    for (int i = static_cast<int>(scenes.size()) - 1; i >= 0; --i) {
      threads.emplace_back([&, i] { again[i] = render(gel, scenes[i]); });
    }
  }
  for (std::size_t i = 0; i < scenes.size(); ++i) EXPECT_TRUE(sameRender(first[i], again[i])) << i;
  // The reference: the same for the same draw, other noise for another.
  const Rendered r0 = renderReference(gel, scenes[0]), r0b = renderReference(gel, scenes[0]);
  const Rendered r1 = renderReference(gel, scenes[0], 1);
  EXPECT_TRUE(sameRender(r0, r0b));
  EXPECT_FALSE(sameMat(r0.frame, r1.frame));
  EXPECT_LT(cv::norm(cv::mean(r0.frame) - cv::mean(r1.frame)), 0.1);
}

TEST(SceneRender, RestIsFlatAndStill) {
  const GelType gel = gelType("Quillon");
  int checked = 0;
  for (int i = 0; checked < 3; ++i) {
    const Scene s = sampleScene(gel, Split::Train, i);
    if (!s.rest()) continue;
    ++checked;
    for (const Rendered& r : {render(gel, s), renderReference(gel, s)}) {
      EXPECT_EQ(r.frame.size(), gel.rectified);
      EXPECT_EQ(r.frame.type(), CV_8UC3);
      EXPECT_EQ(cv::countNonZero(r.depth_mm), 0);
      EXPECT_EQ(cv::countNonZero(r.displacement_px.reshape(1)), 0);
      EXPECT_TRUE(r.centres.empty());
      EXPECT_EQ(r.resultant_direction, cv::Vec3d(0, 0, 0));
    }
  }
}

// The depth of a sphere, from the model in the header written again in
// numpy: the contact edge from the tangency, the halo and its taper, on the
// kit's gel and on gels with shorter halos down to none (the dent is then
// the sphere's cap, 2 sqrt(2 R d - d^2) wide, and ends at its rim). On the
// finger tip, whose pixels are not square (0.025 x 3/140 mm): the sphere is
// round on the gel, an ellipse in the frame.
TEST(SceneRender, SphereDepthIsTheDocumentedGel) {
  TAVIX_REQUIRE_NUMPY();
  const GelType gel = gelType("Finger");
  EXPECT_EQ(gel.pixel_mm.x, 0.025);
  EXPECT_EQ(gel.pixel_mm.y, 3.0 / 140);
  struct Case {
    double radius_mm, depth_mm;
    cv::Point2d centre;
    double halo_share = kHaloShare;
  };
  const Case cases[] = {{6.0, 1.0, {160, 280}},        {2.2, 1.45, {40.3, 511.7}},
                        {9.5, 0.07, {300.5, 20.25}},   {6.0, 1.0, {160.5, 280.25}, 0.0},
                        {2.2, 1.45, {40.3, 511.7}, 0.0}, {6.0, 1.0, {100, 400}, 0.12},
                        {9.5, 0.3, {230, 300}, 0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.radius_mm << " mm, " << c.depth_mm << " mm, halo share " << c.halo_share);
    Contact contact = sphere(c.centre, c.radius_mm, c.depth_mm);
    contact.halo_share = c.halo_share;
    const Rendered r = render(gel, cleanScene(gel, {contact}));
    test::NumpyScript py;
    py.put("depth", r.depth_mm);
    py.run(fmt::format(R"PY(
from scipy.optimize import brentq
R, d, lmax, share, pxx, pxy, cx, cy = {}, {}, {}, {}, {}, {}, {}, {}
lam = min(lmax, share * (np.sqrt(2 * R * d - d * d) if d < R else R))
h = lambda r: R - np.sqrt(R * R - r * r)
dh = lambda r: r / np.sqrt(R * R - r * r)
a = brentq(lambda r: dh(r) * lam + h(r) - d, 0, R * (1 - 1e-12), xtol=1e-14)
wa = d - h(a)
y, x = np.mgrid[0:{}, 0:{}]
rho = np.hypot((x - cx) * pxx, (y - cy) * pxy)
s = rho - a
if lam > 0:
    t = np.clip((s / lam - 3) / 2, 0, 1)
    halo = wa * np.exp(-s / lam) * (1 - t * t * (3 - 2 * t))
    outside = np.where(s >= 5 * lam, 0, halo)
else:
    outside = np.zeros_like(rho)
w = np.where(rho <= a, d - h(np.minimum(rho, a)), outside)
got = np.load("depth.npy")
np.save("error.npy", np.array([np.abs(got - w).max(), got.astype(np.float64).sum() * pxx * pxy, w.sum() * pxx * pxy, a, wa]))
)PY",
                       c.radius_mm, c.depth_mm, kHaloLengthMm, c.halo_share, gel.pixel_mm.x, gel.pixel_mm.y,
                       c.centre.x, c.centre.y,
                       gel.rectified.height, gel.rectified.width));
    const cv::Mat e = py.get("error");
    EXPECT_LT(e.at<double>(0), 2e-6);
    EXPECT_NEAR(e.at<double>(1), e.at<double>(2), 1e-5 * e.at<double>(2)) << "volume";
    if (c.halo_share == 0.0) {
      // The cap itself: the contact reaches the rest surface, nothing
      // pressed beyond it.
      const double r0 = std::sqrt(2 * c.radius_mm * c.depth_mm - c.depth_mm * c.depth_mm);
      EXPECT_NEAR(e.at<double>(3), r0, 1e-9);
      EXPECT_NEAR(e.at<double>(4), 0.0, 1e-9);
      // Where the frame holds the whole cap, its volume.
      const bool whole = c.centre.x * gel.pixel_mm.x > r0 && c.centre.y * gel.pixel_mm.y > r0 &&
                         (gel.rectified.width - 1 - c.centre.x) * gel.pixel_mm.x > r0 &&
                         (gel.rectified.height - 1 - c.centre.y) * gel.pixel_mm.y > r0;
      if (whole) {
        const double cap_volume =
            std::numbers::pi * c.depth_mm * c.depth_mm * (3 * c.radius_mm - c.depth_mm) / 3;
        EXPECT_NEAR(e.at<double>(1), cap_volume, 0.01 * cap_volume);
      }
      continue;
    }
    if (c.halo_share != kHaloShare) {
      // A shorter halo: a wider contact whose edge lies less far down.
      const Rendered kit = render(gel, cleanScene(gel, {sphere(c.centre, c.radius_mm, c.depth_mm)}));
      EXPECT_LT(cv::sum(r.depth_mm)[0], cv::sum(kit.depth_mm)[0]);
      continue;
    }
    // As in Hertz's contact: about sqrt(R d) wide, the surface at
    // its edge about half the depth down.
    const double hertz = std::sqrt(c.radius_mm * c.depth_mm);
    EXPECT_GT(e.at<double>(3), 0.85 * hertz) << c.radius_mm;
    EXPECT_LT(e.at<double>(3), 1.35 * hertz) << c.radius_mm;
    EXPECT_GT(e.at<double>(4) / c.depth_mm, 0.3) << c.radius_mm;
    EXPECT_LT(e.at<double>(4) / c.depth_mm, 0.65) << c.radius_mm;
  }
}

// The in-plane field of a sheared and twisted sphere against the same
// model in numpy: the drag of the stuck contact, and the press's spread as
// minus kSpreadMm times the numerical gradient of the unsheared press. On
// square pixels and on the finger tip's, where the twist turns the gel on
// the gel (mm) and the spread follows the slope in mm.
TEST(SceneRender, DisplacementIsTheDocumentedGel) {
  TAVIX_REQUIRE_NUMPY();
  struct Case {
    const char* type;
    cv::Vec2d shear;
    double twist;
  };
  const Case cases[] = {{"Orvo", {0, 0}, 0},     {"Orvo", {15, -6}, 0},   {"Orvo", {-4, 9}, 8.5},
                        {"Orvo", {0, 0}, -10},   {"Finger", {0, 0}, 0},   {"Finger", {-4, 9}, 8.5},
                        {"Finger", {0, 0}, -10}};
  const cv::Point2d centre{171.25, 402.5};
  for (const Case& c : cases) {
    const GelType gel = gelType(c.type);
    Contact k = sphere(centre, 4.5, 0.9);
    k.shear_px = c.shear;
    k.twist_deg = c.twist;
    const Scene scene = cleanScene(gel, {k});
    const Rendered r = render(gel, scene);
    // The unsheared press, where the gel touched first.
    const Rendered press = render(gel, cleanScene(gel, {sphere(centre - cv::Point2d(c.shear), 4.5, 0.9)}));
    test::NumpyScript py;
    py.put("u", r.displacement_px);
    py.put("w0", press.depth_mm);
    py.run(fmt::format(R"PY(
from scipy.optimize import brentq
R, d, lmax, share, pxx, pxy, sigma, spread = 4.5, 0.9, {}, {}, {}, {}, {}, {}
lam = min(lmax, share * np.sqrt(2 * R * d - d * d))
cx, cy, sx, sy, theta = {}, {}, {}, {}, np.radians({})
h = lambda r: R - np.sqrt(R * R - r * r)
dh = lambda r: r / np.sqrt(R * R - r * r)
a = brentq(lambda r: dh(r) * lam + h(r) - d, 0, R * (1 - 1e-12), xtol=1e-14)
u = np.load("u.npy").astype(np.float64)
H, W = u.shape[:2]
y, x = np.mgrid[0:H, 0:W].astype(np.float64)
rx, ry = (x - (cx - sx)) * pxx, (y - (cy - sy)) * pxy
q = np.maximum(np.hypot(rx, ry) - a, 0) / sigma
t = np.clip(q - 3, 0, 1)
g = np.where(q >= 4, 0, np.exp(-0.5 * q * q) * (1 - t * t * (3 - 2 * t)))
c, s = np.cos(theta), np.sin(theta)
drag = np.stack([g * (sx + ((c - 1) * rx - s * ry) / pxx), g * (sy + (s * rx + (c - 1) * ry) / pxy)], -1)
w0 = np.load("w0.npy").astype(np.float64)
gy, gx = np.gradient(w0)
gx, gy = gx / pxx, gy / pxy  # mm per mm
press = -spread * np.stack([gx / pxx, gy / pxy], -1)
inner = np.zeros((H, W), bool)
inner[2:-2, 2:-2] = True
err = np.abs(u - drag - press)[inner].max()
np.save("out.npy", np.array([err, np.abs(press).max(), np.abs(drag).max()]))
)PY",
                       kHaloLengthMm, kHaloShare, gel.pixel_mm.x, gel.pixel_mm.y, kDragReachMm, kSpreadMm, centre.x,
                       centre.y, c.shear[0], c.shear[1], c.twist));
    const cv::Mat out = py.get("out");
    EXPECT_LT(out.at<double>(0), 0.03) << c.type << " " << c.shear << " " << c.twist;
    // A spread of 0.025-0.125 mm (a pixel or two of the dome's), the drag
    // as large as the shear.
    EXPECT_GT(out.at<double>(1) * gel.pixel_mm.x, 0.025);
    EXPECT_LT(out.at<double>(1) * gel.pixel_mm.y, 0.125);
    // Inside the contact the gel moves with the indenter.
    EXPECT_LT(cv::norm(displacementAt(scene, centre - cv::Point2d(c.shear)) - c.shear), 1e-12);
    // The field holds what displacementAt gives, at the pixels.
    for (const cv::Point p : {cv::Point(171, 402), cv::Point(150, 380), cv::Point(260, 402), cv::Point(0, 0)}) {
      const cv::Vec2d at = displacementAt(scene, p);
      const cv::Vec2f px = r.displacement_px.at<cv::Vec2f>(p);
      EXPECT_EQ(px, cv::Vec2f(static_cast<float>(at[0]), static_cast<float>(at[1]))) << p;
    }
  }
}

// Pressing spreads the gel outward and never shifts it as a whole: the
// field of a pure press sums to nothing, for every kind.
TEST(SceneRender, PurePressSpreadsWithoutNetShift) {
  const GelType gel = gelType("Orvo");
  std::vector<Contact> cases;
  const cv::Point2d centre{203.4, 351.7};
  for (Indenter kind : indenterKinds(Split::HeldOut)) {
    Contact c;
    c.kind = kind;
    c.centre_px = centre;
    c.depth_mm = 1.2;
    c.radius_mm = kind == Indenter::Ring ? 2.5 : 3.5;
    c.rim_mm = kind == Indenter::Cylinder ? 0.1 : 0.6;
    c.slope_deg = 22;
    c.length_mm = 8;
    c.orientation_deg = 33;
    cases.push_back(c);
  }
  for (const Contact& c : cases) {
    const Scene scene = cleanScene(gel, {c});
    ASSERT_TRUE(scene.purePress());
    const Rendered r = render(gel, scene);
    const cv::Scalar sum = cv::sum(r.displacement_px);
    cv::Mat magnitude;
    std::vector<cv::Mat> uv;
    cv::split(r.displacement_px, uv);
    cv::magnitude(uv[0], uv[1], magnitude);
    const double total = cv::sum(magnitude)[0];
    EXPECT_GT(total, 1000.0) << c.kind;
    EXPECT_LT(std::hypot(sum[0], sum[1]), 1e-3 * total) << c.kind;
    // Outward: away from the skeleton everywhere (the centre of the ring's
    // hole lies inside it).
    int inward = 0;
    for (int y = 0; y < r.displacement_px.rows; y += 3) {
      for (int x = 0; x < r.displacement_px.cols; x += 3) {
        const cv::Vec2f u = r.displacement_px.at<cv::Vec2f>(y, x);
        if (c.kind != Indenter::Ring && c.kind != Indenter::LyingCylinder && c.kind != Indenter::Ridge &&
            u[0] * (x - centre.x) + u[1] * (y - centre.y) < -1e-6) {
          ++inward;
        }
      }
    }
    EXPECT_EQ(inward, 0) << c.kind;
    EXPECT_EQ(r.resultant_direction, cv::Vec3d(0, 0, 1)) << c.kind;
    // The axis lies as deep as the indenter's lowest point.
    if (c.kind != Indenter::Ring) {
      EXPECT_NEAR(r.depth_mm.at<float>(cv::Point(203, 352)), 1.2, 0.02) << c.kind;
    }
  }
}

// The dots of the frame, each where the truth puts its marker: its rest
// lattice point moved by the displacement held at that point. A dot's centre
// is the centroid of its coverage, the frame's darkening against the
// marker-free frame (so the gel's shading under the dot does not pull it).
TEST(SceneRender, MarkersSitWhereTheTruthPutsThem) {
  const GelType gel = gelType("Finger");
  Contact shear = sphere({150.5, 300.25}, 5.0, 1.1);
  shear.shear_px = {14, -9};
  shear.twist_deg = 9;
  Contact ridge;
  ridge.kind = Indenter::Ridge;
  ridge.centre_px = {250, 120};
  ridge.depth_mm = 0.8;
  ridge.slope_deg = 20;
  ridge.rim_mm = 0.8;
  ridge.length_mm = 9;
  ridge.orientation_deg = 70;
  ridge.shear_px = {-12, 5};
  Scene noisy = cleanScene(gel, {shear, ridge});
  noisy.camera = Camera{};  // noise and JPEG as the recorder stores it
  for (const Scene& scene : {cleanScene(gel, {shear, ridge}), noisy}) {
    const Rendered r = render(gel, scene);
    cv::Mat frame, free, cover;
    r.frame.convertTo(frame, CV_32FC3, 1 / 255.0);
    cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
    cv::cvtColor(r.marker_free, free, cv::COLOR_BGR2GRAY);
    cover = (1 - frame / free) / (1 - 0.22);
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(cover > 0.5, labels, stats, centroids);
    std::vector<cv::Point2d> dots;
    for (int i = 1; i < n; ++i) {
      if (stats.at<int>(i, cv::CC_STAT_AREA) < 30) continue;
      const cv::Rect box = cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT) - 2, stats.at<int>(i, cv::CC_STAT_TOP) - 2,
                                    stats.at<int>(i, cv::CC_STAT_WIDTH) + 4, stats.at<int>(i, cv::CC_STAT_HEIGHT) + 4) &
                           cv::Rect(0, 0, cover.cols, cover.rows);
      double sum = 0, sx = 0, sy = 0;
      for (int y = box.y; y < box.br().y; ++y) {
        for (int x = box.x; x < box.br().x; ++x) {
          const double c = std::clamp(cover.at<float>(y, x), 0.0f, 1.0f);
          sum += c;
          sx += c * x;
          sy += c * y;
        }
      }
      dots.emplace_back(sx / sum, sy / sum);
    }
    const cv::Mat grid = gel.markers.get_grid();
    ASSERT_EQ(static_cast<int>(dots.size()), grid.rows * grid.cols);
    double worst = 0, moved = 0;
    for (int i = 0; i < grid.rows; ++i) {
      for (int j = 0; j < grid.cols; ++j) {
        const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
        const cv::Vec2f u = r.displacement_px.at<cv::Vec2f>(cv::Point(static_cast<int>(g[0]), static_cast<int>(g[1])));
        const cv::Point2d expected(g[0] + u[0], g[1] + u[1]);
        double best = 1e9;
        for (const cv::Point2d& b : dots) best = std::min(best, cv::norm(b - expected));
        worst = std::max(worst, best);
        moved = std::max(moved, cv::norm(u));
      }
    }
    EXPECT_LT(worst, 0.1) << scene.camera.noise_sigma;
    EXPECT_GT(moved, 12.0);
  }
}

TEST(SceneRender, MarkerFreeIsTheFrameWithoutItsDots) {
  const GelType gel = gelType("Orvo");
  for (int i = 0; i < 4; ++i) {
    const Scene s = sampleScene(gel, Split::HeldOut, 200 + i);
    const Rendered r = render(gel, s);
    ASSERT_EQ(r.marker_free.type(), CV_32FC3);
    ASSERT_EQ(r.marker_free.size(), gel.rectified);
    cv::Mat clean;
    r.marker_free.convertTo(clean, CV_8UC3, 255.0);
    cv::Mat diff;
    cv::absdiff(r.frame, clean, diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    // The dots (and their JPEG ringing) are where the frame is darker.
    cv::Mat dots = grey > 25;
    cv::dilate(dots, dots, cv::getStructuringElement(cv::MORPH_ELLIPSE, {9, 9}));
    const double off_dots = cv::mean(grey, ~dots)[0];
    EXPECT_LT(off_dots, 2.0 + s.camera.noise_sigma) << i;
    const int expected_dots = gel.markers.ncol * gel.markers.nrow;
    cv::Mat labels, stats, centroids;
    const int found = cv::connectedComponentsWithStats(grey > 25, labels, stats, centroids);
    int blobs = 0;
    for (int b = 1; b < found; ++b) blobs += stats.at<int>(b, cv::CC_STAT_AREA) >= 20;
    EXPECT_GE(blobs, expected_dots - 6) << i;  // dots beyond an edge may leave
    EXPECT_LE(blobs, expected_dots) << i;
    // The camera's gain is in it: flat gel times exposure and white balance.
    const cv::Vec3f corner = r.marker_free.at<cv::Vec3f>(3, 3);
    if (r.depth_mm.at<float>(3, 3) == 0 && r.depth_mm.at<float>(4, 4) == 0) {
      const cv::Vec3f flat = render(gel, cleanScene(gel, {})).marker_free.at<cv::Vec3f>(3, 3);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(corner[k], flat[k] * s.camera.exposure * s.camera.white_balance[k], 1e-6) << i;
      }
    }
  }
}

TEST(SceneRender, ResultantPointsAlongTheShear) {
  const GelType gel = gelType("Orvo");
  Contact a = sphere({120, 200}, 6, 1.0);
  Contact b = sphere({280, 500}, 6, 1.0);
  a.shear_px = {10, 0};
  const Rendered one = render(gel, cleanScene(gel, {a}));
  EXPECT_GT(one.resultant_direction[0], 0.2);
  EXPECT_NEAR(one.resultant_direction[1], 0, 1e-12);
  EXPECT_GT(one.resultant_direction[2], 0.5);
  EXPECT_NEAR(cv::norm(one.resultant_direction), 1.0, 1e-12);
  // For a sphere the tangential share is the shear over the mean
  // indentation: (4/3 a s) / (2 a w_mean).
  const double mean_w = [&] {
    double sum = 0;
    int n = 0;
    // The contact is where the surface follows the sphere.
    for (int y = 100; y < 300; ++y) {
      for (int x = 20; x < 220; ++x) {
        const double rho = std::hypot(x - 120, y - 200) * kMmPerPx;
        const double w = one.depth_mm.at<float>(y, x);
        if (rho < 6 && std::abs(w - (1.0 - (6 - std::sqrt(36 - rho * rho)))) < 1e-6) {
          sum += w;
          ++n;
        }
      }
    }
    return sum / n;
  }();
  EXPECT_NEAR(one.resultant_direction[0] / one.resultant_direction[2],
              (4.0 / 3.0 * 10 * kMmPerPx) / (2.0 * mean_w), 1e-4);
  // Opposite shears of equal contacts cancel.
  b.shear_px = {-10, 0};
  const Rendered two = render(gel, cleanScene(gel, {a, b}));
  EXPECT_NEAR(two.resultant_direction[0], 0, 1e-9);
  EXPECT_NEAR(two.resultant_direction[2], 1, 1e-9);
  EXPECT_EQ(two.centres, (std::vector<cv::Point2d>{{120, 200}, {280, 500}}));
}

TEST(SceneRender, CanonicalPressForForceScale) {
  for (const std::string& type : gelTypeNames()) {
    const GelType gel = gelType(type);
    const Scene s = canonicalScene(gel);
    ASSERT_EQ(s.contacts.size(), 1u);
    EXPECT_EQ(s.contacts[0].kind, Indenter::Sphere);
    EXPECT_EQ(s.contacts[0].radius_mm, 6.0);
    EXPECT_EQ(s.contacts[0].depth_mm, 1.0);
    EXPECT_TRUE(s.purePress());
    EXPECT_EQ(s.camera.jpeg_quality, 90);
    const Rendered r = render(gel, s);
    double peak;
    cv::Point at;
    cv::minMaxLoc(r.depth_mm, nullptr, &peak, nullptr, &at);
    EXPECT_FLOAT_EQ(peak, 1.0f) << type;
    EXPECT_EQ(at, cv::Point(gel.rectified.width / 2, gel.rectified.height / 2)) << type;
  }
}

TEST(SceneRender, RefusesWhatItCannotRender) {
  const GelType gel = gelType("Orvo");
  struct Case {
    std::string what;
    std::function<void(Scene&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"type", [](Scene& s) { s.type = "Finger"; }, "scene of sensor type 'Finger' rendered on 'Orvo'"},
      {"depth", [](Scene& s) { s.contacts[0].depth_mm = 0; }, "contact depth_mm outside (0, 5]"},
      {"nan", [](Scene& s) { s.contacts[0].centre_px.x = NAN; }, "contact with a value that is not finite"},
      {"far", [](Scene& s) { s.contacts[0].centre_px.y = 1e300; }, "contact centre_px far outside the gel"},
      {"kind", [](Scene& s) { s.contacts[0].kind = static_cast<Indenter>(42); },
       "contact of kind unknown with impossible sizes"},
      {"radius", [](Scene& s) { s.contacts[0].radius_mm = -1; }, "contact of kind sphere with impossible sizes"},
      {"rim", [](Scene& s) {
         s.contacts[0].kind = Indenter::FlatPunch;
         s.contacts[0].rim_mm = 9;
       }, "contact of kind flat_punch with impossible sizes"},
      {"twist", [](Scene& s) { s.contacts[0].twist_deg = 90; }, "contact twist_deg outside -45..45"},
      {"halo", [](Scene& s) { s.contacts[0].halo_share = -0.01; }, "contact halo_share outside 0..1"},
      {"halo nan", [](Scene& s) { s.contacts[0].halo_share = NAN; }, "contact halo_share outside 0..1"},
      {"halo wide", [](Scene& s) { s.contacts[0].halo_share = 1.5; }, "contact halo_share outside 0..1"},
      {"quality", [](Scene& s) { s.camera.jpeg_quality = 0; }, "camera jpeg_quality outside 1..100"},
      {"exposure", [](Scene& s) { s.reference.exposure = 0; }, "camera exposure outside (0, 4]"},
      {"noise", [](Scene& s) { s.camera.noise_sigma = -1; }, "camera noise_sigma outside 0..50 grey levels"},
      {"balance", [](Scene& s) { s.camera.white_balance[1] = INFINITY; }, "camera white_balance outside (0, 4]"},
  };
  for (const Case& c : cases) {
    Scene s = cleanScene(gel, {sphere({200, 300}, 4, 0.5)});
    c.spoil(s);
    EXPECT_THROW_MSG(render(gel, s), std::invalid_argument, c.message);
  }
}

}  // namespace
}  // namespace tavixsdk::synth
