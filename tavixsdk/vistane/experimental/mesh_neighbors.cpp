/*
 * Turns a triangle list into a fixed-width table of vertex neighbours, then uses such a table to
 * replace each row of per-vertex data by a mean of its neighbours' rows. make_neighbors checks the
 * indices, groups corners per vertex by counting, and writes sorted distinct names. The free
 * smooth checks a table against the data before meanRows reads both through unchecked row
 * pointers. MeshSmoother builds its table once and feeds each pass's result into the next.
 */
#include "tavixsdk/vistane/experimental/mesh_neighbors.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavixsdk::vistane::experimental {

namespace {

// The triangles as rows of at least three 32-bit integers.
cv::Mat triangleRows(const cv::Mat& indices) {
  if (indices.empty()) return cv::Mat(0, 3, CV_32S);
  cv::Mat rows = indices;
  if (rows.dims != 2) throw std::invalid_argument("indices must be rows of vertex indices");
  // An N x 1 matrix of three channels becomes N x 3 here, so the code below sees one layout.
  if (rows.channels() > 1) {
    if (rows.cols != 1) throw std::invalid_argument("indices must be rows of vertex indices");
    rows = rows.reshape(1, rows.rows);
  }
  if (rows.cols < 3) throw std::invalid_argument("indices must have three vertex indices a row");
  if (rows.depth() == CV_32F || rows.depth() == CV_64F || rows.depth() == CV_16F) {
    throw std::invalid_argument("indices must be integers");
  }
  // The readers of these rows use ptr<int>, which is valid only for 32-bit elements, so other
  // integer depths are converted.
  if (rows.depth() != CV_32S) {
    cv::Mat converted;
    rows.convertTo(converted, CV_32S);
    rows = converted;
  }
  return rows;
}

void requireVertex(int v, int n_vert) {
  if (v < 0 || v >= n_vert) {
    throw std::out_of_range("vertex index " + std::to_string(v) + " is out of bounds for " +
                            std::to_string(n_vert) + " vertices");
  }
}

// T must match the depth of data and out, and the table needs at least one column because row[0]
// is read. out must not share elements with data, since later rows still read the unsmoothed
// values.
template <typename T>
void meanRows(const cv::Mat& neighbors, const cv::Mat& data, cv::Mat& out) {
  const int w = neighbors.cols, k = data.cols;
  const T count = static_cast<T>(w);
  for (int i = 0; i < neighbors.rows; ++i) {
    const int* row = neighbors.ptr<int>(i);
    T* o = out.ptr<T>(i);
    // A row naming one vertex (the border's self-filled rows) is that
    // vertex's value itself, not a sum divided again.
    if (std::all_of(row + 1, row + w, [&](int v) { return v == row[0]; })) {
      std::copy_n(data.ptr<T>(row[0]), k, o);
      continue;
    }
    std::fill_n(o, k, T(0));
    for (int m = 0; m < w; ++m) {
      const T* d = data.ptr<T>(row[m]);
      for (int j = 0; j < k; ++j) o[j] += d[j];
    }
    // Dividing once after summing gives the plain mean: neighbours holding 1, 2 and 6 give 9 / 3 =
    // 3.
    for (int j = 0; j < k; ++j) o[j] /= count;
  }
}

}  // namespace

cv::Mat make_neighbors(int n_vert, const cv::Mat& indices, int n_neigh) {
  if (n_neigh < 1) throw std::out_of_range("n_neigh must be at least 1, got " + std::to_string(n_neigh));
  if (n_vert < 0) throw std::out_of_range("n_vert must not be negative, got " + std::to_string(n_vert));
  const cv::Mat tri = triangleRows(indices);
  // All corners are checked before the counting below, which uses them directly as positions in
  // start.
  for (int t = 0; t < tri.rows; ++t) {
    const int* p = tri.ptr<int>(t);
    for (int k = 0; k < 3; ++k) requireVertex(p[k], n_vert);
  }
  // Every corner lists the other two corners of its triangle: two entries a
  // corner, gathered per vertex in one pass over the triangles.
  std::vector<std::int64_t> start(static_cast<std::size_t>(n_vert) + 1, 0);
  // Counts go one slot up so that the running sum turns them into offsets. Triangles (0, 1, 2) and
  // (0, 2, 3) over four vertices give counts 4, 2, 4, 2 and start = 0, 4, 6, 10, 12.
  for (int t = 0; t < tri.rows; ++t) {
    const int* p = tri.ptr<int>(t);
    for (int k = 0; k < 3; ++k) start[p[k] + 1] += 2;
  }
  for (int v = 0; v < n_vert; ++v) start[v + 1] += start[v];
  std::vector<int> lists(static_cast<std::size_t>(start[n_vert]));
  // fill holds the moving write position of each vertex, while start stays intact to mark the
  // ranges read afterwards.
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  for (int t = 0; t < tri.rows; ++t) {
    const int* p = tri.ptr<int>(t);
    for (int k = 0; k < 3; ++k) {
      lists[fill[p[k]]++] = p[(k + 1) % 3];
      lists[fill[p[k]]++] = p[(k + 2) % 3];
    }
  }
  cv::Mat out(n_vert, n_neigh, CV_32S);
  for (int v = 0; v < n_vert; ++v) {
    const auto first = lists.begin() + start[v], last = lists.begin() + start[v + 1];
    // An edge shared by two triangles names the same neighbour twice, and unique drops only
    // adjacent repeats, so the sort must come first. In the example above vertex 0 gathers 1, 2,
    // 2, 3 and keeps 1, 2, 3.
    std::sort(first, last);
    const auto end = std::unique(first, last);
    int* row = out.ptr<int>(v);
    // With those three neighbours, a width of 6 gives vertex 0 a row of six zeros, its own index,
    // while a width of 2 gives 1, 2.
    if (end - first < n_neigh) {
      std::fill_n(row, n_neigh, v);
    } else {
      std::copy_n(first, n_neigh, row);
    }
  }
  return out;
}

cv::Mat smooth(const cv::Mat& neighbors, const cv::Mat& vert_wise_data) {
  if (neighbors.dims != 2 || neighbors.type() != CV_32SC1) {
    throw std::invalid_argument("neighbors must be a table of 32-bit vertex indices");
  }
  cv::Mat data = vert_wise_data;
  if (data.dims != 2) throw std::invalid_argument("vert_wise_data must be two-dimensional");
  if (data.channels() > 1) {
    if (data.cols != 1) throw std::invalid_argument("vert_wise_data must be two-dimensional");
    data = data.reshape(1, data.rows);
  }
  for (int i = 0; i < neighbors.rows; ++i) {
    const int* row = neighbors.ptr<int>(i);
    for (int m = 0; m < neighbors.cols; ++m) {
      if (row[m] < 0 || row[m] >= data.rows) {
        throw std::out_of_range("index " + std::to_string(row[m]) + " is out of bounds for " +
                                std::to_string(data.rows) + " rows of data");
      }
    }
  }
  if (data.depth() != CV_32F && data.depth() != CV_64F) {
    cv::Mat wide;
    data.convertTo(wide, CV_64F);
    data = wide;
  }
  cv::Mat out(neighbors.rows, data.cols, data.type());
  // A table without columns must not reach meanRows, which reads the first name of each row.
  if (neighbors.cols == 0) {
    out.setTo(cv::Scalar::all(std::numeric_limits<double>::quiet_NaN()));  // numpy's mean of nothing
  } else if (data.depth() == CV_32F) {
    meanRows<float>(neighbors, data, out);
  } else {
    meanRows<double>(neighbors, data, out);
  }
  return out;
}

MeshSmoother::MeshSmoother(int num_vertices, const cv::Mat& indices, int num_neighbors)
    : num_vert(num_vertices),
      num_neigh(num_neighbors),
      neighbors(make_neighbors(num_vertices, indices, num_neighbors)) {}

cv::Mat MeshSmoother::smooth(const cv::Mat& vert_wise_data, int niters) const {
  // This demands the exact row count, where the free function would accept surplus rows. A Mat of
  // more than two dimensions reports -1 rows and is refused here too.
  if (vert_wise_data.rows != num_vert) {
    throw std::invalid_argument("vert_wise_data must have " + std::to_string(num_vert) +
                                " rows, got " + std::to_string(vert_wise_data.rows));
  }
  cv::Mat data = vert_wise_data.clone();
  // The qualified name is needed because the member smooth hides the free function. Each pass
  // returns a new matrix, so no pass reads values it has already changed.
  for (int i = 0; i < niters; ++i) data = experimental::smooth(neighbors, data);
  return data;
}

}  // namespace tavixsdk::vistane::experimental
