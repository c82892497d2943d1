// The wedge and fingertip items as GL draws them: the wedge's depth camera
// over its gel, and the fingertip gel's grey border outside its uv range.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/vistane/items/offscreen_host.h"

namespace tavixsdk::orvo {
namespace {

namespace vi = vistane::items;
using vistane::GLGraphicsItem;
using Lights = std::vector<std::shared_ptr<vi::PointLight>>;

std::shared_ptr<vi::PointLight> ambientOnly() {
  return GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.ambient = {1, 1, 1}, .diffuse = {0, 0, 0}, .specular = {0, 0, 0}});
}

/// The band of rows [first, last] of a depth picture, its smallest and
/// largest value.
std::pair<double, double> rowRange(const cv::Mat& depth, int first, int last) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(depth.rowRange(first, last + 1), &lo, &hi);
  return {lo, hi};
}

class WedgeDepthCamera : public test::HostTest {};

// The items that were in the view when the cameras were made, the cameras
// and the wedge's own parts: none outlives the view and the handles.
TEST_F(WedgeDepthCamera, EverythingGoesWithTheViewAndTheHandles) {
  std::vector<std::weak_ptr<GLGraphicsItem>> watched;
  const auto living = [&] {
    return std::count_if(watched.begin(), watched.end(), [](const auto& w) { return !w.expired(); });
  };
  {
    auto light = ambientOnly();
    auto item = GLGraphicsItem::create<GLWedgeSensorItem>({}, Lights{light});
    auto other = GLGraphicsItem::create<vi::GLMeshItem>(
        {}, vi::MeshItemOptions{.vertexes = (cv::Mat_<float>(3, 3) << 0, 0, 0.5f, 1, 0, 0.5f, 0, 1, 0.5f),
                                .indices = cv::Mat((cv::Mat_<int>(1, 3) << 0, 1, 2))});
    host->items.addItem(item, other);
    host->lights.addItem(light);
    auto first = item->create_depth_cam(host.get());
    auto second = item->create_depth_cam(host.get(), {31, 17});
    item->sensor_base->setVisible(false);
    // The item, held weakly now, is still drawn: the gel at distance 0.
    const cv::Mat seen = first->render();
    ASSERT_EQ(seen.size(), cv::Size(192, 336));
    const auto [lo, hi] = rowRange(seen, 0, 320);
    EXPECT_NEAR(lo, 0, 1e-3);
    EXPECT_NEAR(hi, 0, 1e-3);
    watched = {item, item->_gel, item->sensor_base, other, light, first, second};
    EXPECT_EQ(living(), 7);
  }
  EXPECT_EQ(living(), 7) << "the view still holds them";
  host.reset();
  EXPECT_EQ(living(), 0);
}

TEST_F(WedgeDepthCamera, ReadsTheGelBelowItsBoxAndFollowsTheDepth) {
  auto item = GLGraphicsItem::create<GLWedgeSensorItem>({}, Lights{ambientOnly()});
  host->items.addItem(item);
  auto cam = item->create_depth_cam(host.get());
  EXPECT_EQ(cam->parentItem(), item->_gel);
  EXPECT_FALSE(host->items.contains(cam));
  EXPECT_EQ(cam->view(), host.get());

  // Added later: a sheet nearer to the camera than the gel, which the
  // camera does not see.
  auto late = GLGraphicsItem::create<vi::GLMeshItem>(
      {}, vi::MeshItemOptions{.vertexes = (cv::Mat_<float>(4, 3) << -2, -1, -0.8f, 2, -1, -0.8f, 2, 4, -0.8f, -2, 4, -0.8f),
                              .indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3))});
  host->items.addItem(late);

  item->sensor_base->setVisible(false);
  const cv::Mat flat = cam->render();
  ASSERT_EQ(flat.rows, 336);
  ASSERT_EQ(flat.cols, 192);
  // Rows of y >= 0.1 hold the gel at z = 0; the box reaches 0.1 lower than
  // the gel (rows from 325 on), where nothing is drawn: far, 1.
  auto [lo, hi] = rowRange(flat, 0, 320);
  EXPECT_NEAR(lo, 0, 1e-3);
  EXPECT_NEAR(hi, 0, 1e-3);
  std::tie(lo, hi) = rowRange(flat, 327, 335);
  EXPECT_NEAR(lo, 1, 1e-6);
  EXPECT_NEAR(hi, 1, 1e-6);

  item->set_depth(cv::Mat(700, 400, CV_32F, cv::Scalar(3)));
  const cv::Mat pressed = cam->render();
  std::tie(lo, hi) = rowRange(pressed, 0, 320);
  EXPECT_NEAR(lo, -0.5, 1e-3);
  EXPECT_NEAR(hi, -0.5, 1e-3);

  // The camera rides on the gel: moving the item moves the picture with it.
  item->translate(5, 0, 3);
  const cv::Mat moved = cam->render();
  EXPECT_LT(cv::norm(moved, pressed, cv::NORM_INF), 1e-3);

  auto second = item->create_depth_cam(host.get());
  EXPECT_NE(second, cam);
  EXPECT_EQ(second->parentItem(), item->_gel);
  EXPECT_FALSE(host->items.contains(second));
}

TEST_F(WedgeDepthCamera, PressedHalfLiesOnThePlusXSide) {
  auto item = GLGraphicsItem::create<GLWedgeSensorItem>({}, Lights{ambientOnly()});
  host->items.addItem(item);
  auto cam = item->create_depth_cam(host.get(), {97, 151});
  item->sensor_base->setVisible(false);
  cv::Mat depth = cv::Mat::zeros(700, 400, CV_32F);
  depth.colRange(0, 200) = 6;
  item->set_depth(depth);
  const cv::Mat d = cam->render();
  ASSERT_EQ(d.size(), cv::Size(97, 151));
  // Column 0 of the picture is the +x edge, where the map's column 0 went.
  EXPECT_NEAR(d.at<float>(60, 5), -1, 1e-3);
  EXPECT_NEAR(d.at<float>(60, 91), 0, 1e-3);
}

class FingertipDrawing : public test::OrthoGLTest {
 protected:
  FingertipDrawing() : OrthoGLTest(test::OrthoView{.half = 2}) {}
  cv::Size targetSize() const override { return {71, 61}; }

  cv::Mat drawn(const UvRange& uv, const cv::Scalar& colour) {
    auto item = GLGraphicsItem::create<GLFingerTipItem>({}, Lights{ambientOnly()},
                                                        GLFingerTipItem::Options{.uv_range = uv});
    // Only the gel: the shell and the ring's tip would stand in front.
    item->base->setVisible(false);
    item->torque_plot->setVisible(false);
    item->set_image(cv::Mat(64, 48, CV_8UC3, colour), false);
    vi::RenderGroup group{item};
    const cv::Mat picture = frame(group);
    EXPECT_NO_GL_ERROR();
    return picture;
  }
};

TEST_F(FingertipDrawing, OutsideItsUvRangeTheGelShowsTheGreyBorderAsLit) {
  // The right half of the columns (phi from pi/2 on, the +x side) carries
  // a red image; the -x side lies outside the range. A gel covered wholly
  // by an image of grey 0.4 shows what the border should look like under
  // the same lights.
  const cv::Mat bordered = drawn({{{0.5, 1}, {0, 1}}}, cv::Scalar(255, 0, 0));
  const cv::Mat grey = drawn({{{0, 1}, {0, 1}}}, cv::Scalar(102, 102, 102));
  for (const cv::Point2d p : {cv::Point2d(-0.7, 0.6), cv::Point2d(-0.35, 1.2), cv::Point2d(-0.9, 0.2)}) {
    const cv::Vec4b got = at(bordered, p.x, p.y);
    const cv::Vec4b want = at(grey, p.x, p.y);
    EXPECT_GT(want[0], 20) << "the gel is drawn at " << p;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 2) << p << " channel " << k;
  }
  const cv::Vec4b image_side = at(bordered, 0.7, 0.6);
  EXPECT_GT(image_side[0], image_side[1] + 40) << "the image's red on the +x side";
}

}  // namespace
}  // namespace tavixsdk::orvo
