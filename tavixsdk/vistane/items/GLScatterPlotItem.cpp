/*
 * Keeps a point cloud as two CPU-side row blocks, positions and colours, which share one vertex
 * buffer. setData touches only these blocks, so it can run before any GL object exists;
 * initializeGL then builds the program, the vertex array and the buffer, and paint commits pending
 * rows before it draws. paint throws if initializeGL has not run. The colour source is chosen anew
 * in each frame, because the number of colour rows need not match the number of points.
 */
#include "tavixsdk/vistane/items/GLScatterPlotItem.h"

#include <array>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/itemColors.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// With auto_size a point at or behind the camera's plane (clip z <= 0)
// would get a negative, infinite or NaN size: the depth is floored and the
// size kept within what the context can draw.
const char* const GLScatterPlotItem::vertex_shader = R"(#version 330 core
uniform float size;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
uniform bool auto_size;
uniform float max_point_size;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec4 iColor;
out vec4 oColor;
void main() {
    gl_Position = proj * view * model * vec4(iPos, 1.0);
    float pixels;
    if (auto_size) {
        float d = max(gl_Position.z / 1.0, 1e-6);
        pixels = 100.0 * size / d;
    } else {
        pixels = 10.0 * size;
    }
    gl_PointSize = clamp(pixels, 0.0, max_point_size);
    oColor = iColor;
}
)";

const char* const GLScatterPlotItem::fragment_shader = R"(#version 330 core
in vec4 oColor;
out vec4 FragColor;
void main() {
    FragColor = oColor;
}
)";

GLScatterPlotItem::GLScatterPlotItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _color(std::make_shared<GLDataBlock>(utils::DType::Float32, 4)),
      _pos(std::make_shared<GLDataBlock>(utils::DType::Float16, 3)),
      _auto_size(options.auto_size) {
  applyGLOptionsArg(*this, options.glOptions);
  setData(options.pos, options.color, options.size);
}

GLScatterPlotItem::~GLScatterPlotItem() = default;

void GLScatterPlotItem::setData(const std::optional<TypedArray>& pos,
                                const std::optional<cv::Mat>& color, std::optional<float> size) {
  _pos->set_data(pos);
  if (color) {
    if (auto rows = make_color(*color)) _color->set_data(TypedArray(*rows));
  }
  if (size) _size = *size;
}

void GLScatterPlotItem::updateGL() { vbo->commit(); }

void GLScatterPlotItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  GLint range[2] = {1, 1};
  // The upper end of the range becomes the shader's size limit. The array starts as {1, 1}, so a
  // query that writes nothing still leaves a limit of 1 pixel.
  glcall::GetIntegerv(GL_POINT_SIZE_RANGE, range);
  max_point_size_ = static_cast<float>(range[1]);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  // The list order numbers the blocks: 0 is positions, 1 is colours. The attribute setup below and
  // the size(0) and count(0) calls in paint rely on it.
  vbo = std::make_unique<VBO>(VBO::BlockList{_pos, _color}, true, gl::kDynamicDraw);
  vbo->setAttrPointer({0, 1}, std::vector<IntOrList>{0, 1});
}

void GLScatterPlotItem::paint(Camera& camera) {
  if (!vbo) throw std::logic_error("The scatter has no GPU buffers: call initializeGL first");
  if (vbo->size(0) == 0) return;
  updateGL();
  // Read after the commit; the same count drives the colour choice and the draw call.
  const auto points = static_cast<GLsizei>(vbo->count(0));
  const ColorChoice color = chooseColorRows(*_color, static_cast<std::size_t>(points),
                                            std::array<float, 4>{1, 1, 1, 1}, color_warned_,
                                            "GLScatterPlotItem");
  setupGLState();
  // Without this state GL ignores the gl_PointSize written by the vertex shader.
  glcall::Enable(GL_VERTEX_PROGRAM_POINT_SIZE);
  glcall::Enable(GL_POINT_SMOOTH);
  glcall::Hint(GL_POINT_SMOOTH_HINT, GL_NICEST);
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    applyColorChoice(1, color);
    // A size of 2 gives 20 pixels at any depth, or with auto_size at clip z 50 it gives 100 x 2 /
    // 50 = 4 pixels; both are capped by max_point_size.
    s.set_uniform("size", _size, "float");
    s.set_uniform("view", camera.get_view_matrix().glData(), "mat4");
    s.set_uniform("proj", camera.get_proj_matrix().glData(), "mat4");
    s.set_uniform("model", model_matrix().glData(), "mat4");
    s.set_uniform("auto_size", _auto_size, "bool");
    s.set_uniform("max_point_size", max_point_size_, "float");
    glcall::DrawArrays(GL_POINTS, 0, points);
  });
}

}  // namespace tavixsdk::vistane::items
