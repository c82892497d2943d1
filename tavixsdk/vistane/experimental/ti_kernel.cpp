/*
 * Accumulates mesh vertex normals and fills remap fields in 32-bit floats, spread over OpenCV's
 * thread pool. The triangle and quad entry points differ only in the corner count they hand to one
 * shared kernel, and the forms that return an array allocate it zeroed and pass it to the in-place
 * forms. The kernel and the interpolation both call load() first, then check their arguments, and
 * only then enter a parallel loop, whose body works on raw row pointers without further checks.
 */
#include "tavixsdk/vistane/experimental/ti_kernel.h"

#include <opencv2/core/utility.hpp>

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/experimental/detail/host_kernels.h"
#include "tavixsdk/vistane/experimental/detail/kernel_math.h"

namespace tavixsdk::vistane::experimental::ti_kernel {
namespace {

// Continuity is part of the contract: a three-column window cut from a wider matrix has gaps
// between its rows and is refused.
void checkFloatRows(const cv::Mat& m, const char* name) {
  if (m.dims != 2 || m.type() != CV_32FC1 || m.cols != 3 || !m.isContinuous()) {
    throw std::invalid_argument(std::string(name) +
                                " must be a dense N x 3 array of 32-bit floats");
  }
}

// An empty index array passes whatever its type, because the kernel then runs over zero faces.
// Rows may be wider than `corners`.
void checkIndexRows(const cv::Mat& m, int corners) {
  if (m.empty()) return;
  if (m.dims != 2 || m.type() != CV_32SC1 || m.cols < corners) {
    throw std::invalid_argument("indices must be an M x " + std::to_string(corners) +
                                " array of 32-bit integers");
  }
}

// Each component is its own atomic addition, so a row can be half updated while the first pass
// runs. Relaxed order is enough: nobody reads the sums before the pass has joined.
void atomicAdd3(float* dst, const float* n) {
  for (int k = 0; k < 3; ++k) {
    std::atomic_ref<float>(dst[k]).fetch_add(n[k], std::memory_order_relaxed);
  }
}

// Pass 1 adds into the rows of `normals` from any thread; pass 2 starts when
// pass 1 has finished (parallel_for_ returns only then).
void normalsKernel(const cv::Mat& vertices, const cv::Mat& indices, cv::Mat& normals, int corners) {
  load();
  checkFloatRows(vertices, "vertices");
  checkFloatRows(normals, "normals");
  checkIndexRows(indices, corners);
  if (normals.rows != vertices.rows) {
    throw std::invalid_argument("normals must have the shape of vertices");
  }
  const int faces = indices.empty() ? 0 : indices.rows;
  // Runs before the first addition, so an index that throws here leaves `normals` as the caller
  // passed it.
  if (faces > 0) detail::checkIndices(indices, corners, vertices.rows);
  cv::parallel_for_(cv::Range(0, faces), [&](const cv::Range& range) {
    for (int f = range.start; f < range.end; ++f) {
      const int* idx = indices.ptr<int>(f);
      const auto v = [&](int corner) { return vertices.ptr<float>(idx[corner]); };
      float n1[3];
      detail::faceNormal(v(0), v(1), v(2), n1);
      // The sums start from whatever `normals` already holds, so a caller who wants the mesh's
      // normals alone must pass zeros.
      atomicAdd3(normals.ptr<float>(idx[0]), n1);
      atomicAdd3(normals.ptr<float>(idx[1]), n1);
      atomicAdd3(normals.ptr<float>(idx[2]), n1);
      // With corners listed along the boundary, 1, 2, 3 turns the same way as 0, 1, 2, so on a
      // flat convex quad the two normals add up instead of cancelling.
      if (corners == 4) {
        float n2[3];
        detail::faceNormal(v(1), v(2), v(3), n2);
        atomicAdd3(normals.ptr<float>(idx[1]), n2);
        atomicAdd3(normals.ptr<float>(idx[2]), n2);
        atomicAdd3(normals.ptr<float>(idx[3]), n2);
      }
    }
  });
  // Each row belongs to exactly one range here, so plain reads and writes do without atomics.
  cv::parallel_for_(cv::Range(0, normals.rows), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      float* n = normals.ptr<float>(i);
      // A sum of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // A zero sum has no direction; it stays zero rather than becoming NaN.
      if (len == 0.0f) continue;
      n[0] /= len;
      n[1] /= len;
      n[2] /= len;
    }
  });
}

}  // namespace

suppress_stdout::suppress_stdout() {
  null_.open("/dev/null");
  if (!null_.is_open()) throw std::runtime_error("cannot open the null device /dev/null");
  redirect_.emplace(null_.rdbuf());
}

suppress_stdout::~suppress_stdout() = default;

void load() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished. If the body throws, for
  // example because the null device cannot be opened, the flag stays unset and the next call tries
  // again.
  std::call_once(once, [] {
    // The variable is set before the runtime starts and stays set for the
    // process and its children.
    setEnvironmentVariable("ENABLE_TAICHI_HEADER_PRINT", "0");
    suppress_stdout quiet;
    // The runtime is OpenCV's thread pool; asking for its size starts it.
    (void)cv::getNumThreads();
  });
}

void _ti_compute_normals(const cv::Mat& vertices, const cv::Mat& indices, cv::Mat& normals) {
  normalsKernel(vertices, indices, normals, 3);
}

void _ti_compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices, cv::Mat& normals) {
  normalsKernel(vertices, indices, normals, 4);
}

cv::Mat ti_compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
  cv::Mat normals = cv::Mat::zeros(vertices.rows, 3, CV_32F);
  _ti_compute_normals(vertices, indices, normals);
  return normals;
}

cv::Mat ti_compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices) {
  cv::Mat normals = cv::Mat::zeros(vertices.rows, 3, CV_32F);
  _ti_compute_normals_quad(vertices, indices, normals);
  return normals;
}

void ti_interp(cv::Mat& mapxy, const cv::Mat& marker_grids, std::span<const float> x_list,
               std::span<const float> y_list, float x_interval, float y_interval) {
  load();
  if (marker_grids.dims != 2 || marker_grids.type() != CV_32FC2) {
    throw std::invalid_argument("marker_grids must be a rows x cols x 2 array of 32-bit floats");
  }
  const int col_n = static_cast<int>(x_list.size());
  const int row_n = static_cast<int>(y_list.size());
  detail::checkInterpArgs(mapxy, marker_grids, col_n, row_n, x_interval, y_interval, true);
  // The pixel routine gets one base pointer and a row width, so the grid must have no gaps; a view
  // with gaps is cloned, otherwise the data is shared.
  const cv::Mat grid = marker_grids.isContinuous() ? marker_grids : marker_grids.clone();
  cv::parallel_for_(cv::Range(0, mapxy.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* out = mapxy.ptr<float>(y);
      for (int x = 0; x < mapxy.cols; ++x) {
        // The width passed is grid.cols, not col_n, since the grid may be wider than the lattice.
        // Pixels do not depend on each other; pixel x = 3 has its two floats at out[6] and out[7].
        detail::interpPixelF32(x, y, grid.ptr<float>(), grid.cols, x_list.data(), y_list.data(),
                               col_n, row_n, x_interval, y_interval, out + 2 * x);
      }
    }
  });
}

}  // namespace tavixsdk::vistane::experimental::ti_kernel
