// The recording example as the README runs it, on the replay camera: the
// files it says it wrote hold the samples it counted, as the kit's own
// replay camera, h5py with OpenCV's Python binding, and ffprobe read them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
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

TEST(RecordSensorExample, WritesWhatTheKitAndH5pyReadBack) {
  test::TempDir dir;
  const fs::path out = dir.path() / "Aufnahme ü" / "zwei";  // made by the program
  const fs::path press = TAVIX_PRESS_DIR;
  test::Subprocess example(TAVIX_RECORD_SENSOR,
                           {"--video", (press / "press.h5").string(), "--config", (press / "demo_calib.yaml").string(),
                            "--seconds", "1.5", "--out", out.string()},
                           test::kitProgramEnvironment());
  const auto exit = example.wait(std::chrono::minutes(5));
  ASSERT_TRUE(exit) << example.err();
  ASSERT_EQ(exit->code, 0) << example.out() << example.err();

  const std::string said = example.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m, std::regex("Recorded (\\d+) samples \\((\\d+) left out, (\\d+) failed\\) into:\n")))
      << said;
  const int stored = std::stoi(m[1]);
  EXPECT_GT(stored, 10) << "1.5 s at 30 Hz";
  EXPECT_EQ(m[3], "0");
  std::vector<fs::path> files;
  const std::regex listed("\n  ([^\n]+)");
  for (std::sregex_iterator it(said.begin(), said.end(), listed), end; it != end; ++it) {
    files.emplace_back((*it)[1].str());
  }
  ASSERT_EQ(files.size(), 4u) << said;
  EXPECT_EQ(files[0].extension(), ".h5");
  EXPECT_EQ(files[3].filename().string().find("sensor_None_calib_"), 0u) << files[3];
  for (const fs::path& f : files) {
    EXPECT_EQ(f.parent_path(), out);
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
  }

  // h5py: every stream holds the same samples, stamped in order.
  const utils::Value read =
      utils::pyjson::loads(test::runPython(kRead, {files[0].string(), std::to_string(tavixInterface::recording::kBlockBytes)}));
  const auto& d = read.asDict();
  const auto& ts = d.at("ts").items();
  ASSERT_EQ(static_cast<int>(ts.size()), stored);
  for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_GT(ts[i].asInt(), ts[i - 1].asInt()) << i;
  const auto& markers = d.at("markers").items();
  EXPECT_EQ(utils::pyjson::dumps(markers[0]), "[26, 14, 2, " + std::to_string(stored) + "]");
  EXPECT_EQ(markers[1].asStr(), "float32");
  const auto& frames = d.at("frames").items();
  ASSERT_EQ(static_cast<int>(frames.size()), stored);

  // The kit's replay camera reads the same frames, pixel for pixel.
  orvo::VirtualCamera camera(files[0]);
  for (int k = 0; k < stored; ++k) {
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
    EXPECT_EQ(probe(files[i]), "mpeg4,400,700," + std::to_string(stored)) << files[i];
  }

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

}  // namespace
}  // namespace tavixsdk::examples
