/*
 * Tracks which GL context is current on each thread and ties the lifetime of GL objects to it. A
 * ContextScope makes a context current and enters it; handles then create names through that
 * context and keep only a weak reference to it. A handle reset while its context is current
 * deletes at once, otherwise the name is queued, and the next outermost scope on that context
 * deletes it. The outermost scope also saves the host's vertex array binding and puts it back at
 * the end.
 */
#include "tavixsdk/vistane/glcontext.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "tavixsdk/vistane/detail/gl.h"

namespace tavixsdk::vistane {
namespace {

// One pointer per thread, changed only by ContextScope, whose shared pointer keeps the context
// alive meanwhile.
thread_local GLContext* t_current = nullptr;

// glCallName indexes this table by the value of GLCall, so the order of the list must match that
// enumeration; the assertion below compares only the counts.
constexpr std::string_view kCallNames[] = {
#define TAVIX_GL_CALL_NAME(name) "gl" #name,
    TAVIX_GL_CALLS(TAVIX_GL_CALL_NAME)
#undef TAVIX_GL_CALL_NAME
};
static_assert(std::size(kCallNames) == kGLCallCount);

// Acts on whichever GL context is current on the thread, so deleteNow checks that before calling.
void deleteName(GLObjectKind kind, GLuint name) {
  namespace glcall = detail::glcall;
  switch (kind) {
    case GLObjectKind::Buffer:
      glcall::DeleteBuffers(1, &name);
      break;
    case GLObjectKind::VertexArray:
      glcall::DeleteVertexArrays(1, &name);
      // GL itself falls back to binding 0 when the bound vertex array is deleted; the stack has to
      // follow, or a later pop could lead back to a dead name.
      GLContext::current().vertexArrays().forget(name);
      break;
    case GLObjectKind::Texture:
      glcall::DeleteTextures(1, &name);
      break;
    case GLObjectKind::Framebuffer:
      glcall::DeleteFramebuffers(1, &name);
      break;
    case GLObjectKind::Renderbuffer:
      glcall::DeleteRenderbuffers(1, &name);
      break;
    case GLObjectKind::Program:
      glcall::DeleteProgram(name);
      break;
    case GLObjectKind::Shader:
      glcall::DeleteShader(name);
      break;
  }
}

GLuint makeName(GLObjectKind kind) {
  namespace glcall = detail::glcall;
  GLuint name = 0;
  switch (kind) {
    case GLObjectKind::Buffer:
      glcall::GenBuffers(1, &name);
      break;
    case GLObjectKind::VertexArray:
      glcall::GenVertexArrays(1, &name);
      break;
    case GLObjectKind::Texture:
      glcall::GenTextures(1, &name);
      break;
    case GLObjectKind::Framebuffer:
      glcall::GenFramebuffers(1, &name);
      break;
    case GLObjectKind::Renderbuffer:
      glcall::GenRenderbuffers(1, &name);
      break;
    case GLObjectKind::Program:
      name = glcall::CreateProgram();
      break;
    case GLObjectKind::Shader:
      // glCreateShader takes the stage as its argument, which only the create overload with a
      // stage can supply.
      throw std::logic_error("a shader object needs its stage");
  }
  return name;
}

}  // namespace

std::string_view glCallName(GLCall call) {
  const auto index = static_cast<std::size_t>(call);
  return index < kGLCallCount ? kCallNames[index] : std::string_view("gl?");
}

std::ostream& operator<<(std::ostream& out, GLCall call) { return out << glCallName(call); }

std::ostream& operator<<(std::ostream& out, GLObjectKind kind) {
  switch (kind) {
    case GLObjectKind::Buffer:
      return out << "buffer";
    case GLObjectKind::VertexArray:
      return out << "vertex array";
    case GLObjectKind::Texture:
      return out << "texture";
    case GLObjectKind::Framebuffer:
      return out << "frame buffer";
    case GLObjectKind::Renderbuffer:
      return out << "render buffer";
    case GLObjectKind::Program:
      return out << "program";
    case GLObjectKind::Shader:
      return out << "shader";
  }
  return out << "GL object";
}

// ---------------------------------------------------------------------------
// VertexArrayStack

GLuint VertexArrayStack::pop() {
  // The bottom entry stays in place, so an unmatched pop returns 0 and changes nothing. Otherwise
  // the result is the name taken off, not the one now on top.
  if (entries_.size() <= 1) return 0;
  const GLuint left = entries_.back();
  entries_.pop_back();
  return left;
}

void VertexArrayStack::forget(GLuint name) {
  if (name == 0) return;
  // Entries are overwritten rather than erased, so the depth still matches the pops to come: 0, 5,
  // 7, 5 without 5 becomes 0, 0, 7, 0.
  std::replace(entries_.begin(), entries_.end(), name, GLuint{0});
}

// ---------------------------------------------------------------------------
// GLContext

GLContext::~GLContext() = default;

// The context must be owned by a shared pointer, since handles obtain their weak reference through
// weak_from_this.
std::shared_ptr<GLContext> GLContext::create() { return std::make_shared<GLContext>(Key{}); }

GLContext& GLContext::current() {
  if (t_current == nullptr) {
    throw std::logic_error(
        "GL call outside a ContextScope: open one where the GL context is current");
  }
  return *t_current;
}

GLContext* GLContext::currentOrNull() noexcept { return t_current; }

std::uint64_t GLContext::totalCalls() const {
  return std::accumulate(calls_.begin(), calls_.end(), std::uint64_t{0});
}

std::size_t GLContext::pendingDeletions() const {
  std::scoped_lock lock(queue_mutex_);
  return queue_.size();
}

void GLContext::deleteNow(GLObjectKind kind, GLuint name) {
  if (!isCurrent()) throw std::logic_error("GL object deleted where its context is not current");
  deleteName(kind, name);
  // A queued name lowers the count only when it is deleted here, not when deleteLater stores it.
  --live_objects_;
}

// Makes no GL call, so it can run on a thread where the context is not current; the mutex covers
// the queue.
void GLContext::deleteLater(GLObjectKind kind, GLuint name) {
  std::scoped_lock lock(queue_mutex_);
  queue_.emplace_back(kind, name);
}

void GLContext::deleteQueued() {
  std::vector<std::pair<GLObjectKind, GLuint>> queued;
  {
    std::scoped_lock lock(queue_mutex_);
    // Swapping the queue out keeps the lock short: the GL calls run without it, and other threads
    // can go on queueing names.
    queued.swap(queue_);
  }
  for (const auto& [kind, name] : queued) deleteNow(kind, name);
}

void GLContext::enter() {
  // Nested scopes on the same context only raise the depth; the vertex array state they find is
  // left as it is.
  if (depth_++ > 0) return;
  // The host may have bound a vertex array of its own; the stack's bottom
  // entry means "none", so GL is brought in line with it.
  vertex_arrays_.reset();
  host_vertex_array_ = static_cast<GLuint>(detail::glcall::getInteger(GL_VERTEX_ARRAY_BINDING));
  if (host_vertex_array_ != 0) detail::glcall::BindVertexArray(0);
  // Needs the context to be current already, because deleteNow checks it; ContextScope sets the
  // thread's pointer before calling enter.
  deleteQueued();
}

void GLContext::leave() {
  if (--depth_ > 0) return;
  // The top of the stack stands for what GL has bound, so the call is skipped when the host's
  // array is already in place.
  if (vertex_arrays_.top() != host_vertex_array_) detail::glcall::BindVertexArray(host_vertex_array_);
  vertex_arrays_.reset();
}

// ---------------------------------------------------------------------------
// ContextScope

ContextScope::ContextScope(std::shared_ptr<GLContext> context)
    : context_(std::move(context)), previous_(t_current) {
  if (!context_) throw std::invalid_argument("ContextScope needs a context");
  t_current = context_.get();
  try {
    context_->enter();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the previous context
    // is restored here.
    t_current = previous_;
    throw;
  }
}

ContextScope::~ContextScope() {
  try {
    context_->leave();
  } catch (...) {
    // Leaving only restores bindings; nothing to report that a caller could
    // act on, and a destructor must not throw.
  }
  // Runs even when leave throws. Scopes must end in reverse order on the thread that opened them,
  // or the wrong context becomes current.
  t_current = previous_;
}

// ---------------------------------------------------------------------------
// GLHandle

template <GLObjectKind K>
GLHandle<K> GLHandle<K>::create() {
  // Throws outside a ContextScope, before any name is made.
  GLContext& context = GLContext::current();
  GLHandle handle;
  handle.id_ = makeName(K);
  handle.owned_ = true;
  handle.context_ = context.weak_from_this();
  context.objectCreated();
  return handle;
}

template <GLObjectKind K>
GLHandle<K> GLHandle<K>::create(GLenum stage) {
  // The choice is made at compile time, yet the other kinds still need a body, because the
  // explicit instantiations below compile this member for each of them.
  if constexpr (K != GLObjectKind::Shader) {
    (void)stage;
    throw std::logic_error("only shader objects have a stage");
  } else {
    GLContext& context = GLContext::current();
    GLHandle handle;
    handle.id_ = detail::glcall::CreateShader(stage);
    handle.owned_ = true;
    handle.context_ = context.weak_from_this();
    context.objectCreated();
    return handle;
  }
}

template <GLObjectKind K>
bool GLHandle<K>::usableHere() const noexcept {
  // A handle that does not own its name has no context to compare with, so it passes everywhere.
  if (!owned_) return true;
  const auto context = context_.lock();
  return context && context->isCurrent();
}

template <GLObjectKind K>
void GLHandle<K>::requireCurrent() const {
  if (!usableHere()) {
    throw std::logic_error("GL object used where its context is not current");
  }
}

template <GLObjectKind K>
GLuint GLHandle<K>::release() noexcept {
  // The object leaves its context's bookkeeping without being deleted; from here on the caller is
  // responsible for the returned name.
  if (owned_) {
    if (const auto context = context_.lock()) context->objectReleased();
  }
  owned_ = false;
  context_.reset();
  return std::exchange(id_, 0);
}

template <GLObjectKind K>
void GLHandle<K>::reset() noexcept {
  // The handle is emptied before anything can fail, so a second reset finds nothing to delete. If
  // the context has already gone, the name is dropped without a GL call.
  const GLuint name = std::exchange(id_, 0);
  const bool owned = std::exchange(owned_, false);
  const auto context = context_.lock();
  context_.reset();
  if (!owned || name == 0 || !context) return;
  try {
    if (context->isCurrent()) {
      context->deleteNow(K, name);
    } else {
      context->deleteLater(K, name);
    }
  } catch (...) {
    // Only allocation can fail here (the queue); the name then stays with
    // its context until the context goes away.
  }
}

// The member templates are defined in this source file, so each kind used elsewhere has to be
// instantiated here to link.
template class GLHandle<GLObjectKind::Buffer>;
template class GLHandle<GLObjectKind::VertexArray>;
template class GLHandle<GLObjectKind::Texture>;
template class GLHandle<GLObjectKind::Framebuffer>;
template class GLHandle<GLObjectKind::Renderbuffer>;
template class GLHandle<GLObjectKind::Program>;
template class GLHandle<GLObjectKind::Shader>;

}  // namespace tavixsdk::vistane
