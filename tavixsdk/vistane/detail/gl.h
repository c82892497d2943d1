#pragma once

// The kit's one way of calling OpenGL: glcall::Name(args...) calls glName on the
// current context, counting the call in its GLContext. Outside a
// ContextScope it throws std::logic_error before reaching GL. Private: only
// the toolkit's .cpp files include it (it brings in the GL loader).

#include <epoxy/gl.h>

#include "tavixsdk/vistane/glcontext.h"

namespace tavixsdk::vistane::detail::glcall {

#define TAVIX_GL_WRAPPER(name)                                   \
  template <typename... Args>                                    \
  inline auto name(Args... args) {                               \
    GLContext::current().countCall(::tavixsdk::vistane::GLCall::name); \
    return gl##name(args...);                                    \
  }
TAVIX_GL_CALLS(TAVIX_GL_WRAPPER)
#undef TAVIX_GL_WRAPPER

/// glGetIntegerv for a single value.
inline GLint getInteger(GLenum pname) {
  GLint value = 0;
  GetIntegerv(pname, &value);
  return value;
}

}  // namespace tavixsdk::vistane::detail::glcall
