#pragma once

// The network evaluation: an EvalSet replayed through a Sensor per sensor
// type, networks and engine, each scene's estimates judged against its
// truth, and the figures summed up per type and over all types.
//
// A sensor is opened on the type's recording and calibration as an
// application opens one (frame 0 its reference, frame 1 its marker check);
// the replay then rewinds to frame 1 so that the force model takes its rest
// displacement from a rest frame of its own noise, as in a live session
// (the first scene may be a press), and goes on from frame 2, one request
// per scene. All engines of one networks' set step through the recording in
// lock-step, which is how the ONNX and Torch engines are compared frame by
// frame without keeping maps.

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/evaluate/evalSet.h"
#include "tools/evaluate/metrics.h"

namespace tavixsdk::orvo::fem {
class FemModel;
}

namespace tavixsdk::evaluate {

/// The engine and graph a sensor runs.
enum class Engine {
  Onnx,   ///< ONNX Runtime, split graph, 144 x 240 (<type>.edb)
  Torch,  ///< the PyTorch engine, split graph, 144 x 240 (<type>.tedb)
  Npu,    ///< the NPU runtime's stand-in, all-in-one graph, 96 x 160 (<type>.8redb)
};
/// "onnx", "torch", "npu".
const char* engineName(Engine engine);
/// \throws std::invalid_argument "unknown engine '<text>' (onnx, torch, npu)".
Engine engineOf(const std::string& text);

/// A set of networks: the directory holding every type's stores.
struct Networks {
  std::string name;
  std::filesystem::path store_dir;
};

/// Below this true depth a press is too shallow for a relative figure: at
/// the rest floor's scale (0.03 mm) a 10 % error is under the noise.
inline constexpr double kPeakFloorMm = 0.2;
/// A contact must slide at least this far for its shear to be judged: the
/// tracker truncates marker positions to whole pixels.
inline constexpr double kShearFloorPx = 5.0;

/// One depth map of a scene against its truth: the Depth the graph gives,
/// or either of the two maps it blends into it (FineDepth, CoarseDepth).
struct DepthScore {
  double peak_mm = 0;
  /// (estimate - truth) / truth of the depth peak; pressed scenes whose
  /// true peak reaches kPeakFloorMm.
  std::optional<double> peak_error;
  /// Per contact reaching kPeakFloorMm: the distance of the depth's
  /// centroid from the true depth's, pixels.
  std::vector<double> centroid_px;
  /// (estimate - truth) / truth of the depth's volume, where peak_error is.
  std::optional<double> volume_error;
  /// Per contact reaching kPeakFloorMm: the root mean square of (estimate -
  /// truth) where the true depth is at least half the contact's, over the
  /// contact's true depth (the profile inside the contact, not its peak).
  std::vector<double> profile_rms;
  /// Per sphere reaching kPeakFloorMm: how far the map's highest point in
  /// the sphere's region lies from the truth's (its apex), pixels.
  std::vector<double> apex_px;
};

/// Judges one depth map of `scene` (rectified size, as the truth), the
/// output `name`.
/// \throws std::invalid_argument when the map and the truth differ in size.
DepthScore scoreDepth(const Scene& scene, const SceneMaps& truth, const cv::Mat& depth, std::string_view name);

/// What one scene's estimates gave against its truth: the Depth's figures
/// (the DepthScore it is), its paths' and the rest.
struct SceneScore : DepthScore {
  int frame = 0;
  bool canonical = false, rest = false, pure_press = false;
  /// The scene's condition, drift pair or hold, and drift (evalSet.h).
  std::string condition = "base";
  int pair = -1, hold = -1;
  bool drifted = false;
  double true_peak_mm = 0;
  /// The fine and the coarse depth on their own, where the sensor gave them.
  std::optional<DepthScore> fine, coarse;
  /// Per contact sliding at least kShearFloorPx with grid nodes under it:
  /// |mean measured shift - mean true displacement| / |shear|.
  std::vector<double> shift_error;
  /// |(Fx, Fy, Fz)| of ForceResultant.
  double force = 0;
  /// Pure presses: lateral / |normal| of the resultant in the gel's local
  /// frame at the contact.
  std::optional<double> lateral_share;
};

/// What a sensor gave for one scene.
struct Estimate {
  cv::Mat depth;       ///< Depth, H x W float32
  cv::Mat difference;  ///< Difference, H x W x 3 uint8
  cv::Mat marker;      ///< Marker2D
  cv::Mat marker_init; ///< Marker2DInit
  cv::Vec6d resultant; ///< ForceResultant
  /// The networks' inputs of the frame, where the replay keeps them (the
  /// split graph's ImgFloat, ImgObjEnhance, ImgMarkerEnhance).
  cv::Mat img_float = {}, obj_enhance = {}, marker_enhance = {};
  /// FineDepth and CoarseDepth at Depth's size (empty: not given).
  cv::Mat fine_depth = {}, coarse_depth = {};
};

/// The force model's geometry a score needs: the unit normal of the gel at
/// an image position.
using NormalAt = std::function<cv::Vec3d(cv::Point2d image_px)>;

/// The gel's normal as `fem` has it (top_normal_axis at the top node
/// nearest to where it samples the image position; see
/// forceModelPosition), for a Depth map of `depth_size` and a marker grid
/// frame of `grid_size`. Copies what it needs of the model.
NormalAt forceModelNormal(const orvo::fem::FemModel& fem, cv::Size depth_size, cv::Size grid_size);

/// Judges one scene. `to_rectified`: rectified pixels per marker-grid unit.
/// \throws std::invalid_argument when the estimate's depth and the truth
/// differ in size.
SceneScore scoreScene(const Scene& scene, const SceneMaps& truth, const Estimate& estimate,
                      cv::Vec2d to_rectified, const NormalAt& normal_at);

/// The figures of one (networks, engine, type's recording).
struct RunScores {
  std::string networks;
  Engine engine = Engine::Onnx;
  std::string type;
  std::vector<SceneScore> scenes;
  std::string variant = {};  ///< TypeSet::variant
};

/// How far two engines on the same networks are apart over a type's scenes.
struct Agreement {
  std::string networks;
  std::string type;
  Engine a = Engine::Onnx, b = Engine::Torch;
  int frames = 0;
  double depth_mm = 0;        ///< largest |Depth a - Depth b|
  double depth_peak_mm = 0;   ///< the largest true-scale depth seen (for float16's step there)
  double difference = 0;      ///< largest |Difference a - Difference b|, grey levels
  double marker_px = 0;       ///< largest |Marker2D a - Marker2D b|
  int marker_nodes = 0;       ///< nodes where Marker2D differed at all, over all frames
  double force_share = 0;     ///< largest |F a - F b| over the canonical press's |F| (engine a)
  /// The two engines' networks on the same inputs (engine a's sensor's
  /// marker-free input, object enhancement, marker masks and reference mask
  /// of every frame): the largest |a - b| of each network's output, in
  /// float16 steps at that output's largest magnitude (float16Step).
  double diff_steps = 0, depth_steps = 0, flow_steps = 0;
  /// Frame by frame: the depth peaks' gap against max(kPeakAgreeMm,
  /// kPeakAgreeShare x the peak), and |F a - F b| against kForceAgreeShare
  /// of the largest |F| (engine a) of the recording; how many frames exceed
  /// it, and the largest gap as a share of what is allowed.
  int peak_frames_over = 0, force_frames_over = 0;
  double peak_worst = 0, force_worst = 0;
  std::string variant = {};  ///< TypeSet::variant
};

/// What the engines may part by in a frame: the depth peak by
/// max(kPeakAgreeMm, kPeakAgreeShare x peak), |F| by kForceAgreeShare of
/// the largest |F| of the recording.
inline constexpr double kPeakAgreeMm = 0.01;
inline constexpr double kPeakAgreeShare = 0.02;
inline constexpr double kForceAgreeShare = 0.02;

/// The spacing of float16 values at magnitude `v` (2^(e - 10) for v in
/// [2^e, 2^(e+1)); the subnormal spacing 2^-24 below 2^-14).
double float16Step(double v);

/// What the force model makes of a type's truth: the true depth and the
/// marker grid moved by the true displacement, against a rest of zero depth
/// and the rest grid. What networks without any error would give, and a
/// yardstick for rest forces that no network's own reading of the press
/// can shrink or swell.
struct TruthForces {
  std::string type;
  /// |(Fx, Fy, Fz)| of the canonical press; none when the run left it out.
  std::optional<double> canonical_force;
  /// Pure presses: lateral / |normal| in the gel's frame at the contact.
  std::vector<double> lateral_share;
};

struct Report {
  std::vector<RunScores> runs;
  std::vector<Agreement> agreements;
  std::vector<TruthForces> truth_forces;
};

struct Options {
  std::vector<Networks> networks;
  std::vector<Engine> engines{Engine::Onnx, Engine::Torch, Engine::Npu};
  /// A bar per (networks, type) on this stream; none: no bar. Only when
  /// the pairs run one after the other.
  std::FILE* progress = nullptr;
  /// How many (networks, type) pairs run at once, each on sensors of its
  /// own; the report is the same whatever the number.
  int jobs = 1;
  /// Lines of what the evaluation does; none prints nothing.
  std::function<void(const std::string&)> say;
};

/// Replays every type of `set` through every networks' set and engine.
/// \throws what the sensors, the engines and the truth files throw (the
/// first pair's in the table's order, when several fail);
/// std::runtime_error when a recording holds fewer frames than its scenes.
Report evaluate(const EvalSet& set, const Options& options);

/// The figures a row of the table shows: one (networks, engine, type), or
/// every type pooled.
struct Summary {
  int scenes = 0, pressed = 0, rest = 0;
  std::optional<double> peak_error_median, peak_error_p90;  // of |error|
  std::optional<double> peak_bias;                          // median signed error
  std::optional<double> centroid_median_px;
  std::optional<double> volume_error_median;                // of |error|
  std::optional<double> shift_error_median;
  int shift_contacts = 0;
  std::optional<double> rest_peak_max_mm, rest_peak_median_mm;
  std::optional<double> rest_force_max, rest_force_median;  // over the canonical |F|
  /// Over the force model's |F| on the canonical press's truth (`truth`
  /// of summarise holding the run's type).
  std::optional<double> rest_force_true_max, rest_force_true_median;
  std::optional<double> lateral_median, lateral_p90;
  int pure_presses = 0;
};
/// `truth`: the truth's forces per type, for the rest shares against the
/// true press (types without a canonical force give none).
/// \throws std::runtime_error for a run whose canonical press has no force
/// (the rest shares cannot be formed).
Summary summarise(const std::vector<const RunScores*>& runs, const std::vector<TruthForces>& truth = {});

/// The depth maps a scene is judged on: the Depth the graph gives, and the
/// two it blends (fineness 1 and 0).
enum class Path { Blend, Fine, Coarse };
/// The score of `path` in `s`; none where the sensor did not give it.
const DepthScore* pathOf(const SceneScore& s, Path path);

/// Presses shallower than this are judged on their own too (mm).
inline constexpr double kShallowMm = 0.6;

/// One depth map's figures against the targets: of the base scenes (depth
/// peak error, median, 90th percentile and signed median), presses under
/// kShallowMm (base and "shallow" scenes), the profile inside each contact
/// and a sphere's apex (base and the shape conditions), the drift (rest
/// frames' largest peak; the largest relative change of a press's peak
/// between its clean and its drifted frame), the static holds (the largest
/// sd / mean of the peak over a hold) and the other lattices (signed
/// median error); the same drift figures under the drift beyond training
/// (condition "beyond", which no target judges).
struct PathFigures {
  std::optional<double> median, p90, bias;
  std::optional<double> shallow_median;
  int shallow = 0;
  std::optional<double> profile_median, apex_median;
  std::optional<double> drift_rest_max_mm, drift_change_max;
  std::optional<double> beyond_rest_max_mm, beyond_change_max;
  std::optional<double> hold_spread_max;
  std::optional<double> lattice_bias;
};

/// The targets' figures of one (networks, engine, type), over all of its
/// recordings: each path's (indexed by Path), and the forces': rest |F|
/// under drift over the canonical press's, the largest relative change of
/// |F| between a press's clean and drifted frame (presses reaching
/// kPeakFloorMm, as for the paths' peaks), the largest sd / mean of
/// |F| over a hold; on the other lattices, pressed frames (true peak at
/// least kPeakFloorMm) whose coarse depth is 0 everywhere; the drift's force
/// figures again beyond training.
struct TargetSummary {
  std::array<PathFigures, 3> paths;
  std::optional<double> drift_rest_force_max, drift_force_change_max, hold_force_spread_max;
  std::optional<double> beyond_rest_force_max, beyond_force_change_max;
  int drift_pairs = 0, drift_rests = 0, holds = 0;
  int beyond_pairs = 0, beyond_rests = 0;
  int lattice_pressed = 0, lattice_zero = 0;
};
TargetSummary summariseTargets(const std::vector<const RunScores*>& runs);

/// The Markdown the model card includes: a heading line naming the set,
/// the targets, one table of figures (a row per networks, engine and type,
/// and per networks and engine over all types) and one of the engines'
/// agreement.
std::string markdownReport(const EvalSet& set, const Report& report);

/// Every scene's score, one CSV row per (networks, engine, type, scene): what
/// the table sums up, for breaking its figures down by what the scenes hold
/// (scenes.csv of the set, joined by type and frame). Several contacts'
/// centroid and shift errors are joined by ';'; an empty field: not judged.
std::string scoresCsv(const Report& report);

}  // namespace tavixsdk::evaluate
