/*
 * Draws meshes shaded by their distance from the eye. The constructor loads or builds the meshes,
 * initializeGL makes the program and their GPU objects, and paint sets the camera uniforms once
 * for the whole list before drawing it. The vertex stage is borrowed from GLMeshItem, and the
 * fragment stage here depends on its FragPos output being in world coordinates.
 */
#include "tavixsdk/vistane/items/GLDepthItem.h"

#include <numeric>
#include <stdexcept>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace {

std::vector<std::shared_ptr<Mesh>> depthMeshes(const DepthItemOptions& options) {
  if (options.path) return Mesh::load_model(*options.path, "y");
  return {
      std::make_shared<Mesh>(MeshParams{.vertexes = options.vertexes, .indices = options.indices})};
}

}  // namespace

const char* const GLDepthItem::fragment_shader = R"(#version 330 core
out vec4 FragColor;
in vec3 FragPos;

uniform mat4 view;

void main() {
    // The distance from the eye, not the depth along the viewing axis.
    float d = length(vec3(view * vec4(FragPos, 1.0)));
    float g = max(20.0 - d, 0.0) / 20.0 * 1.2;
    FragColor = vec4(g, g, g, 1.0);
}
)";

GLDepthItem::GLDepthItem(Passkey key, Options options)
    : GLGraphicsItem(key), meshes(depthMeshes(options)), _order(meshes.size()) {
  applyGLOptionsArg(*this, options.glOptions);
  // Starts as the list's own order: three meshes give 0, 1, 2.
  std::iota(_order.begin(), _order.end(), 0);
}

GLDepthItem::~GLDepthItem() = default;

void GLDepthItem::initializeGL() {
  shader = std::make_unique<Shader>(GLMeshItem::vertex_shader, fragment_shader);
  for (const auto& mesh : meshes) mesh->initializeGL();
  // The shader also gives black from distance 20 on, so pixels without a surface look the same as
  // far ones.
  std::array<float, 4>* background = view() ? view()->backgroundColor() : nullptr;
  if (background == nullptr) {
    throw std::logic_error("the depth item has no view whose background it can set");
  }
  *background = {0.0f, 0.0f, 0.0f, 1.0f};
}

void GLDepthItem::paint(Camera& camera) {
  setupGLState();
  shader->scoped([&](Shader& s) {
    setGeometryPassUniforms(s, camera, model_matrix());
    for (const int i : _order) meshes[static_cast<std::size_t>(i)]->paint(s);
  });
}

}  // namespace tavixsdk::vistane::items
