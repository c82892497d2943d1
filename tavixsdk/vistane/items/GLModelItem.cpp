/*
 * Draws the meshes of one loaded model with a single program, model matrix and set of lights.
 * `_order` lists mesh indices, and both passes walk it, so a mesh left out of it appears in
 * neither. `takeMesh` renumbers the list when a mesh goes, which keeps its entries valid.
 */
#include "tavixsdk/vistane/items/GLModelItem.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

// Members are initialised in declaration order, so the loaded meshes must be declared before
// `_order`, which takes its size from them.
GLModelItem::GLModelItem(Passkey key, const std::filesystem::path& path, Options options)
    : GLGraphicsItem(key),
      meshes_(Mesh::load_model(path, options.up_axis)),
      meshes(meshes_),
      _order(meshes.size()),
      initial_lights_(std::move(options.lights)) {
  applyGLOptionsArg(*this, options.glOptions);
  std::iota(_order.begin(), _order.end(), 0);
}

GLModelItem::~GLModelItem() = default;

void GLModelItem::created() {
  auto lights = std::move(initial_lights_);
  initial_lights_.clear();
  addLight(lights);
}

void GLModelItem::initializeGL() {
  if (!shader) {
    shader = std::make_unique<Shader>(GLMeshItem::vertex_shader, light::light_fragment_shader);
  }
  // Covers meshes outside the paint order too, so a later `setPaintOrder` can bring them in.
  for (const auto& mesh : meshes) mesh->initializeGL();
}

void GLModelItem::paint(Camera& camera) {
  setupGLState();
  shader->scoped([&](Shader& s) {
    setupLight(s);
    setLitPassUniforms(s, camera, model_matrix());
    for (const int i : _order) meshes[static_cast<std::size_t>(i)]->paint(s);
  });
}

void GLModelItem::paintWithShader(Camera& camera, Shader& pass, const utils::ValueDict&) {
  setupGLState();
  pass.scoped([&](Shader& s) {
    setGeometryPassUniforms(s, camera, model_matrix());
    for (const int i : _order) meshes[static_cast<std::size_t>(i)]->paintShadow();
  });
}

std::size_t GLModelItem::meshIndex(int mesh_id) const {
  const auto n = static_cast<long long>(meshes.size());
  // Negative ids count from the end: with 3 meshes, -1 gives 2, while -4 gives -1 and throws, as
  // does 3.
  const long long i = mesh_id < 0 ? mesh_id + n : mesh_id;
  if (i < 0 || i >= n) throw std::out_of_range("list index out of range");
  return static_cast<std::size_t>(i);
}

void GLModelItem::setMaterial(int mesh_id, const MaterialSource& material) {
  meshes[meshIndex(mesh_id)]->setMaterial(material);
}

std::shared_ptr<Material> GLModelItem::getMaterial(int mesh_id) const {
  return meshes[meshIndex(mesh_id)]->getMaterial();
}

void GLModelItem::setMaterialData(const MaterialData& data) {
  for (const auto& mesh : meshes) mesh->getMaterial()->set_data(data);
}

std::shared_ptr<Mesh> GLModelItem::takeMesh(int mesh_id) {
  const std::size_t index = meshIndex(mesh_id);
  // This copy keeps the mesh alive through the erase below.
  std::shared_ptr<Mesh> mesh = meshes_[index];
  const int removed = static_cast<int>(index);
  std::vector<int> order;
  order.reserve(_order.size());
  for (const int i : _order) {
    // Indices above the removed one move down: taking mesh 0 turns {2, 0, 1} into {1, 0}. The list
    // is built aside, so a failed allocation changes nothing.
    if (i != removed) order.push_back(i > removed ? i - 1 : i);
  }
  meshes_.erase(meshes_.begin() + static_cast<std::ptrdiff_t>(index));
  _order = std::move(order);
  return mesh;
}

void GLModelItem::setPaintOrder(const std::vector<int>& order) {
  if (order.empty()) throw std::invalid_argument("the paint order is empty");
  // Every entry is checked before the assignment, so a refused list leaves the current order.
  // Repeats and omissions are accepted; negative entries are not counted from the end here.
  for (const int i : order) {
    if (i < 0 || static_cast<std::size_t>(i) >= meshes.size()) {
      throw std::invalid_argument(fmt::format(
          "paint order entry {} is not a mesh index of a model of {} meshes", i, meshes.size()));
    }
  }
  _order = order;
}

}  // namespace tavixsdk::vistane::items
