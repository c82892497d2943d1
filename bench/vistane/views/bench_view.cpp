// Frames of a lit, shadowed scene in the desktop view at 800 x 600: a ground
// plane, a 128 x 128 sphere (about 32 000 triangles) and two lights that
// cast shadows, each frame ended with glFinish. The kit's frame is the
// view's own paintGL (context scope, read lock, both shadow passes, lights,
// items). The baseline draws the same scene with bare GL calls in the same
// context and frame buffer: the same vertex arrays, programs and passes,
// every uniform set each frame from locations looked up once (the values
// the kit's first frame left in each program), no kit code in the loop.
// The run prints frames per second as a counter; llvmpipe's thread count
// (LP_NUM_THREADS) goes with the figures. An Xvfb of its own gives the
// display.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QWindow>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "bench/vistane/gl_baseline.h"
#include "bench/vistane/gl_uniforms.h"
#include "bench/vistane/view_bench.h"
#include "tests/support/lit_scene.h"
#include "tests/support/xvfb.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using tavixsdk::bench::captureUniforms;
using tavixsdk::bench::setUniforms;
using tavixsdk::bench::Uniform;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

class BenchView : public views::GLViewWidget {
 public:
  using GLViewWidget::paintGL;
};

// One active uniform of a program: where it is, its type, the value the
// kit's frame left there.
struct BareItem {
  GLuint vao;
  GLsizei indices;
  std::array<float, 16> model;
  GLuint program;
  std::vector<Uniform> uniforms;
  std::vector<std::pair<GLint, GLuint>> textures;  // unit, texture
};

struct BareLight {
  GLuint fbo;
  int width;
  int height;
  GLuint program;
  GLint model_location;
  GLint view_location;
  GLint proj_location;
  std::array<float, 16> view;
  std::array<float, 16> proj;
};

struct Scene {
  std::unique_ptr<BenchView> view;
  std::shared_ptr<GLMeshItem> ground;
  std::shared_ptr<GLMeshItem> ball;
  std::vector<std::shared_ptr<PointLight>> lights;
  std::vector<BareItem> bare_items;
  std::vector<BareLight> bare_lights;
  // The lights' depth program, built from the same sources (the lights keep
  // theirs to themselves).
  std::vector<std::unique_ptr<Shader>> shadow_programs;
  std::array<float, 4> bg{};

  Scene() {
    for (const auto& pos : {std::array<double, 3>{3, -2, 6}, std::array<double, 3>{-4, 3, 5}}) {
      lights.push_back(GLGraphicsItem::create<PointLight>(
          {}, PointLightOptions{.pos = pos, .ambient = {0.3, 0.3, 0.3},
                                .diffuse = {0.8, 0.8, 0.8}, .specular = {1, 1, 1},
                                .render_shadow = true, .shadow_size = {1024, 1024}}));
    }
    MeshItemOptions ground_options = tavixsdk::test::planeOptions(12, 12, -1.2);
    ground_options.lights = lights;
    ground_options.material = tavixsdk::test::colourMaterial({0.6, 0.6, 0.55});
    MeshItemOptions ball_options = tavixsdk::test::sphereOptions(1, 128, 128);
    ball_options.lights = lights;
    ball_options.material = tavixsdk::test::colourMaterial({0.8, 0.3, 0.2});
    ground = GLGraphicsItem::create<GLMeshItem>({}, std::move(ground_options));
    ball = GLGraphicsItem::create<GLMeshItem>({}, std::move(ball_options));
    view = std::make_unique<BenchView>();
    view->resize(kWidth, kHeight);
    view->addItems({ground, ball});
    view->camera().set_view_matrix(Matrix4x4::lookAt(QVector3D(0, -7, 6), QVector3D(0, 0, 0),
                                                     QVector3D(0, 0, 1)));
    view->show();
    QElapsedTimer clock;
    clock.start();
    while (!(view->windowHandle() && view->windowHandle()->isExposed()) &&
           clock.elapsed() < 30000) {
      QApplication::processEvents();
    }
    view->grabFramebuffer();  // makes every GL object
  }

  bool isReady() const { return ground->mesh()->vao() != nullptr && lights[0]->shadow_fbo; }

  void kitFrame() {
    view->paintGL();
    glFinish();
  }

  // After a kit frame: what the bare frame needs, read back from GL.
  void captureBare() {
    bg = view->bg_color;
    {
      ContextScope scope(view->kitContext());
      for (auto& light : lights) {
        shadow_programs.push_back(
            std::make_unique<Shader>(light::shadow_vertex_shader, light::empty_fragment_shader));
        const GLuint program = shadow_programs.back()->ID();
        bare_lights.push_back({light->shadow_fbo->id(), light->shadow_fbo->width(),
                               light->shadow_fbo->height(), program,
                               glGetUniformLocation(program, "model"),
                               glGetUniformLocation(program, "view"),
                               glGetUniformLocation(program, "proj"),
                               light->camera->get_view_matrix().glData(),
                               light->camera->get_proj_matrix().glData()});
      }
    }
    for (auto* item : {ground.get(), ball.get()}) {
      BareItem b{item->mesh()->vao()->id(), static_cast<GLsizei>(item->mesh()->ebo()->size()),
                 item->model_matrix().glData(), item->shader()->ID(),
                 captureUniforms(item->shader()->ID()), {}};
      for (const Uniform& u : b.uniforms) {
        if (u.type != GL_SAMPLER_2D) continue;
        GLint texture = 0;
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u.i[0]));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        b.textures.emplace_back(u.i[0], static_cast<GLuint>(texture));
      }
      bare_items.push_back(std::move(b));
    }
    glActiveTexture(GL_TEXTURE0);
  }

  void bareFrame() {
    const GLuint target = view->defaultFramebufferObject();
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(bg[0], bg[1], bg[2], bg[3]);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
    for (const BareLight& l : bare_lights) {
      glBindFramebuffer(GL_FRAMEBUFFER, l.fbo);
      glViewport(0, 0, l.width, l.height);
      glClear(GL_DEPTH_BUFFER_BIT);
      glEnable(GL_DEPTH_TEST);
      glDisable(GL_BLEND);
      glDisable(GL_CULL_FACE);
      glUseProgram(l.program);
      glUniformMatrix4fv(l.view_location, 1, GL_FALSE, l.view.data());
      glUniformMatrix4fv(l.proj_location, 1, GL_FALSE, l.proj.data());
      for (const BareItem& item : bare_items) {
        glUniformMatrix4fv(l.model_location, 1, GL_FALSE, item.model.data());
        glBindVertexArray(item.vao);
        glDrawElements(GL_TRIANGLES, item.indices, GL_UNSIGNED_INT, nullptr);
      }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    glViewport(0, 0, kWidth, kHeight);
    for (const BareItem& item : bare_items) {
      glUseProgram(item.program);
      for (const auto& [unit, texture] : item.textures) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        glBindTexture(GL_TEXTURE_2D, texture);
      }
      setUniforms(item.uniforms);
      glBindVertexArray(item.vao);
      glDrawElements(GL_TRIANGLES, item.indices, GL_UNSIGNED_INT, nullptr);
    }
    glBindVertexArray(0);
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE0);
    glFinish();
  }

  // The view's multisampled target resolved into a plain one and read.
  cv::Mat pixels() {
    return tavixsdk::bench::resolvedPixels(view->defaultFramebufferObject(), kWidth, kHeight);
  }
};

Scene* g_scene = nullptr;

void BM_ViewFrame(benchmark::State& state) {
  Scene& s = *g_scene;
  s.view->makeCurrent();
  for (auto _ : state) s.kitFrame();
  s.view->doneCurrent();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_BareGLFrame(benchmark::State& state) {
  Scene& s = *g_scene;
  s.view->makeCurrent();
  for (auto _ : state) s.bareFrame();
  s.view->doneCurrent();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ViewFrame)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_BareGLFrame)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tavixsdk::bench::runOnOwnDisplay<Scene>([&](Scene& scene) {
    int status = 0;
    scene.view->makeCurrent();
    scene.kitFrame();
    const cv::Mat kit = scene.pixels();
    scene.captureBare();
    scene.bareFrame();
    const cv::Mat bare = scene.pixels();
    scene.view->doneCurrent();
    // Both sides must draw the same picture, or the ratio means nothing.
    const double diff = cv::norm(kit, bare, cv::NORM_INF);
    std::printf("largest pixel difference kit vs bare GL: %.0f; LP_NUM_THREADS=%s\n", diff,
                std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(unset)");
    if (diff > 2) {
      std::fprintf(stderr, "the bare frame differs from the kit's\n");
      status = 1;
    } else {
      g_scene = &scene;
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
    scene.view->makeCurrent();
    {
      ContextScope scope(scene.view->kitContext());
      scene.shadow_programs.clear();
    }
    scene.view->doneCurrent();
    return status;
  });
}
