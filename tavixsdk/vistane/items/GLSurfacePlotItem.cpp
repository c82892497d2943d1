/*
 * Turns a height map into a triangle grid and a texture of cell normals, and draws the two as a
 * lit surface. setData prepares the grid, derives the normals from it and only then stores both,
 * without needing the GL buffers. Both passes commit the vertex and index rows before drawing, and
 * updateGL throws if initializeGL has not made the buffers. The lit pass adds lights, material and
 * normal texture; the geometry pass uses positions alone.
 */
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// The surface is centred on the origin, so adding half the extent and dividing by it maps
// positions to 0..1: with an extent of 10, x = -5 gives 0, x = 0 gives 0.5 and x = 5 gives 1.
const char* const GLSurfacePlotItem::vertex_shader = R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform vec2 texScale;
uniform sampler2D norm_texture;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoords;
out vec4 oColor;
void main() {
    TexCoords = (aPos.xy + texScale / 2.0) / texScale;
    vec3 normal = texture(norm_texture, TexCoords).rgb;
    Normal = normalize(mat3(transpose(inverse(model))) * normal);
    FragPos = vec3(model * vec4(aPos, 1.0));
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

namespace {

// Rim vertices must average only the cells of their own rim (repeat
// wrapping would mix in the opposite rim's normals), and the vertex stage
// reads only the base level, so no mipmaps.
Texture2DParams normalTextureParams() {
  Texture2DParams p;
  p.min_filter = gl::kLinear;
  p.mag_filter = gl::kLinear;
  p.wrap_s = gl::kClampToEdge;
  p.wrap_t = gl::kClampToEdge;
  // Row 0 of the map lies at +y, where the texture coordinate is 1, while GL places the first
  // uploaded row at 0; the flip brings the two together.
  p.flip_y = true;
  return p;
}

}  // namespace

GLSurfacePlotItem::GLSurfacePlotItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      grid_(options.x_size),
      _normal_texture(std::make_unique<Texture2D>(std::nullopt, normalTextureParams())),
      _material(std::make_shared<Material>()),
      initial_lights_(std::move(options.lights)) {
  applyGLOptionsArg(*this, options.glOptions);
  setData(options.zmap);
  setMaterial(options.material);
}

GLSurfacePlotItem::~GLSurfacePlotItem() = default;

void GLSurfacePlotItem::created() {
  // The lights hold the item as a caster, which needs it shared.
  auto lights = std::move(initial_lights_);
  initial_lights_.clear();
  addLight(lights);
}

cv::Mat GLSurfacePlotItem::cellNormals(const cv::Mat& verts, const cv::Mat& faces, int h, int w) {
  const int cw = w - 1;
  cv::Mat cells(h - 1, cw, CV_32FC3, cv::Scalar::all(0));
  const auto corner = [&](int face, int k) {
    const int i = faces.at<int>(face, k);
    return cv::Vec3f(verts.at<float>(i, 0), verts.at<float>(i, 1), verts.at<float>(i, 2));
  };
  for (int f = 0; f < faces.rows; ++f) {
    const cv::Vec3f p0 = corner(f, 0);
    const cv::Vec3f n = (corner(f, 1) - p0).cross(corner(f, 2) - p0);
    // Per grid row: the cells' first triangles, then their second ones.
    const int r = f / (2 * cw);
    // With 4 vertex columns cw is 3, so face 4 falls in row 4 / 6 = 0 and column 4 % 3 = 1: it is
    // the second triangle of the cell whose first triangle is face 1.
    const int c = f % cw;
    // The cross products are added at full length, twice the triangle's area, so larger triangles
    // weigh more in the sum and in the blur.
    cells.at<cv::Vec3f>(r, c) += n;
  }
  cv::GaussianBlur(cells, cells, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
  for (int r = 0; r < cells.rows; ++r) {
    for (int c = 0; c < cells.cols; ++c) {
      cv::Vec3f& v = cells.at<cv::Vec3f>(r, c);
      // Scaling comes last because summing and blurring both change the lengths.
      v /= std::sqrt(v.dot(v));
    }
  }
  return cells;
}

void GLSurfacePlotItem::setData(const std::optional<cv::Mat>& zmap) {
  if (!zmap) return;
  const HeightGrid::Update update = grid_.prepare(*zmap);
  // cellNormals reads the faces as single-channel rows of three indices, so the reshape spreads
  // any channels over columns. It runs before store: an exception up to here leaves the old grid
  // and texture in place.
  cv::Mat normals = cellNormals(update.verts, update.triangles.reshape(1, update.triangles.rows),
                                update.rows, update.cols);
  grid_.store(update);
  _normal_texture->setTexture(normals);
}

void GLSurfacePlotItem::setMaterial(const MaterialSource& material) {
  if (const auto* record = std::get_if<MaterialMap>(&material)) {
    _material = std::make_shared<Material>(*record);
  } else if (const auto* shared = std::get_if<std::shared_ptr<Material>>(&material);
             shared && *shared) {
    // The same object is kept, not a copy, so settings changed through another holder show at the
    // next lit pass.
    _material = *shared;
  }
}

void GLSurfacePlotItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, light::light_fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  vbo = std::make_unique<VBO>(VBO::BlockList{grid_.vertexes()}, true, gl::kDynamicDraw);
  vbo->setAttrPointer(0, 0);
  // Made while the vertex array is bound, since that array records the element buffer; the draws
  // can then pass nullptr as the offset into it.
  ebo = std::make_unique<EBO>(grid_.indices(), gl::kDynamicDraw);
}

void GLSurfacePlotItem::updateGL() {
  if (!vbo) throw std::logic_error("The surface has no GPU buffers: call initializeGL first");
  vbo->commit();
  ebo->commit();
}

void GLSurfacePlotItem::paint(Camera& camera) {
  // Checked before updateGL, so an item without a map can be painted even when it has no buffers.
  if (grid_.shape().first == 0) return;
  updateGL();
  setupGLState();
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    setupLight(s);
    setLitPassUniforms(s, camera, model_matrix());
    _material->set_uniform(s, "material");
    s.set_uniform("norm_texture", _normal_texture->bindTexUnit(), "sampler2D");
    // xy_size has a value here, because the shape check above has already ended the pass for an
    // item without a map.
    s.set_uniform("texScale", std::vector<double>{(*grid_.xy_size())[0], (*grid_.xy_size())[1]}, "vec2");
    glcall::DrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()), GL_UNSIGNED_INT,
                         nullptr);
  });
}

void GLSurfacePlotItem::paintWithShader(Camera& camera, Shader& shader_, const utils::ValueDict&) {
  updateGL();
  setupGLState();
  shader_.scoped([&](Shader& s) {
    auto bound = vao->scope();
    setGeometryPassUniforms(s, camera, model_matrix());
    glcall::DrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()), GL_UNSIGNED_INT,
                         nullptr);
  });
}

}  // namespace tavixsdk::vistane::items
