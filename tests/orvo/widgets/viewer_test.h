#pragma once

// What the viewer tests share: independent transforms to check placements
// against, and the viewer built for a sensor type of a model directory of
// the test's own (no sensor behind it: the viewer reads nothing else of it).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include <Eigen/Geometry>

#include "tavixsdk/orvo/widgets/ExampleView.h"
#include "tavixsdk/tavixInterface/enums.h"

namespace tavixsdk::test {

// Right-handed turns in degrees, column vectors.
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

inline void expectNear(const Eigen::Matrix4d& got, const Eigen::Matrix4d& want) {
  EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-5) << "got\n" << got << "\nwant\n" << want;
}

class TypedView : public orvo::widgets::ExampleView {
 public:
  TypedView(const std::string& type, const tavixInterface::SensorTypes& types,
            orvo::widgets::ExampleViewOptions options = {})
      : ExampleView(nullptr, types.fromName(type), types, std::move(options)) {}
};

}  // namespace tavixsdk::test
