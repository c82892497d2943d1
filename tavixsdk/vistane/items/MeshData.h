#pragma once

// The toolkit's mesh layer: generators of every item's geometry, the Phong
// material, the GPU mesh that every lit item draws, and model files read
// through the asset importer.
//
// Array conventions (numpy's, held in cv::Mat):
// - vertices: CV_32F, n x 3 (x, y, z); axis_mesh alone gives CV_64F;
// - faces: non-negative indices, n x 3 (triangles) or n x 4 (quads), held as
//   uint32 in CV_32S Mats of the same bits; generated faces run
//   counter-clockwise seen from outside, or from +z for flat meshes;
// - texture coordinates CV_32F n x 2, normals CV_32F n x 3;
// - colours CV_16F n x 4 (red, green, blue, alpha in 0..1).
// Generators keep no state, never change their inputs (except surface, which
// scales the caller's height map) and return new arrays; optional results
// are empty Mats when not asked for.
//
// Meshes and materials are built on any thread without a GL context; their
// GL set-up, drawing and changes run on the drawing thread inside a
// ContextScope, or under a lock of the owning item.

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/gltypes.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tavixsdk/vistane/transform3d.h"

namespace tavixsdk::vistane::items {

// ---------------------------------------------------------------------------
// Results of the generators

/// An indexed mesh: vertex array and face array.
struct MeshArrays {
  cv::Mat verts;
  cv::Mat faces;
};

/// A sphere; texcoords and normals only when asked for.
struct SphereMesh {
  cv::Mat verts;
  cv::Mat faces;
  cv::Mat texcoords;
  cv::Mat normals;
};

/// Unindexed triangles (every three rows one triangle) with flat normals and
/// texture coordinates: the cube and the plane.
struct TriangleList {
  cv::Mat verts;
  cv::Mat normals;
  cv::Mat texcoords;
};

/// Coordinate axes: vertices (CV_64F), faces and one RGBA row per vertex
/// (CV_32S, whole numbers 0 and 1).
struct AxisMesh {
  cv::Mat verts;
  cv::Mat faces;
  cv::Mat color;
};

/// Arrow placements: n x 4 x 4 CV_32F blocks (rows u, v, d, anchor) and the
/// n x 1 arrow lengths, CV_32F for float32 points and CV_64F otherwise.
struct ArrowPlacement {
  cv::Mat transforms;
  cv::Mat arrow_lens;
};

/// Spline samples: parameters and values, n x 1 CV_64F each.
struct SplineSamples {
  cv::Mat t_new;
  cv::Mat values_fit;
};

/// The two end radii of a cylinder (at z = 0 and at z = length); a single
/// value stands for both.
struct CylinderRadius {
  CylinderRadius(double r) : r0(r), r1(r) {}
  CylinderRadius(double first, double second) : r0(first), r1(second) {}
  double r0;
  double r1;
};

// ---------------------------------------------------------------------------
// Generators

/// Colours as rows of four float16 (red, green, blue, alpha): one colour, a
/// list of colours or an array whose last axis (its channels, or its columns
/// when it has one channel) holds 3 or 4 channels, in 0..1 or 0..255. When
/// the largest element of the whole array (alpha included) exceeds 10, every
/// element is divided by 255. Three channels get a fourth column of
/// `opacity` (1 without); with four or more, a given `opacity` replaces
/// column 3. Half floats are computed in float and rounded to half.
/// \returns nothing for an empty input.
/// \throws std::invalid_argument for rows of unequal length, and for an
/// opacity given to colours of fewer than four channels (other than three).
TAVIX_EXPORT std::optional<cv::Mat> make_color(const cv::Mat& color,
                                               std::optional<double> opacity = std::nullopt);
TAVIX_EXPORT std::optional<cv::Mat> make_color(const std::vector<double>& color,
                                               std::optional<double> opacity = std::nullopt);
inline std::optional<cv::Mat> make_color(std::initializer_list<double> color,
                                         std::optional<double> opacity = std::nullopt) {
  return make_color(std::vector<double>(color), opacity);
}
TAVIX_EXPORT std::optional<cv::Mat> make_color(const std::vector<std::vector<double>>& colors,
                                               std::optional<double> opacity = std::nullopt);

/// Joins meshes: vertex rows stacked (CV_32F when every part is CV_32F,
/// CV_64F otherwise), each face array's indices raised by the vertex count
/// of the meshes before it, stacked as uint32. The inputs are not changed.
/// \throws std::invalid_argument for empty lists or parts of unequal widths;
/// std::out_of_range for more face arrays than vertex arrays.
TAVIX_EXPORT MeshArrays mesh_concat(const std::vector<cv::Mat>& verts,
                                    const std::vector<cv::Mat>& faces);

/// Smooth per-vertex normals: the area-weighted sum of the faces' normals,
/// scaled to unit length (sums shorter than 1e-5 unscaled). Faces of 3
/// columns are triangles, of 4 quads; any other width gives zeros.
/// \throws std::out_of_range naming a face index at or beyond the vertex
/// count.
TAVIX_EXPORT cv::Mat vertex_normal(const cv::Mat& vert, const cv::Mat& ind);

/// A latitude-longitude sphere about the origin, poles on z, in float32:
/// (rows - 1) rings of cols + 1 vertices (the seam is doubled) between the
/// two poles. rows or cols of 0 give empty arrays.
/// \throws std::invalid_argument for negative rows or cols.
TAVIX_EXPORT SphereMesh sphere(double radius = 1.0, int rows = 12, int cols = 12,
                               bool calc_uv_norm = false);

/// Spherical texture coordinates (u from atan2(x, y), v from asin(z)) of
/// points on a sphere about the origin whose radius is the first point's
/// length.
/// \throws std::invalid_argument for an empty array or rows not of 3.
TAVIX_EXPORT cv::Mat get_sphere_uv(const cv::Mat& verts);

/// A closed cylinder, truncated cone or cone on +z from 0 to `length`:
/// rows + 1 rings of cols vertices (computed in double, stored as float),
/// two cap rings and the two cap centres; `offset` turns each ring half a
/// step further than the one below.
/// \throws std::domain_error "float division by zero" for cols 0;
/// std::invalid_argument for negative rows or cols.
TAVIX_EXPORT MeshArrays cylinder(CylinderRadius radius = {1.0, 1.0}, double length = 1.0,
                                 int rows = 1, int cols = 12, bool offset = false);

/// A box centred on the origin with full edge lengths x, y, z: 36 rows.
TAVIX_EXPORT TriangleList cube(double x, double y, double z);

/// A closed cone on z = 0 with its apex at (0, 0, height); slices below 3
/// count as 3.
TAVIX_EXPORT MeshArrays cone(double radius, double height, int slices = 12);

/// Placements of arrows from `starts` to `ends` (n rows of 3, or 3n values;
/// either may be one point, paired with every point of the other): rotations
/// that carry +z onto each arrow's direction, anchored at its end (or start).
/// Arrows shorter than 0.001 point along +z. Computed in float32 when both
/// inputs are CV_32F, in double otherwise.
/// \throws std::invalid_argument for point sets that do not pair, counts not
/// a multiple of 3, or anchors that are not n points.
TAVIX_EXPORT ArrowPlacement direction_matrixs(const cv::Mat& starts, const cv::Mat& ends,
                                              bool move_to_ends = true);

/// A solid arrow on +z: a 12-sided shaft of radius `width` and a 20-sided
/// head of radius width * tip_width, tip_length of the length: 132 vertices,
/// 128 faces whatever the arguments.
TAVIX_EXPORT MeshArrays arrow_mesh(double length = 1.0, double width = 0.03, double tip_width = 2,
                                   double tip_length = 0.1);

/// Three such arrows along +x, +y and +z, coloured red, green and blue.
TAVIX_EXPORT AxisMesh axis_mesh(double length = 1.0, double width = 0.03, double tip_width = 2,
                                double tip_length = 0.1);

/// A rectangle of extent x by y in the z = 0 plane, centred on the origin: two
/// unindexed triangles.
TAVIX_EXPORT TriangleList plane(double x, double y);

/// A triangle mesh over a height map of h rows by w columns (CV_32F or
/// CV_64F), spread over x_size by y_size (row 0 at +y). The map itself is
/// multiplied by x_size / w in place, also when the call then fails.
/// \throws std::invalid_argument for a map that is not two-dimensional with
/// one channel (untouched), or of integer heights (untouched), or with no
/// rows and several columns (scaled); std::domain_error "float division by
/// zero" for a map with no columns (untouched); std::runtime_error "cols or
/// rows is zero" for one row or one column (scaled).
TAVIX_EXPORT MeshArrays surface(cv::Mat& zmap, std::array<double, 2> xy_size);

/// Quad faces of a grid of h x w points and the points as rows of three
/// (float32): an h x w Mat of 3 channels or an h x w x 3 one-channel Mat.
/// \throws std::invalid_argument for another shape.
TAVIX_EXPORT MeshArrays grid3d(const cv::Mat& grid);

/// A natural cubic spline through (t[k], values[k]) (t strictly increasing,
/// not checked), solved as one dense system, sampled at num_points evenly
/// spaced parameters from t[0] to t[n - 1]. One sample point gives the
/// constant values[0].
/// \throws std::out_of_range for empty t; std::invalid_argument for values of
/// another length or a negative num_points; std::runtime_error "Singular
/// matrix" when the system has no unique solution (equal parameters).
TAVIX_EXPORT SplineSamples cubic_spline(const cv::Mat& t, const cv::Mat& values, int num_points);

/// A curve of num_points rows (float32) through the distinct rows of `pts`
/// taken in lexicographic order, parameterised by cumulative chord length,
/// each column fitted with cubic_spline. A single distinct point gives that
/// point num_points times; no points give zeros.
/// \throws std::invalid_argument for a negative num_points.
TAVIX_EXPORT cv::Mat fit_3d_spline_curve(const cv::Mat& pts, int num_points = 100);

// ---------------------------------------------------------------------------
// Material

/// The importer's texture types (the Open Asset Import Library's
/// aiTextureType values); other values of the importer are valid too.
enum class AssetTextureType : int {
  NONE = 0,
  DIFFUSE = 1,
  SPECULAR = 2,
  AMBIENT = 3,
  EMISSIVE = 4,
  HEIGHT = 5,
  NORMALS = 6,
};

/// The sampler names of the four texture types a material's shader knows:
/// DIFFUSE "tex_diffuse", SPECULAR "tex_specular", AMBIENT "tex_ambient",
/// HEIGHT "tex_height".
TAVIX_EXPORT const std::map<AssetTextureType, std::string>& TextureType();

/// Texture files by importer type, in type order; of each list only the
/// first is read.
using TexturePaths = std::map<AssetTextureType, std::vector<std::filesystem::path>>;

/// The importer's record of one material. Colours hold at least three
/// values (an alpha after them is ignored); absent entries take the
/// material's defaults.
struct MaterialMap {
  std::optional<std::vector<double>> COLOR_AMBIENT = std::nullopt;
  std::optional<std::vector<double>> COLOR_DIFFUSE = std::nullopt;
  std::optional<std::vector<double>> COLOR_SPECULAR = std::nullopt;
  std::optional<double> SHININESS = std::nullopt;
  std::optional<double> OPACITY = std::nullopt;
  std::optional<TexturePaths> TEXTURES = std::nullopt;
};

/// The main form's settings.
struct MaterialParams {
  Vector3 ambient = Vector3(0.4, 0.4, 0.4);
  Vector3 diffuse = Vector3(1.0, 1.0, 1.0);
  Vector3 specular = Vector3(0.2, 0.2, 0.2);
  double shininess = 10.0;
  double opacity = 1.0;
  /// Copied into the material's own list; the textures are shared.
  std::vector<std::shared_ptr<Texture2D>> textures = {};
  TexturePaths textures_paths = {};
  /// The folder texture paths are resolved against (none: the current
  /// directory).
  std::optional<std::filesystem::path> directory = std::filesystem::path();
};

/// Values set_data replaces; absent ones stay.
struct MaterialData {
  std::optional<Vector3> ambient = std::nullopt;
  std::optional<Vector3> diffuse = std::nullopt;
  std::optional<Vector3> specular = std::nullopt;
  std::optional<double> shininess = std::nullopt;
  std::optional<double> opacity = std::nullopt;
};

/// A Phong material: colours, shininess, opacity and textures, of which the
/// diffuse ones reach the shader's "material" structure. Meshes and items
/// given the same shared_ptr share the material. No lock: change it on the
/// drawing thread or under the owner's lock.
class TAVIX_EXPORT Material {
 public:
  using Params = MaterialParams;

  explicit Material(Params params = {});
  /// From an importer record and the model's folder.
  /// \throws std::invalid_argument for a colour of fewer than three values.
  explicit Material(const MaterialMap& material_dict,
                    std::optional<std::filesystem::path> directory = std::nullopt);

  /// Reads the first file of each texture_paths entry (directory joined with
  /// it; an absolute path stands alone) into a Texture2D whose type is the
  /// entry's sampler name (another importer type gives its number as text)
  /// and appends it to `textures`. No GL context needed. A file that cannot
  /// be read is skipped with a warning naming it. A second call appends a
  /// second set.
  void load_textures();
  /// Binds every "tex_diffuse" texture and writes <name>.tex_diffuse, then
  /// <name>.ambient, .diffuse, .specular, .shininess, .opacity and
  /// .use_texture. GL context current.
  void set_uniform(Shader& shader, const std::string& name);
  void set_data(const MaterialData& data);
  /// "Material(ambient=Vec3(0.4, 0.4, 0.4), diffuse=..., shininess=10.0,
  /// opacity=1.0)".
  std::string repr() const;

  Vector3 ambient;
  Vector3 diffuse;
  Vector3 specular;
  double shininess;
  double opacity;
  std::vector<std::shared_ptr<Texture2D>> textures;
  TexturePaths texture_paths;
  std::optional<std::filesystem::path> directory;
};

TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, const Material& material);

// ---------------------------------------------------------------------------
// Mesh

/// Faces as callers give them: an array of any integer (or float, truncated)
/// type whose values are regrouped into rows of the mesh's width, or rows of
/// possibly unequal length.
using FaceIndices = std::variant<cv::Mat, std::vector<std::vector<std::int64_t>>>;

/// A material to draw with: none (the default material), an importer record
/// (a new material of the mesh's own) or a shared material.
using MaterialSource = std::variant<std::monostate, MaterialMap, std::shared_ptr<Material>>;

struct MeshParams {
  /// Values taken three at a time as positions (converted to float32).
  std::optional<cv::Mat> vertexes = std::nullopt;
  /// When the values do not regroup into whole rows (or the rows are
  /// ragged), only the rows of exactly three entries are kept.
  std::optional<FaceIndices> indices = std::nullopt;
  /// Only the first two entries of the innermost axis are kept.
  std::optional<cv::Mat> texcoords = std::nullopt;
  /// Stored as given (not normalised), three values a row.
  std::optional<cv::Mat> normals = std::nullopt;
  MaterialSource material = {};
  /// The folder that goes with an importer record.
  std::optional<std::filesystem::path> directory = std::nullopt;
  GLenum usage = gl::kStaticDraw;
  /// Compute normals from the faces when none are given.
  bool calc_normals = true;
  /// gl::kTriangles or gl::kQuads.
  GLenum mode = gl::kTriangles;
};

/// One triangle or quad mesh: positions, normals, texture coordinates and
/// faces in CPU-side data blocks, uploaded once the owner's GL set-up runs
/// and again whenever a block changes, drawn with its material.
///
/// Drawing never reads past a block: an attribute block with fewer rows than
/// the positions is fed as a constant (its first row, or zeros), and faces
/// naming a vertex that does not exist are refused before any draw call.
class TAVIX_EXPORT Mesh {
 public:
  using Params = MeshParams;

  /// No GL call.
  /// \throws std::out_of_range for a mode other than triangles and quads (the
  /// mode named), or, when normals are computed, for a face index at or
  /// beyond the vertex count; std::invalid_argument for values that make no
  /// whole rows.
  explicit Mesh(Params params = {});
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  /// Every mesh of a model file, in the file's order, with its material
  /// (built from the importer's record and the model's folder). up_axis "z"
  /// maps (x, y, z) to (x, -z, y), positions and normals. A folder whose
  /// name holds CJK ideographs is imported from a temporary copy (gone when
  /// the call returns); materials resolve against the original folder.
  /// Texture paths are kept only when they stay inside the model's folder
  /// (links followed); absolute, escaping and embedded ones are skipped with
  /// a warning naming them. No GL call.
  /// \throws std::invalid_argument "<import error> \nERROR: Assimp model
  /// failed to load, <path>" with the import error nested
  /// (std::throw_with_nested); nothing is returned partially.
  static std::vector<std::shared_ptr<Mesh>> load_model(const std::filesystem::path& path,
                                                       std::string_view up_axis,
                                                       bool gen_normals = true);

  /// Multiplies every position by `factor` (or x, y, z by their own);
  /// normals, texture coordinates and faces are not touched.
  void scale(double factor);
  void scale(const std::array<double, 3>& factors);
  /// A record becomes a new material (no folder), a material is used as
  /// given; none (or a null pointer) keeps the current one.
  void setMaterial(const MaterialSource& material);
  /// The material itself, not a copy.
  std::shared_ptr<Material> getMaterial() const { return material_; }

  /// Once, GL context current: the vertex array, one expandable buffer per
  /// vertex block (attributes 0: positions, 1: normals, 2: texture
  /// coordinates), the element buffer, and the material's textures. Later
  /// calls do nothing.
  void initializeGL();
  /// Uploads what changed, writes the material's uniforms ("material"; and
  /// "material.use_texture" false when there are no texture coordinates)
  /// and issues one draw call: glDrawElements over the faces, or
  /// glDrawArrays over the positions when there are none.
  /// \throws std::logic_error before initializeGL; std::out_of_range naming a
  /// face index at or beyond the vertex count (nothing drawn).
  void paint(Shader& shader);
  /// The same without material or uniform.
  void paintShadow();

  GLenum usage() const { return usage_; }
  GLenum mode() const { return mode_; }
  int indices_layout() const { return indices_layout_; }
  /// The GL objects; null before initializeGL.
  VAO* vao() { return vao_ ? &*vao_ : nullptr; }
  VBO* vbo() { return vbo_ ? &*vbo_ : nullptr; }
  EBO* ebo() { return ebo_ ? &*ebo_ : nullptr; }

 private:
  void draw(Shader* shader);
  void checkFaces();
  void feedShortAttributes();

  GLenum usage_;
  GLenum mode_;
  int indices_layout_;

 public:
  /// The mesh's blocks (owners replace their rows with set_data; widths are
  /// fixed): positions float32 x 3, faces uint32 x indices_layout(), normals
  /// float32 x 3, texture coordinates float32 x 2.
  const std::shared_ptr<GLDataBlock> _vertexes;
  const std::shared_ptr<GLDataBlock> _indices;
  const std::shared_ptr<GLDataBlock> _normals;
  const std::shared_ptr<GLDataBlock> _texcoords;

 private:
  std::shared_ptr<Material> material_;
  // Destroyed before the blocks they upload; the vertex array last of the
  // three, after the buffers recorded in it.
  std::optional<VAO> vao_;
  std::optional<VBO> vbo_;
  std::optional<EBO> ebo_;
  // The vertex count the faces were last found valid for (none: unchecked).
  std::optional<std::size_t> faces_checked_for_;
};

}  // namespace tavixsdk::vistane::items
