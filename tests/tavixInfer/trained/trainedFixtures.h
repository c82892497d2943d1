#pragma once

// Fixtures for the trained-network tests: weights files in the training
// layout for any description (random, from a fixed seed, batch norms with
// statistics far from the identity), awkward inputs, the placeholder
// descriptions shaped like the planned networks, and the comparison that
// says what "within float16 rounding" means.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavixsdk::test {

/// The placeholder descriptions (<kind>-240x144.yaml): small U-Nets of the
/// planned networks' shape (Conv and RepConv down, Upsample up, Concat
/// skips, an nn.Conv2d head), so the whole store pipeline runs end to end
/// before trained descriptions exist.
std::filesystem::path placeholderDescriptions();

/// Descriptions that exercise the converter's whole layer set
/// (<name>.yaml): "convolutions" (depth-shaped), "routing" (flow-shaped).
std::filesystem::path layerExamples();

/// A weights file (its bytes) for `description` in the training layout:
/// every entry the description asks for, float32, drawn from `seed`.
/// Kernels have a fan-in scale; batch norms have gains around 1 (some
/// negative), shifts, means and variances far from 0 and 1; counters are
/// int64.
std::string randomWeightsFile(std::string_view description, std::uint64_t seed);

/// An H x W image of `channels` float channels, not uniform anywhere:
/// shading, dark dots on an irregular lattice, a press-like blob, fine
/// noise, and a few values outside 0..1; every value exactly a float16 one.
cv::Mat awkwardImage(int height, int width, int channels, std::uint64_t seed);

/// A marker mask (0 or 1) of jittered dots, moved by (dx, dy) pixels.
cv::Mat awkwardMask(int height, int width, double dx, double dy, std::uint64_t seed);

/// How far `got` is from `want`, in units of "float16 rounding": the
/// largest |got - want| / (2^-10 |want| + 2^-11 max|want|). Within float16
/// rounding means at most 1: each value may be off by the rounding of a
/// float16 of its own size (relative 2^-11, doubled to leave room for the
/// float32 arithmetic around it), plus one rounding step at the output's
/// largest magnitude for values near zero, where cancellation leaves float32
/// noise of the output's scale rather than of the value's.
struct HalfAgreement {
  double max_abs = 0;  ///< largest |got - want|
  double scale = 0;    ///< max|want|
  double ratio = 0;    ///< largest difference in units of the tolerance
  int worst_row = 0, worst_col = 0;
};
HalfAgreement halfAgreement(const cv::Mat& got, const cv::Mat& want);

}  // namespace tavixsdk::test
