/*
 * Lines and cone tips are drawn by two programs from one vertex array and one buffer. The axis
 * lengths feed both: the line program scales unit segments by `_size` as a uniform, while the tips
 * read them baked into `_transforms`, so a change of `_size` must be followed by storeTransforms.
 * The constructor and setSize work on CPU-side blocks; initializeGL has to build the GL objects
 * before paint uses them. Each paint commits the buffer, then gives both programs the same matrix
 * from proj_view_matrix.
 */
#include "tavixsdk/vistane/items/GLAxisItem.h"

#include <cmath>
#include <stdexcept>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// `view` receives projection times view, already multiplied by proj_view_matrix, hence no separate
// projection uniform.
const char* const GLAxisItem::vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform vec3 sizev3;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec3 iColor;
out vec3 oColor;
void main() {
    gl_Position = view * model * vec4(iPos * sizev3, 1.0);
    oColor = iColor;
}
)";

// Locations start at 2 because the line program's inputs hold 0 and 1 in the shared vertex array.
// Despite their names, row1 to row4 are the matrix's columns, as the mat4 constructor takes them.
const char* const GLAxisItem::vertex_shader_cone = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
layout (location = 2) in vec3 iPos;
layout (location = 3) in vec3 iColor;
layout (location = 4) in vec4 row1;
layout (location = 5) in vec4 row2;
layout (location = 6) in vec4 row3;
layout (location = 7) in vec4 row4;
out vec3 oColor;
void main() {
    mat4 transform = mat4(row1, row2, row3, row4);
    gl_Position = view * model * transform * vec4(iPos, 1.0);
    oColor = iColor;
}
)";

const char* const GLAxisItem::fragment_shader = R"(
#version 330 core
in vec3 oColor;
out vec4 fragColor;
void main() {
    fragColor = vec4(oColor, 1.0);
}
)";

namespace {

// Runs in the initializer list, so a wrong count throws before any block is built; four values are
// refused just like two.
Vector3 sizeOf(const std::vector<double>& size) {
  if (size.size() != 3) {
    throw std::invalid_argument("size takes 3 values, got " + std::to_string(size.size()));
  }
  return Vector3(std::span<const double>(size));
}

}  // namespace

GLAxisItem::GLAxisItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _size(sizeOf(options.size)),
      _width(options.width),
      _fix_to_corner(options.fix_to_corner),
      _corner_pos{options.corner_pos[0], options.corner_pos[1], 0.96} {
  applyGLOptionsArg(*this, options.glOptions);
  if (_fix_to_corner) {
    // Applied after the preset's depth mask, so the clear writes: nothing
    // drawn before the pinned axis hides it.
    updateGLOptions(GLOptionMap{{"glClear", GLOptionValue(std::vector<double>{GL_DEPTH_BUFFER_BIT})}});
  }
  _verts = std::make_shared<GLDataBlock>(
      utils::DType::Float32, 3,
      TypedArray({0., 0., 0., 1., 0., 0., 0., 0., 0., 0., 1., 0., 0., 0., 0., 0., 0., 1.}));
  _colors = std::make_shared<GLDataBlock>(
      utils::DType::Float16, 3,
      TypedArray({1., 0., 0., 1., 0., 0., 0., 1., 0., 0., 1., 0., 0., 0., 1., 0., 0., 1.}));
  // Tips scale with the line width, not the axis lengths: the defaults give radius 0.06 * 2 * 1 =
  // 0.12 and height 0.15 * 2 * 1 = 0.3.
  const double r = 0.06 * options.width * options.tip_size;
  const double h = 0.15 * options.width * options.tip_size;
  const MeshArrays tip = cone(r, h);
  _cone_verts = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(tip.verts));
  _cone_colors = std::make_shared<GLDataBlock>(
      utils::DType::Float16, 3, TypedArray({1., 0., 0., 0., 1., 0., 0., 0., 1.}));
  _cone_inds = std::make_shared<GLDataBlock>(utils::DType::UInt32, 1,
                                             TypedArray(tip.faces, utils::DType::UInt32));
  _transforms = std::make_shared<GLDataBlock>(utils::DType::Float32,
                                              IntOrList{4, 4, 4, 4});
  storeTransforms();
}

GLAxisItem::~GLAxisItem() = default;

void GLAxisItem::created() {
  // Placed among the parent's children at depth 0; drawn after the items
  // of lower depth in its render group.
  if (_fix_to_corner) setDepthValue(1000);
}

// The shared cone points along local z, so the z tip is only shifted, while a 90 degree turn about
// y brings z onto x and a -90 degree turn about x brings z onto y.
void GLAxisItem::storeTransforms() {
  Matrix4x4 tx = Matrix4x4::fromEulerAngles(0, 90, 0);
  tx.moveto(_size.x(), 0, 0);
  Matrix4x4 ty = Matrix4x4::fromEulerAngles(-90, 0, 0);
  ty.moveto(0, _size.y(), 0);
  const Matrix4x4 tz = Matrix4x4::fromTranslation(0, 0, _size.z());
  // A row holds its matrix's columns: the cone stage rebuilds the matrix
  // from four vec4 attributes taken as columns.
  cv::Mat rows(3, 16, CV_32F);
  const Matrix4x4* tips[3] = {&tx, &ty, &tz};
  for (int k = 0; k < 3; ++k) {
    const Eigen::Matrix4d m = tips[k]->matrix44();
    for (int c = 0; c < 4; ++c) {
      // Column-major order: the translation column (c = 3) fills elements 12 to 14, so an x axis
      // of length 2 puts 2 in element 12 of the first row.
      for (int r = 0; r < 4; ++r) rows.at<float>(k, 4 * c + r) = static_cast<float>(m(r, c));
    }
  }
  _transforms->set_data(TypedArray(rows));
}

void GLAxisItem::setSize(std::optional<double> x, std::optional<double> y, std::optional<double> z) {
  ViewWriteGuard guard(*this);
  _size = Vector3(x.value_or(_size.x()), y.value_or(_size.y()), z.value_or(_size.z()));
  storeTransforms();
}

std::array<float, 3> GLAxisItem::size() const { return {_size.x(), _size.y(), _size.z()}; }

void GLAxisItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  shader_cone = std::make_unique<Shader>(vertex_shader_cone, fragment_shader);
  vao = std::make_unique<VAO>();
  // The vertex array stays bound to the end of the method, since it records the attribute pointers
  // and the index buffer binding that paint relies on.
  auto bound = vao->scope();
  vbo = std::make_unique<VBO>(
      VBO::BlockList{_verts, _colors, _cone_verts, _cone_colors, _transforms}, false);
  // One entry per block: the 16 transform floats spread over four vec4 locations, and divisor 1
  // advances tip colours and transforms once per cone instead of once per vertex.
  vbo->setAttrPointer({0, 1, 2, 3, 4}, std::vector<IntOrList>{0, 1, 2, 3, {4, 5, 6, 7}},
                      IntOrList{0, 0, 0, 1, 1});
  ebo = std::make_unique<EBO>(_cone_inds);
}

Matrix4x4 GLAxisItem::proj_view_matrix(Camera& camera) const {
  if (!_fix_to_corner) return camera.get_proj_view_matrix();
  if (!view()) throw std::logic_error("the axis is pinned to a corner but no view hosts it");
  const double ratio = view()->deviceRatio();
  // A view of zero height gives ratio 0: the aspect would be infinite.
  if (!(std::isfinite(ratio) && ratio > 0)) throw std::domain_error("float division by zero");
  // The ratio is height over width, so an 800 x 600 view gives 0.75 and an aspect of 1.33.
  const Matrix4x4 proj = Matrix4x4::perspective(20, 1.0 / ratio, 1, 200.0);
  // Takes the corner back into eye space; with planes at 1 and 200, depth 0.96 lies about 40 units
  // in front of the eye.
  const std::vector<double> pos = proj.inverse() * std::span<const double>(_corner_pos);
  Matrix4x4 view_matrix = camera.get_view_matrix();
  view_matrix.moveto(pos[0], pos[1], pos[2]);
  return proj * view_matrix;
}

void GLAxisItem::paint(Camera& camera) {
  // Computed ahead of any GL call, so a throw leaves the GL state untouched.
  const std::array<float, 16> pv = proj_view_matrix(camera).glData();
  const std::array<float, 16> model = model_matrix().glData();
  setupGLState();
  glcall::LineWidth(static_cast<GLfloat>(_width));
  vbo->commit();
  auto bound = vao->scope();
  shader->scoped([&](Shader& s) {
    const std::array<float, 3> sz = size();
    s.set_uniform("sizev3", std::vector<float>(sz.begin(), sz.end()), "vec3");
    s.set_uniform("view", pv, "mat4");
    s.set_uniform("model", model, "mat4");
    glcall::DrawArrays(GL_LINES, 0, 6);
  });
  glcall::Enable(GL_CULL_FACE);
  glcall::CullFace(GL_BACK);
  shader_cone->scoped([&](Shader& s) {
    s.set_uniform("view", pv, "mat4");
    s.set_uniform("model", model, "mat4");
    // The null pointer is an offset into the index buffer held by the bound vertex array; the 3
    // instances match the three transform rows.
    glcall::DrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()),
                                  GL_UNSIGNED_INT, nullptr, 3);
  });
  // Culling is global GL state and would otherwise carry over to later draws.
  glcall::Disable(GL_CULL_FACE);
}

}  // namespace tavixsdk::vistane::items
