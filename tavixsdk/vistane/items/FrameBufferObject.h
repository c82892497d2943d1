#pragma once

// FBO: an off-screen frame buffer whose attachments are textures, the render
// target of shadow maps and off-screen cameras. It makes and owns its
// textures (handed out shared, never to be destroyed by their users), its
// frame-buffer name and, for the RGB kind, a depth render buffer; all die
// with it, or earlier with destroy().
//
// Binding saves the frame-buffer binding and viewport in one slot per frame
// buffer (not a stack): nested scopes of different frame buffers restore
// correctly when left in reverse order. Everything runs where the frame
// buffer's context is current, inside a ContextScope.

#include <array>
#include <memory>
#include <utility>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/gltypes.h"
#include "tavixsdk/vistane/items/scoped.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

class TAVIX_EXPORT FBO {
 public:
  /// Kind codes, compared by value.
  struct Type {
    static constexpr int RGB = 0;            ///< colour texture, depth render buffer
    static constexpr int DEPTH = 1;          ///< depth texture, no colour
    static constexpr int RGBD = 2;           ///< colour and depth textures
    static constexpr int STENCIL = 3;        ///< no attachment
    static constexpr int DEPTH_STENCIL = 4;  ///< no attachment
  };

  /// Makes the frame buffer and the attachments of its kind; the binding and
  /// viewport in effect before are in effect again afterwards. A kind that
  /// attaches something is checked for completeness.
  /// \throws std::runtime_error "Frame buffer incomplete: <status>".
  explicit FBO(int width = 1600, int height = 1600, int type = Type::DEPTH);
  /// Empty: no GL objects, no context needed (a member filled in later).
  explicit FBO(NoCreateT) noexcept {}
  FBO(FBO&&) noexcept = default;
  FBO& operator=(FBO&&) noexcept = default;

  /// The depth texture (DEPTH, RGBD), or nullptr.
  const std::shared_ptr<Texture2D>& depth_texture() const { return depth_texture_; }
  /// The colour texture (RGB, RGBD), or nullptr.
  const std::shared_ptr<Texture2D>& rgb_texture() const { return rgb_texture_; }

  /// Saves the frame-buffer binding and viewport, then binds this frame
  /// buffer as draw and read target with its full size as the viewport.
  /// \throws std::logic_error for a destroyed or empty frame buffer.
  void bind();
  /// Restores what the latest bind saved.
  void unbind();
  /// bind(); f(*this); unbind() — reporting an exception that leaves f
  /// ("An exception occurred: ...") before unbinding, then passing it on.
  template <typename F>
  decltype(auto) scoped(F&& f) {
    return runScoped(*this, &FBO::bind, &FBO::unbind, std::forward<F>(f));
  }
  /// Bound while it lives (no report on an exception).
  class TAVIX_EXPORT BindGuard {
   public:
    explicit BindGuard(FBO& fbo) : fbo_(fbo) { fbo.bind(); }
    ~BindGuard();
    BindGuard(const BindGuard&) = delete;
    BindGuard& operator=(const BindGuard&) = delete;

   private:
    FBO& fbo_;
  };
  [[nodiscard]] BindGuard bindScope() { return BindGuard(*this); }

  /// New storage of the new size for the textures and the depth render
  /// buffer (their contents are undefined afterwards); the next bind sets
  /// the new viewport.
  void resize(int width, int height);
  /// Deletes the textures' GL objects, the render buffer and the frame
  /// buffer now. A second call does nothing.
  void destroy();

  /// A colour texture (RGB16F, nearest filtering, repeating) with storage.
  static std::shared_ptr<Texture2D> create_rgb_texture(int width, int height);
  /// A depth texture (nearest filtering, clamped to a border of depth 1) with
  /// storage.
  static std::shared_ptr<Texture2D> create_depth_texture(int width, int height);

  GLuint id() const { return fbo_.id(); }
  int width() const { return width_; }
  int height() const { return height_; }
  int type() const { return type_; }

 private:
  FramebufferHandle fbo_;
  RenderbufferHandle depth_buffer_;
  int width_ = 0;
  int height_ = 0;
  int type_ = Type::DEPTH;
  std::shared_ptr<Texture2D> rgb_texture_;
  std::shared_ptr<Texture2D> depth_texture_;
  GLint last_buffer_id_ = 0;
  std::array<GLint, 4> last_viewport_{};
};

}  // namespace tavixsdk::vistane::items
