// The kit's arm seen from above by an orthographic render camera (one pixel
// per 0.01 scene units, odd image sizes). Unlit items show their diffuse
// colour, so each link's pixels are found by colour or by showing it alone.
// Moving joints must move exactly the pixels the link transforms say.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/items/GLURDFItem.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/support.h"
#include "tests/vistane/items/offscreen_host.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::items {
namespace {

constexpr int kW = 261;
constexpr int kH = 191;
const cv::Vec3f kForearm(0.9f, 0.2f, 0.2f);
const cv::Vec3f kUpperArm(0.2f, 0.4f, 0.9f);

class ArmPixels : public test::HostTest {
 protected:
  std::shared_ptr<GLURDFItem> load(URDFItemOptions options = {}) {
    auto r = GLGraphicsItem::create<GLURDFItem>(
        {}, TAVIX_URDF_ARM_DIR, std::vector<std::shared_ptr<PointLight>>{}, std::move(options));
    host->items.addItem(r);
    cam = GLGraphicsItem::create<RGBCamera>(
        {}, host.get(),
        SensorOptions{.img_size = {kW, kH},
                      // Pixel centres half a pixel off the 0.01 grid the
                      // arm's edges lie on: no centre on an edge.
                      .eye = {0.955, 0.455, 5},
                      .center = {0.955, 0.455, 0},
                      .ortho_space = {-kW * 0.005, kW * 0.005, -kH * 0.005, kH * 0.005, -5, 20}});
    return r;
  }

  cv::Mat render() {
    cv::Mat f;
    cam->render().convertTo(f, CV_32F);
    return f;
  }

  // Only the links named show their visual models.
  cv::Mat renderOnly(const std::vector<std::string>& shown) {
    for (const std::string& name : robot->get_links_name()) {
      const bool show = std::find(shown.begin(), shown.end(), name) != shown.end();
      robot->set_link(name, {.visual_visiable = show});
    }
    cv::Mat image = render();
    for (const std::string& name : robot->get_links_name())
      robot->set_link(name, {.visual_visiable = true});
    return image;
  }

  // Where a world point lands, in pixels (column, row; centres at .0).
  cv::Point2d pixelOf(const Eigen::Vector3d& p) const {
    const Matrix4x4 pv = cam->get_proj_view_matrix();
    const Eigen::Vector3d ndc = pv * Vector3(p.x(), p.y(), p.z());
    return {(ndc.x() + 1) / 2 * kW - 0.5, (1 - ndc.y()) / 2 * kH - 0.5};
  }

  // The world point (x, y) under a pixel's centre: the view looks straight down.
  Eigen::Vector2d worldOf(int col, int row) const {
    const Eigen::Matrix4d inv = cam->get_proj_view_matrix().matrix44().inverse();
    const Eigen::Vector4d p =
        inv * Eigen::Vector4d(2.0 * (col + 0.5) / kW - 1, 1 - 2.0 * (row + 0.5) / kH, 0, 1);
    return {p.x() / p.w(), p.y() / p.w()};
  }

  // The forearm's cylinder seen from above, from its link transform: 0..0.8
  // along the link's x, 0.1 either side.
  cv::Mat forearmSilhouette() const {
    const Eigen::Matrix4d to_link = robot->get_link_tf("forearm").matrix44().inverse();
    cv::Mat mask(kH, kW, CV_8U, cv::Scalar(0));
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        const Eigen::Vector2d w = worldOf(c, r);
        const Eigen::Vector4d p = to_link * Eigen::Vector4d(w.x(), w.y(), 0.3, 1);
        mask.at<uchar>(r, c) = (p.x() >= 0 && p.x() <= 0.8 && std::abs(p.y()) <= 0.1) ? 255 : 0;
      }
    }
    return mask;
  }

  static cv::Mat colourMask(const cv::Mat& image, const cv::Vec3f& colour) {
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(0));
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c) {
        mask.at<uchar>(r, c) = cv::norm(image.at<cv::Vec3f>(r, c) - colour) < 0.02 ? 255 : 0;
      }
    }
    return mask;
  }

  static cv::Mat drawnMask(const cv::Mat& image) {
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(0));
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c)
        mask.at<uchar>(r, c) = cv::norm(image.at<cv::Vec3f>(r, c)) > 0 ? 255 : 0;
    }
    return mask;
  }

  static double overlap(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat both, either;
    cv::bitwise_and(a, b, both);
    cv::bitwise_or(a, b, either);
    return double(cv::countNonZero(both)) / std::max(1, cv::countNonZero(either));
  }

  static cv::Point2d centroid(const cv::Mat& mask) {
    const cv::Moments m = cv::moments(mask, true);
    return {m.m10 / m.m00, m.m01 / m.m00};
  }

  std::shared_ptr<GLURDFItem> robot;
  std::shared_ptr<RGBCamera> cam;
};

TEST_F(ArmPixels, TurningTheElbowMovesOnlyTheForearmAndWhatItCarries) {
  robot = load();
  const cv::Mat before = render();
  const cv::Mat old_place = forearmSilhouette();
  EXPECT_GE(overlap(colourMask(before, kForearm), old_place), 0.95);
  const cv::Mat carried_before =
      drawnMask(renderOnly({"forearm", "palm", "finger_left", "finger_right"}));

  robot->set_joint("elbow", std::numbers::pi / 2);
  const cv::Mat after = render();
  const cv::Mat new_place = forearmSilhouette();
  const cv::Mat forearm = colourMask(after, kForearm);
  ASSERT_GT(cv::countNonZero(forearm), 1000);
  EXPECT_GE(overlap(forearm, new_place), 0.95);

  // The old place is background now, except where the forearm and the upper
  // arm lie (next to the elbow).
  cv::Mat vacated = old_place.clone();
  cv::Mat covered;
  cv::bitwise_or(new_place, colourMask(after, kUpperArm), covered);
  cv::dilate(covered, covered, cv::Mat::ones(3, 3, CV_8U));
  vacated.setTo(0, covered);
  ASSERT_GT(cv::countNonZero(vacated), 1000);
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      if (vacated.at<uchar>(r, c)) {
        EXPECT_EQ(after.at<cv::Vec3f>(r, c), cv::Vec3f(0, 0, 0)) << c << ", " << r;
      }
    }
  }

  // Every other pixel is as it was: outside what the forearm carries, before
  // and after, nothing changed.
  cv::Mat moved;
  cv::bitwise_or(carried_before,
                 drawnMask(renderOnly({"forearm", "palm", "finger_left", "finger_right"})), moved);
  cv::dilate(moved, moved, cv::Mat::ones(3, 3, CV_8U));
  int unchanged = 0;
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      if (moved.at<uchar>(r, c)) continue;
      EXPECT_EQ(after.at<cv::Vec3f>(r, c), before.at<cv::Vec3f>(r, c)) << c << ", " << r;
      unchanged += cv::norm(before.at<cv::Vec3f>(r, c)) > 0;
    }
  }
  EXPECT_GT(unchanged, 2000) << "the base and the upper arm are among them";
}

TEST_F(ArmPixels, OpeningTheFingersMovesEachByItsProjectedStep) {
  robot = load();
  for (const std::string finger : {"finger_left", "finger_right"}) {
    SCOPED_TRACE(finger);
    robot->set_joints(std::vector<double>{0.3, -0.4, 0, 0, 0});
    const cv::Point2d c0 = centroid(drawnMask(renderOnly({finger})));
    const cv::Point2d p0 = pixelOf(robot->get_link_tf(finger).xyz());
    robot->set_joints(std::vector<double>{0.3, -0.4, 0, 0.08, 0.08});
    const cv::Point2d c1 = centroid(drawnMask(renderOnly({finger})));
    const cv::Point2d p1 = pixelOf(robot->get_link_tf(finger).xyz());
    const cv::Point2d step = p1 - p0;
    EXPECT_GT(cv::norm(step), 6) << "0.08 units are 8 pixels";
    EXPECT_NEAR(c1.x - c0.x, step.x, 1.0);
    EXPECT_NEAR(c1.y - c0.y, step.y, 1.0);
  }
}

TEST_F(ArmPixels, ShownAxesBlendTheModelsAtHalf) {
  robot = load({.axis_visiable = true});
  const cv::Mat image = render();
  // The middle of the upper arm, away from every axis triad and the base.
  // Its box is drawn without culling: the bottom face lands first, then the
  // top one over it, each at alpha 0.5 over black: 0.5 c + 0.5 (0.5 c).
  const cv::Point2d p = pixelOf(Eigen::Vector3d(0.5, 0, 0.2));
  const cv::Vec3f px = image.at<cv::Vec3f>(int(std::lround(p.y)), int(std::lround(p.x)));
  EXPECT_NEAR(px[0], 0.75 * kUpperArm[0], 0.01);
  EXPECT_NEAR(px[1], 0.75 * kUpperArm[1], 0.01);
  EXPECT_NEAR(px[2], 0.75 * kUpperArm[2], 0.01);

  robot->set_link("upper_arm", {.axis_visiable = false});
  const cv::Vec3f opaque = render().at<cv::Vec3f>(int(std::lround(p.y)), int(std::lround(p.x)));
  EXPECT_NEAR(cv::norm(opaque - kUpperArm), 0, 0.02);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
