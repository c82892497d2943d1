// What a buffer object's commit costs over the bare GL upload of the same
// bytes: an appended tail (only the new rows travel) and a full replacement
// (all rows travel). Both sides write the new rows into CPU memory first, as
// an item does between frames, and then upload them: the commit from its
// block, the baseline with glBindBuffer and glBufferSubData from a staging
// array. Only the upload is timed (manual timing: Pause/ResumeTiming would
// cost more than a small upload). Rows are positions (3 float32) in the sizes
// the kit's items hold: a marker grid of 13 x 10, a gel surface mesh of
// 240 x 144 vertices, and a batch of 4096 rows.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/Buffer.h"
#include "tests/support/egl_context.h"

namespace {

using tavixsdk::test::EglTestContext;
using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using Clock = std::chrono::steady_clock;

// One context for the whole run, current on the benchmark thread.
struct Harness {
  EglTestContext gl{8, 8};
  std::optional<ContextScope> scope;
  Harness() { scope.emplace(gl.kitContext()); }
};

Harness& harness() {
  static Harness h;
  return h;
}

cv::Mat rows(int n, float start = 0) {
  cv::Mat m(n, 3, CV_32F);
  for (int i = 0; i < n * 3; ++i) m.at<float>(i / 3, i % 3) = start + static_cast<float>(i);
  return m;
}

template <typename F>
double seconds(F&& upload) {
  const auto start = Clock::now();
  upload();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

GLuint bareBuffer(std::size_t bytes) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return buffer;
}

// Appending `tail` rows to a block with room for 64 tails; when the room is
// used up the block starts again from no rows.
void BM_CommitAppendedTail(benchmark::State& state) {
  harness();
  const int tail = static_cast<int>(state.range(0));
  auto block = std::make_shared<GLDataBlock>(DType::Float32, 3, rows(tail * 64));
  VBO vbo(block);
  block->set_data(rows(0));
  vbo.commit();
  const cv::Mat appended = rows(tail, 1.0f);
  for (auto _ : state) {
    if (block->count() + static_cast<std::size_t>(tail) > block->capacity()) {
      block->set_data(rows(0));
      vbo.commit();
    }
    block->add_data(appended);
    state.SetIterationTime(seconds([&] { vbo.commit(); }));
  }
  glFinish();
  if (block->pending()) state.SkipWithError("rows left pending");
  state.SetBytesProcessed(state.iterations() * tail * 12);
}

void BM_BareAppendedTail(benchmark::State& state) {
  harness();
  const int tail = static_cast<int>(state.range(0));
  const int room = tail * 64;
  const GLuint buffer = bareBuffer(static_cast<std::size_t>(room) * 12);
  cv::Mat staging = rows(room);
  const cv::Mat appended = rows(tail, 1.0f);
  int used = 0;
  for (auto _ : state) {
    if (used + tail > room) used = 0;
    appended.copyTo(staging.rowRange(used, used + tail));
    state.SetIterationTime(seconds([&] {
      glBindBuffer(GL_ARRAY_BUFFER, buffer);
      glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(used) * 12,
                      static_cast<GLsizeiptr>(tail) * 12, staging.ptr(used));
    }));
    used += tail;
  }
  glFinish();
  glDeleteBuffers(1, &buffer);
  state.SetBytesProcessed(state.iterations() * tail * 12);
}

// Replacing all `n` rows: the commit rewrites the block from its start.
void BM_CommitFullReplacement(benchmark::State& state) {
  harness();
  const int n = static_cast<int>(state.range(0));
  auto block = std::make_shared<GLDataBlock>(DType::Float32, 3, rows(n));
  VBO vbo(block);
  const cv::Mat replacement = rows(n, 7.0f);
  for (auto _ : state) {
    block->set_data(replacement);
    state.SetIterationTime(seconds([&] { vbo.commit(); }));
  }
  glFinish();
  if (block->pending()) state.SkipWithError("rows left pending");
  state.SetBytesProcessed(state.iterations() * n * 12);
}

void BM_BareFullReplacement(benchmark::State& state) {
  harness();
  const int n = static_cast<int>(state.range(0));
  const GLuint buffer = bareBuffer(static_cast<std::size_t>(n) * 12);
  cv::Mat staging = rows(n);
  const cv::Mat replacement = rows(n, 7.0f);
  for (auto _ : state) {
    replacement.copyTo(staging);
    state.SetIterationTime(seconds([&] {
      glBindBuffer(GL_ARRAY_BUFFER, buffer);
      glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(n) * 12, staging.data);
    }));
  }
  glFinish();
  glDeleteBuffers(1, &buffer);
  state.SetBytesProcessed(state.iterations() * n * 12);
}

BENCHMARK(BM_CommitAppendedTail)->Arg(130)->Arg(4096)->UseManualTime();
BENCHMARK(BM_BareAppendedTail)->Arg(130)->Arg(4096)->UseManualTime();
BENCHMARK(BM_CommitFullReplacement)->Arg(130)->Arg(34560)->UseManualTime();
BENCHMARK(BM_BareFullReplacement)->Arg(130)->Arg(34560)->UseManualTime();

}  // namespace
