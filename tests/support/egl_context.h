#pragma once

// An OpenGL context without any display server: Mesa's EGL surfaceless
// platform through libepoxy, a 3.3 compatibility context made current
// without a surface, drawing into an RGBA8 + 24-bit depth frame buffer of its
// own. Used by the GL tests and the GL benchmarks.
//
// The EGL display is made once per process and never terminated: that would
// unload Mesa's driver, whose leftovers then show as leak reports without a
// module name.

#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/vistane/glcontext.h"

namespace tavixsdk::test {

/// The platform or an extension the harness needs is missing: tests skip.
class GLUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EglTestContext {
 public:
  /// Makes the context and its render target and leaves it current on this
  /// thread with the target bound and the viewport covering it.
  /// \throws GLUnavailable when the surfaceless platform or a needed EGL
  /// extension is missing; std::runtime_error naming the EGL error when the
  /// context cannot be made.
  explicit EglTestContext(int width = 64, int height = 48);
  ~EglTestContext();
  EglTestContext(const EglTestContext&) = delete;
  EglTestContext& operator=(const EglTestContext&) = delete;

  /// Makes the context current on the calling thread.
  void makeCurrent();
  /// Leaves no context current on the calling thread.
  void doneCurrent();
  /// Makes the context current and opens the kit's scope for it.
  [[nodiscard]] vistane::ContextScope scope();

  /// The kit's state for this context.
  const std::shared_ptr<vistane::GLContext>& kitContext() const { return kit_; }
  int width() const { return width_; }
  int height() const { return height_; }
  /// The render target's frame buffer name.
  unsigned framebuffer() const { return framebuffer_; }
  /// Binds the render target and sets the viewport to cover it.
  void bindTarget();
  /// The render target as RGBA8, row 0 at the top of the picture.
  cv::Mat readPixels();
  /// The render target's depth buffer as float, row 0 at the top.
  cv::Mat readDepth();

 private:
  void* context_ = nullptr;  // EGLContext
  std::shared_ptr<vistane::GLContext> kit_;
  int width_;
  int height_;
  unsigned framebuffer_ = 0;
  unsigned color_ = 0;
  unsigned depth_ = 0;
};

/// "GL_INVALID_ENUM" and so on; "GL_NO_ERROR" for 0.
std::string glErrorName(unsigned error);

}  // namespace tavixsdk::test
