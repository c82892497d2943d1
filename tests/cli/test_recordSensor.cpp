// The recording example as the README runs it, on the replay camera: the
// files it says it wrote hold the samples it counted, as the kit's own
// replay camera, h5py with OpenCV's Python binding, and ffprobe read them.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/value.h"
#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::examples {
namespace {

namespace fs = std::filesystem;

// h5py's and cv2's reading of a recording, as JSON: the datasets, the time
// stamps in order, the marker array's shape, and each stored frame decoded
// (its blocks exchanged back): size and pixel sum.
const char* kRead = R"(
import sys, json, h5py, numpy as np, cv2
path, B = sys.argv[1], int(sys.argv[2])
with h5py.File(path, "r") as f:
    ts = [int(x) for x in f["timestamps"]["timestamp_ns"]]
    frames = []
    for k in range(f["rectify_data"].shape[0]):
        row = bytearray(f["rectify_data"][k].tobytes())
        if len(row) >= 2 * B:
            row[0:B], row[B:2*B] = row[B:2*B], row[0:B]
        img = cv2.imdecode(np.frombuffer(bytes(row), np.uint8), cv2.IMREAD_COLOR)
        frames.append([img.shape[1], img.shape[0], int(img.astype(np.int64).sum())])
    m = f["marker_data"]
    print(json.dumps({"names": sorted(f.keys()), "ts": ts, "frames": frames,
                      "markers": [list(m.shape), str(m.dtype)]}))
)";

std::string probe(const fs::path& video) {
  test::Subprocess p("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                         "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                                         video.string()});
  const auto exit = p.wait(std::chrono::seconds(120));
  EXPECT_TRUE(exit && exit->code == 0) << p.err();
  std::string out = p.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What the program says it wrote: "<said> N samples (D left out, F
// failed) into:" and the files, one a line.
struct Recorded {
  int stored = 0;
  std::vector<fs::path> files;
};

Recorded recordedAsSaid(const std::string& said, const std::string& verb, const fs::path& out) {
  Recorded r;
  std::smatch m;
  const std::regex counts(verb + " (\\d+) samples \\((\\d+) left out, (\\d+) failed\\) into:\n");
  if (!std::regex_search(said, m, counts)) {
    ADD_FAILURE() << said;
    return r;
  }
  r.stored = std::stoi(m[1]);
  EXPECT_EQ(m[3], "0");
  const std::regex listed("\n  ([^\n]+)");
  for (std::sregex_iterator it(said.begin(), said.end(), listed), end; it != end; ++it) {
    r.files.emplace_back((*it)[1].str());
  }
  EXPECT_EQ(r.files.size(), 4u) << said;
  if (r.files.size() != 4u) return {};
  EXPECT_EQ(r.files[0].extension(), ".h5");
  EXPECT_EQ(r.files[3].filename().string().find("sensor_None_calib_"), 0u) << r.files[3];
  for (const fs::path& f : r.files) {
    EXPECT_EQ(f.parent_path(), out);
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }
  // Nothing beside them (no unfinished or temporary file).
  std::size_t present = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++present;
  EXPECT_EQ(present, r.files.size());
  return r;
}

// Every stream of the recording holds the samples the program counted, as
// h5py, the kit's replay camera and ffprobe read them.
void expectWhole(const Recorded& r) {
  // h5py: every stream holds the same samples, stamped in order.
  const utils::Value read = utils::pyjson::loads(
      test::runPython(kRead, {r.files[0].string(), std::to_string(tavixInterface::recording::kBlockBytes)}));
  const auto& d = read.asDict();
  const auto& ts = d.at("ts").items();
  ASSERT_EQ(static_cast<int>(ts.size()), r.stored);
  for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_GT(ts[i].asInt(), ts[i - 1].asInt()) << i;
  const auto& markers = d.at("markers").items();
  EXPECT_EQ(utils::pyjson::dumps(markers[0]), "[26, 14, 2, " + std::to_string(r.stored) + "]");
  EXPECT_EQ(markers[1].asStr(), "float32");
  const auto& frames = d.at("frames").items();
  ASSERT_EQ(static_cast<int>(frames.size()), r.stored);
  ASSERT_GT(r.stored, 0);

  // The kit's replay camera reads the same frames, pixel for pixel.
  orvo::VirtualCamera camera(r.files[0]);
  for (int k = 0; k < r.stored; ++k) {
    const auto [ok, frame] = camera.get_raw_frame();
    ASSERT_TRUE(ok) << k;
    const auto& f = frames[k].items();
    EXPECT_EQ(frame.cols, f[0].asInt()) << k;
    EXPECT_EQ(frame.rows, f[1].asInt()) << k;
    const cv::Scalar sum = cv::sum(frame);
    EXPECT_EQ(static_cast<std::int64_t>(sum[0] + sum[1] + sum[2]), f[2].asInt()) << k;
  }
  EXPECT_EQ(frames[0].items()[0].asInt(), 400);
  EXPECT_EQ(frames[0].items()[1].asInt(), 700);

  // One video frame per sample in each video.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(probe(r.files[i]), "mpeg4,400,700," + std::to_string(r.stored)) << r.files[i];
  }
}

std::vector<std::string> recordPress(const fs::path& out, const std::string& seconds) {
  const fs::path press = TAVIX_PRESS_DIR;
  return {"--video", (press / "press.h5").string(), "--config", (press / "demo_calib.yaml").string(),
          "--seconds", seconds, "--out", out.string()};
}

TEST(RecordSensorExample, WritesWhatTheKitAndH5pyReadBack) {
  test::TempDir dir;
  const fs::path out = dir.path() / "Aufnahme ü" / "zwei";  // made by the program
  test::Subprocess example(TAVIX_RECORD_SENSOR, recordPress(out, "1.5"), test::kitProgramEnvironment());
  const auto exit = example.wait(std::chrono::minutes(5));
  ASSERT_TRUE(exit) << example.err();
  ASSERT_EQ(exit->code, 0) << example.out() << example.err();
  const Recorded r = recordedAsSaid(example.out(), "Recorded", out);
  ASSERT_EQ(r.files.size(), 4u);
  // How many of the 1.5 s at 30 Hz go in depends on how fast the sensor
  // answers (the recorder leaves out what it cannot keep up with, and says
  // so); a pair at least, for the stamps' order.
  EXPECT_GE(r.stored, 2);
  expectWhole(r);
  const std::vector<fs::path>& files = r.files;

  // The README's replay: a sensor on the recording with its calibration.
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = files[0];
  args.config_path = files[3];
  test::StdoutCapture opening;
  const auto replay = tavixInterface::Sensor::create(args);
  const std::string said_opening = opening.text();
  EXPECT_TRUE(replay->config_ready()) << said_opening;
  EXPECT_EQ(said_opening.find("Sensor config fail!"), std::string::npos) << said_opening;
  EXPECT_EQ(replay->sensor_type().name(), "Orvo");
  EXPECT_EQ(replay->selectSensorInfo({tavixInterface::OutputType::Depth}).toMat().size(), cv::Size(400, 700));
}

// Ctrl+C in the terminal (the whole group) or a kill while it records:
// the recording stops early and every file is finished, as at the end of
// the time; the program says so and exits 0.
TEST(RecordSensorExample, AnInterruptFinishesTheRecording) {
  const struct {
    int signum;
    bool group;
  } cases[] = {{SIGINT, true}, {SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signum);
    test::TempDir dir;
    const fs::path out = dir.path() / "unterbrochen";
    test::Subprocess example(TAVIX_RECORD_SENSOR, recordPress(out, "3600"), test::kitProgramEnvironment(),
                             /*own_process_group=*/true);
    ASSERT_TRUE(example.waitForOutput("(Ctrl+C stops early)\n", std::chrono::minutes(3)))
        << example.out() << example.err();
    // Some samples in, whatever the machine's load: the HDF5 file grows by a
    // few of the press's frames (some 40 kB each).
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code ec;
    auto h5Size = [&] {
      for (const auto& e : fs::directory_iterator(out, ec)) {
        if (e.path().extension() != ".h5") continue;
        const std::uintmax_t size = fs::file_size(e.path(), ec);
        return ec ? std::uintmax_t{0} : size;
      }
      return std::uintmax_t{0};
    };
    const std::uintmax_t first = h5Size();
    while (h5Size() < first + 100'000 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.group ? example.signalGroup(c.signum) : example.signal(c.signum);
    const auto exit = example.wait(std::chrono::minutes(3));
    ASSERT_TRUE(exit) << example.out() << example.err();
    EXPECT_EQ(exit->signal, 0);
    ASSERT_EQ(exit->code, 0) << example.out() << example.err();
    const Recorded r = recordedAsSaid(example.out(), "Stopped early:", out);
    ASSERT_EQ(r.files.size(), 4u);
    expectWhole(r);
  }
}

}  // namespace
}  // namespace tavixsdk::examples
