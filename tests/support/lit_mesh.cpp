/*
 * Draws a mesh either lit, with a program of its own, or as bare geometry with a program the
 * caller passes in. Lights given at construction are attached in created(), initializeGL() then
 * builds the program and the mesh's GL side, and paint() relies on both. The mesh builders return
 * parameters ready for such an item, and the occluder scene combines two of them under one shared
 * light.
 */
#include "tests/support/lit_mesh.h"

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/camera.h"

namespace tavixsdk::test {

using vistane::items::Camera;
using vistane::items::Mesh;
using vistane::items::Shader;

// The inverse transpose of the model matrix keeps normals perpendicular to the surface under
// uneven scaling, where the model matrix itself would tilt them. FragPos is in world space, before
// view and projection.
const char* const LitMeshItem::vertex_shader = R"(#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec3 aNormal;
layout (location = 2) in vec2 aTexCoords;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform vec4 uColor;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoords;
out vec4 oColor;
void main() {
    FragPos = vec3(model * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * aNormal);
    TexCoords = aTexCoords;
    oColor = uColor;
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

LitMeshItem::LitMeshItem(Passkey key, Mesh::Params mesh,
                         std::vector<std::shared_ptr<vistane::items::PointLight>> lights)
    : GLGraphicsItem(key), mesh_(std::move(mesh)), initial_lights_(std::move(lights)) {}

void LitMeshItem::created() { addLight(initial_lights_); }

void LitMeshItem::initializeGL() {
  // Compiling needs a current context, so the program is held in an optional that stays empty
  // until this call; paint() dereferences it unchecked.
  shader_.emplace(vertex_shader, vistane::items::light::light_fragment_shader);
  mesh_.initializeGL();
}

void LitMeshItem::paint(Camera& camera) {
  setupGLState();
  shader_->scoped([&](Shader& s) {
    setupLight(s);
    s.set_uniform("view", camera.get_view_matrix().glData(), "mat4");
    s.set_uniform("proj", camera.get_proj_matrix().glData(), "mat4");
    s.set_uniform("model", model_matrix().glData(), "mat4");
    const Eigen::Vector3d eye = camera.get_eye();
    s.set_uniform("ViewPos", std::vector<double>{eye.x(), eye.y(), eye.z()}, "vec3");
    s.set_uniform("uColor", std::vector<double>(color.begin(), color.end()), "vec4");
    s.set_uniform("material.disable", material_disabled, "bool");
    mesh_.paint(s);
  });
}

// Uses the caller's program, not shader_, and sets just the three matrices, so that program must
// take its transform from view, proj and model. No light, colour or material uniform is set here,
// and the extra arguments are ignored.
void LitMeshItem::paintWithShader(Camera& camera, Shader& shader, const utils::ValueDict&) {
  setupGLState();
  shader.scoped([&](Shader& s) {
    s.set_uniform("view", camera.get_view_matrix().glData(), "mat4");
    s.set_uniform("proj", camera.get_proj_matrix().glData(), "mat4");
    s.set_uniform("model", model_matrix().glData(), "mat4");
    mesh_.paintShadow();
  });
}

Mesh::Params quadMesh(double w, double h) { return planeMesh(w, h, 0.0); }

Mesh::Params planeMesh(double w, double h, double z) {
  const float x = static_cast<float>(w / 2);
  const float y = static_cast<float>(h / 2);
  const float zz = static_cast<float>(z);
  Mesh::Params p;
  p.vertexes = cv::Mat((cv::Mat_<float>(4, 3) << -x, -y, zz, x, -y, zz, x, y, zz, -x, y, zz));
  // Both triangles run counter-clockwise seen from +z, which agrees with the normals below.
  // Swapping two indices would turn a face away from its normal.
  p.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  p.normals = cv::Mat((cv::Mat_<float>(4, 3) << 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1));
  return p;
}

Mesh::Params sphereMesh(double radius, int rows, int cols) {
  const auto s = vistane::items::sphere(radius, rows, cols, true);
  Mesh::Params p;
  p.vertexes = s.verts;
  p.indices = s.faces;
  p.normals = s.normals;
  return p;
}

OccluderScene occluderScene() {
  using vistane::items::PointLight;
  OccluderScene scene;
  scene.light = vistane::GLGraphicsItem::create<PointLight>(
      {}, vistane::items::PointLightOptions{.pos = {0, 0, 3}, .ambient = {1, 1, 1},
                                            .diffuse = {1, 1, 1}, .specular = {1, 1, 1},
                                            .render_shadow = true, .shadow_size = {257, 193}});
  const std::vector<std::shared_ptr<PointLight>> lights{scene.light};
  scene.ground = vistane::GLGraphicsItem::create<LitMeshItem>({}, quadMesh(4, 4), lights);
  // The light is 2 above the occluder and 3 above the ground, so the shadow is 1.5 times the
  // occluder's size: 0.75 x 0.75, well inside the ground.
  scene.occluder = vistane::GLGraphicsItem::create<LitMeshItem>({}, planeMesh(0.5, 0.5, 1), lights);
  for (auto* item : {scene.ground.get(), scene.occluder.get()}) {
    item->material_disabled = true;
    item->color = {0.5f, 0.5f, 0.5f, 1};
    item->setGLOptions("opaque");
  }
  return scene;
}

}  // namespace tavixsdk::test
