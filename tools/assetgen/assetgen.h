#pragma once

// The kit's 3D assets, made from the sensors' gel geometry: the sensor shells
// with their gels, the gel slab's body with its label, and the toolkit's
// textures. Each model is built in memory, checked, and only then written as
// OBJ with its MTL (one material per mesh, defined in mesh order: the
// importer merges meshes that share a material and orders the merged meshes
// by material).
//
// Lengths are centimetres in each sensor item's own frame, mapped into the
// model's frame as that item reads its file.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavixsdk::tools::assetgen {

using Vec3 = std::array<double, 3>;
using Vec2 = std::array<double, 2>;

/// A check of the built assets failed: nothing is written.
class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Material {
  std::string name;
  Vec3 ambient{0.4, 0.4, 0.4};
  Vec3 diffuse{1, 1, 1};
  Vec3 specular{0.2, 0.2, 0.2};
  double shininess = 10;
  double opacity = 1;
  /// The diffuse texture, a path relative to the model's folder.
  std::optional<std::string> diffuse_map;
};

/// One mesh of a model: triangles wound counter-clockwise seen from outside.
/// Texture coordinates, when present, go with the vertex of the same index.
struct MeshPart {
  std::string name;
  Material material;
  std::vector<Vec3> vertices;
  std::vector<Vec2> texcoords;
  std::vector<std::array<int, 3>> triangles;
};

/// A point inside the solid next to a triangle of mesh `mesh` whose centroid
/// is given, in the model's frame.
using InsidePoint = std::function<Vec3(std::size_t mesh, const Vec3& centroid)>;

struct Model {
  /// The OBJ file's name; the MTL takes the same stem.
  std::string file;
  std::vector<MeshPart> meshes;
  /// What "outward" means for its triangles.
  InsidePoint inside;
};

/// The dome sensor: its shell first, the gel (a strip whose right edge,
/// the vertices beyond y = 0.4, follows the gel's profile with x strictly
/// increasing) last.
Model domeModel();
/// The wedge sensor: the shell as mesh 0, the gel pad as mesh 1.
Model wedgeModel();
/// The fingertip sensor's shell: one mesh.
Model fingerModel();
/// The gel slab's body: mesh 0 the body (its material shared with the gel
/// surface), mesh 1 the label plate, texture coordinates 0..10 as loaded
/// (v is turned over on import), textured with "label.png".
Model gelSlabModel();

/// Every triangle of non-zero area and wound outwards (its normal points away
/// from the model's inside point), indices in range, texture coordinates for
/// every vertex or none, one distinct material per mesh.
/// \throws CheckError naming the model, mesh and triangle.
void checkModel(const Model& model);

/// The OBJ and MTL texts.
std::string objText(const Model& model);
std::string mtlText(const Model& model);

/// PNG bytes: the label of the gel slab, the textured box's crate face and
/// the toolkit's window icon (RGBA, transparent around the triangle).
std::string labelPng();
std::string boxPng();
std::string trianglePng();

/// Builds and checks everything, then writes the files below `root` (the
/// kit's data tree).
/// \throws CheckError before anything is written; utils::OSError when a
/// file cannot be written.
void writeAssets(const std::filesystem::path& root);

}  // namespace tavixsdk::tools::assetgen
