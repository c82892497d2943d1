/*
 * Reduces depth maps, displacement fields, marker grids and forces to single figures, keeping no
 * state between calls. Array arguments are checked first, and a wrong shape or type throws
 * std::invalid_argument, whereas a figure that is undefined for valid input comes back as an empty
 * optional. Marker grids and node lattices are first converted to one 64-bit two-channel layout,
 * so the loops read a single element type. The contact measurement builds on the bilinear sampler,
 * and the median on the percentile.
 */
#include "tools/evaluate/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavixsdk::evaluate {

namespace {

// The exact type matters because callers read elements with at<float>, which does not convert.
void requireDepthMap(const cv::Mat& depth, const char* what) {
  if (depth.empty() || depth.type() != CV_32FC1 || depth.dims != 2) {
    throw std::invalid_argument(std::string(what) + " must be a float32 H x W map");
  }
}

// A grid as rows x cols of 64-bit (x, y) pairs, from two channels or a
// trailing axis of 2.
cv::Mat pairsOf(const cv::Mat& grid, const char* what) {
  cv::Mat two = grid;
  if (grid.dims == 3 && grid.channels() == 1 && grid.size[2] == 2) {
    // This header shares the grid's memory and copies nothing. The const_cast only satisfies the
    // constructor: convertTo below reads through it and writes to a separate matrix.
    two = cv::Mat(grid.size[0], grid.size[1], CV_MAKETYPE(grid.depth(), 2),
                  const_cast<uchar*>(grid.ptr()));
  } else if (grid.dims != 2 || grid.channels() != 2) {
    throw std::invalid_argument(std::string(what) + " must be rows x cols of (x, y) pairs");
  }
  cv::Mat out;
  two.convertTo(out, CV_64FC2);
  return out;
}

}  // namespace

Peak depthPeak(const cv::Mat& depth) {
  requireDepthMap(depth, "a depth map");
  Peak peak;
  cv::minMaxLoc(depth, nullptr, &peak.value, nullptr, &peak.at);
  return peak;
}

double depthVolume(const cv::Mat& depth, double pixel_mm) {
  requireDepthMap(depth, "a depth map");
  // The area factor is the square of the pixel size: depths summing to 100 mm at 0.1 mm per pixel
  // give 100 * 0.01 = 1 mm^3.
  return cv::sum(depth)[0] * pixel_mm * pixel_mm;
}

cv::Mat nearestCentreLabels(cv::Size size, const std::vector<cv::Point2d>& centres) {
  if (centres.empty()) throw std::invalid_argument("nearestCentreLabels needs a centre");
  cv::Mat labels(size, CV_32S, cv::Scalar(0));
  // The map is already filled with 0, the only label a single centre can give.
  if (centres.size() == 1) return labels;
  for (int y = 0; y < size.height; ++y) {
    auto* row = labels.ptr<int>(y);
    for (int x = 0; x < size.width; ++x) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < centres.size(); ++k) {
        const double d = std::hypot(x - centres[k].x, y - centres[k].y);
        // The strict comparison settles ties: with centres at x = 0 and x = 4 on one row, the
        // pixel at x = 2 is 2 away from both and keeps label 0.
        if (d < best) {
          best = d;
          row[x] = static_cast<int>(k);
        }
      }
    }
  }
  return labels;
}

std::optional<cv::Point2d> depthCentroid(const cv::Mat& depth, const cv::Mat& labels, int label,
                                         double share) {
  requireDepthMap(depth, "a depth map");
  if (!labels.empty() && (labels.size() != depth.size() || labels.type() != CV_32S)) {
    throw std::invalid_argument("the labels must be a CV_32S map of the depth's size");
  }
  // With an empty label map every pixel is inside and `label` is ignored.
  auto inside = [&](int y, int x) { return labels.empty() || labels.at<int>(y, x) == label; };
  double top = 0;
  for (int y = 0; y < depth.rows; ++y) {
    for (int x = 0; x < depth.cols; ++x) {
      if (inside(y, x)) top = std::max(top, static_cast<double>(depth.at<float>(y, x)));
    }
  }
  // `top` starts at 0, so a region of only zero or negative depths, or a label no pixel has, ends
  // here. Past this point, a share between 0 and 1 lets the deepest pixel itself pass the
  // threshold, which keeps the divisor sw above zero.
  if (!(top > 0)) return std::nullopt;
  const double floor = share * top;
  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < depth.rows; ++y) {
    for (int x = 0; x < depth.cols; ++x) {
      const double d = depth.at<float>(y, x);
      // Depths 1, 2 and 4 at x = 0, 1 and 2 with share 0.5 give a floor of 2. The first is dropped
      // and x becomes (2 * 1 + 4 * 2) / 6 = 1.67.
      if (!inside(y, x) || d < floor) continue;
      sw += d;
      sx += d * x;
      sy += d * y;
    }
  }
  return cv::Point2d(sx / sw, sy / sw);
}

cv::Vec2d sampleBilinear(const cv::Mat& field, cv::Point2d p) {
  if (field.empty() || field.depth() != CV_32F || field.channels() > 2 || field.dims != 2) {
    throw std::invalid_argument("a sampled field must be float32 with one or two channels");
  }
  const double x = std::clamp(p.x, 0.0, field.cols - 1.0);
  const double y = std::clamp(p.y, 0.0, field.rows - 1.0);
  const int x0 = std::min(static_cast<int>(x), field.cols - 1);
  const int y0 = std::min(static_cast<int>(y), field.rows - 1);
  // On the last column or row the second neighbour collapses onto the first. In a map 4 wide, x =
  // 3.7 is clamped to 3, so x0 = x1 = 3 and fx = 0, and no read passes the edge.
  const int x1 = std::min(x0 + 1, field.cols - 1), y1 = std::min(y0 + 1, field.rows - 1);
  const double fx = x - x0, fy = y - y0;
  // A one-channel field fills only the first component; the second stays 0.
  cv::Vec2d out(0, 0);
  for (int c = 0; c < field.channels(); ++c) {
    auto at = [&](int yy, int xx) {
      return static_cast<double>(field.ptr<float>(yy)[xx * field.channels() + c]);
    };
    out[c] = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
             fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
  }
  return out;
}

std::optional<ShiftUnderContact> shiftUnderContact(const MarkerGrid& grid, const cv::Mat& true_depth,
                                                   const cv::Mat& true_displacement,
                                                   const std::vector<cv::Point2d>& centres,
                                                   const std::vector<double>& contact_depth_mm,
                                                   std::size_t k) {
  requireDepthMap(true_depth, "the true depth");
  if (true_displacement.type() != CV_32FC2 || true_displacement.size() != true_depth.size()) {
    throw std::invalid_argument("the true displacement must be float32 H x W x 2 of the depth's size");
  }
  if (k >= centres.size() || centres.size() != contact_depth_mm.size()) {
    throw std::invalid_argument("one depth per contact centre, and k among them");
  }
  const cv::Mat now = pairsOf(grid.current, "Marker2D");
  const cv::Mat rest = pairsOf(grid.rest, "Marker2DInit");
  if (now.size() != rest.size()) throw std::invalid_argument("Marker2D and Marker2DInit differ in shape");

  ShiftUnderContact out;
  const cv::Vec2d s = grid.to_rectified;
  for (int r = 0; r < rest.rows; ++r) {
    for (int c = 0; c < rest.cols; ++c) {
      // Grid units become rectified pixels before any lookup, since the truth maps are indexed in
      // that frame.
      const cv::Vec2d at_rest = rest.at<cv::Vec2d>(r, c).mul(s);
      const cv::Vec2d moved = sampleBilinear(true_displacement, {at_rest[0], at_rest[1]});
      // The displacement is read at the rest position, but the region and depth tests below use
      // the moved position p, because the depth map shows the gel as it is now.
      const cv::Point2d p(at_rest[0] + moved[0], at_rest[1] + moved[1]);
      std::size_t nearest = 0;
      for (std::size_t j = 1; j < centres.size(); ++j) {
        // Ties go to the lower index, the same rule as in nearestCentreLabels, so a node counts
        // for one contact only.
        if (std::hypot(p.x - centres[j].x, p.y - centres[j].y) <
            std::hypot(p.x - centres[nearest].x, p.y - centres[nearest].y)) {
          nearest = j;
        }
      }
      if (nearest != k) continue;
      // For a contact 2 mm deep, a node needs a true depth of at least 1 mm at its moved position.
      if (sampleBilinear(true_depth, p)[0] < 0.5 * contact_depth_mm[k]) continue;
      ++out.nodes;
      out.measured += (now.at<cv::Vec2d>(r, c) - rest.at<cv::Vec2d>(r, c)).mul(s);
      out.truth += moved;
    }
  }
  // Returning here also keeps the two means below from dividing by zero.
  if (out.nodes == 0) return std::nullopt;
  out.measured /= out.nodes;
  out.truth /= out.nodes;
  return out;
}

LocalForce inLocalFrame(const cv::Vec3d& force, const cv::Vec3d& normal) {
  const double length = cv::norm(normal);
  // The negated test rejects a NaN length as well as zero.
  if (!(length > 0)) throw std::invalid_argument("the local normal has no length");
  const cv::Vec3d n = normal / length;
  const double along = force.dot(n);
  // Force (0, 3, 4) with normal (0, 0, 2) gives n = (0, 0, 1), a normal part of 4 and a lateral
  // part of 3. A force against the normal gives a negative first value; the second is a length and
  // has no sign.
  return {along, cv::norm(force - along * n)};
}

cv::Point2d forceModelPosition(cv::Point2d image_px, cv::Size depth_size, cv::Size grid_size) {
  const double w = depth_size.width, h = depth_size.height;
  // For a 100 x 50 map and a 10 x 5 grid, pixel (0, 25) maps to (9.9, 2.5) and pixel (99, 25) to
  // (0, 2.5). Holding w and h as doubles keeps the divisions from truncating.
  return {(w - 1 - image_px.x) * grid_size.width / w, image_px.y * grid_size.height / h};
}

cv::Point nearestNode(const cv::Mat& node_uv, cv::Point2d uv) {
  const cv::Mat nodes = pairsOf(node_uv, "the node lattice");
  if (nodes.empty()) throw std::invalid_argument("the node lattice is empty");
  cv::Point best;
  double best_d = std::numeric_limits<double>::infinity();
  for (int r = 0; r < nodes.rows; ++r) {
    for (int c = 0; c < nodes.cols; ++c) {
      const cv::Vec2d n = nodes.at<cv::Vec2d>(r, c);
      const double d = std::hypot(n[0] - uv.x, n[1] - uv.y);
      if (d < best_d) {
        best_d = d;
        // The point is (column, row), the reverse of the (r, c) order used to index the matrix.
        best = {c, r};
      }
    }
  }
  return best;
}

// Takes its own copy because it sorts the values.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) throw std::invalid_argument("percentile of no value");
  if (!(q >= 0 && q <= 100)) throw std::invalid_argument("percentile outside 0..100");
  std::sort(values.begin(), values.end());
  const double at = q / 100.0 * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  // At q = 100 `lo` is already the last index, so `hi` is held there.
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const double fraction = at - static_cast<double>(lo);
  // On an order statistic, or between equal ones, that value: an infinite
  // one stays infinite instead of becoming inf - inf.
  if (fraction == 0 || values[hi] == values[lo]) return values[lo];
  // For 10, 20, 30, 40 and q = 25, `at` is 0.75, so the result is 10 + 0.75 * (20 - 10) = 17.5.
  return values[lo] + fraction * (values[hi] - values[lo]);
}

double median(std::vector<double> values) { return percentile(std::move(values), 50); }

std::optional<double> relativeSpread(const std::vector<double>& values) {
  if (values.size() < 2) return std::nullopt;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  // A negative mean gives no result either, so a returned spread is never negative.
  if (!(mean > 0)) return std::nullopt;
  double var = 0;
  for (double v : values) var += (v - mean) * (v - mean);
  // Values 1 and 3 have mean 2 and squared deviations summing to 2, so the result is sqrt(2 / 2) /
  // 2 = 0.5.
  return std::sqrt(var / static_cast<double>(values.size())) / mean;
}

}  // namespace tavixsdk::evaluate
