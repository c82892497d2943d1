// The kit's own recording of a press, as the build rendered it into the data
// tree: its files read by Debian's CPython (h5py, numpy, yaml, csv), and the
// rendering checked where a reader of the frames would look.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/support.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::synth {
namespace {

namespace fs = std::filesystem;

const fs::path kPressDir = TAVIX_PRESS_DIR;

TEST(PressRecording, FilesReadByPython) {
  const std::string out = test::runPython(R"PY(
import csv, sys
import h5py, numpy, yaml
d = sys.argv[1]
with h5py.File(d + "/press.h5", "r") as f:
    assert sorted(f.keys()) == ["rectify_data", "timestamps"], sorted(f.keys())
    rows = f["rectify_data"]
    stamps = f["timestamps"][:]
    assert len(rows) == 120 and len(stamps) == 120, (len(rows), len(stamps))
    steps = set(numpy.diff(stamps["timestamp_ns"]).tolist())
    assert steps <= {33333333, 33333334}, steps
    assert set(stamps["frame_type"].tolist()) == {b"I"}
    for i in (0, 39, 119):
        row = bytearray(rows[i].tobytes())
        row[0:256], row[256:512] = row[256:512], row[0:256]
        assert row[:3] == b"\xff\xd8\xff" and row[-2:] == b"\xff\xd9", i
with open(d + "/truth.csv", newline="") as f:
    truth = list(csv.DictReader(f))
assert len(truth) == 120
depth = [float(r["depth_mm"]) for r in truth]
assert depth[:8] == [0.0] * 8 and depth[105:] == [0.0] * 15, depth
assert max(depth) == 1.0 and depth[39] == 1.0 and depth[69] == 1.0
assert float(truth[69]["shear_px"]) == 15.0 and float(truth[69]["centre_x"]) == 215.0
assert abs(float(truth[1]["time_s"]) - 1 / 30) < 1e-12
for n, peak, x in ((4, 0.0, None), (39, 1.0, 200), (69, 1.0, 215)):
    a = numpy.load(d + "/depth_true_%d.npy" % n)
    assert a.shape == (700, 400) and a.dtype == numpy.float32, (a.shape, a.dtype)
    assert abs(a.max() - peak) < 0.01, (n, a.max())
    if x is not None:
        y0, x0 = numpy.unravel_index(a.argmax(), a.shape)
        assert abs(x0 - x) <= 1 and abs(y0 - 330) <= 1, (n, x0, y0)
with open(d + "/demo_calib.yaml") as f:
    calib = yaml.safe_load(f)
assert calib["SensorType"] == "Orvo"
assert calib["ExtraParams"] == [1.0, 1.0, 1.0]
r = calib["RectifyConfig"]
assert (r["rot"], r["trans_x"], r["trans_y"], r["scale"], r["padding"]) == (0.0, 0, 0, 1.0, [0, 0, 0, 0]), r
m = calib["MarkerConfig"]
print(m["x0"], m["y0"], m["dx"], m["dy"], m["ncol"], m["nrow"], m["width"], m["height"])
)PY",
                                          {kPressDir.string()});
  const tavixInfer::MarkerConfig layout = markerLayout();
  EXPECT_EQ(out, fmt::format("{} {} {} {} {} {} {} {}\n", layout.x0, layout.y0,
                             static_cast<double>(layout.dx), static_cast<double>(layout.dy),
                             layout.ncol, layout.nrow, kWidth, kHeight));
}

// The markers a detector sees: dark blobs of more than 80 pixels of box
// area, one on every lattice point, moved by the displacement.
TEST(PressRecording, MarkersSitWhereTheDisplacementPutsThem) {
  const cv::Mat grid = markerLayout().get_grid();
  for (int frame : {kRestFrame, kPeakPressFrame, kPeakShearFrame}) {
    cv::Mat grey, dark, labels, stats, centroids;
    cv::cvtColor(render(frame), grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, dark, 80, 255, cv::THRESH_BINARY_INV);
    const int n = cv::connectedComponentsWithStats(dark, labels, stats, centroids);
    std::vector<cv::Point2d> blobs;
    for (int i = 1; i < n; ++i) {
      if (stats.at<int>(i, cv::CC_STAT_WIDTH) * stats.at<int>(i, cv::CC_STAT_HEIGHT) > 80) {
        blobs.emplace_back(centroids.at<double>(i, 0), centroids.at<double>(i, 1));
      }
    }
    EXPECT_EQ(static_cast<int>(blobs.size()), grid.rows * grid.cols) << frame;
    EXPECT_GT(blobs.size(), 100u);
    double worst = 0;
    for (int i = 0; i < grid.rows; ++i) {
      for (int j = 0; j < grid.cols; ++j) {
        const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
        const cv::Point2d rest{g[0], g[1]};
        const cv::Point2d expected = rest + displacement(frame, rest);
        double best = 1e9;
        for (const cv::Point2d& b : blobs) best = std::min(best, cv::norm(b - expected));
        worst = std::max(worst, best);
      }
    }
    EXPECT_LT(worst, 1.0) << frame;
  }
  // The stuck contact moves with the sphere at the largest shear.
  const cv::Point2d under{199, 347};
  EXPECT_NEAR(displacement(kPeakShearFrame, under).x, kShearPx, 1e-9);
  EXPECT_EQ(displacement(kRestFrame, under), cv::Point2d(0, 0));
}

// The video beside the recording, as ffprobe and OpenCV's FFmpeg reader see
// it: H.264 at the frames' size, frame i at i/30 s within the writer's
// millisecond, every frame the rendered one.
TEST(PressRecording, VideoBesideIt) {
  const fs::path mp4 = kPressDir / "press.mp4";
  test::Subprocess ffprobe("/usr/bin/ffprobe",
                           {"-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,pix_fmt,width,height,nb_read_frames",
                            "-of", "csv=p=0", mp4.string()});
  const auto probed = ffprobe.wait();
  ASSERT_TRUE(probed && probed->code == 0) << ffprobe.err();
  EXPECT_EQ(ffprobe.out(), fmt::format("h264,{},{},yuv420p,{}\n", kWidth, kHeight, kFrames));

  test::Subprocess times("/usr/bin/ffprobe",
                         {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", mp4.string()});
  const auto timed = times.wait();
  ASSERT_TRUE(timed && timed->code == 0) << times.err();
  // One time per frame (the first frame's entry carries an empty side-data
  // section after it).
  std::vector<double> stamps;
  std::istringstream lines(times.out());
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) stamps.push_back(std::stod(line));
  }
  ASSERT_EQ(stamps.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    // The writer truncates to its millisecond: 0.7 s is 0.699.
    EXPECT_NEAR(stamps[i], i / kFrameRateHz, 0.0011) << i;
    if (i > 0) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
  }

  cv::VideoCapture capture(mp4.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(capture.isOpened());
  cv::Mat frame;
  int i = 0;
  for (; capture.read(frame); ++i) {
    ASSERT_LT(i, kFrames);
    EXPECT_GT(cv::PSNR(frame, render(i)), 30.0) << i;
  }
  EXPECT_EQ(i, kFrames);
}

TEST(PressRecording, PhasesAndFrames) {
  struct Case {
    int frame;
    double depth_mm;
    double shear_px;
  };
  const Case cases[] = {{0, 0, 0},      {7, 0, 0},         {8, 1.0 / 32, 0},
                        {39, 1.0, 0},   {40, 1.0, 0.5},    {69, 1.0, 15},
                        {70, 34.0 / 35, 15}, {104, 0, 0},  {119, 0, 0}};
  for (const Case& c : cases) {
    const Truth t = truth(c.frame);
    EXPECT_NEAR(t.depth_mm, c.depth_mm, 1e-12) << c.frame;
    EXPECT_NEAR(t.shear_px, c.shear_px, 1e-12) << c.frame;
    EXPECT_NEAR(t.time_s, c.frame / 30.0, 1e-12);
  }
  EXPECT_THROW(truth(-1), std::out_of_range);
  EXPECT_THROW(render(kFrames), std::out_of_range);
  // The same frame every time: the build's file is reproducible.
  EXPECT_EQ(cv::norm(render(50), render(50), cv::NORM_INF), 0);
}

}  // namespace
}  // namespace tavixsdk::synth
