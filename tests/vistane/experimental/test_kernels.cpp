/*
 * Checks that the kernel names used by the package choose a backend by the machine and agree with
 * the host forms in np_kernel. Without a usable CUDA device the CUDA entry points must throw, and
 * the package results must then equal the host results exactly; with one, small rounding
 * differences are allowed for normals and interpolation.
 */
#include "tavixsdk/vistane/experimental/kernels.h"

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/experimental/cuda_kernel.h"
#include "tavixsdk/vistane/experimental/np_kernel.h"
#include "tests/support/support.h"
#include "tests/vistane/experimental/kernel_cases.h"

namespace tavixsdk::vistane::experimental {
namespace {

TEST(KernelPackage, BackendFollowsTheMachine) {
  const bool cuda_usable = cuda_kernel::built() && CUDA_AVAILABLE();
  EXPECT_EQ(kernelBackend(), cuda_usable ? KernelBackend::Cuda : KernelBackend::Host);
  if (!cuda_usable) {
    // Without a device the CUDA module refuses to load, every time.
    EXPECT_THROW(cuda_kernel::load(), std::runtime_error);
    EXPECT_THROW(cuda_kernel::load(), std::runtime_error);
    // The arguments are well formed, so the exception comes from the missing device and not from
    // an input check.
    const auto c = test::triangleCases()[0];
    EXPECT_THROW(cuda_kernel::cuda_compute_normals(c.vertices, c.indices), std::runtime_error);
    cv::Mat field(4, 4, CV_32FC2);
    const std::vector<float> l{0, 3};
    EXPECT_THROW(cuda_kernel::cuda_interp(field, cv::Mat(2, 2, CV_32FC2), l, l, 3, 3),
                 std::runtime_error);
  }
}

TEST(KernelPackage, NamesGiveTheKernelsResults) {
  // On a host without CUDA the names are the exact host forms.
  for (const auto& c : test::triangleCases()) {
    const cv::Mat viaPackage = compute_normals(c.vertices, c.indices);
    const double tol = kernelBackend() == KernelBackend::Host ? 0.0 : 1e-5;
    EXPECT_LE(cv::norm(viaPackage, np_kernel::compute_normals(c.vertices, c.indices), cv::NORM_INF),
              tol)
        << c.name;
  }
  const std::vector<float> xs{0, 10, 20}, ys{0, 10};
  // Rows follow ys and columns follow xs, so grid(1, 2) is (40, 12). The 15 x 25 outputs reach
  // past the last nodes at 10 and 20, and both forms must treat those points alike.
  cv::Mat grid(2, 3, CV_32FC2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) grid.at<cv::Vec2f>(r, c) = {xs[c] * 2, ys[r] + c};
  cv::Mat a(15, 25, CV_32FC2), b(15, 25, CV_32FC2);
  cuda_interp(a, grid, xs, ys, 10, 10);
  np_kernel::interp(b, grid, xs, ys, 10, 10);
  EXPECT_LE(cv::norm(a, b, cv::NORM_INF), kernelBackend() == KernelBackend::Host ? 0.0 : 1e-3);

  // The outputs start at -1 so that cells left unwritten still compare equal. The clone gives iy
  // its own buffer; plain assignment would share one with ix.
  cv::Mat ix(15, 25, CV_32F, cv::Scalar(-1)), iy = ix.clone();
  cv::Mat mx, my;
  cv::extractChannel(b, mx, 0);
  cv::extractChannel(b, my, 1);
  // Both inverse maps read the host field b, so interpolation differences cannot leak in and
  // equality is required on either backend.
  cuda_inverse_map(mx, my, ix, iy);
  cv::Mat jx(15, 25, CV_32F, cv::Scalar(-1)), jy = jx.clone();
  np_kernel::inverse_map(mx, my, jx, jy);
  EXPECT_EQ(cv::norm(ix, jx, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(iy, jy, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
