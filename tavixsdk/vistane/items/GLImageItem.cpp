/*
 * Draws one picture as two textured triangles placed directly in normalised device coordinates.
 * setData checks and converts on the calling thread, then hands the pixels to the texture and the
 * rectangle to a snapshot; paint uploads the rectangle only when that snapshot has changed. The
 * vertex block and GL objects are used without a lock, so initializeGL, updateGL and paint belong
 * to one thread, with initializeGL first.
 */
#include "tavixsdk/vistane/items/GLImageItem.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

const char* const GLImageItem::vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec2 iTexCoord;
out vec2 TexCoord;
void main() {
    gl_Position = vec4(iPos, 1.0);
    TexCoord = iTexCoord;
}
)";

const char* const GLImageItem::fragment_shader = R"(
#version 330 core
in vec2 TexCoord;
uniform sampler2D texture1;
out vec4 FragColor;
void main() {
    FragColor = vec4(texture(texture1, TexCoord).rgb, 1.0);
}
)";

namespace {

// The six rows for a rectangle in viewport fractions; u and v never change.
cv::Mat rectRows(double left, double bottom, double width, double height) {
  // Viewport fractions 0..1 map to -1..1, so positions are doubled and shifted while extents are
  // only doubled: left 0.25 and width 0.5 give x from -0.5 to 0.5.
  const double x = left * 2 - 1, y = bottom * 2 - 1, w = width * 2, h = height * 2;
  return (cv::Mat_<float>(6, 5) << x, y, 0, 0, 0,  //
          x + w, y, 0, 1, 0,                       //
          x + w, y + h, 0, 1, 1,                   //
          x + w, y + h, 0, 1, 1,                   //
          x, y + h, 0, 0, 1,                       //
          x, y, 0, 0, 0);
}

// What the texture is given: 8-bit images as they are, and float images in
// 0..1 too; any other image whose largest value exceeds 1 as 8-bit values.
// numpy's plain cast would wrap or leave out-of-range values undefined, so
// values are held to 0..255 first and NaN becomes 0.
cv::Mat textureImage(const cv::Mat& img) {
  if (img.depth() == CV_8U) return img;
  // Without this check the scan below would find no value, and the empty image would be returned
  // as if it were in range.
  if (img.total() == 0) {
    throw std::invalid_argument("zero-size array to reduction operation maximum which has no identity");
  }
  cv::Mat values;
  img.convertTo(values, CV_64F);  // exact for every depth OpenCV has
  const std::size_t n = values.total() * static_cast<std::size_t>(values.channels());
  // The converted matrix is newly allocated and so continuous; one pointer can walk all its
  // elements and channels even when img is a view with gaps between its rows.
  const double* v = values.ptr<double>();
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] > largest) largest = v[i];
  }
  // Written as a negation, though NaN never gets into largest: an image of nothing but NaN leaves
  // it at minus infinity and is returned unchanged.
  if (!(largest > 1)) return img;
  cv::Mat out(img.dims, img.size.p, CV_MAKETYPE(CV_8U, img.channels()));
  auto* o = out.ptr<std::uint8_t>();
  for (std::size_t i = 0; i < n; ++i) {
    // NaN is tested first because casting it to an integer is undefined. Otherwise 12.9 becomes
    // 12, 300.7 becomes 255 and -3 becomes 0.
    o[i] = std::isnan(v[i]) ? 0 : static_cast<std::uint8_t>(std::clamp(std::trunc(v[i]), 0.0, 255.0));
  }
  return out;
}

}  // namespace

GLImageItem::GLImageItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _texture(std::make_unique<Texture2D>(std::nullopt, Texture2D::Params{.flip_y = true})) {
  applyGLOptionsArg(*this, options.glOptions);
  // Has to be stored before setData, which reads the current rectangle through this pointer. Both
  // pairs stay unset, so options with just one of them are still rejected.
  rect_.store(std::make_shared<const ImageRect>(ImageRect{.vert = rectRows(0, 0, 1, 1)}));
  setData({.img = options.img, .left_bottom = options.left_bottom, .width_height = options.width_height});
  _vert_block = std::make_shared<GLDataBlock>(utils::DType::Float32, IntOrList{3, 2},
                                              TypedArray(rect_.load()->vert));
}

GLImageItem::~GLImageItem() = default;

void GLImageItem::setData(const ImageData& data) {
  std::scoped_lock lock(set_mutex_);
  const std::shared_ptr<const ImageRect> current = rect_.load();
  std::shared_ptr<const ImageRect> next;
  if (data.left_bottom || data.width_height) {
    // Checked before the image changes: a rectangle with one pair never set
    // cannot be drawn.
    const auto left_bottom = data.left_bottom ? data.left_bottom : current->left_bottom;
    const auto width_height = data.width_height ? data.width_height : current->width_height;
    if (!left_bottom || !width_height) {
      throw std::invalid_argument("the image rectangle needs both left_bottom and width_height");
    }
    next = std::make_shared<const ImageRect>(ImageRect{
        left_bottom, width_height,
        rectRows((*left_bottom)[0], (*left_bottom)[1], (*width_height)[0], (*width_height)[1])});
  }
  // The image goes first because its conversion or the texture may throw; the rectangle is
  // published only after that, so a rejected image leaves the old rectangle in place.
  if (data.img) _texture->setTexture(textureImage(*data.img));
  if (next) rect_.store(std::move(next));
}

void GLImageItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  // The buffer starts with the rectangle current now.
  uploaded_ = rect_.load();
  _vert_block->set_data(TypedArray(uploaded_->vert));
  vbo = std::make_unique<VBO>(VBO::BlockList{_vert_block}, false, gl::kStaticDraw);
  vbo->setAttrPointer(0, std::vector<IntOrList>{IntOrList{0, 1}});
}

void GLImageItem::updateGL() {
  const std::shared_ptr<const ImageRect> rect = rect_.load();
  // Comparing pointers is enough: a changed rectangle is a new object, and uploaded_ keeps the old
  // one alive, so its address cannot be reused for a new one.
  if (rect != uploaded_) {
    _vert_block->set_data(TypedArray(rect->vert));
    uploaded_ = rect;
  }
  vbo->commit();
}

void GLImageItem::paint(Camera& camera) {
  (void)camera;
  if (!_texture->img()) return;
  updateGL();
  setupGLState();
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    s.set_uniform("texture1", _texture->bindTexUnit(), "sampler2D");
    glcall::DrawArrays(GL_TRIANGLES, 0, 6);
  });
}

}  // namespace tavixsdk::vistane::items
