// The kit's own recording of a press, as the build rendered it into the data
// tree: its files read by Debian's CPython (h5py, numpy, yaml, csv), and the
// rendering checked where a reader of the frames would look.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/support.h"
#include "tools/synth/pressScene.h"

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
