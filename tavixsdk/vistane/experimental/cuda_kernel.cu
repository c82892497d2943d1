// Device kernels of the numeric kernels and their launchers.

#include <cuda_runtime.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tavixsdk/vistane/experimental/detail/cuda_launch.h"
#include "tavixsdk/vistane/experimental/detail/kernel_math.h"

namespace tavixsdk::vistane::experimental::detail {
namespace {

constexpr int kThreadsPerBlock = 64;

void check(cudaError_t status) {
  if (status != cudaSuccess) throw std::runtime_error(cudaGetErrorString(status));
}

struct DeviceFree {
  void operator()(void* p) const { cudaFree(p); }
};
template <typename T>
using DevicePtr = std::unique_ptr<T, DeviceFree>;

template <typename T>
DevicePtr<T> deviceAlloc(std::size_t count) {
  void* p = nullptr;
  // A zero-byte request still gets a valid pointer, so launches never see null.
  check(cudaMalloc(&p, (count > 0 ? count : 1) * sizeof(T)));
  return DevicePtr<T>(static_cast<T*>(p));
}

template <typename T>
DevicePtr<T> upload(const T* host, std::size_t count) {
  DevicePtr<T> d = deviceAlloc<T>(count);
  if (count > 0) check(cudaMemcpy(d.get(), host, count * sizeof(T), cudaMemcpyHostToDevice));
  return d;
}

__device__ void atomicAdd3(float* dst, const float* n) {
  atomicAdd(dst, n[0]);
  atomicAdd(dst + 1, n[1]);
  atomicAdd(dst + 2, n[2]);
}

__global__ void computeNormals(const int* indices, const float* vertices, float* vertex_normals,
                               int m) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= m) return;
  const int a = indices[3 * i], b = indices[3 * i + 1], c = indices[3 * i + 2];
  float n[3];
  faceNormal(vertices + 3 * a, vertices + 3 * b, vertices + 3 * c, n);
  atomicAdd3(vertex_normals + 3 * a, n);
  atomicAdd3(vertex_normals + 3 * b, n);
  atomicAdd3(vertex_normals + 3 * c, n);
}

__global__ void computeNormalsQuad(const int* indices, const float* vertices, float* vertex_normals,
                                   int m) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= m) return;
  const int a = indices[4 * i], b = indices[4 * i + 1], c = indices[4 * i + 2],
            d = indices[4 * i + 3];
  float n1[3], n2[3];
  faceNormal(vertices + 3 * a, vertices + 3 * b, vertices + 3 * c, n1);
  faceNormal(vertices + 3 * b, vertices + 3 * c, vertices + 3 * d, n2);
  atomicAdd3(vertex_normals + 3 * a, n1);
  atomicAdd3(vertex_normals + 3 * b, n1);
  atomicAdd3(vertex_normals + 3 * c, n1);
  atomicAdd3(vertex_normals + 3 * b, n2);
  atomicAdd3(vertex_normals + 3 * c, n2);
  atomicAdd3(vertex_normals + 3 * d, n2);
}

__global__ void interpField(float* mapxy, const float* marker_grids, const float* x_list,
                            const float* y_list, float x_interval, float y_interval, int col_n,
                            int row_n, int width, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  interpPixelF32(i % width, i / width, marker_grids, col_n, x_list, y_list, col_n, row_n,
                 x_interval, y_interval, mapxy + 2 * i);
}

int blocksFor(int count) { return (count + kThreadsPerBlock - 1) / kThreadsPerBlock; }

}  // namespace

void cudaWarmUp() {
  auto probe = deviceAlloc<float>(1);
  check(cudaMemset(probe.get(), 0, sizeof(float)));
  check(cudaDeviceSynchronize());
}

void cudaNormals(const float* vertices, int n, const int* indices, int m, int corners,
                 float* sums) {
  const auto d_vertices = upload(vertices, static_cast<std::size_t>(n) * 3);
  const auto d_indices = upload(indices, static_cast<std::size_t>(m) * corners);
  auto d_normals = deviceAlloc<float>(static_cast<std::size_t>(n) * 3);
  check(cudaMemset(d_normals.get(), 0, static_cast<std::size_t>(n) * 3 * sizeof(float)));
  if (m > 0) {
    if (corners == 4) {
      computeNormalsQuad<<<blocksFor(m), kThreadsPerBlock>>>(d_indices.get(), d_vertices.get(),
                                                             d_normals.get(), m);
    } else {
      computeNormals<<<blocksFor(m), kThreadsPerBlock>>>(d_indices.get(), d_vertices.get(),
                                                         d_normals.get(), m);
    }
    check(cudaGetLastError());
  }
  check(cudaMemcpy(sums, d_normals.get(), static_cast<std::size_t>(n) * 3 * sizeof(float),
                   cudaMemcpyDeviceToHost));
}

void cudaInterp(float* mapxy, int width, int height, const float* grid, const float* x_list,
                int col_n, const float* y_list, int row_n, float x_interval, float y_interval) {
  const int n = width * height;
  if (n == 0) return;
  const auto d_grid = upload(grid, static_cast<std::size_t>(row_n) * col_n * 2);
  const auto d_x = upload(x_list, static_cast<std::size_t>(col_n));
  const auto d_y = upload(y_list, static_cast<std::size_t>(row_n));
  auto d_map = deviceAlloc<float>(static_cast<std::size_t>(n) * 2);
  interpField<<<blocksFor(n), kThreadsPerBlock>>>(d_map.get(), d_grid.get(), d_x.get(), d_y.get(),
                                                  x_interval, y_interval, col_n, row_n, width, n);
  check(cudaGetLastError());
  check(cudaMemcpy(mapxy, d_map.get(), static_cast<std::size_t>(n) * 2 * sizeof(float),
                   cudaMemcpyDeviceToHost));
}

}  // namespace tavixsdk::vistane::experimental::detail
