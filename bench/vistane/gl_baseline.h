#pragma once

// What the bare-GL baselines of the item benchmarks share: buffers filled
// as the kit's are, the GL type of a Mat's elements, a multisampled frame
// read back, and the check that the kit's picture and the baseline's are
// the same.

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

// `m`'s rows uploaded into `buffer` and read by attribute `location`, a
// row per vertex.
inline void vertexAttribute(GLuint location, GLuint buffer, const cv::Mat& m, GLenum usage) {
  upload(GL_ARRAY_BUFFER, buffer, m, usage);
  glEnableVertexAttribArray(location);
  glVertexAttribPointer(location, m.cols * m.channels(), glTypeOf(m), GL_FALSE, 0, nullptr);
}

// Four vec4 attributes from `first` on, one matrix per instance.
inline void matrixAttribute(GLuint buffer, GLuint first) {
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  for (GLuint i = 0; i < 4; ++i) {
    glEnableVertexAttribArray(first + i);
    glVertexAttribPointer(first + i, 4, GL_FLOAT, GL_FALSE, 16 * sizeof(float),
                          reinterpret_cast<const void*>(i * 4 * sizeof(float)));
    glVertexAttribDivisor(first + i, 1);
  }
}

// One colour for every vertex, or a row per instance.
inline void colourAttribute(GLuint location, GLuint buffer, const cv::Mat& rows, GLuint divisor) {
  if (rows.rows == 1) {
    cv::Mat f;
    rows.convertTo(f, CV_32F);
    glDisableVertexAttribArray(location);
    glVertexAttrib4fv(location, f.ptr<float>());
    return;
  }
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glEnableVertexAttribArray(location);
  glVertexAttribPointer(location, 4, glTypeOf(rows), GL_FALSE, 0, nullptr);
  glVertexAttribDivisor(location, divisor);
}

// A multisampled frame buffer's `width` x `height` colour resolved into a
// plain one and read as RGBA rows (bottom row first); `framebuffer` is bound
// again afterwards.
inline cv::Mat resolvedPixels(GLuint framebuffer, int width, int height) {
  GLuint fbo = 0;
  GLuint colour = 0;
  glGenFramebuffers(1, &fbo);
  glGenRenderbuffers(1, &colour);
  glBindRenderbuffer(GL_RENDERBUFFER, colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  cv::Mat out(height, width, CV_8UC4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glDeleteRenderbuffers(1, &colour);
  glDeleteFramebuffers(1, &fbo);
  return out;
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

}  // namespace tavixsdk::bench
