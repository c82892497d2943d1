/*
 * Keeps a polyline as two CPU-side row blocks, positions and colours, which a single buffer object
 * uploads and one line strip draws. The constructor only stores the settings; `created` sends them
 * through `setData` once the item is shared, so a marker receives the first points the same way as
 * later ones. Writers change the blocks under `_lock`, and `paint` takes that lock to upload and
 * count rows, then draws without it. `initializeGL` has to run before `updateGL` or `paint`.
 */
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

#include <algorithm>
#include <stdexcept>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/itemColors.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

PointMarker::~PointMarker() = default;

void applyGLOptionsArg(GLGraphicsItem& item, const GLOptionsArg& opts) {
  if (const auto* preset = std::get_if<std::string>(&opts)) {
    item.setGLOptions(std::string_view(*preset));
  } else {
    item.setGLOptions(std::get<GLOptionMap>(opts));
  }
}

// The unlit per-vertex colour program the colour surface and the 3D grid use.
const char* const GLLinePlotItem::vertex_shader = vertex_color_vertex_shader;
const char* const GLLinePlotItem::fragment_shader = vertex_color_fragment_shader;

GLLinePlotItem::GLLinePlotItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _lineWidth(options.lineWidth),
      _lineStipple(options.lineStipple),
      _verts(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)),
      _color(std::make_shared<GLDataBlock>(utils::DType::Float16, 4)),
      _marker_plot(std::move(options.marker)),
      initial_pos_(std::move(options.pos)),
      initial_color_(std::move(options.color)) {
  applyGLOptionsArg(*this, options.glOptions);
  // Checked here so that the same cast in `created` cannot yield null. A null marker is accepted
  // and means no marker.
  if (_marker_plot && !std::dynamic_pointer_cast<GLGraphicsItem>(_marker_plot)) {
    throw std::invalid_argument("the marker is not a scene item");
  }
}

// Defined where `Shader` is a complete type, which destroying the `unique_ptr` to it requires.
GLLinePlotItem::~GLLinePlotItem() = default;

void GLLinePlotItem::created() {
  // The marker hangs under the line, so the line must be shared first.
  if (_marker_plot) {
    std::dynamic_pointer_cast<GLGraphicsItem>(_marker_plot)->setParentItem(shared_from_this());
  }
  auto pos = std::move(initial_pos_);
  auto color = std::move(initial_color_);
  // A moved-from optional still holds a value, so the reset is what really empties it.
  initial_pos_.reset();
  initial_color_.reset();
  setData(pos, color);
}

void GLLinePlotItem::setData(const std::optional<TypedArray>& pos,
                             const std::optional<TypedArray>& color) {
  std::scoped_lock lock(_lock);
  _verts->set_data(pos);
  _color->set_data(color);
  // Runs last, so rows refused by either block never reach the marker. `_lock` is held during the
  // call and is not recursive: a marker that called back into this line's locking methods would
  // deadlock.
  if (_marker_plot) _marker_plot->setData(pos);
}

void GLLinePlotItem::addData(const std::optional<TypedArray>& pos,
                             const std::optional<TypedArray>& color) {
  std::scoped_lock lock(_lock);
  _verts->add_data(pos);
  if (color) {
    // A flat sequence is one colour; rows are several.
    cv::Mat values = color->mat();
    // A 4 x 1 column {1, 0, 0, 1} becomes one 1 x 4 row here, while a 5 x 4 array fails the test
    // and stays five colours.
    if (values.dims <= 2 && (values.cols == 1 || values.rows == 1) && values.channels() == 1) {
      values = values.reshape(1, 1);
    }
    if (auto rows = make_color(values)) _color->add_data(TypedArray(*rows));
  }
  if (_marker_plot) _marker_plot->addData(pos);
}

void GLLinePlotItem::updateGL() {
  std::scoped_lock lock(_lock);
  vbo->commit();
}

cv::Mat GLLinePlotItem::points() const {
  std::scoped_lock lock(_lock);
  return _verts->data();
}

cv::Mat GLLinePlotItem::colors() const {
  std::scoped_lock lock(_lock);
  return _color->data();
}

void GLLinePlotItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  std::scoped_lock lock(_lock);
  // The list order fixes the block numbers: 0 for positions, 1 for colours. `paint` relies on them
  // in `count(0)` and `count(1)`, and the next call ties them to the shader's locations 0 and 1.
  // The vertex array must be bound by then, as it records the attribute pointers.
  vbo = std::make_unique<VBO>(VBO::BlockList{_verts, _color}, true, gl::kDynamicDraw);
  vbo->setAttrPointer({0, 1}, std::vector<IntOrList>{0, 1});
}

void GLLinePlotItem::paint(Camera& camera) {
  if (!vbo) throw std::logic_error("The line has no GPU buffers: call initializeGL first");
  std::size_t points = 0;
  {
    // Writers may run on other threads: the emptiness test, the upload and
    // the uploaded count are read together.
    std::scoped_lock lock(_lock);
    if (vbo->size(0) == 0) return;
    vbo->commit();
    points = vbo->count(0);
    // A colour array shorter than the points would be read past its end;
    // only the points that have a colour are drawn.
    const std::size_t colors = vbo->count(1);
    // One colour row serves the whole line and sets no limit. With 10 points, 6 colours give 6
    // vertices (five segments), 1 colour gives all 10, and no colours give 0, which returns below
    // before any GL state changes.
    if (colors != 1) points = std::min(points, colors);
  }
  if (points == 0) return;
  setupGLState();
  glcall::LineWidth(static_cast<GLfloat>(_lineWidth));
  if (_lineStipple) {
    glcall::Enable(GL_LINE_STIPPLE);
    // With factor 1 each pattern bit covers one fragment, lowest bit first: 0x00FF draws eight and
    // skips eight.
    glcall::LineStipple(1, static_cast<GLushort>(*_lineStipple));
  }
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    s.set_uniform("view", camera.get_view_matrix().glData(), "mat4");
    s.set_uniform("proj", camera.get_proj_matrix().glData(), "mat4");
    s.set_uniform("model", model_matrix().glData(), "mat4");
    glcall::DrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(points));
  });
  if (_lineStipple) glcall::Disable(GL_LINE_STIPPLE);
}

}  // namespace tavixsdk::vistane::items
