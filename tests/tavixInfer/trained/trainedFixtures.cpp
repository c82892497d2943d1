/*
 * Builds seeded weights, images and marker masks for network tests and measures how closely two
 * float images agree. Each generator seeds its own engine and shares no state with the others, so
 * equal arguments repeat the same output within one build. Results depend on the sequence of
 * random draws: adding, removing or reordering one changes everything drawn after it.
 */
#include "tests/tavixInfer/trained/trainedFixtures.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tavix_paths.h"

namespace tavixsdk::test {

namespace {

float halfValue(float v) { return static_cast<float>(cv::float16_t(v)); }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::filesystem::path placeholderDescriptions() { return TAVIX_PLACEHOLDER_DESCRIPTIONS; }

std::filesystem::path layerExamples() { return TAVIX_LAYER_EXAMPLES; }

std::string randomWeightsFile(std::string_view description, std::uint64_t seed) {
  using tavixInfer::trained::CatalogueNetwork;
  const auto specs = CatalogueNetwork::parameters(description, "description");
  // Names are gathered first, so a batch norm is recognised by its running_var sibling wherever
  // that stands in the list.
  std::set<std::string> names;
  for (const auto& s : specs) names.insert(s.name);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  utils::weights::StateDict dict;
  dict.metadata = utils::Value();
  for (const auto& s : specs) {
    if (s.dtype == utils::DType::Int64) {
      // Just one value is supplied, so an Int64 entry must have a single element.
      const std::int64_t count = 1000 + static_cast<std::int64_t>(rng() % 1000);
      dict.entries.emplace_back(
          s.name, utils::weights::Tensor::contiguous(utils::DType::Int64, s.shape, &count));
      continue;
    }
    std::int64_t n = 1;
    for (auto d : s.shape) n *= d;
    std::vector<float> v(static_cast<std::size_t>(n));
    // "a.b.weight" gives "a.b."; for a name without a dot, npos + 1 wraps to 0 and the stem is
    // empty.
    const std::string stem = s.name.substr(0, s.name.rfind('.') + 1);
    const bool norm = names.count(stem + "running_var") != 0;
    if (s.shape.size() == 4) {
      // For 16 input channels and a 3x3 kernel, fan_in is 144 and the gain 1.2 / 12 = 0.1.
      const double fan_in = static_cast<double>(s.shape[1] * s.shape[2] * s.shape[3]);
      const auto gain = static_cast<float>(1.2 / std::sqrt(fan_in));
      for (auto& x : v) x = gain * normal(rng);
    } else if (norm && endsWith(s.name, "running_var")) {
      // Stays between 0.2 and 2.5, so a variance is never zero or negative.
      for (auto& x : v) x = 0.2f + 2.3f * uniform(rng);
    } else if (norm && endsWith(s.name, "running_mean")) {
      for (auto& x : v) x = 0.4f * normal(rng);
    } else if (norm && endsWith(s.name, "weight")) {
      // Gains around 1, a few of them negative.
      for (auto& x : v) x = (uniform(rng) < 0.1f ? -1.0f : 1.0f) * (0.6f + 0.8f * uniform(rng));
    } else {
      for (auto& x : v) x = 0.3f * normal(rng);  // shifts and biases
    }
    dict.entries.emplace_back(
        s.name, utils::weights::Tensor::contiguous(utils::DType::Float32, s.shape, v.data()));
  }
  return utils::weights::writeStateDict(dict, "archive");
}

cv::Mat awkwardImage(int height, int width, int channels, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double cx = width * (0.3 + 0.4 * u(rng)), cy = height * (0.3 + 0.4 * u(rng));
  const double pitch_x = 8.7 + u(rng), pitch_y = 10.3 + u(rng);
  cv::Mat out(height, width, CV_32FC(channels));
  for (int r = 0; r < height; ++r) {
    float* row = out.ptr<float>(r);
    for (int x = 0; x < width; ++x) {
      // Folds the sheared position into one lattice cell, centred on zero. With pitch_x 9, x = 20
      // and r = 10 give 23.7, then 5.7, then fx = 1.2.
      const double fx = std::fmod(x + 0.37 * r, pitch_x) - pitch_x / 2,
                   fy = std::fmod(r + 0.21 * x, pitch_y) - pitch_y / 2;
      const bool dot = fx * fx + fy * fy < 5.3;
      const double blob = std::exp(-((x - cx) * (x - cx) + (r - cy) * (r - cy)) / 180.0);
      for (int c = 0; c < channels; ++c) {
        double v = 0.42 + 0.17 * std::sin(0.061 * x + 1.3 * c) * std::cos(0.043 * r - 0.7 * c) +
                   0.25 * blob * (c % 2 ? 1 : -1) + 0.02 * (u(rng) - 0.5);
        if (dot) v *= 0.38;
        row[x * channels + c] = halfValue(static_cast<float>(v));
      }
    }
  }
  // A few values the networks do not usually see.
  for (int i = 0; i < 40; ++i) {
    const int r = static_cast<int>(u(rng) * height), x = static_cast<int>(u(rng) * width);
    // The value is drawn before the channel, since C++17 evaluates the right side of an assignment
    // first. Odd i goes above 1, even i to 0 or below.
    out.ptr<float>(r)[x * channels + static_cast<int>(u(rng) * channels)] =
        halfValue(static_cast<float>(i % 2 ? 1.0 + 0.3 * u(rng) : -0.2 * u(rng)));
  }
  return out;
}

// The dot loops and their three draws per dot don't depend on dx or dy, so two calls with the same
// size and seed give the same dots, rigidly moved.
cv::Mat awkwardMask(int height, int width, double dx, double dy, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  cv::Mat mask(height, width, CV_32FC1, cv::Scalar(0));
  // Runs past the edge so that a negative shift brings in further dots.
  for (double cy = 4.3; cy < height + 6; cy += 10.3) {
    for (double cx = 3.9; cx < width + 6; cx += 9.1) {
      const double y0 = cy + dy + u(rng), x0 = cx + dx + u(rng), radius = 2.2 + 0.5 * u(rng);
      // Clamped to the image; a dot wholly outside leaves the range empty.
      for (int r = std::max(0, int(y0 - radius) - 1);
           r <= std::min(height - 1, int(y0 + radius) + 1); ++r) {
        for (int x = std::max(0, int(x0 - radius) - 1);
             x <= std::min(width - 1, int(x0 + radius) + 1); ++x) {
          const double ry = r + 0.5 - y0, rx = x + 0.5 - x0;
          if (ry * ry + rx * rx <= radius * radius) mask.at<float>(r, x) = 1.0f;
        }
      }
    }
  }
  return mask;
}

HalfAgreement halfAgreement(const cv::Mat& got, const cv::Mat& want) {
  HalfAgreement a;
  if (got.size() != want.size() || got.type() != want.type() || got.depth() != CV_32F) {
    a.ratio = INFINITY;
    return a;
  }
  // Channels become columns, because minMaxLoc with one pair of extremes needs single-channel
  // input.
  const cv::Mat g = got.reshape(1), w = want.reshape(1);
  double lo, hi;
  cv::minMaxLoc(w, &lo, &hi);
  a.scale = std::max(std::abs(lo), std::abs(hi));
  for (int r = 0; r < w.rows; ++r) {
    for (int c = 0; c < w.cols; ++c) {
      const double wv = w.at<float>(r, c), diff = std::abs(g.at<float>(r, c) - wv);
      const double tolerance = std::ldexp(std::abs(wv), -10) + std::ldexp(a.scale, -11);
      // The tolerance is zero only when `want` is all zeros; then any difference counts as
      // infinite.
      const double ratio = tolerance > 0 ? diff / tolerance : (diff > 0 ? INFINITY : 0);
      // NaN fails every comparison, so without this check it would pass unnoticed.
      if (std::isnan(diff)) {
        a.ratio = INFINITY;
        return a;
      }
      a.max_abs = std::max(a.max_abs, diff);
      if (ratio > a.ratio) {
        a.ratio = ratio;
        a.worst_row = r;
        // Back to a pixel column: flattened column 7 of a 3-channel image is pixel 2.
        a.worst_col = c / want.channels();
      }
    }
  }
  return a;
}

}  // namespace tavixsdk::test
