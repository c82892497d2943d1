#pragma once

// The Torch stores' networks: the kit's analytic reference networks (the
// catalogue descriptions of descriptions/ with the hand-set weights of the
// ONNX networks, taken from the same constants), and trained networks (a
// catalogue description with its trained weights file), each fused and in
// float16 as the Torch engine loads them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/utils/encryptDB.h"

namespace tavixsdk::modelgen {

/// The size the descriptions are written for (height, width), as in the
/// store keys ("240x144").
inline constexpr int kHeight = 240;
inline constexpr int kWidth = 144;

/// The kinds that have a catalogue description, in store order.
const std::vector<std::string>& kinds();

/// The path of `kind`'s description below `descriptions`
/// ("<kind>-240x144.yaml").
std::filesystem::path descriptionPath(const std::filesystem::path& descriptions,
                                      const std::string& kind);

/// `kind`'s network built from its description, the reference weights in
/// place (float32, unfused), in evaluation mode. Prints nothing.
/// \throws std::invalid_argument for an unknown kind, or when the
/// description's parameters and the weights differ in a name or shape (all
/// of them named).
std::shared_ptr<torchconf::BaseModel> referenceNetwork(
    const std::filesystem::path& descriptions, const std::string& kind,
    const tavixInfer::reference::SensorModel& model);

/// The store key of `kind`'s network: "<kind>-240x144.onnx-fp16.pth" (it
/// holds the size and "onnx", so the PyTorch engine finds it).
std::string storeKey(const std::string& kind);

/// Adds `kind`'s entries to `store`: the weights of the fused network
/// converted to float16 (a weights file in memory), then the description's
/// bytes under key + ".config", then key + ".is_fused" (empty bytes).
void addNetwork(utils::EncryptDB& store, const std::filesystem::path& descriptions,
                const std::string& kind, const tavixInfer::reference::SensorModel& model);

/// A trained network: built from its description, its training-layout
/// weights file loaded (names and shapes strictly), in evaluation mode,
/// float32 and unfused. Prints what the graph builder prints when loading.
/// \throws the graph builder's and the weights file's errors.
std::shared_ptr<torchconf::BaseModel> trainedNetwork(const std::filesystem::path& description,
                                                     const std::filesystem::path& weights);

/// Adds a trained network's entries to `store` under `kind`'s key, as
/// addNetwork does: the fused weights in float16, the description's bytes
/// under key + ".config", key + ".is_fused".
void addTrainedNetwork(utils::EncryptDB& store, const std::filesystem::path& description,
                       const std::filesystem::path& weights, const std::string& kind);

}  // namespace tavixsdk::modelgen
