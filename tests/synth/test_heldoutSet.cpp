// The held-out set as the evaluation reads it: the program's files read back
// by other readers (h5py, numpy, OpenCV's Python decoder, csv, yaml) on the
// odd-sized Finger gel, every stored frame the generator's own bytes, a
// sensor replaying the recording, and the command line refusing what it
// cannot do.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tests/support/support.h"
#include "tools/synth/sceneGen.h"
#include "tavix_paths.h"

namespace tavixsdk::synth {
namespace {

namespace fs = std::filesystem;

// A refused command line: the reason, then where the options are told.
std::string refusal(const std::string& reason) {
  // Wraps the reasons for which the Case table below expects status 2. The failures with status 1
  // are spelled out whole there, because their message carries no help line.
  return "tavix_make_heldout_set: " + reason +
         "\nRun 'tavix_make_heldout_set --help' for the options and their defaults.\n";
}

// Stream buffer iterators copy the bytes unformatted, so whitespace bytes survive. A file that
// cannot be opened gives an empty vector, which shows up in the caller's comparison with a JPEG
// stream.
std::vector<std::uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tests of this fixture share one set on disk and must leave it as written: one of them lists
// the directory that holds it and expects nothing but Finger there.
class HeldOutSet : public ::testing::Test {
 protected:
  // Written once for the suite: Finger, five scenes besides the canonical
  // press, into a directory whose name is not ASCII.
  static void SetUpTestSuite() {
    // Has to come before the program starts, since root() dereferences this pointer to build the
    // output path.
    dir_ = new test::TempDir;
    // With --conditions 0 just the base scenes are written: five sampled and the canonical press
    // make 6 scenes, and the two rest frames ahead of them make the 8 rows the tests count.
    test::Subprocess writer(TAVIX_MAKE_HELDOUT_SET,
                            {(root() / "sets é").string(), "--types", "Finger", "--scenes", "5", "--conditions", "0"});
    const auto exit = writer.wait(std::chrono::minutes(5));
    // The wait's result is tested before its code is read, and both output streams go into the
    // failure message, so that a failed run explains itself.
    ASSERT_TRUE(exit && exit->code == 0) << writer.out() << writer.err();
    ASSERT_EQ(writer.out(), "wrote 6 scenes of Finger into " + (root() / "sets é" / "Finger").string() + "\n");
    // A successful run must keep stderr empty, so even a warning fails the suite's setup.
    ASSERT_EQ(writer.err(), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Cleared so that a repeated run of the suite in the same process starts from null and not
    // from a dangling pointer.
    dir_ = nullptr;
  }
  // Valid only between the suite's setup and teardown, while dir_ points to a directory.
  static fs::path root() { return dir_->path(); }
  static fs::path set() { return root() / "sets é" / "Finger"; }

  static test::TempDir* dir_;
};

// A static member that is not inline needs this one definition outside the class.
test::TempDir* HeldOutSet::dir_ = nullptr;

TEST_F(HeldOutSet, FilesReadByPython) {
  // Each stored row has its first two 256-byte blocks exchanged; the script swaps them back before
  // it decodes the frame and writes it as row_k.jpg. Those files go to root(), outside the set,
  // for the byte comparison below. Stamps step by 33333333 or 33333334 ns, a thirtieth of a second
  // rounded to whole nanoseconds. Frames 0 and 1 have no line in scenes.csv, so its six scenes are
  // frames 2 to 7.
  const std::string out = test::runPython(R"PY(
import csv, sys
import cv2, h5py, numpy as np, yaml
d, out = sys.argv[1], sys.argv[2]
with h5py.File(d + "/heldout.h5", "r") as f:
    assert sorted(f.keys()) == ["rectify_data", "timestamps"], sorted(f.keys())
    rows, stamps = f["rectify_data"], f["timestamps"][:]
    assert len(rows) == 8 and len(stamps) == 8, (len(rows), len(stamps))
    assert set(np.diff(stamps["timestamp_ns"]).tolist()) <= {33333333, 33333334}
    for k in range(8):
        row = bytearray(rows[k].tobytes())
        row[0:256], row[256:512] = row[256:512], row[0:256]
        open("%s/row_%d.jpg" % (out, k), "wb").write(row)
        frame = cv2.imdecode(np.frombuffer(bytes(row), np.uint8), cv2.IMREAD_COLOR)
        assert frame.shape == (560, 320, 3), frame.shape
with open(d + "/scenes.csv", newline="") as f:
    scenes = list(csv.DictReader(f))
assert len(scenes) == 6
assert [int(s["frame"]) for s in scenes] == list(range(2, 8))
assert [s["index"] for s in scenes] == ["", "0", "1", "2", "3", "4"]
c = scenes[0]
assert (c["canonical"], c["rest"], c["pure_press"], c["contacts"], c["kinds"]) == ("1", "0", "1", "1", "sphere"), c
assert (float(c["radius_mm_1"]), float(c["depth_mm_1"]), float(c["centre_x_1"]), float(c["centre_y_1"])) == (6.0, 1.0, 160.0, 280.0)
assert all(s["canonical"] == "0" for s in scenes[1:])
for s in scenes:
    t = np.load(d + "/" + s["truth"])
    assert sorted(t.files) == ["centres", "depth_mm", "displacement_px", "resultant_direction"], t.files
    depth, disp, centres = t["depth_mm"], t["displacement_px"], t["centres"]
    assert depth.dtype == np.float32 and depth.shape == (560, 320), (depth.dtype, depth.shape)
    assert disp.dtype == np.float32 and disp.shape == (560, 320, 2), (disp.dtype, disp.shape)
    n = int(s["contacts"])
    assert centres.shape == (n, 2), centres.shape
    for k in range(n):
        assert (centres[k] == [float(s["centre_x_%d" % (k + 1)]), float(s["centre_y_%d" % (k + 1)])]).all()
    assert float(s["peak_depth_mm"]) == float(depth.max()), (s["peak_depth_mm"], depth.max())
    r = t["resultant_direction"]
    assert [float(s["resultant_" + a]) for a in "xyz"] == r.tolist()
    if s["rest"] == "1":
        assert n == 0 and not depth.any() and not disp.any() and not r.any()
    else:
        assert abs(np.linalg.norm(r) - 1) < 1e-12
    if s["pure_press"] == "1":
        assert all(float(s["shear_%s_%d" % (a, k + 1)]) == 0 for a in "xy" for k in range(n))
    for k in range(n, 3):
        assert s["kind_%d" % (k + 1)] == ""
    assert 75 <= int(s["jpeg_quality"]) <= 97
with open(d + "/calib.yaml") as f:
    calib = yaml.safe_load(f)
m, r = calib["MarkerConfig"], calib["RectifyConfig"]
print(calib["SensorType"], calib["ExtraParams"], r["width"], r["height"], r["rot"], r["padding"],
      *(m[k] for k in ("x0", "y0", "dx", "dy", "ncol", "nrow", "width", "height")))
print(*(s["seed"] for s in scenes))
)PY",
                                          {set().string(), root().string()});
  // The expected values are computed here with the generator's own functions, so a change to the
  // gel or to the sampling moves both sides, while a fault in writing the files moves one.
  const GelType gel = gelType("Finger");
  const tavixInfer::MarkerConfig& m = gel.markers;
  std::string seeds;
  for (int i = 0; i < 6; ++i) {
    // Follows the order of scenes.csv: i = 0 is the canonical press, whose index column is empty,
    // and i = 1 to 5 are the held-out scenes 0 to 4.
    const Scene s = i == 0 ? canonicalScene(gel) : sampleScene(gel, Split::HeldOut, i - 1);
    // The space goes before each seed but the first, as Python's print separates its arguments.
    seeds += (i ? " " : "") + std::to_string(s.seed);
  }
  // The pitches are cast to int because the script prints them as YAML gave them: a pitch of 43
  // has to be stored as an integer, since a float would print as 43.0 and fail.
  EXPECT_EQ(out, fmt::format("Finger [1.0, 1.0, 1.0] 320 560 0.0 [0, 0, 0, 0] {} {} {} {} {} {} 320 560\n{}\n", m.x0,
                             m.y0, static_cast<int>(utils::toDouble(m.dx)), static_cast<int>(utils::toDouble(m.dy)),
                             m.ncol, m.nrow, seeds));

  // Every stored frame is the generator's own JPEG stream: the reference
  // and the marker check, then the canonical press and the scenes.
  const Scene canonical = canonicalScene(gel);
  for (int k = 0; k < 8; ++k) {
    std::vector<std::uint8_t> expected;
    if (k < 2) {
      // k is the noise draw here: the reference and the marker check show the same resting gel
      // with different noise, so swapping the two rows would be noticed.
      expected = renderReference(gel, canonical, k).jpeg;
    } else if (k == 2) {
      expected = render(gel, canonical).jpeg;
    } else {
      // Rows 3 to 7 hold the sampled scenes 0 to 4, hence k - 3.
      expected = render(gel, sampleScene(gel, Split::HeldOut, k - 3)).jpeg;
    }
    // Comparing the streams and not the decoded pixels also catches a frame that was decoded and
    // encoded again on its way into the file.
    EXPECT_EQ(readBytes(root() / fmt::format("row_{}.jpg", k)), expected) << k;
  }
  // Nothing is left of the writing.
  std::vector<std::string> names;
  // Lists one level only. A temporary directory or file left beside the finished set would appear
  // as a second name.
  for (const auto& e : fs::directory_iterator(root() / "sets é")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Finger"});
}

// The recording and its calibration are what a sensor replays: it takes the
// two rest frames, finds the markers and gives the frames' depth at the
// type's size. A replayed sensor takes neither its rectified size nor its
// processing settings from the type's model file (only a local sensor
// does): the caller gives them, as here.
TEST_F(HeldOutSet, ASensorReplaysIt) {
  const GelType gel = gelType("Finger");
  tavixInterface::SensorArgs args;
  // No camera is named; the frames come from the recording set on the next line.
  args.cam_id = std::nullopt;
  args.video_path = set() / "heldout.h5";
  args.config_path = set() / "calib.yaml";
  args.rectify_size = tavixInterface::Size2{gel.rectified.width, gel.rectified.height};
  tavixInterface::Kwargs kwargs;
  kwargs.set("fineness", gel.fineness);
  kwargs.set("binary_threshold", gel.binary_threshold);
  // The order matters: the results come back in it, so values[0] is the rectified frame and
  // values[1] the depth.
  const tavixInterface::OutputType request[] = {tavixInterface::OutputType::Rectify,
                                                tavixInterface::OutputType::Depth};
  // Both results are declared outside the block because they are checked after the sensor and the
  // capture are gone.
  std::vector<utils::Value> values;
  bool has_marker = false;
  {
    // Declared before the sensor, so it is destroyed after it and also covers what the sensor
    // prints while closing. The expectations stand after the block, where their output is no
    // longer captured.
    test::StdoutCapture quiet;  // what the sensor says as it opens
    const auto sensor = tavixInterface::Sensor::create(args, std::move(kwargs));
    has_marker = sensor->has_marker();
    values = sensor->dagRunner().selectSensorInfoList(std::span<const tavixInterface::OutputType>(request));
  }
  EXPECT_TRUE(has_marker);
  // Stops the test here on a wrong count, before the two elements are indexed.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].toMat().size(), gel.rectified);
  EXPECT_EQ(values[1].toMat().size(), gel.rectified);
}

// Runs the program once for each command line and compares status, stdout and stderr exactly, so a
// reworded message has to be changed here as well.
TEST(HeldOutSetProgram, RefusesHostileArguments) {
  test::TempDir dir;
  const fs::path file = dir.path() / "a file";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // program runs.
  std::ofstream(file) << "x";
  const std::string known = "(known: Orvo, OrvoB, Quillon, Finger)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    // Left at its default by the cases below: a refusal prints nothing on stdout.
    std::string out = "";
  };
  // Near misses of valid input: an unknown type after a known one, a list that holds just a comma,
  // a number with a trailing letter, and values one step outside their range. In "--scenes -3" and
  // "--conditions -1" the negative number must be taken as the option's value and not as another
  // option. Zero is refused for scenes but is within range for conditions, where it means none.
  const Case cases[] = {
      {{}, 2, refusal("DIR is required")},
      {{(dir.path() / "x").string(), "--types", "Orvo,Palm"}, 2,
       refusal("--types: unknown sensor type 'Palm' " + known)},
      {{(dir.path() / "x").string(), "--types", ","}, 2, refusal("--types: names no sensor type")},
      {{(dir.path() / "x").string(), "--scenes", "0"}, 2,
       refusal("--scenes: takes a whole number from 1 to 100000, not '0'")},
      {{(dir.path() / "x").string(), "--scenes", "12x"}, 2,
       refusal("--scenes: takes a whole number from 1 to 100000, not '12x'")},
      {{(dir.path() / "x").string(), "--scenes", "-3"}, 2,
       refusal("--scenes: takes a whole number from 1 to 100000, not '-3'")},
      {{(dir.path() / "x").string(), "--scenes"}, 2, refusal("--scenes needs a value (N)")},
      {{(dir.path() / "x").string(), "--conditions", "1001"}, 2,
       refusal("--conditions: takes a whole number from 0 to 1000, not '1001'")},
      {{(dir.path() / "x").string(), "--conditions", "-1"}, 2,
       refusal("--conditions: takes a whole number from 0 to 1000, not '-1'")},
      {{(dir.path() / "x").string(), (dir.path() / "y").string()}, 2,
       refusal("The following argument was not expected: " + (dir.path() / "y").string())},
      // A directory below a file cannot be made, whoever runs the program.
      {{(file / "sets").string(), "--scenes", "1", "--types", "Finger"}, 1,
       "tavix_make_heldout_set: cannot create the directory " + (file / "sets").string() + ": Not a directory\n"},
      {{file.string(), "--scenes", "1", "--types", "Finger"}, 1,
       "tavix_make_heldout_set: cannot create the directory " + file.string() + ": Not a directory\n"},
  };
  for (const Case& c : cases) {
    test::Subprocess writer(TAVIX_MAKE_HELDOUT_SET, c.args);
    const auto exit = writer.wait(std::chrono::minutes(2));
    // Fatal, because the exit code is read through this result on the next line.
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.status) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(writer.out(), c.out) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(writer.err(), c.err) << fmt::format("{}", fmt::join(c.args, " "));
  }
  // Most refused lines named this directory as their target, so its absence shows that the
  // arguments are checked before anything is created, even when the first type in the list was a
  // known one.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

// The conditions, read back by CPython: each condition's rows after the
// base scenes, the drift pairs (one scene, once without and once with the
// held-out drift), the holds (one scene, 30 noise draws), the recordings on
// other lattices with the lattice in their calibration, and the recording
// drifted beyond training (pairs and rests as the drift's, past training's
// most, on the main recording's lattice); every row's frame the
// generator's own.
TEST(HeldOutSetProgram, WritesTheConditions) {
  test::TempDir dir;
  test::Subprocess writer(TAVIX_MAKE_HELDOUT_SET,
                          {dir.path().string(), "--types", "OrvoB", "--scenes", "3", "--conditions", "4"});
  const auto exit = writer.wait(std::chrono::minutes(5));
  ASSERT_TRUE(exit && exit->code == 0) << writer.err();
  // The 4 counts the base scenes alone, three sampled and the canonical press; the condition rows
  // are not in it.
  EXPECT_EQ(writer.out(), "wrote 4 scenes of OrvoB and its conditions into " + (dir.path() / "OrvoB").string() + "\n");
  // Unpacking each group into (a, b) also proves that a drift pair has exactly two rows; the
  // drifted rests carry group -1 and are counted apart. The lattice and beyond directories are
  // recordings of their own, each starting with the canonical press. The first line printed keeps
  // the order in which the conditions first appear in scenes.csv, so the comparison at the end
  // checks that order too.
  const std::string out = test::runPython(R"PY(
import csv, sys, collections
import h5py, yaml
d = sys.argv[1]
rows = list(csv.DictReader(open(d + "/scenes.csv", newline="")))
print(" ".join("%s:%d" % kv for kv in collections.Counter(r["condition"] for r in rows).items()))
with h5py.File(d + "/heldout.h5", "r") as f:
    assert len(f["rectify_data"]) == len(rows) + 2
pairs = collections.defaultdict(list)
for r in rows:
    if r["condition"] == "drift" and r["group"] != "-1":
        pairs[r["group"]].append(r)
for g, (a, b) in pairs.items():
    assert (a["drifted"], b["drifted"]) == ("0", "1"), (a, b)
    assert a["seed"] == b["seed"] and a["peak_depth_mm"] == b["peak_depth_mm"] and a["rest"] == "0"
    e = abs(float(b["exposure"]) - 1)
    assert 0.16 <= e <= 0.2, e
    assert (a["noise_draw"], b["noise_draw"]) == ("0", "1")
rests = [r for r in rows if r["condition"] == "drift" and r["group"] == "-1"]
assert len(rests) == 4 and all(r["rest"] == "1" and r["drifted"] == "1" for r in rests)
holds = [r for r in rows if r["condition"] == "hold"]
assert len(holds) == 30 and len({r["seed"] for r in holds}) == 1
assert [int(r["noise_draw"]) for r in holds] == list(range(30))
assert [int(r["frame"]) for r in rows] == list(range(2, 2 + len(rows)))
for k in (1, 2):
    sub = "%s/lattice_%d" % (d, k)
    lrows = list(csv.DictReader(open(sub + "/scenes.csv", newline="")))
    assert len(lrows) == 5 and lrows[0]["canonical"] == "1"
    assert all(r["condition"] == "lattice" and r["rest"] == "0" for r in lrows[1:])
    m = yaml.safe_load(open(sub + "/calib.yaml"))["MarkerConfig"]
    print(k, m["ncol"], m["nrow"], "%g" % m["dx"], "%g" % m["dy"], m["x0"], m["y0"])
sub = d + "/beyond"
brows = list(csv.DictReader(open(sub + "/scenes.csv", newline="")))
with h5py.File(sub + "/heldout.h5", "r") as f:
    assert len(f["rectify_data"]) == len(brows) + 2
assert [int(r["frame"]) for r in brows] == list(range(2, 2 + len(brows)))
assert brows[0]["canonical"] == "1" and brows[0]["seed"] == rows[0]["seed"], brows[0]
assert all(r["condition"] == "beyond" for r in brows[1:])
assert yaml.safe_load(open(sub + "/calib.yaml")) == yaml.safe_load(open(d + "/calib.yaml"))
bpairs = collections.defaultdict(list)
for r in brows[1:]:
    if r["group"] != "-1":
        bpairs[r["group"]].append(r)
assert len(bpairs) == 4
for g, (a, b) in bpairs.items():
    assert (a["drifted"], b["drifted"]) == ("0", "1"), (a, b)
    assert a["seed"] == b["seed"] and a["rest"] == "0" and abs(float(a["exposure"]) - 1) < 0.05
    assert (a["noise_draw"], b["noise_draw"]) == ("0", "1")
bdrifted = [r for r in brows[1:] if r["drifted"] == "1"]
brests = [r for r in bdrifted if r["group"] == "-1"]
assert len(brests) == 4 and all(r["rest"] == "1" for r in brests)
for r in bdrifted:
    assert 0.2 - 1e-12 <= abs(float(r["exposure"]) - 1) <= 0.25 + 1e-12, r["exposure"]
    for c in ("wb_b", "wb_g", "wb_r"):
        assert 0.08 - 1e-12 <= abs(float(r[c]) - 1) <= 0.10 + 1e-12, (c, r[c])
    for c in ("ramp_x", "ramp_y"):
        assert 0.06 - 1e-12 <= abs(float(r[c])) <= 0.075 + 1e-12, (c, r[c])
# Scenes of their own: none of the main recording's presses again.
assert not {r["seed"] for r in brows[1:]} & {r["seed"] for r in rows}
)PY",
                                          {(dir.path() / "OrvoB").string()});
  const GelType gel = gelType("OrvoB");
  // Four per condition, except that drift has 4 pairs and 4 rests, 4 * 2 + 4 = 12, and hold its
  // fixed 30. Together 4 + 12 + 5 * 4 + 30 = 66 rows, which with the two rest frames must make 68
  // frames in the recording.
  std::string want = "base:4 drift:12 shallow:4 edge:4 three:4 flat_face:4 ridge:4 hold:30\n";
  for (int k = 1; k <= 2; ++k) {
    // Lattices are numbered from 1, the same number that names the directory lattice_1 or
    // lattice_2.
    const tavixInfer::MarkerConfig m = heldOutLattice(gel, std::uint64_t(k));
    // Pitches are printed as doubles here and with %g in the script; both write a whole 43.0 as
    // 43, and they agree as long as a pitch needs no more than six significant digits.
    want += fmt::format("{} {} {} {} {} {} {}\n", k, m.ncol, m.nrow, utils::toDouble(m.dx), utils::toDouble(m.dy),
                        m.x0, m.y0);
  }
  EXPECT_EQ(out, want);
}

// A second run replaces a type's set whole: nothing of the old one stays.
TEST(HeldOutSetProgram, ReplacesAnOlderSet) {
  test::TempDir dir;
  // The old set already has a truth directory, the name the new set uses as well, so a program
  // that merely wrote over the old files would leave the planted ones in place.
  fs::create_directories(dir.path() / "Quillon" / "truth");
  std::ofstream(dir.path() / "Quillon" / "stale.txt") << "old";
  // A frame number far past the three scenes written below, so no new file can overwrite it by
  // chance.
  std::ofstream(dir.path() / "Quillon" / "truth" / "frame_99999.npz") << "old";
  test::Subprocess writer(TAVIX_MAKE_HELDOUT_SET,
                          {dir.path().string(), "--types", "Quillon", "--scenes", "2", "--conditions", "0"});
  const auto exit = writer.wait(std::chrono::minutes(2));
  ASSERT_TRUE(exit && exit->code == 0) << writer.err();
  std::vector<std::string> names;
  // Walks the whole output directory and not just Quillon, so that an old set moved aside and left
  // there would be found too.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    names.push_back(fs::relative(e.path(), dir.path()).string());
  }
  // Directory iteration has no specified order, so the names are sorted to match the list below.
  std::sort(names.begin(), names.end());
  // Two sampled scenes and the canonical press give three truth files, numbered by frame: 2, 3 and
  // 4. The rest frames 0 and 1 have none.
  EXPECT_EQ(names, (std::vector<std::string>{"Quillon", "Quillon/calib.yaml", "Quillon/heldout.h5",
                                             "Quillon/scenes.csv", "Quillon/truth", "Quillon/truth/frame_00002.npz",
                                             "Quillon/truth/frame_00003.npz", "Quillon/truth/frame_00004.npz"}));
}

}  // namespace
}  // namespace tavixsdk::synth
