/*
 * Draws a height grid in unlit colours. The grid's vertex and index blocks and the colour block
 * live on the CPU side, where setData changes them; initializeGL builds the GPU buffers over these
 * same shared blocks. Each paint of a non-empty map first commits the blocks, then picks usable
 * colours and draws indexed triangles, so initializeGL has to run before it.
 */
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"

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

const char* const GLColorSurfaceItem::vertex_shader = vertex_color_vertex_shader;
const char* const GLColorSurfaceItem::fragment_shader = vertex_color_fragment_shader;

GLColorSurfaceItem::GLColorSurfaceItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      grid_(options.x_size),
      _colors(std::make_shared<GLDataBlock>(utils::DType::Float16, 4)),
      _opacity(options.opacity) {
  applyGLOptionsArg(*this, options.glOptions);
  setData(options.zmap, options.color, options.opacity);
}

GLColorSurfaceItem::~GLColorSurfaceItem() = default;

void GLColorSurfaceItem::setData(const std::optional<cv::Mat>& zmap,
                                 const std::optional<cv::Mat>& color,
                                 std::optional<double> opacity) {
  if (zmap) grid_.store(grid_.prepare(*zmap));
  // Stored before the colours are handled, so a colour passed in the same call takes the new
  // opacity.
  if (opacity) _opacity = opacity;
  if (color) {
    // A colour image's channels are its components: one row per pixel.
    cv::Mat values = *color;
    // A 480 x 640 image with 3 channels becomes 307200 rows of 3 values. Changing the row count
    // needs a matrix that is continuous in memory.
    if (values.channels() > 1) values = values.reshape(1, static_cast<int>(values.total()));
    // When make_color yields no rows, the previous colours stay.
    if (auto rows = make_color(values, _opacity)) _colors->set_data(TypedArray(*rows));
  }
}

void GLColorSurfaceItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  // Block 0 is the positions and block 1 the colours, matching the shader locations; paint relies
  // on this order in count(0) and applyColorChoice(1, ...). The VAO is bound meanwhile so that it
  // records the attribute setup.
  vbo = std::make_unique<VBO>(VBO::BlockList{grid_.vertexes(), _colors}, true, gl::kDynamicDraw);
  vbo->setAttrPointer({0, 1}, std::vector<IntOrList>{0, 1});
  ebo = std::make_unique<EBO>(grid_.indices());
}

void GLColorSurfaceItem::updateGL() {
  if (!vbo) throw std::logic_error("The surface has no GPU buffers: call initializeGL first");
  vbo->commit();
  ebo->commit();
}

void GLColorSurfaceItem::paint(Camera& camera) {
  if (grid_.shape().first == 0) return;
  updateGL();
  // Colours that fit neither one row nor every vertex would be read past.
  const ColorChoice color =
      chooseColorRows(*_colors, vbo->count(0), std::array<float, 4>{1, 1, 1, 1}, color_warned_,
                      "GLColorSurfaceItem");
  setupGLState();
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    applyColorChoice(1, color);
    setGeometryPassUniforms(s, camera, model_matrix());
    glcall::DrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()), GL_UNSIGNED_INT,
                         nullptr);
  });
}

}  // namespace tavixsdk::vistane::items
