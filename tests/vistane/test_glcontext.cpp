/*
 * Pins down who may issue GL calls, who deletes GL names and when. Handles own a name together
 * with a link to the context that made it; dropping one deletes the name if that context is
 * current, and otherwise queues it there. The queue is emptied when an outermost ContextScope is
 * entered, so several tests close scope_ and emplace it again to trigger the deletions. The
 * fixture tests check the library's own counters (liveObjects, pendingDeletions, GLCallDelta)
 * against raw gl* queries, which those counters do not see. The first group of tests runs without
 * any GL context.
 */
#include "tavixsdk/vistane/glcontext.h"

#include <epoxy/gl.h>

#include <sstream>
#include <thread>
#include <type_traits>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/gltypes.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

using test::GLCallDelta;
using test::GLTest;

// The constants public headers carry instead of the loader's macros.
static_assert(gl::kUnsignedByte == GL_UNSIGNED_BYTE && gl::kInt == GL_INT &&
              gl::kUnsignedInt == GL_UNSIGNED_INT && gl::kFloat == GL_FLOAT &&
              gl::kHalfFloat == GL_HALF_FLOAT);
static_assert(gl::kPoints == GL_POINTS && gl::kLines == GL_LINES &&
              gl::kTriangles == GL_TRIANGLES && gl::kQuads == GL_QUADS);
static_assert(gl::kArrayBuffer == GL_ARRAY_BUFFER &&
              gl::kElementArrayBuffer == GL_ELEMENT_ARRAY_BUFFER &&
              gl::kStreamDraw == GL_STREAM_DRAW && gl::kStaticDraw == GL_STATIC_DRAW &&
              gl::kDynamicDraw == GL_DYNAMIC_DRAW);
static_assert(gl::kNearest == GL_NEAREST && gl::kLinear == GL_LINEAR &&
              gl::kLinearMipmapLinear == GL_LINEAR_MIPMAP_LINEAR && gl::kRepeat == GL_REPEAT &&
              gl::kClampToBorder == GL_CLAMP_TO_BORDER && gl::kClampToEdge == GL_CLAMP_TO_EDGE &&
              gl::kMirroredRepeat == GL_MIRRORED_REPEAT);
static_assert(gl::kDepthComponent == GL_DEPTH_COMPONENT && gl::kRed == GL_RED &&
              gl::kRG == GL_RG && gl::kRGB == GL_RGB && gl::kRGBA == GL_RGBA &&
              gl::kRGB16F == GL_RGB16F);
// Unqualified names resolve in this namespace first, the :: ones are the loader's. They must be
// identical types, since a GLuint* of one kind would not convert to a pointer to another.
static_assert(std::is_same_v<GLenum, ::GLenum> && std::is_same_v<GLuint, ::GLuint> &&
              std::is_same_v<GLint, ::GLint> && std::is_same_v<GLsizei, ::GLsizei> &&
              std::is_same_v<GLboolean, ::GLboolean> && std::is_same_v<GLfloat, ::GLfloat>);

// Owners are move-only.
static_assert(!std::is_copy_constructible_v<BufferHandle> &&
              !std::is_copy_assignable_v<BufferHandle>);
// Handles cannot be copied, so a container that reallocates has to move them; a move that threw
// halfway would leave names split between two buffers.
static_assert(std::is_nothrow_move_constructible_v<TextureHandle> &&
              std::is_nothrow_move_assignable_v<TextureHandle>);
static_assert(!std::is_copy_constructible_v<ContextScope>);

// --- without a context ---------------------------------------------------------

TEST(GLHandle, EmptyWrappedAndReleasedStatesNeedNoContext) {
  BufferHandle empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.id(), 0u);
  EXPECT_FALSE(empty.owned());
  EXPECT_EQ(empty.context(), nullptr);
  // With no name there is no context to match, so an empty handle counts as usable anywhere.
  EXPECT_TRUE(empty.usableHere());

  // Qt's names are used, never deleted: dropping one needs no context.
  auto wrapped = TextureHandle::wrap(42);
  EXPECT_EQ(wrapped.id(), 42u);
  EXPECT_FALSE(wrapped.owned());
  TextureHandle moved(std::move(wrapped));
  EXPECT_EQ(moved.id(), 42u);
  EXPECT_EQ(wrapped.id(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state
  // release() returns the name and empties the handle, which makes the two resets below calls on
  // an empty handle.
  EXPECT_EQ(moved.release(), 42u);
  EXPECT_FALSE(moved);
  moved.reset();
  moved.reset();
}

TEST(GLContextRule, KitGLCodeOutsideAScopeThrows) {
  // The throws below prove something only if no scope is left open on this thread.
  ASSERT_EQ(GLContext::currentOrNull(), nullptr);
  const char* message = "GL call outside a ContextScope: open one where the GL context is current";
  EXPECT_THROW_MSG(BufferHandle::create(), std::logic_error, message);
  // The wrapper has to throw before it reaches GL, as this plain TEST sets up no GL context to
  // receive the call.
  EXPECT_THROW_MSG(detail::glcall::Enable(GL_BLEND), std::logic_error, message);
  EXPECT_THROW_MSG(GLContext::current(), std::logic_error, message);
  // A context object alone is no scope.
  auto context = GLContext::create();
  EXPECT_FALSE(context->isCurrent());
  EXPECT_THROW(VertexArrayHandle::create(), std::logic_error);
}

TEST(GLCall, PrintsItsGLName) {
  struct Case {
    GLCall call;
    const char* name;
  };
  for (const Case& c : {Case{GLCall::ActiveTexture, "glActiveTexture"},
                        Case{GLCall::BufferSubData, "glBufferSubData"},
                        Case{GLCall::Viewport, "glViewport"},
                        Case{GLCall::VertexAttrib4fv, "glVertexAttrib4fv"}}) {
    std::ostringstream out;
    out << c.call;
    EXPECT_EQ(out.str(), c.name);
  }
  // The last enumerator must be Viewport and must have a name. An entry added after it, or a count
  // that no longer matches the enum, shows up here.
  EXPECT_EQ(glCallName(static_cast<GLCall>(kGLCallCount - 1)), "glViewport");
}

TEST(VertexArrayStack, BottomEntryStaysAndDeletedNamesBecomeZero) {
  VertexArrayStack stack;
  EXPECT_EQ(stack.entries(), std::vector<GLuint>{0});
  // Popping the bottom entry returns 0 but leaves it in place, so top() has something to return
  // even after one pop too many.
  EXPECT_EQ(stack.pop(), 0u);
  EXPECT_EQ(stack.size(), 1u);
  stack.push(5);
  stack.push(7);
  stack.push(5);
  // forget() overwrites the name in place, turning {0, 5, 7, 5} into {0, 0, 7, 0}. Removing the
  // entries would shift the stack, and later pops would no longer pair with their pushes.
  stack.forget(5);
  EXPECT_EQ(stack.entries(), (std::vector<GLuint>{0, 0, 7, 0}));
  EXPECT_EQ(stack.pop(), 0u);
  EXPECT_EQ(stack.top(), 7u);
  stack.reset();
  EXPECT_EQ(stack.entries(), std::vector<GLuint>{0});
}

// --- with a context --------------------------------------------------------------

using GLContextTest = GLTest;

// Binds a name once (GL reports an unbound buffer, texture or vertex array
// name as no object) and asks GL whether it is one.
bool isObject(GLObjectKind kind, GLuint name) {
  // There is no default label, so a compiler can warn when a new kind is added; the return after
  // the switch covers values outside the enum.
  switch (kind) {
    case GLObjectKind::Buffer:
      return glIsBuffer(name) == GL_TRUE;
    case GLObjectKind::VertexArray:
      return glIsVertexArray(name) == GL_TRUE;
    case GLObjectKind::Texture:
      return glIsTexture(name) == GL_TRUE;
    case GLObjectKind::Framebuffer:
      return glIsFramebuffer(name) == GL_TRUE;
    case GLObjectKind::Renderbuffer:
      return glIsRenderbuffer(name) == GL_TRUE;
    case GLObjectKind::Program:
      return glIsProgram(name) == GL_TRUE;
    case GLObjectKind::Shader:
      return glIsShader(name) == GL_TRUE;
  }
  return false;
}

// Turns a generated name into a real object, which for these kinds happens at the first bind.
// Without it the glIs* queries would report false for a live name, and a check that the name is
// gone would pass for the wrong reason. Bindings are put back afterwards, to the previous name for
// buffers, textures and framebuffers and to 0 for vertex arrays and renderbuffers.
void bindOnce(GLObjectKind kind, GLuint name) {
  GLint old = 0;
  switch (kind) {
    case GLObjectKind::Buffer:
      glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &old);
      glBindBuffer(GL_ARRAY_BUFFER, name);
      glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(old));
      break;
    case GLObjectKind::VertexArray:
      glBindVertexArray(name);
      glBindVertexArray(0);
      break;
    case GLObjectKind::Texture:
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &old);
      glBindTexture(GL_TEXTURE_2D, name);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(old));
      break;
    case GLObjectKind::Framebuffer:
      glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old);
      glBindFramebuffer(GL_FRAMEBUFFER, name);
      glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(old));
      break;
    case GLObjectKind::Renderbuffer:
      glBindRenderbuffer(GL_RENDERBUFFER, name);
      glBindRenderbuffer(GL_RENDERBUFFER, 0);
      break;
    // glCreateProgram and glCreateShader make the object straight away, so there is nothing to
    // bind.
    case GLObjectKind::Program:
    case GLObjectKind::Shader:
      break;
  }
}

template <GLObjectKind K>
GLHandle<K> makeHandle() {
  // The branch must be if constexpr: a shader needs its stage at creation and the other kinds take
  // no argument, so only the matching call may be compiled for a given K.
  if constexpr (K == GLObjectKind::Shader) {
    return GLHandle<K>::create(GL_VERTEX_SHADER);
  } else {
    return GLHandle<K>::create();
  }
}

template <GLObjectKind K>
void checkOwnerDeletesItsName() {
  SCOPED_TRACE(::testing::Message() << K);
  GLContext& context = GLContext::current();
  // Counts are compared with this baseline rather than with 0, so the helper can run several times
  // in one context.
  const auto live = context.liveObjects();
  // Kept outside the block, because GL is asked about the number after the owner is gone.
  GLuint name = 0;
  {
    auto handle = makeHandle<K>();
    name = handle.id();
    ASSERT_NE(name, 0u);
    EXPECT_TRUE(handle.owned());
    EXPECT_EQ(handle.context().get(), &context);
    bindOnce(K, name);
    EXPECT_TRUE(isObject(K, name));
    EXPECT_EQ(context.liveObjects(), live + 1);
    // Moving hands the name over; only the last owner deletes it.
    auto moved = std::move(handle);
    EXPECT_FALSE(handle);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.id(), name);
  }
  // The program is not in use and the shader is not attached, so GL deletes them at once instead
  // of only marking them.
  EXPECT_FALSE(isObject(K, name));
  EXPECT_EQ(context.liveObjects(), live);
  EXPECT_NO_GL_ERROR();
}

TEST_F(GLContextTest, EveryOwnerKindDeletesItsNameWhenItDies) {
  checkOwnerDeletesItsName<GLObjectKind::Buffer>();
  checkOwnerDeletesItsName<GLObjectKind::VertexArray>();
  checkOwnerDeletesItsName<GLObjectKind::Texture>();
  checkOwnerDeletesItsName<GLObjectKind::Framebuffer>();
  checkOwnerDeletesItsName<GLObjectKind::Renderbuffer>();
  checkOwnerDeletesItsName<GLObjectKind::Program>();
  checkOwnerDeletesItsName<GLObjectKind::Shader>();
  // Ends at zero because each helper call returned the count to its baseline.
  EXPECT_EQ(kit().liveObjects(), 0);
}

TEST_F(GLContextTest, ResetIsAnEarlyReleaseAndReleaseGivesTheNameAway) {
  auto buffer = BufferHandle::create();
  const GLuint name = buffer.id();
  bindOnce(GLObjectKind::Buffer, name);
  buffer.reset();
  EXPECT_FALSE(glIsBuffer(name));
  buffer.reset();  // a second call does nothing

  auto kept = BufferHandle::create();
  const GLuint kept_name = kept.release();
  EXPECT_EQ(kit().liveObjects(), 0) << "a released name is the kit's no longer";
  bindOnce(GLObjectKind::Buffer, kept_name);
  EXPECT_TRUE(glIsBuffer(kept_name));
  // After release() the test owns the name and has to delete it with a raw call.
  glDeleteBuffers(1, &kept_name);
}

TEST_F(GLContextTest, CallsAreCountedPerEntryPoint) {
  // Takes its snapshot here, so calls made by the fixture's setup do not count.
  const GLCallDelta delta(kit());
  detail::glcall::Enable(GL_BLEND);
  detail::glcall::Disable(GL_BLEND);
  detail::glcall::Disable(GL_CULL_FACE);
  EXPECT_EQ(delta(GLCall::Enable), 1u);
  // Counting goes by entry point, not by argument: the two Disable calls name different
  // capabilities but share one counter.
  EXPECT_EQ(delta(GLCall::Disable), 2u);
  EXPECT_EQ(delta.total(), 3u);
  EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);
}

TEST_F(GLContextTest, AnOwnerDroppedUnderAnotherContextIsDeletedAtItsOwnNextScope) {
  GLuint name = 0;
  auto buffer = BufferHandle::create();
  name = buffer.id();
  bindOnce(GLObjectKind::Buffer, name);

  // A second context is needed because its scope makes the buffer's own context not current while
  // the buffer is dropped.
  test::EglTestContext other;
  {
    auto other_scope = other.scope();
    EXPECT_FALSE(kit().isCurrent());
    EXPECT_THROW_MSG(buffer.requireCurrent(), std::logic_error,
                     "GL object used where its context is not current");
    buffer.reset();  // its context is not current here: queued
    EXPECT_EQ(kit().pendingDeletions(), 1u);
    // The deletion is booked on the context that created the buffer, not on the one that happens
    // to be current.
    EXPECT_EQ(other.kitContext()->liveObjects(), 0);
  }
  // The old scope must end before a new one is emplaced, since a nested entry would not drain the
  // queue. Making the context current by itself deletes nothing, and the queued name still counts
  // as live until the scope opens.
  scope_.reset();
  gl().makeCurrent();
  EXPECT_TRUE(glIsBuffer(name)) << "deleted before its context's next scope";
  EXPECT_EQ(kit().liveObjects(), 1);
  scope_.emplace(gl().kitContext());
  EXPECT_FALSE(glIsBuffer(name));
  EXPECT_EQ(kit().pendingDeletions(), 0u);
  EXPECT_EQ(kit().liveObjects(), 0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(GLContextTest, AnOwnerDroppedOnAnotherThreadIsQueued) {
  auto texture = TextureHandle::create();
  const GLuint name = texture.id();
  bindOnce(GLObjectKind::Texture, name);
  // The handle is moved into the closure, which is mutable because reset() changes it. The new
  // thread has no scope, so the deletion is queued; join() makes sure that has happened before the
  // checks.
  std::thread([handle = std::move(texture)]() mutable { handle.reset(); }).join();
  EXPECT_TRUE(glIsTexture(name));
  EXPECT_EQ(kit().pendingDeletions(), 1u);
  scope_.reset();
  scope_.emplace(gl().kitContext());
  EXPECT_FALSE(glIsTexture(name));
}

TEST_F(GLContextTest, NestedScopesDrainOnlyAtTheOutermostEntry) {
  auto buffer = BufferHandle::create();
  const GLuint name = buffer.id();
  bindOnce(GLObjectKind::Buffer, name);
  std::thread([handle = std::move(buffer)]() mutable { handle.reset(); }).join();
  ASSERT_EQ(kit().pendingDeletions(), 1u);
  {
    // Entering or leaving an inner scope for the same context must not drain the queue: GL state
    // set up by the outer scope may still be in use.
    ContextScope inner(gl().kitContext());
    EXPECT_TRUE(glIsBuffer(name));
    EXPECT_EQ(&GLContext::current(), &kit());
  }
  EXPECT_TRUE(glIsBuffer(name));
  scope_.reset();
  EXPECT_EQ(GLContext::currentOrNull(), nullptr);
  scope_.emplace(gl().kitContext());
  EXPECT_FALSE(glIsBuffer(name));
}

TEST_F(GLContextTest, OutermostScopeSetsTheHostsVertexArrayAsideAndRestoresIt) {
  // Closing the fixture's scope lets the raw calls below play the host, acting before the library
  // enters.
  scope_.reset();
  // The host (Qt, say) left a vertex array of its own bound.
  GLuint host_vao = 0;
  glGenVertexArrays(1, &host_vao);
  glBindVertexArray(host_vao);
  // Entry has to drop this 99 and start from {0}, matching the 0 that GL itself reports as bound
  // inside the scope.
  kit().vertexArrays().push(99);  // stale state from an earlier frame
  {
    ContextScope scope(gl().kitContext());
    EXPECT_EQ(kit().vertexArrays().entries(), std::vector<GLuint>{0});
    GLint bound = -1;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &bound);
    EXPECT_EQ(bound, 0);
  }
  GLint bound = -1;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), host_vao);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &host_vao);
  // Opened again so that the test ends with a scope in place, as it began.
  scope_.emplace(gl().kitContext());
  EXPECT_NO_GL_ERROR();
}

TEST_F(GLContextTest, NamesOfAContextThatIsGoneAreLeftAlone) {
  // Declared outside the block so that it outlives its context. Inside the block, other_scope is
  // destroyed before other, so the scope still ends on a living context.
  BufferHandle orphan;
  {
    test::EglTestContext other;
    auto other_scope = other.scope();
    orphan = BufferHandle::create();
    EXPECT_NE(orphan.context(), nullptr);
  }
  // The context took its names with it; dropping the owner touches nothing.
  gl().makeCurrent();
  // A null context shows that the handle does not keep its context alive.
  EXPECT_EQ(orphan.context(), nullptr);
  const GLCallDelta delta(kit());
  orphan.reset();
  // The same number may name an unrelated object in the surviving context, so even one delete call
  // here could destroy something the handle never owned.
  EXPECT_EQ(delta.total(), 0u);
  EXPECT_EQ(kit().pendingDeletions(), 0u);
}

}  // namespace
}  // namespace tavixsdk::vistane
