#pragma once

// The recordings the network evaluation replays and what really happened in
// each of their frames. Two kinds of directory hold them:
//
//   a held-out set (tavix_make_heldout_set): per sensor type <Type>/ with
//     heldout.h5 (frames 0 and 1 at rest, the sensor's; one scene per frame
//     from 2 on), calib.yaml, scenes.csv (one row per scene: the frame, its
//     flags and contacts, its condition, its truth file) and
//     truth/frame_<n>.npz (depth_mm, displacement_px); in <Type>/lattice_<k>/
//     the same for a recording on another lattice, and in <Type>/beyond/ for
//     one whose drift lies beyond what training shows;
//   the kit's rendered press (demo/press: press.h5, demo_calib.yaml,
//     truth.csv), whose truth is recomputed from the press scene itself.
//
// Opening checks what can be checked without reading every truth file:
// files present, scenes.csv whole and consistent, the press the one this
// build renders. A truth file is read when its scene is judged.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tavixsdk::evaluate {

/// One indenter of a scene.
struct ContactTruth {
  /// Where the indenter's axis meets the gel now, rectified pixels.
  cv::Point2d centre;
  double depth_mm = 0;
  /// How far it slid, dragging the gel it holds, pixels.
  cv::Vec2d shear_px{0, 0};
  /// What pressed: "sphere", "cone", ... (scenes.csv's kind; the press's
  /// "sphere").
  std::string kind = "sphere";
};

/// One frame of a recording and what is known of it.
struct Scene {
  int frame = 0;
  /// The press forces are compared with: a 6 mm sphere 1.0 mm deep.
  bool canonical = false;
  /// Nothing touches.
  bool rest = false;
  /// Pressed without shear or twist.
  bool pure_press = false;
  std::vector<ContactTruth> contacts;
  /// What the scene tests (scenes.csv's condition): "base" for the
  /// held-out scenes and the press, else "drift", "shallow", "edge",
  /// "three", "flat_face", "ridge", "hold", "lattice", "beyond".
  std::string condition = "base";
  /// The drift pair (a press filmed without and with drift, "drift" or
  /// "beyond") and the static
  /// hold (one press filmed again and again, camera noise alone changing;
  /// on the press, frames 42-67, held 1.0 mm deep while the shear ramps)
  /// the scene belongs to; -1: none.
  int pair = -1, hold = -1;
  /// Filmed under the held-out drift against the reference.
  bool drifted = false;
};

/// The truth maps of a scene (see metrics.h for their conventions).
struct SceneMaps {
  cv::Mat depth_mm;
  cv::Mat displacement_px;
};

/// One sensor type's recording with its scenes.
struct TypeSet {
  std::string type;
  /// "" for a type's main recording, "lattice_<k>" for one on another
  /// lattice (its own calibration and reference), kBeyondVariant for the
  /// one drifted beyond training.
  std::string variant;
  std::filesystem::path recording;
  std::filesystem::path calibration;
  /// In recording order; the first is frame 2 (0 and 1 are the sensor's).
  std::vector<Scene> scenes;
  /// What a replayed sensor of this type must be told, since it reads no
  /// model file: the rectified size and the type's "fineness" and
  /// "binary_threshold" (none: the kit's defaults, as for the press).
  std::optional<cv::Size> rectified;
  std::optional<double> fineness;
  std::optional<double> binary_threshold;
  /// The truth maps of one of `scenes`.
  /// \throws std::runtime_error naming the file that cannot be read or
  /// holds the wrong arrays.
  std::function<SceneMaps(const Scene&)> maps;
};

struct EvalSet {
  enum class Kind { HeldOut, Press };
  Kind kind = Kind::HeldOut;
  std::filesystem::path dir;
  std::vector<TypeSet> types;
};

/// The set in `dir`: the press when it holds press.h5, otherwise a held-out
/// set, of the sensor types `types` (every type it holds when empty, in the
/// kit's order). `max_scenes` > 0 keeps the first scenes of each type only
/// (the canonical press always stays).
/// \throws std::runtime_error with a message that names the directory or
/// file at fault and what is wrong with it.
EvalSet openEvalSet(const std::filesystem::path& dir, const std::vector<std::string>& types = {},
                    int max_scenes = 0);

/// The recording of a type whose drift lies beyond what training shows
/// (condition "beyond"): its figures stand beside the targets', judged by none.
inline constexpr const char* kBeyondVariant = "beyond";

/// The press's frames held at 1.0 mm while the shear ramps (its hold 0).
inline constexpr int kPressHoldFirst = 42;
inline constexpr int kPressHoldLast = 67;

/// The frame the sensor's first request reads after the two it took: the
/// first scene of every set.
inline constexpr int kFirstSceneFrame = 2;

}  // namespace tavixsdk::evaluate
