#pragma once

// MODEL_CARD.md, the text sealed beside (and into) the model stores: what
// networks the stores hold, what trained them, how they score on scenes
// they never saw and what they cannot do.

#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"

namespace tavixsdk::tavixInfer::reference {

struct CardInputs {
  std::vector<SensorModel> models;
  /// The build also writes the PyTorch engine's stores (<type>.tedb).
  bool torch_stores = false;
  /// How the shipped networks were trained (Markdown the trainer writes
  /// beside the committed weights: data counts, seeds, architecture,
  /// losses); none while the stores hold the analytic networks.
  std::optional<std::string> training;
  /// The evaluation's table (tools/evaluate/results.md, written by
  /// tavix_evaluate_networks); none when the build has none.
  std::optional<std::string> evaluation;
};

/// The Markdown text of MODEL_CARD.md.
std::string modelCard(const CardInputs& inputs);

}  // namespace tavixsdk::tavixInfer::reference
