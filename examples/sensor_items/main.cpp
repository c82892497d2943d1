// The sensor items at the kit's rendered press at its deepest, as the kit
// estimates it, each in a desktop 3D view of 800 x 600 fed as the sensor
// viewer feeds it (Depth, the 3D markers, the nodal and resultant forces),
// written as PNG.
//
//   sensor_items [OUT_DIR]   writes OUT_DIR/dome.png, wedge.png and
//                            fingertip.png (default sensor_items/) and ends
//
// The wedge and fingertip items show the recording's Depth and its frame as
// their gel's texture; the recording's forces are the dome's force model's.

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "tools/synth/pressScene.h"
#include "view_png/viewPng.h"

namespace {

namespace fs = std::filesystem;
using tavixsdk::tavixInterface::OutputType;
using tavixsdk::vistane::GLGraphicsItem;
namespace vi = tavixsdk::vistane::items;

// What the viewer hands an item of one frame.
struct PeakFrame {
  cv::Mat depth;      // Depth
  cv::Mat marker3d;   // Marker3D, mm, n x 3
  cv::Mat force;      // Force, rows x cols, 3 channels
  cv::Mat mesh_init;  // Mesh3DInit, mm, rows x cols, 3 channels
  cv::Mat resultant;  // ForceResultant, 1 x 6
  cv::Mat image;      // Rectify: the frame
};

// rows x cols x 3 (a 3-channel Mat or a one-channel 3-D one) as rows x cols
// of three doubles.
cv::Mat grid3(const cv::Mat& m) {
  const int rows = m.dims == 3 ? m.size[0] : m.rows;
  cv::Mat flat = m.isContinuous() ? m : m.clone();
  cv::Mat out;
  flat.reshape(3, rows).convertTo(out, CV_64F);
  return out;
}

PeakFrame replayToPeak(const fs::path& dir) {
  tavixsdk::tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = dir / "press.h5";
  args.config_path = dir / "demo_calib.yaml";
  auto sensor = tavixsdk::tavixInterface::Sensor::create(args);
  auto* camera = dynamic_cast<tavixsdk::orvo::VirtualCamera*>(sensor->camera());
  if (!camera) throw std::runtime_error("the sensor did not open a replay camera");
  const OutputType skip[] = {OutputType::Rectify};
  const OutputType keep[] = {OutputType::Depth, OutputType::Marker3D, OutputType::Force,
                             OutputType::Mesh3DInit, OutputType::ForceResultant, OutputType::Rectify};
  PeakFrame peak;
  for (int frame = static_cast<int>(camera->count()); frame <= tavixsdk::synth::kPeakPressFrame; ++frame) {
    if (frame < tavixsdk::synth::kPeakPressFrame) {
      sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(skip));
      continue;
    }
    const auto values = sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(keep));
    values[0].toMat().convertTo(peak.depth, CV_32F);
    const cv::Mat m = values[1].toMat();
    cv::Mat flat = m.isContinuous() ? m : m.clone();
    flat.reshape(1, static_cast<int>(flat.total() * flat.channels() / 3)).convertTo(peak.marker3d, CV_64F);
    peak.force = grid3(values[2].toMat());
    peak.mesh_init = grid3(values[3].toMat());
    values[4].toMat().reshape(1, 1).convertTo(peak.resultant, CV_64F);
    peak.image = values[5].toMat().clone();
  }
  sensor->release();
  return peak;
}

// The viewer's nodal-force arrows: coloured by 4 |f| before anything else,
// tiny forces zeroed, the item's own display form of the field, and one
// arrow from each inner node (mm / 10) along its force.
void setForceFlow(tavixsdk::orvo::OrvoSensorItem& item, const PeakFrame& peak) {
  cv::Mat force = peak.force.clone();
  const int rows = force.rows, cols = force.cols;
  cv::Mat f_len(rows, cols, CV_64F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) f_len.at<double>(r, c) = 4 * cv::norm(force.at<cv::Vec3d>(r, c));
  }
  cv::Mat colours;
  tavixsdk::vistane::utils::cm::yellow_red(f_len).convertTo(colours, CV_64F);
  colours = colours.reshape(1, rows * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (f_len.at<double>(r, c) < 0.05) force.at<cv::Vec3d>(r, c) = cv::Vec3d();
    }
  }
  const double* res = peak.resultant.ptr<double>();
  std::array<double, 3> f{res[0], res[1], res[2]};
  item.set_force(f, {res[3], res[4], res[5]});
  const cv::Mat shown = item.process_force_for_show(force);
  cv::Mat starts, ends, inner_colours;
  for (int r = 1; r + 1 < rows; ++r) {
    for (int c = 1; c + 1 < cols; ++c) {
      const cv::Vec3d s = peak.mesh_init.at<cv::Vec3d>(r, c) / 10;
      const cv::Vec3d e = s + shown.at<cv::Vec3d>(r, c);
      starts.push_back(cv::Mat(1, 3, CV_64F, const_cast<double*>(s.val)).clone());
      ends.push_back(cv::Mat(1, 3, CV_64F, const_cast<double*>(e.val)).clone());
      inner_colours.push_back(colours.row(r * cols + c).clone());
    }
  }
  item.set_3d_arrow(starts, ends, inner_colours);
}

std::unique_ptr<tavixsdk::vistane::views::GLViewWidget> viewOf(std::initializer_list<double> pose) {
  auto view = std::make_unique<tavixsdk::vistane::views::GLViewWidget>();
  view->setBackgroundColor({237, 237, 237});
  view->camera().set_vector6d(pose);
  return view;
}

// The dome sensor framed as the kit's dome view frames it.
std::unique_ptr<tavixsdk::vistane::views::GLViewWidget> domeView(const PeakFrame& peak) {
  auto view = viewOf({0.3, -1.4, -11, 30, -67, -121});
  auto light = GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.pos = {5, 10, 10}, .ambient = {0.6, 0.6, 0.6}, .diffuse = {0.6, 0.6, 0.6},
                                .directional = true});
  auto dome = GLGraphicsItem::create<tavixsdk::orvo::OrvoSensorItem>({}, tavixsdk::orvo::OrvoSensorItem::Lights{light});
  dome->set_depth(peak.depth);
  cv::Mat markers = peak.marker3d / 10;
  dome->set_3d_marker(markers);
  setForceFlow(*dome, peak);
  view->addItem(dome);
  return view;
}

// The wedge sensor placed and lit as the kit's example viewer shows it.
std::unique_ptr<tavixsdk::vistane::views::GLViewWidget> wedgeView(const PeakFrame& peak) {
  auto view = viewOf({-0.17, -2.948, -10.364, -82.569, -63.994, -5.507});
  auto light = GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.pos = {5, 10, 10}, .ambient = {0.8, 0.8, 0.8}, .diffuse = {0.5, 0.5, 0.5},
                                .specular = {0.2, 0.2, 0.2}, .directional = true});
  auto wedge = GLGraphicsItem::create<tavixsdk::orvo::GLWedgeSensorItem>(
      {}, std::vector<std::shared_ptr<vi::PointLight>>{light});
  wedge->rotate(90, 1, 0, 0);
  wedge->rotate(90, 0, 0, 1);
  wedge->translate(1, 0, 2);
  wedge->set_depth(peak.depth);
  wedge->set_image(peak.image);
  view->addItem(wedge);
  return view;
}

// The fingertip sensor framed as the kit's fingertip view frames it.
std::unique_ptr<tavixsdk::vistane::views::GLViewWidget> fingertipView(const PeakFrame& peak) {
  auto view = viewOf({0.18, -0.725, -4.76, 11.8, -14.6, -3.5});
  auto light = GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.pos = {2, 3, 2}, .ambient = {0.5, 0.5, 0.5}, .diffuse = {0.6, 0.6, 0.6},
                                .specular = {0.14, 0.14, 0.14}, .directional = true});
  auto finger = GLGraphicsItem::create<tavixsdk::orvo::GLFingerTipItem>(
      {}, std::vector<std::shared_ptr<vi::PointLight>>{light},
      tavixsdk::orvo::FingerTipOptions{.grid_size = {30, 40}});
  finger->set_depth(peak.depth);
  finger->set_image(peak.image);
  view->addItem(finger);
  return view;
}

bool writeView(tavixsdk::vistane::views::GLViewWidget& view, const fs::path& path) {
  view.resize(800, 600);
  view.show();
  tavixsdk::examples::waitForWindow(view);
  const cv::Mat bgr = view.readImage();
  view.hide();
  return tavixsdk::examples::writePng(bgr, path, "sensor_items");
}

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "sensor_items",
      "The sensor items (dome, wedge, fingertip) at the kit's rendered press at its deepest, each in a\n"
      "desktop 3D view of 800 x 600 fed as the sensor viewer feeds it; writes OUT_DIR/dome.png,\n"
      "wedge.png and fingertip.png and ends.");
  fs::path out = "sensor_items";
  cli.add_option("OUT_DIR", out, "Where the pictures go (made when missing)")->capture_default_str();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    fs::create_directories(out);
    const PeakFrame peak = replayToPeak(tavixsdk::PROJ_DIR() / "demo" / "press");
    const auto app = tavixsdk::vistane::getQApplication();
    // One picture per sensor item.
    std::vector<std::pair<std::string, std::function<std::unique_ptr<tavixsdk::vistane::views::GLViewWidget>()>>>
        items = {{"dome", [&] { return domeView(peak); }},
                 {"wedge", [&] { return wedgeView(peak); }},
                 {"fingertip", [&] { return fingertipView(peak); }}};
    bool ok = true;
    for (const auto& [name, make] : items) {
      const auto view = make();
      view->setWindowTitle(QString::fromStdString("tavixsdk " + name));
      ok = writeView(*view, out / (name + ".png")) && ok;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sensor_items: %s\n", e.what());
    return 1;
  }
}
