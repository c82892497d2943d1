#include <cmath>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

using test::fingerDepthPath;
using test::trackerGrid;

using test::kFrame;

class FingerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = FingerFemModel::make(fingerDepthPath(), trackerGrid(), kFrame).release(); }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static FingerFemModel* model_;
  tavixsdk::test::TempDir dir_;
};
FingerFemModel* FingerTest::model_ = nullptr;

TEST_F(FingerTest, DefaultModel) {
  const FingerFemModel& m = *model_;
  EXPECT_EQ(m.mesh_shape(), (MeshShape{1, 35, 20}));
  EXPECT_EQ(m.mm_per_pix_uv(), MmPerPix(0.025, 3.0 / 140));
  EXPECT_EQ(m.mm_per_pix_uv()[1], 0.02142857142857143);
  EXPECT_EQ(m.marker_shape(), (std::pair<int, int>{26, 14}));
  EXPECT_EQ(m.fem_path(), fingerDepthPath());
  for (const cv::Mat* a : {&m.top_xyz(), &m.top_normal_axis(), &m.top_u_axis(), &m.top_v_axis()}) {
    EXPECT_EQ(a->size(), cv::Size(20, 35));
    EXPECT_EQ(a->type(), CV_32FC3);
  }
  EXPECT_EQ(m.marker_xyz_init().size(), cv::Size(14, 26));
  EXPECT_TRUE(m.node_xyz().empty());
  EXPECT_TRUE(m.c3d8_elements().empty());
  EXPECT_TRUE(m.top_local_faces().empty());
  EXPECT_EQ(m.solver_force_func(), nullptr);
}

TEST_F(FingerTest, SurfaceAxes) {
  const FingerFemModel& m = *model_;
  int short_normals = 0;
  for (int r = 0; r < 35; ++r) {
    for (int c = 0; c < 20; ++c) {
      EXPECT_NEAR(cv::norm(m.top_u_axis().at<cv::Vec3f>(r, c)), 1.0, 1e-6);
      EXPECT_NEAR(cv::norm(m.top_v_axis().at<cv::Vec3f>(r, c)), 1.0, 1e-6);
      const double n = cv::norm(m.top_normal_axis().at<cv::Vec3f>(r, c));
      EXPECT_LE(n, 1.0 + 1e-6);
      short_normals += n < 1 - 1e-5;
    }
    EXPECT_EQ(m.top_u_axis().at<cv::Vec3f>(r, 19), m.top_u_axis().at<cv::Vec3f>(r, 18));
  }
  for (int c = 0; c < 20; ++c) EXPECT_EQ(m.top_v_axis().at<cv::Vec3f>(34, c), m.top_v_axis().at<cv::Vec3f>(33, c));
  EXPECT_GT(short_normals, 0) << "blended normals are not normalised again";
  // Mesh row 0 lies nearest the tip (+y); the columns run from -x over +z to
  // +x after the mirroring.
  EXPECT_GT(m.top_xyz().at<cv::Vec3f>(0, 10)[1], m.top_xyz().at<cv::Vec3f>(34, 10)[1]);
  EXPECT_LT(m.top_xyz().at<cv::Vec3f>(20, 0)[0], 0);
  EXPECT_GT(m.top_xyz().at<cv::Vec3f>(20, 19)[0], 0);
  EXPECT_GT(m.top_xyz().at<cv::Vec3f>(20, 10)[2], 0);
}

TEST_F(FingerTest, EdgeNodesStayOnThePad) {
  // The pad is the ellipsoid of radius 11 mm and half-length 18 mm, moved out
  // by at most the bulge (0.8 mm). Every node, the outermost included, lies
  // on it: sampling past the surface grid repeats its edge and never pulls a
  // node towards the centre.
  const FingerFemModel& m = *model_;
  for (int r = 0; r < 35; ++r) {
    for (int c = 0; c < 20; ++c) {
      const cv::Vec3f p = m.top_xyz().at<cv::Vec3f>(r, c);
      // The distance to the ellipsoid, scaled: 1 on the rest ellipsoid.
      const double s = std::sqrt(p[0] * p[0] / 121.0 + p[1] * p[1] / 324.0 + p[2] * p[2] / 121.0);
      EXPECT_GT(s, 0.99) << r << "," << c;
      EXPECT_LT(s, 1.0 + 0.8 / 11 + 0.01) << r << "," << c;
    }
  }
}

TEST_F(FingerTest, CustomGridsAndShapes) {
  FingerFemModel& m = *model_;
  const cv::Mat xyz = m.top_xyz().clone();
  const cv::Mat marker_xyz = m.marker_xyz_init().clone();
  // A table that stays inside a 60 x 90 grid, on a 12 x 9 node grid.
  cv::Mat table(3, 3, CV_64FC2);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) table.at<cv::Vec2d>(r, c) = {55.0 - 25 * c, 10.0 + 35 * r};
  auto [a, b, u, v] = m.get_mesh_data(table, cv::Size(60, 90));
  EXPECT_EQ(a.size(), cv::Size(20, 35));
  EXPECT_EQ(m.top_xyz().data, a.data) << "the four attributes are replaced";
  EXPECT_EQ(cv::norm(m.marker_xyz_init(), marker_xyz, cv::NORM_INF), 0.0) << "the marker side is not recomputed";
  // A smaller grid with the default table, which is not rescaled: beyond the
  // grid every node repeats the same edge value, and a zero-length axis is
  // refused rather than divided by.
  EXPECT_THROW(m.get_mesh_data(std::nullopt, cv::Size(50, 80)), std::invalid_argument);
  m.get_mesh_data();
  EXPECT_EQ(cv::norm(m.top_xyz(), xyz, cv::NORM_INF), 0.0) << "the defaults again give the same surface";

  // Layers do not count; rows and columns do.
  const auto small = FingerFemModel::make(fingerDepthPath(), trackerGrid(), kFrame, MeshShape{1, 12, 9});
  const auto layered = FingerFemModel::make(fingerDepthPath(), trackerGrid(), kFrame, MeshShape{4, 12, 9});
  EXPECT_EQ(small->top_xyz().size(), cv::Size(9, 12));
  EXPECT_EQ(cv::norm(small->top_xyz(), layered->top_xyz(), cv::NORM_INF), 0.0);
}

TEST_F(FingerTest, Resultant) {
  const FingerFemModel& m = *model_;
  cv::Mat F = cv::Mat::zeros(35, 20, CV_64FC3);
  EXPECT_EQ(m.get_force_resultant(F), cv::Vec6d::all(0));
  const cv::Vec3d f(-0.4, 0.9, 1.5);
  F.at<cv::Vec3d>(30, 4) = f;
  const cv::Vec3d p(m.top_xyz().at<cv::Vec3f>(30, 4));
  const cv::Vec3d t = 0.3 * (p - cv::Vec3d(0, 10, 15)).cross(f);
  const cv::Vec6d got = m.get_force_resultant(F);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(got[k], f[k]);
    EXPECT_NEAR(got[3 + k], t[k], 1e-12);
  }
}

TEST_F(FingerTest, WhatAFingerCannotDo) {
  FingerFemModel& m = *model_;
  EXPECT_THROW_MSG(m.get_mesh_force(cv::Mat::zeros(35, 20, CV_64FC3)), std::logic_error,
                   "this model has no force solver");
  EXPECT_THROW_MSG(m.c3d8_faces(), std::logic_error, "this model has no elements");
  EXPECT_THROW_MSG(m.init_top_node_coord_system(), std::logic_error, "");
  // The per-frame operations work on the pad.
  cv::Mat grid;
  trackerGrid().convertTo(grid, CV_32FC2);
  const cv::Mat press(240, 144, CV_32F, cv::Scalar(-0.2));
  m.reset_disp_init();
  auto [f0, n0] = m.get_approx_force(grid, cv::Mat::zeros(240, 144, CV_32F), std::vector<double>{1, 1, 1});
  auto [f1, n1] = m.get_approx_force(grid, press, std::vector<double>{1, 1, 1});
  EXPECT_EQ(cv::norm(f0, cv::NORM_INF), 0.0);
  EXPECT_NEAR(cv::norm(n1.at<cv::Vec3d>(17, 10)), 0.2 * 0.23 * cv::norm(m.top_normal_axis().at<cv::Vec3f>(17, 10)),
              1e-6);
}

TEST_F(FingerTest, BadDepthFiles) {
  namespace npy = utils::npy;
  const auto path = [&](const std::string& name) { return dir_.path() / name; };
  EXPECT_THROW(FingerFemModel::make(path("missing.npy"), trackerGrid(), kFrame), utils::OSError);
  npy::save(path("three.npy"), utils::NDArray(utils::DType::Float32, {4, 5, 2}));
  EXPECT_THROW_MSG(FingerFemModel::make(path("three.npy"), trackerGrid(), kFrame), std::invalid_argument,
                   "the initial gel depth must be a non-empty 2-D array, not of shape (4, 5, 2)");
  npy::save(path("flags.npy"), utils::NDArray(utils::DType::Bool, {4, 5}));
  EXPECT_THROW_MSG(FingerFemModel::make(path("flags.npy"), trackerGrid(), kFrame), std::invalid_argument,
                   "the initial gel depth must hold numbers, not bool");
  utils::writeFileAtomic(path("text.npy"), "0.1 0.2\n");
  EXPECT_THROW(FingerFemModel::make(path("text.npy"), trackerGrid(), kFrame), std::invalid_argument);
  // Any numbers are offsets: a flat map of integer zeros gives the bare
  // ellipsoid.
  npy::save(path("flat.npy"), utils::NDArray(utils::DType::Int16, {7, 3}));
  const auto flat = FingerFemModel::make(path("flat.npy"), trackerGrid(), kFrame);
  const cv::Vec3f p = flat->top_xyz().at<cv::Vec3f>(20, 10);
  EXPECT_NEAR(p[0] * p[0] / 121.0 + p[1] * p[1] / 324.0 + p[2] * p[2] / 121.0, 1.0, 2e-3);
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
