// What the depth camera's render costs over the same draw done with bare GL:
// a ground plane and a 128 x 128 sphere (about 32 000 triangles) drawn into a
// 640 x 480 depth frame buffer and read back, metric. The kit's side is
// DepthCamera::render on a host over a surfaceless EGL context; the baseline
// binds a depth frame buffer of its own, draws the items' own vertex arrays
// with the camera's own depth program and reads the depth with glReadPixels.
// llvmpipe's thread count (LP_NUM_THREADS) goes with the figures.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/egl_context.h"
#include "tests/support/lit_scene.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using tavixsdk::test::EglTestContext;

class BenchHost : public OffscreenHost {
 public:
  RenderGroup& item_group() override { return items; }
  RenderGroup& light_group() override { return lights; }
  void makeCurrent() override { egl.makeCurrent(); }
  void doneCurrent() override {}
  std::shared_ptr<GLContext> kitContext() override { return egl.kitContext(); }
  EglTestContext egl{16, 16};
  RenderGroup items;
  RenderGroup lights;
};

struct Scene {
  BenchHost host;
  std::shared_ptr<GLMeshItem> ground;
  std::shared_ptr<GLMeshItem> ball;
  std::shared_ptr<DepthCamera> camera;
  GLuint fbo = 0;
  GLuint depth = 0;
  std::vector<float> pixels = std::vector<float>(640 * 480);

  Scene() {
    ground = GLGraphicsItem::create<GLMeshItem>({}, tavixsdk::test::planeOptions(8, 8, -1));
    ball = GLGraphicsItem::create<GLMeshItem>({}, tavixsdk::test::sphereOptions(1, 128, 128));
    host.items.addItem(ground, ball);
    SensorOptions o;
    o.eye = {0, -4, 4};
    o.actual_depth = true;
    camera = GLGraphicsItem::create<DepthCamera>({}, &host, o);
    camera->render();  // makes every GL object
    host.makeCurrent();
    glGenTextures(1, &depth);
    glBindTexture(GL_TEXTURE_2D, depth);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, 640, 480, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  void bare() {
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, 640, 480);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    const GLuint program = camera->_shader->ID();
    glUseProgram(program);
    const auto view = camera->get_view_matrix().glData();
    const auto proj = camera->get_proj_matrix().glData();
    glUniformMatrix4fv(glGetUniformLocation(program, "view"), 1, GL_FALSE, view.data());
    glUniformMatrix4fv(glGetUniformLocation(program, "proj"), 1, GL_FALSE, proj.data());
    for (auto* item : {ground.get(), ball.get()}) {
      const auto model = item->model_matrix().glData();
      glUniformMatrix4fv(glGetUniformLocation(program, "model"), 1, GL_FALSE, model.data());
      glBindVertexArray(item->mesh()->vao()->id());
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(item->mesh()->ebo()->size()),
                     GL_UNSIGNED_INT, nullptr);
    }
    glBindVertexArray(0);
    glUseProgram(0);
    glReadPixels(0, 0, 640, 480, GL_DEPTH_COMPONENT, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_DepthCameraRender(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    cv::Mat depth = s.camera->render();
    benchmark::DoNotOptimize(depth.data);
  }
}

void BM_BareDepthDraw(benchmark::State& state) {
  Scene& s = scene();
  s.host.makeCurrent();
  for (auto _ : state) {
    s.bare();
    benchmark::DoNotOptimize(s.pixels.data());
  }
}

BENCHMARK(BM_DepthCameraRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDepthDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
