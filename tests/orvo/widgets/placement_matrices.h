#pragma once

// Independent transforms for checking where the viewers place their items:
// right-handed turns in degrees, column vectors, and a comparison of model
// matrices to 1e-5.

#include <cmath>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

namespace tavixsdk::test::placement {

inline Eigen::Matrix4d T(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return m;
}

inline Eigen::Matrix4d R(double deg, const Eigen::Vector3d& axis) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(deg * M_PI / 180, axis).toRotationMatrix();
  return m;
}

inline Eigen::Matrix4d S(double s) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.diagonal().head<3>().setConstant(s);
  return m;
}

inline void expectNear(const Eigen::Matrix4d& got, const Eigen::Matrix4d& want,
                       const char* what = "") {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(got(r, c), want(r, c), 1e-5) << what << " at (" << r << ", " << c << ")";
  }
}

}  // namespace tavixsdk::test::placement
