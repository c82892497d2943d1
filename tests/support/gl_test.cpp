#include "tests/support/gl_test.h"

#include <epoxy/gl.h>

namespace tavixsdk::test {

std::string currentGLError() { return glErrorName(glGetError()); }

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
    gl_ = std::make_unique<EglTestContext>(kWidth, kHeight);
  } catch (const GLUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  scope_.emplace(gl_->kitContext());
  // The harness's own set-up is no error of the test.
  glGetError();
}

void GLTest::TearDown() {
  scope_.reset();
  gl_.reset();
}

}  // namespace tavixsdk::test
