#pragma once

// Host entry points of the CUDA translation unit. Plain types only, so this
// header compiles with both nvcc and the C++ compiler.

namespace tavixsdk::vistane::experimental::detail {

/// Starts the GPU context and its memory pool with a one-element allocation.
/// Throws std::runtime_error with the CUDA error text when no device answers.
void cudaWarmUp();

/// Uploads, launches one thread per face (64 per block), downloads `n` x 3
/// summed normals into `sums`. Throws std::runtime_error on a CUDA error.
void cudaNormals(const float* vertices, int n, const int* indices, int m, int corners, float* sums);

/// `grid` is dense, row_n x col_n points of two floats.
/// Uploads, launches one thread per pixel (64 per block) and downloads the
/// height x width x 2 field into `mapxy`. Throws std::runtime_error on a
/// CUDA error, leaving `mapxy` unchanged.
void cudaInterp(float* mapxy, int width, int height, const float* grid, const float* x_list,
                int col_n, const float* y_list, int row_n, float x_interval, float y_interval);

}  // namespace tavixsdk::vistane::experimental::detail
