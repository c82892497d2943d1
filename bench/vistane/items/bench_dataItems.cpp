// What the items that show a sensor's data cost per frame. The kit's own
// press recording (demo/press in the data tree) is replayed once through a
// replay Sensor, its Depth and Marker2D kept; each frame then feeds the
// Depth map to a colour surface in the cool-warm map, its negation to a gel
// slab (lit by one light) and the markers to a scatter, drawn at 800 x 600
// and finished (glFinish). "x30" is frames per second over the recording's
// 30 Hz; llvmpipe's thread count (LP_NUM_THREADS) goes with the figures.
// The baseline uploads the rows and the normal texture the items hold for
// the same frame into GL objects of its own and draws them with the items'
// programs (the lit gel's found among the context's programs, its uniforms
// read back after a kit frame): the same draws without the kit. The gel
// slab's body model, which no frame changes, is drawn by the kit in both.
// Frames are every fifth of the recording, so the baseline's rows fit in
// memory.
//
// The lit surface's normals alone: the smoothed cell normals of the deepest
// frame's map (cross products, 5 x 5 Gaussian, normalising) against a bare
// cv::GaussianBlur of an image of the cells' size and type.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "bench/vistane/gl_baseline.h"
#include "bench/vistane/gl_uniforms.h"
#include "bench/vistane/items/press_frames.h"
#include "bench/vistane/scene_frames.h"

#include <cstring>
#include <string>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tavixsdk/vistane/items/GLGelSlimItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLScatterPlotItem.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/heightGrid.h"
#include "tavixsdk/vistane/items/itemColors.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/support/egl_context.h"
#include "tests/support/press_replay.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using tavixsdk::bench::glTypeOf;
using tavixsdk::bench::upload;
using tavixsdk::tavixInterface::OutputType;
using tavixsdk::vistane::utils::cm;

constexpr int kWidth = 800;
constexpr int kHeight = 600;
// Depth colours span 0 to this many mm.
constexpr double kDepthScaleMm = 1.5;

using tavixsdk::bench::Frame;
using tavixsdk::bench::frames;

// The frame whose Depth reaches deepest.
const cv::Mat& deepest() {
  static const cv::Mat& d = [] () -> const cv::Mat& {
    const Frame* best = &frames().front();
    double best_max = -1;
    for (const Frame& f : frames()) {
      double m = 0;
      cv::minMaxLoc(f.depth, nullptr, &m);
      if (m > best_max) {
        best_max = m;
        best = &f;
      }
    }
    return best->depth;
  }();
  return d;
}

void BM_SurfaceNormalsKit(benchmark::State& state) {
  const cv::Mat& depth = deepest();
  HeightGrid grid(1.35);
  const HeightGrid::Update u = grid.prepare(depth);
  const cv::Mat faces = u.triangles.reshape(1, u.triangles.rows);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GLSurfacePlotItem::cellNormals(u.verts, faces, u.rows, u.cols));
  }
  state.counters["cells"] = (u.rows - 1) * (u.cols - 1);
}

void BM_SurfaceNormalsBareGaussianBlur(benchmark::State& state) {
  const cv::Mat& depth = deepest();
  cv::Mat cells(depth.rows - 1, depth.cols - 1, CV_32FC3);
  cv::randu(cells, -1, 1);
  cv::Mat out;
  for (auto _ : state) {
    cv::GaussianBlur(cells, out, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["cells"] = static_cast<double>(cells.total());
}

BENCHMARK(BM_SurfaceNormalsKit)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SurfaceNormalsBareGaussianBlur)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();


// The live program that has a uniform of this name.
GLuint programWithUniform(const char* name) {
  for (GLuint id = 1; id < 100000; ++id) {
    if (glIsProgram(id) && glGetUniformLocation(id, name) >= 0) return id;
  }
  throw std::runtime_error(std::string("no program has ") + name);
}

void matrices(GLuint program, const Matrix4x4& view, const Matrix4x4& proj, const Matrix4x4& model) {
  glUniformMatrix4fv(glGetUniformLocation(program, "view"), 1, GL_FALSE, view.glData().data());
  glUniformMatrix4fv(glGetUniformLocation(program, "proj"), 1, GL_FALSE, proj.glData().data());
  glUniformMatrix4fv(glGetUniformLocation(program, "model"), 1, GL_FALSE, model.glData().data());
}

// What the items hold for one frame: what the baseline uploads.
struct FrameRows {
  cv::Mat surface_verts, surface_colours, gel_verts, gel_normals, gel_markers, markers;
};

struct Scene {
  tavixsdk::test::EglTestContext egl{kWidth, kHeight};
  std::optional<ContextScope> scope;
  std::shared_ptr<PointLight> light;
  std::shared_ptr<GLColorSurfaceItem> surface;
  std::shared_ptr<GLGelSlimItem> gel;
  std::shared_ptr<GLScatterPlotItem> markers;
  std::shared_ptr<Camera> camera;
  RenderGroup group;
  double marker_scale = 1;
  std::vector<FrameRows> rows;
  // The baseline's objects.
  std::unique_ptr<Shader> colour_program, point_program;
  GLuint lit_program = 0;
  std::vector<tavixsdk::bench::Uniform> lit_uniforms;
  GLint normal_unit = 0;
  GLuint vaos[4] = {};     // surface, gel, gel markers, markers
  GLuint buffers[7] = {};  // surface positions, colours, indices; gel positions, indices; two marker sets
  GLuint normal_texture = 0;
  GLsizei surface_indices = 0, gel_indices = 0;

  Scene() {
    frames();  // replayed before the context is current
    egl.makeCurrent();
    scope.emplace(egl.kitContext());
    light = GLGraphicsItem::create<PointLight>(
        {}, PointLightOptions{.pos = {0, -3, 6}, .ambient = {0.4, 0.4, 0.4},
                              .diffuse = {0.8, 0.8, 0.8}, .specular = {0.3, 0.3, 0.3}});
    surface = GLGraphicsItem::create<GLColorSurfaceItem>(
        {}, ColorSurfaceOptions{.x_size = 2, .glOptions = std::string("opaque")});
    surface->translate(-2.2, 0, 0);
    gel = GLGraphicsItem::create<GLGelSlimItem>({}, std::vector{light});
    markers = GLGraphicsItem::create<GLScatterPlotItem>(
        {}, ScatterPlotOptions{.size = 0.4,
                               .color = cv::Mat((cv::Mat_<double>(1, 3) << 0.1, 0.1, 0.1))});
    // Marker pixels of the 400-pixel-wide frame over 2 units.
    marker_scale = 2.0 / tavixsdk::synth::kWidth;
    markers->scale(marker_scale, -marker_scale, 1);
    markers->translate(1.2, 1.75, 0);
    group.addItem(surface, gel, markers);
    camera = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = {0, -4, 6}, .center = {0, 0, 0}, .up = {0, 0, 1},
                          .aspect = static_cast<double>(kWidth) / kHeight});
    for (const Frame& f : frames()) {
      setFrame(f);
      rows.push_back({surface->vertexes().data().clone(), surface->colors().clone(),
                      gel->gelslim_gel->vertexes().data().clone(),
                      gel->gelslim_gel->normalTexture().img()->clone(),
                      gel->marker->positions().clone(), markers->positions().clone()});
    }
    kitFrame(0);  // makes every GL object and sets every uniform
    makeBare();
  }

  ~Scene() {
    glDeleteBuffers(7, buffers);
    glDeleteVertexArrays(4, vaos);
    glDeleteTextures(1, &normal_texture);
  }

  void makeBare() {
    colour_program = std::make_unique<Shader>(GLColorSurfaceItem::vertex_shader,
                                              GLColorSurfaceItem::fragment_shader);
    point_program = std::make_unique<Shader>(GLScatterPlotItem::vertex_shader,
                                             GLScatterPlotItem::fragment_shader);
    lit_program = programWithUniform("norm_texture");
    lit_uniforms = tavixsdk::bench::captureUniforms(lit_program);
    glGetUniformiv(lit_program, glGetUniformLocation(lit_program, "norm_texture"), &normal_unit);
    glGenVertexArrays(4, vaos);
    glGenBuffers(7, buffers);
    const FrameRows& r = rows.front();
    glBindVertexArray(vaos[0]);
    upload(GL_ARRAY_BUFFER, buffers[0], r.surface_verts, GL_DYNAMIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    upload(GL_ARRAY_BUFFER, buffers[1], r.surface_colours, GL_DYNAMIC_DRAW);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 4, glTypeOf(r.surface_colours), GL_FALSE, 0, nullptr);
    const cv::Mat si = surface->indices().data();
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[2], si, GL_STATIC_DRAW);
    surface_indices = static_cast<GLsizei>(si.total() * si.channels());
    glBindVertexArray(vaos[1]);
    upload(GL_ARRAY_BUFFER, buffers[3], r.gel_verts, GL_DYNAMIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    const cv::Mat gi = gel->gelslim_gel->indices().data();
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[4], gi, GL_STATIC_DRAW);
    gel_indices = static_cast<GLsizei>(gi.total() * gi.channels());
    for (int k = 0; k < 2; ++k) {
      glBindVertexArray(vaos[2 + k]);
      upload(GL_ARRAY_BUFFER, buffers[5 + k], k ? r.markers : r.gel_markers, GL_DYNAMIC_DRAW);
      glEnableVertexAttribArray(0);
      glVertexAttribPointer(0, 3, GL_HALF_FLOAT, GL_FALSE, 0, nullptr);
    }
    glBindVertexArray(0);
    glGenTextures(1, &normal_texture);
    glBindTexture(GL_TEXTURE_2D, normal_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, r.gel_normals.cols, r.gel_normals.rows, 0, GL_RGB,
                 GL_FLOAT, r.gel_normals.data);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  std::size_t frameCount() const { return rows.size(); }

  void bareFrame(std::size_t f) {
    const FrameRows& r = rows[f];
    tavixsdk::bench::clearFrame();
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    const Matrix4x4 view = camera->get_view_matrix();
    const Matrix4x4 proj = camera->get_proj_matrix();
    // The colour surface.
    glUseProgram(colour_program->ID());
    matrices(colour_program->ID(), view, proj, surface->model_matrix());
    glBindVertexArray(vaos[0]);
    upload(GL_ARRAY_BUFFER, buffers[0], r.surface_verts, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[1], r.surface_colours, GL_DYNAMIC_DRAW);
    glDrawElements(GL_TRIANGLES, surface_indices, GL_UNSIGNED_INT, nullptr);
    // The gel slab: the body by the kit, the gel's rows and normals bare.
    gel->gelslim_base->paint(*camera);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_CULL_FACE);
    glUseProgram(lit_program);
    tavixsdk::bench::setUniforms(lit_uniforms);
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(normal_unit));
    glBindTexture(GL_TEXTURE_2D, normal_texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, r.gel_normals.cols, r.gel_normals.rows, GL_RGB,
                    GL_FLOAT, r.gel_normals.data);
    glBindVertexArray(vaos[1]);
    upload(GL_ARRAY_BUFFER, buffers[3], r.gel_verts, GL_DYNAMIC_DRAW);
    glDrawElements(GL_TRIANGLES, gel_indices, GL_UNSIGNED_INT, nullptr);
    glDisable(GL_CULL_FACE);
    // Both marker sets: black on top of the gel, then the scatter.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glEnable(GL_POINT_SMOOTH);
    glUseProgram(point_program->ID());
    const GLuint pp = point_program->ID();
    glUniform1i(glGetUniformLocation(pp, "auto_size"), 0);
    glUniform1f(glGetUniformLocation(pp, "max_point_size"), 64.0f);
    const std::shared_ptr<GLScatterPlotItem> sets[2] = {gel->marker, markers};
    for (int k = 0; k < 2; ++k) {
      const cv::Mat& pos = k ? r.markers : r.gel_markers;
      if (k == 0) glDisable(GL_DEPTH_TEST);
      else glEnable(GL_DEPTH_TEST);
      matrices(pp, view, proj, sets[k]->model_matrix());
      glUniform1f(glGetUniformLocation(pp, "size"), sets[k]->size());
      cv::Mat c;
      sets[k]->colors().row(0).convertTo(c, CV_32F);
      glBindVertexArray(vaos[2 + k]);
      upload(GL_ARRAY_BUFFER, buffers[5 + k], pos, GL_DYNAMIC_DRAW);
      glDisableVertexAttribArray(1);
      glVertexAttrib4fv(1, c.ptr<float>());
      glDrawArrays(GL_POINTS, 0, pos.rows);
    }
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();
  }

  void setFrame(const Frame& f) {
    cv::Mat normalised;
    f.depth.convertTo(normalised, CV_32F, 1 / kDepthScaleMm);
    surface->setData(f.depth, cm::coolwarm(normalised));
    gel->setDepth(cv::Mat(-f.depth), TypedArray(f.gel_markers));
    markers->setData(TypedArray(f.markers));
  }

  void kitFrame(std::size_t f) {
    setFrame(frames()[f]);
    tavixsdk::bench::clearFrame();
    group.render(*camera);
    glFinish();
  }
};

template <void (Scene::*Draw)(std::size_t)>
void drawFrames(benchmark::State& state) {
  tavixsdk::bench::drawSceneFrames<Scene, Draw>(state, tavixsdk::bench::sharedScene<Scene>(), 5000);
}

void BM_DataItemsKit(benchmark::State& state) { drawFrames<&Scene::kitFrame>(state); }
void BM_DataItemsBareGL(benchmark::State& state) { drawFrames<&Scene::bareFrame>(state); }

BENCHMARK(BM_DataItemsKit)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_DataItemsBareGL)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
