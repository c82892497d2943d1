// Building and inverting the remap field of the default 12 x 7 dome grid
// (400 x 700 output), as a rectification set-up does; and the forms of the
// vertex normals on a 100 x 100 grid mesh.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <vector>

#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/experimental/np_kernel.h"
#include "tavixsdk/vistane/experimental/ti_kernel.h"

namespace {

namespace ex = tavixsdk::vistane::experimental;

// Input shared by the benchmarks that work on the remap field: node positions along each axis plus
// the spacing between them. dx and dy have to match xs and ys: 7 nodes over 0 to 399 leave 6 gaps
// of 66.5, and 12 nodes over 0 to 699 leave 11 gaps of about 63.55.
struct DomeLattice {
  cv::Mat grid;
  std::vector<float> xs = ex::linspace_f32(0, 399, 7);
  std::vector<float> ys = ex::linspace_f32(0, 699, 12);
  double dx = 399.0 / 6, dy = 699.0 / 11;
  DomeLattice() { tavixsdk::orvo::RectifyConfig().get_grid().convertTo(grid, CV_32FC2); }
};

void BM_Interp(benchmark::State& state) {
  const DomeLattice l;
  // Allocated once outside the loop, so the timing covers filling the field and not its
  // allocation. Rows come first: 700 high, 400 wide.
  cv::Mat field(700, 400, CV_32FC2);
  for (auto _ : state) {
    ex::np_kernel::interp(field, l.grid, l.xs, l.ys, l.dx, l.dy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Interp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TiInterp(benchmark::State& state) {
  const DomeLattice l;
  cv::Mat field(700, 400, CV_32FC2);
  for (auto _ : state) {
    ex::ti_kernel::ti_interp(field, l.grid, l.xs, l.ys, static_cast<float>(l.dx),
                             static_cast<float>(l.dy));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TiInterp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InverseMap(benchmark::State& state) {
  const DomeLattice l;
  const auto remap =
      tavixsdk::orvo::init_marker_based_rectify_ti(l.grid, 400, 700, 1, {0, 0, 0, 0});
  cv::Mat ix(480, 640, CV_32F), iy(480, 640, CV_32F);
  for (auto _ : state) {
    // The maps go back to -1 before each pass, so no pass starts from the previous one's results;
    // the fills stay off the clock.
    state.PauseTiming();
    ix.setTo(-1);
    iy.setTo(-1);
    state.ResumeTiming();
    ex::np_kernel::inverse_map(remap.mapx, remap.mapy, ix, iy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InverseMap)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InitMarkerBasedRectify(benchmark::State& state) {
  const DomeLattice l;
  for (auto _ : state) {
    // The result is built and destroyed inside the loop, so its allocations count in the time.
    auto r = tavixsdk::orvo::init_marker_based_rectify_ti(l.grid, 400, 700, 1, {0, 0, 0, 0});
    benchmark::DoNotOptimize(r.mapx.data);
  }
}
BENCHMARK(BM_InitMarkerBasedRectify)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct GridMesh {
  cv::Mat vertices = cv::Mat(100 * 100, 3, CV_32F);
  cv::Mat faces = cv::Mat(99 * 99 * 2, 3, CV_32S);
  GridMesh() {
    for (int i = 0; i < 100; ++i)
      for (int j = 0; j < 100; ++j) {
        float* v = vertices.ptr<float>(i * 100 + j);
        v[0] = j;
        v[1] = i;
        // Heights run from 0 to 0.16, so the faces are not all coplanar; i = 3, j = 7 gives 21 %
        // 17 = 4, hence 0.04.
        v[2] = 0.01f * ((i * j) % 17);
      }
    int f = 0;
    for (int i = 0; i < 99; ++i)
      for (int j = 0; j < 99; ++j) {
        // Each cell's first corner; i = 1, j = 2 gives 102 and the triangles (102, 103, 202) and
        // (103, 203, 202), both wound the same way. Stopping at 98 keeps a + 101 within the last
        // vertex, 9999.
        const int a = i * 100 + j;
        faces.at<cv::Vec3i>(f++, 0) = {a, a + 1, a + 100};
        faces.at<cv::Vec3i>(f++, 0) = {a + 1, a + 101, a + 100};
      }
  }
};

void BM_ComputeNormals(benchmark::State& state) {
  const GridMesh m;
  for (auto _ : state)
    benchmark::DoNotOptimize(ex::np_kernel::compute_normals(m.vertices, m.faces).data);
}
BENCHMARK(BM_ComputeNormals)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Same mesh as BM_ComputeNormals, so the two times compare directly.
void BM_TiComputeNormals(benchmark::State& state) {
  const GridMesh m;
  for (auto _ : state)
    benchmark::DoNotOptimize(ex::ti_kernel::ti_compute_normals(m.vertices, m.faces).data);
}
BENCHMARK(BM_TiComputeNormals)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
