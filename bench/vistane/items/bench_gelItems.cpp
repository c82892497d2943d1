// What the two gels cost per frame as the sensor items feed them: the
// fingertip's curved gel (120 x 160 vertices, -Depth / 4) and the wedge's
// flat gel (200 x 110, the mirrored -Depth / 6 clipped to at most 0, one
// averaging pass), each frame of the kit's replayed press given to both and
// drawn lit at 800 x 600 (glFinish). The baseline computes the same
// vertices and normals with the same kernels, puts them into buffers of its
// own with glBufferSubData and draws them with the items' own lit programs,
// their uniforms read back after a kit frame: the frame without the items.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/vistane/gl_baseline.h"
#include "bench/vistane/gl_uniforms.h"
#include "bench/vistane/items/press_frames.h"
#include "bench/vistane/scene_frames.h"
#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"
#include "tavixsdk/vistane/experimental/items/GLSurfMeshItem.h"
#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
namespace ex = tavixsdk::vistane::experimental;
using tavixsdk::bench::frames;
using tavixsdk::bench::upload;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// What the two gels are given for one frame.
struct GelMaps {
  cv::Mat finger;  // -Depth / 4
  cv::Mat wedge;   // mirrored -Depth / 6, at most 0
};

GelMaps mapsOf(const cv::Mat& depth) {
  GelMaps m;
  m.finger = -depth / 4;
  cv::flip(-depth / 6, m.wedge, 1);
  m.wedge = cv::min(m.wedge, 0);
  return m;
}

// One gel drawn bare: its vertex, normal and face buffers and the lit
// program of its child mesh item with the uniforms the kit set.
struct BareGel {
  GLuint vao = 0;
  GLuint buffers[3] = {};
  GLsizei faces = 0;
  GLuint program = 0;
  std::vector<tavixsdk::bench::Uniform> uniforms;

  void make(const GLMeshItem& item) {
    program = item.shader()->ID();
    uniforms = tavixsdk::bench::captureUniforms(program);
    glGenVertexArrays(1, &vao);
    glGenBuffers(3, buffers);
    glBindVertexArray(vao);
    const auto& mesh = item.mesh();
    for (int k = 0; k < 2; ++k) {
      upload(GL_ARRAY_BUFFER, buffers[k], (k ? mesh->_normals : mesh->_vertexes)->data(), GL_DYNAMIC_DRAW);
      glEnableVertexAttribArray(k);
      glVertexAttribPointer(k, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    const cv::Mat f = mesh->_indices->data();
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[2], f, GL_STATIC_DRAW);
    faces = static_cast<GLsizei>(f.total() * f.channels());
    glBindVertexArray(0);
  }
  void draw(const cv::Mat& vertices, const cv::Mat& normals) {
    glUseProgram(program);
    tavixsdk::bench::setUniforms(uniforms);
    glBindVertexArray(vao);
    upload(GL_ARRAY_BUFFER, buffers[0], vertices, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[1], normals, GL_DYNAMIC_DRAW);
    glDisableVertexAttribArray(2);
    glVertexAttrib2f(2, 0, 0);
    glDrawElements(GL_TRIANGLES, faces, GL_UNSIGNED_INT, nullptr);
  }
  ~BareGel() {
    glDeleteBuffers(3, buffers);
    glDeleteVertexArrays(1, &vao);
  }
};

struct Scene {
  tavixsdk::test::EglTestContext egl{kWidth, kHeight};
  std::optional<ContextScope> scope;
  std::shared_ptr<PointLight> light;
  std::shared_ptr<ex::GLEllipseItem> finger;
  std::shared_ptr<ex::GLSurfMeshItem> wedge;
  std::shared_ptr<Camera> camera;
  RenderGroup group;
  std::vector<GelMaps> maps;
  BareGel bare_finger, bare_wedge;

  Scene() {
    for (const auto& f : frames()) maps.push_back(mapsOf(f.depth));  // replayed before the context is current
    egl.makeCurrent();
    scope.emplace(egl.kitContext());
    light = GLGraphicsItem::create<PointLight>(
        {}, PointLightOptions{.pos = {2, -3, 6}, .ambient = {0.4, 0.4, 0.4},
                              .diffuse = {0.8, 0.8, 0.8}, .specular = {0.3, 0.3, 0.3}});
    finger = GLGraphicsItem::create<ex::GLEllipseItem>(
        {}, ex::EllipseItemOptions{.ellipse_size = {1.1, 1.8}, .theta_range = {0, std::numbers::pi / 2},
                                   .grid_size = {120, 160}, .lights = {light}});
    finger->rotate(-90, 1, 0, 0).translate(-1.6, 0, 0);
    wedge = GLGraphicsItem::create<ex::GLSurfMeshItem>(
        {}, std::array{200, 110}, cv::Vec2d(-0.865, 0.865), cv::Vec2d(3.014, 0.1),
        ex::SurfMeshOptions{.lights = {light}});
    wedge->translate(1.4, -1.5, 0);
    group.addItem(finger, wedge);
    camera = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = {0, -4, 6}, .center = {0, 0, 0}, .up = {0, 0, 1},
                          .aspect = static_cast<double>(kWidth) / kHeight});
    kitFrame(0);  // makes every GL object and sets every uniform
    bare_finger.make(*finger->_mesh_item());
    bare_wedge.make(*wedge->mesh_item);
  }

  std::size_t frameCount() const { return maps.size(); }

  void kitFrame(std::size_t f) {
    finger->setData(maps[f].finger);
    wedge->setData(maps[f].wedge, 1);
    tavixsdk::bench::clearFrame();
    group.render(*camera);
    glFinish();
  }

  void bareFrame(std::size_t f) {
    // The same kernels the items run, by hand.
    const ex::GelSurface s = finger->gel().deform(maps[f].finger);
    cv::Mat wv = ex::surface_vertexes(maps[f].wedge, wedge->x_range(), wedge->y_range(), wedge->nrow(), wedge->ncol());
    cv::Mat wn = ex::compute_normals(wv, wedge->indices());
    wv = wedge->smoother().smooth(wv, 1);
    wn = wedge->smoother().smooth(wn, 1);
    tavixsdk::bench::clearFrame();
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    bare_finger.draw(s.vertices, s.normals);
    bare_wedge.draw(wv, wn);
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();
  }
};

template <void (Scene::*Draw)(std::size_t)>
void drawFrames(benchmark::State& state) {
  tavixsdk::bench::drawSceneFrames<Scene, Draw>(state, tavixsdk::bench::sharedScene<Scene>(), 5000);
}

void BM_GelItemsKit(benchmark::State& state) { drawFrames<&Scene::kitFrame>(state); }
void BM_GelItemsBareGL(benchmark::State& state) { drawFrames<&Scene::bareFrame>(state); }

BENCHMARK(BM_GelItemsKit)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_GelItemsBareGL)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime()->Repetitions(3);

}  // namespace
