#pragma once

// GLModelItem: the meshes of one 3D model file, each with its own material,
// drawn one after another with the lit program in a paint order the caller
// chooses; it takes part in shadow and depth passes with the pass's program.
// The meshes own their GPU objects; the item owns only its program. No lock:
// the view's read/write lock guards it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The constructor's settings after the path, in the constructor's order.
struct ModelItemOptions {
  std::vector<std::shared_ptr<PointLight>> lights = {};
  /// The file's up axis, as Mesh::load_model takes it.
  std::string up_axis = "y";
  GLOptionsArg glOptions = std::string("translucent_cull");
};

class TAVIX_EXPORT GLModelItem : public GLGraphicsItem, public LightMixin {
 public:
  using Options = ModelItemOptions;

  /// Made through GLGraphicsItem::create<GLModelItem>({parent}, path,
  /// options). The file is read before the item is placed: a failure leaves
  /// the parent as it was and frees the label. No GL call.
  /// \throws what Mesh::load_model throws.
  GLModelItem(Passkey key, const std::filesystem::path& path, Options options = {});
  ~GLModelItem() override;

  /// Builds the lit program unless one was assigned to `shader` before, then
  /// every mesh's GPU objects, in list order.
  void initializeGL() override;
  /// The lit pass: the meshes in paint order, each with its material.
  void paint(Camera& camera) override;
  /// Geometry only, in paint order, with the pass's program; `kwargs` ignored.
  void paintWithShader(Camera& camera, Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;

  /// Mesh `mesh_id` (negative counts from the end) takes `material` as
  /// Mesh::setMaterial does.
  /// \throws std::out_of_range for an index outside the meshes.
  void setMaterial(int mesh_id, const MaterialSource& material);
  /// The material itself of mesh `mesh_id` (−1: the last mesh).
  /// \throws std::out_of_range for an index outside the meshes.
  std::shared_ptr<Material> getMaterial(int mesh_id) const;
  /// The same settings on every mesh's material.
  void setMaterialData(const MaterialData& data);
  /// Replaces the paint order; entries may repeat, meshes left out are not
  /// drawn.
  /// \throws std::invalid_argument for an empty order or an entry outside
  /// 0 .. meshes − 1 (naming it and the mesh count); the order stays.
  void setPaintOrder(const std::vector<int>& order);
  const std::vector<int>& paintOrder() const { return _order; }

  /// Takes mesh `mesh_id` (negative counts from the end) out of the list:
  /// the meshes after it move up one place, the paint order forgets it and
  /// follows the others. The mesh keeps its data, material and GPU objects
  /// for its new holder.
  /// \throws std::out_of_range for an index outside the meshes.
  std::shared_ptr<Mesh> takeMesh(int mesh_id);

  /// The lit program; null before initializeGL (a program put here before
  /// it is used instead of building one).
  std::unique_ptr<Shader> shader;

 private:
  std::vector<std::shared_ptr<Mesh>> meshes_;

 public:
  /// The model's meshes in the file's order; other items reach one mesh's
  /// data and material through it. Only takeMesh shortens it.
  const std::vector<std::shared_ptr<Mesh>>& meshes;

 protected:
  void created() override;

 private:
  std::size_t meshIndex(int mesh_id) const;

  std::vector<int> _order;
  std::vector<std::shared_ptr<PointLight>> initial_lights_;
};

}  // namespace tavixsdk::vistane::items
