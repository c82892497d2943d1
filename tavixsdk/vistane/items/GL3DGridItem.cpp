#include "tavixsdk/vistane/items/GL3DGridItem.h"

#include <array>
#include <stdexcept>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/itemColors.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

const char* const GL3DGridItem::vertex_shader = vertex_color_vertex_shader;
const char* const GL3DGridItem::fragment_shader = vertex_color_fragment_shader;

GL3DGridItem::GL3DGridItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _show_edge(options.show_edge),
      _lineWidth(options.lineWidth),
      _verts(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)),
      _colors(std::make_shared<GLDataBlock>(utils::DType::Float16, 4)),
      _inds(std::make_shared<GLDataBlock>(utils::DType::UInt32, 1)) {
  applyGLOptionsArg(*this, options.glOptions);
  setData(options.grid, options.color);
}

GL3DGridItem::~GL3DGridItem() = default;

void GL3DGridItem::setData(const std::optional<cv::Mat>& grid, const std::optional<cv::Mat>& color) {
  std::scoped_lock lock(_lock);
  if (grid) {
    // grid3d refuses anything but H x W x 3 before a block changes. The
    // quads are keyed on the shape: a 4 x 3 lattice after a 3 x 4 one has
    // the same number of points but other cells.
    const MeshArrays lattice = grid3d(*grid);
    const std::pair<int, int> shape =
        grid->dims == 2 ? std::pair{grid->rows, grid->cols} : std::pair{grid->size[0], grid->size[1]};
    _verts->set_data(TypedArray(lattice.verts));
    if (shape != shape_) {
      _inds->set_data(TypedArray(lattice.faces.reshape(1, static_cast<int>(lattice.faces.total())),
                                 utils::DType::UInt32));
      shape_ = shape;
    }
  }
  if (color) {
    // One colour per point: the last axis (channels, or the last dimension)
    // holds the components, the others are flattened in the points' order.
    cv::Mat values = color->isContinuous() ? *color : color->clone();
    if (values.channels() > 1) {
      values = values.reshape(1, static_cast<int>(values.total()));
    } else if (values.dims > 2) {
      const int last = values.size[values.dims - 1];
      values = cv::Mat(static_cast<int>(values.total()) / last, last, values.type(), values.data);
    }
    if (auto rows = make_color(values)) _colors->set_data(TypedArray(*rows));
  }
}

cv::Mat GL3DGridItem::points() const {
  std::scoped_lock lock(_lock);
  return _verts->data();
}
cv::Mat GL3DGridItem::colors() const {
  std::scoped_lock lock(_lock);
  return _colors->data();
}
cv::Mat GL3DGridItem::quads() const {
  std::scoped_lock lock(_lock);
  return _inds->data();
}
std::pair<int, int> GL3DGridItem::shape() const {
  std::scoped_lock lock(_lock);
  return shape_;
}
bool GL3DGridItem::quadsPending() const {
  std::scoped_lock lock(_lock);
  return _inds->pending();
}
bool GL3DGridItem::lockFree() {
  if (!_lock.try_lock()) return false;
  _lock.unlock();
  return true;
}

void GL3DGridItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  // The buffers upload the blocks as they are made: no setData may be
  // halfway through them.
  std::scoped_lock lock(_lock);
  vbo = std::make_unique<VBO>(VBO::BlockList{_verts, _colors}, true, gl::kDynamicDraw);
  vbo->setAttrPointer({0, 1}, std::vector<IntOrList>{0, 1});
  ebo = std::make_unique<EBO>(_inds);
}

void GL3DGridItem::updateGL() {
  if (!vbo) throw std::logic_error("The grid has no GPU buffers: call initializeGL first");
  std::scoped_lock lock(_lock);
  vbo->commit();
  ebo->commit();
}

void GL3DGridItem::paint(Camera& camera) {
  if (!vbo) throw std::logic_error("The grid has no GPU buffers: call initializeGL first");
  ColorChoice color;
  GLsizei count = 0;
  {
    // The emptiness test, the upload, the count and the colour rows are
    // read together, so one frame draws one lattice.
    std::scoped_lock lock(_lock);
    if (vbo->size(0) == 0) return;
    vbo->commit();
    ebo->commit();
    count = static_cast<GLsizei>(ebo->size());
    color = chooseColorRows(*_colors, vbo->count(0), std::array<float, 4>{1, 1, 1, 1},
                            color_warned_, "GL3DGridItem");
  }
  setupGLState();
  glcall::LineWidth(static_cast<GLfloat>(_lineWidth));
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    setGeometryPassUniforms(s, camera, model_matrix());
    applyColorChoice(1, color);
    glcall::DrawElements(GL_QUADS, count, GL_UNSIGNED_INT, nullptr);
    if (_show_edge) {
      EdgeOverlayState overlay(1, nullptr);
      glcall::DrawElements(GL_QUADS, count, GL_UNSIGNED_INT, nullptr);
    }
  });
}

}  // namespace tavixsdk::vistane::items
