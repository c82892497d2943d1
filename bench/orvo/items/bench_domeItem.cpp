// The dome sensor item in the desktop view at 800 x 600, framed and lit as
// the dome view frames it, fed each frame of the kit's own press recording
// what the sensor viewer hands it: set_depth (Depth), set_3d_marker
// (Marker3D / 10), set_force (ForceResultant) and set_3d_arrow (the inner
// nodal forces from Mesh3DInit / 10), then drawn by the view's paintGL and
// finished (glFinish). The recording's outputs, and the arrows the viewer
// derives from them, are computed before timing.
//
// The baseline draws the same shell, gel, spheres and arrows with bare GL
// calls in the same context and the items' own programs: what every drawn
// item holds for each frame (vertices and normals of the gel and the
// torque ring, poses and colours of the instanced meshes, every uniform's
// value) is read back after a kit frame, before timing; the moving rows are
// uploaded each frame into buffers of its own. set_depth alone is measured
// beside them. "x30" is frames per second over the recording's 30 Hz;
// llvmpipe's thread count (LP_NUM_THREADS) goes with the figures. An Xvfb
// of its own gives the display.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <array>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/vistane/gl_baseline.h"
#include "bench/vistane/gl_uniforms.h"
#include "bench/vistane/view_bench.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "tools/synth/pressScene.h"
// Last: the replay helper declares tavixsdk::vistane::utils.
#include "tests/support/press_replay.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using namespace tavixsdk::bench;
using tavixsdk::orvo::OrvoSensorItem;
using tavixsdk::tavixInterface::OutputType;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// rows x cols x 3 (a 3-channel Mat or a one-channel 3-D one) as rows x cols
// of three doubles.
cv::Mat grid3(const cv::Mat& m) {
  const int rows = m.dims == 3 ? m.size[0] : m.rows;
  const cv::Mat flat = m.isContinuous() ? m : m.clone();
  cv::Mat out;
  flat.reshape(3, rows).convertTo(out, CV_64F);
  return out;
}

// The recording's outputs of one frame as the viewer hands them over.
struct Frame {
  cv::Mat depth;    // Depth, float32
  cv::Mat markers;  // Marker3D / 10, n x 3
  std::array<double, 3> force{};
  std::array<double, 3> torque{};
  cv::Mat starts, ends, colours;  // the inner nodal-force arrows
};

struct Recording {
  cv::Mat force, mesh_init;  // Force, Mesh3DInit: rows x cols of three doubles
};

// Every frame the sensor gives of the press: Depth, Marker3D,
// ForceResultant, and the nodal forces with their rest nodes.
std::vector<std::pair<Frame, Recording>> replayOnce() {
  auto [sensor, camera] = tavixsdk::test::openPressReplay(TAVIX_PRESS_DIR);
  const int count = tavixsdk::synth::kFrames - static_cast<int>(camera->count());
  constexpr OutputType kRequest[] = {OutputType::Depth, OutputType::Marker3D,
                                     OutputType::ForceResultant, OutputType::Force,
                                     OutputType::Mesh3DInit};
  std::vector<std::pair<Frame, Recording>> out;
  for (int k = 0; k < count; ++k) {
    const auto values =
        sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kRequest));
    Frame f;
    values[0].toMat().convertTo(f.depth, CV_32F);
    const cv::Mat m = values[1].toMat();
    const cv::Mat flat = m.isContinuous() ? m : m.clone();
    flat.reshape(1, static_cast<int>(flat.total() * flat.channels() / 3)).convertTo(f.markers, CV_64F);
    f.markers /= 10;
    cv::Mat six;
    values[2].toMat().reshape(1, 1).convertTo(six, CV_64F);
    for (std::size_t i = 0; i < 3; ++i) {
      f.force[i] = six.at<double>(0, static_cast<int>(i));
      f.torque[i] = six.at<double>(0, static_cast<int>(i) + 3);
    }
    out.emplace_back(std::move(f), Recording{grid3(values[3].toMat()), grid3(values[4].toMat())});
  }
  sensor->release();
  if (out.empty()) throw std::runtime_error("the replay gave no frame");
  return out;
}

// The viewer's nodal-force arrows of one frame: coloured by 4 |f|, tiny
// forces zeroed, the item's display form of the field, one arrow from each
// inner node (mm / 10) along its force.
void forceArrows(const OrvoSensorItem& item, const Recording& r, Frame& f) {
  cv::Mat force = r.force.clone();
  const int rows = force.rows, cols = force.cols;
  cv::Mat f_len(rows, cols, CV_64F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) f_len.at<double>(y, x) = 4 * cv::norm(force.at<cv::Vec3d>(y, x));
  }
  cv::Mat colours;
  tavixsdk::vistane::utils::cm::yellow_red(f_len).convertTo(colours, CV_64F);
  colours = colours.reshape(1, rows * cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      if (f_len.at<double>(y, x) < 0.05) force.at<cv::Vec3d>(y, x) = cv::Vec3d();
    }
  }
  const cv::Mat shown = item.process_force_for_show(force);
  for (int y = 1; y + 1 < rows; ++y) {
    for (int x = 1; x + 1 < cols; ++x) {
      const cv::Vec3d s = r.mesh_init.at<cv::Vec3d>(y, x) / 10;
      const cv::Vec3d e = s + shown.at<cv::Vec3d>(y, x);
      f.starts.push_back(cv::Mat(cv::Matx13d(s[0], s[1], s[2])));
      f.ends.push_back(cv::Mat(cv::Matx13d(e[0], e[1], e[2])));
      f.colours.push_back(colours.row(y * cols + x).clone());
    }
  }
}

class BenchView : public views::GLViewWidget {
 public:
  using views::GLViewWidget::paintGL;
};

// One drawn mesh or instanced mesh without the kit: its program, and what
// it held in each frame.
struct BareDraw {
  GLuint program = 0;
  bool instanced = false;
  bool moves = false;  // rows uploaded each frame
  GLuint vao = 0;
  GLuint buffers[5] = {};  // positions, normals, texcoords | poses, indices, colours
  GLsizei indices = 0;
  // The item's options as bare switches: depth test, blending
  // (SRC_ALPHA, ONE_MINUS_SRC_ALPHA), back faces culled, depth writes.
  bool depth_test = true, blend = false, cull = false, depth_write = true;
  std::vector<bool> shown;
  std::vector<std::vector<Uniform>> uniforms;
  std::vector<cv::Mat> a, b;  // vertices and normals | poses and colours

  // Mesh attributes: positions 0, normals 1, texcoords 2.
  void makeMesh(Mesh& mesh) {
    glGenVertexArrays(1, &vao);
    glGenBuffers(5, buffers);
    glBindVertexArray(vao);
    vertexAttribute(0, buffers[0], a.front(), GL_DYNAMIC_DRAW);
    vertexAttribute(1, buffers[1], b.front(), GL_DYNAMIC_DRAW);
    const cv::Mat tex = mesh._texcoords->data();
    if (tex.rows == a.front().rows) {
      vertexAttribute(2, buffers[2], tex, GL_STATIC_DRAW);
    } else {
      glDisableVertexAttribArray(2);
    }
    faces(mesh);
  }

  // Instanced attributes: positions 0, normals 1, a matrix per instance 3-6,
  // colour 7.
  void makeInstanced(Mesh& mesh) {
    glGenVertexArrays(1, &vao);
    glGenBuffers(5, buffers);
    glBindVertexArray(vao);
    vertexAttribute(0, buffers[0], mesh._vertexes->data(), GL_STATIC_DRAW);
    vertexAttribute(1, buffers[1], mesh._normals->data(), GL_STATIC_DRAW);
    glDisableVertexAttribArray(2);
    upload(GL_ARRAY_BUFFER, buffers[2], a.front(), GL_DYNAMIC_DRAW);
    matrixAttribute(buffers[2], 3);
    faces(mesh);
  }

  void faces(Mesh& mesh) {
    const cv::Mat f = mesh._indices->data();
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[3], f, GL_STATIC_DRAW);
    indices = static_cast<GLsizei>(f.total() * f.channels());
    glBindVertexArray(0);
  }

  void takeOptions(const GLOptionMap& options) {
    const auto on = [&](GLenum capability) {
      const GLOptionValue* v = options.find(capability);
      return v && v->isTrue();
    };
    depth_test = on(GL_DEPTH_TEST);
    blend = on(GL_BLEND);
    cull = on(GL_CULL_FACE);
    const GLOptionValue* mask = options.find("glDepthMask");
    depth_write = !mask || !mask->arguments() || mask->arguments()->front() != 0;
  }

  void draw(std::size_t f) {
    if (!shown[f]) return;
    depth_test ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    cull ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
    glDepthMask(depth_write ? GL_TRUE : GL_FALSE);
    glUseProgram(program);
    setUniforms(uniforms[f]);
    glBindVertexArray(vao);
    if (instanced) {
      upload(GL_ARRAY_BUFFER, buffers[2], a[f], GL_DYNAMIC_DRAW);
      if (b[f].rows > 1) upload(GL_ARRAY_BUFFER, buffers[4], b[f], GL_DYNAMIC_DRAW);
      colourAttribute(7, buffers[4], b[f], 1);
      glDrawElementsInstanced(GL_TRIANGLES, indices, GL_UNSIGNED_INT, nullptr, a[f].rows);
    } else {
      if (moves) {
        upload(GL_ARRAY_BUFFER, buffers[0], a[f], GL_DYNAMIC_DRAW);
        upload(GL_ARRAY_BUFFER, buffers[1], b[f], GL_DYNAMIC_DRAW);
      }
      glDrawElements(GL_TRIANGLES, indices, GL_UNSIGNED_INT, nullptr);
    }
  }

  void release() {
    glDeleteBuffers(5, buffers);
    glDeleteVertexArrays(1, &vao);
  }
};

struct Scene {
  std::vector<Frame> frames;
  std::unique_ptr<BenchView> view;
  std::shared_ptr<OrvoSensorItem> dome;
  std::vector<BareDraw> bare;

  // Framed and lit as the dome view: camera pose, one directional light,
  // the light grey background.
  Scene() {
    view = std::make_unique<BenchView>();
    view->setBackgroundColor({237, 237, 237});
    view->camera().set_vector6d({0.3, -1.4, -11, 30, -67, -121});
    auto light = GLGraphicsItem::create<PointLight>(
        {}, PointLightOptions{.pos = {5, 10, 10}, .ambient = {0.6, 0.6, 0.6},
                              .diffuse = {0.6, 0.6, 0.6}, .directional = true});
    dome = GLGraphicsItem::create<OrvoSensorItem>({}, OrvoSensorItem::Lights{light});
    for (auto& [frame, recording] : replayOnce()) {
      forceArrows(*dome, recording, frame);
      frames.push_back(std::move(frame));
    }
    view->addItem(dome);
    view->resize(kWidth, kHeight);
    view->show();
  }

  bool isReady() { return firstFrameDrawn(*view); }

  std::size_t frameCount() const { return frames.size(); }

  // What the viewer calls for one frame.
  void feed(std::size_t f) {
    const Frame& frame = frames[f];
    dome->set_depth(frame.depth);
    dome->set_3d_marker(frame.markers);
    std::array<double, 3> force = frame.force;  // set_force scales its argument
    dome->set_force(force, frame.torque);
    dome->set_3d_arrow(frame.starts, frame.ends, frame.colours);
  }

  void kitFrame(std::size_t f) {
    feed(f);
    view->paintGL();
    glFinish();
  }

  // Every frame once by the kit; after each, what every drawn item holds
  // and its program's uniforms. The items are found in the view's drawing
  // order.
  void captureBare() {
    const std::vector<ItemPtr> top{dome};
    std::vector<std::shared_ptr<GLGraphicsItem>> order;
    for (const auto& item : RenderGroup::Walk(top)) order.push_back(item);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      kitFrame(f);
      std::size_t k = 0;
      for (const auto& item : order) {
        BareDraw* d = nullptr;
        auto next = [&]() -> BareDraw& {
          if (bare.size() <= k) bare.emplace_back();
          return bare[k++];
        };
        if (auto* model = dynamic_cast<GLModelItem*>(item.get())) {
          if (model->paintOrder().size() != 1) throw std::logic_error("the shell draws one mesh");
          const Mesh& mesh = *model->meshes[static_cast<std::size_t>(model->paintOrder()[0])];
          d = &next();
          d->program = model->shader->ID();
          d->a.push_back(mesh._vertexes->data().clone());
          d->b.push_back(mesh._normals->data().clone());
        } else if (auto* mesh_item = dynamic_cast<GLMeshItem*>(item.get())) {
          d = &next();
          d->program = mesh_item->shader()->ID();
          d->a.push_back(mesh_item->mesh()->_vertexes->data().clone());
          d->b.push_back(mesh_item->mesh()->_normals->data().clone());
        } else if (auto* inst = dynamic_cast<GLInstancedMeshItem*>(item.get())) {
          d = &next();
          d->instanced = true;
          d->program = inst->shader()->ID();
          d->a.push_back(inst->poses().clone());
          d->b.push_back(inst->colors().clone());
        }
        if (!d) continue;
        d->takeOptions(item->glOptions());
        d->shown.push_back(item->visible());
        d->uniforms.push_back(captureUniforms(d->program));
      }
    }
    std::size_t k = 0;
    for (const auto& item : order) {
      if (auto* model = dynamic_cast<GLModelItem*>(item.get())) {
        bare[k++].makeMesh(*model->meshes[static_cast<std::size_t>(model->paintOrder()[0])]);
      } else if (auto* mesh_item = dynamic_cast<GLMeshItem*>(item.get())) {
        BareDraw& d = bare[k++];
        for (std::size_t f = 1; f < frames.size() && !d.moves; ++f) {
          d.moves = cv::norm(d.a[f], d.a[0], cv::NORM_INF) > 0 || cv::norm(d.b[f], d.b[0], cv::NORM_INF) > 0;
        }
        d.makeMesh(*mesh_item->mesh());
      } else if (auto* inst = dynamic_cast<GLInstancedMeshItem*>(item.get())) {
        bare[k++].makeInstanced(*inst->mesh());
      }
    }
  }

  void bareFrame(std::size_t f) {
    clearView(*view, kWidth, kHeight);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glCullFace(GL_BACK);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    for (BareDraw& d : bare) d.draw(f);
    glDepthMask(GL_TRUE);
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();
  }

  std::string describe() const {
    return std::to_string(frames.size()) + " frames of " + std::to_string(frames.front().depth.rows) +
           " x " + std::to_string(frames.front().depth.cols) + " Depth and " +
           std::to_string(frames.front().markers.rows) + " markers; " + std::to_string(bare.size()) +
           " bare draws";
  }

  cv::Mat pixels() { return resolvedPixels(view->defaultFramebufferObject(), kWidth, kHeight); }

  void releaseBare() {
    for (BareDraw& d : bare) d.release();
  }
};

void BM_DomeKit(benchmark::State& state) { drawViewFrames<Scene, &Scene::kitFrame>(state, 20000); }
void BM_DomeBareGL(benchmark::State& state) { drawViewFrames<Scene, &Scene::bareFrame>(state, 20000); }

// The gel's share of the kit's frame: the Depth map to moved, smoothed
// vertices and normals, without drawing.
void BM_DomeSetDepth(benchmark::State& state) {
  Scene& s = *viewScene<Scene>();
  std::size_t f = 0;
  for (auto _ : state) {
    s.dome->set_depth(s.frames[f].depth);
    f = (f + 1) % s.frames.size();
  }
}

BENCHMARK(BM_DomeKit)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_DomeBareGL)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_DomeSetDepth)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runViewBenchmarks<Scene>(argc, argv); }
