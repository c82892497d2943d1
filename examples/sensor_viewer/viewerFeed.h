#pragma once

// What the sensor viewer does each tick, and the pictures it writes: one
// request to the sensor for everything it shows, handed to the example
// viewer's setters and to its 2D window; the ticks worth a picture (at rest,
// at the deepest press, at the largest shear) kept and drawn again after the
// run. The viewer program and its in-process tests share it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "panel_demo/press_frames.h"
#include "tavixsdk/orvo/widgets/ExampleView.h"
#include "tavixsdk/tavixInterface/enums.h"

namespace tavixsdk::tavixInterface {
class Sensor;
}

namespace tavixsdk::examples::viewer {

using orvo::widgets::ExampleView;
using tavixInterface::OutputType;

/// What the item's one arrow set shows: the nodal forces, or the markers'
/// flow from their rest positions.
enum class Arrows { Force, Flow };

/// The output types of the 2D window, left to right.
inline const std::vector<OutputType> kWindowTypes = {OutputType::Depth, OutputType::Rectify};

/// One tick's outputs, as the sensor delivered them.
struct Outputs {
  /// The recording's frame this request read, when the sensor replays a
  /// recording.
  std::optional<std::int64_t> frame;
  cv::Mat rectify, depth, marker3d, force, resultant, mesh_init;
  /// Only with Arrows::Flow.
  cv::Mat marker_init;

  /// A deep copy (the sensor may reuse its buffers).
  Outputs clone() const;
};

/// The types of the one request per tick: Rectify, Depth, Marker3D, Force,
/// ForceResultant, Mesh3DInit, and Marker3DInit for the marker flow.
std::vector<OutputType> requestTypes(Arrows arrows);

/// One request for everything the viewer shows.
/// \throws what the sensor's request throws; std::runtime_error when it
/// answers with fewer values than types asked for.
Outputs readOutputs(tavixInterface::Sensor& sensor, Arrows arrows);

/// Hands `outputs` to the view's setters (Depth, the markers, then the
/// force arrows or the marker flow: both fill the item's one arrow set) and
/// to the 2D window (Depth and Rectify).
/// \throws what the setters throw.
void showOutputs(ExampleView& view, ExampleView::View2d& window, const Outputs& outputs, Arrows arrows);

/// The moments the screenshots show.
enum class Moment { Rest, PeakPress, PeakShear };
inline constexpr std::array<Moment, 3> kMoments = {Moment::Rest, Moment::PeakPress, Moment::PeakShear};
/// "rest", "peak_press", "peak_shear".
const char* momentName(Moment moment);

/// Keeps, among the ticks offered one after another, the one to show for
/// each moment.
class MomentPicker {
 public:
  /// From the recording's truth: at rest the frame halfway from the first
  /// frame offered to the last before the press; the first frame of the
  /// deepest press; the first frame of the largest shear. Ticks without a
  /// frame number are not kept.
  static MomentPicker fromTruth(panel_demo::PressTruth truth);
  /// From what the sensor reports, for a source without truth: at rest the
  /// first tick; the tick of the deepest Depth; the tick whose markers moved
  /// furthest together (the length of their mean shift from the first
  /// tick's, which a press alone, pushing them apart, leaves short).
  static MomentPicker measured();

  void offer(const Outputs& outputs);

  /// The outputs kept for `moment`.
  /// \throws std::runtime_error naming the moment (and, from the truth, its
  /// frame) when no tick offered so far fits it.
  const Outputs& at(Moment moment) const;
  /// What picked the moment: "frame 39", "tick 12".
  std::string describe(Moment moment) const;

 private:
  MomentPicker() = default;

  std::optional<panel_demo::PressTruth> truth_;
  std::optional<std::int64_t> rest_frame_;
  int ticks_ = 0;
  cv::Mat first_markers_;
  struct Kept {
    std::optional<Outputs> outputs;
    double score = 0;
    int tick = 0;
  };
  std::array<Kept, 3> kept_;
};

/// The two pictures of one moment.
struct Shot {
  std::filesystem::path view3d;
  std::filesystem::path window2d;
};

/// Shows `outputs`, then writes the 3D view (readImage) as
/// `dir`/view3d_<name>.png and the 2D window (its grab) as
/// `dir`/window2d_<name>.png, printing each path.
/// \throws std::runtime_error naming a file that could not be written;
/// what showOutputs throws.
Shot writeShot(ExampleView& view, ExampleView::View2d& window, const Outputs& outputs, Arrows arrows,
               const std::filesystem::path& dir, const std::string& name);

}  // namespace tavixsdk::examples::viewer
