#pragma once

// How the toolkit's GL objects meet their OpenGL context.
//
// The one current-context rule: a GL object is made, used and deleted only
// on a thread where its context is current. The kit keeps one GLContext per
// OpenGL context (the host makes it when it makes the OpenGL context); every
// host opens a ContextScope around its GL work (a view's frame, a scoped use,
// an off-screen render, a test) on the thread where it has made the OpenGL
// context current. Kit GL code finds the scope through a thread-local
// pointer; called outside any scope it throws std::logic_error.
//
// Owners (GLHandle) record the context they were made in. One that dies
// while that context is not current on its thread queues its name, and the
// next entry of an outermost scope of the context deletes it. A context that
// is gone (its GLContext expired) took its names with it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/gltypes.h"

namespace tavixsdk::vistane {

// Every GL entry point the kit calls, counted per context. X(Name) stands for
// the entry point glName.
#define TAVIX_GL_CALLS(X)                                                                       \
  X(ActiveTexture) X(AttachShader) X(BindBuffer) X(BindFramebuffer) X(BindRenderbuffer)         \
  X(BindTexture) X(BindVertexArray) X(BlendEquation) X(BlendFunc) X(BlendFuncSeparate)          \
  X(BufferData) X(BufferSubData) X(CheckFramebufferStatus) X(Clear) X(ClearColor) X(ColorMask)  \
  X(CompileShader)                                                                              \
  X(CopyBufferSubData) X(CreateProgram) X(CreateShader) X(CullFace) X(DeleteBuffers)            \
  X(DeleteFramebuffers) X(DeleteProgram) X(DeleteRenderbuffers) X(DeleteShader)                 \
  X(DeleteTextures) X(DeleteVertexArrays) X(DepthFunc) X(DepthMask) X(DetachShader) X(Disable)  \
  X(DisableVertexAttribArray) X(DrawArrays) X(DrawArraysInstanced) X(DrawBuffer) X(DrawElements) \
  X(DrawElementsInstanced) X(Enable)                                                            \
  X(EnableVertexAttribArray)                                                                    \
  X(FramebufferRenderbuffer) X(FramebufferTexture2D) X(FrontFace) X(GenBuffers)                 \
  X(GenFramebuffers) X(GenRenderbuffers) X(GenTextures) X(GenVertexArrays) X(GenerateMipmap)    \
  X(GetBufferSubData) X(GetIntegerv) X(GetProgramInfoLog) X(GetProgramiv)                       \
  X(GetShaderInfoLog) X(GetShaderiv) X(GetTexImage) X(GetTexLevelParameteriv)                   \
  X(GetUniformLocation) X(Hint) X(LineStipple) X(LineWidth) X(LinkProgram) X(PixelStorei) X(PointSize) \
  X(PolygonMode) X(PolygonOffset) X(ReadBuffer) X(ReadPixels) X(RenderbufferStorage) X(ShaderSource) X(TexImage1D) \
  X(TexImage2D) X(TexParameterfv) X(TexParameteri) X(Uniform1fv) X(Uniform1i) X(Uniform1iv)     \
  X(Uniform2fv) X(Uniform3fv) X(Uniform4fv) X(UniformMatrix3fv) X(UniformMatrix4fv)             \
  X(UseProgram) X(VertexAttrib1fv) X(VertexAttrib2fv) X(VertexAttrib3fv) X(VertexAttrib4fv)     \
  X(VertexAttribDivisor) X(VertexAttribPointer) X(Viewport)

/// A GL entry point the kit calls; printed as its GL name ("glBufferData").
enum class GLCall : std::uint16_t {
#define TAVIX_GL_CALL_ENUM(name) name,
  TAVIX_GL_CALLS(TAVIX_GL_CALL_ENUM)
#undef TAVIX_GL_CALL_ENUM
};
#define TAVIX_GL_CALL_COUNT(name) +1
inline constexpr std::size_t kGLCallCount = 0 TAVIX_GL_CALLS(TAVIX_GL_CALL_COUNT);
#undef TAVIX_GL_CALL_COUNT

/// "glBufferData" for GLCall::BufferData.
TAVIX_EXPORT std::string_view glCallName(GLCall call);
TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, GLCall call);

/// Tag for the empty state of an owner meant to be filled in later: no GL
/// object, no context needed.
struct NoCreateT {
  explicit NoCreateT() = default;
};
inline constexpr NoCreateT NoCreate{};

/// The kinds of GL object the kit owns. Exported as the handles are: clang
/// gives a template specialisation no more visibility than its arguments'
/// types, and a hidden kind would hide GLHandle<kind>'s inline members.
enum class TAVIX_EXPORT GLObjectKind : std::uint8_t {
  Buffer,
  VertexArray,
  Texture,
  Framebuffer,
  Renderbuffer,
  Program,
  Shader,
};
TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, GLObjectKind kind);

/// The vertex arrays bound through the kit in one context, oldest first. The
/// bottom entry is 0 (no vertex array) and is never removed; the top is the
/// name the kit last left bound. The stack never asks GL: the vertex array
/// class makes the GL calls.
class TAVIX_EXPORT VertexArrayStack {
 public:
  GLuint top() const { return entries_.back(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<GLuint>& entries() const { return entries_; }
  void push(GLuint name) { entries_.push_back(name); }
  /// Removes the top unless it is the bottom entry; returns the name left
  /// (0 when only the bottom entry was there).
  GLuint pop();
  /// A deleted vertex array is unbound by GL: every entry naming it becomes
  /// 0, as GL's binding now is.
  void forget(GLuint name);
  /// Back to the bottom entry alone.
  void reset() { entries_.assign(1, 0); }

 private:
  std::vector<GLuint> entries_{0};
};

/// The kit's state for one OpenGL context: the vertex-array binding stack,
/// the names queued for deletion, call counters and the count of names the
/// kit's owners hold. Made by the host (GLContext::create) when it makes the
/// OpenGL context and dropped when that context is destroyed.
///
/// Everything but the deletion queue is used only on the thread where the
/// context is current, inside a ContextScope.
class TAVIX_EXPORT GLContext : public std::enable_shared_from_this<GLContext> {
  class Key {
    Key() = default;
    friend class GLContext;
  };

 public:
  explicit GLContext(Key) {}
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;
  ~GLContext();

  static std::shared_ptr<GLContext> create();

  /// The context of the innermost ContextScope open on this thread.
  /// \throws std::logic_error when no scope is open: kit GL code runs only
  /// where its context is current.
  static GLContext& current();
  /// The same, or nullptr outside any scope.
  static GLContext* currentOrNull() noexcept;
  /// Whether this context's scope is the innermost one on this thread.
  bool isCurrent() const noexcept { return currentOrNull() == this; }

  VertexArrayStack& vertexArrays() { return vertex_arrays_; }

  /// Calls made through the kit in this context since it was made (or since
  /// resetCalls).
  std::uint64_t calls(GLCall call) const { return calls_[static_cast<std::size_t>(call)]; }
  std::uint64_t totalCalls() const;
  void resetCalls() { calls_.fill(0); }
  /// Counts one call; the GL wrappers call it.
  void countCall(GLCall call) { ++calls_[static_cast<std::size_t>(call)]; }

  /// GL names made by the kit's owners in this context and not yet deleted
  /// (queued names included).
  std::int64_t liveObjects() const { return live_objects_.load(); }
  /// Names waiting for the next outermost scope entry to delete them.
  std::size_t pendingDeletions() const;

  /// Books a name an owner made, or one it gave away (release).
  void objectCreated() { ++live_objects_; }
  void objectReleased() { --live_objects_; }
  /// Deletes a name now; the context must be current on this thread.
  void deleteNow(GLObjectKind kind, GLuint name);
  /// Queues a name for deletion at the next outermost scope entry. Any
  /// thread may call it.
  void deleteLater(GLObjectKind kind, GLuint name);

 private:
  friend class ContextScope;
  void enter();
  void leave();
  void deleteQueued();

  VertexArrayStack vertex_arrays_;
  std::array<std::uint64_t, kGLCallCount> calls_{};
  std::atomic<std::int64_t> live_objects_{0};  // owners may give names up on any thread
  int depth_ = 0;                 // open scopes of this context
  GLuint host_vertex_array_ = 0;  // what the host had bound at the outermost entry
  mutable std::mutex queue_mutex_;
  std::vector<std::pair<GLObjectKind, GLuint>> queue_;  // guarded by queue_mutex_
};

/// Marks the region where `context`'s OpenGL context is current on this
/// thread: the host makes the context current first (Qt's makeCurrent,
/// eglMakeCurrent) and keeps it current until the scope ends. Scopes nest,
/// also of different contexts; the innermost is the current one.
///
/// Entering a context's outermost scope resets its tracked state, since the
/// host calls GL too: the vertex-array stack is back to its bottom entry and
/// GL's vertex array binding is made 0 (the host's binding is restored when
/// the outermost scope ends); then the names queued for deletion are
/// deleted.
class TAVIX_EXPORT ContextScope {
 public:
  explicit ContextScope(std::shared_ptr<GLContext> context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

  GLContext& context() const { return *context_; }

 private:
  std::shared_ptr<GLContext> context_;
  GLContext* previous_;
};

/// Owner of one GL object name of kind K, move-only. Empty (no name, no
/// context needed) when default-constructed or moved from. `create` makes a
/// name in the current context; `wrap` takes a name made by someone else
/// (Qt) without owning it. The destructor and `reset` delete an owned name:
/// at once when its context is current on this thread, else at the next
/// scope entry of that context, and not at all when the context is gone.
template <GLObjectKind K>
class TAVIX_EXPORT GLHandle {
 public:
  GLHandle() noexcept = default;
  ~GLHandle() { reset(); }
  GLHandle(GLHandle&& other) noexcept
      : id_(std::exchange(other.id_, 0)),
        owned_(std::exchange(other.owned_, false)),
        context_(std::move(other.context_)) {}
  GLHandle& operator=(GLHandle&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
      owned_ = std::exchange(other.owned_, false);
      context_ = std::move(other.context_);
    }
    return *this;
  }
  GLHandle(const GLHandle&) = delete;
  GLHandle& operator=(const GLHandle&) = delete;

  /// A new name in the current context (glGen*, glCreateProgram).
  /// \throws std::logic_error outside a ContextScope.
  static GLHandle create();
  /// A new shader object of `stage` (GL_VERTEX_SHADER, ...); Shader kind only.
  static GLHandle create(GLenum stage);
  /// A name this handle uses but never deletes.
  static GLHandle wrap(GLuint name) noexcept {
    GLHandle handle;
    handle.id_ = name;
    return handle;
  }

  GLuint id() const noexcept { return id_; }
  explicit operator bool() const noexcept { return id_ != 0; }
  bool owned() const noexcept { return owned_; }
  /// The context the name was made in; nullptr for an empty or wrapped
  /// handle, or when that context is gone.
  std::shared_ptr<GLContext> context() const noexcept { return context_.lock(); }
  /// Whether the name can be used here: its context is the current one.
  /// Wrapped names are the host's business and always pass.
  bool usableHere() const noexcept;
  /// \throws std::logic_error when the name belongs to a context that is not
  /// the current one.
  void requireCurrent() const;

  /// Gives up ownership without deleting; returns the name.
  GLuint release() noexcept;
  /// Deletes an owned name (see the class comment) and empties the handle;
  /// a second call does nothing.
  void reset() noexcept;

 private:
  GLuint id_ = 0;
  bool owned_ = false;
  std::weak_ptr<GLContext> context_;
};

using BufferHandle = GLHandle<GLObjectKind::Buffer>;
using VertexArrayHandle = GLHandle<GLObjectKind::VertexArray>;
using TextureHandle = GLHandle<GLObjectKind::Texture>;
using FramebufferHandle = GLHandle<GLObjectKind::Framebuffer>;
using RenderbufferHandle = GLHandle<GLObjectKind::Renderbuffer>;
using ProgramHandle = GLHandle<GLObjectKind::Program>;
using ShaderHandle = GLHandle<GLObjectKind::Shader>;

extern template class GLHandle<GLObjectKind::Buffer>;
extern template class GLHandle<GLObjectKind::VertexArray>;
extern template class GLHandle<GLObjectKind::Texture>;
extern template class GLHandle<GLObjectKind::Framebuffer>;
extern template class GLHandle<GLObjectKind::Renderbuffer>;
extern template class GLHandle<GLObjectKind::Program>;
extern template class GLHandle<GLObjectKind::Shader>;

}  // namespace tavixsdk::vistane
