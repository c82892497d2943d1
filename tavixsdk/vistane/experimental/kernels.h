#pragma once

// The three names through which the rest of the kit reaches the numeric
// kernels. They exist on every machine: each stands for the CUDA form where
// this build has it and a CUDA device is usable, and for the host form
// otherwise. The choice is made once, at the first call.

#include <opencv2/core.hpp>

#include <ostream>
#include <span>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::experimental {

enum class KernelBackend { Host, Cuda };

TAVIX_EXPORT std::ostream& operator<<(std::ostream& os, KernelBackend backend);

/// The form behind the names below, chosen once per process: Cuda when the
/// CUDA forms are built and their module loads (a device answers), else
/// Host. A failed CUDA load is logged once and falls back.
TAVIX_EXPORT KernelBackend kernelBackend();

/// Per-vertex unit normals of a triangle mesh (np_kernel::compute_normals).
TAVIX_EXPORT cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices);

/// The remap field from a marker grid (np_kernel::interp).
TAVIX_EXPORT void cuda_interp(cv::Mat& mapxy, const cv::Mat& marker_grids,
                              std::span<const float> x_list, std::span<const float> y_list,
                              double x_interval, double y_interval);

/// The inversion of a remap field (np_kernel::inverse_map; there is no GPU
/// form, the host form serves everywhere).
TAVIX_EXPORT void cuda_inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx,
                                   cv::Mat& imapy);

}  // namespace tavixsdk::vistane::experimental
