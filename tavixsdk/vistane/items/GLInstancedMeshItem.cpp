/*
 * Draws one mesh many times in a single instanced call, with a pose matrix for each instance and
 * colours that advance by vertex or by instance. The accepted pose forms pass through _make_pose
 * and become rows of 16 floats; setData and addData put them into CPU-side blocks under _lock, and
 * paint commits those blocks under the same lock before it draws. initializeGL has to come first,
 * since it records the mesh's buffers and this item's own in one vertex array.
 */
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/itemColors.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// GLSL's mat4 constructor takes columns, so row1 to row4 are the columns of the pose and a
// translation sits in the first three values of row4. The instance pose is applied before the
// item's model matrix. Normals use the inverse transpose, which keeps them perpendicular to the
// surface under uneven scaling; it needs a pose that can be inverted.
const char* const GLInstancedMeshItem::vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;

layout (location = 0) in vec3 aPos;
layout (location = 1) in vec3 aNormal;
layout (location = 2) in vec2 aTexCoords;
layout (location = 3) in vec4 row1;
layout (location = 4) in vec4 row2;
layout (location = 5) in vec4 row3;
layout (location = 6) in vec4 row4;
layout (location = 7) in vec4 aColor;

out vec3 FragPos;
out vec3 Normal;
out vec4 oColor;
out vec2 TexCoords;

void main() {
    oColor = aColor;
    TexCoords = aTexCoords;
    mat4 pose = model * mat4(row1, row2, row3, row4);
    FragPos = vec3(pose * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(pose))) * aNormal);
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

namespace {

[[noreturn]] void invalidPose() { throw std::invalid_argument("Invalid pose data"); }

cv::Mat translations(const cv::Mat& xyz) {
  cv::Mat values;
  // The at<double> reads below are valid only for this depth, whatever depth the caller's matrix
  // has.
  xyz.convertTo(values, CV_64F);
  cv::Mat rows(values.rows, 16, CV_32F);
  for (int i = 0; i < values.rows; ++i) {
    const auto m = Matrix4x4::fromTranslation(values.at<double>(i, 0), values.at<double>(i, 1),
                                              values.at<double>(i, 2))
                       .glData();
    std::copy(m.begin(), m.end(), rows.ptr<float>(i));
  }
  return rows;
}

}  // namespace

cv::Mat GLInstancedMeshItem::_make_pose(const Matrix4x4& pose) {
  return _make_pose(std::vector<Matrix4x4>{pose});
}

cv::Mat GLInstancedMeshItem::_make_pose(const std::vector<Matrix4x4>& poses) {
  cv::Mat rows(static_cast<int>(poses.size()), 16, CV_32F);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const auto m = poses[i].glData();
    std::copy(m.begin(), m.end(), rows.ptr<float>(static_cast<int>(i)));
  }
  return rows;
}

// Takes N x 3 translations or an N x 4 x 4 stack, single channel in both cases; other shapes, a
// flat N x 16 among them, are rejected.
cv::Mat GLInstancedMeshItem::_make_pose(const cv::Mat& poses) {
  if (poses.channels() != 1) invalidPose();
  if (poses.dims == 2 && poses.cols == 3) return translations(poses);
  if (poses.dims == 3 && poses.size[1] == 4 && poses.size[2] == 4) {
    // Stored order: each 4 x 4's rows become the pose's columns.
    cv::Mat values;
    poses.convertTo(values, CV_32F);
    // The inner matrix only borrows the memory of values, which is released on return; clone gives
    // the caller rows that own their data.
    return cv::Mat(poses.size[0], 16, CV_32F, values.data).clone();
  }
  invalidPose();
}

// An absent pose stays absent, which the callers read as leaving the pose block alone; otherwise
// the overload for the held type does the work.
std::optional<cv::Mat> GLInstancedMeshItem::_make_pose(const std::optional<PoseArg>& pose) {
  if (!pose) return std::nullopt;
  return std::visit([](const auto& p) { return _make_pose(p); }, *pose);
}

// The pose block is declared as four groups of four because a vertex attribute holds at most four
// components, so a matrix takes four locations. The lights are kept aside until created().
GLInstancedMeshItem::GLInstancedMeshItem(Passkey key, std::shared_ptr<Mesh> mesh, Options options)
    : GLGraphicsItem(key),
      _color_divisor(options.color_divisor),
      _mesh(std::move(mesh)),
      _pose(std::make_shared<GLDataBlock>(utils::DType::Float32, IntOrList{4, 4, 4, 4})),
      _color(std::make_shared<GLDataBlock>(utils::DType::Float16, 4)),
      initial_lights_(std::move(options.lights)) {
  applyGLOptionsArg(*this, options.glOptions);
  if (!_mesh) throw std::invalid_argument("GLInstancedMeshItem needs a mesh");
  if (_color_divisor < 0) {
    throw std::invalid_argument("color_divisor must not be negative");
  }
  setData(options.pose, options.color);
}

GLInstancedMeshItem::~GLInstancedMeshItem() = default;

void GLInstancedMeshItem::created() {
  auto lights = std::move(initial_lights_);
  initial_lights_.clear();
  addLight(lights);
}

// An absent argument leaves its block as it is, so poses and colours can be replaced separately.
// Their row counts are not compared here; paint works out how many colours the draw needs.
void GLInstancedMeshItem::setData(const std::optional<PoseArg>& pose,
                                  const std::optional<cv::Mat>& color) {
  std::scoped_lock lock(_lock);
  if (color) {
    if (auto rows = make_color(*color)) _color->set_data(TypedArray(*rows));
  }
  if (auto rows = _make_pose(pose)) _pose->set_data(TypedArray(*rows));
}

void GLInstancedMeshItem::addData(const std::optional<PoseArg>& pose,
                                  const std::optional<cv::Mat>& color) {
  std::scoped_lock lock(_lock);
  if (color) {
    if (auto rows = make_color(*color)) _color->add_data(TypedArray(*rows));
  }
  if (auto rows = _make_pose(pose)) _pose->add_data(TypedArray(*rows));
}

namespace {

std::optional<PoseArg> pointsAsPoses(const std::optional<TypedArray>& pos) {
  if (!pos) return std::nullopt;
  const std::size_t n = pos->size();
  if (n % 3 != 0) invalidPose();
  // Flattened to one row and then cut into threes, so the input's own shape does not matter: six
  // values in a row give two points. Both steps only make new headers over the same data.
  cv::Mat values = pos->mat().reshape(1, 1);
  return PoseArg(cv::Mat(values.reshape(1, static_cast<int>(n / 3))));
}

}  // namespace

void GLInstancedMeshItem::setData(const std::optional<TypedArray>& pos) {
  setData(pointsAsPoses(pos), std::nullopt);
}

void GLInstancedMeshItem::addData(const std::optional<TypedArray>& pos) {
  addData(pointsAsPoses(pos), std::nullopt);
}

void GLInstancedMeshItem::setOpacity(double opacity) {
  std::scoped_lock lock(_lock);
  if (_color->count() == 0) {
    throw std::logic_error("setOpacity: the item has no colours to change");
  }
  cv::Mat rows;
  // The block is Float16, so this conversion makes a separate Float32 copy to edit, and the stored
  // rows change only through set_data. The alpha is replaced, not multiplied, so repeated calls do
  // not add up.
  _color->data().convertTo(rows, CV_32F);
  rows.col(3).setTo(opacity);
  _color->set_data(TypedArray(rows));
}

cv::Mat GLInstancedMeshItem::poses() const {
  std::scoped_lock lock(_lock);
  // Copied while the lock is held, so a writer that comes later cannot alter the rows the caller
  // received.
  return _pose->data().clone();
}

cv::Mat GLInstancedMeshItem::colors() const {
  std::scoped_lock lock(_lock);
  return _color->data().clone();
}

void GLInstancedMeshItem::setMeshAttributes() {
  // The mesh's buffers at locations 0..2 and its faces, recorded in this
  // item's own vertex array (the mesh's keeps its own bindings).
  VBO& vbo = *_mesh->vbo();
  for (std::size_t i = 0; i < 3; ++i) {
    const GLDataBlock& block = vbo[i];
    // glVertexAttribPointer records whichever buffer is bound to GL_ARRAY_BUFFER at the time of
    // the call, so each block's buffer has to be bound before its pointer is set.
    glcall::BindBuffer(GL_ARRAY_BUFFER, block.buffer_id.value_or(0));
    const auto location = static_cast<GLuint>(i);
    glcall::VertexAttribPointer(location, block.stride(), block.gl_type, GL_FALSE,
                                static_cast<GLsizei>(block.stride() * block.itemsize()),
                                reinterpret_cast<const void*>(block.offset));
    glcall::EnableVertexAttribArray(location);
  }
  // The element buffer binding is part of the vertex array's state, so the caller must have this
  // item's vertex array bound, as initializeGL does.
  glcall::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, _mesh->ebo()->ids().at(0));
}

void GLInstancedMeshItem::initializeGL() {
  shader_ = std::make_unique<Shader>(vertex_shader, light::light_fragment_shader);
  // Comes before setMeshAttributes, which reads the mesh's buffer ids.
  _mesh->initializeGL();
  vao_ = std::make_unique<VAO>();
  auto bound = vao_->scope();
  setMeshAttributes();
  std::scoped_lock lock(_lock);
  vbo_pose = std::make_unique<VBO>(VBO::BlockList{_pose, _color}, true, gl::kDynamicDraw);
  // Poses at locations 3 to 6 advance with every instance. The colour at location 7 follows
  // _color_divisor: 0 steps by vertex, 1 by instance, and 3 keeps one colour for three instances
  // in a row.
  vbo_pose->setAttrPointer({0, 1}, std::vector<IntOrList>{{3, 4, 5, 6}, 7},
                           IntOrList{1, _color_divisor});
}

void GLInstancedMeshItem::updateGL() {
  std::scoped_lock lock(_lock);
  vbo_pose->commit();
}

namespace {

// Normals or texture coordinates with fewer rows than the positions are one
// value for every vertex; full ones are arrays again.
void feedMeshAttributes(const VBO& vbo) {
  const std::size_t n = vbo.count(0);
  for (std::size_t i = 1; i < 3; ++i) {
    const GLDataBlock& block = vbo[i];
    const auto location = static_cast<GLuint>(i);
    const std::size_t rows = block.commited_count();
    if (rows >= n && rows > 0) {
      // An earlier draw may have switched the array off in this same vertex array, so it is
      // enabled again rather than assumed on.
      glcall::EnableVertexAttribArray(location);
      continue;
    }
    float values[4] = {0, 0, 0, 0};
    if (rows > 0) std::copy_n(block.data().ptr<float>(0), block.stride(), values);
    glcall::DisableVertexAttribArray(location);
    // With its array disabled, an attribute takes this constant for every vertex. The constant is
    // context state, not part of the vertex array, so it is set again for each draw; without rows
    // it is all zeros.
    glcall::VertexAttrib4fv(location, values);
  }
}

}  // namespace

void GLInstancedMeshItem::paint(Camera& camera) {
  if (!vbo_pose) throw std::logic_error("The item has no GPU buffers: call initializeGL first");
  ColorChoice color;
  // Taken with the upload: a writer may mark the block's rows again as soon
  // as the lock goes, while the draw uses what was uploaded here.
  std::size_t instances = 0;
  {
    std::scoped_lock lock(_lock);
    if (_pose->used_size() == 0) return;
    vbo_pose->commit();
    // The colour rows are read before the writers come back.
    instances = vbo_pose->count(0);
    // Rounded up so that a last, partly filled group still has its colour: 10 instances with
    // divisor 4 need (10 + 3) / 4 = 3 rows. Divisor 0 needs one row per mesh vertex and also
    // avoids the division.
    const std::size_t needed =
        _color_divisor == 0
            ? _mesh->_vertexes->count()
            : (instances + static_cast<std::size_t>(_color_divisor) - 1) /
                  static_cast<std::size_t>(_color_divisor);
    color = chooseColorRows(*_color, needed, std::nullopt, color_warned_, "GLInstancedMeshItem");
  }
  VBO& mesh_vbo = *_mesh->vbo();
  // Committed before the draw because the counts that feedMeshAttributes reads are those of the
  // committed rows.
  mesh_vbo.commit();
  _mesh->ebo()->commit();
  setupGLState();
  shader_->scoped([&](Shader& s) {
    auto bound = vao_->scope();
    setupLight(s);
    _mesh->getMaterial()->set_uniform(s, "material");
    // Without texture coordinates every vertex would sample the same texel, so texturing is turned
    // off. This has to follow the material's own set_uniform, whose value it overrides.
    if (mesh_vbo.count(2) == 0) s.set_uniform("material.use_texture", false, "bool");
    s.set_uniform("material.disable", color.feed != ColorFeed::None, "bool");
    setLitPassUniforms(s, camera, model_matrix());
    feedMeshAttributes(mesh_vbo);
    applyColorChoice(7, color);
    const std::size_t indices = _mesh->ebo()->size();
    // A mesh with faces draws through its indices; one without takes its vertices in order, three
    // to a triangle.
    if (indices > 0) {
      glcall::DrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(indices), GL_UNSIGNED_INT,
                                    nullptr, static_cast<GLsizei>(instances));
    } else {
      glcall::DrawArraysInstanced(GL_TRIANGLES, 0, static_cast<GLsizei>(mesh_vbo.count(0)),
                                  static_cast<GLsizei>(instances));
    }
  });
}

}  // namespace tavixsdk::vistane::items
