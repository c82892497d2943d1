#pragma once

// MODEL_CARD.md, the text sealed beside (and into) the model stores: what
// networks the stores hold, what trained them, how they score on scenes
// they never saw and what they cannot do.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"

namespace tavixsdk::tavixInfer::trained {
struct TypeNetworks;
}

namespace tavixsdk::tavixInfer::reference {

/// Per sensor type, the kinds ("depth", "diff", "flow") whose networks in
/// the stores are trained ones; the others are the analytic networks.
using TrainedKinds = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct CardInputs {
  std::vector<SensorModel> models;
  /// The build also writes the PyTorch engine's stores (<type>.tedb).
  bool torch_stores = false;
  /// How the shipped networks were trained (Markdown the trainer writes
  /// beside the committed weights: data counts, seeds, architecture,
  /// losses).
  std::optional<std::string> training;
  /// The evaluation's table (tools/evaluate/results.md, written by
  /// tavix_evaluate_networks); none when the build has none.
  std::optional<std::string> evaluation;
  /// Which networks are trained; with none at all the card describes the
  /// analytic networks as what the stores hold.
  TrainedKinds trained;
  /// What the networks cost (Markdown: weights, multiply-adds), placed with
  /// the training summary; none: not shown.
  std::optional<std::string> architecture = std::nullopt;
  /// Every type's all-in-one network is made of networks trained at its own
  /// size (TypeNetworks::combined), not of the 240 x 144 ones resized.
  bool combined_trained = false;
};

/// What each type's networks cost per frame (weights, convolution
/// multiply-adds), the analytic ones beside the trained ones: Markdown for
/// CardInputs::architecture; none when no network is trained.
/// \throws what building the networks throws.
std::optional<std::string> costTable(const std::vector<trained::TypeNetworks>& networks);

/// The Markdown text of MODEL_CARD.md.
std::string modelCard(const CardInputs& inputs);
/// The card of stores holding the trained networks `trained` lists and the
/// analytic ones otherwise, without training summary or evaluation.
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores, const TrainedKinds& trained);

}  // namespace tavixsdk::tavixInfer::reference
