#pragma once

// What the viewer's data setters need of its sensor item, as one small
// interface over the three item classes (the real items wrapped), so the
// setters' arithmetic runs the same against a recording stand-in; and the
// setters themselves, the item choice by sensor type and the item's
// placement in the viewer's scene.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/orvo/items/GLSensorItem.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::orvo::widgets::detail {

enum class ItemKind { Dome, DomeB, Wedge, FingerTip };

/// The item for a sensor of `type`, by these tests in order: the member
/// Orvo (dome without the 1D texture), Quillon (wedge), OrvoB (dome), then
/// the name of the member Finger occurring in the type's name (fingertip).
/// Members are looked up in `types` as each test runs.
/// \throws std::out_of_range for a member `types` lacks, when its test is
/// reached; std::runtime_error "No sensor type SensorType.<name>!" when no
/// test holds.
ItemKind itemKindFor(const tavixInterface::SensorType& type, const tavixInterface::SensorTypes& types);

/// The item of `kind`, lit by `light` alone and placed as the viewer places
/// it.
/// \throws what the item's construction throws.
std::shared_ptr<GLSensorItem> makeSensorItem(ItemKind kind,
                                             const std::shared_ptr<vistane::items::PointLight>& light);

class SensorItemOps {
 public:
  virtual ~SensorItemOps() = default;

  virtual ItemKind kind() const = 0;
  virtual void set_depth(const cv::Mat& depth) = 0;
  virtual void set_3d_marker(const cv::Mat& points) = 0;
  /// \throws std::logic_error naming get_3d_marker for an item without it.
  virtual cv::Mat get_3d_marker(const cv::Mat& uv) = 0;
  virtual void set_3d_arrow(const cv::Mat& start_pos, const cv::Mat& end_pos,
                            const std::optional<cv::Mat>& color) = 0;
  /// May change `force` in place (the items' own rule).
  virtual void set_force(std::array<double, 3>& force, const std::array<double, 3>& torque) = 0;
  /// \throws std::logic_error for an item without it.
  virtual cv::Mat process_force_for_show(const cv::Mat& force) = 0;
};

/// The real item behind the interface; `item` must be of `kind`'s class.
std::unique_ptr<SensorItemOps> wrapItem(ItemKind kind, std::shared_ptr<GLSensorItem> item);

/// Whether the item of `kind` has get_3d_marker.
bool hasGet3dMarker(ItemKind kind);

/// The message of the fingertip item's missing operation.
inline constexpr const char* kNoGet3dMarker = "'GLFingerTipItem' object has no attribute 'get_3d_marker'";

/// Marker pixels of the 400 x 700 rectified image (last axis x, y) as the
/// dome item's normalised coordinates: u = x / 400 * 0.94 + 0.03, v = y /
/// 700 * 0.93 + 0.003, computed in float32, returned as float64 of the
/// input's shape.
/// \throws std::invalid_argument naming `what` unless the last axis holds 2.
cv::Mat scale_grid(const cv::Mat& grid, const char* what = "grid");

// The setters. Every shape is checked before the item is called; the
// caller's arrays are never written.
void setDepth(SensorItemOps& item, const cv::Mat& depth);
void setMarker(SensorItemOps& item, const cv::Mat& marker3d);
void setMarkerFlow(SensorItemOps& item, const cv::Mat& marker_init, const cv::Mat& marker3d);
void setMarkerUnorder(SensorItemOps& item, const cv::Mat& marker_unordered);
void setForceFlow(SensorItemOps& item, const cv::Mat& force, const cv::Mat& res_force,
                  const cv::Mat& mesh_init);

}  // namespace tavixsdk::orvo::widgets::detail
