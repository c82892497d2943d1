#pragma once

// The parallel forms of the numeric kernels that Taichi would run: here they
// run on the processor through OpenCV's thread pool, in 32-bit floats, with
// atomic additions where faces share a vertex. Their sums may therefore
// differ from run to run in the last bits; the host forms in np_kernel.h do
// not.

#include <opencv2/core.hpp>

#include <fstream>
#include <optional>
#include <span>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/console.h"

namespace tavixsdk::vistane::experimental::ti_kernel {

/// Scoped guard that sends what the kit writes to standard output (std::cout,
/// and so the kit's console lines) to the null device while it lives, and
/// puts the previous stream back when it ends, also when an error leaves the
/// scope. The process's descriptor 1 is not touched, so native code that
/// writes to it directly is not silenced. Process-wide: output of every
/// thread is discarded meanwhile; nested guards must end in reverse order.
/// \throws std::runtime_error when the null device cannot be opened (standard
/// output is then left as it was).
class TAVIX_EXPORT suppress_stdout {
 public:
  suppress_stdout();
  ~suppress_stdout();
  suppress_stdout(const suppress_stdout&) = delete;
  suppress_stdout& operator=(const suppress_stdout&) = delete;

 private:
  std::ofstream null_;  // declared first: outlives the swap back
  std::optional<tavixsdk::utils::StdoutRedirect> redirect_;
};

/// Loads the module once per process: sets ENABLE_TAICHI_HEADER_PRINT to "0"
/// in the process environment, then starts the parallel runtime inside one
/// suppress_stdout scope. Every function below calls it first.
TAVIX_EXPORT void load();

/// Adds the face normals of the triangles `indices` (F x k, k >= 3, signed
/// 32-bit integers; columns past the third are not read) into `normals` and
/// then normalises every row in place, without a lower bound on the length:
/// only a sum of exactly zero length stays (0, 0, 0). `vertices` and
/// `normals`: N x 3 of 32-bit floats.
/// \throws std::invalid_argument for arrays of another shape or type.
/// \throws std::out_of_range for an index outside 0 .. N-1.
TAVIX_EXPORT void _ti_compute_normals(const cv::Mat& vertices, const cv::Mat& indices,
                                      cv::Mat& normals);

/// The same for quads (k >= 4): triangle (1, 2, 3) and triangle (2, 3, 4) of
/// each quad, in corner numbering from 1.
TAVIX_EXPORT void _ti_compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices,
                                           cv::Mat& normals);

/// A new zero N x 3 float array, filled by _ti_compute_normals.
TAVIX_EXPORT cv::Mat ti_compute_normals(const cv::Mat& vertices, const cv::Mat& indices);

/// A new zero N x 3 float array, filled by _ti_compute_normals_quad.
TAVIX_EXPORT cv::Mat ti_compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices);

/// The remap field of np_kernel::interp, computed in 32-bit floats in
/// parallel over pixels; the cell is found by dividing by the spacing.
/// `marker_grids` (two channels of 32-bit floats) may be larger than the
/// lattice.
/// \throws std::invalid_argument for invalid lattices or arrays.
TAVIX_EXPORT void ti_interp(cv::Mat& mapxy, const cv::Mat& marker_grids,
                            std::span<const float> x_list, std::span<const float> y_list,
                            float x_interval, float y_interval);

}  // namespace tavixsdk::vistane::experimental::ti_kernel
