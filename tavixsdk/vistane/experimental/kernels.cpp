/*
 * Sends mesh and interpolation work to CUDA or to the host routines, according to one choice made
 * on first use and kept for the life of the process.
 */
#include "tavixsdk/vistane/experimental/kernels.h"

#include <stdexcept>

#include "tavixsdk/utils/log.h"
#include "tavixsdk/vistane/experimental/cuda_kernel.h"
#include "tavixsdk/vistane/experimental/np_kernel.h"

namespace tavixsdk::vistane::experimental {

std::ostream& operator<<(std::ostream& os, KernelBackend backend) {
  return os << (backend == KernelBackend::Cuda ? "Cuda" : "Host");
}

KernelBackend kernelBackend() {
  // A function-local static is initialised once even when threads race here, so load() is not
  // repeated after either result. A build without CUDA returns Host silently; a runtime_error from
  // load() is logged and also gives Host. Any other exception escapes, and the next call tries
  // again.
  static const KernelBackend backend = [] {
    if (!cuda_kernel::built()) return KernelBackend::Host;
    try {
      cuda_kernel::load();
      return KernelBackend::Cuda;
    } catch (const std::runtime_error& e) {
      utils::Logger("vistane.experimental")
          .info("CUDA kernels unavailable ({}); the host forms serve", e.what());
      return KernelBackend::Host;
    }
  }();
  return backend;
}

cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
  if (kernelBackend() == KernelBackend::Cuda) {
    return cuda_kernel::cuda_compute_normals(vertices, indices);
  }
  return np_kernel::compute_normals(vertices, indices);
}

void cuda_interp(cv::Mat& mapxy, const cv::Mat& marker_grids, std::span<const float> x_list,
                 std::span<const float> y_list, double x_interval, double y_interval) {
  if (kernelBackend() == KernelBackend::Cuda) {
    cuda_kernel::cuda_interp(mapxy, marker_grids, x_list, y_list, x_interval, y_interval);
  } else {
    np_kernel::interp(mapxy, marker_grids, x_list, y_list, x_interval, y_interval);
  }
}

// There is no backend branch here: the host routine runs even when kernelBackend() reports Cuda.
void cuda_inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy) {
  np_kernel::inverse_map(mapx, mapy, imapx, imapy);
}

}  // namespace tavixsdk::vistane::experimental
