/*
 * Draws a box whose base colour comes from an image, with the same fixed light as the plain box
 * through setBoxLightUniforms. The constructor prepares the texture object and three vertex
 * blocks, initializeGL puts the blocks in one buffer, and paint binds the texture while its
 * program is active. The mesh is not altered after construction.
 */
#include "tavixsdk/vistane/items/GLBoxTextureItem.h"

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/detail/boxLight.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// Texture coordinates pass through unchanged, so the image stretches with the face whatever the
// box's extents.
const char* const GLBoxTextureItem::vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec3 iNormal;
layout (location = 2) in vec2 iTexCoord;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoord;
void main() {
    FragPos = vec3(model * vec4(iPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * iNormal);
    TexCoord = iTexCoord;
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

// The sampled colour takes the place of a uniform colour in both the ambient and diffuse terms.
// Only rgb is read and alpha is written as 1.0, so transparent parts of an image still come out
// opaque.
const char* const GLBoxTextureItem::fragment_shader = R"(
#version 330 core
in vec2 TexCoord;
in vec3 FragPos;
in vec3 Normal;
uniform sampler2D texture1;
uniform vec3 lightColor;
uniform vec3 lightPos;
out vec4 FragColor;
void main() {
    vec3 objColor = texture(texture1, TexCoord).rgb;
    vec3 ambient = 0.2 * lightColor * objColor;
    vec3 lightDir = normalize(lightPos - FragPos);
    float diff = max(dot(Normal, lightDir), 0.0);
    vec3 diffuse = lightColor * (diff * objColor);
    FragColor = vec4(ambient + diffuse, 1.0);
}
)";

GLBoxTextureItem::GLBoxTextureItem(Passkey key, Options options)
    : GLGraphicsItem(key), _size(std::span<const double>(options.size)) {
  applyGLOptionsArg(*this, options.glOptions);
  // The image path is resolved under get_path(), so the resources folder has to be there at run
  // time.
  _texture = std::make_unique<Texture2D>(
      Texture2D::Source(get_path() / "resources/textures/box.png"),
      Texture2D::Params{.tex_type = "tex_diffuse"});
  const TriangleList box = cube(_size.x(), _size.y(), _size.z());
  _vert = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(box.verts));
  _norm = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(box.normals));
  // Two numbers per vertex, in the same vertex order as positions and normals, since one draw
  // index reads all three blocks.
  _uv = std::make_shared<GLDataBlock>(utils::DType::Float32, 2, TypedArray(box.texcoords));
}

GLBoxTextureItem::~GLBoxTextureItem() = default;

void GLBoxTextureItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  vbo = std::make_unique<VBO>(VBO::BlockList{_vert, _norm, _uv}, false);
  vbo->setAttrPointer({0, 1, 2}, std::vector<IntOrList>{0, 1, 2});
}

void GLBoxTextureItem::paint(Camera& camera) {
  setupGLState();
  // Stored until the program is bound, which sends them.
  detail::setBoxLightUniforms(*shader, camera, model_matrix());
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    // The sampler uniform takes a texture unit number, not a texture name, so it is set from what
    // the bind returns on each paint rather than once at setup.
    s.set_uniform("texture1", _texture->bindTexUnit(), "sampler2D");
    glcall::DrawArrays(GL_TRIANGLES, 0, 36);
  });
}

}  // namespace tavixsdk::vistane::items
