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

#include "tests/support/egl_context.h"
#include "tavixsdk/vistane/glcontext.h"

namespace tavixsdk::test {

/// glGetError's name ("GL_NO_ERROR" when there is none).
std::string currentGLError();

/// Expects that GL reports no error since the last check.
#define EXPECT_NO_GL_ERROR() EXPECT_EQ(::tavixsdk::test::currentGLError(), "GL_NO_ERROR")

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

  EglTestContext& gl() { return *gl_; }
  vistane::GLContext& kit() { return *gl_->kitContext(); }

  std::unique_ptr<EglTestContext> gl_;
  std::optional<vistane::ContextScope> scope_;
};

}  // namespace tavixsdk::test
