#pragma once

// The CUDA forms of the numeric kernels: one GPU thread per face or per
// pixel, blocks of 64 threads, results copied back to the host before the
// call returns. They are compiled only in builds with TAVIX_WITH_CUDA and run
// only where a CUDA device is usable; the package's own entry points
// (kernels.h) fall back to the host forms elsewhere.

#include <opencv2/core.hpp>

#include <span>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::experimental::cuda_kernel {

/// Whether this build contains the CUDA forms.
TAVIX_EXPORT bool built();

/// Loads the module once per process: starts the GPU context with a
/// one-element device allocation, so the first kernel call does not pay for
/// it. A failed load is remembered and reported again by every later call.
/// \throws std::runtime_error when the CUDA forms are not built, or no usable
/// device answers.
TAVIX_EXPORT void load();

/// np_kernel::compute_normals on the GPU: vertices are copied as 32-bit
/// floats, `indices` must already hold signed 32-bit integers. Faces add into
/// the vertex sums atomically, so the last bits may differ from run to run;
/// the sums are normalised on the host as the host form does.
/// \throws std::runtime_error for errors of the GPU platform (the device
/// memory is released), plus the argument errors of the host form.
TAVIX_EXPORT cv::Mat cuda_compute_normals(const cv::Mat& vertices, const cv::Mat& indices);

/// The same for quads.
TAVIX_EXPORT cv::Mat cuda_compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices);

/// np_kernel::interp on the GPU, in 32-bit floats; `mapxy` is written only
/// once the whole field is back from the device.
TAVIX_EXPORT void cuda_interp(cv::Mat& mapxy, const cv::Mat& marker_grids,
                              std::span<const float> x_list, std::span<const float> y_list,
                              double x_interval, double y_interval);

}  // namespace tavixsdk::vistane::experimental::cuda_kernel
