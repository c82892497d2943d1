// The depth-rendering item: a plane facing a perspective camera is drawn
// with the grey of each pixel's ray distance (computed here from the
// camera's own matrices), unclamped in the half-float render camera; its
// first draw turns the host's background black; passes that bring their
// own program leave it out.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/LU>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLDepthItem.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/support.h"
#include "tests/vistane/items/offscreen_host.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::items {
namespace {

// The tests below count on this file loading as two separate meshes.
const std::filesystem::path kDome =
    std::filesystem::path(TAVIX_URDF_ARM_DIR) / "meshes" / "vm_m2-dome.obj";

// A square of side `side` on z = 0, facing +z.
std::shared_ptr<GLDepthItem> depthPlane(double side) {
  // Both triangles share the diagonal from corner 0 to corner 2 and wind counter-clockwise seen
  // from +z, the side on which the cameras stand.
  const float h = static_cast<float>(side / 2);
  cv::Mat verts = (cv::Mat_<float>(4, 3) << -h, -h, 0, h, -h, 0, h, h, 0, -h, h, 0);
  cv::Mat faces = (cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3);
  return GLGraphicsItem::create<GLDepthItem>({},
                                             DepthItemOptions{.vertexes = verts, .indices = faces});
}

// Grey falls in a straight line from 1.2 at distance 0 to 0 at distance 20 and stays 0 beyond. At
// 10 it is 10 / 20 * 1.2 = 0.6, at 2 it is 1.08.
double greyOf(double distance) { return std::max(20.0 - distance, 0.0) / 20.0 * 1.2; }

class DepthItemTest : public test::HostTest {
 protected:
  // Both sides are odd, so pixel (kH / 2, kW / 2) = (30, 48) has its centre exactly on the optical
  // axis: 2 * 48.5 / 97 - 1 = 0. There the ray distance equals the eye's distance.
  static constexpr int kW = 97;
  static constexpr int kH = 61;

  std::shared_ptr<RGBCamera> camera(double distance) {
    return GLGraphicsItem::create<RGBCamera>({}, host.get(),
                                             SensorOptions{.img_size = {kW, kH},
                                                           .eye = {0, 0, distance},
                                                           .aspect = double(kW) / kH,
                                                           .proj_type = "perspective"});
  }

  // Both steps are needed: the list makes the host draw the item, and the view is what its
  // initialisation asks for. Without setView, initializeGL throws std::logic_error.
  void add(const ItemPtr& item) {
    host->items.addItem(item);
    item->setView(host.get());
  }

  // Widens the rendered half floats so that pixels can be read as cv::Vec3f; the channel count is
  // kept.
  static cv::Mat floats(const cv::Mat& half) {
    cv::Mat f;
    half.convertTo(f, CV_32F);
    return f;
  }

  // Each pixel's expected grey: the ray through its centre meets the plane
  // z = 0 at a distance from the eye found with the camera's inverse
  // projection and view.
  static cv::Mat expected(Camera& cam) {
    const Eigen::Matrix4d inv = cam.get_proj_view_matrix().matrix44().inverse();
    const Eigen::Vector3d eye = cam.transform(false).xyz();
    cv::Mat out(kH, kW, CV_64F);
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        // Pixel centres are mapped to -1..1. Row 0 is the top of the image, so y runs the other
        // way from r.
        const double x = 2.0 * (c + 0.5) / kW - 1;
        const double y = 1 - 2.0 * (r + 0.5) / kH;
        // The point is taken on the far plane (z = 1) and must be divided by its w before the eye
        // is subtracted, or the direction would be wrong under perspective.
        Eigen::Vector4d far = inv * Eigen::Vector4d(x, y, 1, 1);
        const Eigen::Vector3d dir = far.head<3>() / far[3] - eye;
        // Solves eye.z + t * dir.z = 0. The direction isn't normalised, which is fine because t *
        // dir is the whole vector from the eye to the plane. On the axis with the eye at 10 its
        // length is 10, giving grey 0.6.
        const double t = -eye.z() / dir.z();
        out.at<double>(r, c) = greyOf((t * dir).norm());
      }
    }
    return out;
  }
};

TEST_F(DepthItemTest, FacingPlaneShowsEachRaysDistance) {
  struct Case {
    double distance;
    double centre;
  };
  // One distance in the linear range, one past 20 where the grey stops at 0, and one near enough
  // to give 1.08, which a target clamped to 1 could not hold.
  for (const Case c : {Case{10, 0.6}, Case{25, 0.0}, Case{2, 1.08}}) {
    SCOPED_TRACE(c.distance);
    // A fresh host per case, since add() appends to the host's list and the plane of the previous
    // case would otherwise be drawn as well.
    host = std::make_unique<test::TestHost>();
    auto item = depthPlane(100);
    add(item);
    auto cam = camera(c.distance);
    host->makeCurrent();
    // A direct GL call needs the host's context current. The 0.3 differs from all three expected
    // centre greys, so it can't pass for one of them.
    glClearColor(0.3f, 0.3f, 0.3f, 1);
    host->doneCurrent();
    const cv::Mat image = floats(cam->render());
    const cv::Mat want = expected(*cam);
    EXPECT_NEAR(image.at<cv::Vec3f>(kH / 2, kW / 2)[0], c.centre, 0.01);
    double worst = 0;
    for (int r = 0; r < kH; ++r) {
      for (int col = 0; col < kW; ++col) {
        const cv::Vec3f px = image.at<cv::Vec3f>(r, col);
        EXPECT_EQ(px[0], px[1]);
        EXPECT_EQ(px[0], px[2]);
        // Only the largest deviation is kept, so a wrong shade gives one failure instead of up to
        // 97 * 61 of them.
        worst = std::max(worst, std::abs(px[0] - want.at<double>(r, col)));
      }
    }
    EXPECT_LT(worst, 0.01);
    // Off centre the ray is longer: the corner is darker than the centre.
    if (c.distance == 10) {
      // Checked at distance 10 only: at 25 every ray is longer than 20, so corner and centre are
      // both 0.
      EXPECT_LT(image.at<cv::Vec3f>(0, 0)[0], image.at<cv::Vec3f>(kH / 2, kW / 2)[0] - 0.05);
    }
  }
}

TEST_F(DepthItemTest, FirstDrawTurnsTheBackgroundBlackOnce) {
  auto item = depthPlane(4);
  add(item);
  auto cam = camera(10);
  EXPECT_EQ(host->bg_color, (std::array<float, 4>{0.7f, 0.7f, 0.7f, 1.0f}))
      << "not before the first draw";
  cam->render();
  EXPECT_EQ(host->bg_color, (std::array<float, 4>{0, 0, 0, 1}));
  // A colour set after the first draw has to survive the second one, so the switch to black is
  // tied to initialisation and not to each paint.
  host->bg_color = {0.1f, 0.2f, 0.3f, 1};
  cam->render();
  EXPECT_EQ(host->bg_color, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 1}))
      << "the application's colour wins";

  // Without a view the initialisation fails (the render walk reports it).
  auto orphan = depthPlane(4);
  host->scoped([&] { EXPECT_THROW(orphan->initializeGL(), std::logic_error); });
}

TEST_F(DepthItemTest, PassesWithTheirOwnProgramLeaveItOut) {
  auto item = depthPlane(100);
  add(item);
  auto depth =
      GLGraphicsItem::create<DepthCamera>({}, host.get(), SensorOptions{.img_size = {kW, kH}});
  const cv::Mat d = depth->render();
  double lo = 0, hi = 0;
  cv::minMaxLoc(d, &lo, &hi);
  // The smallest value over the image is 1, the value of a pixel nothing was drawn to, so no pixel
  // was covered although the plane is in the host's list.
  EXPECT_EQ(lo, 1.0) << "the depth pass draws nothing of it";

  // The same item and host are drawn again by the colour camera; without this, a plane that was
  // never drawable would pass the check above.
  auto rgb = camera(10);
  const cv::Mat drawn = floats(rgb->render());
  EXPECT_NEAR(drawn.at<cv::Vec3f>(kH / 2, kW / 2)[0], 0.6, 0.01) << "its own pass does";
}

TEST(GLDepthItem, GeometryFromFileOrArrays) {
  cv::Mat verts = (cv::Mat_<float>(3, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0);
  auto both =
      GLGraphicsItem::create<GLDepthItem>({}, DepthItemOptions{.vertexes = verts, .path = kDome});
  EXPECT_EQ(both->meshes.size(), 2u) << "the file wins, all its meshes";
  // With neither file nor arrays there is still one mesh, holding no vertices, so meshes[0] can be
  // read.
  auto empty = GLGraphicsItem::create<GLDepthItem>();
  ASSERT_EQ(empty->meshes.size(), 1u);
  EXPECT_EQ(empty->meshes[0]->_vertexes->count(), 0u);
  auto loose = GLGraphicsItem::create<GLDepthItem>({}, DepthItemOptions{.vertexes = verts});
  EXPECT_EQ(loose->meshes[0]->_indices->count(), 0u) << "drawn as a plain list of triangles";
  EXPECT_THROW(GLGraphicsItem::create<GLDepthItem>(
                   {}, DepthItemOptions{.path = kDome.parent_path() / "none.obj"}),
               std::invalid_argument);
}

TEST_F(DepthItemTest, DrawsEveryMeshOfAModel) {
  auto dome = GLGraphicsItem::create<GLDepthItem>({}, DepthItemOptions{.path = kDome});
  add(dome);
  auto cam =
      GLGraphicsItem::create<RGBCamera>({}, host.get(),
                                        SensorOptions{.img_size = {kW, kH},
                                                      .eye = {0.7, 0, 12},
                                                      .center = {0.7, 0, 0},
                                                      .ortho_space = {-3.2, 3.2, -2, 2, -5, 20}});
  const cv::Mat image = floats(cam->render());
  int lit = 0;
  for (int r = 0; r < kH; ++r) {
    // Each comparison adds 0 or 1. By greyOf, 0.1 corresponds to a distance of about 18.3.
    for (int c = 0; c < kW; ++c) lit += image.at<cv::Vec3f>(r, c)[0] > 0.1f;
  }
  EXPECT_GT(lit, 100);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
