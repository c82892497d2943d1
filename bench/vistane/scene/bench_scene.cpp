// Frames of the stand-alone scene window at 800 x 600, each through
// Scene::update, against the same frame written with bare GL calls in the
// same run, window and context.
//
// Arm: the kit's demonstration arm with a lit floor and one point light that
// casts shadows (1024 x 1024 map; its marker hidden); every kit frame sets
// the arm's joints (set_joints) to the next of 30 poses, then calls update
// (events, the scene's block and read lock, clear, shadow pass, lights, item
// tree, swap). Depth: the dome sensor's model as a depth item, alone in its
// scene (no light, no shadow pass).
//
// The bare frame polls events, clears, then draws for the light into the
// light's own depth frame buffer with a depth program built from the
// light's sources and then into the window: the same vertex arrays and
// programs, every uniform set each frame from locations looked up once (the
// values a kit frame left in each program; each mesh's material read back
// once per mesh; the arm's model matrices read back once per pose after the
// kit drew that pose, so the joints' arithmetic is the kit's alone), then
// swaps. It holds the context for the whole run and touches no item, lock or
// bookkeeping of the kit.
//
// Each scene runs shown (800 x 600 on the benchmark's own Xvfb) and hidden
// (the hidden window's frame buffer is 1 x 1, so its main pass fills almost
// nothing; the shadow pass is full size either way). On the shown window
// the kit's picture and the bare one are compared before timing; a
// difference fails the run. Counter "fps" is frames per second;
// LP_NUM_THREADS goes with the figures.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <GLFW/glfw3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/items/GLDepthItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLURDFItem.h"
#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/scene/detail/sceneHooks.h"
#include "tavixsdk/vistane/scene/scene.h"
#include "bench/vistane/gl_uniforms.h"
#include "tests/support/xvfb.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
using tavixsdk::bench::captureUniforms;
using tavixsdk::bench::setUniforms;
using tavixsdk::bench::Uniform;
using Mat16 = std::array<float, 16>;

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kPoses = 30;

using Textures = std::vector<std::pair<GLint, GLuint>>;  // unit, texture

// The 2D textures bound to the units the program's sampler uniforms name.
Textures boundTextures(const std::vector<Uniform>& uniforms) {
  Textures out;
  for (const Uniform& u : uniforms) {
    if (u.type != GL_SAMPLER_2D && u.type != GL_SAMPLER_2D_SHADOW) continue;
    GLint texture = 0;
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u.i[0]));
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    out.emplace_back(u.i[0], static_cast<GLuint>(texture));
  }
  glActiveTexture(GL_TEXTURE0);
  return out;
}

void bindTextures(const Textures& textures) {
  for (const auto& [unit, texture] : textures) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, texture);
  }
}

struct BareMesh {
  GLuint vao;
  GLenum mode;
  GLsizei indices;   // 0: drawn as arrays of `vertices`
  GLsizei vertices;
  std::vector<Uniform> material;
  Textures material_textures;

  void draw() const {
    glBindVertexArray(vao);
    if (indices > 0) {
      glDrawElements(mode, indices, GL_UNSIGNED_INT, nullptr);
    } else {
      glDrawArrays(mode, 0, vertices);
    }
  }
};

struct BareItem {
  GLGraphicsItem* item;
  std::function<Shader*()> shader;  // made by the item's first frame
  std::vector<std::shared_ptr<Mesh>> meshes;
  GLuint program = 0;
  GLint model_location = -1;
  std::vector<Uniform> uniforms;
  Textures textures;
  std::vector<BareMesh> draws;
  std::vector<Mat16> models;  // one per pose
};

struct BareLight {
  GLuint fbo;
  int width;
  int height;
  GLuint program;
  GLint model_location;
  GLint view_location;
  GLint proj_location;
  Mat16 view;
  Mat16 proj;
};

/// One scene window and the bare frame of the same contents.
struct Bench {
  std::unique_ptr<scene::Scene> scene;
  std::vector<std::shared_ptr<PointLight>> lights;
  std::vector<BareItem> bare_items;
  std::vector<BareLight> bare_lights;
  std::vector<std::unique_ptr<Shader>> shadow_programs;
  std::function<void(int pose)> pose;  // the kit's per-frame change, if any
  int poses = 1;
  int frame = 0;
  std::array<float, 4> bg{};
  std::array<GLint, 4> viewport{};
  bool cull = false;
  bool blend = false;
  cv::Mat* grab = nullptr;  // where the bare frame puts its picture, if anywhere

  Bench(bool visible, const std::string& title) {
    scene = std::make_unique<scene::Scene>(scene::SceneOptions{
        .win_width = kWidth, .win_height = kHeight, .visible = visible, .title = title});
  }

  ~Bench() {
    if (!shadow_programs.empty()) scene->scoped([&] { shadow_programs.clear(); });
  }

  void add(GLGraphicsItem* item, std::function<Shader*()> shader,
           std::vector<std::shared_ptr<Mesh>> meshes) {
    bare_items.push_back({item, shader, std::move(meshes)});
  }

  void kitFrame() {
    if (pose) pose(frame % poses);
    scene->update();
    ++frame;
  }

  // Kit frames of every pose, then what the bare frame needs, read back from
  // GL in the scene's context.
  void capture() {
    for (BareItem& b : bare_items) b.models.assign(static_cast<std::size_t>(poses), {});
    for (int k = 0; k < poses; ++k) {
      frame = k;
      kitFrame();
      for (BareItem& b : bare_items) b.models[static_cast<std::size_t>(k)] = b.item->model_matrix().glData();
    }
    frame = 0;
    bg = scene->bg_color;
    scene->scoped([&] {
      glGetIntegerv(GL_VIEWPORT, viewport.data());
      cull = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
      blend = glIsEnabled(GL_BLEND) == GL_TRUE;
      for (auto& light : lights) {
        if (!light->shadow_fbo) continue;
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
      for (BareItem& b : bare_items) {
        Shader* shader = b.shader();
        if (shader == nullptr) throw std::runtime_error("an item has no program after a frame");
        b.program = shader->ID();
        b.model_location = glGetUniformLocation(b.program, "model");
        b.uniforms = captureUniforms(b.program);
        b.textures = boundTextures(b.uniforms);
        shader->scoped([&](Shader& s) {
          for (const auto& mesh : b.meshes) {
            mesh->getMaterial()->set_uniform(s, "material");
            if (mesh->vbo()->size(2) == 0) s.set_uniform("material.use_texture", false, "bool");
            std::vector<Uniform> material = captureUniforms(b.program, "material");
            Textures textures = boundTextures(material);
            b.draws.push_back({mesh->vao()->id(), mesh->mode(),
                               static_cast<GLsizei>(mesh->ebo()->size()),
                               static_cast<GLsizei>(mesh->vbo()->count(0)), std::move(material),
                               std::move(textures)});
          }
        });
      }
    });
  }

  void bareFrame() {
    const auto p = static_cast<std::size_t>(frame % poses);
    // The kit's shadow pass walks only the light's items, whose model
    // matrices build on their links' matrices of the frame before: the
    // arm's shadow is one pose behind, and so is the bare one.
    const auto shadow_p = static_cast<std::size_t>((frame + poses - 1) % poses);
    ++frame;
    glfwPollEvents();
    glClearColor(bg[0], bg[1], bg[2], bg[3]);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
    for (const BareLight& l : bare_lights) {
      glBindFramebuffer(GL_FRAMEBUFFER, l.fbo);
      glViewport(0, 0, l.width, l.height);
      glClear(GL_DEPTH_BUFFER_BIT);
      glEnable(GL_DEPTH_TEST);
      glDisable(GL_BLEND);
      // The items' own options decide on culling, in this pass too.
      if (cull) glEnable(GL_CULL_FACE); else glDisable(GL_CULL_FACE);
      glCullFace(GL_BACK);
      glUseProgram(l.program);
      glUniformMatrix4fv(l.view_location, 1, GL_FALSE, l.view.data());
      glUniformMatrix4fv(l.proj_location, 1, GL_FALSE, l.proj.data());
      for (const BareItem& item : bare_items) {
        glUniformMatrix4fv(l.model_location, 1, GL_FALSE, item.models[shadow_p].data());
        for (const BareMesh& m : item.draws) m.draw();
      }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glEnable(GL_DEPTH_TEST);
    if (cull) glEnable(GL_CULL_FACE); else glDisable(GL_CULL_FACE);
    if (blend) glEnable(GL_BLEND); else glDisable(GL_BLEND);
    for (const BareItem& item : bare_items) {
      glUseProgram(item.program);
      bindTextures(item.textures);
      setUniforms(item.uniforms);
      glUniformMatrix4fv(item.model_location, 1, GL_FALSE, item.models[p].data());
      for (const BareMesh& m : item.draws) {
        setUniforms(m.material);
        bindTextures(m.material_textures);
        m.draw();
      }
    }
    glBindVertexArray(0);
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE0);
    if (grab) readInto(*grab);
    glfwSwapBuffers(scene->window());
  }

  // The window's picture of the frame, read before the swap.
  static void readInto(cv::Mat& out) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, out.cols, out.rows, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
  }
};

/// The arm's pose `k` of kPoses: every turning joint swings, the fingers
/// open and close.
std::vector<double> armPose(const GLURDFItem& robot, int k) {
  const double t = k / 30.0;
  std::vector<double> values;
  int turning = 0;
  for (const auto& joint : robot.get_joints()) {
    if (joint->type == "prismatic") {
      const auto limit = joint->limit.value_or(std::array<double, 2>{0, 0});
      const double open = 0.5 + 0.5 * std::sin(2.0 * 3.141592653589793 * k / kPoses);
      values.push_back(limit[0] + open * (limit[1] - limit[0]));
    } else {
      values.push_back(0.6 * std::sin(2.0 * 3.141592653589793 * t + 1.3 * turning));
      ++turning;
    }
  }
  return values;
}

void addVisual(Bench& b, const ItemPtr& visual) {
  if (auto* model = dynamic_cast<GLModelItem*>(visual.get())) {
    b.add(model, [model] { return model->shader.get(); }, model->meshes);
  } else if (auto* mesh = dynamic_cast<GLMeshItem*>(visual.get())) {
    b.add(mesh, [mesh] { return mesh->shader(); }, {mesh->mesh()});
  } else {
    throw std::runtime_error("the arm has a visual the bare frame cannot draw");
  }
}

std::unique_ptr<Bench> armBench(bool visible) {
  auto b = std::make_unique<Bench>(visible, "tavixsdk arm benchmark");
  scene::Scene& s = *b->scene;
  s.setBackgroundColor({0.86f, 0.88f, 0.9f, 1.0f});
  auto light = GLGraphicsItem::create<PointLight>(
      {}, PointLightOptions{.pos = {1.5, -1.0, 3.0}, .render_shadow = true,
                            .shadow_size = {1024, 1024}});
  light->setVisible(false);  // its marker is no part of the bare frame
  b->lights = {light};
  auto robot = GLGraphicsItem::create<GLURDFItem>({}, tavixsdk::PROJ_DIR() / "demo" / "arm",
                                                   std::vector{light});
  MeshItemOptions floor;
  floor.vertexes =
      cv::Mat((cv::Mat_<float>(4, 3) << -1, -1.5, 0, 3, -1.5, 0, 3, 1.5, 0, -1, 1.5, 0));
  floor.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  floor.lights = {light};
  auto ground = GLGraphicsItem::create<GLMeshItem>({}, floor);
  s.addItem(robot, ground);
  s.cameraLookAt({1.2, -2.8, 2.2}, {1.0, 0.0, 0.2}, {0.0, 0.0, 1.0});
  // In the order the item tree draws them: the links depth first, then the floor.
  std::vector<std::shared_ptr<GLLinkItem>> stack{robot->base_link};
  while (!stack.empty()) {
    auto link = stack.back();
    stack.pop_back();
    for (const auto& visual : link->visualModels()) addVisual(*b, visual);
    auto children = link->childLinks();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  addVisual(*b, ground);
  b->poses = kPoses;
  b->pose = [robot](int k) { robot->set_joints(armPose(*robot, k)); };
  b->capture();
  return b;
}

std::unique_ptr<Bench> depthBench(bool visible) {
  auto b = std::make_unique<Bench>(visible, "tavixsdk depth benchmark");
  auto dome = GLGraphicsItem::create<GLDepthItem>(
      {}, DepthItemOptions{.path = tavixsdk::ORVO_DIR() / "assets" / "m2-dome" / "vm_m2-dome.obj"});
  b->scene->addItem(dome);
  b->scene->cameraLookAt({6.5, -5.0, 6.0}, {0.7, 0.0, 2.25}, {0.0, 0.0, 1.0});
  // The depth item's first frame makes the background black; the bare frame
  // clears with the colour of the frames after it.
  b->scene->update();
  b->add(dome.get(), [d = dome.get()] { return d->shader.get(); }, dome->meshes);
  b->capture();
  return b;
}

// The kit's and the bare picture of the shown window; false (said on stderr)
// when they differ in more than 1 % of the pixels or the kit drew next to
// nothing.
bool samePicture(Bench& b, const char* name) {
  cv::Mat kit(kHeight, kWidth, CV_8UC4);
  cv::Mat bare(kHeight, kWidth, CV_8UC4);
  scene::detail::setBeforeSwap([&](scene::Scene&) { Bench::readInto(kit); });
  b.frame = 0;
  b.kitFrame();
  scene::detail::setBeforeSwap(nullptr);
  b.frame = 0;
  b.grab = &bare;
  b.scene->makeCurrent();
  b.bareFrame();
  b.scene->doneCurrent();
  b.grab = nullptr;
  cv::Mat diff;
  cv::absdiff(kit, bare, diff);
  cv::Mat largest;
  cv::reduce(diff.reshape(1, diff.rows * diff.cols), largest, 1, cv::REDUCE_MAX);
  const int differ = cv::countNonZero(largest > 8);
  cv::Mat off_clear;
  cv::absdiff(kit, cv::Scalar(kit.at<cv::Vec4b>(0, 0)), off_clear);
  cv::reduce(off_clear.reshape(1, kit.rows * kit.cols), off_clear, 1, cv::REDUCE_MAX);
  const int drawn = cv::countNonZero(off_clear);
  std::printf("%s: %d of %d pixels drawn, %d differ kit vs bare GL\n", name, drawn,
              kWidth * kHeight, differ);
  if (drawn < kWidth * kHeight / 50 || differ > kWidth * kHeight / 100) {
    std::fprintf(stderr, "%s: the bare frame does not draw the kit's picture\n", name);
    return false;
  }
  return true;
}

void kitLoop(benchmark::State& state, Bench* b) {
  for (auto _ : state) b->kitFrame();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bareLoop(benchmark::State& state, Bench* b) {
  b->scene->makeCurrent();
  for (auto _ : state) b->bareFrame();
  b->scene->doneCurrent();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void registerPair(const std::string& name, Bench* b) {
  benchmark::RegisterBenchmark((name + "/kit").c_str(), kitLoop, b)
      ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
  benchmark::RegisterBenchmark((name + "/bare").c_str(), bareLoop, b)
      ->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
}

int runAll(int argc, char** argv) {
  auto arm_shown = armBench(true);
  auto arm_hidden = armBench(false);
  auto depth_shown = depthBench(true);
  auto depth_hidden = depthBench(false);
  std::printf("LP_NUM_THREADS=%s\n",
              std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(unset)");
  // Both sides must draw the same picture, or the ratio means nothing.
  if (!samePicture(*arm_shown, "arm") || !samePicture(*depth_shown, "depth")) return 1;
  registerPair("BM_SceneArm/shown", arm_shown.get());
  registerPair("BM_SceneArm/hidden", arm_hidden.get());
  registerPair("BM_SceneDepth/shown", depth_shown.get());
  registerPair("BM_SceneDepth/hidden", depth_hidden.get());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  {
    tavixsdk::test::XvfbServer xvfb;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    try {
      status = runAll(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_vistane_scene: %s\n", e.what());
    }
    // Every window goes with GLFW, also after a failure, before the display.
    scene::Scene::terminate();
  }
  return status;
}
