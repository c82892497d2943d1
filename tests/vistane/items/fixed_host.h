#pragma once

// A view host of a fixed size for items that size themselves by their view
// (pinned axes, labels): the size operations a view offers, nothing drawn.

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <Eigen/Core>

#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/camera.h"

namespace tavixsdk::test {

class FixedSizeHost : public vistane::GLViewHost {
 public:
  FixedSizeHost(int width, int height, const vistane::items::Camera* camera = nullptr)
      : width_(width), height_(height), camera_(camera) {}
  double deviceRatio() const override {
    if (width_ == 0) throw std::domain_error("float division by zero");
    return static_cast<double>(height_) / width_;
  }
  int deviceWidth() const override { return width_; }
  int deviceHeight() const override { return height_; }
  /// As the views compute it: the camera's field of view over the height.
  double pixelSize(const Eigen::Vector3d& pos) const override {
    if (height_ == 0) throw std::domain_error("float division by zero");
    const double point[3] = {pos.x(), pos.y(), pos.z()};
    const auto cam = camera_->get_view_matrix() * std::span<const double>(point);
    const double d = std::max(0.0, -cam[2]);
    return d * 2.0 * std::tan(0.5 * camera_->_fov * std::numbers::pi / 180.0) / height_;
  }

 private:
  int width_;
  int height_;
  const vistane::items::Camera* camera_;
};

}  // namespace tavixsdk::test
