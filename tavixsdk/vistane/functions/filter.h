#pragma once

// Exponential smoothing of numbers and arrays, and clamping of one number.

#include <optional>
#include <type_traits>
#include <variant>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// What a Filter smooths: a number or an array.
using FilterValue = std::variant<double, cv::Mat>;

/// Smooths a stream of numbers or arrays: each update moves the kept value
/// the fraction `alpha` of the way towards the new value,
/// kept = (1 - alpha) * kept + alpha * new. An empty filter takes its first
/// value as the kept value before blending, so it starts at that value.
///
/// Arrays blend element by element; a number blends with every element of an
/// array (the kept value then becomes an array). Integer arrays give 64-bit
/// float results, 32-bit float arrays stay 32-bit. Every update makes a new
/// array: arrays handed in are never changed. No lock.
class TAVIX_EXPORT Filter {
 public:
  /// `alpha` is used unchanged, also outside 0..1.
  explicit Filter(std::optional<FilterValue> data = std::nullopt, double alpha = 0.2);

  /// Folds `new_data` into the kept value.
  /// \throws std::invalid_argument when two arrays differ in shape or
  /// channels; the kept value is unchanged then (an empty filter keeps the
  /// new value it had stored).
  void update(const FilterValue& new_data);

  /// The kept value; 0 while the filter is empty.
  FilterValue data() const;

  double alpha() const { return _alpha; }

 private:
  std::optional<FilterValue> _data;
  double _alpha;
};

/// `vmin` if val < vmin, else `vmax` if val > vmax, else `val`; the lower
/// bound is tested first and the bounds are not put in order. A value that
/// compares false with both (NaN) comes back unchanged.
template <typename V, typename L, typename U>
std::common_type_t<V, L, U> clip_scalar(V val, L vmin, U vmax) {
  if (val < vmin) return vmin;
  if (val > vmax) return vmax;
  return val;
}

}  // namespace tavixsdk::vistane
