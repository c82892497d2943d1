// Material, Mesh and model loading of the mesh layer (MeshData.h).

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/detail/meshFiles.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// Assimp's texture type numbers and AssetTextureType are cast into each other without a lookup in
// materialOf, so the two enums must agree value for value. A mismatch stops the build here instead
// of filing, say, a specular map under diffuse.
static_assert(static_cast<int>(AssetTextureType::DIFFUSE) == aiTextureType_DIFFUSE &&
              static_cast<int>(AssetTextureType::SPECULAR) == aiTextureType_SPECULAR &&
              static_cast<int>(AssetTextureType::AMBIENT) == aiTextureType_AMBIENT &&
              static_cast<int>(AssetTextureType::EMISSIVE) == aiTextureType_EMISSIVE &&
              static_cast<int>(AssetTextureType::HEIGHT) == aiTextureType_HEIGHT &&
              static_cast<int>(AssetTextureType::NORMALS) == aiTextureType_NORMALS);

namespace {

void warnSkipped(const std::string& text) { utils::warn(utils::WarningCategory::Runtime, text); }

// Only an absent colour takes the fallback; one that is present is used even when it is black.
Vector3 colourOf(const std::optional<std::vector<double>>& values, const Vector3& fallback) {
  if (!values) return fallback;
  return Vector3(std::span<const double>(*values));
}

}  // namespace

// ---------------------------------------------------------------------------
// Material

const std::map<AssetTextureType, std::string>& TextureType() {
  // EMISSIVE and NORMALS have no entry, so load_textures names such textures by their number, for
  // example "6" for normals. The map is a function static, which lets callers compare iterators
  // from separate calls: each call returns the same object.
  static const std::map<AssetTextureType, std::string> table = {
      {AssetTextureType::DIFFUSE, "tex_diffuse"},
      {AssetTextureType::SPECULAR, "tex_specular"},
      {AssetTextureType::AMBIENT, "tex_ambient"},
      {AssetTextureType::HEIGHT, "tex_height"},
  };
  return table;
}

Material::Material(Params params)
    : ambient(params.ambient),
      diffuse(params.diffuse),
      specular(params.specular),
      shininess(params.shininess),
      opacity(params.opacity),
      textures(std::move(params.textures)),
      texture_paths(std::move(params.textures_paths)),
      directory(std::move(params.directory)) {}

// Each value the record lacks takes the default of a fresh Params, so the defaults are kept in one
// place. Texture paths are only stored here; load_textures opens the files later and resolves them
// against `dir`.
Material::Material(const MaterialMap& material_dict, std::optional<std::filesystem::path> dir)
    : Material(Params{
          .ambient = colourOf(material_dict.COLOR_AMBIENT, Params{}.ambient),
          .diffuse = colourOf(material_dict.COLOR_DIFFUSE, Params{}.diffuse),
          .specular = colourOf(material_dict.COLOR_SPECULAR, Params{}.specular),
          .shininess = material_dict.SHININESS.value_or(Params{}.shininess),
          .opacity = material_dict.OPACITY.value_or(Params{}.opacity),
          .textures = {},
          .textures_paths = material_dict.TEXTURES.value_or(TexturePaths{}),
          .directory = std::move(dir),
      }) {}

void Material::load_textures() {
  for (const auto& [type, paths] : texture_paths) {
    // Only the first path of each type is loaded, so the order of the list decides which texture
    // counts. Later paths are not tried when the first one fails.
    if (paths.empty()) continue;
    // With directory "robot" and path "tex/a.png" the source is "robot/tex/a.png". Without a
    // directory the path stands as written, and an absolute path replaces the directory when
    // joined.
    const std::filesystem::path source = directory ? *directory / paths.front() : paths.front();
    const auto role = TextureType().find(type);
    const std::string tex_type =
        role != TextureType().end() ? role->second : std::to_string(static_cast<int>(type));
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception, so the loop goes on with the next type.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec)) {
      warnSkipped(fmt::format("Texture file {} skipped: no such file", source.string()));
      continue;
    }
    try {
      textures.push_back(std::make_shared<Texture2D>(Texture2D::Source(source),
                                                     Texture2D::Params{.tex_type = tex_type}));
    } catch (const std::exception& e) {
      // Skipped rather than failing the mesh's GL set-up, after which the
      // mesh could never be drawn.
      warnSkipped(fmt::format("Texture file {} skipped: {}", source.string(), e.what()));
    }
  }
}

void Material::set_uniform(Shader& shader, const std::string& name) {
  // Written to the shader on every call, true or false. Meshes drawn with the same shader would
  // otherwise inherit the flag of the material before them.
  bool use_texture = false;
  for (const auto& texture : textures) {
    // Of the loaded types only diffuse reaches the shader; the others stay in `textures` unbound.
    // With two diffuse textures both are bound, and the sampler ends up on the unit of the later
    // one.
    if (!texture || texture->type != "tex_diffuse") continue;
    const int unit = texture->bindTexUnit();
    shader.set_uniform(name + ".tex_diffuse", unit, "sampler2D");
    use_texture = true;
  }
  shader.set_uniform(name + ".ambient", ambient, "vec3");
  shader.set_uniform(name + ".diffuse", diffuse, "vec3");
  shader.set_uniform(name + ".specular", specular, "vec3");
  shader.set_uniform(name + ".shininess", shininess, "float");
  shader.set_uniform(name + ".opacity", opacity, "float");
  shader.set_uniform(name + ".use_texture", use_texture, "bool");
}

// Absent fields keep their current value, and present ones are stored without clamping. Textures
// and their paths are not touched. The new values reach the shader at the next set_uniform.
void Material::set_data(const MaterialData& data) {
  if (data.ambient) ambient = *data.ambient;
  if (data.diffuse) diffuse = *data.diffuse;
  if (data.specular) specular = *data.specular;
  if (data.shininess) shininess = *data.shininess;
  if (data.opacity) opacity = *data.opacity;
}

std::string Material::repr() const {
  return fmt::format("Material(ambient={}, diffuse={}, specular={}, shininess={}, opacity={})",
                     ambient.repr(), diffuse.repr(), specular.repr(), utils::floatRepr(shininess),
                     utils::floatRepr(opacity));
}

std::ostream& operator<<(std::ostream& out, const Material& material) {
  return out << material.repr();
}

// ---------------------------------------------------------------------------
// Mesh

namespace {

// The result is the row width of the index block: 3 for triangles, 4 for quads. Any other mode
// throws while the Mesh constructor is still initialising its members, so no half-made mesh is
// left behind.
int indicesLayoutOf(GLenum mode) {
  if (mode == gl::kTriangles) return 3;
  if (mode == gl::kQuads) return 4;
  throw std::out_of_range(fmt::format("Mesh mode has no entry for {}", mode));
}

// Face rows as uint32 (the bits of a CV_32S Mat), wrapping like numpy's astype.
cv::Mat faceRows(const std::vector<std::vector<std::int64_t>>& rows, std::size_t width) {
  cv::Mat out(static_cast<int>(rows.size()), static_cast<int>(width), CV_32S);
  for (int r = 0; r < out.rows; ++r) {
    for (int c = 0; c < out.cols; ++c) {
      // Going through uint32 first gives the wrap: -1 becomes 4294967295 and 4294967301 becomes 5.
      // The signed cast then only relabels the bits for the Mat. Each row must hold at least
      // `width` entries, as the access is not checked.
      out.at<std::int32_t>(r, c) =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(rows[r][c]));
    }
  }
  return out;
}

// The rows of exactly three entries, in input order.
cv::Mat triangleRows(const std::vector<std::vector<std::int64_t>>& rows) {
  // From {0,1,2}, {3,4}, {5,6,7} the first and the last row are kept. With no row of three the
  // result is a 0x3 Mat, which stands for a mesh without indices.
  std::vector<std::vector<std::int64_t>> kept;
  for (const auto& row : rows) {
    if (row.size() == 3) kept.push_back(row);
  }
  return faceRows(kept, 3);
}

// The length of the last axis, numpy's way (channels count as an axis).
int lastAxis(const cv::Mat& mat) {
  // An Nx1 Mat of three channels and an Nx3 Mat of one channel both give 3, so either layout of
  // the same faces is treated alike.
  if (mat.channels() > 1) return mat.channels();
  return mat.dims <= 2 ? mat.cols : mat.size[mat.dims - 1];
}

cv::Mat rowsOfThree(const cv::Mat& mat) {
  const int width = lastAxis(mat);
  // An empty index array is not an error: draw then takes the vertices in stored order instead.
  if (width != 3) return cv::Mat(0, 3, CV_32S);
  return mat;
}

// depth() leaves out the channel count, so an Nx1 three-channel integer Mat is relabelled as
// unsigned just like an Nx3 one. Arrays of any other depth go on with their own type.
TypedArray faceArray(const cv::Mat& mat) {
  // A CV_32S face array carries uint32 bits, as the generators make it.
  return mat.depth() == CV_32S ? TypedArray(mat, DType::UInt32) : TypedArray(mat);
}

// Fills the index block from either form of FaceIndices. The input is first stored whole; if the
// block refuses it, or the rows differ in length, only rows of three entries are kept. A single
// flat list of indices has no rows to choose from, so its refusal is passed on to the caller.
void storeFaces(GLDataBlock& block, const FaceIndices& indices) {
  if (const auto* mat = std::get_if<cv::Mat>(&indices)) {
    try {
      block.set_data(faceArray(*mat));
    } catch (const std::invalid_argument&) {
      // Values that make no whole rows: keep the rows of three, when the
      // array has rows of entries at all.
      if (lastAxis(*mat) <= 1) throw;
      block.set_data(faceArray(rowsOfThree(*mat)));
    }
    return;
  }
  const auto& rows = std::get<std::vector<std::vector<std::int64_t>>>(indices);
  // For an empty list all_of is true without calling the lambda, so front() is not reached on an
  // empty vector. The width below needs its own test for the same reason.
  const bool rectangular = std::all_of(rows.begin(), rows.end(), [&](const auto& row) {
    return row.size() == rows.front().size();
  });
  if (rectangular) {
    try {
      block.set_data(TypedArray(faceRows(rows, rows.empty() ? 0 : rows.front().size()),
                                DType::UInt32));
      return;
    } catch (const std::invalid_argument&) {
    }
  }
  block.set_data(TypedArray(triangleRows(rows), DType::UInt32));
}

// The first two entries of the innermost axis.
cv::Mat firstTwo(const cv::Mat& m) {
  // Channels are turned into columns first, since colRange counts whole elements. An Nx1
  // three-channel Mat becomes Nx3 and then Nx2. reshape cannot change the row count of a Mat with
  // gaps between its rows, hence the clone for those.
  if (m.dims == 2 && m.channels() > 1) {
    cv::Mat flat = (m.isContinuous() ? m : m.clone()).reshape(1, static_cast<int>(m.total()));
    return flat.colRange(0, std::min(2, flat.cols)).clone();
  }
  if (m.dims == 2) return m.colRange(0, std::min(2, m.cols)).clone();
  const int last = m.size[m.dims - 1];
  // Leading axes are folded into rows: a 2x5x3 array has 30 entries, becomes 10x3 and leaves as
  // 10x2.
  cv::Mat flat = (m.isContinuous() ? m : m.clone()).reshape(1, static_cast<int>(m.total() / last));
  return flat.colRange(0, std::min(2, last)).clone();
}

}  // namespace

// The blocks are filled in dependency order, since computed normals read the vertices and faces
// already stored. Members initialise in the order of their declaration, so indices_layout_ has to
// be declared ahead of _indices, which takes its row width from it.
Mesh::Mesh(Params params)
    : usage_(params.usage),
      mode_(params.mode),
      indices_layout_(indicesLayoutOf(params.mode)),
      _vertexes(std::make_shared<GLDataBlock>(DType::Float32, 3)),
      _indices(std::make_shared<GLDataBlock>(DType::UInt32, indices_layout_)),
      _normals(std::make_shared<GLDataBlock>(DType::Float32, 3)),
      _texcoords(std::make_shared<GLDataBlock>(DType::Float32, 2)) {
  if (params.vertexes) _vertexes->set_data(TypedArray(*params.vertexes));
  if (params.indices) storeFaces(*_indices, *params.indices);
  // Given normals win over computed ones, and without faces nothing is computed. If neither case
  // applies the block stays empty, and feedShortAttributes supplies a zero normal when drawing.
  if (params.calc_normals && !params.normals && params.indices) {
    _normals->set_data(TypedArray(vertex_normal(_vertexes->data(), _indices->data())));
  } else if (params.normals) {
    _normals->set_data(TypedArray(*params.normals));
  }
  // The importer hands over three texture coordinates per vertex while the block holds two, so the
  // third is dropped here.
  if (params.texcoords) _texcoords->set_data(TypedArray(firstTwo(*params.texcoords)));
  // A record makes a material of the mesh's own, with the directory its texture paths start from.
  // A shared material is taken as it is, so a change to it shows in each mesh that holds it. A
  // null pointer gives a default material, which means material_ is not null after construction.
  if (auto* record = std::get_if<MaterialMap>(&params.material)) {
    material_ = std::make_shared<Material>(*record, params.directory);
  } else if (auto* shared = std::get_if<std::shared_ptr<Material>>(&params.material);
             shared && *shared) {
    material_ = *shared;
  } else {
    material_ = std::make_shared<Material>();
  }
}

void Mesh::scale(double factor) {
  // A single factor multiplies in float32, as the rows are stored.
  cv::Mat rows = _vertexes->data().clone();
  // Mat copies share their data, so the rows are cloned above and handed back through set_data
  // rather than being changed behind the block's back.
  rows *= static_cast<float>(factor);
  _vertexes->set_data(TypedArray(rows));
}

void Mesh::scale(const std::array<double, 3>& factors) {
  // Factors per axis are applied in double and rounded to float32 once at the end, unlike the
  // single-factor overload. The two can therefore differ in the last bit for the same factor.
  cv::Mat rows;
  _vertexes->data().convertTo(rows, CV_64F);
  for (int r = 0; r < rows.rows; ++r) {
    for (int c = 0; c < 3; ++c) rows.at<double>(r, c) *= factors[static_cast<std::size_t>(c)];
  }
  cv::Mat stored;
  rows.convertTo(stored, CV_32F);
  _vertexes->set_data(TypedArray(stored));
}

// A null pointer leaves the current material in place, so material_ stays usable. A record given
// here has no directory, so its relative texture paths start from the working directory.
void Mesh::setMaterial(const MaterialSource& material) {
  if (const auto* record = std::get_if<MaterialMap>(&material)) {
    material_ = std::make_shared<Material>(*record);
  } else if (const auto* shared = std::get_if<std::shared_ptr<Material>>(&material);
             shared && *shared) {
    material_ = *shared;
  }
}

void Mesh::initializeGL() {
  // vbo_ marks the set-up as started, which makes repeated calls harmless. Without the test the
  // textures would be loaded and appended again.
  if (vbo_) return;
  vao_.emplace();
  auto bound = vao_->scope();
  vbo_.emplace(VBO::BlockList{_vertexes, _normals, _texcoords}, true, usage_);
  // Locations 0, 1 and 2 are positions, normals and texture coordinates. feedShortAttributes and
  // the texture test in draw rely on the same numbers.
  vbo_->setAttrPointer({0, 1, 2}, {0, 1, 2});
  // Made while the vertex array is bound, so the element binding is recorded
  // in it.
  ebo_.emplace(_indices, gl::kStaticDraw);
  material_->load_textures();
}

void Mesh::paint(Shader& shader) { draw(&shader); }

void Mesh::paintShadow() { draw(nullptr); }

void Mesh::checkFaces() {
  const std::size_t n = _vertexes->count();
  // The scan over all indices is repeated only when new faces wait for upload or the vertex count
  // has changed. Moving vertices without changing their number costs nothing here.
  if (!_indices->pending() && faces_checked_for_ == n) return;
  const cv::Mat faces = _indices->data();
  const std::size_t count = faces.total() * static_cast<std::size_t>(faces.channels());
  const auto* values = reinterpret_cast<const std::uint32_t*>(faces.data);
  for (std::size_t i = 0; i < count; ++i) {
    // With 4 vertices the indices 0 to 3 pass and 4 throws. A negative index wrapped by faceRows
    // is huge and is caught as well. The GPU would otherwise fetch vertices beyond the buffer.
    if (values[i] >= n) {
      throw std::out_of_range(
          fmt::format("Face index {} is out of range for a mesh of {} vertices", values[i], n));
    }
  }
  // Set only after a full pass, so a mesh that was refused is scanned and refused again at the
  // next draw.
  faces_checked_for_ = n;
}

void Mesh::feedShortAttributes() {
  // Normals and texture coordinates with fewer rows than the positions are
  // one value for every vertex: an array would be read past its end.
  const std::size_t n = _vertexes->count();
  const std::pair<const GLDataBlock*, GLuint> blocks[] = {{_normals.get(), 1},
                                                          {_texcoords.get(), 2}};
  for (const auto& [block, location] : blocks) {
    const std::size_t rows = block->count();
    // For 4 vertices, 4 normals are read as an array, while 2 normals mean the first one serves
    // all four vertices. An empty block gives zeros.
    if (rows >= n || rows == 1) continue;
    float values[4] = {0, 0, 0, 0};
    if (rows > 0) {
      const float* first = block->data().ptr<float>(0);
      std::copy_n(first, block->stride(), values);
    }
    // The constant takes effect only while the array at this location is disabled. The disabled
    // state belongs to the bound vertex array, but the constant belongs to the context, where
    // another mesh may overwrite it, so it is set again on each draw.
    glcall::DisableVertexAttribArray(location);
    if (block->stride() == 3) {
      glcall::VertexAttrib3fv(location, values);
    } else {
      glcall::VertexAttrib2fv(location, values);
    }
  }
}

// Shared by paint and paintShadow; a null shader means geometry only, with no material uniforms
// written. Faces are checked before the upload, so a bad index throws before anything reaches the
// GPU.
void Mesh::draw(Shader* shader) {
  if (!vbo_ || !ebo_) {
    throw std::logic_error("The mesh has no GPU buffers: call initializeGL first");
  }
  checkFaces();
  vbo_->commit();
  ebo_->commit();
  if (shader) {
    material_->set_uniform(*shader, "material");
    // Must follow the material's set_uniform, which turns use_texture on whenever a diffuse
    // texture is bound. Without coordinates each vertex would sample the same texel, so the plain
    // colours are used instead.
    if (vbo_->size(2) == 0) shader->set_uniform("material.use_texture", false, "bool");
  }
  auto bound = vao_->scope();
  feedShortAttributes();
  const std::size_t indices = ebo_->size();
  if (indices > 0) {
    // The null pointer is an offset of zero into the element buffer recorded in the bound vertex
    // array, not a missing array.
    glcall::DrawElements(mode_, static_cast<GLsizei>(indices), GL_UNSIGNED_INT, nullptr);
  } else {
    glcall::DrawArrays(mode_, 0, static_cast<GLsizei>(vbo_->count(0)));
  }
}

// ---------------------------------------------------------------------------
// Model loading

namespace {

// What the import gives, copied out of the importer's scene before the
// importer (and a temporary copy of the folder) goes away.
struct ImportedMesh {
  // One row per vertex, as float32. The rows of `normals` and `texcoords` match these one to one,
  // and `faces` holds row numbers into them.
  cv::Mat positions;
  std::optional<cv::Mat> normals;
  std::optional<cv::Mat> texcoords;
  FaceIndices faces;
  unsigned material = 0;
};

// Texture names are kept apart from the record as the model file spells them, until
// recordWithTextures has checked them against the model's folder.
struct ImportedMaterial {
  MaterialMap record;  // without textures
  std::map<AssetTextureType, std::vector<std::string>> textures;
};

struct ImportedScene {
  std::vector<ImportedMesh> meshes;
  std::vector<ImportedMaterial> materials;
};

// Copies value by value, because the source array belongs to the importer's scene and is freed
// with it. No vertices give an empty Mat.
cv::Mat rowsOf(const aiVector3D* values, unsigned n) {
  cv::Mat out(static_cast<int>(n), 3, CV_32F);
  for (unsigned i = 0; i < n; ++i) {
    float* row = out.ptr<float>(static_cast<int>(i));
    row[0] = values[i].x;
    row[1] = values[i].y;
    row[2] = values[i].z;
  }
  return out;
}

FaceIndices facesOf(const aiMesh& mesh) {
  bool triangles = true;
  // Triangulation leaves points and lines as they are, so a mesh may still hold faces of one or
  // two indices. A single one sends the whole mesh down the slower path of separate rows, where
  // storeFaces drops the short rows of a mixed mesh. A mesh without faces counts as triangles and
  // gives a 0x3 Mat.
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) triangles = triangles && mesh.mFaces[f].mNumIndices == 3;
  if (triangles) {
    cv::Mat out(static_cast<int>(mesh.mNumFaces), 3, CV_32S);
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      for (int c = 0; c < 3; ++c) {
        out.at<std::int32_t>(static_cast<int>(f), c) =
            static_cast<std::int32_t>(mesh.mFaces[f].mIndices[c]);
      }
    }
    return out;
  }
  // Points and lines stay as rows of one or two entries.
  std::vector<std::vector<std::int64_t>> rows(mesh.mNumFaces);
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    rows[f].assign(face.mIndices, face.mIndices + face.mNumIndices);
  }
  return rows;
}

ImportedMaterial materialOf(const aiMaterial& material) {
  ImportedMaterial out;
  // Each AI_MATKEY macro expands to three arguments (key, type, index), which is why the lambda
  // takes them separately. A colour the file does not give leaves the field empty, and Material
  // later fills in its default.
  const auto colour = [&](const char* key, unsigned type, unsigned index,
                          std::optional<std::vector<double>>& into) {
    aiColor4D c;
    if (material.Get(key, type, index, c) == AI_SUCCESS) into = std::vector<double>{c.r, c.g, c.b, c.a};
  };
  colour(AI_MATKEY_COLOR_AMBIENT, out.record.COLOR_AMBIENT);
  colour(AI_MATKEY_COLOR_DIFFUSE, out.record.COLOR_DIFFUSE);
  colour(AI_MATKEY_COLOR_SPECULAR, out.record.COLOR_SPECULAR);
  float value = 0;
  if (material.Get(AI_MATKEY_SHININESS, value) == AI_SUCCESS) out.record.SHININESS = value;
  if (material.Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS) out.record.OPACITY = value;
  for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
    const auto t = static_cast<aiTextureType>(type);
    for (unsigned i = 0; i < material.GetTextureCount(t); ++i) {
      aiString path;
      if (material.GetTexture(t, i, &path) == AI_SUCCESS) {
        out.textures[static_cast<AssetTextureType>(type)].emplace_back(path.C_Str());
      }
    }
  }
  return out;
}

// Materials are copied in scene order, because mMaterialIndex is a position in that list. The
// meshes can be read as a flat list since load_model asks for pre-transformed vertices: the node
// transforms are already in the positions.
ImportedScene copyScene(const aiScene& scene, bool z_up) {
  ImportedScene out;
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    out.materials.push_back(materialOf(*scene.mMaterials[m]));
  }
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    ImportedMesh copy;
    copy.positions = rowsOf(mesh.mVertices, mesh.mNumVertices);
    // One NaN or infinite coordinate refuses the whole model, not just the mesh that holds it.
    if (!copy.positions.empty() && !cv::checkRange(copy.positions)) {
      throw std::runtime_error("the model has a vertex that is not a finite number");
    }
    if (mesh.mNormals) copy.normals = rowsOf(mesh.mNormals, mesh.mNumVertices);
    if (mesh.mTextureCoords[0]) copy.texcoords = rowsOf(mesh.mTextureCoords[0], mesh.mNumVertices);
    if (z_up) {
      // (x, y, z) becomes (x, -z, y): +90 degrees about x, winding kept.
      for (cv::Mat* rows : {&copy.positions, copy.normals ? &*copy.normals : nullptr}) {
        if (!rows) continue;
        for (int r = 0; r < rows->rows; ++r) {
          float* p = rows->ptr<float>(r);
          // y is saved first because p[1] is overwritten before p[2] needs it. The point (1, 2, 3)
          // becomes (1, -3, 2), and the file's up direction (0, 1, 0) becomes (0, 0, 1). Normals
          // turn the same way, as this is a pure rotation.
          const float y = p[1];
          p[1] = -p[2];
          p[2] = y;
        }
      }
    }
    copy.faces = facesOf(mesh);
    copy.material = mesh.mMaterialIndex;
    out.meshes.push_back(std::move(copy));
  }
  return out;
}

ImportedScene importScene(const std::filesystem::path& path, const std::filesystem::path& directory,
                          unsigned flags, bool z_up) {
  Assimp::Importer importer;
  auto* files = new detail::BoundedMeshFiles;
  importer.SetIOHandler(files);  // the importer owns it
  // The scene belongs to the importer, so it is copied out before this returns. When the file
  // handler has recorded a refusal for this file, its reason is reported in place of the
  // importer's own message.
  const auto read = [&](const std::filesystem::path& file) {
    const std::string name = file.string();
    // The model's data is checked before the importer sees it: its steps
    // after reading crash on a PLY file short of the elements it declares.
    if (Assimp::IOStream* stream = files->Open(name.c_str(), "rb")) files->Close(stream);
    if (const auto bytes = files->bytes(name)) detail::checkMeshData(name, *bytes);
    const aiScene* scene = importer.ReadFile(name, flags);
    if (!scene) {
      const std::string refused = files->refusal(name);
      throw std::runtime_error(refused.empty() ? importer.GetErrorString() : refused);
    }
    return copyScene(*scene, z_up);
  };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    // A directory opens as a file of no data here, which the importer would
    // take for an empty model.
    throw std::runtime_error(fmt::format("Unable to open file \"{}\": it is a directory.", path.string()));
  }
  if (has_chinese(directory.string())) {
    // The importer cannot open such paths everywhere: it reads a copy of the
    // whole folder, removed when the import is done.
    const TempPathCopy copy = copy_to_temp_path(directory);
    // `copy` lives until the result has been built, so the temporary folder is still there during
    // the whole read. Textures are not loaded from it: load_model keeps the original directory for
    // those.
    return read(copy.path() / path.filename());
  }
  return read(path);
}

// A texture path named by a model file, kept when it is a file path that
// stays inside the model's folder once resolved (links followed).
std::optional<std::filesystem::path> textureInside(const std::string& name,
                                                   const std::filesystem::path& folder,
                                                   const std::filesystem::path& model) {
  if (!name.empty() && name.front() == '*') {
    warnSkipped(fmt::format("Embedded texture {} of {} skipped: only texture files are read",
                            name, model.string()));
    return std::nullopt;
  }
  const std::filesystem::path relative(name);
  if (relative.is_absolute()) {
    warnSkipped(fmt::format(
        "Texture {} of {} skipped: absolute paths are not read, only files in the model's folder",
        name, model.string()));
    return std::nullopt;
  }
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
  // Resolving takes out ".." and follows links, so the comparison below works on real locations.
  // After a failed first step this one is skipped, which keeps its error in `ec`.
  const auto resolved = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(root / relative, ec);
  // Paths are compared component by component, not as text. For the root /m/robot, "tex/a.png"
  // resolves to /m/robot/tex/a.png and passes. "../robot2/a.png" resolves to /m/robot2/a.png and
  // is refused, although its text starts with the root's.
  const auto [rootEnd, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (ec || rootEnd != root.end() || resolved == root || relative.empty()) {
    warnSkipped(fmt::format("Texture {} of {} skipped: it lies outside the model's folder", name,
                            model.string()));
    return std::nullopt;
  }
  // The name goes back as written, not resolved, because Material joins it to the model's
  // directory again when loading.
  return relative;
}

MaterialMap recordWithTextures(const ImportedMaterial& imported, const std::filesystem::path& folder,
                               const std::filesystem::path& model) {
  MaterialMap record = imported.record;
  TexturePaths textures;
  for (const auto& [type, names] : imported.textures) {
    std::vector<std::filesystem::path> kept;
    for (const auto& name : names) {
      if (auto path = textureInside(name, folder, model)) kept.push_back(std::move(*path));
    }
    // A type whose names were all refused gets no entry. Among the names kept the file's order
    // holds, and the first of them is the one load_textures will open.
    if (!kept.empty()) textures.emplace(type, std::move(kept));
  }
  record.TEXTURES = std::move(textures);
  return record;
}

}  // namespace

std::vector<std::shared_ptr<Mesh>> Mesh::load_model(const std::filesystem::path& path,
                                                    std::string_view up_axis, bool gen_normals) {
  std::filesystem::path directory = path.parent_path();
  // A bare file name such as "arm.stl" has an empty parent path; "." names the same folder in a
  // form that can be opened and copied.
  if (directory.empty()) directory = ".";
  unsigned flags = aiProcess_Triangulate | aiProcess_FlipUVs | aiProcess_PreTransformVertices |
                   aiProcess_JoinIdenticalVertices;
  if (gen_normals) flags |= aiProcess_GenNormals;
  ImportedScene scene;
  // Any failure of the import becomes an invalid_argument naming the model, with the original
  // exception nested inside. The material index check further down lies outside this block, so its
  // out_of_range reaches the caller unchanged.
  try {
    scene = importScene(path, directory, flags, up_axis == "z");
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(
        std::string(e.what()) + " \nERROR: Assimp model failed to load, " + path.string()));
  }
  std::vector<MaterialMap> records;
  records.reserve(scene.materials.size());
  for (const auto& material : scene.materials) {
    records.push_back(recordWithTextures(material, directory, path));
  }
  std::vector<std::shared_ptr<Mesh>> meshes;
  meshes.reserve(scene.meshes.size());
  for (auto& imported : scene.meshes) {
    // The index comes from the model file, so it is checked before it is used on `records`. One
    // bad mesh fails the whole load, and no partial list is returned.
    if (imported.material >= records.size()) {
      throw std::out_of_range(fmt::format("The model has no material {} (it has {})",
                                          imported.material, records.size()));
    }
    // Meshes with the same material index each build their own Material from a copy of the record,
    // so changing one mesh's material later leaves the others as they are.
    meshes.push_back(std::make_shared<Mesh>(Params{
        .vertexes = imported.positions,
        .indices = std::move(imported.faces),
        .texcoords = imported.texcoords,
        .normals = imported.normals,
        .material = records[imported.material],
        .directory = directory,
    }));
  }
  return meshes;
}

}  // namespace tavixsdk::vistane::items
