#pragma once

// Where the trained networks' files lie, for every tool that builds stores
// from them (the ONNX converter and the Torch store writer alike):
//
//   <descriptions>/<kind>-240x144.yaml   the catalogue description of a kind
//   <weights>/<Type>/<kind>.pth          one sensor type's trained weights
//                                        (training layout: unfused, float32)
//   <descriptions>/<kind>-160x96.yaml,   the same at the all-in-one network's
//   <weights>/<Type>/<kind>-160x96.pth   size, which that network runs as they
//                                        are (without them it runs the
//                                        240 x 144 networks on resized values)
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

/// The all-in-one network's size (height, width): "multi-160x96" of the
/// ONNX and NPU stand-in stores.
inline constexpr int kCombinedHeight = 160;
inline constexpr int kCombinedWidth = 96;

/// "<height>x<width>", as the file names and store keys spell a size.
inline std::string sizeName(int height, int width) {
  std::string name = std::to_string(height);
  name += 'x';
  name += std::to_string(width);
  return name;
}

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

/// The weights file of `type`'s `kind`: <weights>/<type>/<kind>.pth at the
/// split networks' size, <weights>/<type>/<kind>-<height>x<width>.pth at
/// another.
inline std::filesystem::path weightsPath(const std::filesystem::path& weights,
                                         const std::string& type, const std::string& kind,
                                         int height = kHeight, int width = kWidth) {
  std::string name = kind;
  if (height != kHeight || width != kWidth) name += '-' + sizeName(height, width);
  name += ".pth";
  return weights / type / name;
}

/// The description of `kind`: <descriptions>/<kind>-<height>x<width>.yaml.
inline std::filesystem::path descriptionPath(const std::filesystem::path& descriptions,
                                             const std::string& kind, int height = kHeight,
                                             int width = kWidth) {
  std::string name = kind;
  name += '-' + sizeName(height, width);
  name += ".yaml";
  return descriptions / name;
}

/// What in `weights` the stores would not take, one line each: a directory
/// that is not one of `types` (the names are case-sensitive), a file that
/// is not <kind>.pth or <kind>-160x96.pth of a known kind (the report beside
/// the type directories excepted). A weights file the build would pass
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
      const bool known = std::any_of(kinds().begin(), kinds().end(), [&](const std::string& k) {
        return name == weightsPath("", "", k).filename().string() ||
               name == weightsPath("", "", k, kCombinedHeight, kCombinedWidth).filename().string();
      });
      if (!known || !file.is_regular_file()) {
        out.push_back(file.path().string() +
                      ": not the weights file of a network the stores hold (" +
                      "depth.pth, diff.pth, flow.pth, or the same -160x96.pth)");
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavixsdk::tavixInfer::trained
