// The surface-and-arrows view fed the kit's own press recording frame by
// frame (each frame's 700 x 400 Depth, its 364 markers at rest and now), at
// 800 x 600, each frame drawn by the view's paintGL and finished
// (glFinish). The kit's frame is the whole road: setData (colours looked
// up, arrows and spheres replaced), then the view's frame. The baseline
// draws the same surface, arrows and spheres with bare GL calls in the same
// context: the rows the items hold for that frame (vertices, colours, arrow
// ends, tip transforms, sphere poses; computed before timing) uploaded each
// frame into GL objects of its own and drawn with the items' own programs
// (found among the context's programs by their inputs, their uniforms read
// back after a kit frame). The default view's axes and grids are hidden, so
// both draw the same picture. "x30" is frames per second over the
// recording's 30 Hz; llvmpipe's thread count (LP_NUM_THREADS) goes with the
// figures. An Xvfb of its own gives the display.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/vistane/gl_baseline.h"
#include "bench/vistane/gl_uniforms.h"
#include "bench/vistane/view_bench.h"
#include "tactile_views/pressFrames.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/GLWidgets/QSurfaceQuiverWidget.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tests/support/press_replay.h"
#include "tests/support/xvfb.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::bench;
using tavixsdk::examples::tactile::markerPoints;
using tavixsdk::tavixInterface::OutputType;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

struct Frame {
  cv::Mat depth, init, marker;
};

std::vector<Frame> replayOnce() {
  auto [sensor, camera] = tavixsdk::test::openPressReplay(TAVIX_PRESS_DIR);
  const int count = tavixsdk::synth::kFrames - static_cast<int>(camera->count());
  constexpr OutputType kRequest[] = {OutputType::Depth, OutputType::Marker2DInit,
                                     OutputType::Marker2D};
  std::vector<Frame> out;
  for (int k = 0; k < count; ++k) {
    const auto values =
        sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kRequest));
    out.push_back({values[0].toMat().clone(), markerPoints(values[1].toMat()),
                   markerPoints(values[2].toMat())});
  }
  sensor->release();
  if (out.empty()) throw std::runtime_error("the replay gave no frame");
  return out;
}

class BenchView : public GLWidgets::QSurfaceQuiverWidget {
 public:
  using views::GLViewWidget::paintGL;
};

// The locations of a program's active attributes.
std::set<GLint> attributeLocations(GLuint program) {
  std::set<GLint> out;
  for (const Active& variable : activeVariables(program, GL_ACTIVE_ATTRIBUTES)) {
    out.insert(glGetAttribLocation(program, variable.name.c_str()));
  }
  return out;
}

// The live program whose active attributes sit at exactly these locations
// (the kit's programs keep no stages attached; with the axes and grids
// hidden, the four items' programs are told apart by their inputs).
GLuint programWithAttributes(const std::set<GLint>& locations) {
  for (GLuint id = 1; id < 100000; ++id) {
    if (glIsProgram(id) && attributeLocations(id) == locations) return id;
  }
  throw std::runtime_error("no live program has those inputs");
}

// One attribute of `m`'s rows at `location`, from the bound buffer.
void attribute(GLuint location, const cv::Mat& m, GLuint divisor = 0) {
  glEnableVertexAttribArray(location);
  glVertexAttribPointer(location, m.cols * m.channels(), glTypeOf(m), GL_FALSE, 0, nullptr);
  glVertexAttribDivisor(location, divisor);
}

// What the items hold for one frame: what the baseline uploads.
struct Rows {
  cv::Mat surface_verts, surface_colours, starts, ends, arrow_colours, tips, poses;
};

struct Scene {
  std::vector<Frame> frames = replayOnce();
  std::unique_ptr<BenchView> view;
  GLWidgets::ColorSettings settings;
  std::vector<Rows> rows;
  GLuint surface_program = 0, shaft_program = 0, cone_program = 0, sphere_program = 0;
  std::vector<Uniform> surface_uniforms, shaft_uniforms, cone_uniforms, sphere_uniforms;
  std::array<float, 4> sphere_colour{};
  GLuint vaos[4] = {};  // surface, shafts, tips, spheres
  // surface positions, colours, indices; starts, ends, colours, tips; cone
  // vertices, cone indices; poses; sphere vertices, normals, indices
  GLuint buffers[13] = {};
  GLsizei surface_indices = 0, cone_indices = 0, sphere_indices = 0;
  double line_width = 2.5;

  Scene() {
    view = std::make_unique<BenchView>();
    for (const auto& item : std::vector<std::shared_ptr<GLGraphicsItem>>{
             view->axis, view->axis_fixed, view->grid1, view->grid2}) {
      item->setVisible(false);
    }
    double deepest = 0;
    for (const Frame& f : frames) {
      double m = 0;
      cv::minMaxLoc(f.depth, nullptr, &m);
      deepest = std::max(deepest, m);
    }
    settings.cm_scale = deepest > 0 ? deepest : 1;
    for (const Frame& f : frames) {
      view->setData(f.depth, f.init, f.marker, settings);
      rows.push_back({view->surface->vertexes().data().clone(), view->surface->colors().clone(),
                      view->quiver->startPoints().clone(), view->quiver->endPoints().clone(),
                      view->quiver->colors().clone(), view->quiver->transforms().clone(),
                      view->sphere->poses().clone()});
    }
    view->resize(kWidth, kHeight);
    view->show();
  }

  bool isReady() { return firstFrameDrawn(*view); }

  std::size_t frameCount() const { return frames.size(); }

  std::string describe() const {
    return std::to_string(frames.size()) + " frames of " + std::to_string(frames.front().depth.rows) +
           " x " + std::to_string(frames.front().depth.cols) + " Depth and " +
           std::to_string(frames.front().marker.rows) + " markers";
  }

  void kitFrame(std::size_t f) {
    const Frame& frame = frames[f];
    view->setData(frame.depth, frame.init, frame.marker, settings);
    view->paintGL();
    glFinish();
  }

  // After a kit frame: the items' programs and the values they left.
  void captureBare() {
    kitFrame(0);
    surface_program = programWithAttributes({0, 1});
    shaft_program = programWithAttributes({0, 1, 2});
    cone_program = programWithAttributes({2, 3, 4, 5, 6, 7});
    sphere_program = programWithAttributes({0, 1, 2, 3, 4, 5, 6, 7});
    surface_uniforms = captureUniforms(surface_program);
    shaft_uniforms = captureUniforms(shaft_program);
    cone_uniforms = captureUniforms(cone_program);
    sphere_uniforms = captureUniforms(sphere_program);
    cv::Mat c;
    view->sphere->colors().row(0).convertTo(c, CV_32F);
    std::memcpy(sphere_colour.data(), c.ptr<float>(), sizeof sphere_colour);
    line_width = view->quiver->width();

    glGenVertexArrays(4, vaos);
    glGenBuffers(13, buffers);
    const Rows& r = rows.front();
    glBindVertexArray(vaos[0]);
    upload(GL_ARRAY_BUFFER, buffers[0], r.surface_verts, GL_DYNAMIC_DRAW);
    attribute(0, r.surface_verts);
    upload(GL_ARRAY_BUFFER, buffers[1], r.surface_colours, GL_DYNAMIC_DRAW);
    attribute(1, r.surface_colours);
    const cv::Mat si = view->surface->indices().data();
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[2], si, GL_STATIC_DRAW);
    surface_indices = static_cast<GLsizei>(si.total() * si.channels());

    glBindVertexArray(vaos[1]);
    upload(GL_ARRAY_BUFFER, buffers[3], r.starts, GL_DYNAMIC_DRAW);
    attribute(0, r.starts);
    upload(GL_ARRAY_BUFFER, buffers[4], r.ends, GL_DYNAMIC_DRAW);
    attribute(1, r.ends);
    upload(GL_ARRAY_BUFFER, buffers[5], r.arrow_colours, GL_DYNAMIC_DRAW);
    attribute(2, r.arrow_colours);

    glBindVertexArray(vaos[2]);
    const cv::Mat cone = view->quiver->coneVertices();
    upload(GL_ARRAY_BUFFER, buffers[7], cone, GL_STATIC_DRAW);
    attribute(7, cone);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[5]);
    attribute(2, r.arrow_colours, 1);
    upload(GL_ARRAY_BUFFER, buffers[6], r.tips, GL_DYNAMIC_DRAW);
    for (GLuint k = 0; k < 4; ++k) {
      glEnableVertexAttribArray(3 + k);
      glVertexAttribPointer(3 + k, 4, GL_FLOAT, GL_FALSE, 16 * sizeof(float),
                            reinterpret_cast<const void*>(k * 4 * sizeof(float)));
      glVertexAttribDivisor(3 + k, 1);
    }
    // The cone's faces, made as the item makes them (default tip size and
    // width of the view).
    cv::Mat faces;
    items::cone(1.2 * line_width, 1.5 * line_width).faces.convertTo(faces, CV_32S);
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[8], faces, GL_STATIC_DRAW);
    cone_indices = static_cast<GLsizei>(faces.total() * faces.channels());
    if (static_cast<std::size_t>(cone_indices) != view->quiver->coneIndexCount()) {
      throw std::logic_error("the cone's faces are not the item's");
    }

    glBindVertexArray(vaos[3]);
    const auto& mesh = *view->sphere->mesh();
    const cv::Mat sv = mesh._vertexes->data(), sn = mesh._normals->data(), sf = mesh._indices->data();
    upload(GL_ARRAY_BUFFER, buffers[10], sv, GL_STATIC_DRAW);
    attribute(0, sv);
    upload(GL_ARRAY_BUFFER, buffers[11], sn, GL_STATIC_DRAW);
    attribute(1, sn);
    glDisableVertexAttribArray(2);
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[12], sf, GL_STATIC_DRAW);
    sphere_indices = static_cast<GLsizei>(sf.total() * sf.channels());
    upload(GL_ARRAY_BUFFER, buffers[9], r.poses, GL_DYNAMIC_DRAW);
    for (GLuint k = 0; k < 4; ++k) {
      glEnableVertexAttribArray(3 + k);
      glVertexAttribPointer(3 + k, 4, GL_FLOAT, GL_FALSE, 16 * sizeof(float),
                            reinterpret_cast<const void*>(k * 4 * sizeof(float)));
      glVertexAttribDivisor(3 + k, 1);
    }
    glBindVertexArray(0);
  }

  void bareFrame(std::size_t f) {
    const Rows& r = rows[f];
    clearView(*view, kWidth, kHeight);
    // The surface, translucent.
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glUseProgram(surface_program);
    setUniforms(surface_uniforms);
    glBindVertexArray(vaos[0]);
    upload(GL_ARRAY_BUFFER, buffers[0], r.surface_verts, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[1], r.surface_colours, GL_DYNAMIC_DRAW);
    glDrawElements(GL_TRIANGLES, surface_indices, GL_UNSIGNED_INT, nullptr);
    // The arrows, opaque: shafts as lines, tips as cone instances.
    glDisable(GL_BLEND);
    glLineWidth(static_cast<GLfloat>(line_width));
    glDisable(GL_LINE_SMOOTH);
    glBindVertexArray(vaos[1]);
    upload(GL_ARRAY_BUFFER, buffers[3], r.starts, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[4], r.ends, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[5], r.arrow_colours, GL_DYNAMIC_DRAW);
    glUseProgram(shaft_program);
    setUniforms(shaft_uniforms);
    glDrawArrays(GL_POINTS, 0, r.starts.rows);
    glBindVertexArray(vaos[2]);
    upload(GL_ARRAY_BUFFER, buffers[6], r.tips, GL_DYNAMIC_DRAW);
    glUseProgram(cone_program);
    setUniforms(cone_uniforms);
    glDrawElementsInstanced(GL_TRIANGLES, cone_indices, GL_UNSIGNED_INT, nullptr, r.tips.rows);
    // The spheres on top, one colour.
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glBindVertexArray(vaos[3]);
    upload(GL_ARRAY_BUFFER, buffers[9], r.poses, GL_DYNAMIC_DRAW);
    glUseProgram(sphere_program);
    setUniforms(sphere_uniforms);
    glDisableVertexAttribArray(7);
    glVertexAttrib4fv(7, sphere_colour.data());
    glDrawElementsInstanced(GL_TRIANGLES, sphere_indices, GL_UNSIGNED_INT, nullptr, r.poses.rows);
    glDepthMask(GL_TRUE);
    glEnable(GL_DEPTH_TEST);
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();
  }

  // The view's multisampled target resolved into a plain one and read.
  cv::Mat pixels() {
    return resolvedPixels(view->defaultFramebufferObject(), kWidth, kHeight);
  }

  void releaseBare() {
    glDeleteBuffers(13, buffers);
    glDeleteVertexArrays(4, vaos);
  }
};

void BM_SurfaceQuiverKit(benchmark::State& state) {
  drawViewFrames<Scene, &Scene::kitFrame>(state, 5000);
}
void BM_SurfaceQuiverBareGL(benchmark::State& state) {
  drawViewFrames<Scene, &Scene::bareFrame>(state, 5000);
}

BENCHMARK(BM_SurfaceQuiverKit)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SurfaceQuiverBareGL)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runViewBenchmarks<Scene>(argc, argv); }
