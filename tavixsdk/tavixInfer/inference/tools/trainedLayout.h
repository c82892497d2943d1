#pragma once

// Where the trained networks' files lie, for every tool that builds stores
// from them (the ONNX converter and the Torch store writer alike):
//
//   <descriptions>/<kind>-240x144.yaml   the catalogue description of a kind
//   <weights>/<Type>/<kind>.pth          one sensor type's trained weights
//                                        (training layout: unfused, float32)
//   <weights>/*.md                       the training run's report (read by
//                                        people, not by the build)
//
// A type's network of a kind is trained when its weights file exists.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tavixsdk::tavixInfer::trained {

/// The size the trained networks are built for (height, width): the size of
/// the split stores' keys ("240x144").
inline constexpr int kHeight = 240;
inline constexpr int kWidth = 144;

/// The graph's crops of the flow map, at whatever size the map has: of the
/// motion (channels 0, 1) before the marker tracker resizes it onto its
/// lattice, of the coarse depth (channel 2) before it is resized to the
/// frame. A flow network's map is laid out for them.
inline constexpr int kMotionCrop = 4;
inline constexpr int kCoarseCrop = 3;

/// The kinds of trained network, in store order.
inline const std::vector<std::string>& kinds() {
  static const std::vector<std::string> k = {"depth", "diff", "flow"};
  return k;
}

/// The weights file of `type`'s `kind`: <weights>/<type>/<kind>.pth.
inline std::filesystem::path weightsPath(const std::filesystem::path& weights,
                                         const std::string& type, const std::string& kind) {
  return weights / type / (kind + ".pth");
}

/// The description of `kind`: <descriptions>/<kind>-240x144.yaml.
inline std::filesystem::path descriptionPath(const std::filesystem::path& descriptions,
                                             const std::string& kind) {
  return descriptions /
         (kind + "-" + std::to_string(kHeight) + "x" + std::to_string(kWidth) + ".yaml");
}

/// What in `weights` the stores would not take, one line each: a directory
/// that is not one of `types` (the names are case-sensitive), a file that
/// is not <kind>.pth of a known kind (the report beside the type directories
/// excepted). A weights file the build would pass
/// over in silence would leave its type's networks analytic.
inline std::vector<std::string> strayWeights(const std::filesystem::path& weights,
                                             const std::vector<std::string>& types) {
  std::vector<std::string> out;
  if (!std::filesystem::is_directory(weights)) return out;
  for (const auto& dir : std::filesystem::directory_iterator(weights)) {
    const std::string type = dir.path().filename().string();
    if (type.starts_with(".")) continue;
    if (dir.is_regular_file() && dir.path().extension() == ".md") continue;
    if (!dir.is_directory() || std::find(types.begin(), types.end(), type) == types.end()) {
      out.push_back(dir.path().string() + ": not the directory of a sensor type with stores");
      continue;
    }
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = file.path().filename().string();
      if (name.starts_with(".")) continue;
      const bool known = std::any_of(kinds().begin(), kinds().end(),
                                     [&](const std::string& k) { return name == k + ".pth"; });
      if (!known || !file.is_regular_file()) {
        out.push_back(file.path().string() +
                      ": not the weights file of a network the stores hold (" +
                      "depth.pth, diff.pth, flow.pth)");
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavixsdk::tavixInfer::trained
