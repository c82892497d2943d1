#pragma once

// numpy's and Python's rules, in the places where the kit's numeric code and
// records depend on them: evenly spaced values, casts from floating point to
// integers, and point arrays whose last axis holds (x, y) or (x, y, w).

#include <opencv2/core.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/number.h"

namespace tavixsdk::vistane::experimental {

/// `num` evenly spaced values from `start` to `stop`, both included, as
/// numpy's linspace computes them in double precision: value k is
/// start + k * ((stop - start) / (num - 1)), and the last value is `stop`
/// exactly. One value gives `start` alone; zero values give an empty list.
/// \throws std::invalid_argument "Number of samples, <num>, must be
/// non-negative." for a negative count.
TAVIX_EXPORT std::vector<double> linspace(double start, double stop, long num);

/// The same values cast to 32-bit floats afterwards (numpy's linspace with a
/// float32 dtype): the spacing is computed in double precision, never in
/// float.
TAVIX_EXPORT std::vector<float> linspace_f32(double start, double stop, long num);

/// numpy's interp: the piecewise-linear interpolant through (xp, fp) at `x`.
/// `xp` must be increasing (not checked, as numpy does not). Below xp[0] the
/// value is fp[0] and above the last sample fp's last value; where several
/// samples share an x, the last of them gives the value there and starts
/// the next segment. A NaN `x` gives NaN (fp[0] when there is one sample). Where the slope overflows, the
/// value is taken from the segment's right end, as numpy does.
/// \throws std::invalid_argument "array of sample points is empty" or
/// "fp and xp are not of the same length." as numpy's ValueError.
TAVIX_EXPORT double interp(double x, std::span<const double> xp, std::span<const double> fp);

/// interp at every value of `x`.
TAVIX_EXPORT std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                                        std::span<const double> fp);

/// numpy's cast of a float to an integer type, made defined: truncation
/// toward zero after clamping to the type's range; NaN gives 0. For values
/// where numpy's cast is defined (finite, inside the range) the result is
/// numpy's.
template <std::integral T>
T truncSaturate(double v) {
  if (!(v == v)) return T{0};
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

/// Python's int() of a float (the kit's one form, kept with its numbers).
using ::tavixsdk::utils::truncChecked;

/// Python's floor division of integers (rounds toward minus infinity).
constexpr long floorDiv(long a, long b) {
  const long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

/// Length of the last axis of a point array: its channel count when it has
/// several channels, else the size of its last dimension.
TAVIX_EXPORT int pointArity(const cv::Mat& points);

/// The homogeneous matrix that turns points by `theta_deg` degrees about
/// (x, y): rows (c, -s, x - x c + y s), (s, c, y - x s - y c), (0, 0, 1).
TAVIX_EXPORT cv::Matx33d rotationAbout(double x, double y, double theta_deg);

/// Applies the homogeneous 3 x 3 matrix `m` to every point of `points`:
/// (x, y, w) rows become m * (x, y, w) (the translation weighted by w), and
/// (x, y) rows become the linear part times (x, y) plus the translation. The
/// arity-3 test comes first. The result is a new 64-bit float array of the
/// same shape and layout; `points` is not changed.
/// \throws std::invalid_argument "Invalid shape of points, should be (..., 3)
/// or (..., 2)" for another arity.
TAVIX_EXPORT cv::Mat transformPoints(const cv::Mat& points, const cv::Matx33d& m);

/// A grid of points, rows x columns x 2, as a new dense two-channel matrix of
/// element depth `depth` (CV_32F or CV_64F). Accepts a two-channel 2-D matrix
/// of any depth, or a three-dimensional one-channel matrix whose last size is
/// 2.
/// \throws std::invalid_argument "Expected a rows x cols x 2 point grid" otherwise.
TAVIX_EXPORT cv::Mat toPointGrid(const cv::Mat& grid, int depth);

/// A cv::Mat with the value semantics of an array held by a record: a matrix
/// handed in is copied, and copying the holder copies the elements, so no two
/// holders (and no caller) ever share them.
class DeepMat {
 public:
  DeepMat() = default;
  DeepMat(const cv::Mat& m) : m_(m.clone()) {}  // NOLINT: implicit by design
  DeepMat(const DeepMat& other) : m_(other.m_.clone()) {}
  DeepMat(DeepMat&&) noexcept = default;
  DeepMat& operator=(const DeepMat& other) {
    if (this != &other) m_ = other.m_.clone();
    return *this;
  }
  DeepMat& operator=(DeepMat&&) noexcept = default;
  ~DeepMat() = default;

  /// The held matrix; writing into its elements changes this holder only.
  const cv::Mat& mat() const { return m_; }
  cv::Mat& mat() { return m_; }
  operator const cv::Mat&() const { return m_; }  // NOLINT: implicit by design

 private:
  cv::Mat m_;
};

/// numpy's text of an array shape for messages: "(7, 12, 2)" or "(2,)";
/// with `sep` "," the compact form of broadcast errors, "(7,12,2)". Channels
/// count as the last axis when there are several.
TAVIX_EXPORT std::string shapeText(const cv::Mat& m, const char* sep = ", ");

}  // namespace tavixsdk::vistane::experimental
