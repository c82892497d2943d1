/*
 * Computes vertex normals of triangle and quad meshes, fills a remap field by bilinear
 * interpolation over a marker lattice, and inverts a remap field by scattering. The detail
 * functions bring inputs to plain row layouts and reject unfit shapes and indices, so that the
 * loops can use unchecked pointers. Normals are summed per vertex in 32-bit floats and scaled only
 * once the sums are complete. interp prepares cells and weights per column and per row before
 * filling the pixels in parallel. inverse_map selects a template by the depths of its input and
 * output maps and writes in scan order.
 */
#include "tavixsdk/vistane/experimental/np_kernel.h"

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tavixsdk/vistane/experimental/detail/host_kernels.h"
#include "tavixsdk/vistane/experimental/detail/kernel_math.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::vistane::experimental {

namespace detail {

// Returns N x 3 single-channel rows without gaps, in the input's own depth, which later decides
// between float and double arithmetic. The result may share elements with the caller's matrix, so
// it must only be read.
cv::Mat vertexRows(const cv::Mat& vertices) {
  if (vertices.empty()) return cv::Mat(0, 3, CV_32F);
  const int depth = vertices.depth();
  if (depth != CV_32F && depth != CV_64F) {
    throw std::invalid_argument("vertices must hold 32- or 64-bit floats");
  }
  cv::Mat rows;
  if (vertices.dims == 2 && vertices.channels() == 1 && vertices.cols == 3) {
    rows = vertices;
  } else if (vertices.dims == 2 && vertices.channels() == 3 && vertices.cols == 1) {
    rows = vertices.reshape(1, vertices.rows);
  } else {
    throw std::invalid_argument("vertices must be an N x 3 array, got shape " +
                                shapeText(vertices));
  }
  return rows.isContinuous() ? rows : rows.clone();
}

// Rows may be wider than corners; the surplus entries stay in the result and are ignored by the
// loops, which stop at corners.
cv::Mat indexRows(const cv::Mat& indices, int corners) {
  if (indices.empty()) return cv::Mat(0, corners, CV_32S);
  const int depth = indices.depth();
  if (depth == CV_32F || depth == CV_64F || depth == CV_16F) {
    throw std::invalid_argument("indices must hold integers");
  }
  cv::Mat rows;
  if (indices.dims == 2 && indices.channels() == 1 && indices.cols >= corners) {
    rows = indices;
  } else if (indices.dims == 2 && indices.channels() >= corners && indices.cols == 1) {
    rows = indices.reshape(1, indices.rows);
  } else {
    throw std::invalid_argument(
        fmt::format("indices must be an M x {} array, got shape {}", corners, shapeText(indices)));
  }
  cv::Mat out;
  rows.convertTo(out, CV_32S);
  return out;
}

void checkIndices(const cv::Mat& index_rows, int corners, int n) {
  // The walk goes down one corner column at a time, which decides the index named in the error:
  // for rows (0, 1, 9) and (8, 1, 2) with n = 5 it is 8, not 9.
  for (int c = 0; c < corners; ++c) {
    for (int f = 0; f < index_rows.rows; ++f) {
      const int v = index_rows.at<int>(f, c);
      if (v < 0 || v >= n) {
        throw std::out_of_range(
            fmt::format("index {} is out of bounds for axis 0 with size {}", v, n));
      }
    }
  }
}

void normalizeRowsClamped(cv::Mat& normals) {
  for (int i = 0; i < normals.rows; ++i) {
    float* n = normals.ptr<float>(i);
    float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Sums shorter than 1e-5 are divided by 1 and so keep their value. A vertex that no face uses
    // stays (0, 0, 0) instead of becoming NaN, while (0, 3, 4) becomes (0, 0.6, 0.8).
    if (len < 1e-5f) len = 1.0f;
    n[0] /= len;
    n[1] /= len;
    n[2] /= len;
  }
}

void checkInterpArgs(const cv::Mat& mapxy, const cv::Mat& grid, int col_n, int row_n,
                     double x_interval, double y_interval, bool grid_may_be_larger) {
  if (mapxy.dims != 2 || mapxy.type() != CV_32FC2) {
    throw std::invalid_argument("mapxy must be a height x width x 2 array of 32-bit floats");
  }
  // Every pixel reads node cell and node cell + 1 on both axes, so an axis with a single node has
  // no cell to offer.
  if (col_n < 2 || row_n < 2) {
    throw std::invalid_argument("the lattice needs at least 2 x 2 nodes");
  }
  // axisWeights takes the reciprocal of each spacing, which zero would make infinite.
  if (!std::isfinite(x_interval) || !std::isfinite(y_interval) || x_interval == 0.0 ||
      y_interval == 0.0) {
    throw std::invalid_argument("the lattice spacings must be finite and non-zero");
  }
  // The flag relaxes the match from equal to at least as large; interp passes false and so demands
  // one grid point per lattice node.
  const bool fits = grid_may_be_larger ? (grid.rows >= row_n && grid.cols >= col_n)
                                       : (grid.rows == row_n && grid.cols == col_n);
  if (!fits) {
    throw std::invalid_argument(
        fmt::format("marker_grids of {} x {} points does not match a lattice of {} x {} nodes",
                    grid.rows, grid.cols, row_n, col_n));
  }
}

}  // namespace detail

namespace np_kernel {
namespace {

// numpy's scatter-add into a float32 array: the sum is taken in the wider of
// the two types and stored back as float32.
template <typename T>
void addInto(float* dst, const T* n) {
  for (int k = 0; k < 3; ++k) {
    dst[k] = static_cast<float>(static_cast<T>(dst[k]) + n[k]);
  }
}

// a, b and c are column positions in idx, not vertex numbers, and they fix the order in which the
// corners reach faceNormal. T must match the depth of v. The result has one row per face.
template <typename T>
cv::Mat faceNormals(const cv::Mat& v, const cv::Mat& idx, int a, int b, int c) {
  cv::Mat normals(idx.rows, 3, cv::DataType<T>::type);
  for (int f = 0; f < idx.rows; ++f) {
    const int* row = idx.ptr<int>(f);
    detail::faceNormal(v.ptr<T>(row[a]), v.ptr<T>(row[b]), v.ptr<T>(row[c]), normals.ptr<T>(f));
  }
  return normals;
}

template <typename T>
void triangleSums(const cv::Mat& v, const cv::Mat& idx, cv::Mat& sums) {
  const cv::Mat normal = faceNormals<T>(v, idx, 0, 1, 2);
  // One corner column after the other, as three separate scatter-adds.
  for (int corner = 0; corner < 3; ++corner) {
    // The float sums round after every addition, so swapping these two loops could change the last
    // bits of a normal.
    for (int f = 0; f < idx.rows; ++f) {
      addInto(sums.ptr<float>(idx.at<int>(f, corner)), normal.ptr<T>(f));
    }
  }
}

template <typename T>
void quadSums(const cv::Mat& v, const cv::Mat& idx, cv::Mat& sums) {
  // A quad contributes two triangles, corners 0, 1, 2 and corners 1, 2, 3. Corners 1 and 2 belong
  // to both and receive both normals, while corners 0 and 3 receive one each.
  const cv::Mat normal1 = faceNormals<T>(v, idx, 0, 1, 2);
  const cv::Mat normal2 = faceNormals<T>(v, idx, 1, 2, 3);
  // Each triangle's block of corners is scattered quad by quad, corners in
  // order.
  for (int f = 0; f < idx.rows; ++f) {
    for (int corner = 0; corner < 3; ++corner) {
      addInto(sums.ptr<float>(idx.at<int>(f, corner)), normal1.ptr<T>(f));
    }
  }
  for (int f = 0; f < idx.rows; ++f) {
    for (int corner = 1; corner < 4; ++corner) {
      addInto(sums.ptr<float>(idx.at<int>(f, corner)), normal2.ptr<T>(f));
    }
  }
}

cv::Mat normals(const cv::Mat& vertices, const cv::Mat& indices, int corners) {
  const cv::Mat v = detail::vertexRows(vertices);
  const cv::Mat idx = detail::indexRows(indices, corners);
  // This must precede the sums, which turn indices into row pointers without a check. Faces over
  // an empty vertex list fail here with size 0.
  detail::checkIndices(idx, corners, v.rows);
  // The sums are added to in place, so they must start at zero; they are 32-bit floats even for
  // 64-bit vertices.
  cv::Mat sums = cv::Mat::zeros(v.rows, 3, CV_32F);
  const bool wide = v.depth() == CV_64F;
  // Any value other than 3 takes the quad path, which reads columns 0 to 3, so corners must be 3
  // or 4.
  if (corners == 3) {
    wide ? triangleSums<double>(v, idx, sums) : triangleSums<float>(v, idx, sums);
  } else {
    wide ? quadSums<double>(v, idx, sums) : quadSums<float>(v, idx, sums);
  }
  detail::normalizeRowsClamped(sums);
  return sums;
}

// The cell of every pixel column (or row) and its two weights, in doubles.
struct Axis {
  std::vector<int> cell;
  // w1 is the distance from the lower node to the pixel and w2 the distance from the pixel to the
  // upper node. For pixel 13 in a cell between nodes 10 and 20 they are 3 and 7.
  std::vector<double> w1, w2, node1, node2;
};

Axis axisWeights(int pixels, std::span<const float> nodes, double interval) {
  Axis a;
  a.cell.resize(pixels);
  a.w1.resize(pixels);
  a.w2.resize(pixels);
  a.node1.resize(pixels);
  a.node2.resize(pixels);
  const double first = nodes[0];
  // The interval serves only to pick the cell. The weights come from the node positions
  // themselves, so a cell that is not exactly one interval wide is still weighted by its real
  // width.
  const double reciprocal = 1.0 / interval;
  // The highest cell is two below the node count because node cell + 1 is read too: five nodes
  // make cells 0 to 3.
  const int last = static_cast<int>(nodes.size()) - 2;
  for (int p = 0; p < pixels; ++p) {
    const double pos = p;
    const int cell = detail::cellIndex((pos - first) * reciprocal, last);
    a.cell[p] = cell;
    a.node1[p] = nodes[cell];
    a.node2[p] = nodes[cell + 1];
    a.w1[p] = pos - a.node1[p];
    a.w2[p] = a.node2[p] - pos;
  }
  return a;
}

// Pixel (i, j) of the maps names a target position, and that target cell receives j and i. A mapx
// value of 7.8 and a mapy value of 3.2 at row 2, column 5 write 5 and 2 into row 3, column 7.
// Where several pixels share a cell the last in scan order wins, and cells that no pixel reaches
// keep the caller's values.
template <typename TF, typename TI>
void inverseScatter(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy) {
  const double iw = imapx.cols, ih = imapx.rows;
  for (int i = 0; i < mapx.rows; ++i) {
    const TF* px = mapx.ptr<TF>(i);
    const TF* py = mapy.ptr<TF>(i);
    for (int j = 0; j < mapx.cols; ++j) {
      const double x = px[j], y = py[j];
      // Truncation toward zero keeps (-1, 0) in cell 0; NaN fails the test.
      if (!(x > -1.0 && x < iw && y > -1.0 && y < ih)) continue;
      // The range test has to come before these casts, since converting a double that does not fit
      // an int is undefined.
      const int cx = static_cast<int>(x), cy = static_cast<int>(y);
      imapx.at<TI>(cy, cx) = static_cast<TI>(j);
      imapy.at<TI>(cy, cx) = static_cast<TI>(i);
    }
  }
}

template <typename TF>
void inverseScatterInto(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy) {
  if (imapx.depth() == CV_64F) {
    inverseScatter<TF, double>(mapx, mapy, imapx, imapy);
  } else {
    inverseScatter<TF, float>(mapx, mapy, imapx, imapy);
  }
}

}  // namespace

cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
  return normals(vertices, indices, 3);
}

cv::Mat compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices) {
  return normals(vertices, indices, 4);
}

void interp(cv::Mat& mapxy, const cv::Mat& marker_grids, std::span<const float> x_list,
            std::span<const float> y_list, double x_interval, double y_interval) {
  // toPointGrid yields a separate dense copy in doubles, which the Vec2d row pointers below
  // require.
  const cv::Mat grid = toPointGrid(marker_grids, CV_64F);
  const int col_n = static_cast<int>(x_list.size());
  const int row_n = static_cast<int>(y_list.size());
  // The check stands before axisWeights, which reads nodes[0] and divides by the interval.
  detail::checkInterpArgs(mapxy, grid, col_n, row_n, x_interval, y_interval, false);
  const Axis ax = axisWeights(mapxy.cols, x_list, x_interval);
  const Axis ay = axisWeights(mapxy.rows, y_list, y_interval);
  // Each stripe writes only its own rows of mapxy and reads shared tables that no longer change,
  // so no locking is needed. The stripe hint is one per 16384 pixels and at least 1; a 640 x 480
  // field gives 18.75.
  cv::parallel_for_(
      cv::Range(0, mapxy.rows),
      [&](const cv::Range& rows) {
        for (int i = rows.start; i < rows.end; ++i) {
          const int yi = ay.cell[i];
          const double v1 = ay.w1[i], v2 = ay.w2[i];
          const double dy = ay.node2[i] - ay.node1[i];
          const cv::Vec2d* g1 = grid.ptr<cv::Vec2d>(yi);
          const cv::Vec2d* g2 = grid.ptr<cv::Vec2d>(yi + 1);
          cv::Vec2f* out = mapxy.ptr<cv::Vec2f>(i);
          for (int j = 0; j < mapxy.cols; ++j) {
            const int xi = ax.cell[j];
            const double u1 = ax.w1[j], u2 = ax.w2[j];
            const double area = (ax.node2[j] - ax.node1[j]) * dy;
            for (int ch = 0; ch < 2; ++ch) {
              // Each node is weighted by the distances to the opposite sides of the cell. In a 10
              // x 10 cell with u1 = 3, u2 = 7 and v1 = v2 = 5 the products are 35, 15, 35 and 15,
              // which the area of 100 turns into weights that sum to 1.
              const double value = (g1[xi][ch] * u2 * v2 + g1[xi + 1][ch] * u1 * v2 +
                                    g2[xi][ch] * u2 * v1 + g2[xi + 1][ch] * u1 * v1) /
                                   area;
              out[j][ch] = static_cast<float>(value);
            }
          }
        }
      },
      std::max(1.0, mapxy.total() / 16384.0));
}

void inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy) {
  const auto isFloatMap = [](const cv::Mat& m) {
    return m.dims == 2 && (m.type() == CV_32FC1 || m.type() == CV_64FC1);
  };
  if (!isFloatMap(mapx) || mapy.size() != mapx.size() || mapy.type() != mapx.type()) {
    throw std::invalid_argument("mapx and mapy must be h x w arrays of one float type");
  }
  // The output maps must be allocated by the caller, as their size sets which targets are kept.
  // They may differ from the input maps in size and float type, but each pair must agree within
  // itself.
  if (!isFloatMap(imapx) || imapy.size() != imapx.size() || imapy.type() != imapx.type()) {
    throw std::invalid_argument("imapx and imapy must be ih x iw arrays of one float type");
  }
  if (mapx.depth() == CV_64F) {
    inverseScatterInto<double>(mapx, mapy, imapx, imapy);
  } else {
    inverseScatterInto<float>(mapx, mapy, imapx, imapy);
  }
}

}  // namespace np_kernel
}  // namespace tavixsdk::vistane::experimental
