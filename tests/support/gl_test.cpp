/*
 * Supplies GL tests with state queries, image checks and a context for each test. The queries and
 * the error check read whichever context is current, so they belong between the fixture's SetUp,
 * which makes the context and opens the kit's scope, and its TearDown. GLCallDelta copies the
 * kit's counters when built and subtracts that copy on each read.
 */
#include "tests/support/gl_test.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

namespace tavixsdk::test {

std::string currentGLError() { return glErrorName(glGetError()); }

int glInteger(unsigned pname) {
  GLint value = 0;
  glGetIntegerv(pname, &value);
  return value;
}

int vertexAttrib(unsigned index, unsigned pname) {
  GLint value = 0;
  glGetVertexAttribiv(index, pname, &value);
  return value;
}

std::uintptr_t vertexAttribOffset(unsigned index) {
  void* pointer = nullptr;
  glGetVertexAttribPointerv(index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
  return reinterpret_cast<std::uintptr_t>(pointer);
}

int bufferStoreSize(unsigned buffer) {
  // The old binding is put back below. The size starts at -1 and keeps that value if the query
  // fails, as it does for buffer 0.
  const GLint old = glInteger(GL_COPY_READ_BUFFER_BINDING);
  glBindBuffer(GL_COPY_READ_BUFFER, buffer);
  GLint size = -1;
  glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &size);
  glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(old));
  return size;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size != b.size || a.type() != b.type()) return false;
  // Rows are compared one at a time because a cv::Mat can have gaps between rows, as a view into a
  // larger image does.
  const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int r = 0; r < a.rows; ++r) {
    if (std::memcmp(a.ptr(r), b.ptr(r), row) != 0) return false;
  }
  return true;
}

cv::Mat ramp(int rows, int cols, double start, int depth) {
  cv::Mat m(rows, cols, CV_64F);
  // Counts in double and converts once at the end. An integer depth saturates: from 250 as CV_8U,
  // the sixth element and those after it are 255.
  for (int i = 0; i < rows * cols; ++i) m.at<double>(i / cols, i % cols) = start + i;
  cv::Mat out;
  m.convertTo(out, depth);
  return out;
}

cv::Mat coverage(int width, int height, cv::Rect2f ndc) {
  cv::Mat mask(height, width, CV_8U, cv::Scalar(0));
  for (int row = 0; row < height; ++row) {
    // Image rows run down while device y runs up, hence the flip: with height 23, row 0 gives 22.5
    // / 23 * 2 - 1 = 0.957 and row 22 gives -0.957.
    const double y = (height - 1 - row + 0.5) / height * 2.0 - 1.0;
    for (int col = 0; col < width; ++col) {
      const double x = (col + 0.5) / width * 2.0 - 1.0;
      if (x > ndc.x && x < ndc.x + ndc.width && y > ndc.y && y < ndc.y + ndc.height) {
        mask.at<uchar>(row, col) = 255;
      }
    }
  }
  return mask;
}

double maxDeviationMasked(const cv::Mat& rgba, const cv::Mat& mask, cv::Scalar expected) {
  double worst = 0;
  for (int r = 0; r < rgba.rows; ++r) {
    for (int c = 0; c < rgba.cols; ++c) {
      if (!mask.at<uchar>(r, c)) continue;
      const auto px = rgba.at<cv::Vec4b>(r, c);
      for (int ch = 0; ch < 4; ++ch) worst = std::max(worst, std::abs(px[ch] - expected[ch]));
    }
  }
  return worst;
}

void expectEdgeOverlayUndone() {
  GLint mode[2] = {0, 0};
  glGetIntegerv(GL_POLYGON_MODE, mode);
  EXPECT_EQ(mode[0], GL_FILL) << "polygon mode";
  EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_LINE)) << "line offset";
  GLboolean writes = GL_FALSE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &writes);
  EXPECT_EQ(writes, GL_TRUE) << "depth writes";
}

// Keeps a reference, so the context must outlive this object.
GLCallDelta::GLCallDelta(const vistane::GLContext& context) : context_(context) {
  for (std::size_t i = 0; i < vistane::kGLCallCount; ++i) {
    start_[i] = context.calls(static_cast<vistane::GLCall>(i));
  }
}

std::uint64_t GLCallDelta::operator()(vistane::GLCall call) const {
  return context_.calls(call) - start_[static_cast<std::size_t>(call)];
}

std::uint64_t GLCallDelta::total() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < vistane::kGLCallCount; ++i) {
    sum += (*this)(static_cast<vistane::GLCall>(i));
  }
  return sum;
}

void GLTest::SetUp() {
  try {
    const cv::Size size = targetSize();
    gl_ = std::make_unique<EglTestContext>(size.width, size.height);
  } catch (const GLUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  scope_.emplace(gl_->kitContext());
  // The harness's own set-up is no error of the test.
  glGetError();
}

void GLTest::TearDown() {
  // The scope closes while its context still exists. After a skipped SetUp both members are empty
  // and the resets do nothing.
  scope_.reset();
  gl_.reset();
}

}  // namespace tavixsdk::test
