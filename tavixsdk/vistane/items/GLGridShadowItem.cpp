/*
 * Builds the border strip's vertex rows on the CPU at construction, gives them a program, vertex
 * array and buffers of their own in initializeGL, and draws them ahead of the plane and lines that
 * the base class supplies. initializeGL has to run before paint, which uses the objects made there
 * without checking them. The strip takes no part in paintWithShader, so a pass with the caller's
 * program gets the plane alone.
 */
#include "tavixsdk/vistane/items/GLGridShadowItem.h"

#include <stdexcept>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items::GLGridShadowItem {

namespace glcall = vistane::detail::glcall;

const char* const vertex_shader = GridItemBase::vertex_shader;

const char* const shadow_vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 pos;
layout (location = 1) in vec4 color;
uniform mat4 model, view, proj;
out vec4 oColor;
void main() {
    gl_Position = proj * view * model * vec4(pos, 1.0);
    oColor = color;
}
)";

const char* const shadow_fragment_shader = R"(
#version 330 core
in vec4 oColor;
out vec4 FragColor;
void main() {
    FragColor = oColor;
}
)";

std::pair<cv::Mat, cv::Mat> make_shadow_data(std::span<const double> size, double width, double z) {
  items::detail::requirePair(size);
  const double hx = size[0] / 2.0, hy = size[1] / 2.0;
  const double ox = hx + width, oy = hy + width;
  // For size {4, 2} and width 0.5 the first two rows are (-2, -1) and (-2.5, -1.5). The last pair
  // repeats the first to close the frame: ten rows make eight triangles, two a side.
  const double v[10][3] = {{-hx, -hy, z}, {-ox, -oy, z}, {hx, -hy, z}, {ox, -oy, z},
                           {hx, hy, z},   {ox, oy, z},   {-hx, hy, z}, {-ox, oy, z},
                           {-hx, -hy, z}, {-ox, -oy, z}};
  cv::Mat vertices(10, 3, CV_32F), colors(10, 4, CV_32F, cv::Scalar(0));
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 3; ++c) vertices.at<float>(r, c) = static_cast<float>(v[r][c]);
    colors.at<float>(r, 3) = r % 2 == 0 ? 0.5f : 0.0f;
  }
  return {vertices, colors};
}

GLGridItem::GLGridItem(Passkey key, Options options, double shadowWidth)
    : GridItemBase(key, options) {
  auto [vertices, colors] = make_shadow_data(options.size, shadowWidth);
  _shadow_vert = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(vertices));
  _shadow_color = std::make_shared<GLDataBlock>(utils::DType::Float32, 4, TypedArray(colors));
}

void GLGridItem::initializeGL() {
  initializeGridGL();
  shadow_shader = std::make_unique<Shader>(shadow_vertex_shader, shadow_fragment_shader);
  vao1 = std::make_unique<VAO>();
  auto bound = vao1->scope();
  vbo2 = std::make_unique<VBO>(VBO::BlockList{_shadow_vert, _shadow_color}, false);
  vbo2->setAttrPointer({0, 1}, std::vector<IntOrList>{0, 1});
}

void GLGridItem::paint(Camera& camera) {
  setupGLState();
  shadow_shader->scoped([&](Shader& s) {
    auto bound = vao1->scope();
    // Set here because the item's options may have left either one off; without blending the whole
    // strip would come out solid black, since only its alpha varies.
    glcall::Enable(GL_BLEND);
    glcall::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glcall::Enable(GL_DEPTH_TEST);
    setGeometryPassUniforms(s, camera, model_matrix());
    glcall::DrawArrays(GL_TRIANGLE_STRIP, 0, static_cast<GLsizei>(_shadow_vert->count()));
    glcall::Disable(GL_BLEND);
  });
  glcall::LineWidth(static_cast<GLfloat>(lineWidth()));
  paintPlaneAndLines(camera);
}

void GLGridItem::paintWithShader(Camera& camera, Shader& shader, const utils::ValueDict& kwargs) {
  std::optional<int> label;
  // The label is looked up only when the plane will be drawn, so without render_shadow an unset
  // select_label is no error.
  if (renderShadow() && kwargs.contains("select")) {
    if (!select_label) throw std::logic_error("the item has no select_label");
    label = select_label;
  }
  paintPlane(camera, shader, label);
}

}  // namespace tavixsdk::vistane::items::GLGridShadowItem
