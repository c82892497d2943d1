/*
 * Keeps an exponentially smoothed value that may be a number or an array. Filter::update passes
 * the kept and new values to blend, which handles two numbers itself and otherwise checks shapes,
 * picks a float width with blendDepth and runs blendArrays in that width. The result replaces the
 * kept value only after blending succeeds.
 */
#include "tavixsdk/vistane/functions/filter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/vistane/detail/pyrepr.h"

namespace tavixsdk::vistane {
namespace {

// Channels count as a last dimension: a 480x640 image with 3 channels gives {480, 640, 3}.
std::vector<int> shapeOf(const cv::Mat& m) {
  std::vector<int> shape(m.size.p, m.size.p + m.dims);
  if (m.channels() > 1) shape.push_back(m.channels());
  return shape;
}

// 32-bit float arrays keep their precision; integer and 64-bit arrays blend in
// 64-bit.
int blendDepth(const FilterValue& a, const FilterValue& b) {
  // Plain numbers never widen the result. One 8-bit array beside a 32-bit float one does, and the
  // kept array then stays 64-bit on later updates.
  bool wide = false;
  for (const FilterValue* v : {&a, &b}) {
    if (const auto* m = std::get_if<cv::Mat>(v);
        m && m->depth() != CV_32F && m->depth() != CV_16F) {
      wide = true;
    }
  }
  return wide ? CV_64F : CV_32F;
}

template <typename F>
cv::Mat blendArrays(const FilterValue& kept, const FilterValue& fresh, double alpha,
                    const cv::Mat& like, int depth) {
  const F keep_factor = static_cast<F>(1.0 - alpha);
  const F new_factor = static_cast<F>(alpha);
  auto asArray = [&](const FilterValue& v) {
    cv::Mat out;
    if (const auto* m = std::get_if<cv::Mat>(&v)) {
      m->convertTo(out, CV_MAKETYPE(depth, m->channels()));
      // The loop below reads through one flat pointer, which needs rows without gaps.
      if (!out.isContinuous()) out = out.clone();
    }
    return out;
  };
  const bool kept_is_array = std::holds_alternative<cv::Mat>(kept);
  const bool fresh_is_array = std::holds_alternative<cv::Mat>(fresh);
  const cv::Mat a = asArray(kept);
  const cv::Mat b = asArray(fresh);
  cv::Mat out(like.dims, like.size.p, CV_MAKETYPE(depth, like.channels()));
  const std::size_t n = out.total() * static_cast<std::size_t>(out.channels());
  const F* pa = kept_is_array ? a.ptr<F>() : nullptr;
  const F* pb = fresh_is_array ? b.ptr<F>() : nullptr;
  const F sa = kept_is_array ? F{} : static_cast<F>(std::get<double>(kept));
  const F sb = fresh_is_array ? F{} : static_cast<F>(std::get<double>(fresh));
  F* po = out.ptr<F>();
  for (std::size_t i = 0; i < n; ++i) {
    po[i] = keep_factor * (pa ? pa[i] : sa) + new_factor * (pb ? pb[i] : sb);
  }
  return out;
}

FilterValue blend(const FilterValue& kept, const FilterValue& fresh, double alpha) {
  const auto* ka = std::get_if<cv::Mat>(&kept);
  const auto* fa = std::get_if<cv::Mat>(&fresh);
  if (!ka && !fa) return (1.0 - alpha) * std::get<double>(kept) + alpha * std::get<double>(fresh);
  if (ka && fa && shapeOf(*ka) != shapeOf(*fa)) {
    throw std::invalid_argument("operands could not be broadcast together with shapes " +
                                detail::tupleText(shapeOf(*ka)) + " " +
                                detail::tupleText(shapeOf(*fa)));
  }
  const cv::Mat& like = ka ? *ka : *fa;
  const int depth = blendDepth(kept, fresh);
  if (depth == CV_32F) return blendArrays<float>(kept, fresh, alpha, like, depth);
  return blendArrays<double>(kept, fresh, alpha, like, depth);
}

}  // namespace

Filter::Filter(std::optional<FilterValue> data, double alpha)
    : _data(std::move(data)), _alpha(alpha) {}

void Filter::update(const FilterValue& new_data) {
  if (!_data) _data = new_data;
  // Runs for the first value too, which converts an array to its float depth and gives the filter
  // storage of its own. With alpha 0.2, a first 10 stays 10 and a following 20 gives 0.8 * 10 +
  // 0.2 * 20 = 12.
  _data = blend(*_data, new_data, _alpha);
}

// A copied cv::Mat shares its elements, so writing into the result also changes the kept value
// until the next update replaces it.
FilterValue Filter::data() const { return _data ? *_data : FilterValue(0.0); }

}  // namespace tavixsdk::vistane
