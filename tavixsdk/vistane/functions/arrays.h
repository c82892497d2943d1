#pragma once

// Array clipping, numpy's cast to 8-bit samples, and drawing arrays as text
// tables.

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// Whether clip_array must clip in two steps (minimum, then maximum) to work
/// around a faulty one-step clip of the array facility. The kit's facility has
/// no such fault on any platform.
inline constexpr bool _win32_clip_workaround_needed = false;

/// Clips `arr` element-wise into [vmin, vmax]; either bound may be absent.
/// Only `vmax`: the element-wise minimum with it; only `vmin`: the maximum;
/// neither: an unchanged copy. With both, values below vmin become vmin and
/// then values above vmax become vmax (so vmax wins when vmin > vmax).
///
/// The result is a new array, or `out` itself (sharing its data) when given;
/// `out` may be `arr` to clip in place. Floating arrays keep their type;
/// integer arrays keep theirs when the bounds given are whole numbers inside
/// the type's range, else the result is 64-bit float. Written into `out`, the
/// result is converted to `out`'s type.
/// \throws std::invalid_argument when `out` differs from `arr` in shape or
/// channels.
TAVIX_EXPORT cv::Mat clip_array(const cv::Mat& arr, std::optional<double> vmin,
                                std::optional<double> vmax,
                                std::optional<cv::Mat> out = std::nullopt);

/// numpy's `astype(uint8)` of an array, made defined for every value: a new
/// continuous 8-bit array of the same shape and channels. Integers keep their
/// low 8 bits; a finite float is truncated toward zero and keeps the low 8
/// bits when the result lies in the 32-bit range, and becomes 0 beyond it, as
/// does NaN (300.7 -> 44, -1.5 -> 255, 1e10 -> 0). An 8-bit array is copied.
TAVIX_EXPORT cv::Mat astypeUint8(const cv::Mat& src);

/// Draws a two-dimensional array as a table: white cells with black borders,
/// each element as black text (FONT_HERSHEY_SIMPLEX), on a new one-channel
/// 8-bit image of (h + 10) * rows by cell_width * columns pixels, h being the
/// height of a space at that font scale and thickness. Text wider than its
/// cell is cut at the next cell. A debugging aid.
/// \throws std::invalid_argument "array must be two-dimensional" for an array
/// with more dimensions or channels.
TAVIX_EXPORT cv::Mat draw_array_on_image(const cv::Mat& array, int cell_width = 50,
                                         double font_scale = 0.5, int thickness = 1);
/// The same for a table of texts, one vector per row.
/// \throws std::invalid_argument "array must be two-dimensional" when the rows
/// differ in length.
TAVIX_EXPORT cv::Mat draw_array_on_image(const std::vector<std::vector<std::string>>& array,
                                         int cell_width = 50, double font_scale = 0.5,
                                         int thickness = 1);

namespace detail {
/// clip_array with the two-step path chosen explicitly. When `two_step` and
/// no `out`, the result type depends on `arr` and `vmax` only.
cv::Mat clipArray(const cv::Mat& arr, std::optional<double> vmin, std::optional<double> vmax,
                  std::optional<cv::Mat> out, bool two_step);
}  // namespace detail

}  // namespace tavixsdk::vistane
