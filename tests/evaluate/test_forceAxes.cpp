// What the axes of Force and ForceResultant are, per sensor type: the
// force model of a sensor of each type (opened on that type's held-out
// recording, as an application opens a sensor) is fed, as the graph feeds
// it, a dent at the frame's centre with the markers at rest (a pure press)
// and with the markers under it moved along the image's x and along its y
// (a shear). The README's "Force axes" table is these figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tests/support/support.h"
#include "tools/evaluate/evaluation.h"
#include "tools/evaluate/metrics.h"
#include "tools/synth/sceneGen.h"
#include "tavix_paths.h"

namespace tavixsdk::evaluate {
namespace {

namespace fs = std::filesystem;

// The resultant's force part for each load, and the gel's normal at the
// dent, in the force model's frame.
struct Axes {
  cv::Vec3d press, shear_x, shear_y, normal;
};

Axes measure(const std::string& type, const fs::path& set) {
  const synth::GelType gel = synth::gelType(type);
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = set / type / "heldout.h5";
  args.config_path = set / type / "calib.yaml";
  args.rectify_size = tavixInterface::Size2{gel.rectified.width, gel.rectified.height};
  tavixInterface::Kwargs kwargs;
  kwargs.set("fineness", gel.fineness);
  kwargs.set("binary_threshold", gel.binary_threshold);
  test::StdoutCapture quiet;  // what the sensor says as it opens
  const auto sensor = tavixInterface::Sensor::create(args, std::move(kwargs));
  orvo::fem::FemModel& fem = sensor->fem();
  const cv::Size grid = sensor->grid_coord_size();
  const cv::Size frame = gel.rectified;
  cv::Mat rest;
  sensor->flow_tracker().grid_init().convertTo(rest, CV_32F);
  const std::vector<double> factors{1, 1, 1};
  fem.reset_disp_init();
  fem.get_approx_force(tavixInterface::convertMarkerToFem(rest, grid), cv::Mat::zeros(frame, CV_32F), factors);

  // A round dent 1 mm deep at the frame's centre, an eighth of its width
  // across; the markers under it moved by up to 6 px of the frame.
  const cv::Point2d centre(frame.width / 2.0, frame.height / 2.0);
  const double radius = frame.width / 8.0;
  cv::Mat depth(frame, CV_32F);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const double r = std::hypot(x - centre.x, y - centre.y) / radius;
      depth.at<float>(y, x) = r < 1 ? static_cast<float>(1.0 - r * r) : 0.f;
    }
  }
  const cv::Vec2d to_frame(double(frame.width) / grid.width, double(frame.height) / grid.height);
  auto force = [&](cv::Vec2d shift) {
    cv::Mat moved = rest.clone();
    for (int r = 0; r < moved.rows; ++r) {
      for (int c = 0; c < moved.cols; ++c) {
        cv::Vec2f& p = moved.at<cv::Vec2f>(r, c);
        const double d = std::hypot(p[0] * to_frame[0] - centre.x, p[1] * to_frame[1] - centre.y) / radius;
        if (d < 1) p += cv::Vec2f(float(shift[0] * (1 - d * d) / to_frame[0]), float(shift[1] * (1 - d * d) / to_frame[1]));
      }
    }
    cv::Mat mirrored;  // the graph hands the force model Depth negated and mirrored
    cv::flip(-depth, mirrored, 1);
    const cv::Mat f =
        fem.get_approx_force(tavixInterface::convertMarkerToFem(moved, grid), mirrored, factors).first;
    const cv::Vec6d r = fem.get_force_resultant(f);
    return cv::Vec3d(r[0], r[1], r[2]);
  };
  Axes a;
  a.press = force({0, 0});
  a.shear_x = force({6, 0}) - a.press;
  a.shear_y = force({0, 6}) - a.press;
  a.normal = forceModelNormal(fem, frame, grid)(centre);
  return a;
}

// The largest component's index.
int dominant(const cv::Vec3d& v) {
  int at = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(v[i]) > std::abs(v[at])) at = i;
  }
  return at;
}

class ForceAxes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new test::TempDir;
    test::Subprocess writer(TAVIX_MAKE_HELDOUT_SET,
                            {set_->path().string(), "--types", "Orvo,OrvoB,Quillon,Finger", "--scenes", "1"});
    const auto exit = writer.wait(std::chrono::minutes(10));
    ASSERT_TRUE(exit && exit->code == 0) << writer.err();
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }
  static inline test::TempDir* set_ = nullptr;
};

// The figures the README's table gives: which component a press and each
// shear lands in, with its sign, per type.
TEST_F(ForceAxes, PerSensorType) {
  // x, y, z = 0, 1, 2; each load's largest component, and its sign.
  struct Load {
    int axis;
    double sign;
  };
  struct Case {
    const char* type;
    Load press, shear_x, shear_y;
  };
  const Case cases[] = {
      // The dome's gel faces the model's +x more than its +z at the frame's
      // centre: a press is mostly -Fx, an image-x shear is Fy, an image-y
      // shear lies in the x-z plane.
      {"Orvo", {0, -1}, {1, -1}, {2, -1}},
      {"OrvoB", {0, -1}, {1, -1}, {2, -1}},
      // The wedge's gel is flat, facing +z.
      {"Quillon", {2, -1}, {0, -1}, {1, -1}},
      // The fingertip's pad faces +z tilted towards +y at the centre.
      {"Finger", {2, -1}, {0, -1}, {1, -1}},
  };
  const auto show = [](const cv::Vec3d& v) { return fmt::format("({:+.3f}, {:+.3f}, {:+.3f})", v[0], v[1], v[2]); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Axes a = measure(c.type, set_->path());
    std::printf("%-8s press %s  x-shear %s  y-shear %s  gel normal %s\n", c.type, show(a.press).c_str(),
                show(a.shear_x).c_str(), show(a.shear_y).c_str(), show(a.normal).c_str());
    for (const auto& [load, v] : {std::pair{c.press, a.press}, std::pair{c.shear_x, a.shear_x},
                                  std::pair{c.shear_y, a.shear_y}}) {
      EXPECT_EQ(dominant(v), load.axis) << show(v);
      EXPECT_GT(v[load.axis] * load.sign, 0) << show(v);
    }
    // A press pushes into the gel: against its normal.
    EXPECT_LT(a.press.dot(a.normal) / cv::norm(a.press), -0.99) << show(a.press) << " " << show(a.normal);
    if (std::string(c.type).starts_with("Orvo")) {
      // "|Fz|" alone reads half of a press on the dome.
      const double ratio = std::abs(a.press[0]) / std::abs(a.press[2]);
      EXPECT_GT(ratio, 1.5) << show(a.press);
      EXPECT_LT(ratio, 2.5) << show(a.press);
    }
  }
}

}  // namespace
}  // namespace tavixsdk::evaluate
