#pragma once

// The trainer of the kit's networks: the catalogue descriptions of
// descriptions/ built by the kit's graph builder, fed with scenes of the
// synthetic gel (tools/synth) made into inputs by the graph's own image
// steps, trained on the CPU from fixed seeds. The diff network is trained
// first: the depth and flow networks learn from what the trained diff
// network makes of the frames, as they will see it in the graph.

#include <torch/torch.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::train {

/// The sizes the descriptions are written for (width x height): the split
/// graph's networks ("<kind>-240x144.yaml", weights "<kind>.pth") and the
/// all-in-one network's ("<kind>-160x96.yaml", "<kind>-160x96.pth"), each
/// trained on the scenes at its own size.
inline const cv::Size kInferSize{144, 240};
inline const cv::Size kCombinedSize{96, 160};

/// The description of `kind` at `size` below `descriptions`.
std::filesystem::path descriptionFile(const std::filesystem::path& descriptions, const std::string& kind,
                                      cv::Size size = kInferSize);
/// Where `type`'s `kind` at `size` is saved below `out`.
std::filesystem::path weightsFile(const std::filesystem::path& out, const std::string& type, const std::string& kind,
                                  cv::Size size = kInferSize);

/// The kinds, in training order.
const std::vector<std::string>& kinds();

/// How a network is built: as it ships, or in the form it trains in, whose
/// ReLUs (the depth maps' "never below 0") are left out so that a pixel
/// driven below 0 still learns where the truth is above 0. The two forms
/// hold the same parameters under the same names (shippedCopy() makes one
/// from the other). The loss clips the training form's final map at 0
/// where the truth is 0: exactly the shipped output for the depth network,
/// whose ReLU is its last layer; the flow network clips its coarse depth
/// before the last upsampling, which gives a little more than that where a
/// value below 0 meets one above it (at a pressed patch's rim).
enum class Form { Shipped, Training };

/// `kind`'s network at `size` built from its description below
/// `descriptions` (tactile blocks registered), float32, training layout,
/// parameters initialised from the current torch seed.
std::shared_ptr<torchconf::BaseModel> buildNetwork(const std::filesystem::path& descriptions,
                                                   const std::string& kind, Form form = Form::Shipped,
                                                   cv::Size size = kInferSize);

/// The shipped form of `kind`'s network at `size` holding `trained`'s
/// parameters and buffers (either form), in evaluation mode.
std::shared_ptr<torchconf::BaseModel> shippedCopy(const std::filesystem::path& descriptions,
                                                  const std::string& kind, torchconf::BaseModel& trained,
                                                  cv::Size size = kInferSize);

/// Writes the network's state dict (training layout as it is) to `path` in
/// the tensor library's save format, directories created.
void saveWeights(const torch::nn::Module& network, const std::filesystem::path& path);

/// Runs a network on a batch: a tensor for diff and depth, the pair
/// (reference mask, current mask) for flow.
torch::Tensor run(torchconf::BaseModel& network, const std::string& kind, const torch::Tensor& input);

/// One scene made into what the networks see and must give, at a
/// network's size, float32 (the inputs rounded through float16 as the
/// engines take them).
struct Frame {
  cv::Mat image;        ///< ImgFloat of the frame
  cv::Mat reference;    ///< ImgFloat of the reference frame
  cv::Mat marker_free;  ///< the diff network's target (H x W x 3)
  cv::Mat depth;        ///< the depth network's target, mm (H x W)
  cv::Mat flow;         ///< the flow network's target (H x W x 3)
  bool rest = false;
};

/// The train-split scene `index` as the trainer shows it
/// (synth::trainingSample: drift and lattices drawn wider than a scene's
/// own): every fourth one at rest (its contacts taken away, its camera
/// drift and noise kept).
synth::Scene trainingScene(const synth::GelType& gel, std::uint64_t index);

/// Every kTwinEvery-th training scene (hasTwin) is filmed twice, the second
/// time as a held press is from frame to frame (synth::refilmed: camera
/// noise of its own, the stuck gel up to kTwinSlipPx elsewhere under the
/// contact): the networks are asked to give both the same depth, not only
/// each a good one.
/// Every other twin is filmed after the light has moved as well
/// (twinUnderDrift; synth::refilmedUnderDrift): a press must read the same
/// whatever the light, and a gain that scales its shading must not scale
/// its depth.
inline constexpr std::uint64_t kTwinEvery = 4;
inline constexpr double kTwinSlipPx = 1.5;
bool hasTwin(std::uint64_t index);
bool twinUnderDrift(std::uint64_t index);
/// The twin of training scene `scene` (of index `index`, which hasTwin).
synth::Scene twinScene(const synth::Scene& scene, std::uint64_t index);

/// Validation scenes come from the train split, far past every index the
/// training draws.
inline constexpr std::uint64_t kValidationBase = 1'000'000;

/// Calibration scenes, on which each path's output scale is fitted once the
/// networks are trained (evaluate.h: fitOutputScales): the train split
/// again, far past the validation scenes, so that the validation figures
/// judge the fitted scales on scenes they were not fitted to.
inline constexpr std::uint64_t kCalibrationBase = 2'000'000;

/// Multiplies the depth map a network of `kind` gives by `factor` (finite,
/// above 0), exactly: a depth network's map, a flow network's coarse depth
/// (its motion is left alone). Each map comes out of one convolution
/// followed only by a bilinear resize and a ReLU, so that convolution's
/// weights and bias times the factor scale the map, in the training form
/// and the shipped form alike.
/// \throws std::invalid_argument for another kind or factor;
/// std::logic_error where the network has no such one-channel convolution.
void scaleDepthOutput(torchconf::BaseModel& net, const std::string& kind, double factor);

/// The flow network's target at `size` for `scene` (targets.h: flowTarget),
/// its true depth `depth_mm` at the rectified size.
cv::Mat flowTargetOf(const synth::GelType& gel, const synth::Scene& scene, const cv::Mat& depth_mm,
                     cv::Size size = kInferSize);

/// The scene rendered and laid out for networks of `size` (targets.h).
Frame makeFrame(const synth::GelType& gel, const synth::Scene& scene, cv::Size size = kInferSize);

/// What the depth and flow networks take, made from a frame by the trained
/// diff network and the graph's steps (object enhancement, marker masks).
struct Derived {
  cv::Mat enhanced;   ///< ImgObjEnhance, H x W x 3, rounded through float16
  cv::Mat mask;       ///< the frame's marker mask, H x W
  cv::Mat ref_mask;   ///< the reference's marker mask, H x W
};
Derived derive(torchconf::BaseModel& diff, const Frame& frame, double binary_threshold);

/// A scene made into a frame and what the depth and flow networks take of it;
/// for a scene with a twin, the twin's too.
struct DerivedFrame {
  Frame frame;
  Derived derived;
  std::unique_ptr<DerivedFrame> twin;
};
/// The training scenes [first, first + count) of `gel` at `size`, each rendered and
/// derived through `diff` (put in evaluation mode) on one of `threads`
/// workers with one tensor thread each; the same values whatever `threads`.
/// Leaves the tensor library at `threads` threads.
std::vector<DerivedFrame> renderDerived(torchconf::BaseModel& diff, const synth::GelType& gel,
                                        std::uint64_t first, int count, int threads, cv::Size size = kInferSize);

/// Below this true peak a depth map's errors count as at this depth (mm):
/// low enough that a shallow press's relative error is what is learnt.
inline constexpr double kRelativeFloorMm = 0.15;

/// The training loss of `kind` for a batch's output (either form's) and
/// target; `rest` is a B-element boolean tensor (rest frames, whose whole
/// map must be zero). A depth pixel whose truth is 0 costs only what the
/// shipped network's ReLU leaves of it. A depth target of two channels
/// carries the coarse depth the graph blends the map with, at `fineness`
/// (the map's weight), in the map's layout: the blend and the map alone are
/// then judged alike, so that neither leans on the other's error. `pairs`:
/// positions in the batch of twins (one scene, two draws of noise), whose
/// outputs must agree.
torch::Tensor loss(const std::string& kind, const torch::Tensor& output, const torch::Tensor& target,
                   const torch::Tensor& rest, double fineness = 1.0,
                   const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs = {});

/// One kind's samples, half precision, N x C x H x W.
/// `twin`: per sample, the index of its twin (the same scene filmed again:
/// noise of its own, for every other twin the light moved too), -1 for
/// none; a twin points back. A dataset of several `parts` holds their
/// samples end to end without a copy of them (its input and target are
/// undefined; rest and twin cover every part's samples): the bases learn
/// from every type's data, which a copy would hold twice.
struct Dataset {
  torch::Tensor input, target, rest;
  std::vector<std::int64_t> twin;
  std::vector<Dataset> parts;
  std::int64_t size() const { return rest.defined() ? rest.size(0) : 0; }

  static Dataset concat(const std::vector<const Dataset*>& parts);
};

/// The depth and flow networks' data of training scenes [first, first +
/// count) of `gel` at `size` (renderDerived): one sample per scene, its
/// twin's right after it, at the same places in both datasets. The depth
/// target is the true map (withCoarse adds the coarse depth beside it).
void derivedData(torchconf::BaseModel& diff, const synth::GelType& gel, std::uint64_t first, int count,
                 int threads, cv::Size size, Dataset& depth, Dataset& flow);

/// The depth data with the coarse depth `flow` (shipped form) gives for
/// each of its samples (the flow data's, sample for sample: a twin gets its
/// own) beside the truth, in the depth map's layout: what the graph blends
/// the depth network's map with.
Dataset withCoarse(const Dataset& depth, const Dataset& flow_data, torchconf::BaseModel& flow,
                   cv::Size rectified);

/// Batches with a fixed share of rest frames (a quarter, at least one), and
/// one pair of twins when the data holds any and the batch has room.
class Sampler {
 public:
  Sampler(const Dataset& data, int batch, std::uint64_t seed);
  /// The samples, and where the twins among them lie.
  std::vector<std::int64_t> next(std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);

 private:
  int batch_;
  std::mt19937_64 rng_;
  std::vector<std::int64_t> twin_;
  std::vector<std::int64_t> rest_, press_, twins_;
};

/// A network's parameters and buffers in the channels-last layout the CPU's
/// convolution library runs fastest (and its inputs must then follow).
void toChannelsLast(torch::nn::Module& network);

/// What a `make train` run does, with the sizes it uses.
struct Options {
  std::filesystem::path descriptions;
  std::filesystem::path out;       ///< weights/<Type>/<kind>.pth below it
  std::filesystem::path report;    ///< the training report (Markdown)
  std::filesystem::path dump;      ///< when set: example images of validation scenes
  std::uint64_t dump_first = 0;    ///< of the twelve validation scenes dumped, the first
  std::filesystem::path scores;    ///< when set: every validation scene's scores (CSV)
  /// When set: the marker-free network is read from this weights file, not
  /// trained (the depth and flow networks learn from what it makes).
  std::filesystem::path diff_weights;
  std::vector<std::string> types;  ///< default: every type that ships a store
  int threads = 8;
  std::uint64_t seed = 48;
  // Data (scenes of the train split, per type).
  int diff_scenes = 400;
  int scenes = 1200;
  int validation_scenes = 120;
  // Steps (batches of `batch`, a quarter of each batch rest frames).
  int batch = 8;
  int diff_steps = 2000;
  int base_steps = 10000;
  int tune_steps = 1300;
  /// The all-in-one network's own networks (kCombinedSize), each started
  /// from the split size's trained one; 0 steps of the base: none trained.
  int combined_diff_steps = 500;
  int combined_base_steps = 2500;
  int combined_tune_steps = 400;
  int eval_every = 500;
  double scale = 1.0;  ///< multiplies every size and step count (a quick run)
};

/// Prints the layer profile of each kind's network described in
/// `descriptions` (random weights; time, GFLOPs and parameters per frame).
void printProfiles(const std::filesystem::path& descriptions);

/// Trains every network of every type and writes the weights and the report.
/// Prints its progress.
void trainAll(const Options& options);

/// The validation figures of the weights below options.out (every type's
/// shipped networks at each size that has them, options.validation_scenes
/// scaled), as Markdown tables.
std::string evaluateSaved(const Options& options);

}  // namespace tavixsdk::train
