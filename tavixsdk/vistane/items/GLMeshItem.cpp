/*
 * Draws a mesh either lit, with the item's own program and lights, or as bare geometry with a
 * program the caller passes in. Both passes upload pending rows, apply the GL state, set the
 * uniforms and then draw, and both need `initializeGL` first, because `updateGL` throws while the
 * mesh has no buffers. The uniform helpers and the edge overlay guard stand apart from the class
 * so that other items can use them.
 */
#include "tavixsdk/vistane/items/GLMeshItem.h"

#include <stdexcept>
#include <utility>

#include "tavixsdk/utils/log.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// Positions and normals leave in world space. The inverse transpose keeps normals perpendicular to
// the surface under uneven scaling: with scale (2, 1, 1) the normal (1, 1, 0) turns into (0.5, 1,
// 0) before it is normalised. The model matrix must therefore be invertible, so no axis may have
// scale zero.
const char* const GLMeshItem::vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec3 aNormal;
layout (location = 2) in vec2 aTexCoords;
layout (location = 3) in vec4 aColor;

out vec2 TexCoords;
out vec3 FragPos;
out vec3 Normal;
out vec4 oColor;

uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;

void main() {
    oColor = aColor;
    TexCoords = aTexCoords;
    FragPos = vec3(model * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * aNormal);
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

void setGeometryPassUniforms(Shader& shader, Camera& camera, const Matrix4x4& model) {
  shader.set_uniform("view", camera.get_view_matrix().glData(), "mat4");
  shader.set_uniform("proj", camera.get_proj_matrix().glData(), "mat4");
  shader.set_uniform("model", model.glData(), "mat4");
}

// Builds on the geometry uniforms so that lit and geometry passes place vertices with the same
// matrices.
void setLitPassUniforms(Shader& shader, Camera& camera, const Matrix4x4& model) {
  setGeometryPassUniforms(shader, camera, model);
  const Eigen::Vector3d eye = camera.get_eye();
  shader.set_uniform("ViewPos", std::vector<double>{eye.x(), eye.y(), eye.z()}, "vec3");
}

namespace {

const utils::Logger& logger() {
  static const utils::Logger instance("vistane");
  return instance;
}

// Moves the data fields and the material out of `o`, which must not be read for them afterwards.
// The lights stay, as the constructor still takes them after this call.
Mesh::Params meshParams(MeshItemOptions& o) {
  Mesh::Params p;
  p.vertexes = std::move(o.vertexes);
  p.indices = std::move(o.indices);
  p.texcoords = std::move(o.texcoords);
  p.normals = std::move(o.normals);
  p.material = std::move(o.material);
  p.directory = std::nullopt;
  p.usage = o.usage;
  p.calc_normals = o.calc_normals;
  p.mode = o.mode;
  return p;
}

// The edge overlay's state changes, undone however the overlay's draw ends:
// a throwing draw must not leave later items drawing lines without depth
// writes.
}  // namespace

EdgeOverlayState::EdgeOverlayState(GLuint color_location, Shader* material_shader)
    : shader_(material_shader) {
  // Comes before the GL state changes: if it throws, the constructor fails, the destructor never
  // runs, and nothing is left to undo.
  if (shader_) shader_->set_uniform("material.disable", true, "bool");
  // The constant attribute value set below is used only while the attribute's array is disabled.
  glcall::DisableVertexAttribArray(color_location);
  const GLfloat black[4] = {0, 0, 0, 1};
  glcall::VertexAttrib4fv(color_location, black);
  glcall::PolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  glcall::Enable(GL_POLYGON_OFFSET_LINE);
  // The lines lie on the very triangles already drawn, so at equal depth they would flicker
  // against the surface or lose the depth test.
  glcall::PolygonOffset(-1.0f, -1.0f);
  glcall::DepthMask(GL_FALSE);
}

// Puts back fixed values, not those in force before the constructor.
EdgeOverlayState::~EdgeOverlayState() {
  if (shader_) {
    // An exception leaving a destructor ends the program, so a failed reset is logged and the GL
    // state below is still restored.
    try {
      shader_->set_uniform("material.disable", false, "bool");
    } catch (const std::exception& e) {
      logger().error("edge overlay: material.disable not reset: {}", e.what());
    }
  }
  glcall::PolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glcall::Disable(GL_POLYGON_OFFSET_LINE);
  glcall::DepthMask(GL_TRUE);
}

GLMeshItem::GLMeshItem(Passkey key, Options options)
    : GLGraphicsItem(key), _show_edge(options.show_edge) {
  applyGLOptionsArg(*this, options.glOptions);
  _mesh = options.mesh ? std::move(options.mesh)
                       : std::make_shared<Mesh>(meshParams(options));
  initial_lights_ = std::move(options.lights);
}

GLMeshItem::~GLMeshItem() = default;

void GLMeshItem::created() {
  // The lights hold the item as a caster, which needs it shared.
  auto lights = std::move(initial_lights_);
  initial_lights_.clear();
  addLight(lights);
}

void GLMeshItem::initializeGL() {
  shader_ = std::make_unique<Shader>(vertex_shader, light::light_fragment_shader);
  _mesh->initializeGL();
}

void GLMeshItem::updateGL() {
  VBO* vbo = _mesh->vbo();
  if (!vbo) throw std::logic_error("The mesh has no GPU buffers: call initializeGL first");
  vbo->commit();
}

// Writes straight into the mesh's blocks, so other items holding the same mesh show the new rows
// too.
void GLMeshItem::setData(const std::optional<TypedArray>& vertexes,
                         const std::optional<TypedArray>& normals,
                         const std::optional<TypedArray>& indices,
                         const std::optional<TypedArray>& texcoords) {
  _mesh->_vertexes->set_data(vertexes);
  _mesh->_normals->set_data(normals);
  _mesh->_indices->set_data(indices);
  _mesh->_texcoords->set_data(texcoords);
}

void GLMeshItem::paint(Camera& camera) {
  // Needed at each paint, not only after a data change: the previous edge overlay left the colour
  // array off, and the commit turns it on again.
  updateGL();
  setupGLState();
  shader_->scoped([&](Shader& s) {
    setupLight(s);
    setLitPassUniforms(s, camera, model_matrix());
    _mesh->paint(s);
    if (_show_edge) {
      // Location 3 is `aColor` in the vertex stage above. The guard lives inside the lambda
      // because its destructor sets a uniform and needs the program still in use.
      EdgeOverlayState overlay(3, &s);
      _mesh->paint(s);
    }
  });
}

void GLMeshItem::paintWithShader(Camera& camera, Shader& shader, const utils::ValueDict&) {
  updateGL();
  setupGLState();
  shader.scoped([&](Shader& s) {
    setGeometryPassUniforms(s, camera, model_matrix());
    _mesh->paintShadow();
  });
}

void GLMeshItem::setMaterial(const MaterialSource& material) { _mesh->setMaterial(material); }

std::shared_ptr<Material> GLMeshItem::getMaterial() const { return _mesh->getMaterial(); }

// Changes the material object in place, so it shows on whatever else shares that material.
void GLMeshItem::setMaterialData(const MaterialData& data) { _mesh->getMaterial()->set_data(data); }

}  // namespace tavixsdk::vistane::items
