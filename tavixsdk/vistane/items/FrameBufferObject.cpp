/*
 * Makes an off-screen render target whose attachments depend on the kind asked for, and switches
 * drawing into it and back. The constructor runs the same bind and unbind that callers use, so the
 * caller's target and viewport return even when setup fails. bind saves the current binding and
 * viewport in the object, and unbind reads them back, so the two have to be paired. resize gives
 * the attachments new storage, and destroy empties the handles, after which bind refuses to work.
 */
#include "tavixsdk/vistane/items/FrameBufferObject.h"

#include <stdexcept>

#include <fmt/format.h>

#include "tavixsdk/vistane/detail/gl.h"

namespace tavixsdk::vistane::items {
namespace {

namespace glcall = vistane::detail::glcall;

// Gives the symbolic name for a known status and hex for anything else; 0, which GL returns when
// the check itself fails, becomes "0x0".
std::string statusName(GLenum status) {
  switch (status) {
    case GL_FRAMEBUFFER_UNDEFINED:
      return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER:
      return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER:
      return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER";
    case GL_FRAMEBUFFER_UNSUPPORTED:
      return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE:
      return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
    case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS:
      return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS";
    default:
      return fmt::format("{:#x}", status);
  }
}

}  // namespace

// The attachment calls act on whatever frame buffer is bound, so bind comes first. It stays
// outside the try because there is nothing to restore if it fails.
FBO::FBO(int width, int height, int type)
    : fbo_(FramebufferHandle::create()), width_(width), height_(height), type_(type) {
  bind();
  try {
    if (type == Type::RGB || type == Type::RGBD) {
      rgb_texture_ = create_rgb_texture(width, height);
      glcall::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                   *rgb_texture_->id(), 0);
    }
    // Colour drawing still needs a depth buffer for depth tests; as nobody samples it for this
    // kind, a render buffer serves instead of a texture.
    if (type == Type::RGB) {
      depth_buffer_ = RenderbufferHandle::create();
      glcall::BindRenderbuffer(GL_RENDERBUFFER, depth_buffer_.id());
      glcall::RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, width, height);
      glcall::FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                      depth_buffer_.id());
    }
    if (type == Type::DEPTH || type == Type::RGBD) {
      depth_texture_ = create_depth_texture(width, height);
      glcall::FramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D,
                                   *depth_texture_->id(), 0);
    }
    // Without a colour attachment the default draw and read buffers would name a missing image,
    // which GL may report as incomplete. Both settings belong to the frame buffer object, so
    // setting them once is enough.
    if (type == Type::DEPTH) {
      glcall::DrawBuffer(GL_NONE);
      glcall::ReadBuffer(GL_NONE);
    }
    // The kinds without attachments are incomplete by design; the others
    // must be usable, or drawing into them would silently do nothing.
    if (rgb_texture_ || depth_texture_) {
      const GLenum status = glcall::CheckFramebufferStatus(GL_FRAMEBUFFER);
      if (status != GL_FRAMEBUFFER_COMPLETE) {
        throw std::runtime_error("Frame buffer incomplete: " + statusName(status));
      }
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the caller's binding is restored here;
    // the handles already made are released as members during unwinding.
    unbind();
    throw;
  }
  unbind();
}

// Saving has to precede binding. With target 0 and an 800 x 600 viewport in effect, the slot holds
// 0 and (0, 0, 800, 600). A second bind of the same object before unbind would overwrite that with
// its own id and size, and the outer state would be lost.
void FBO::bind() {
  if (!fbo_) throw std::logic_error("The frame buffer was destroyed (or never made)");
  fbo_.requireCurrent();
  last_buffer_id_ = glcall::getInteger(GL_FRAMEBUFFER_BINDING);
  glcall::GetIntegerv(GL_VIEWPORT, last_viewport_.data());
  glcall::BindFramebuffer(GL_FRAMEBUFFER, fbo_.id());
  glcall::Viewport(0, 0, width_, height_);
}

// Uses the saved values and not fbo_, so it can still restore the outer target after destroy().
void FBO::unbind() {
  glcall::BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(last_buffer_id_));
  glcall::Viewport(last_viewport_[0], last_viewport_[1], last_viewport_[2], last_viewport_[3]);
}

// An exception leaving a destructor would end the program, so it is swallowed here.
FBO::BindGuard::~BindGuard() {
  try {
    fbo_.unbind();
  } catch (...) {
    // Only possible outside a ContextScope, where bind() already failed.
  }
}

// Nothing is attached again, so this relies on the textures keeping their GL names through their
// own resize.
void FBO::resize(int width, int height) {
  width_ = width;
  height_ = height;
  if (depth_texture_) depth_texture_->resize(width, height);
  if (rgb_texture_) rgb_texture_->resize(width, height);
  // The depth render buffer follows the colour texture it goes with.
  if (depth_buffer_) {
    const GLint previous = glcall::getInteger(GL_RENDERBUFFER_BINDING);
    glcall::BindRenderbuffer(GL_RENDERBUFFER, depth_buffer_.id());
    glcall::RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, width, height);
    glcall::BindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(previous));
  }
}

// The texture pointers stay set, so holders of a shared texture keep a valid object whose GL side
// is gone. The emptied fbo_ is what makes a later bind throw.
void FBO::destroy() {
  if (depth_texture_) depth_texture_->destroy();
  if (rgb_texture_) rgb_texture_->destroy();
  depth_buffer_.reset();
  fbo_.reset();
}

// Half-float colour keeps values above 1 that an 8-bit format would clamp. There is no image to
// pass, so the size comes from the parameters.
std::shared_ptr<Texture2D> FBO::create_rgb_texture(int width, int height) {
  auto texture = std::make_shared<Texture2D>(
      std::nullopt, Texture2D::Params{.tex_type = std::nullopt,
                                      .mag_filter = GL_NEAREST,
                                      .min_filter = GL_NEAREST,
                                      .wrap_s = GL_REPEAT,
                                      .wrap_t = GL_REPEAT,
                                      .width = width,
                                      .height = height,
                                      .internal_format = GL_RGB16F,
                                      .format = GL_RGB,
                                      .data_type = GL_HALF_FLOAT});
  texture->bind();
  texture->uploadTexture();
  return texture;
}

std::shared_ptr<Texture2D> FBO::create_depth_texture(int width, int height) {
  auto texture = std::make_shared<Texture2D>(
      std::nullopt, Texture2D::Params{.tex_type = std::nullopt,
                                      .mag_filter = GL_NEAREST,
                                      .min_filter = GL_NEAREST,
                                      .wrap_s = GL_CLAMP_TO_BORDER,
                                      .wrap_t = GL_CLAMP_TO_BORDER,
                                      .width = width,
                                      .height = height,
                                      .internal_format = GL_DEPTH_COMPONENT,
                                      .format = GL_DEPTH_COMPONENT,
                                      .data_type = GL_FLOAT});
  texture->bind();
  // Outside the texture the depth is the far plane's.
  const GLfloat border[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // This sets a parameter of the texture bound to GL_TEXTURE_2D, so the bind above must come
  // first. A lookup at coordinate 1.2 then reads depth 1.
  glcall::TexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
  texture->uploadTexture();
  return texture;
}

}  // namespace tavixsdk::vistane::items
