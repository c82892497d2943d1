// The sets the evaluation replays: held-out directories read as the scene
// generator writes them (and refused, naming the fault, when they are not
// whole), the kit's press, and one replay of the same frames through both
// readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/npy.h"
#include "tests/support/support.h"
#include "tools/evaluate/evalSet.h"
#include "tools/evaluate/evaluation.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::evaluate {
namespace {

namespace fs = std::filesystem;

const fs::path kPressDir = TAVIX_PRESS_DIR;

const std::string kHeader =
    "row,frame,index,seed,canonical,rest,pure_press,contacts,kinds,peak_depth_mm,truth,"
    "kind_1,centre_x_1,centre_y_1,depth_mm_1,shear_x_1,shear_y_1,twist_deg_1\n";

std::string truthName(int frame) { return fmt::format("truth/frame_{:05d}.npz", frame); }

// A scenes.csv row for frame `frame` describing frame `truth_frame` of the
// press (by default the same).
std::string pressRow(int frame, bool canonical, int truth_frame = -1) {
  const synth::Truth t = synth::truth(truth_frame < 0 ? frame : truth_frame);
  const bool rest = t.depth_mm <= 0;
  std::string row = fmt::format("{},{},{},{},{},{},{},{},{},{},{}", frame - 2, frame, frame, 1000 + frame,
                                int(canonical), int(rest), int(!rest && t.shear_px == 0), rest ? 0 : 1,
                                rest ? "" : "sphere", utils::floatRepr(t.depth_mm), truthName(frame));
  if (rest) return row + ",,,,,,,\n";
  return row + fmt::format(",sphere,{},{},{},{},0.0,0.0\n", utils::floatRepr(t.centre.x), utils::floatRepr(t.centre.y),
                           utils::floatRepr(t.depth_mm), utils::floatRepr(t.shear_px));
}

void writeTruth(const fs::path& path, int frame) {
  cv::Mat disp(synth::kHeight, synth::kWidth, CV_32FC2);
  for (int y = 0; y < disp.rows; ++y) {
    for (int x = 0; x < disp.cols; ++x) {
      const cv::Point2d d = synth::displacement(frame, {double(x), double(y)});
      disp.at<cv::Vec2f>(y, x) = {float(d.x), float(d.y)};
    }
  }
  utils::npy::savez_compressed(path, {{"depth_mm", utils::NDArray::fromMat(synth::depthMap(frame))},
                                      {"displacement_px", utils::NDArray::fromMat(disp)}});
}

// The press's frames 2 .. last as a held-out set of type `type`, in the
// scene generator's layout: the same recording, its truth in files. The
// deepest press (or the last frame, when the set ends before it) is the
// canonical one.
fs::path pressAsHeldOut(const fs::path& root, int last, const std::string& type = "Orvo") {
  const fs::path dir = root / type;
  fs::create_directories(dir / "truth");
  fs::copy_file(kPressDir / "press.h5", dir / "heldout.h5");
  fs::copy_file(kPressDir / "demo_calib.yaml", dir / "calib.yaml");
  std::string csv = kHeader;
  for (int f = kFirstSceneFrame; f <= last; ++f) {
    csv += pressRow(f, f == std::min(last, synth::kPeakPressFrame));
    writeTruth(dir / truthName(f), f);
  }
  utils::writeFileAtomic(dir / "scenes.csv", csv);
  return dir;
}

TEST(EvalSet, ReadsAHeldOutSet) {
  test::TempDir tmp;
  const fs::path dir = pressAsHeldOut(tmp.path() / "sét", 41);
  const EvalSet set = openEvalSet(tmp.path() / "sét");
  EXPECT_EQ(set.kind, EvalSet::Kind::HeldOut);
  ASSERT_EQ(set.types.size(), 1u);
  const TypeSet& t = set.types[0];
  EXPECT_EQ(t.type, "Orvo");
  EXPECT_EQ(t.recording, dir / "heldout.h5");
  ASSERT_EQ(t.scenes.size(), 40u);
  EXPECT_EQ(t.scenes.front().frame, 2);
  EXPECT_TRUE(t.scenes.front().rest);
  const Scene& canonical = t.scenes[synth::kPeakPressFrame - 2];
  EXPECT_TRUE(canonical.canonical);
  EXPECT_TRUE(canonical.pure_press);
  ASSERT_EQ(canonical.contacts.size(), 1u);
  EXPECT_EQ(canonical.contacts[0].depth_mm, 1.0);
  EXPECT_EQ(t.scenes.back().contacts[0].shear_px[0], synth::truth(41).shear_px);
  const SceneMaps maps = t.maps(t.scenes.back());
  EXPECT_EQ(cv::norm(maps.depth_mm, synth::depthMap(41), cv::NORM_INF), 0.0);
  EXPECT_EQ(maps.displacement_px.type(), CV_32FC2);

  // A shorter run keeps the first scenes and the canonical press.
  const EvalSet short_set = openEvalSet(tmp.path() / "sét", {"Orvo"}, 3);
  std::vector<int> frames;
  for (const Scene& s : short_set.types[0].scenes) frames.push_back(s.frame);
  EXPECT_EQ(frames, (std::vector<int>{2, 3, 4, synth::kPeakPressFrame}));
}

TEST(EvalSet, ReadsThePress) {
  const EvalSet set = openEvalSet(kPressDir);
  EXPECT_EQ(set.kind, EvalSet::Kind::Press);
  ASSERT_EQ(set.types.size(), 1u);
  const TypeSet& t = set.types[0];
  ASSERT_EQ(t.scenes.size(), static_cast<std::size_t>(synth::kFrames - 2));
  int canonical = 0, rest = 0, pure = 0;
  for (const Scene& s : t.scenes) {
    canonical += s.canonical;
    rest += s.rest;
    pure += s.pure_press;
  }
  EXPECT_EQ(canonical, 1);
  // Frames 2 to 7 before the press; 104 to 119 after it (the release
  // reaches zero depth on its last frame).
  EXPECT_EQ(rest, 6 + 16);
  EXPECT_EQ(pure, synth::kPressEnd - synth::kRestEnd);
  const SceneMaps maps = t.maps(t.scenes[synth::kPeakShearFrame - 2]);
  EXPECT_FLOAT_EQ(maps.displacement_px.at<cv::Vec2f>(330, 200)[0], synth::kShearPx);
  EXPECT_THROW_MSG(openEvalSet(kPressDir, {"Finger"}), std::runtime_error,
                   "the press in " + kPressDir.string() + " is an Orvo recording; it has no Finger");
}

// Every way a held-out directory can be incomplete is refused before a
// sensor opens, naming the file.
TEST(EvalSet, RefusesIncompleteSets) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> spoil;
    std::function<std::string(const fs::path& dir)> message;
  };
  // Three scenes showing pressing frames of the press.
  const std::string rows = pressRow(2, false, 20) + pressRow(3, true, 39) + pressRow(4, false, 50);
  auto csv = [](const fs::path& dir, const std::string& text) { utils::writeFileAtomic(dir / "scenes.csv", text); };
  const Case cases[] = {
      {"recording missing", [](const fs::path& d) { fs::remove(d / "heldout.h5"); },
       [](const fs::path& d) { return "the held-out recording is missing: " + (d / "heldout.h5").string(); }},
      {"calibration empty", [](const fs::path& d) { utils::writeFileAtomic(d / "calib.yaml", ""); },
       [](const fs::path& d) { return "the held-out calibration is empty: " + (d / "calib.yaml").string(); }},
      {"scene table missing", [](const fs::path& d) { fs::remove(d / "scenes.csv"); },
       [](const fs::path& d) { return "the scene table is missing: " + (d / "scenes.csv").string(); }},
      {"cut short", [&](const fs::path& d) { csv(d, kHeader + rows.substr(0, rows.size() - 9)); },
       [](const fs::path& d) {
         return (d / "scenes.csv").string() + ", line 4: the file ends inside a line (cut short?)";
       }},
      {"header only", [&](const fs::path& d) { csv(d, kHeader); },
       [](const fs::path& d) { return (d / "scenes.csv").string() + ": no scene"; }},
      {"column missing", [&](const fs::path& d) { csv(d, "frame,canonical,rest,contacts,truth\n2,1,1,0,x\n"); },
       [](const fs::path& d) { return (d / "scenes.csv").string() + ", line 1: no column 'pure_press'"; }},
      {"field missing", [&](const fs::path& d) { csv(d, kHeader + pressRow(2, true).substr(2)); },
       [](const fs::path& d) { return (d / "scenes.csv").string() + ", line 2: 17 fields where the header has 18"; }},
      {"frame skipped", [&](const fs::path& d) { csv(d, kHeader + pressRow(2, true) + pressRow(4, false)); },
       [](const fs::path& d) { return (d / "scenes.csv").string() + ", line 3: frame 4 where 3 follows"; }},
      {"no canonical press", [&](const fs::path& d) { csv(d, kHeader + pressRow(2, false)); },
       [](const fs::path& d) {
         return (d / "scenes.csv").string() + ": 0 canonical presses where one is needed (forces are scaled by it)";
       }},
      {"not a number",
       [&](const fs::path& d) {
         std::string text = kHeader + rows;
         text.replace(text.find(",sphere,200") + 8, 1, "x");
         csv(d, text);
       },
       [](const fs::path& d) { return (d / "scenes.csv").string() + ", line 2: centre_x_1 is not a number: 'x00.0'"; }},
      {"truth outside the set",
       [&](const fs::path& d) {
         std::string text = kHeader + rows;
         text.replace(text.find(truthName(3)), 5, "../..");
         csv(d, text);
       },
       [](const fs::path& d) {
         return (d / "scenes.csv").string() + ", line 3: the truth file '../../frame_00003.npz' is not a path inside the set";
       }},
      {"truth missing", [](const fs::path& d) { fs::remove(d / truthName(4)); },
       [](const fs::path& d) { return "the truth of frame 4 is missing: " + (d / truthName(4)).string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "Orvo";
    fs::create_directories(dir / "truth");
    utils::writeFileAtomic(dir / "heldout.h5", "h5");
    utils::writeFileAtomic(dir / "calib.yaml", "SensorType: Orvo\n");
    csv(dir, kHeader + rows);
    for (int f : {2, 3, 4}) utils::writeFileAtomic(dir / truthName(f), "npz");
    ASSERT_NO_THROW(openEvalSet(tmp.path()));
    c.spoil(dir);
    EXPECT_THROW_MSG(openEvalSet(tmp.path()), std::runtime_error, c.message(dir));
  }

  test::TempDir tmp;
  EXPECT_THROW_MSG(openEvalSet(tmp.path() / "none"), std::runtime_error,
                   "no such directory: " + (tmp.path() / "none").string());
  EXPECT_THROW_MSG(openEvalSet(tmp.path()), std::runtime_error,
                   tmp.path().string() +
                       " holds neither a held-out set (a directory <Type> for a type of Orvo, OrvoB, Quillon, Finger) "
                       "nor the kit's press (press.h5)");
  EXPECT_THROW_MSG(openEvalSet(tmp.path(), {"Quillon"}), std::runtime_error,
                   "the held-out set has no Quillon: " + (tmp.path() / "Quillon").string() + " is missing");
}

// A truth file cut short fails when its scene is judged, naming it.
TEST(EvalSet, TruncatedTruthNamesTheFile) {
  test::TempDir tmp;
  const fs::path dir = pressAsHeldOut(tmp.path(), 3);
  const std::string bytes = utils::readFileBytes(dir / truthName(3));
  utils::writeFileAtomic(dir / truthName(3), bytes.substr(0, bytes.size() / 2));
  const EvalSet set = openEvalSet(tmp.path());
  EXPECT_NO_THROW(set.types[0].maps(set.types[0].scenes[0]));
  try {
    set.types[0].maps(set.types[0].scenes[1]);
    ADD_FAILURE() << "a truncated truth file was read";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "cannot read the truth of frame 3 from " + (dir / truthName(3)).string() + ": ";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
  }
}

// The same frames through both readers give the same scores: the held-out
// reader and the press agree on what each frame holds.
TEST(EvalSet, HeldOutAndPressReplaysAgree) {
  test::TempDir tmp;
  pressAsHeldOut(tmp.path(), 41);
  const EvalSet held_out = openEvalSet(tmp.path());
  EvalSet press = openEvalSet(kPressDir);
  press.types[0].scenes.resize(40);
  Options options;
  options.networks = {{"shipped", PROJ_DIR() / "tavixInterface" / "guiConfig"}};
  options.engines = {Engine::Onnx};
  test::StdoutCapture quiet;
  const Report a = evaluate(held_out, options);
  const Report b = evaluate(press, options);
  ASSERT_EQ(a.runs.size(), 1u);
  ASSERT_EQ(b.runs.size(), 1u);
  ASSERT_EQ(a.runs[0].scenes.size(), 40u);
  ASSERT_EQ(b.runs[0].scenes.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    const SceneScore& x = a.runs[0].scenes[i];
    const SceneScore& y = b.runs[0].scenes[i];
    EXPECT_EQ(x.frame, y.frame);
    EXPECT_EQ(x.peak_mm, y.peak_mm) << x.frame;
    EXPECT_EQ(x.peak_error, y.peak_error) << x.frame;
    EXPECT_EQ(x.centroid_px, y.centroid_px) << x.frame;
    EXPECT_EQ(x.force, y.force) << x.frame;
    EXPECT_EQ(x.lateral_share, y.lateral_share) << x.frame;
  }
  // The pressing frames are judged; the press itself is seen where it is.
  const SceneScore& peak = a.runs[0].scenes[synth::kPeakPressFrame - 2];
  EXPECT_TRUE(peak.canonical);
  ASSERT_TRUE(peak.peak_error);
  ASSERT_EQ(peak.centroid_px.size(), 1u);
  EXPECT_LT(peak.centroid_px[0], 10.0);
  EXPECT_GT(peak.force, 0.0);
  EXPECT_TRUE(peak.lateral_share);
  const std::string table = markdownReport(held_out, a);
  EXPECT_NE(table.find("| shipped | onnx | Orvo | 34 / 6 |"), std::string::npos) << table;

  // The force model on the truth: the same from both readers, the true
  // press pushing along the gel's normal.
  ASSERT_EQ(a.truth_forces.size(), 1u);
  ASSERT_EQ(b.truth_forces.size(), 1u);
  ASSERT_TRUE(a.truth_forces[0].canonical_force);
  EXPECT_GT(*a.truth_forces[0].canonical_force, 0.0);
  EXPECT_EQ(a.truth_forces[0].canonical_force, b.truth_forces[0].canonical_force);
  EXPECT_EQ(a.truth_forces[0].lateral_share, b.truth_forces[0].lateral_share);
  const auto pure = std::count_if(held_out.types[0].scenes.begin(), held_out.types[0].scenes.end(),
                                  [](const Scene& s) { return s.pure_press; });
  EXPECT_GT(pure, 0);
  EXPECT_EQ(std::ssize(a.truth_forces[0].lateral_share), pure);
  for (double share : a.truth_forces[0].lateral_share) EXPECT_LT(share, 0.01);
}

// Pairs of networks and type run at once give the very report they give one
// after the other: two types, two sets of networks, both engines compared,
// three pairs at a time.
TEST(EvalSet, PairsRunAtOnceGiveTheSameReport) {
  test::TempDir tmp;
  pressAsHeldOut(tmp.path(), 9, "Orvo");
  pressAsHeldOut(tmp.path(), 9, "OrvoB");
  const EvalSet set = openEvalSet(tmp.path());
  ASSERT_EQ(set.types.size(), 2u);
  Options options;
  options.networks = {{"shipped", PROJ_DIR() / "tavixInterface" / "guiConfig"},
                      {"analytic", PROJ_DIR() / "tavixInterface" / "analytic"}};
  options.engines = {Engine::Onnx, Engine::Torch};
  test::StdoutCapture quiet;
  const Report one = evaluate(set, options);
  options.jobs = 3;
  const Report many = evaluate(set, options);
  ASSERT_EQ(one.runs.size(), 8u);
  ASSERT_EQ(many.runs.size(), 8u);
  for (std::size_t r = 0; r < one.runs.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(one.runs[r].networks, many.runs[r].networks);
    EXPECT_EQ(one.runs[r].type, many.runs[r].type);
    EXPECT_EQ(one.runs[r].engine, many.runs[r].engine);
    ASSERT_EQ(one.runs[r].scenes.size(), many.runs[r].scenes.size());
    for (std::size_t i = 0; i < one.runs[r].scenes.size(); ++i) {
      EXPECT_EQ(one.runs[r].scenes[i].peak_mm, many.runs[r].scenes[i].peak_mm);
      EXPECT_EQ(one.runs[r].scenes[i].force, many.runs[r].scenes[i].force);
    }
  }
  ASSERT_EQ(many.agreements.size(), 4u);
  ASSERT_EQ(many.truth_forces.size(), 2u);
  EXPECT_EQ(markdownReport(set, one), markdownReport(set, many));
}

// A recording shorter than its scene table is refused when the replay
// reaches its end (the replay camera would start again from frame 0).
TEST(EvalSet, RecordingShorterThanItsScenes) {
  test::TempDir tmp;
  const fs::path dir = pressAsHeldOut(tmp.path(), 6);
  fs::remove(dir / "heldout.h5");
  auto file = tavixInterface::RecordingFile::create(dir / "heldout.h5", {.rectify = true, .marker_shape = {}});
  for (int f = 0; f < 5; ++f) {
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", synth::render(f), jpeg));
    tavixInterface::RecordingFile::Sample sample;
    sample.timestamp_ns = 1'700'000'000'000'000'000 + f * 33'333'333LL;
    sample.jpeg = std::span<const std::uint8_t>(jpeg);
    file.append(sample);
  }
  file.close();
  const EvalSet set = openEvalSet(tmp.path());
  Options options;
  options.networks = {{"shipped", PROJ_DIR() / "tavixInterface" / "guiConfig"}};
  options.engines = {Engine::Onnx};
  test::StdoutCapture quiet;
  EXPECT_THROW_MSG(evaluate(set, options), std::runtime_error,
                   (dir / "heldout.h5").string() + " ends before frame 5 of its scenes (the replay is at frame 0)");
}

// The gel's own frame at the contact: the press's true depth and marker
// grid through the sensor's force model give a resultant along the dome's
// normal there (which leans 62 degrees from the image's z at this place), so
// the lateral share of a pure press is nearly 0; in the image's axes it
// would read nearly 2. A sliding press leans as far as its shear.
TEST(EvaluationForceFrame, TheTruePressIsNormalInTheGelsFrame) {
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = kPressDir / "press.h5";
  args.config_path = kPressDir / "demo_calib.yaml";
  test::StdoutCapture quiet;
  const auto sensor = tavixInterface::Sensor::create(args);
  orvo::fem::FemModel& fem = sensor->fem();
  const cv::Size grid = sensor->grid_coord_size();
  cv::Mat rest;
  sensor->flow_tracker().grid_init().convertTo(rest, CV_32F);
  const std::vector<double> factors{1, 1, 1};
  fem.reset_disp_init();
  fem.get_approx_force(tavixInterface::convertMarkerToFem(rest, grid), cv::Mat::zeros(700, 400, CV_32F), factors);
  const NormalAt normal_at = forceModelNormal(fem, {synth::kWidth, synth::kHeight}, grid);

  auto share = [&](int frame, const cv::Vec3d& normal) {
    cv::Mat moved = rest.clone();
    for (int r = 0; r < moved.rows; ++r) {
      for (int c = 0; c < moved.cols; ++c) {
        cv::Vec2f& p = moved.at<cv::Vec2f>(r, c);
        const cv::Point2d d = synth::displacement(frame, {p[0], p[1]});
        p += cv::Vec2f(float(d.x), float(d.y));
      }
    }
    cv::Mat mirrored;  // the graph's Depth for the force model
    cv::flip(-synth::depthMap(frame), mirrored, 1);
    const auto [force, normal_part] = fem.get_approx_force(tavixInterface::convertMarkerToFem(moved, grid), mirrored, factors);
    const cv::Vec6d r = fem.get_force_resultant(force);
    const LocalForce local = inLocalFrame({r[0], r[1], r[2]}, normal);
    return local.lateral / std::abs(local.normal);
  };
  const cv::Vec3d at_contact = normal_at(synth::kContactCentre);
  EXPECT_LT(at_contact[2], 0.6);
  EXPECT_LT(share(synth::kPeakPressFrame, at_contact), 0.01);
  EXPECT_LT(share(20, at_contact), 0.01);
  EXPECT_GT(share(synth::kPeakPressFrame, {0, 0, 1}), 1.5);
  EXPECT_GT(share(synth::kPeakShearFrame, at_contact), 1.5);
}

}  // namespace
}  // namespace tavixsdk::evaluate
