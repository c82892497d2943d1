#include "item_gallery/plot_items.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "item_gallery/gallery.h"
#include "panel_demo/press_frames.h"
#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/items/GL3DGridItem.h"
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tavixsdk/vistane/items/GLGelSlimItem.h"
#include "tavixsdk/vistane/items/GLScatterPlotItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/utils/colormap.h"

namespace tavixsdk::examples::gallery {
namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using tavixInterface::OutputType;

cv::Mat colourRow(double r, double g, double b, double a = 1) {
  return (cv::Mat_<double>(1, 4) << r, g, b, a);
}

// The depth at a rectified pixel, from the nearest cell of the map.
float depthAt(const PressPeak& peak, cv::Point2f px) {
  const int col = cv::saturate_cast<int>(px.x * peak.depth.cols / peak.rectified.width - 0.5f);
  const int row = cv::saturate_cast<int>(px.y * peak.depth.rows / peak.rectified.height - 0.5f);
  return peak.depth.at<float>(std::clamp(row, 0, peak.depth.rows - 1),
                              std::clamp(col, 0, peak.depth.cols - 1));
}

// The gel slab's gel is a landscape map 1.35 wide, turned a quarter about z;
// the press is a portrait frame. Turned a quarter clockwise, the frame's
// columns run along x and its rows down y, as in the picture.
std::shared_ptr<GLGelSlimItem> gelSlab(const PressPeak& peak,
                                       const std::shared_ptr<PointLight>& light) {
  auto slab = GLGraphicsItem::create<GLGelSlimItem>({}, std::vector{light});
  cv::Mat turned;
  cv::rotate(peak.depth, turned, cv::ROTATE_90_CLOCKWISE);
  // The gel is pressed in; heights raised as the colour surface's.
  const cv::Mat zmap = turned * -kSurfaceRelief;
  // Marker units: the gel's 1.35 (the frame's height) is 1.35 /
  // kMarkerScale of them; the marker item turns with the gel.
  const double unit = 1.35 / GLGelSlimItem::kMarkerScale / peak.rectified.height;
  const double height_unit = 1.35 / GLGelSlimItem::kMarkerScale / turned.cols;
  const cv::Mat lattice = peak.markers.reshape(2, 1);
  cv::Mat markers(lattice.cols, 3, CV_32F);
  for (int i = 0; i < lattice.cols; ++i) {
    const cv::Point2f px(lattice.at<cv::Vec2f>(0, i)[0], lattice.at<cv::Vec2f>(0, i)[1]);
    markers.at<float>(i, 0) = static_cast<float>((peak.rectified.height / 2.0 - px.y) * unit);
    markers.at<float>(i, 1) = static_cast<float>(-(px.x - peak.rectified.width / 2.0) * unit);
    markers.at<float>(i, 2) = static_cast<float>(-kSurfaceRelief * depthAt(peak, px) * height_unit);
  }
  slab->setDepth(zmap, TypedArray(markers));
  // The slab's markers are drawn for a gel filling the view; here a
  // marker's pitch is a few pixels.
  slab->marker->setData(std::nullopt, std::nullopt, 0.3f);
  return slab;
}

}  // namespace

PressPeak replayPeakPress(const std::filesystem::path& directory) {
  panel_demo::PressRecording recording(directory);
  const int peak_frame = recording.peakPress();
  cv::Mat image = recording.frame(peak_frame);
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = directory / "press.h5";
  args.config_path = directory / "demo_calib.yaml";
  auto sensor = tavixInterface::Sensor::create(args);
  return sensor->scoped([&](tavixInterface::Sensor& s) {
    const auto* replay = dynamic_cast<const orvo::VirtualCamera*>(s.camera());
    if (!replay) throw std::runtime_error("the sensor did not open the recording");
    // The sensor took its first frames for itself; each request reads the
    // next one.
    const int first = static_cast<int>(replay->count());
    if (peak_frame < first) {
      throw std::runtime_error("the sensor keeps frame " + std::to_string(peak_frame) +
                               ", the deepest press, for itself");
    }
    PressPeak peak;
    peak.frame = peak_frame;
    for (int frame = first; frame <= peak_frame; ++frame) {
      const tavixsdk::utils::Value values = s.selectSensorInfo({OutputType::Depth, OutputType::Marker2D});
      values.items().at(0).toMat().convertTo(peak.depth, CV_32F);
      values.items().at(1).toMat().convertTo(peak.markers, CV_32F);
    }
    peak.rectified = s.rectify_size();
    peak.image = image;
    return peak;
  });
}

std::vector<ItemPtr> buildPlotScene(const PressPeak& peak) {
  if (peak.depth.empty() || peak.markers.empty()) {
    throw std::invalid_argument("the press gave no depth map or no markers");
  }
  auto light = GLGraphicsItem::create<PointLight>(
      {}, PointLightOptions{.pos = {-1.5, -3, 5}, .ambient = {0.35, 0.35, 0.35},
                            .diffuse = {0.8, 0.8, 0.8}, .specular = {0.4, 0.4, 0.4}});
  std::vector<ItemPtr> items{light};

  double deepest = 0;
  cv::minMaxLoc(peak.depth, nullptr, &deepest);
  cv::Mat normalised;
  peak.depth.convertTo(normalised, CV_32F, deepest > 0 ? 1 / deepest : 1);
  auto surface = GLGraphicsItem::create<GLColorSurfaceItem>(
      {}, ColorSurfaceOptions{.zmap = peak.depth, .x_size = kSurfaceWidth,
                              .color = vistane::utils::cm::coolwarm(normalised),
                              .glOptions = std::string("opaque")});
  surface->scale(1, 1, kSurfaceRelief);
  surface->translate(kSurfaceAt[0], kSurfaceAt[1], kSurfaceAt[2]);
  items.push_back(surface);

  items.push_back(gelSlab(peak, light));

  // The marker lattice as wide as the colour surface, pressed in as the gel.
  const double unit = kSurfaceWidth / peak.rectified.width;
  const double height_unit = kSurfaceWidth / peak.depth.cols * kSurfaceRelief;
  cv::Mat lattice(peak.markers.rows, peak.markers.cols, CV_32FC3);
  for (int r = 0; r < lattice.rows; ++r) {
    for (int c = 0; c < lattice.cols; ++c) {
      const cv::Vec2f px = peak.markers.at<cv::Vec2f>(r, c);
      lattice.at<cv::Vec3f>(r, c) = cv::Vec3f(
          static_cast<float>(-kSurfaceAt[0] + (px[0] - peak.rectified.width / 2.0) * unit),
          static_cast<float>((peak.rectified.height / 2.0 - px[1]) * unit),
          static_cast<float>(-depthAt(peak, {px[0], px[1]}) * height_unit));
    }
  }
  items.push_back(GLGraphicsItem::create<GL3DGridItem>(
      {}, Grid3DOptions{.grid = lattice, .color = colourRow(0.25, 0.7, 1.0, 0.55), .lineWidth = 1}));
  // The points just above the grid, whose outlines would cover them.
  auto points = GLGraphicsItem::create<GLScatterPlotItem>(
      {}, ScatterPlotOptions{.pos = TypedArray(lattice.reshape(1, static_cast<int>(lattice.total()))),
                             .size = 0.4f, .color = colourRow(1.0, 0.85, 0.2)});
  points->translate(0, 0, 0.01);
  items.push_back(points);
  return items;
}

}  // namespace tavixsdk::examples::gallery
