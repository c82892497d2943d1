/*
 * Turns marker flow fields into pixel positions and draws marker geometry on images. FlowTracker
 * builds its initial grid once in the constructor; update and set_grid_curr each finish a complete
 * new grid before publishing it through grid_curr_, so a call that throws leaves the previous grid
 * in place. Its draw methods paint on a colour copy brought to the tracker's frame size. The free
 * draw_marker and draw_arrow copy the image at its own size, while draw_grid and
 * draw_marker_track_config write into the caller's pixels.
 */
#include "tavixsdk/tavixInfer/markerTracker.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::tavixInfer {

using vistane::experimental::floorDiv;
using vistane::experimental::linspace;
using vistane::experimental::linspace_f32;
using vistane::experimental::shapeText;
using vistane::experimental::truncChecked;
using vistane::experimental::truncSaturate;

namespace {

// Channels are in blue, green, red order, so the colour is yellow on OpenCV's usual BGR images; on
// RGB data it would show as cyan.
const cv::Scalar kMarkYellow(3, 253, 253);

// The values of `grid` in row-major order as (x, y) points, each coordinate
// truncated toward zero as Python's int() does.
std::vector<cv::Point> pointPairs(const cv::Mat& grid) {
  // Values pair up by position alone, whatever the rows and channels, so the grid must hold
  // exactly two values per point: 26 x 14 with two channels and 364 x 2 with one both give 728
  // values and 364 points.
  cv::Mat values;
  grid.convertTo(values, CV_MAKETYPE(CV_64F, std::max(grid.channels(), 1)));
  // One pointer walks all the values below, which needs rows without gaps between them.
  if (!values.isContinuous()) values = values.clone();
  const std::size_t count = values.total() * static_cast<std::size_t>(values.channels());
  if (count % 2 != 0) {
    throw std::invalid_argument(
        fmt::format("cannot reshape array of size {} into shape (2)", count));
  }
  const double* v = values.empty() ? nullptr : values.ptr<double>();
  std::vector<cv::Point> points;
  points.reserve(count / 2);
  // The bound is written as k + 1 < count because count - 1 would wrap around for an empty grid.
  for (std::size_t k = 0; k + 1 < count; k += 2) {
    points.emplace_back(truncChecked<int>(v[k]), truncChecked<int>(v[k + 1]));
  }
  return points;
}

// A three-channel copy of a gray image, else a plain copy.
cv::Mat colourCopy(const cv::Mat& img) {
  // Both branches allocate new pixels; the copying draw functions rely on that to leave the
  // caller's image unwritten.
  cv::Mat out;
  if (img.channels() == 1) {
    cv::Mat planes[] = {img, img, img};
    cv::merge(planes, 3, out);
  } else {
    out = img.clone();
  }
  return out;
}

}  // namespace

FlowTracker::FlowTracker(cv::Size grid_coord_size, int border_size)
    : width_(grid_coord_size.width), height_(grid_coord_size.height), border_size_(border_size) {
  if (border_size < 0) throw std::invalid_argument("border_size must not be negative");
  const int rows = grid_shape.first, cols = grid_shape.second;
  // The samples include the dropped border lines. For a width of 400 and a border of 2, 18 samples
  // span 0 to 399 in steps of 23.47; column 0 takes sample 2 (46.94, stored as 46) and column 13
  // takes sample 15 (352.06, stored as 352).
  const std::vector<float> xs = linspace_f32(0, width_ - 1, cols + 2L * border_size);
  const std::vector<float> ys = linspace_f32(0, height_ - 1, rows + 2L * border_size);
  grid_init_.create(rows, cols, CV_32SC2);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      grid_init_.at<cv::Vec2i>(r, c) = {truncSaturate<int>(xs[c + border_size]),
                                        truncSaturate<int>(ys[r + border_size])};
  reset();
}

// The clone gives the published grid its own pixels, so it never shares memory with grid_init_,
// from which update measures.
void FlowTracker::reset() { grid_curr_.store(std::make_shared<cv::Mat>(grid_init_.clone())); }

cv::Mat FlowTracker::update(const cv::Mat& flow, double max_flow) {
  const auto [rows, cols] = grid_shape;
  if (flow.channels() != 2) {
    throw std::invalid_argument(
        fmt::format("operands could not be broadcast together with shapes ({},{},2) ({},{},{}) ",
                    rows, cols, rows, cols, flow.channels()));
  }
  cv::Mat field = flow;
  // The loop reads elements as Vec2f or Vec2d only, so any other depth becomes 32-bit float first.
  if (flow.depth() != CV_32F && flow.depth() != CV_64F) flow.convertTo(field, CV_32FC2);
  cv::Mat small;
  // Resizing changes where the field is sampled, not its values, so displacements stay in units of
  // max_flow whatever the field's size.
  cv::resize(field, small, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
  cv::Mat grid(rows, cols, CV_32SC2);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Each move starts from the initial grid, not the current one, so errors don't add up over
      // frames. With init 46 and max_flow 60, a flow of 0.5 gives 76 and a flow of -0.33 gives
      // -19.8, truncated to -19, hence 27.
      const cv::Vec2i init = grid_init_.at<cv::Vec2i>(r, c);
      for (int ch = 0; ch < 2; ++ch) {
        // Scaled in the field's own type, then truncated; a non-finite
        // displacement moves nothing.
        const double scaled =
            small.depth() == CV_32F
                ? static_cast<double>(small.at<cv::Vec2f>(r, c)[ch] * static_cast<float>(max_flow))
                : small.at<cv::Vec2d>(r, c)[ch] * max_flow;
        // The 64-bit type lets init + move exceed the int range without overflow before it is
        // saturated.
        const std::int64_t move = std::isfinite(scaled) ? truncSaturate<int>(scaled) : 0;
        grid.at<cv::Vec2i>(r, c)[ch] = truncSaturate<int>(static_cast<double>(init[ch] + move));
      }
    }
  }
  grid_curr_.store(std::make_shared<cv::Mat>(grid));
  return grid;
}

void FlowTracker::set_grid_curr(const cv::Mat& grid) {
  const auto [rows, cols] = grid_shape;
  const cv::Mat g = vistane::experimental::toPointGrid(grid, CV_64F);
  if (g.rows != rows || g.cols != cols) {
    throw std::invalid_argument("The current grid must be 26 x 14 points, got " + shapeText(g));
  }
  cv::Mat fresh(rows, cols, CV_32SC2);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const cv::Vec2d p = g.at<cv::Vec2d>(r, c);
      // NaN has no integer value, so it is refused before the conversion. Points go into fresh, so
      // a NaN found midway leaves the current grid as it was.
      if (std::isnan(p[0]) || std::isnan(p[1])) {
        throw std::invalid_argument("cannot convert float NaN to integer");
      }
      fresh.at<cv::Vec2i>(r, c) = {truncSaturate<int>(p[0]), truncSaturate<int>(p[1])};
    }
  grid_curr_.store(std::make_shared<cv::Mat>(std::move(fresh)));
}

cv::Mat FlowTracker::prepared(const cv::Mat& img) const {
  cv::Mat out = colourCopy(img);
  if (out.cols != width_ || out.rows != height_) {
    cv::resize(out, out, cv::Size(width_, height_));
  }
  return out;
}

cv::Mat FlowTracker::draw_marker(const cv::Mat& img, const cv::Mat& grid, const cv::Scalar& color,
                                 int radius, int thickness) const {
  // Points are taken in the grid coordinate frame and are not rescaled when the image is.
  const std::vector<cv::Point> points = pointPairs(grid);
  cv::Mat out = prepared(img);
  for (const cv::Point& p : points) cv::circle(out, p, radius, color, thickness, cv::LINE_AA);
  return out;
}

cv::Mat FlowTracker::draw_move(const cv::Mat& img, double alpha, bool draw_arrow,
                               bool show_text) const {
  cv::Mat out = prepared(img);
  // The unmarked copy must be made before the first circle, since blending needs both versions; at
  // alpha 0.8 a mark of 253 over 0 becomes 202.
  const cv::Mat base = alpha < 1 ? out.clone() : cv::Mat();
  // The grid is fetched once, so all marks belong to the same update even if another thread stores
  // a new grid meanwhile.
  const cv::Mat curr = grid_curr();
  const auto [rows, cols] = grid_shape;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const cv::Point p(curr.at<cv::Vec2i>(i, j));
      const cv::Point start(grid_init_.at<cv::Vec2i>(i, j));
      cv::circle(out, p, 2, kMarkYellow, 2, cv::LINE_AA);
      if (show_text) {
        cv::putText(out, fmt::format("{},{}", i, j), {p.x, p.y + 30}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    kMarkYellow, 1);
      }
      if (draw_arrow) {
        double length = cv::norm(start - p);
        // Coordinates are integers, so the length is either 0 or at least 1; the floor only serves
        // markers that have not moved and prevents a division by zero.
        if (length <= 0.1) length = 0.1;
        // OpenCV's tip length is a fraction of the arrow: 3 pixels each.
        cv::arrowedLine(out, start, p, kMarkYellow, 2, cv::LINE_AA, 0, 0.3 / length * 10);
      }
    }
  }
  if (alpha < 1) {
    cv::Mat blended;
    cv::addWeighted(out, alpha, base, 1 - alpha, 0, blended);
    return blended;
  }
  return out;
}

cv::Mat draw_marker(const cv::Mat& img, const cv::Mat& grid, const cv::Scalar& color, int radius,
                    int thickness) {
  const std::vector<cv::Point> points = pointPairs(grid);
  cv::Mat out = colourCopy(img);
  for (const cv::Point& p : points) cv::circle(out, p, radius, color, thickness, cv::LINE_AA);
  return out;
}

cv::Mat draw_arrow(const cv::Mat& img, const cv::Mat& start_grid, const cv::Mat& end_grid,
                   const cv::Scalar& color, bool draw_start) {
  const std::vector<cv::Point> starts = pointPairs(start_grid);
  const std::vector<cv::Point> ends = pointPairs(end_grid);
  // Checked before drawing; the index reported is that of the first start point without an end
  // point.
  if (ends.size() < starts.size()) {
    throw std::out_of_range(
        fmt::format("index {} is out of bounds for axis 0 with size {}", ends.size(), ends.size()));
  }
  cv::Mat out = colourCopy(img);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (draw_start) cv::circle(out, starts[i], 2, cv::Scalar(0, 220, 220), 2);
    cv::arrowedLine(out, starts[i], ends[i], color, 2, cv::LINE_AA, 0, 0.2);
  }
  return out;
}

cv::Mat draw_grid(cv::InputOutputArray img, int grid_cnt) {
  if (grid_cnt < 0) throw std::invalid_argument("grid_cnt must not be negative");
  // The header shares the caller's pixels, so the lines appear in the caller's image.
  cv::Mat m = img.getMat();
  if (grid_cnt == 0) return m;
  const int h = m.rows, w = m.cols;
  const double dx = static_cast<double>(w) / (grid_cnt + 1);
  const double dy = static_cast<double>(h) / (grid_cnt + 1);
  const cv::Scalar white(255, 255, 255);
  for (int i = 1; i <= grid_cnt; ++i) {
    // Positions come from a product rather than a running sum, so rounding doesn't build up: width
    // 400 with 2 lines gives 133 and 266.
    const int x = static_cast<int>(i * dx);
    cv::line(m, {x, 0}, {x, h}, white, 1);
  }
  for (int i = 1; i <= grid_cnt; ++i) {
    const int y = static_cast<int>(i * dy);
    cv::line(m, {0, y}, {w, y}, white, 1);
  }
  return m;
}

cv::Mat draw_marker_track_config(cv::InputOutputArray img, int row, int col, double x0, double y0,
                                 double dx, double dy, int win_size) {
  // The last centre is x0 + dx * (col - 1), so 9 columns from 27 with pitch 43 end at 371. Both
  // axes are converted to integers before drawing starts, so a failed conversion leaves the image
  // untouched.
  const std::vector<double> xs = linspace(x0, x0 + dx * (col - 1), col);
  const std::vector<double> ys = linspace(y0, y0 + dy * (row - 1), row);
  std::vector<int> cx, cy;
  for (const double x : xs) cx.push_back(truncChecked<int>(x));
  for (const double y : ys) cy.push_back(truncChecked<int>(y));
  cv::Mat m = img.getMat();
  const int radius = static_cast<int>(floorDiv(win_size, 2));
  for (const int y : cy) {
    for (const int x : cx) {
      cv::ellipse(m, {x, y}, {3, 3}, 0, 0, 360, cv::Scalar(3, 3, 253), -1);
      cv::circle(m, {x, y}, radius, kMarkYellow, 1);
    }
  }
  return m;
}

}  // namespace tavixsdk::tavixInfer
