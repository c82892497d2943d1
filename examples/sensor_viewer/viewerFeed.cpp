/*
 * Turns one sensor request per tick into a bundle of images, hands that bundle to the 3D view and
 * the 2D window, and remembers the few bundles worth a picture. Each tick readOutputs fills an
 * Outputs, showOutputs draws it, and a picker may be offered it and clone it. After the run,
 * writeShot draws a kept bundle again through the same showOutputs and saves both views. The order
 * of requestTypes is a contract with readOutputs, which picks its values by position.
 */
#include "sensor_viewer/viewerFeed.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/value.h"
#include "view_png/viewPng.h"

namespace tavixsdk::examples::viewer {
namespace {

// Relies on the enumerators counting from 0 in declaration order, so Rest, PeakPress and PeakShear
// select slots 0, 1 and 2 of kept_.
std::size_t index(Moment moment) { return static_cast<std::size_t>(moment); }

// A Marker3D of any layout as one column of (x, y, z) doubles.
cv::Mat xyzColumn(const cv::Mat& m) {
  // Changing the row count with reshape needs continuous memory, hence the clone for a submatrix.
  // A 20 x 30 image of 3 channels and a 600 x 3 image of 1 channel both become 600 rows of 3
  // channels.
  const cv::Mat continuous = m.isContinuous() ? m : m.clone();
  cv::Mat out;
  continuous.reshape(3, static_cast<int>(m.total() * m.channels() / 3)).convertTo(out, CV_64F);
  return out;
}

}  // namespace

Outputs Outputs::clone() const {
  // Copying a cv::Mat only shares its pixels, so each one is cloned; frame is a plain value.
  Outputs out;
  out.frame = frame;
  out.rectify = rectify.clone();
  out.depth = depth.clone();
  out.marker3d = marker3d.clone();
  out.force = force.clone();
  out.resultant = resultant.clone();
  out.mesh_init = mesh_init.clone();
  out.marker_init = marker_init.clone();
  return out;
}

std::vector<OutputType> requestTypes(Arrows arrows) {
  std::vector<OutputType> types = {OutputType::Rectify, OutputType::Depth,          OutputType::Marker3D,
                                   OutputType::Force,   OutputType::ForceResultant, OutputType::Mesh3DInit};
  // Must stay last: the six positions before it are then the same in both arrow modes, and index 6
  // exists only with Flow.
  if (arrows == Arrows::Flow) types.push_back(OutputType::Marker3DInit);
  return types;
}

Outputs readOutputs(tavixInterface::Sensor& sensor, Arrows arrows) {
  Outputs out;
  // A recording's next frame is the one this request reads.
  if (const auto* replay = dynamic_cast<const orvo::VirtualCamera*>(sensor.camera());
      replay && replay->isRecording()) {
    // Taken before the request below. For any other camera frame stays empty, and a picker working
    // from truth skips such ticks.
    out.frame = replay->count();
  }
  const std::vector<OutputType> types = requestTypes(arrows);
  const utils::Value values = sensor.selectSensorInfo(std::span<const OutputType>(types));
  const std::vector<utils::Value>& items = values.items();
  if (items.size() < types.size()) {
    throw std::runtime_error("the sensor answered " + std::to_string(items.size()) + " of " +
                             std::to_string(types.size()) + " outputs");
  }
  out.rectify = items[0].toMat();
  out.depth = items[1].toMat();
  out.marker3d = items[2].toMat();
  out.force = items[3].toMat();
  out.resultant = items[4].toMat();
  out.mesh_init = items[5].toMat();
  if (arrows == Arrows::Flow) out.marker_init = items[6].toMat();
  return out;
}

void showOutputs(ExampleView& view, ExampleView::View2d& window, const Outputs& outputs, Arrows arrows) {
  view.setDepth(outputs.depth);
  view.setMarker(outputs.marker3d);
  if (arrows == Arrows::Flow) {
    view.setMarkerFlow(outputs.marker_init, outputs.marker3d);
  } else {
    view.setForceFlow(outputs.force, outputs.resultant, outputs.mesh_init);
  }
  window.setData(OutputType::Depth, outputs.depth);
  window.setData(OutputType::Rectify, outputs.rectify);
}

const char* momentName(Moment moment) {
  switch (moment) {
    case Moment::Rest:
      return "rest";
    case Moment::PeakPress:
      return "peak_press";
    case Moment::PeakShear:
      return "peak_shear";
  }
  throw std::invalid_argument("no such moment");
}

MomentPicker MomentPicker::fromTruth(panel_demo::PressTruth truth) {
  MomentPicker picker;
  picker.truth_ = std::move(truth);
  return picker;
}

MomentPicker MomentPicker::measured() { return MomentPicker(); }

void MomentPicker::offer(const Outputs& outputs) {
  ++ticks_;
  const auto keep = [&](Moment moment, double score) {
    Kept& kept = kept_[index(moment)];
    kept.outputs = outputs.clone();
    kept.score = score;
    kept.tick = ticks_;
  };
  if (truth_) {
    if (!outputs.frame) return;
    const std::int64_t frame = *outputs.frame;
    if (!rest_frame_) {
      // Far from the reference the sensor took and from the press.
      const int last_rest = truth_->lastRestBeforePress();
      // Fixed once, by the first numbered tick. With a first frame of 0 and a last rest frame of
      // 78 the target is 39; a first frame of 80 gives -1, which no frame number matches and which
      // at() reports in its own words.
      rest_frame_ = frame <= last_rest ? (frame + last_rest) / 2 : -1;
    }
    // A run longer than the recording sees its frames again: the first
    // pass counts.
    const std::pair<Moment, std::int64_t> targets[] = {{Moment::Rest, *rest_frame_},
                                                       {Moment::PeakPress, truth_->peakPress()},
                                                       {Moment::PeakShear, truth_->peakShear()}};
    for (const auto& [moment, target] : targets) {
      if (frame == target && !kept_[index(moment)].outputs) keep(moment, 0);
    }
    return;
  }
  const cv::Mat markers = xyzColumn(outputs.marker3d);
  if (ticks_ == 1) {
    first_markers_ = markers.clone();
    keep(Moment::Rest, 0);
  }
  double deepest = 0;
  // reshape(1) lays the channels out as one, as minMaxLoc needs. An empty depth scores 0.
  if (!outputs.depth.empty()) cv::minMaxLoc(outputs.depth.reshape(1), nullptr, &deepest);
  // The strict comparison keeps the earliest of equal ticks. The second test fills the slot on the
  // first tick even at score 0, so a single tick is enough for at() to answer.
  if (deepest > kept_[index(Moment::PeakPress)].score || !kept_[index(Moment::PeakPress)].outputs) {
    keep(Moment::PeakPress, deepest);
  }
  double shift = 0;
  if (markers.size() == first_markers_.size() && markers.rows > 0) {
    // The mean is taken over signed shifts, so opposite ones cancel: (1, 0, 0) and (-1, 0, 0)
    // score 0, while two markers both moved by (0.3, 0.4, 0) score 0.5. A marker count that
    // differs from the first tick's also scores 0.
    const cv::Scalar mean = cv::mean(markers - first_markers_);
    shift = std::hypot(mean[0], mean[1], mean[2]);
  }
  if (shift > kept_[index(Moment::PeakShear)].score || !kept_[index(Moment::PeakShear)].outputs) {
    keep(Moment::PeakShear, shift);
  }
}

const Outputs& MomentPicker::at(Moment moment) const {
  const Kept& kept = kept_[index(moment)];
  // The reference points into the picker itself, so it lives no longer than the picker, and a
  // later offer may replace what it shows.
  if (kept.outputs) return *kept.outputs;
  std::string what = std::string("no frame at ") + momentName(moment);
  if (truth_ && rest_frame_) {
    const std::int64_t target = moment == Moment::Rest        ? *rest_frame_
                                : moment == Moment::PeakPress ? truth_->peakPress()
                                                              : truth_->peakShear();
    what += target >= 0 ? " (frame " + std::to_string(target) + ") was shown: run more frames"
                        : ": the sensor kept every frame before the press for itself";
  } else {
    // Nothing numbered was offered.
    what += " was shown";
  }
  throw std::runtime_error(what);
}

std::string MomentPicker::describe(Moment moment) const {
  const Kept& kept = kept_[index(moment)];
  if (kept.outputs && kept.outputs->frame && truth_) return "frame " + std::to_string(*kept.outputs->frame);
  return "tick " + std::to_string(kept.tick);
}

Shot writeShot(ExampleView& view, ExampleView::View2d& window, const Outputs& outputs, Arrows arrows,
               const std::filesystem::path& dir, const std::string& name) {
  showOutputs(view, window, outputs, arrows);
  waitForWindow(view);
  // Layouts and the image views' pictures settle before anything is read.
  QApplication::processEvents();
  const Shot shot{dir / ("view3d_" + name + ".png"), dir / ("window2d_" + name + ".png")};
  // The 3D picture is written first, so when the window's picture fails, the 3D one is already on
  // disk.
  if (!writePng(view.readImage(), shot.view3d, "tavix_viewer")) {
    throw std::runtime_error("cannot write " + shot.view3d.string());
  }
  if (!writePng(view.window()->grab().toImage(), shot.window2d, "tavix_viewer")) {
    throw std::runtime_error("cannot write " + shot.window2d.string());
  }
  return shot;
}

}  // namespace tavixsdk::examples::viewer
