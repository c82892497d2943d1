/*
 * Bakes the extents into the mesh once, in the constructor, so paint only has to supply matrices,
 * light and colour. The light setup is a free function in `detail` because the textured box uses
 * the same uniforms. initializeGL must run before paint, which needs the program and vertex array.
 */
#include "tavixsdk/vistane/items/GLBoxItem.h"

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/detail/boxLight.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// The inverse transpose keeps normals perpendicular to their faces when the model scales axes
// unequally, which the plain model matrix would not.
const char* const GLBoxItem::vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec3 iNormal;
out vec3 FragPos;
out vec3 Normal;
void main() {
    FragPos = vec3(model * vec4(iPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * iNormal);
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

// Lighting is worked out in world space. A channel of 0.5 under the white light gives 0.1 on a
// face turned away and 0.1 + 0.5 = 0.6 on one facing it squarely; max stops negative light.
const char* const GLBoxItem::fragment_shader = R"(
#version 330 core
in vec3 FragPos;
in vec3 Normal;
uniform vec3 lightColor;
uniform vec3 lightPos;
uniform vec3 objColor;
out vec4 FragColor;
void main() {
    vec3 ambient = 0.2 * lightColor * objColor;
    vec3 lightDir = normalize(lightPos - FragPos);
    float diff = max(dot(Normal, lightDir), 0.0);
    vec3 diffuse = lightColor * (diff * objColor);
    FragColor = vec4(ambient + diffuse, 1.0);
}
)";

GLBoxItem::GLBoxItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _size(std::span<const double>(options.size)),
      _color(std::span<const double>(options.color)) {
  applyGLOptionsArg(*this, options.glOptions);
  const TriangleList box = cube(_size.x(), _size.y(), _size.z());
  _vert = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(box.verts));
  _norm = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(box.normals));
}

GLBoxItem::~GLBoxItem() = default;

// The light position is in world coordinates, matching FragPos, so the light stays put when the
// box or camera moves. Both programs must declare these five uniform names.
void detail::setBoxLightUniforms(Shader& shader, const Camera& camera, const Matrix4x4& model) {
  shader.set_uniform("view", camera.get_view_matrix(), "mat4");
  shader.set_uniform("proj", camera.get_proj_matrix(), "mat4");
  shader.set_uniform("model", model, "mat4");
  shader.set_uniform("lightPos", Vector3(3, 2.0, 2.0), "vec3");
  shader.set_uniform("lightColor", Vector3(1.0, 1.0, 1.0), "vec3");
}

void GLBoxItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  vbo1 = std::make_unique<VBO>(VBO::BlockList{_vert, _norm}, false);
  vbo1->setAttrPointer({0, 1}, std::vector<IntOrList>{0, 1});
}

void GLBoxItem::paint(Camera& camera) {
  setupGLState();
  // Stored until the program is bound, which sends them.
  detail::setBoxLightUniforms(*shader, camera, model_matrix());
  shader->set_uniform("objColor", _color, "vec3");
  shader->scoped([&](Shader&) {
    auto bound = vao->scope();
    // No index buffer: 6 faces of 2 triangles with 3 vertices each make 36, so every face keeps
    // its own normals.
    glcall::DrawArrays(GL_TRIANGLES, 0, 36);
  });
}

}  // namespace tavixsdk::vistane::items
