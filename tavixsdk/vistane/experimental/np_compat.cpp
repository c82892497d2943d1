/*
 * Computes evenly spaced values and piecewise-linear interpolation under numpy's rules, and
 * transforms, converts and describes point arrays held in cv::Mat. Both interp overloads check the
 * samples once and then share interpChecked for the lookup. transformPoints relies on pointArity
 * to treat channels and a last axis alike, then walks the values as one flat run; rotationAbout
 * builds a matrix it can apply.
 */
#include "tavixsdk/vistane/experimental/np_compat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavixsdk::vistane::experimental {

std::vector<double> linspace(double start, double stop, long num) {
  if (num < 0) {
    throw std::invalid_argument(fmt::format("Number of samples, {}, must be non-negative.", num));
  }
  std::vector<double> values(static_cast<std::size_t>(num));
  if (num == 0) return values;
  // One sample is handled apart because the step below would divide by zero.
  if (num == 1) {
    values[0] = start;
    return values;
  }
  const double step = (stop - start) / static_cast<double>(num - 1);
  for (long k = 0; k < num; ++k) values[k] = static_cast<double>(k) * step + start;
  // k * step + start may miss stop by a rounding error, so the last value is set outright.
  values.back() = stop;
  return values;
}

std::vector<float> linspace_f32(double start, double stop, long num) {
  const std::vector<double> values = linspace(start, stop, num);
  return {values.begin(), values.end()};
}

namespace {

void checkSamples(std::span<const double> xp, std::span<const double> fp) {
  if (xp.size() != fp.size()) throw std::invalid_argument("fp and xp are not of the same length.");
  if (xp.empty()) throw std::invalid_argument("array of sample points is empty");
}

double interpChecked(double x, std::span<const double> xp, std::span<const double> fp) {
  const std::size_t n = xp.size();
  if (n == 1) return fp[0];  // numpy's single-sample case: every x, NaN included, gives fp[0]
  // NaN must leave before the search, where every comparison with it would be false.
  if (std::isnan(x)) return x;
  if (x < xp[0]) return fp[0];
  if (x > xp[n - 1]) return fp[n - 1];
  // The last sample whose x does not exceed the value, so equal x's give the last one.
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
  // The first test keeps j + 1 inside the arrays; the second returns the sample itself, free of
  // rounding.
  if (j == n - 1 || xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double value = slope * (x - xp[j]) + fp[j];
  // With xp[j] at minus infinity the slope is 0 and 0 times infinity is NaN, yet the right end
  // gives fp[j + 1]. Two equal infinite fp values make the slope itself NaN, and their common
  // value is returned.
  if (std::isnan(value)) {
    value = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(value) && fp[j] == fp[j + 1]) value = fp[j];
  }
  return value;
}

}  // namespace

double interp(double x, std::span<const double> xp, std::span<const double> fp) {
  checkSamples(xp, fp);
  return interpChecked(x, xp, fp);
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp) {
  checkSamples(xp, fp);
  std::vector<double> values(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) values[i] = interpChecked(x[i], xp, fp);
  return values;
}

// A 5 x 1 matrix of two channels and a 5 x 2 matrix of one channel both give 2. A default Mat has
// no dimensions, hence no last size to read.
int pointArity(const cv::Mat& points) {
  if (points.channels() > 1) return points.channels();
  if (points.dims == 0) return 0;
  return points.size[points.dims - 1];
}

cv::Matx33d rotationAbout(double x, double y, double theta_deg) {
  const double theta = theta_deg * std::numbers::pi / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  // The last column keeps (x, y) fixed. For 90 degrees about (1, 0) it is (1, -1), up to rounding,
  // and the point (2, 0) goes to (1, 1).
  return {c, -s, x - x * c + y * s,  //
          s, c,  y - x * s - y * c,  //
          0, 0,  1};
}

cv::Mat transformPoints(const cv::Mat& points, const cv::Matx33d& m) {
  const int arity = pointArity(points);
  if (arity != 3 && arity != 2) {
    throw std::invalid_argument("Invalid shape of points, should be (..., 3) or (..., 2)");
  }
  cv::Mat result;
  points.convertTo(result, CV_MAKETYPE(CV_64F, points.channels()));
  if (!result.isContinuous()) result = result.clone();
  double* p = result.ptr<double>();
  const std::size_t values = result.total() * static_cast<std::size_t>(result.channels());
  if (arity == 3) {
    for (std::size_t i = 0; i + 3 <= values; i += 3) {
      // The point is copied out first because the results overwrite it in place, and each output
      // needs the old coordinates.
      const double x = p[i], y = p[i + 1], w = p[i + 2];
      p[i] = m(0, 0) * x + m(0, 1) * y + m(0, 2) * w;
      p[i + 1] = m(1, 0) * x + m(1, 1) * y + m(1, 2) * w;
      p[i + 2] = m(2, 0) * x + m(2, 1) * y + m(2, 2) * w;
    }
  } else {
    for (std::size_t i = 0; i + 2 <= values; i += 2) {
      const double x = p[i], y = p[i + 1];
      p[i] = m(0, 0) * x + m(0, 1) * y + m(0, 2);
      p[i + 1] = m(1, 0) * x + m(1, 1) * y + m(1, 2);
    }
  }
  return result;
}

cv::Mat toPointGrid(const cv::Mat& grid, int depth) {
  cv::Mat out;
  if (grid.dims == 2 && grid.channels() == 2) {
    grid.convertTo(out, CV_MAKETYPE(depth, 2));  // always into a new buffer
  } else if (grid.dims == 3 && grid.channels() == 1 && grid.size[2] == 2) {
    // The header built below assumes values without gaps between rows, so a matrix with gaps is
    // cloned first. dense owns or shares that memory and must live until convertTo has copied it.
    const cv::Mat dense = grid.isContinuous() ? grid : grid.clone();
    const int sizes[] = {grid.size[0], grid.size[1]};
    const cv::Mat pairs(2, sizes, CV_MAKETYPE(grid.depth(), 2), const_cast<uchar*>(dense.data));
    pairs.convertTo(out, CV_MAKETYPE(depth, 2));
  } else {
    throw std::invalid_argument("Expected a rows x cols x 2 point grid");
  }
  return out;
}

std::string shapeText(const cv::Mat& m, const char* sep) {
  std::vector<int> dims(m.size.p, m.size.p + m.dims);
  // A 5 x 1 matrix of three channels reads as (5, 1, 3).
  if (m.channels() > 1) dims.push_back(m.channels());
  if (dims.size() == 1) return fmt::format("({},)", dims[0]);
  return fmt::format("({})", fmt::join(dims, sep));
}

}  // namespace tavixsdk::vistane::experimental
