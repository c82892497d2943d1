/*
 * Works out four corner indices and four weights per target once, then applies them to field
 * arrays. The constructor validates the axes and the layout of the targets, finds each target's
 * cell and fills two arrays of the same layout, which interp reads without changing. Both these
 * arrays and the results come from shaped, so the layout flag and the leading extents must be set
 * before its first call.
 */
#include "tavixsdk/vistane/functions/grid_interpolator.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tavixsdk/vistane/detail/pyrepr.h"

namespace tavixsdk::vistane {
namespace {

// Flattens an axis of any layout into 32-bit floats. The order is tested after the conversion, so
// two 64-bit values that round to the same float are rejected as equal; a NaN fails the comparison
// too.
std::vector<float> axisValues(cv::InputArray axis, const char* name) {
  cv::Mat values;
  axis.getMat().convertTo(values, CV_32F);
  values = values.reshape(1, 1).clone();
  std::vector<float> out(values.begin<float>(), values.end<float>());
  bool increasing = out.size() >= 2;
  for (std::size_t i = 1; increasing && i < out.size(); ++i) increasing = out[i - 1] < out[i];
  if (!increasing) {
    throw std::invalid_argument(std::string(name) +
                                " must hold at least two strictly increasing values");
  }
  return out;
}

// The cell of a coordinate: the count of axis values <= v, minus one, kept
// inside 0 .. n - 2.
int cellOf(const std::vector<float>& axis, float v) {
  // With the axis 0, 10, 20: v = 10 counts 2 and gives cell 1; v = 20 counts 3 and is held at cell
  // 1; v = -5 counts 0 and is held at cell 0. The upper bound needs the two values axisValues
  // insists on.
  const auto count = std::upper_bound(axis.begin(), axis.end(), v) - axis.begin();
  return static_cast<int>(std::clamp<std::ptrdiff_t>(count - 1, 0, std::ssize(axis) - 2));
}

// Channels count as a last extent, so a 35 x 20 array with 3 channels and a 35 x 20 x 3 array both
// read as 35, 20, 3.
std::vector<int> extentsOf(const cv::Mat& m) {
  std::vector<int> shape(m.size.p, m.size.p + m.dims);
  if (m.channels() > 1) shape.push_back(m.channels());
  return shape;
}

}  // namespace

GridInterpolator::GridInterpolator(cv::InputArray src_grid_x, cv::InputArray src_grid_y,
                                   cv::InputArray dst_pos) {
  const cv::Mat pos = dst_pos.getMat();
  channel_form_ = pos.dims > 0 && pos.channels() == 2;
  if (!channel_form_ && !(pos.dims > 0 && pos.channels() == 1 && pos.size[pos.dims - 1] == 2)) {
    throw std::invalid_argument("The last dimension of dst_pos must be 2");
  }
  const std::vector<float> gx = axisValues(src_grid_x, "src_grid_x");
  const std::vector<float> gy = axisValues(src_grid_y, "src_grid_y");
  n_row_src_ = static_cast<int>(gy.size());
  n_col_src_ = static_cast<int>(gx.size());
  dst_shape_ = extentsOf(pos);
  leading_ = channel_form_ ? std::vector<int>(pos.size.p, pos.size.p + pos.dims)
                           : std::vector<int>(pos.size.p, pos.size.p + pos.dims - 1);

  cv::Mat xy;
  pos.convertTo(xy, CV_32F);
  if (!xy.isContinuous()) xy = xy.clone();
  const float* p = xy.ptr<float>();
  // Both layouts hold x, y, x, y in memory: 5 x 2 with one channel and 5 x 1 with two channels
  // each hold 10 floats, so 5 targets.
  const std::size_t targets = xy.total() * static_cast<std::size_t>(xy.channels()) / 2;

  dst_relate_idx_ = shaped(CV_32S, 4);
  dst_weights_ = shaped(CV_32F, 4);
  auto* idx = dst_relate_idx_.ptr<std::int32_t>();
  auto* w = dst_weights_.ptr<float>();
  for (std::size_t t = 0; t < targets; ++t) {
    const float x = p[2 * t];
    const float y = p[2 * t + 1];
    const int ix = cellOf(gx, x);
    const int iy = cellOf(gy, y);
    // With 20 columns, iy = 2 and ix = 3 give 43, 44, 63 and 64.
    idx[4 * t + 0] = iy * n_col_src_ + ix;
    idx[4 * t + 1] = iy * n_col_src_ + ix + 1;
    idx[4 * t + 2] = (iy + 1) * n_col_src_ + ix;
    idx[4 * t + 3] = (iy + 1) * n_col_src_ + ix + 1;
    // Each corner is weighted by the area of the rectangle opposite it. In a cell from 0 to 10 on
    // both axes, x = 2 and y = 5 give 0.4, 0.1, 0.4, 0.1. Outside the cell one distance turns
    // negative, while the weights still add up to one apart from rounding.
    const float u1 = x - gx[ix];
    const float u2 = gx[ix + 1] - x;
    const float v1 = y - gy[iy];
    const float v2 = gy[iy + 1] - y;
    const float denominator = (gx[ix + 1] - gx[ix]) * (gy[iy + 1] - gy[iy]);
    w[4 * t + 0] = u2 * v2 / denominator;
    w[4 * t + 1] = u1 * v2 / denominator;
    w[4 * t + 2] = u2 * v1 / denominator;
    w[4 * t + 3] = u1 * v1 / denominator;
  }
}

cv::Mat GridInterpolator::shaped(int depth, int components) const {
  if (channel_form_) {
    // CV_MAKETYPE keeps only the low bits of the channel count, so a larger count would silently
    // yield another type.
    if (components > CV_CN_MAX) {
      throw std::invalid_argument("too many components for a channel array: " +
                                  std::to_string(components));
    }
    return cv::Mat(static_cast<int>(leading_.size()), leading_.data(),
                   CV_MAKETYPE(depth, components));
  }
  std::vector<int> shape = leading_;
  shape.push_back(components);
  return cv::Mat(static_cast<int>(shape.size()), shape.data(), depth);
}

cv::Mat GridInterpolator::interp(cv::InputArray src_data) const {
  const cv::Mat data = src_data.getMat();
  const std::vector<int> shape = extentsOf(data);
  if (shape.size() < 2 || shape[0] != n_row_src_ || shape[1] != n_col_src_) {
    throw std::invalid_argument("The shape of src_data " + detail::tupleText(shape) +
                                " must be equal to src_grid " +
                                detail::tupleText({n_row_src_, n_col_src_}));
  }
  // A plain two-extent array has one component per node; otherwise the last extent is m.
  const int m = shape.size() == 2 ? 1 : shape.back();
  if (m < 1) throw std::invalid_argument("src_data holds no component per node");
  const std::size_t nodes = static_cast<std::size_t>(n_row_src_) * n_col_src_;
  const std::size_t values = data.total() * static_cast<std::size_t>(data.channels());
  // Catches additional middle extents: 35 x 20 x 4 with 2 channels passes the test above with m =
  // 2, but holds 5600 values instead of 1400.
  if (values != nodes * static_cast<std::size_t>(m)) {
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(values) +
                                " into shape " + detail::tupleText({static_cast<int>(nodes), m}));
  }
  // numpy's promotion of the data type with the 32-bit weights.
  const int d = data.depth();
  const bool wide = d == CV_64F || d == CV_32S;

  cv::Mat result = shaped(wide ? CV_64F : CV_32F, m);
  const std::size_t targets = dst_relate_idx_.total() * dst_relate_idx_.channels() / 4;
  const auto* idx = dst_relate_idx_.ptr<std::int32_t>();
  const auto* w = dst_weights_.ptr<float>();
  // The null pointer argument only carries the element type F; it is never read. Sums are formed
  // in F, so the wide case accumulates in 64 bits.
  auto run = [&]<typename F>(F*) {
    cv::Mat src;
    data.convertTo(src, CV_MAKETYPE(cv::DataType<F>::depth, data.channels()));
    if (!src.isContinuous()) src = src.clone();
    const F* s = src.ptr<F>();
    F* out = result.ptr<F>();
    for (std::size_t t = 0; t < targets; ++t) {
      for (int j = 0; j < m; ++j) {
        F sum = 0;
        for (int c = 0; c < 4; ++c) {
          sum += static_cast<F>(w[4 * t + c]) *
                 s[static_cast<std::size_t>(idx[4 * t + c]) * static_cast<std::size_t>(m) +
                   static_cast<std::size_t>(j)];
        }
        out[t * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)] = sum;
      }
    }
  };
  if (wide) {
    run(static_cast<double*>(nullptr));
  } else {
    run(static_cast<float*>(nullptr));
  }
  return result;
}

}  // namespace tavixsdk::vistane
