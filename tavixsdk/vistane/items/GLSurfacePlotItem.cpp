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
  p.flip_y = true;
  return p;
}

}  // namespace

GLSurfacePlotItem::GLSurfacePlotItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _x_size(options.x_size),
      _vertexes(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)),
      _indices(std::make_shared<GLDataBlock>(utils::DType::UInt32, 3)),
      _normal_texture(std::make_unique<Texture2D>(std::nullopt, normalTextureParams())),
      _material(std::make_shared<Material>()),
      initial_lights_(std::move(options.lights)) {
  applyGLOptionsArg(*this, options.glOptions);
  // A zero or non-finite width makes every cell normal 0/0.
  if (!std::isfinite(_x_size) || _x_size == 0) {
    throw std::invalid_argument("x_size must be finite and not 0");
  }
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
    const int c = f % cw;
    cells.at<cv::Vec3f>(r, c) += n;
  }
  cv::GaussianBlur(cells, cells, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
  for (int r = 0; r < cells.rows; ++r) {
    for (int c = 0; c < cells.cols; ++c) {
      cv::Vec3f& v = cells.at<cv::Vec3f>(r, c);
      v /= std::sqrt(v.dot(v));
    }
  }
  return cells;
}

void GLSurfacePlotItem::setData(const std::optional<cv::Mat>& zmap) {
  if (!zmap) return;
  // Everything is checked before a field changes: a refused map must not
  // leave a shape that a later map would take the heights-only path with.
  if (zmap->dims != 2 || zmap->channels() != 1) {
    throw std::invalid_argument("the height map must be two-dimensional with one channel");
  }
  if (zmap->rows < 2 || zmap->cols < 2) throw std::runtime_error("cols or rows is zero");
  cv::Mat z;
  zmap->convertTo(z, CV_32F);  // always a copy
  const int h = z.rows, w = z.cols;
  const double ratio = _x_size / w;
  cv::Mat verts;
  std::optional<cv::Mat> faces;
  std::array<double, 2> xy{_x_size, ratio * h};
  if (std::pair{h, w} != _shape) {
    MeshArrays grid = surface(z, xy);
    grid.verts.convertTo(verts, CV_32F);
    grid.faces.convertTo(faces.emplace(), CV_32S);
  } else {
    verts = _vertexes->data().clone();
    cv::Mat heights = z.reshape(1, h * w) * ratio;
    heights.copyTo(verts.col(2));
  }
  const cv::Mat tri = faces ? faces->reshape(1, faces->rows) : _indices->data();
  cv::Mat tri32;
  tri.convertTo(tri32, CV_32S);
  cv::Mat normals = cellNormals(verts, tri32.reshape(1, tri32.rows), h, w);

  _scale_ratio = ratio;
  if (faces) {
    _shape = {h, w};
    _xy_size = xy;
    _indices->set_data(TypedArray(*faces, utils::DType::UInt32));
  }
  _vertexes->set_data(TypedArray(verts));
  _normal_texture->setTexture(normals);
}

void GLSurfacePlotItem::setMaterial(const MaterialSource& material) {
  if (const auto* record = std::get_if<MaterialMap>(&material)) {
    _material = std::make_shared<Material>(*record);
  } else if (const auto* shared = std::get_if<std::shared_ptr<Material>>(&material);
             shared && *shared) {
    _material = *shared;
  }
}

void GLSurfacePlotItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, light::light_fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  vbo = std::make_unique<VBO>(VBO::BlockList{_vertexes}, true, gl::kDynamicDraw);
  vbo->setAttrPointer(0, 0);
  ebo = std::make_unique<EBO>(_indices, gl::kDynamicDraw);
}

void GLSurfacePlotItem::updateGL() {
  if (!vbo) throw std::logic_error("The surface has no GPU buffers: call initializeGL first");
  vbo->commit();
  ebo->commit();
}

void GLSurfacePlotItem::paint(Camera& camera) {
  if (_shape.first == 0) return;
  updateGL();
  setupGLState();
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    setupLight(s);
    setLitPassUniforms(s, camera, model_matrix());
    _material->set_uniform(s, "material");
    s.set_uniform("norm_texture", _normal_texture->bindTexUnit(), "sampler2D");
    s.set_uniform("texScale", std::vector<double>{(*_xy_size)[0], (*_xy_size)[1]}, "vec2");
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
