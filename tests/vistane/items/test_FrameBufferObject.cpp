/*
 * Runs FBO against a live OpenGL context to pin down which attachments each type gets and how the
 * GL objects live and die. The fixture's setHostState installs a known framebuffer and viewport,
 * and expectHostState checks that both are back after construction, a scope, an exception or a
 * refused buffer. Inside a scope the tests query GL directly, since draw buffer and attachment
 * queries answer for whichever framebuffer is bound. Tests that count live objects or calls depend
 * on nothing else having been created in between.
 */
#include "tavixsdk/vistane/items/FrameBufferObject.h"

#include <epoxy/gl.h>

#include <array>
#include <stdexcept>
#include <type_traits>

#include <opencv2/core.hpp>

#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using test::GLCallDelta;
using test::StdoutCapture;

// An FBO owns GL names that its destructor releases, so a copy would release them twice. Ownership
// can only move, and the move must not throw.
static_assert(!std::is_copy_constructible_v<FBO> && std::is_nothrow_move_constructible_v<FBO>);

class FBOGL : public test::GLTest {
 protected:
  static std::array<GLint, 4> viewport() {
    std::array<GLint, 4> v{};
    glGetIntegerv(GL_VIEWPORT, v.data());
    return v;
  }
  // An odd viewport and the harness target: what every frame buffer must
  // give back.
  void setHostState() {
    gl().bindTarget();
    // These numbers match no frame buffer size used here, so a viewport left over from an FBO
    // cannot pass for the host's. expectHostState repeats them; change both together.
    glViewport(3, 2, 29, 17);
  }
  void expectHostState() {
    EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_FRAMEBUFFER_BINDING)), gl().framebuffer());
    EXPECT_EQ(viewport(), (std::array<GLint, 4>{3, 2, 29, 17}));
  }
};

TEST_F(FBOGL, EachKindMakesItsAttachmentsAndRestoresTheHostsBinding) {
  struct Case {
    int type;
    bool rgb;
    bool depth;
    GLint draw_buffer;
  };
  // STENCIL, DEPTH_STENCIL and the bare number 17 are accepted without a throw, but give neither a
  // colour nor a depth texture.
  for (const Case c : {Case{FBO::Type::RGB, true, false, GL_COLOR_ATTACHMENT0},
                       Case{FBO::Type::DEPTH, false, true, GL_NONE},
                       Case{FBO::Type::RGBD, true, true, GL_COLOR_ATTACHMENT0},
                       Case{FBO::Type::STENCIL, false, false, GL_COLOR_ATTACHMENT0},
                       Case{FBO::Type::DEPTH_STENCIL, false, false, GL_COLOR_ATTACHMENT0},
                       Case{17, false, false, GL_COLOR_ATTACHMENT0}}) {
    SCOPED_TRACE(c.type);
    setHostState();
    FBO fbo(41, 19, c.type);
    expectHostState();
    EXPECT_EQ(fbo.rgb_texture() != nullptr, c.rgb);
    EXPECT_EQ(fbo.depth_texture() != nullptr, c.depth);
    fbo.scoped([&](FBO& bound) {
      EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_FRAMEBUFFER_BINDING)), bound.id());
      EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 41, 19}));
      EXPECT_EQ(test::glInteger(GL_DRAW_BUFFER), c.draw_buffer);
      // Completeness is claimed only for the kinds that own a texture.
      if (c.rgb || c.depth) {
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
      }
      GLint depth_kind = GL_NONE;
      glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                            GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &depth_kind);
      // RGB has no depth texture, so a render buffer serves its depth test; DEPTH and RGBD attach
      // the texture itself, which can be read back later.
      EXPECT_EQ(depth_kind, c.type == FBO::Type::RGB ? GL_RENDERBUFFER
                            : c.depth               ? GL_TEXTURE
                                                    : GL_NONE);
    });
    expectHostState();
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(FBOGL, TheDefaultIsASquareDepthBuffer) {
  FBO fbo;
  EXPECT_EQ(fbo.type(), FBO::Type::DEPTH);
  ASSERT_TRUE(fbo.depth_texture());
  EXPECT_EQ(fbo.depth_texture()->width(), 1600);
  EXPECT_EQ(fbo.depth_texture()->height(), 1600);
  EXPECT_EQ(fbo.depth_texture()->format(), GLenum(GL_DEPTH_COMPONENT));
  EXPECT_EQ(fbo.rgb_texture(), nullptr);
  EXPECT_NO_GL_ERROR();
}

TEST_F(FBOGL, AnRGBBufferClearedReadsItsColourBack) {
  FBO fbo(37, 23, FBO::Type::RGB);
  EXPECT_EQ(fbo.rgb_texture()->internal_format(), GLenum(GL_RGB16F));
  fbo.scoped([](FBO&) {
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  });
  cv::Mat back = fbo.rgb_texture()->getTexture();
  ASSERT_EQ(back.type(), CV_16FC3);
  ASSERT_EQ(back.size(), cv::Size(37, 23));
  cv::Mat floats;
  // GL_RGB16F comes back as half floats, so they are widened before the per-channel arithmetic.
  back.convertTo(floats, CV_32F);
  for (int ch = 0; ch < 3; ++ch) {
    double mn = 0;
    double mx = 0;
    cv::Mat channel;
    cv::extractChannel(floats, channel, ch);
    cv::minMaxLoc(channel, &mn, &mx);
    // Channel ch was cleared to 0.25 * (ch + 1), so 0.25, 0.5 and 0.75 also prove the red, green,
    // blue order. Equal minimum and maximum mean that no pixel was missed.
    EXPECT_NEAR(mn, 0.25 * (ch + 1), 1e-3) << ch;
    EXPECT_NEAR(mx, 0.25 * (ch + 1), 1e-3) << ch;
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(FBOGL, AScopeLeftByAnExceptionReportsAndRestores) {
  FBO fbo(8, 8, FBO::Type::RGBD);
  setHostState();
  StdoutCapture out;
  EXPECT_THROW_MSG(fbo.scoped([](FBO&) { throw std::out_of_range("no such pass"); }),
                   std::out_of_range, "no such pass");
  EXPECT_EQ(out.text(), "An exception occurred: std::out_of_range: no such pass\n");
  expectHostState();
  {
    // The guard needs a name: a discarded temporary would unbind at the end of this statement,
    // before the check.
    auto bound = fbo.bindScope();
    EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_FRAMEBUFFER_BINDING)), fbo.id());
  }
  expectHostState();
  EXPECT_NO_GL_ERROR();
}

TEST_F(FBOGL, TheSavedBindingIsOneSlotNotAStack) {
  FBO outer(8, 8, FBO::Type::DEPTH);
  FBO inner(4, 4, FBO::Type::DEPTH);
  setHostState();
  outer.bind();
  inner.bind();
  // Each buffer keeps its own slot. inner saved outer's binding and 8 x 8 viewport, so nesting
  // different buffers works when they are unbound in reverse order.
  inner.unbind();
  EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_FRAMEBUFFER_BINDING)), outer.id());
  EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 8, 8}));
  outer.unbind();
  expectHostState();

  outer.bind();
  // This overwrites outer's slot with outer itself, and the host's binding is lost. A buffer must
  // be unbound before it is bound again.
  outer.bind();
  outer.unbind();
  EXPECT_EQ(static_cast<GLuint>(test::glInteger(GL_FRAMEBUFFER_BINDING)), outer.id())
      << "the second bind saved the frame buffer itself";
  outer.unbind();
  EXPECT_NO_GL_ERROR();
}

TEST_F(FBOGL, ResizeReallocatesTexturesAndTheDepthRenderBuffer) {
  FBO rgb(16, 8, FBO::Type::RGB);
  // Created after the constructor so that its own upload is not counted. The one call expected is
  // the colour texture; render buffer storage does not go through glTexImage2D.
  const GLCallDelta same(kit());
  rgb.resize(16, 8);
  EXPECT_EQ(same(GLCall::TexImage2D), 1u) << "also at the same size";
  rgb.resize(33, 9);
  EXPECT_EQ(rgb.rgb_texture()->width(), 33);
  rgb.scoped([&](FBO&) {
    EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 33, 9}));
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE))
        << "the depth render buffer follows the colour texture";
    GLint name = 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(name));
    GLint width = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    EXPECT_EQ(width, 33);
  });
  FBO both(4, 4, FBO::Type::RGBD);
  both.resize(6, 5);
  EXPECT_EQ(both.depth_texture()->getTexture().size(), cv::Size(6, 5));
  EXPECT_NO_GL_ERROR();
}

TEST_F(FBOGL, AnIncompleteBufferIsRefusedAndLeavesNothing) {
  setHostState();
  // A zero-sized image cannot complete an attachment. No destructor runs for an object whose
  // constructor threw, so the constructor itself must release what it made and rebind the host.
  EXPECT_THROW_MSG(FBO(0, 0, FBO::Type::RGBD), std::runtime_error,
                   "Frame buffer incomplete: GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT");
  expectHostState();
  EXPECT_EQ(kit().liveObjects(), 0);
  // Drains an error flag the refused buffer may have raised, so that it does not show up in a
  // later check.
  glGetError();
}

TEST_F(FBOGL, DestroyReleasesEverythingAndNoNameOutlivesItsOwner) {
  GLuint names[4] = {};
  {
    FBO fbo(5, 3, FBO::Type::RGBD);
    names[0] = fbo.id();
    names[1] = *fbo.rgb_texture()->id();
    names[2] = *fbo.depth_texture()->id();
    // One framebuffer and two textures; RGBD needs no render buffer.
    EXPECT_EQ(kit().liveObjects(), 3);
  }
  EXPECT_FALSE(glIsFramebuffer(names[0]));
  EXPECT_FALSE(glIsTexture(names[1]));
  EXPECT_FALSE(glIsTexture(names[2]));

  FBO rgb(5, 3, FBO::Type::RGB);
  GLint renderbuffer = 0;
  rgb.scoped([&](FBO&) {
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &renderbuffer);
  });
  const auto texture = rgb.rgb_texture();
  names[3] = rgb.id();
  rgb.destroy();
  // A second destroy must do nothing, as the destructor will also run later on the emptied object.
  rgb.destroy();
  EXPECT_FALSE(glIsFramebuffer(names[3]));
  EXPECT_FALSE(glIsRenderbuffer(static_cast<GLuint>(renderbuffer)));
  EXPECT_FALSE(texture->id()) << "users' references see the texture released";
  EXPECT_THROW(rgb.bind(), std::logic_error);
  EXPECT_EQ(kit().liveObjects(), 0);

  FBO empty(NoCreate);
  EXPECT_THROW(empty.bind(), std::logic_error);
  auto standalone = FBO::create_depth_texture(3, 2);
  EXPECT_EQ(standalone->getTexture().size(), cv::Size(3, 2));
  GLfloat border[4] = {};
  // The parameter query reads the bound texture. GL's default border is 0, so a 1 shows that the
  // factory set it, the farthest depth.
  standalone->bind();
  glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
  EXPECT_EQ(border[0], 1.0f);
  EXPECT_EQ(FBO::create_rgb_texture(3, 2)->internal_format(), GLenum(GL_RGB16F));
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
