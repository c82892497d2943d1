#pragma once

// GoogleTest side of the GL harness: a fixture that gives each test a fresh
// surfaceless context (odd-sized render target, kit scope open), the GL
// error assertion and a counter of the GL calls the kit made since a point.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tests/support/egl_context.h"
#include "tavixsdk/vistane/glcontext.h"

namespace tavixsdk::test {

/// glGetError's name ("GL_NO_ERROR" when there is none).
std::string currentGLError();

/// Expects that GL reports no error since the last check.
#define EXPECT_NO_GL_ERROR() EXPECT_EQ(::tavixsdk::test::currentGLError(), "GL_NO_ERROR")

/// glGetIntegerv of one value.
int glInteger(unsigned pname);
/// glGetVertexAttribiv of one value, and the attribute's byte offset.
int vertexAttrib(unsigned index, unsigned pname);
std::uintptr_t vertexAttribOffset(unsigned index);
/// The size of a buffer's store (read through GL_COPY_READ_BUFFER, so no
/// other binding changes).
int bufferStoreSize(unsigned buffer);
/// Same size, type and bytes (OpenCV compares no float16 Mats).
bool sameBytes(const cv::Mat& a, const cv::Mat& b);
/// `rows` x `cols` elements counting up from `start`, row by row.
cv::Mat ramp(int rows, int cols, double start = 0, int depth = CV_32F);

/// Which pixels of a width x height target (row 0 at the top) have their
/// centre strictly inside the rectangle given in normalised device
/// coordinates: 255 inside, 0 outside.
cv::Mat coverage(int width, int height, cv::Rect2f ndc);
/// The largest difference of any channel of an RGBA8 image from `expected`
/// over the pixels the mask marks.
double maxDeviationMasked(const cv::Mat& rgba, const cv::Mat& mask, cv::Scalar expected);

/// Expects what an item's edge overlay switches back after its lines:
/// polygons filled, no line offset, depth writes on.
void expectEdgeOverlayUndone();

/// The calls a context counted since this object was made.
class GLCallDelta {
 public:
  explicit GLCallDelta(const vistane::GLContext& context);
  std::uint64_t operator()(vistane::GLCall call) const;
  std::uint64_t total() const;

 private:
  const vistane::GLContext& context_;
  std::array<std::uint64_t, vistane::kGLCallCount> start_{};
};

/// A current context with an open ContextScope for each test; skips when
/// the platform has no surfaceless EGL.
class GLTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 37;
  static constexpr int kHeight = 23;

  void SetUp() override;
  void TearDown() override;
  /// The render target's width and height; kWidth x kHeight unless a
  /// fixture needs room for its picture.
  virtual cv::Size targetSize() const { return {kWidth, kHeight}; }

  EglTestContext& gl() { return *gl_; }
  vistane::GLContext& kit() { return *gl_->kitContext(); }

  std::unique_ptr<EglTestContext> gl_;
  std::optional<vistane::ContextScope> scope_;
};

}  // namespace tavixsdk::test
