#pragma once

// The gallery's scene items (see gallery.h for the layout): both ground
// grids, a world and a pinned axis, both boxes, a label in each placement
// mode, the recorded frame over the view and both gels at the press's
// deepest frame. What a check of the picture rebuilds on its own (the
// labels' images, the gels' surfaces, the frame as shown) is made here, so
// the picture and its check share one recipe.

#include <array>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "item_gallery/gallery.h"
#include "item_gallery/plot_items.h"
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"
#include "tavixsdk/vistane/experimental/items/GLSurfMeshItem.h"
#include "tavixsdk/vistane/items/GLTextItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"

namespace tavixsdk::examples::gallery {

/// A Phong material of one colour (RGB in 0..1).
inline std::shared_ptr<vistane::items::Material> colour(double r, double g, double b) {
  vistane::items::MaterialParams p;
  p.ambient = vistane::Vector3(0.4 * r, 0.4 * g, 0.4 * b);
  p.diffuse = vistane::Vector3(0.7 * r, 0.7 * g, 0.7 * b);
  p.specular = vistane::Vector3(0.3, 0.3, 0.3);
  p.shininess = 32;
  return std::make_shared<vistane::items::Material>(std::move(p));
}

/// One label of the scene. "world": lying on the ground, `at` its item's
/// origin, scaled by `scale`; "adaptive": anchored at `at` in the world;
/// "viewport": `at` holds its lower-left corner in viewport fractions.
struct SceneLabel {
  const char* text;
  const char* mode;
  /// RGBA, 0..255; distinct colours, so a check finds each label's ink.
  std::array<double, 4> color;
  int fontsize;
  std::array<double, 3> at;
  double scale = 1;
};

inline const std::array<SceneLabel, 3> kLabels{{
    {"world: Boden", "world", {0, 220, 255, 255}, 40, {-4.6, -3.7, 0.01}, 0.4},
    {"adaptive: Kraft ≈ 1 N", "adaptive", {255, 220, 0, 255}, 22, {-0.6, 2.4, 1.6}},
    {"viewport: 800 × 600, Größe", "viewport", {255, 255, 255, 255}, 22, {0.02, 0.03, 0}},
}};

/// The label's item, placed.
inline std::shared_ptr<vistane::items::GLTextItem> makeLabel(const SceneLabel& label) {
  using vistane::items::GLTextItem;
  const bool world = std::string(label.mode) == "world";
  auto item = vistane::GLGraphicsItem::create<GLTextItem>(
      {}, vistane::items::TextOptions{
              .text = std::string(label.text),
              .pos = world ? std::array<double, 3>{0, 0, 0} : label.at,
              .color = {label.color[0], label.color[1], label.color[2], label.color[3]},
              .fontsize = label.fontsize,
              .mode = label.mode});
  if (world) {
    item->scale(label.scale, label.scale, label.scale);
    item->translate(label.at[0], label.at[1], label.at[2]);
  }
  return item;
}

/// The recorded frame (8-bit BGR) as the overlay shows it, still BGR.
inline cv::Mat overlayFrame(const cv::Mat& frame) {
  cv::Mat shown;
  cv::resize(frame, shown, cv::Size(kOverlayWidth, kOverlayHeight), 0, 0, cv::INTER_AREA);
  return shown;
}

using Lights = std::vector<std::shared_ptr<vistane::items::PointLight>>;

/// The fingertip's curved gel (120 columns by 160 rows over a quarter
/// ellipsoid, its tip towards -y) showing `depth` (mm) as the fingertip item does: -depth / 4.
inline std::shared_ptr<vistane::experimental::GLEllipseItem> fingertipGel(const cv::Mat& depth,
                                                                          const Lights& lights = {}) {
  using namespace vistane::experimental;
  auto gel = vistane::GLGraphicsItem::create<GLEllipseItem>(
      {}, EllipseItemOptions{.ellipse_size = {1.1, 1.8},
                             .theta_range = {0, std::numbers::pi / 2},
                             .grid_size = {120, 160},
                             .lights = lights,
                             .material = colour(0.3, 0.85, 0.4)});
  gel->setData(cv::Mat(-depth / 4));
  // Its open section to the back: the camera sees the pressed outside.
  gel->rotate(180, 0, 0, 1);
  gel->translate(kFingertipAt[0], kFingertipAt[1], kFingertipAt[2]);
  return gel;
}

/// The wedge's flat gel (200 rows by 110 columns, y falling) showing
/// `depth` (mm) as the wedge item does: mirrored, -depth / 6, at most 0.
inline std::shared_ptr<vistane::experimental::GLSurfMeshItem> wedgeGel(const cv::Mat& depth,
                                                                       const Lights& lights = {}) {
  using namespace vistane::experimental;
  auto gel = vistane::GLGraphicsItem::create<GLSurfMeshItem>(
      {}, std::array{200, 110}, cv::Vec2d(-0.865, 0.865), cv::Vec2d(3.014, 0.1),
      SurfMeshOptions{.lights = lights, .material = colour(0.65, 0.35, 0.95)});
  cv::Mat shown;
  cv::flip(-depth / 6, shown, 1);
  gel->setData(cv::Mat(cv::min(shown, 0)), 1);
  gel->translate(kWedgeAt[0], kWedgeAt[1], kWedgeAt[2]);
  return gel;
}

/// The items of the scene picture, its light first.
/// \throws std::invalid_argument when the press gave no depth map or no
/// frame; what the items throw (a missing font or box image).
std::vector<vistane::items::ItemPtr> buildSceneItems(const PressPeak& peak);

}  // namespace tavixsdk::examples::gallery
