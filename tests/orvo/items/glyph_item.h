#pragma once

// A bare sensor item of any member, with every family operation public, and
// readers of what the glyph children hold.

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/items/GLSensorItem.h"

namespace tavixsdk::test {

class GlyphItem : public orvo::GLSensorItem {
 public:
  GlyphItem(Passkey key, const orvo::GlyphMember& member,
            std::vector<std::shared_ptr<vistane::items::PointLight>> lights = {},
            cv::Mat normals = {})
      : GLSensorItem(key, member), lights_(std::move(lights)) {
    _force_norm_axis = std::move(normals);
  }
  using GLSensorItem::process_force_for_show;
  using GLSensorItem::set_3d_arrow;
  using GLSensorItem::set_3d_marker;
  using GLSensorItem::set_force;
  using GLSensorItem::toggle_ft_plot_visible;

 protected:
  void created() override { createGlyphs(lights_); }

 private:
  std::vector<std::shared_ptr<vistane::items::PointLight>> lights_;
};

/// One arrow of an arrow item: start, end (from its two parts' poses, in
/// the arrow item's own frame) and colour (RGBA).
struct DrawnArrow {
  cv::Vec3d start;
  cv::Vec3d end;
  cv::Vec4d color;
};

inline std::vector<DrawnArrow> drawnArrows(const vistane::items::GLArrowMeshItem& arrows) {
  const cv::Mat shafts = arrows.shaft_item->poses();
  const cv::Mat cones = arrows.cone_item->poses();
  cv::Mat colours;
  arrows.cone_item->colors().convertTo(colours, CV_64F);
  std::vector<DrawnArrow> out;
  for (int i = 0; i < cones.rows; ++i) {
    DrawnArrow a;
    for (int c = 0; c < 3; ++c) {
      a.start[c] = shafts.at<float>(i, 12 + c);
      a.end[c] = cones.at<float>(i, 12 + c);
    }
    const int row = colours.rows == 1 ? 0 : i;
    for (int c = 0; c < 4; ++c) a.color[c] = colours.at<double>(row, c);
    out.push_back(a);
  }
  return out;
}

}  // namespace tavixsdk::test
