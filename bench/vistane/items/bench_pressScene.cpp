// What a sensor scene's frame costs in the kit's items over the same buffers
// drawn with bare GL. The kit's own press recording (demo/press in the data
// tree) is replayed once through a replay Sensor, its Marker3D,
// Marker3DFlow and ForceResultant kept; each frame then shows a sphere at
// every Marker3D point (GLInstancedMeshItem), the flow as a quiver
// (GLArrowPlotItem) and the force and torque as solid arrows
// (GLArrowMeshItem), lit by one light, drawn at 800 x 600 and finished
// (glFinish). The baseline uploads the rows the items hold for the same
// frame into buffers of its own and draws them with the items' programs and
// uniforms: the same draws without the kit, every uniform location looked up
// once beforehand. llvmpipe's thread count
// (LP_NUM_THREADS) goes with the figures; "x30" is frames per second over
// the recording's 30 Hz.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/vistane/gl_baseline.h"
#include "bench/vistane/gl_uniforms.h"
#include "bench/vistane/scene_frames.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tests/support/egl_context.h"
#include "tests/support/press_replay.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using namespace tavixsdk::bench;
using tavixsdk::tavixInterface::OutputType;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// n x 3 float rows of any array of 3n numbers.
cv::Mat rows3(const cv::Mat& m) {
  cv::Mat flat;
  m.clone().reshape(1, 1).convertTo(flat, CV_32F);
  return flat.reshape(1, static_cast<int>(flat.total() / 3)).clone();
}

// What the sensor gave for one frame.
struct Outputs {
  cv::Mat points;  // Marker3D, n x 3
  cv::Mat flow;    // Marker3DFlow, n x 3
  cv::Vec6d resultant;
};

std::vector<Outputs> replayOnce() {
  auto [sensor, camera] = tavixsdk::test::openPressReplay(TAVIX_PRESS_DIR);
  const int count = tavixsdk::synth::kFrames - static_cast<int>(camera->count());
  constexpr OutputType kRequest[] = {OutputType::Marker3D, OutputType::Marker3DFlow,
                                     OutputType::ForceResultant};
  std::vector<Outputs> out;
  for (int k = 0; k < count; ++k) {
    const auto values =
        sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kRequest));
    Outputs o{rows3(values[0].toMat()), rows3(values[1].toMat()), {}};
    cv::Mat six;
    values[2].toMat().reshape(1, 1).convertTo(six, CV_64F);
    for (int i = 0; i < 6 && i < six.cols; ++i) o.resultant[i] = six.at<double>(0, i);
    out.push_back(std::move(o));
  }
  sensor->release();
  return out;
}

// An instanced item's draw without the kit: its mesh in static buffers, its
// poses (and colours) in per-instance buffers.
struct BareInstanced {
  GLuint vao = 0;
  GLuint buffers[5] = {};  // positions, normals, indices, poses, colours
  GLsizei indices = 0;
  GLuint program = 0;
  std::vector<Uniform> uniforms;
  cv::Mat colours;

  void make(const GLInstancedMeshItem& item) {
    const Mesh& mesh = *item.mesh();
    program = item.shader()->ID();
    // The program keeps what the kit set; a frame sets the camera and the
    // model matrix again, as a program of its own would.
    std::vector<GLint> wanted;
    for (const char* name : {"view", "proj", "model", "ViewPos"}) wanted.push_back(glGetUniformLocation(program, name));
    for (const Uniform& u : captureUniforms(program)) {
      if (std::find(wanted.begin(), wanted.end(), u.location) != wanted.end()) uniforms.push_back(u);
    }
    colours = item.colors();
    glGenVertexArrays(1, &vao);
    glGenBuffers(5, buffers);
    glBindVertexArray(vao);
    vertexAttribute(0, buffers[0], mesh._vertexes->data(), GL_STATIC_DRAW);
    vertexAttribute(1, buffers[1], mesh._normals->data(), GL_STATIC_DRAW);
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[2], mesh._indices->data(), GL_STATIC_DRAW);
    indices = static_cast<GLsizei>(mesh._indices->data().total() * mesh._indices->data().channels());
    glDisableVertexAttribArray(2);
    matrixAttribute(buffers[3], 3);
    upload(GL_ARRAY_BUFFER, buffers[4], colours, GL_DYNAMIC_DRAW);
    colourAttribute(7, buffers[4], colours, 1);
    glBindVertexArray(0);
  }
  void draw(const cv::Mat& poses) {
    upload(GL_ARRAY_BUFFER, buffers[3], poses, GL_DYNAMIC_DRAW);
    glUseProgram(program);
    setUniforms(uniforms);
    glBindVertexArray(vao);
    if (colours.rows == 1) colourAttribute(7, buffers[4], colours, 1);
    glDrawElementsInstanced(GL_TRIANGLES, indices, GL_UNSIGNED_INT, nullptr, poses.rows);
  }
  void release() {
    glDeleteBuffers(5, buffers);
    glDeleteVertexArrays(1, &vao);
  }
};

// The quiver without the kit: programs of its own from the item's sources;
// start, end and colour per arrow drawn as points the geometry stage turns
// into lines, then the cones instanced.
struct BareQuiver {
  std::unique_ptr<Shader> shaft_program;
  std::unique_ptr<Shader> cone_program;
  GLuint vao = 0;
  GLuint buffers[6] = {};  // starts, ends, colours, transforms, cone vertices, cone indices
  GLsizei cone_indices = 0;
  std::array<float, 16> view{}, proj{}, model{};
  // view, proj and model of each program, looked up once as a program of
  // its own would.
  std::array<GLint, 3> shaft_locations{}, cone_locations{};
  cv::Mat colours;
  float width = 1;

  void make(const GLArrowPlotItem& item, Camera& camera, const cv::Mat& indices) {
    shaft_program = std::make_unique<Shader>(GLArrowPlotItem::vertex_shader,
                                             GLArrowPlotItem::fragment_shader,
                                             GLArrowPlotItem::geometry_shader);
    cone_program = std::make_unique<Shader>(GLArrowPlotItem::vertex_shader_cone,
                                            GLArrowPlotItem::fragment_shader);
    view = camera.get_view_matrix().glData();
    proj = camera.get_proj_matrix().glData();
    model = item.model_matrix().glData();
    colours = item.colors();
    width = static_cast<float>(item.width());
    for (auto [program, locations] : {std::pair{shaft_program->ID(), &shaft_locations},
                                      std::pair{cone_program->ID(), &cone_locations}}) {
      *locations = {glGetUniformLocation(program, "view"), glGetUniformLocation(program, "proj"),
                    glGetUniformLocation(program, "model")};
    }
    glGenVertexArrays(1, &vao);
    glGenBuffers(6, buffers);
    glBindVertexArray(vao);
    for (GLuint i = 0; i < 2; ++i) {
      glBindBuffer(GL_ARRAY_BUFFER, buffers[i]);
      glEnableVertexAttribArray(i);
      glVertexAttribPointer(i, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    matrixAttribute(buffers[3], 3);
    upload(GL_ARRAY_BUFFER, buffers[4], item.coneVertices(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(7);
    glVertexAttribPointer(7, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    upload(GL_ELEMENT_ARRAY_BUFFER, buffers[5], indices, GL_STATIC_DRAW);
    glBindVertexArray(0);
    cone_indices = static_cast<GLsizei>(item.coneIndexCount());
  }
  void matrices(const std::array<GLint, 3>& locations) {
    glUniformMatrix4fv(locations[0], 1, GL_FALSE, view.data());
    glUniformMatrix4fv(locations[1], 1, GL_FALSE, proj.data());
    glUniformMatrix4fv(locations[2], 1, GL_FALSE, model.data());
  }
  void draw(const cv::Mat& starts, const cv::Mat& ends, const cv::Mat& transforms) {
    upload(GL_ARRAY_BUFFER, buffers[0], starts, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[1], ends, GL_DYNAMIC_DRAW);
    upload(GL_ARRAY_BUFFER, buffers[3], transforms, GL_DYNAMIC_DRAW);
    glLineWidth(width);
    glDisable(GL_LINE_SMOOTH);
    glBindVertexArray(vao);
    glUseProgram(shaft_program->ID());
    matrices(shaft_locations);
    colourAttribute(2, buffers[2], colours, 0);
    glDrawArrays(GL_POINTS, 0, starts.rows);
    glUseProgram(cone_program->ID());
    matrices(cone_locations);
    colourAttribute(2, buffers[2], colours, 1);
    glDrawElementsInstanced(GL_TRIANGLES, cone_indices, GL_UNSIGNED_INT, nullptr, starts.rows);
  }
  void release() {
    glDeleteBuffers(6, buffers);
    glDeleteVertexArrays(1, &vao);
    shaft_program.reset();
    cone_program.reset();
  }
};

// The rows each item holds for one frame, read back from the items after
// their setData: what the baseline uploads.
struct FrameRows {
  cv::Mat sphere_poses;
  cv::Mat quiver_starts;
  cv::Mat quiver_ends;
  cv::Mat quiver_transforms;
  cv::Mat cone_poses;
  cv::Mat shaft_poses;
};

struct Scene {
  tavixsdk::test::EglTestContext egl{kWidth, kHeight};
  std::optional<ContextScope> scope;
  std::vector<Outputs> frames;
  std::shared_ptr<PointLight> light;
  std::shared_ptr<GLInstancedMeshItem> spheres;
  std::shared_ptr<GLArrowPlotItem> quiver;
  std::shared_ptr<GLArrowMeshItem> forces;
  std::shared_ptr<Camera> camera;
  RenderGroup group;
  cv::Point3d origin;
  double flow_scale = 1;
  double force_scale = 1;
  double torque_scale = 1;
  std::vector<FrameRows> rows;
  BareInstanced bare_spheres;
  BareQuiver bare_quiver;
  BareInstanced bare_cones;
  BareInstanced bare_shafts;

  Scene() {
    frames = replayOnce();
    if (frames.empty()) throw std::runtime_error("the replay gave no frame");
    egl.makeCurrent();
    scope.emplace(egl.kitContext());
    // Sizes from the rest grid: spheres of a fifth of the marker pitch,
    // flow to twice the pitch, force and torque to a fifth of the gel's size
    // at their largest.
    const cv::Mat rest = frames.front().points;
    cv::Mat lo, hi;
    cv::reduce(rest, lo, 0, cv::REDUCE_MIN);
    cv::reduce(rest, hi, 0, cv::REDUCE_MAX);
    // The gel may be curved: the whole box of the markers counts.
    const double span = cv::norm(hi - lo);
    const double pitch = span / std::sqrt(static_cast<double>(rest.rows));
    origin = {(lo.at<float>(0) + hi.at<float>(0)) / 2, (lo.at<float>(1) + hi.at<float>(1)) / 2,
              (lo.at<float>(2) + hi.at<float>(2)) / 2};
    double flow_max = 1e-9, force_max = 1e-9, torque_max = 1e-9;
    for (const Outputs& o : frames) {
      for (int i = 0; i < o.flow.rows; ++i) flow_max = std::max(flow_max, cv::norm(o.flow.row(i)));
      force_max = std::max(force_max, std::hypot(o.resultant[0], o.resultant[1], o.resultant[2]));
      torque_max = std::max(torque_max, std::hypot(o.resultant[3], o.resultant[4], o.resultant[5]));
    }
    flow_scale = 2 * pitch / flow_max;
    force_scale = span / 5 / force_max;
    torque_scale = span / 5 / torque_max;

    light = GLGraphicsItem::create<PointLight>(
        {}, PointLightOptions{.pos = {origin.x, origin.y - span, origin.z + span},
                              .ambient = {0.4, 0.4, 0.4}, .diffuse = {0.8, 0.8, 0.8},
                              .specular = {0.5, 0.5, 0.5}});
    const SphereMesh ball = sphere(pitch / 5, 12, 12, true);
    spheres = GLGraphicsItem::create<GLInstancedMeshItem>(
        {}, std::make_shared<Mesh>(Mesh::Params{.vertexes = ball.verts, .indices = ball.faces,
                                                .normals = ball.normals}),
        InstancedMeshOptions{.lights = {light},
                             .color = cv::Mat((cv::Mat_<double>(1, 3) << 0.9, 0.8, 0.2))});
    quiver = GLGraphicsItem::create<GLArrowPlotItem>(
        {}, ArrowPlotOptions{.color = cv::Mat((cv::Mat_<double>(1, 3) << 0.2, 0.8, 1.0)),
                             .width = 2});
    forces = GLGraphicsItem::create<GLArrowMeshItem>(
        {}, ArrowMeshOptions{.tip_size = {span / 40, span / 25}, .width = span / 100,
                             .color = cv::Mat((cv::Mat_<double>(2, 3) << 1, 0.2, 0.2, 0.3, 0.3, 1)),
                             .lights = {light}});
    group.addItem(spheres, quiver, forces);
    camera = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = {origin.x + 0.4 * span, origin.y - 0.9 * span, origin.z + 0.9 * span},
                          .center = {origin.x, origin.y, origin.z},
                          .up = {0, 0, 1},
                          .aspect = static_cast<double>(kWidth) / kHeight});

    // The rows of every frame as the items hold them.
    for (std::size_t f = 0; f < frames.size(); ++f) {
      setFrame(f);
      rows.push_back({spheres->poses(), quiver->startPoints(), quiver->endPoints(),
                      quiver->transforms(), forces->cone_item->poses(),
                      forces->shaft_item->poses()});
    }
    kitFrame(0);  // makes every GL object and sets every uniform
    bare_spheres.make(*spheres);
    bare_quiver.make(*quiver, *camera, coneIndices());
    bare_cones.make(*forces->cone_item);
    bare_shafts.make(*forces->shaft_item);
  }

  ~Scene() {
    bare_spheres.release();
    bare_quiver.release();
    bare_cones.release();
    bare_shafts.release();
  }

  // The quiver's cone faces: the cone the item builds (its faces do not
  // depend on the size).
  cv::Mat coneIndices() const {
    const MeshArrays tip = cone(0.1 * quiver->width(), 0.2 * quiver->width());
    cv::Mat out;
    tip.faces.convertTo(out, CV_32S);
    return out;
  }

  void setFrame(std::size_t f) {
    const Outputs& o = frames[f];
    spheres->setData(o.points);
    quiver->setData(o.points, cv::Mat(o.points + o.flow * flow_scale));
    const cv::Mat start = (cv::Mat_<double>(1, 3) << origin.x, origin.y, origin.z);
    cv::Mat ends(2, 3, CV_64F);
    for (int k = 0; k < 3; ++k) {
      ends.at<double>(0, k) = start.at<double>(0, k) + o.resultant[k] * force_scale;
      ends.at<double>(1, k) = start.at<double>(0, k) + o.resultant[3 + k] * torque_scale;
    }
    forces->setData(start, ends);
  }

  std::size_t frameCount() const { return frames.size(); }

  void kitFrame(std::size_t f) {
    setFrame(f);
    tavixsdk::bench::clearFrame();
    group.render(*camera);
    glFinish();
  }

  void bareFrame(std::size_t f) {
    const FrameRows& r = rows[f];
    tavixsdk::bench::clearFrame();
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    bare_spheres.draw(r.sphere_poses);
    bare_quiver.draw(r.quiver_starts, r.quiver_ends, r.quiver_transforms);
    bare_cones.draw(r.cone_poses);
    bare_shafts.draw(r.shaft_poses);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glFinish();
  }
};

// Draws the replayed frames in turn, one per iteration, then reports the
// rate and checks the picture once.
template <void (Scene::*Draw)(std::size_t)>
void drawFrames(benchmark::State& state) {
  Scene& s = tavixsdk::bench::sharedScene<Scene>();
  tavixsdk::bench::drawSceneFrames<Scene, Draw>(state, s, 2000);
  state.counters["markers"] = s.frames.front().points.rows;
}

void BM_PressSceneKitItems(benchmark::State& state) { drawFrames<&Scene::kitFrame>(state); }
void BM_PressSceneBareGL(benchmark::State& state) { drawFrames<&Scene::bareFrame>(state); }

BENCHMARK(BM_PressSceneKitItems)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_PressSceneBareGL)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
