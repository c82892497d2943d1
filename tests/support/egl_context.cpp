/*
 * Gives tests an OpenGL context without a window and a framebuffer of their own to draw into and
 * read back. All contexts share one EGL display that is set up on first use, and its outcome is
 * remembered: a missing extension becomes GLUnavailable, an EGL error a runtime_error. The context
 * must be current on the calling thread before drawing or reading. Images come back with the top
 * row first, as OpenCV expects, although OpenGL stores the bottom row first.
 */
#include "tests/support/egl_context.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <mutex>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace tavixsdk::test {
namespace {

std::string eglErrorName(EGLint error) {
  switch (error) {
    case EGL_SUCCESS:
      return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
      return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
      return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
      return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
      return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
      return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
      return "EGL_BAD_CONTEXT";
    case EGL_BAD_DISPLAY:
      return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
      return "EGL_BAD_MATCH";
    case EGL_BAD_PARAMETER:
      return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
      return "EGL_BAD_SURFACE";
    default:
      // Codes not listed keep their number in hex: 12302 gives "EGL error 0x300e".
      return fmt::format("EGL error {:#x}", error);
  }
}

[[noreturn]] void failEgl(const char* what) {
  // eglGetError reports on the latest EGL call of this thread and then resets, so call this
  // directly after the failing call, with no other EGL call between.
  throw std::runtime_error(fmt::format("{} failed: {}", what, eglErrorName(eglGetError())));
}

// At most one of the two strings is set, and setting up stops there. Both empty means the display
// is ready for use.
struct Display {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  std::string unavailable;  // why the platform cannot serve, or empty
  std::string failure;      // an EGL error while setting up, or empty
};

// One display for the whole process, initialised once and never terminated.
const Display& display() {
  static Display d;
  static std::once_flag once;
  // Problems are stored rather than thrown: call_once would run the set-up again after an
  // exception, whereas this way each later context gets the same answer.
  std::call_once(once, [] {
    // Asked without a display because this is a client extension, which must be known before a
    // display of that platform can be requested.
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
      d.unavailable = "EGL_MESA_platform_surfaceless is not available";
      return;
    }
    d.display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d.display == EGL_NO_DISPLAY) {
      d.failure = fmt::format("eglGetPlatformDisplayEXT failed: {}", eglErrorName(eglGetError()));
      return;
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(d.display, &major, &minor)) {
      d.failure = fmt::format("eglInitialize failed: {}", eglErrorName(eglGetError()));
      return;
    }
    // These belong to the display and can be queried only after eglInitialize. They allow a
    // context to be current without a surface, to be created with a version and profile, and to be
    // created without a config.
    for (const char* extension :
         {"EGL_KHR_surfaceless_context", "EGL_KHR_create_context", "EGL_KHR_no_config_context"}) {
      if (!epoxy_has_egl_extension(d.display, extension)) {
        d.unavailable = fmt::format("{} is not available", extension);
        return;
      }
    }
    // No config is needed, as the pixel formats come from the renderbuffers and not from an EGL
    // surface.
    d.config = EGL_NO_CONFIG_KHR;
  });
  return d;
}

}  // namespace

EglTestContext::EglTestContext(int width, int height) : width_(width), height_(height) {
  const Display& d = display();
  if (!d.unavailable.empty()) throw GLUnavailable(d.unavailable);
  if (!d.failure.empty()) throw std::runtime_error(d.failure);
  // The bound API decides what kind of context eglCreateContext makes, and the EGL default is
  // OpenGL ES.
  if (!eglBindAPI(EGL_OPENGL_API)) failEgl("eglBindAPI");
  // Name and value pairs ended by EGL_NONE; they ask for OpenGL 3.3 with the compatibility
  // profile.
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               3,
                               EGL_CONTEXT_MINOR_VERSION,
                               3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                               EGL_NONE};
  context_ = eglCreateContext(d.display, d.config, EGL_NO_CONTEXT, attributes);
  if (context_ == EGL_NO_CONTEXT) failEgl("eglCreateContext");
  // The destructor does not run for an object whose constructor throws, so a context that cannot
  // be made current is destroyed here.
  try {
    makeCurrent();
  } catch (...) {
    eglDestroyContext(d.display, context_);
    throw;
  }
  // Comes after makeCurrent so that the new context is already current at this point.
  kit_ = vistane::GLContext::create();

  glGenRenderbuffers(1, &color_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width_, height_);
  glGenRenderbuffers(1, &depth_);
  glBindRenderbuffer(GL_RENDERBUFFER, depth_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width_, height_);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
  // Both attachments must be in place before this check; drawing to an incomplete framebuffer is a
  // GL error.
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    throw std::runtime_error(fmt::format("The test render target is incomplete: {:#x}", status));
  }
  // Also sets the viewport, which is 0 by 0 in a context first made current without a surface.
  bindTarget();
}

EglTestContext::~EglTestContext() {
  const Display& d = display();
  // The kit's names die with the context; its own state goes first.
  kit_.reset();
  // GL deletes act on the current context, so they run only if this one could be made current.
  // Otherwise the objects go with the context.
  if (eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &color_);
    glDeleteRenderbuffers(1, &depth_);
  }
  // A context that is still current would only be marked for deletion, so it is released first.
  // The shared display is left alone for other contexts.
  eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(d.display, context_);
}

void EglTestContext::makeCurrent() {
  // The bound API is kept per thread, so it is set again here in case the call comes from another
  // thread than the constructor's.
  if (!eglBindAPI(EGL_OPENGL_API)) failEgl("eglBindAPI");
  if (!eglMakeCurrent(display().display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    failEgl("eglMakeCurrent");
  }
}

void EglTestContext::doneCurrent() {
  // Frees the context for another thread, since it can be current on only one at a time. The
  // result is ignored, so this does not throw.
  eglMakeCurrent(display().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

vistane::ContextScope EglTestContext::scope() {
  // The context is made current before the ContextScope is built for kit_.
  makeCurrent();
  return vistane::ContextScope(kit_);
}

void EglTestContext::bindTarget() {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
}

namespace {
cv::Mat readTarget(unsigned framebuffer, int width, int height, GLenum format, GLenum type,
                   int cv_type) {
  // The read binding and pack alignment are saved and put back below, so reading in the middle of
  // a test leaves its GL state as it was. The draw binding is not touched.
  GLint read_fb = 0;
  GLint pack = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  // cv::Mat rows are packed without gaps. Three RGBA pixels take 12 bytes, but an alignment of 8
  // would make GL pad each row to 16 and write past the matrix.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  cv::Mat bottom_up(height, width, cv_type);
  glReadPixels(0, 0, width, height, format, type, bottom_up.data);
  glPixelStorei(GL_PACK_ALIGNMENT, pack);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
  cv::Mat top_down;
  // Code 0 flips vertically: in an image of height 4, row 0 from GL becomes row 3.
  cv::flip(bottom_up, top_down, 0);
  return top_down;
}
}  // namespace

cv::Mat EglTestContext::readPixels() {
  // Format, type and matrix type must agree in size, here four bytes per pixel. Channels are in
  // RGBA order, not OpenCV's usual BGR.
  return readTarget(framebuffer_, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, CV_8UC4);
}

cv::Mat EglTestContext::readDepth() {
  // GL converts the 24-bit depth to one float per pixel, from 0 at the near end of the default
  // depth range to 1 at the far end.
  return readTarget(framebuffer_, width_, height_, GL_DEPTH_COMPONENT, GL_FLOAT, CV_32FC1);
}

// Only translates a code that the caller has already fetched and leaves GL's error flag alone.
// Codes not listed appear in hex, so 1283 gives "GL error 0x503".
std::string glErrorName(unsigned error) {
  switch (error) {
    case GL_NO_ERROR:
      return "GL_NO_ERROR";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default:
      return fmt::format("GL error {:#x}", error);
  }
}

}  // namespace tavixsdk::test
