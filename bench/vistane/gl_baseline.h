#pragma once

// What the bare-GL baselines of the item benchmarks share: buffers filled
// as the kit's are, the GL type of a Mat's elements, and the check that the
// kit's picture and the baseline's are the same.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <unordered_map>

#include <opencv2/core.hpp>

namespace tavixsdk::bench {

inline GLenum glTypeOf(const cv::Mat& m) {
  switch (m.depth()) {
    case CV_16F: return GL_HALF_FLOAT;
    case CV_32S: return GL_INT;
    default: return GL_FLOAT;
  }
}

// A buffer filled with a Mat's bytes: in place when its store is large
// enough (every replayed frame has as many rows), else in a new store, as
// the kit's buffers do. A new store every frame costs llvmpipe far more.
inline void upload(GLenum target, GLuint buffer, const cv::Mat& m, GLenum usage) {
  static std::unordered_map<GLuint, GLsizeiptr> stores;
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  const auto bytes = static_cast<GLsizeiptr>(c.total() * c.elemSize());
  glBindBuffer(target, buffer);
  GLsizeiptr& store = stores[buffer];
  if (bytes > 0 && bytes <= store) {
    glBufferSubData(target, 0, bytes, c.data);
  } else {
    glBufferData(target, bytes, c.data, usage);
    store = bytes;
  }
}

// The kit's and the baseline's RGBA pictures of one frame differ in few
// pixels (no more than rasterisation may), and the kit drew at least
// `min_drawn` pixels off the clear colour (the corner's); counted as
// "differing_px" and "drawn_px", a miss is the run's error.
inline void checkSamePicture(benchmark::State& state, const cv::Mat& kit, const cv::Mat& bare,
                             int min_drawn) {
  cv::Mat diff;
  cv::absdiff(kit, bare, diff);
  cv::Mat largest;
  cv::reduce(diff.reshape(1, diff.rows * diff.cols), largest, 1, cv::REDUCE_MAX);
  const int differ = cv::countNonZero(largest > 8);
  cv::Mat off_clear;
  cv::absdiff(kit, cv::Scalar(kit.at<cv::Vec4b>(0, 0)), off_clear);
  cv::reduce(off_clear.reshape(1, kit.rows * kit.cols), off_clear, 1, cv::REDUCE_MAX);
  const int drawn = cv::countNonZero(off_clear);
  state.counters["differing_px"] = differ;
  state.counters["drawn_px"] = drawn;
  if (drawn < min_drawn) state.SkipWithError("the scene draws next to nothing");
  if (differ > kit.rows * kit.cols / 100) state.SkipWithError("the baseline draws another picture");
}

// Draws frame 0, 1, ... count - 1 in turn, one per iteration, and counts
// frames per second as "fps".
template <typename Draw>
void drawFrameLoop(benchmark::State& state, std::size_t count, Draw&& draw) {
  std::size_t f = 0;
  for (auto _ : state) {
    draw(f);
    f = (f + 1) % count;
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace tavixsdk::bench
