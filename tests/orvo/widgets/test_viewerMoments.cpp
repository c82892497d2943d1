// Which ticks the viewer program keeps for its pictures: from a recording's
// truth, and from what the sensor reports when there is none.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "panel_demo/press_frames.h"
#include "sensor_viewer/viewerFeed.h"
#include "tests/support/support.h"

namespace tavixsdk::examples::viewer {
namespace {

// A truth file of the given depths and shears, in a directory whose name is
// not ASCII.
struct TruthFile {
  test::TempDir tmp;
  std::filesystem::path path;
  TruthFile(const std::vector<double>& depth, const std::vector<double>& shear) {
    std::string csv = "frame,time_s,depth_mm,centre_x,centre_y,shear_px,contact_radius_px\n";
    for (std::size_t i = 0; i < depth.size(); ++i) {
      csv += std::to_string(i) + "," + std::to_string(i / 30.0) + "," + std::to_string(depth[i]) + ",200.0,330.0," +
             std::to_string(shear[i]) + ",0.0\n";
    }
    path = tmp.write("Prüfstand 押/truth.csv", csv);
  }
};

// A tick's outputs that say which tick they are: a 1 x 1 Rectify holding
// `tag`.
Outputs tick(std::optional<std::int64_t> frame, int tag, double depth = 0, cv::Mat markers = {}) {
  Outputs out;
  out.frame = frame;
  out.rectify = cv::Mat(1, 1, CV_32S, cv::Scalar(tag));
  out.depth = cv::Mat(7, 5, CV_32F, cv::Scalar(0));
  out.depth.at<float>(3, 2) = static_cast<float>(depth);
  out.marker3d = markers.empty() ? cv::Mat(4, 3, CV_64F, cv::Scalar(0)) : markers;
  return out;
}

int tagOf(const Outputs& out) { return out.rectify.at<int>(0, 0); }

TEST(PressTruth, PeaksAndRestComeFromTheFile) {
  struct Case {
    const char* name;
    std::vector<double> depth, shear;
    int press, shear_frame, last_rest;
  };
  const Case cases[] = {
      {"kit-like", {0, 0, 0, 0.2, 1.0, 1.0, 0.5, 0}, {0, 0, 0, 0, 0, 3, 3, 0}, 4, 5, 2},
      // The larger shear is to the left; the deepest press comes twice.
      {"shear to the left", {0, 0.3, 0.9, 0.9, 0.1}, {0, 0, 2, -4.5, -1}, 2, 3, 0},
      {"pressed from the start", {0.5, 0.7, 0.2}, {0, 0, 0}, 1, 0, -1},
      {"never pressed", {0, 0, 0}, {0, 0, 0}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TruthFile file(c.depth, c.shear);
    const panel_demo::PressTruth truth = panel_demo::readPressTruth(file.path);
    EXPECT_EQ(truth.frames(), static_cast<int>(c.depth.size()));
    EXPECT_EQ(truth.peakPress(), c.press);
    EXPECT_EQ(truth.peakShear(), c.shear_frame);
    EXPECT_EQ(truth.lastRestBeforePress(), c.last_rest);
  }
}

TEST(MomentPicker, FromTruthKeepsTheFirstPassOfEachFrame) {
  // Rest until frame 5, deepest at 8, largest shear (to the left) at 10.
  const TruthFile file({0, 0, 0, 0, 0, 0, 0.4, 0.8, 1.0, 1.0, 1.0, 0.3},
                       {0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -6, -6});
  auto picker = MomentPicker::fromTruth(panel_demo::readPressTruth(file.path));
  // The sensor kept frames 0 and 1; the run is longer than the recording,
  // so frames 2.. come twice, the second pass tagged apart.
  for (int pass = 0; pass < 2; ++pass) {
    for (int frame = pass == 0 ? 2 : 0; frame < 12; ++frame) picker.offer(tick(frame, 100 * pass + frame));
  }
  EXPECT_EQ(tagOf(picker.at(Moment::Rest)), 3) << "halfway from 2 to 5";
  EXPECT_EQ(tagOf(picker.at(Moment::PeakPress)), 8);
  EXPECT_EQ(tagOf(picker.at(Moment::PeakShear)), 10);
  EXPECT_EQ(picker.describe(Moment::PeakPress), "frame 8");
}

TEST(MomentPicker, FromTruthNamesWhatTheRunMissed) {
  const TruthFile file({0, 0, 0, 0, 0.5, 1.0, 1.0}, {0, 0, 0, 0, 0, 0, 4});
  {
    auto picker = MomentPicker::fromTruth(panel_demo::readPressTruth(file.path));
    for (int frame = 2; frame <= 5; ++frame) picker.offer(tick(frame, frame));
    EXPECT_EQ(tagOf(picker.at(Moment::PeakPress)), 5);
    EXPECT_THROW_MSG(picker.at(Moment::PeakShear), std::runtime_error,
                     "no frame at peak_shear (frame 6) was shown: run more frames");
  }
  {
    // The first frame shown is already pressed: there is no rest to show.
    auto picker = MomentPicker::fromTruth(panel_demo::readPressTruth(file.path));
    for (int frame = 4; frame <= 6; ++frame) picker.offer(tick(frame, frame));
    EXPECT_THROW_MSG(picker.at(Moment::Rest), std::runtime_error,
                     "no frame at rest: the sensor kept every frame before the press for itself");
  }
  {
    // A source without frame numbers gives the truth nothing to match.
    auto picker = MomentPicker::fromTruth(panel_demo::readPressTruth(file.path));
    picker.offer(tick(std::nullopt, 1));
    EXPECT_THROW_MSG(picker.at(Moment::Rest), std::runtime_error, "no frame at rest was shown");
  }
}

TEST(MomentPicker, MeasuredTellsAShearFromAPress) {
  // Four markers around the contact.
  const cv::Mat rest = (cv::Mat_<double>(4, 3) << -1, 0, 0, 1, 0, 0, 0, -1, 0, 0, 1, 0);
  // Pressed: pushed apart, far, but their mean stays.
  const cv::Mat pressed = rest * 1.5;
  // Sheared: all along x by 0.3 mm.
  cv::Mat sheared = rest.clone();
  sheared.col(0) += 0.3;
  cv::Mat nudged = rest.clone();
  nudged.col(1) -= 0.1;

  auto picker = MomentPicker::measured();
  picker.offer(tick(std::nullopt, 1, 0.0, rest.clone()));
  picker.offer(tick(std::nullopt, 2, 0.8, pressed));
  Outputs shear = tick(std::nullopt, 3, 0.5, sheared);
  picker.offer(shear);
  picker.offer(tick(std::nullopt, 4, 0.9, nudged));
  picker.offer(tick(std::nullopt, 5, 0.9, rest.clone()));
  EXPECT_EQ(tagOf(picker.at(Moment::Rest)), 1);
  EXPECT_EQ(tagOf(picker.at(Moment::PeakPress)), 4) << "the first of the deepest";
  EXPECT_EQ(tagOf(picker.at(Moment::PeakShear)), 3);
  EXPECT_EQ(picker.describe(Moment::PeakShear), "tick 3");
  // Kept as copies: the sensor's buffers may be reused.
  shear.marker3d.setTo(7);
  shear.rectify.setTo(9);
  EXPECT_EQ(tagOf(picker.at(Moment::PeakShear)), 3);
  EXPECT_DOUBLE_EQ(picker.at(Moment::PeakShear).marker3d.at<double>(0, 0), -1 + 0.3);
}

TEST(MomentPicker, MeasuredBeforeAnyTickNamesTheMoment) {
  const auto picker = MomentPicker::measured();
  EXPECT_THROW_MSG(picker.at(Moment::PeakPress), std::runtime_error, "no frame at peak_press was shown");
}

}  // namespace
}  // namespace tavixsdk::examples::viewer
