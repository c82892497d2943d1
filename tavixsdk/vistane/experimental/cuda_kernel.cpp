#include "tavixsdk/vistane/experimental/cuda_kernel.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/experimental/detail/cuda_launch.h"
#include "tavixsdk/vistane/experimental/detail/host_kernels.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::vistane::experimental::cuda_kernel {
namespace {

#if TAVIX_HAVE_CUDA_KERNELS
constexpr bool kBuilt = true;
#else
constexpr bool kBuilt = false;
#endif

// The load runs once; its failure text is kept so every later call fails
// the same way without touching the driver again.
const std::optional<std::string>& loadFailure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (!kBuilt) return "the CUDA forms of the numeric kernels are not built";
    if (!CUDA_AVAILABLE()) return "no usable CUDA device";
#if TAVIX_HAVE_CUDA_KERNELS
    try {
      detail::cudaWarmUp();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
#endif
    return std::nullopt;
  }();
  return failure;
}

cv::Mat normals(const cv::Mat& vertices, const cv::Mat& indices, int corners) {
  load();
  cv::Mat v;
  detail::vertexRows(vertices).convertTo(v, CV_32F);
  if (!indices.empty() && indices.depth() != CV_32S) {
    throw std::invalid_argument("indices must hold signed 32-bit integers");
  }
  const cv::Mat idx = detail::indexRows(indices, corners);
  // The kernels do not check indices; one outside the vertices would write
  // outside the device array.
  detail::checkIndices(idx, corners, v.rows);
  const cv::Mat faces = idx.colRange(0, corners).clone();
  cv::Mat sums(v.rows, 3, CV_32F);
#if TAVIX_HAVE_CUDA_KERNELS
  detail::cudaNormals(v.ptr<float>(), v.rows, faces.ptr<int>(), faces.rows, corners,
                      sums.ptr<float>());
#endif
  detail::normalizeRowsClamped(sums);
  return sums;
}

}  // namespace

bool built() { return kBuilt; }

void load() {
  if (const auto& failure = loadFailure()) throw std::runtime_error(*failure);
}

cv::Mat cuda_compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
  return normals(vertices, indices, 3);
}

cv::Mat cuda_compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices) {
  return normals(vertices, indices, 4);
}

void cuda_interp(cv::Mat& mapxy, const cv::Mat& marker_grids, std::span<const float> x_list,
                 std::span<const float> y_list, double x_interval, double y_interval) {
  load();
  const cv::Mat grid = toPointGrid(marker_grids, CV_32F);
  const int col_n = static_cast<int>(x_list.size());
  const int row_n = static_cast<int>(y_list.size());
  detail::checkInterpArgs(mapxy, grid, col_n, row_n, x_interval, y_interval, false);
  // The field comes back into a buffer of its own and is copied into the
  // caller's only when the whole call succeeded.
  cv::Mat field(mapxy.size(), CV_32FC2);
#if TAVIX_HAVE_CUDA_KERNELS
  detail::cudaInterp(field.ptr<float>(), field.cols, field.rows, grid.ptr<float>(), x_list.data(),
                     col_n, y_list.data(), row_n, static_cast<float>(x_interval),
                     static_cast<float>(y_interval));
#endif
  field.copyTo(mapxy);
}

}  // namespace tavixsdk::vistane::experimental::cuda_kernel
