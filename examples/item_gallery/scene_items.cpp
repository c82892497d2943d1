/*
 * Turns one recorded press into the flat list of items that the scene picture draws. The single
 * light is made first, because the grids and gels receive it while they are built. The press's
 * depth map feeds both gels, and its camera frame becomes the overlay. Labels, gels and the
 * resized frame come from the helpers in the header, so a change to their look belongs there,
 * while grids, axes and boxes are set up here.
 */
#include "item_gallery/scene_items.h"

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLBoxItem.h"
#include "tavixsdk/vistane/items/GLBoxTextureItem.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/GLGridShadowItem.h"
#include "tavixsdk/vistane/items/GLImageItem.h"

namespace tavixsdk::examples::gallery {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;

std::vector<ItemPtr> buildSceneItems(const PressPeak& peak) {
  // Checked before any item is made: both gels need the depth map and the overlay needs the frame.
  // The markers play no part in this picture.
  if (peak.depth.empty() || peak.image.empty()) {
    throw std::invalid_argument("the press gave no depth map or no frame");
  }
  auto light = GLGraphicsItem::create<PointLight>(
      {}, PointLightOptions{.pos = {-4, -6, 9}, .ambient = {0.35, 0.35, 0.35},
                            .diffuse = {0.7, 0.7, 0.7}, .specular = {0.3, 0.3, 0.3}});
  // The list shares the light object that is also the first item, so grids and gels refer to that
  // very light and not to a copy.
  const Lights lights{light};
  std::vector<ItemPtr> items{light};

  // Both grids build themselves upright (in the parent's x-z plane); a
  // second quarter turn lays them on the x-y ground.
  auto ground = GLGraphicsItem::create<GLGridItem>(
      {}, GridOptions{.size = {kGroundSize[0], kGroundSize[1]}, .spacing = {1, 1}, .lights = lights});
  ground->rotate(90, 1, 0, 0);
  items.push_back(ground);
  auto mat = GLGraphicsItem::create<GLGridShadowItem::GLGridItem>(
      {},
      GridOptions{.size = {kMatSize[0], kMatSize[1]},
                  .spacing = {kMatSpacing[0], kMatSpacing[1]},
                  .color = {0.55, 0.62, 0.75, 1},
                  .lineColor = {0.2, 0.25, 0.35, 1},
                  .lights = lights},
      kMatShadowWidth);
  mat->rotate(90, 1, 0, 0).translate(kMatAt[0], kMatAt[1], kMatAt[2]);
  items.push_back(mat);

  auto axis = GLGraphicsItem::create<GLAxisItem>(
      {}, AxisOptions{.size = {kWorldAxisSize, kWorldAxisSize, kWorldAxisSize}});
  axis->translate(kWorldAxisAt[0], kWorldAxisAt[1], kWorldAxisAt[2]);
  items.push_back(axis);
  // This axis is placed by its corner position, so it gets no translate as the world axis does.
  items.push_back(GLGraphicsItem::create<GLAxisItem>(
      {}, AxisOptions{.size = {kPinnedAxisSize, kPinnedAxisSize, kPinnedAxisSize},
                      .fix_to_corner = true,
                      .corner_pos = {kPinnedCorner[0], kPinnedCorner[1]}}));

  auto box = GLGraphicsItem::create<GLBoxItem>(
      {}, BoxOptions{.color = {kBoxColor[0], kBoxColor[1], kBoxColor[2]}});
  box->translate(kBoxAt[0], kBoxAt[1], kBoxAt[2]);
  items.push_back(box);
  auto crate = GLGraphicsItem::create<GLBoxTextureItem>(
      {}, BoxTextureOptions{.size = {kTexturedBoxSize, kTexturedBoxSize, kTexturedBoxSize}});
  crate->translate(kTexturedBoxAt[0], kTexturedBoxAt[1], kTexturedBoxAt[2]);
  items.push_back(crate);

  // Each gel scales the depth in its own way: a 1.2 mm press becomes -0.3 on the fingertip and
  // -0.2 on the wedge.
  items.push_back(fingertipGel(peak.depth, lights));
  items.push_back(wedgeGel(peak.depth, lights));

  for (const SceneLabel& label : kLabels) items.push_back(makeLabel(label));

  // The overlay takes red, green, blue; its rectangle is the frame's own
  // size in the view's pixels, so no texel is stretched.
  cv::Mat rgb;
  cv::cvtColor(overlayFrame(peak.image), rgb, cv::COLOR_BGR2RGB);
  const double left = static_cast<double>(kOverlayMargin) / kWidth;
  // The fraction counts from the lower edge, so a margin below the top needs the subtraction. For
  // example, height 600, margin 10 and overlay height 150 give 440 / 600, about 0.73.
  const double bottom = static_cast<double>(kHeight - kOverlayMargin - kOverlayHeight) / kHeight;
  items.push_back(GLGraphicsItem::create<GLImageItem>(
      {}, ImageOptions{.img = rgb,
                       .left_bottom = std::array<double, 2>{left, bottom},
                       .width_height = std::array<double, 2>{static_cast<double>(kOverlayWidth) / kWidth,
                                                             static_cast<double>(kOverlayHeight) / kHeight}}));
  return items;
}

}  // namespace tavixsdk::examples::gallery
