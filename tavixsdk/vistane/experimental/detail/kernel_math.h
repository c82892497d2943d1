#pragma once

// Per-element formulas shared by the host, parallel-host and CUDA forms of
// the numeric kernels, so every form evaluates them in the same operation
// order. Included by .cpp and .cu files only.

#ifdef __CUDACC__
#define TAVIX_HD __host__ __device__ inline
#else
#define TAVIX_HD inline
#endif

namespace tavixsdk::vistane::experimental::detail {

/// (b - a) x (c - a), each product rounded to T before the subtraction.
template <typename T>
TAVIX_HD void faceNormal(const T* a, const T* b, const T* c, T* n) {
  const T e1x = b[0] - a[0], e1y = b[1] - a[1], e1z = b[2] - a[2];
  const T e2x = c[0] - a[0], e2y = c[1] - a[1], e2z = c[2] - a[2];
  n[0] = e1y * e2z - e1z * e2y;
  n[1] = e1z * e2x - e1x * e2z;
  n[2] = e1x * e2y - e1y * e2x;
}

/// Lattice cell of a quotient: truncated toward zero, then clamped to
/// 0 .. last. NaN lands in cell 0; nothing is cast out of range.
template <typename T>
TAVIX_HD int cellIndex(T quotient, int last) {
  if (!(quotient > T(0))) return 0;
  if (quotient >= T(last)) return last;
  return static_cast<int>(quotient);
}

/// One remap-field value in 32-bit floats: the cell is found by dividing by
/// the spacing, the weights come from the listed node positions, products
/// are taken left to right and the four terms summed in order.
/// `grid` is row-major with `grid_cols` points of two floats per row.
TAVIX_HD void interpPixelF32(int x, int y, const float* grid, int grid_cols, const float* x_list,
                             const float* y_list, int col_n, int row_n, float x_interval,
                             float y_interval, float* out) {
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const int xi = cellIndex((fx - x_list[0]) / x_interval, col_n - 2);
  const int yi = cellIndex((fy - y_list[0]) / y_interval, row_n - 2);
  const float x1 = x_list[xi], x2 = x_list[xi + 1];
  const float y1 = y_list[yi], y2 = y_list[yi + 1];
  const float u1 = fx - x1, u2 = x2 - fx, v1 = fy - y1, v2 = y2 - fy;
  const float area = (x2 - x1) * (y2 - y1);
  const float* p11 = grid + 2 * (yi * grid_cols + xi);
  const float* p12 = p11 + 2;
  const float* p21 = grid + 2 * ((yi + 1) * grid_cols + xi);
  const float* p22 = p21 + 2;
  for (int ch = 0; ch < 2; ++ch) {
    out[ch] =
        (p11[ch] * u2 * v2 + p12[ch] * u1 * v2 + p21[ch] * u2 * v1 + p22[ch] * u1 * v1) / area;
  }
}

}  // namespace tavixsdk::vistane::experimental::detail
