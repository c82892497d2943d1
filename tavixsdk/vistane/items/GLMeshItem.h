#pragma once

// GLMeshItem: one Mesh drawn with the lit program (the lit vertex stage below
// and the light module's fragment stage), lit by the item's lights, with an
// optional black wireframe over the filled surface. It takes part in shadow
// and depth passes with the pass's own program. Data changes go to the
// mesh's CPU-side blocks and reach the GPU at the next pass.
//
// No lock of its own: a view draws under the read side of its lock and a
// caller that changes the item from another thread takes the write side.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The constructor's settings, in the constructor's order (indices before
/// normals). With `mesh` given, the data fields, material, normal switch,
/// mode and usage are not used.
struct MeshItemOptions {
  std::optional<cv::Mat> vertexes = std::nullopt;
  std::optional<FaceIndices> indices = std::nullopt;
  std::optional<cv::Mat> normals = std::nullopt;
  std::optional<cv::Mat> texcoords = std::nullopt;
  std::vector<std::shared_ptr<PointLight>> lights = {};
  MaterialSource material = {};
  /// Normals from the faces when none are given (and faces are).
  bool calc_normals = true;
  /// gl::kTriangles or gl::kQuads.
  GLenum mode = gl::kTriangles;
  GLenum usage = gl::kStaticDraw;
  /// A black wireframe over the surface at every paint.
  bool show_edge = false;
  /// A ready mesh, used itself (shared with its other holders).
  std::shared_ptr<Mesh> mesh = nullptr;
  GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLMeshItem : public GLGraphicsItem, public LightMixin {
 public:
  using Options = MeshItemOptions;

  /// The lit vertex stage: inputs aPos (0), aNormal (1), aTexCoords (2),
  /// aColor (3); uniforms view, proj, model; outputs TexCoords, FragPos
  /// (world), Normal (world, unit) and oColor, which are the lit fragment
  /// stage's inputs. The model item builds its program from it too.
  static const char* const vertex_shader;

  /// Made through GLGraphicsItem::create<GLMeshItem>({parent}, options). The
  /// mesh is built before the item is placed, so a failure leaves the parent
  /// as it was. No GL call.
  /// \throws std::out_of_range for a mode other than triangles and quads;
  /// what the Mesh constructor throws for malformed data.
  explicit GLMeshItem(Passkey key, Options options = {});
  ~GLMeshItem() override;

  /// Once, context current: the lit program (replacing any) and the mesh's
  /// GPU objects (kept when another holder made them).
  void initializeGL() override;
  /// Uploads the pending vertex rows.
  /// \throws std::logic_error before initializeGL.
  void updateGL();
  /// Replaces the rows of the given blocks, in this order (note: normals
  /// before indices). Nothing else: no normals computed, no counts compared.
  /// \throws std::invalid_argument for values that make no whole rows; the
  /// blocks replaced before it keep their new rows.
  void setData(const std::optional<TypedArray>& vertexes = std::nullopt,
               const std::optional<TypedArray>& normals = std::nullopt,
               const std::optional<TypedArray>& indices = std::nullopt,
               const std::optional<TypedArray>& texcoords = std::nullopt);
  /// The lit pass, then the edge overlay when `_show_edge`. After it the
  /// polygon mode is fill, line offset off, depth writes on and
  /// "material.disable" false, also when the overlay's draw throws.
  void paint(Camera& camera) override;
  /// Geometry only with the pass's program ("view", "proj", "model"); no
  /// overlay; `kwargs` ignored.
  void paintWithShader(Camera& camera, Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;

  /// As Mesh::setMaterial: a record makes a new material, a material is
  /// shared, none keeps the current one.
  void setMaterial(const MaterialSource& material);
  /// The mesh's material itself.
  std::shared_ptr<Material> getMaterial() const;
  void setMaterialData(const MaterialData& data);

  /// The mesh drawn (shared with every other holder).
  const std::shared_ptr<Mesh>& mesh() const { return _mesh; }
  /// The lit program; null before initializeGL.
  Shader* shader() const { return shader_.get(); }

  /// Draws the edge overlay at every paint (no setter: holders assign it).
  bool _show_edge;

 protected:
  void created() override;

  std::shared_ptr<Mesh> _mesh;

 private:
  std::vector<std::shared_ptr<PointLight>> initial_lights_;
  std::unique_ptr<Shader> shader_;
};

/// The black wireframe drawn over a filled surface: attribute
/// `color_location` a constant opaque black (its array off), line polygons
/// offset towards the viewer, no depth writes, and "material.disable" true
/// on `material_shader` when given. The destructor restores fill mode,
/// offset off, depth writes on and "material.disable" false, also when the
/// draw between throws. The colour array stays off: the next commit turns it on.
class TAVIX_EXPORT EdgeOverlayState {
 public:
  EdgeOverlayState(GLuint color_location, Shader* material_shader);
  ~EdgeOverlayState();
  EdgeOverlayState(const EdgeOverlayState&) = delete;
  EdgeOverlayState& operator=(const EdgeOverlayState&) = delete;

 private:
  Shader* shader_;
};

/// Sets the uniforms every lit pass starts with, in this order: "view",
/// "proj", "model" (the item's model matrix) and "ViewPos". The program must
/// be in use.
TAVIX_EXPORT void setLitPassUniforms(Shader& shader, Camera& camera, const Matrix4x4& model);
/// "view", "proj" and "model" only: the geometry passes.
TAVIX_EXPORT void setGeometryPassUniforms(Shader& shader, Camera& camera, const Matrix4x4& model);

}  // namespace tavixsdk::vistane::items
