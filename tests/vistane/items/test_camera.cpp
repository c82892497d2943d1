// The view camera: projections against the textbook formulas, poses and
// navigation against worked values, the frustum outline, parents.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/camera.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

// Matrix checks apply this tolerance relative to the largest expected entry, vector checks apply
// it as an absolute distance per coordinate. Looser bounds are written out where a value has been
// through rotations and back.
constexpr double kTol = 1e-5;

// The options come in by value and are moved on, so a table of cases keeps its own copies. Without
// a parent argument a null one is handed to the item's create.
std::shared_ptr<Camera> camera(Camera::Options options = {},
                               std::shared_ptr<GLGraphicsItem> parent = nullptr) {
  return GLGraphicsItem::create<Camera>({parent}, std::move(options));
}

// gluPerspective and glOrtho as the GL manual states them, in doubles.
Eigen::Matrix4d perspective(double fov, double aspect, double n, double f) {
  // The angle is in degrees and halved on the way to radians, hence 360 and not 180: a fov of 45
  // gives 1 / tan(22.5 degrees) = 2.4142.
  const double t = 1.0 / std::tan(fov * std::numbers::pi / 360.0);
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m(0, 0) = t / aspect;
  m(1, 1) = t;
  m(2, 2) = (f + n) / (n - f);
  m(2, 3) = 2 * f * n / (n - f);
  // This row puts -z into w, so the later division by w shrinks things by their depth in front of
  // the eye.
  m(3, 2) = -1;
  return m;
}

Eigen::Matrix4d ortho(double l, double r, double b, double t, double n, double f) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 0) = 2 / (r - l);
  m(1, 1) = 2 / (t - b);
  // With n = 0 and f = 25 this is -0.08 and the offset in the last column is -1, so z = 0 maps to
  // -1 and z = -25 to 1.
  m(2, 2) = -2 / (f - n);
  m(0, 3) = -(r + l) / (r - l);
  m(1, 3) = -(t + b) / (t - b);
  m(2, 3) = -(f + n) / (f - n);
  return m;
}

void expectMatrixNear(const Matrix4x4& actual, const Eigen::Matrix4d& expected, double tol) {
  const Eigen::Matrix4d a = actual.matrix44();
  // Dividing by at least 1 makes the error relative for large entries and leaves it absolute for
  // small ones, so a nearly zero expected matrix cannot blow it up.
  EXPECT_LE((a - expected).cwiseAbs().maxCoeff() / std::max(1.0, expected.cwiseAbs().maxCoeff()),
            tol)
      << "actual\n" << a << "\nexpected\n" << expected;
}

void expectVecNear(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tol) {
  EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tol)
      << actual.transpose() << " vs " << expected.transpose();
}

TEST(Camera, ProjectionsFollowTheLookDistance) {
  struct Case {
    const char* name;
    Camera::Options options;
    Eigen::Matrix4d expected;
  };
  Camera::Options ortho_rel;
  ortho_rel.proj_type = "ortho";
  Camera::Options ortho_abs = ortho_rel;
  ortho_abs.near_far_wrt_distance = false;
  Camera::Options other_text;
  other_text.proj_type = "Perspective";  // any other text is orthographic
  Camera::Options close;
  // The origin is 0.05 away, and a hundredth of that, 0.0005, is below the smallest near plane of
  // 0.001, which is used instead.
  close.eye = {0, 0, 0.05};
  Camera::Options behind;
  behind.eye = {0, 0, 5};
  behind.center = {0, 0, 10};  // origin 5 behind: far = -5 + 100
  Camera::Options odd;
  odd.eye = {3, -2, 7};
  odd.center = {1, 1, -1};
  odd.aspect = 37.0 / 23.0;
  odd.fov = 61;
  // The look distance is the origin's depth along the view axis, not the length of the eye vector:
  // (-2, 3, -8) / sqrt(77) dotted with (-3, 2, -7) is 68 / 8.775 = 7.749, while the eye is 7.874
  // from the origin.
  const double odd_d = (Eigen::Vector3d(1, 1, -1) - Eigen::Vector3d(3, -2, 7)).normalized().dot(
      -Eigen::Vector3d(3, -2, 7));
  // At the default distance of 5 the near plane is 0.01 * 5 = 0.05 and the far one 5 + 100 = 105.
  // The orthographic depths -5 and 20 move by the same distance to 0 and 25, unless
  // near_far_wrt_distance is off.
  const Case cases[] = {
      {"default", {}, perspective(45, 4.0 / 3.0, 0.05, 105)},
      {"ortho with the distance", ortho_rel, ortho(-4, 4, -4, 4, 0, 25)},
      {"ortho from the camera", ortho_abs, ortho(-4, 4, -4, 4, -5, 20)},
      {"other text", other_text, ortho(-4, 4, -4, 4, 0, 25)},
      {"near clamp", close, perspective(45, 4.0 / 3.0, 0.001, 100.05)},
      {"origin behind", behind, perspective(45, 4.0 / 3.0, 0.001, 95)},
      {"oblique", odd, perspective(61, 37.0 / 23.0, 0.01 * odd_d, odd_d + 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cam = camera(c.options);
    expectMatrixNear(cam->get_proj_matrix(), c.expected, kTol);
    // The projection must stand on the left, as points go through the view first. Using the
    // expected projection here keeps an error in get_proj_matrix from cancelling out.
    const Eigen::Matrix4d pv = c.expected * cam->get_view_matrix().matrix44();
    expectMatrixNear(cam->get_proj_view_matrix(), pv, kTol);
  }
}

TEST(Camera, DefaultsAndDirectFieldWrites) {
  auto cam = camera();
  EXPECT_DOUBLE_EQ(cam->_aspect, 4.0 / 3.0);
  EXPECT_EQ(cam->_fov, 45);
  EXPECT_EQ(cam->_ortho_space, (std::vector<double>{-4, 4, -4, 4, -5, 20}));
  EXPECT_TRUE(cam->_perspective);
  EXPECT_EQ(cam->perspective_far, 100);
  EXPECT_NEAR(cam->get_distance(), 5, kTol);
  // Invisible with both line items; a recursive show shows all three.
  EXPECT_FALSE(cam->visible());
  EXPECT_FALSE(cam->axis_plot->visible());
  EXPECT_FALSE(cam->frustum_plot->visible());
  ASSERT_EQ(cam->childItems().size(), 2u);
  cam->setVisible(true, true);
  EXPECT_TRUE(cam->frustum_plot->visible());
  EXPECT_EQ(cam->axis_plot->lineWidth(), 2);
  EXPECT_EQ(cam->axis_plot->glOptions(), GLOptions()[0].second) << "opaque";

  // Axes: twelve points, red/green/blue strips of four.
  const cv::Mat pts = cam->axis_plot->points();
  const cv::Mat cols = cam->axis_plot->colors();
  ASSERT_EQ(pts.rows, 12);
  ASSERT_EQ(cols.rows, 12);
  // Row 5 is the second point of the green strip, rows 4 to 7, so it must already have reached y =
  // 1.
  EXPECT_EQ(pts.at<float>(5, 1), 1.0f);
  // Reading with at<float> needs 32-bit elements, so the colours are converted first, whatever
  // type their block holds.
  cv::Mat cols32;
  cols.convertTo(cols32, CV_32F);
  EXPECT_EQ(cols32.at<float>(9, 2), 1.0f);
  EXPECT_EQ(cols32.at<float>(9, 0), 0.0f);
  // The frustum keeps its one white row.
  ASSERT_EQ(cam->frustum_plot->colors().rows, 1);

  // _fov and perspective_far are read at every call; the outline waits for
  // set_proj_matrix.
  const cv::Mat outline = cam->frustum_plot->points().clone();
  cam->_fov = 30;
  cam->perspective_far = 600;
  // Only the far plane follows perspective_far, 5 + 600 = 605; the near plane still comes from the
  // unchanged distance.
  expectMatrixNear(cam->get_proj_matrix(), perspective(30, 4.0 / 3.0, 0.05, 605), kTol);
  EXPECT_EQ(cv::norm(outline, cam->frustum_plot->points(), cv::NORM_INF), 0.0);
  cam->set_proj_matrix();
  EXPECT_GT(cv::norm(outline, cam->frustum_plot->points(), cv::NORM_INF), 1.0);
}

TEST(Camera, FrustumOutlineIsTheViewingVolume) {
  Camera::Options o;
  o.aspect = 1.5;
  o.fov = 60;
  auto cam = camera(o);
  const cv::Mat pts = cam->frustum_plot->points();
  ASSERT_EQ(pts.rows, 19);
  const double n = 0.05;
  const double f = 105;
  // Half the height at a plane is its depth times tan(30 degrees): 0.0289 at the near plane and
  // 60.6 at the far one. The half widths are 1.5 times that.
  const double tn = n * std::tan(std::numbers::pi / 6);
  const double tf = f * std::tan(std::numbers::pi / 6);
  struct Corner {
    int row;
    double x, y, z;
  };
  // Row 0 is the near lower left corner, rows 2 and 7 are the far upper left and right ones, and
  // row 17 is the middle of the far plane.
  for (const Corner& c : {Corner{0, -tn * 1.5, -tn, -n}, Corner{2, -tf * 1.5, tf, -f},
                          Corner{7, tf * 1.5, tf, -f}, Corner{17, 0, 0, -f}}) {
    SCOPED_TRACE(c.row);
    // The allowed error grows with depth, since the far corners are large numbers: 1e-4 at the
    // near plane, 0.0105 at z = -105.
    const double scale = std::max(1.0, std::abs(c.z));
    EXPECT_NEAR(pts.at<float>(c.row, 0), c.x, 1e-4 * scale);
    EXPECT_NEAR(pts.at<float>(c.row, 1), c.y, 1e-4 * scale);
    EXPECT_NEAR(pts.at<float>(c.row, 2), c.z, 1e-4 * scale);
  }
  // Point 18, the volume's centre in device coordinates, lies between.
  EXPECT_LT(pts.at<float>(18, 2), -n);
  // Perspective crowds depth towards the near plane: device z = 0 is at 2fn / (f + n) = 10.5 /
  // 105.05, only about 0.1 in front of the eye.
  EXPECT_GT(pts.at<float>(18, 2), -f);

  // The sides of the box are used as given, but its near and far values have the look distance of
  // 5 added, so 0.5 and 9 become 5.5 and 14.
  cam->set_proj_matrix({.ortho_space = std::vector<double>{-2, 3, -1, 1, 0.5, 9},
                        .proj_type = "ortho"});
  const cv::Mat box = cam->frustum_plot->points();
  EXPECT_NEAR(box.at<float>(0, 0), -2, 1e-4);
  EXPECT_NEAR(box.at<float>(0, 2), -(0.5 + 5), 1e-4);
  EXPECT_NEAR(box.at<float>(13, 0), 3, 1e-4);
  EXPECT_NEAR(box.at<float>(13, 2), -(9 + 5), 1e-4);
}

TEST(Camera, BadOrthographicBoxesFailAfterStoring) {
  auto cam = camera();
  // The clone keeps the old values even if points() shares memory with the item, in which case a
  // later comparison would be of the outline with itself.
  const cv::Mat outline = cam->frustum_plot->points().clone();
  cam->set_proj_matrix({.ortho_space = std::vector<double>{1, 2, 3}});  // perspective: unread
  // This call passes no box, so it fails on the three values stored by the call before. Four
  // values are taken for the sides and exactly two must remain; from three, none do.
  EXPECT_THROW_MSG(cam->set_proj_matrix({.proj_type = "ortho"}), std::invalid_argument,
                   "not enough values to unpack (expected 2, got 0)");
  EXPECT_FALSE(cam->_perspective) << "stored before the failure";
  EXPECT_EQ(cv::norm(outline, cam->frustum_plot->points(), cv::NORM_INF), 0.0);
  // Writing the field skips set_proj_matrix, so get_proj_matrix has to find the wrong length
  // itself: 5 - 4 leaves one value, and the seven below leave three.
  cam->_ortho_space = {1, 2, 3, 4, 5};
  EXPECT_THROW_MSG(cam->get_proj_matrix(), std::invalid_argument,
                   "not enough values to unpack (expected 2, got 1)");
  cam->_ortho_space = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_THROW_MSG(cam->get_proj_matrix(), std::invalid_argument,
                   "too many values to unpack (expected 2)");
}

TEST(CameraNavigation, PoseVectorsGiveEyeCentreAndDistance) {
  struct Case {
    std::vector<double> pose;
    Eigen::Vector3d eye, center;
    double distance;
  };
  // A pose is the world-to-camera translation followed by angles in degrees, so the eye is the
  // inverse's translation. In the last case (0, 0, -4) turned back by 90 degrees about y puts the
  // eye at (-4, 0, 0).
  const Case cases[] = {
      {{0, 0, -10, 0, 0, 0}, {0, 0, 10}, {0, 0, 0}, 10},
      {{1, 2, -10, 0, 0, 0}, {-1, -2, 10}, {-1, -2, 0}, 10},
      {{0, 0, -4, 0, 90, 0}, {-4, 0, 0}, {0, 0, 0}, 4},
  };
  // One camera goes through all cases, so each pose must replace the former one completely. The
  // last case leaves the distance of 4 that the rejected vector below must not disturb.
  auto cam = camera();
  for (const Case& c : cases) {
    cam->set_vector6d(c.pose);
    expectVecNear(cam->get_eye(), c.eye, kTol);
    expectVecNear(cam->get_center(), c.center, kTol);
    EXPECT_NEAR(cam->get_distance(), c.distance, kTol);
    const Matrix4x4::Vector6d back = cam->get_vector6d();
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], c.pose[static_cast<std::size_t>(i)], 1e-4);
  }
  EXPECT_THROW_MSG(cam->set_vector6d({1, 2, 3, 4, 5}), std::invalid_argument,
                   "set_vector6d takes exactly 6 values, got 5");
  EXPECT_NEAR(cam->get_distance(), 4, kTol) << "unchanged";

  // Aimed off the origin's depth, the centre is on the axis at that depth.
  auto aimed = camera({.eye = {0, 0, 10}, .center = {0, 3, 5}});
  // The distance is the projection of the way to the origin on this direction, 50 / sqrt(34) =
  // 8.575. It is neither the 10 to the origin nor the 5.83 to the requested centre.
  const Eigen::Vector3d dir = Eigen::Vector3d(0, 3, -5).normalized();
  expectVecNear(aimed->get_center(), Eigen::Vector3d(0, 0, 10) + aimed->get_distance() * dir, 1e-4);
  EXPECT_NEAR(aimed->get_distance(), Eigen::Vector3d(0, 0, -10).dot(dir), 1e-4);
}

TEST(CameraNavigation, OrbitAndPanMatchTheWorkedValues) {
  const std::vector<double> start{0, 0, -10, 0, 0, 0};
  struct OrbitCase {
    double rx, ry, rz;
    Eigen::Vector3d eye;
  };
  // An orbit turns about the look centre, here the origin, so the distance stays 10. A roll about
  // z leaves the eye in place because it lies on that axis.
  for (const OrbitCase& c : {OrbitCase{0, 90, 0, {-10, 0, 0}}, OrbitCase{90, 0, 0, {0, 10, 0}},
                             OrbitCase{0, 0, 37, {0, 0, 10}}}) {
    auto cam = camera();
    cam->set_vector6d(start);
    cam->orbit(c.rx, c.ry, c.rz);
    expectVecNear(cam->get_eye(), c.eye, 1e-4);
    EXPECT_NEAR(cam->get_distance(), 10, 1e-4);
  }

  struct PanCase {
    double dx, dy, dz;
    int row;
    double value;
  };
  // One unit of pan is a thousandth of the view's height at the look distance: 2 * 10 * tan(22.5
  // degrees) = 8.284, so 0.008284.
  const double step = 10 * 2 * std::tan(std::numbers::pi / 8) * 0.001;
  // A positive dz moves closer. The huge last one would carry the camera through the origin and is
  // stopped with the origin 0.1 in front.
  for (const PanCase& c : {PanCase{100, 0, 0, 0, 100 * step}, PanCase{0, -50, 0, 1, -50 * step},
                           PanCase{0, 0, 120, 2, -(10 - 120 * step)},
                           PanCase{0, 0, 1e6, 2, -0.1}}) {
    auto cam = camera();
    cam->set_vector6d(start);
    cam->pan(c.dx, c.dy, c.dz);
    const Matrix4x4 v = cam->get_view_matrix();
    for (int row = 0; row < 3; ++row) {
      // The rows that a case does not name must keep the starting translation, which is -10 in z
      // and zero otherwise, so a pan leaking into another axis fails.
      const double expected = row == c.row ? c.value : (row == 2 ? -10.0 : 0.0);
      EXPECT_NEAR(v(row, 3), expected, 1e-4) << "row " << row;
    }
  }
  EXPECT_NEAR(100 * step, 0.8284, 1e-4);
  EXPECT_NEAR(10 - 120 * step, 9.0059, 1e-4);

  // Near or behind the origin the step is that of distance 1, and any pan
  // puts the origin 0.1 in front.
  auto behind = camera({.eye = {0, 0, -3}});
  // A positive z in the pose puts the origin 3 behind the camera, which makes the look distance
  // negative.
  behind->set_vector6d({0, 0, 3, 0, 0, 0});
  behind->pan(100, 0, 0);
  const Matrix4x4 v = behind->get_view_matrix();
  EXPECT_NEAR(v(0, 3), 100 * 2 * std::tan(std::numbers::pi / 8) * 0.001, 1e-5);
  EXPECT_NEAR(v(2, 3), -0.1, 1e-6);

  // A base is copied: repeating a call with it gives the same view.
  auto cam = camera();
  const Matrix4x4 base = cam->get_view_matrix();
  const Matrix4x4 kept = base;
  // With a base given, the turn starts from it and not from the current view, so the second call
  // must not add to the first.
  cam->orbit(10, 20, 0, base);
  cam->orbit(10, 20, 0, base);
  const Matrix4x4 once = cam->get_view_matrix();
  cam->pan(30, 40, 0, 0.001, once);
  cam->pan(30, 40, 0, 0.001, once);
  EXPECT_EQ(base, kept);
  auto other = camera();
  other->orbit(10, 20, 0);
  other->pan(30, 40, 0);
  expectMatrixNear(cam->get_view_matrix(), other->get_view_matrix().matrix44(), 1e-5);
}

TEST(CameraNavigation, ViewMatricesAreWorldToCameraUnderAParent) {
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  // The parent is both turned and scaled, yet the view expected below is a plain lookAt: its scale
  // of 1.5 must not show up in the view matrix.
  parent->translate(1, 2, 3).rotate(30, 0.3, 1, 0.2).scale(1.5, 1.5, 1.5, true);
  auto cam = camera({.eye = {4, 5, 6}, .center = {0, 1, 0}}, parent);
  EXPECT_EQ(cam->parentItem(), parent);
  expectVecNear(cam->get_eye(), Eigen::Vector3d(4, 5, 6), 1e-4);
  expectMatrixNear(cam->get_view_matrix(),
                   Matrix4x4::lookAt(Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(0, 1, 0),
                                     Eigen::Vector3d(0, 1, 0))
                       .matrix44(),
                   1e-5);
  const Matrix4x4 v = Matrix4x4::fromVector6d(0.5, -1, -7, 10, -20, 5);
  cam->set_view_matrix(v);
  expectMatrixNear(cam->get_view_matrix(), v.matrix44(), 1e-5);
  // The camera rides along with its parent.
  parent->translate(0, 0, 2);
  // The camera's place in the world is the translation of the inverse view. The parent's move is
  // expected as a plain (0, 0, 2), neither turned nor stretched by its rotation and scale.
  expectVecNear(cam->get_eye(), Eigen::Vector3d(v.inverse().toTranslation()) + Eigen::Vector3d(0, 0, 2),
                1e-4);
  // A matrix without inverse changes nothing.
  const Matrix4x4 before = cam->transform();
  Matrix4x4 flat;
  // A zero scale along x flattens space and leaves nothing to invert. The transform is then
  // compared exactly, so even a partial write would show.
  flat.scale(0, 1, 1);
  EXPECT_THROW_MSG(cam->set_view_matrix(flat), std::invalid_argument, "matrix is not invertible");
  EXPECT_EQ(cam->transform(), before);
}

TEST(Camera, AFailedConstructionLeavesNoChildBehind) {
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  Camera::Options bad;
  bad.proj_type = "ortho";
  // One value remains after the four sides where two are needed, so the projection fails while the
  // camera is being built. The parent must not keep a half-built child.
  bad.ortho_space = {-1, 1, -1, 1, 2};
  EXPECT_THROW_MSG(camera(bad, parent), std::invalid_argument,
                   "not enough values to unpack (expected 2, got 1)");
  EXPECT_TRUE(parent->childItems().empty());
}

}  // namespace
}  // namespace tavixsdk::vistane::items
