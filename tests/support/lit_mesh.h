#pragma once

// A lit mesh item for tests and benchmarks (the kit's own lit items come
// later): a Mesh drawn with a plain vertex stage and the light module's lit
// fragment stage, its lights through LightMixin, and a geometry-only hook
// for shadow and depth passes.

#include <memory>
#include <optional>
#include <vector>

#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::test {

class LitMeshItem : public vistane::GLGraphicsItem, public vistane::items::LightMixin {
 public:
  static const char* const vertex_shader;

  LitMeshItem(Passkey key, vistane::items::Mesh::Params mesh,
              std::vector<std::shared_ptr<vistane::items::PointLight>> lights = {});

  void initializeGL() override;
  void paint(vistane::items::Camera& camera) override;
  void paintWithShader(vistane::items::Camera& camera, vistane::items::Shader& shader,
                       const utils::ValueDict& kwargs = {}) override;

  vistane::items::Mesh& mesh() { return mesh_; }
  /// The lit program (after initializeGL).
  vistane::items::Shader& shader() { return *shader_; }
  /// oColor of every vertex.
  std::array<float, 4> color{1, 1, 1, 1};
  /// The material is off: shading from `color`.
  bool material_disabled = false;

 protected:
  void created() override;

 private:
  vistane::items::Mesh mesh_;
  std::vector<std::shared_ptr<vistane::items::PointLight>> initial_lights_;
  std::optional<vistane::items::Shader> shader_;
};

/// A quad of w x h in the z = 0 plane, centred at the origin, normal +z.
vistane::items::Mesh::Params quadMesh(double w, double h);
/// A ground plane of w x h at height z, normal +z.
vistane::items::Mesh::Params planeMesh(double w, double h, double z);
/// A sphere with its normals.
vistane::items::Mesh::Params sphereMesh(double radius, int rows, int cols);

/// A shadow under a white light at (0, 0, 3) (shadows on, an odd map of
/// 257 x 193): a 4 x 4 ground quad at z = 0 and a 0.5 x 0.5 occluder at
/// z = 1, both grey 0.5, opaque, shaded from their colour. Both hold the
/// light, so both cast; draw only the ground to see the occluder's shadow.
struct OccluderScene {
  std::shared_ptr<vistane::items::PointLight> light;
  std::shared_ptr<LitMeshItem> ground;
  std::shared_ptr<LitMeshItem> occluder;
};
OccluderScene occluderScene();

}  // namespace tavixsdk::test
