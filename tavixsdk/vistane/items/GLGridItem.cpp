/*
 * Draws a flat grid: a filled, lit rectangle with lines over it. One vertex block holds four plane
 * corners followed by the line ends from make_grid_data, and the draw calls rely on that split at
 * row 4. Construction checks the settings and builds the block, created adds the lights once the
 * item is shared, and initializeGridGL makes the GPU objects that painting needs. Colours are held
 * as immutable matrices behind swapped pointers, so a setter can replace one while a frame is
 * being drawn.
 */
#include "tavixsdk/vistane/items/GLGridItem.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

void detail::requirePair(std::span<const double> values) {
  // The messages follow Python's wording for unpacking into two names.
  if (values.size() > 2) throw std::invalid_argument("too many values to unpack (expected 2)");
  if (values.size() < 2) {
    throw std::invalid_argument("not enough values to unpack (expected 2, got " +
                                std::to_string(values.size()) + ")");
  }
}

namespace {

using detail::requirePair;

// The count numpy's arange gives for [start, stop) in steps of `step`, or
// nothing when the range is empty. Checked before the positions are made.
long long arangeCount(double start, double stop, double step, const char* axis) {
  const double n = std::ceil((stop - start) / step);
  // The negated comparison also rejects NaN. A spacing whose sign is opposite to the size gives a
  // count below 1 and ends here too.
  if (!(n >= 1)) throw std::invalid_argument(std::string("no grid positions along ") + axis);
  // Four rows for each position of both axes must fit an int (cv::Mat rows).
  if (n > std::numeric_limits<int>::max() / 8) throw std::invalid_argument("too many grid lines");
  return static_cast<long long>(n);
}

// numpy's float32 arange: the first two values rounded from double, every
// later one start + i * (second - first) in float32.
std::vector<float> arangeF32(double start, double step, long long n) {
  std::vector<float> out(static_cast<std::size_t>(n));
  const float first = static_cast<float>(start);
  out[0] = first;
  if (n > 1) {
    out[1] = static_cast<float>(start + step);
    // The step is the difference of the two rounded values, not the rounded step, so later
    // positions can differ slightly from start + i * step in double.
    const float delta = out[1] - first;
    for (long long i = 2; i < n; ++i) out[i] = first + static_cast<float>(i) * delta;
  }
  return out;
}

cv::Mat colorRows(const std::vector<double>& color) {
  // make_color gives no rows for an empty colour. The setters call this before storing, so a
  // rejected colour leaves the old one in place.
  std::optional<cv::Mat> rows = make_color(color);
  if (!rows) throw std::invalid_argument("empty colour");
  return *rows;
}

std::vector<float> firstRowF32(const cv::Mat& rows) {
  cv::Mat f;
  // The grid has one colour for the plane and one for the lines, so rows after the first are not
  // used. The uniforms take float32, whatever type make_color returned.
  rows.row(0).convertTo(f, CV_32F);
  return std::vector<float>(f.begin<float>(), f.end<float>());
}

}  // namespace

cv::Mat make_grid_data(std::span<const double> size, std::span<const double> spacing) {
  // Both lengths are checked before the second elements are read below.
  requirePair(size);
  requirePair(spacing);
  for (const double v : {size[0], size[1], spacing[0], spacing[1]}) {
    // A zero spacing would be a division by zero in arangeCount.
    if (!std::isfinite(v) || v == 0) {
      throw std::invalid_argument("size and spacing must be finite and not 0");
    }
  }
  const double x = size[0], y = size[1], dx = spacing[0], dy = spacing[1];
  // The stop lies a thousandth of a step past the edge so that the line on the edge is included.
  // For x = 10 and dx = 1 the count is ceil(10.001) = 11, from -5 to 5; stopping at 5 exactly
  // would give 10.
  const long long nx = arangeCount(-x / 2.0, x / 2.0 + dx * 0.001, dx, "x");
  const long long ny = arangeCount(-y / 2.0, y / 2.0 + dy * 0.001, dy, "y");
  const std::vector<float> xs = arangeF32(-x / 2.0, dx, nx);
  const std::vector<float> ys = arangeF32(-y / 2.0, dy, ny);

  // Two end points per line: 11 positions on each axis give 44 rows. The z column keeps its
  // initial 0.
  cv::Mat out(static_cast<int>(2 * nx + 2 * ny), 3, CV_32F, cv::Scalar(0));
  int r = 0;
  // Lines end at the other axis's first and last positions, not at half the size. With size 10 and
  // spacing 3 the positions are -5, -2, 1 and 4, so crossing lines run from -5 to 4.
  for (const float xv : xs) {
    out.at<float>(r, 0) = xv;
    out.at<float>(r++, 1) = ys.front();
    out.at<float>(r, 0) = xv;
    out.at<float>(r++, 1) = ys.back();
  }
  for (const float yv : ys) {
    out.at<float>(r, 0) = xs.front();
    out.at<float>(r++, 1) = yv;
    out.at<float>(r, 0) = xs.back();
    out.at<float>(r++, 1) = yv;
  }
  return out;
}

const char* const GridItemBase::vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
uniform vec4 aColor;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoords;
out vec4 oColor;
void main() {
    FragPos = vec3(model * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * vec3(0.0, 0.0, -1.0));
    oColor = aColor;
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

GridItemBase::GridItemBase(Passkey key, const GridOptions& options)
    : GLGraphicsItem(key),
      _lineWidth(options.lineWidth),
      _render_shadow(options.render_shadow),
      initial_lights_(options.lights) {
  // Everything that can fail runs before the factory attaches the item.
  color_.store(std::make_shared<const cv::Mat>(colorRows(options.color)));
  line_color_.store(std::make_shared<const cv::Mat>(colorRows(options.lineColor)));
  applyGLOptionsArg(*this, options.glOptions);
  requirePair(options.size);
  const cv::Mat lines = make_grid_data(options.size, options.spacing);
  const float hx = static_cast<float>(options.size[0] / 2.0);
  const float hy = static_cast<float>(options.size[1] / 2.0);
  // Ordered for a triangle strip: corners 0, 1, 2 and 1, 2, 3 share a diagonal and together fill
  // the rectangle.
  cv::Mat corners = (cv::Mat_<float>(4, 3) << -hx, -hy, 0, -hx, hy, 0, hx, -hy, 0, hx, hy, 0);
  cv::Mat rows;
  cv::vconcat(corners, lines, rows);
  _vert = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(rows));
  // The geometry lies in the local xy plane. This turn lays it in the xz plane and takes the
  // shader's fixed normal (0, 0, -1) to +y.
  rotate(90, 1, 0, 0);
}

GridItemBase::~GridItemBase() = default;

void GridItemBase::created() {
  // Placed at depth 0 among the parent's children, then drawn before the
  // items of the default depth; the lights need the shared item.
  setDepthValue(-1);
  auto lights = std::move(initial_lights_);
  initial_lights_.clear();
  addLight(lights);
}

// Builds a new matrix and swaps the pointer instead of writing into the old one; a frame that has
// already loaded the old colour keeps it alive through its own shared pointer.
void GridItemBase::setColor(const std::vector<double>& color) {
  color_.store(std::make_shared<const cv::Mat>(colorRows(color)));
}

void GridItemBase::setLineColor(const std::vector<double>& color) {
  line_color_.store(std::make_shared<const cv::Mat>(colorRows(color)));
}

void GridItemBase::initializeGridGL() {
  shader = std::make_unique<Shader>(vertex_shader, light::light_fragment_shader);
  vao = std::make_unique<VAO>();
  // The VAO must be bound while the attribute is set, because it records that setup for the later
  // draws. Position is the sole attribute; the normal is a constant in the shader.
  auto bound = vao->scope();
  vbo1 = std::make_unique<VBO>(_vert, false);
  vbo1->setAttrPointer(0, 0);
}

void GridItemBase::paintPlaneAndLines(Camera& camera) {
  // One colour pair per frame, whatever a setter does meanwhile.
  const std::vector<float> plane = firstRowF32(*color_.load());
  const std::vector<float> lines = firstRowF32(*line_color_.load());
  shader->scoped([&](Shader& s) {
    auto bound = vao->scope();
    setupLight(s);
    setLitPassUniforms(s, camera, model_matrix());
    s.set_uniform("material.disable", true, "bool");
    s.set_uniform("material.shininess", 32, "float");
    s.set_uniform("aColor", plane, "vec4");
    glcall::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glcall::Disable(GL_BLEND);
    // The lines lie in the plane just drawn, so a depth test would make them flicker against it.
    // Without the test they cover whatever is already on screen, which is why created gives the
    // grid depth -1 to have it drawn early.
    glcall::Disable(GL_DEPTH_TEST);
    s.set_uniform("aColor", lines, "vec4");
    // Skips the four corners: an 11 by 11 grid has 48 rows, leaving 44 vertices, or 22 lines.
    glcall::DrawArrays(GL_LINES, 4, static_cast<GLsizei>(_vert->count() - 4));
    glcall::Enable(GL_DEPTH_TEST);
    glcall::Enable(GL_BLEND);
  });
}

// Draws the plane without its lines, using the caller's program in place of the item's own. That
// program has to read positions from attribute 0, the one location the VAO sets up. The label
// uniform is set just when a label is given, so programs without one can be used.
void GridItemBase::paintPlane(Camera& camera, Shader& program, std::optional<int> label) {
  if (!_render_shadow) return;
  setupGLState();
  program.scoped([&](Shader& s) {
    auto bound = vao->scope();
    if (label) s.set_uniform("label", *label, "int");
    setGeometryPassUniforms(s, camera, model_matrix());
    glcall::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  });
}

GLGridItem::GLGridItem(Passkey key, Options options) : GridItemBase(key, options) {}

void GLGridItem::initializeGL() { initializeGridGL(); }

void GLGridItem::paint(Camera& camera) {
  setupGLState();
  glcall::LineWidth(static_cast<GLfloat>(lineWidth()));
  paintPlaneAndLines(camera);
}

// The extra values are ignored and no label is passed on.
void GLGridItem::paintWithShader(Camera& camera, Shader& shader, const utils::ValueDict&) {
  paintPlane(camera, shader, std::nullopt);
}

}  // namespace tavixsdk::vistane::items
