/*
 * Draws many arrows in two ways: as line shafts with instanced cone tips, and as solid meshes held
 * by two instanced child items. In the first, setData and addData turn start and end points into
 * rows of matching blocks under a lock, paint uploads them, and two shader programs read the same
 * vertex array. In the second, setData derives one matrix set for tips and another for shafts and
 * passes them to the children. Both take point arrays through the same flattening to rows of three
 * floats and get their placement from direction_matrixs.
 */
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"

#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/itemColors.h"
#include "tavixsdk/vistane/items/shader.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

// Runs once per arrow and projects both ends, passing the far one on to the geometry stage. The
// V_OUT block must match the one declared there, or the program does not link.
const char* const GLArrowPlotItem::vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
layout (location = 0) in vec3 stPos;
layout (location = 1) in vec3 endPos;
layout (location = 2) in vec4 aColor;
out V_OUT {
    vec4 endPos;
    vec4 color;
} v_out;
void main() {
    mat4 matrix = proj * view * model;
    gl_Position = matrix * vec4(stPos, 1.0);
    v_out.endPos = matrix * vec4(endPos, 1.0);
    v_out.color = aColor;
}
)";

// GLSL builds a mat4 from columns, so each stored row of four floats becomes a column and the
// fourth row is the translation. The colour is darkened a little with alpha kept: (1, 0.5, 0, 1)
// becomes (0.9, 0.45, 0, 1).
const char* const GLArrowPlotItem::vertex_shader_cone = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
layout (location = 7) in vec3 iPos;
layout (location = 2) in vec4 aColor;
layout (location = 3) in vec4 row1;
layout (location = 4) in vec4 row2;
layout (location = 5) in vec4 row3;
layout (location = 6) in vec4 row4;
out vec4 oColor;
void main() {
    mat4 transform = mat4(row1, row2, row3, row4);
    gl_Position = proj * view * model * transform * vec4(iPos, 1.0);
    oColor = aColor * vec4(0.9, 0.9, 0.9, 1.0);
}
)";

// Expands one point into a two-vertex line. Both positions arrive already in clip space, so no
// matrix is applied here.
const char* const GLArrowPlotItem::geometry_shader = R"(
#version 330 core
layout (points) in;
layout (line_strip, max_vertices = 2) out;
in V_OUT {
    vec4 endPos;
    vec4 color;
} gs_in[];
out vec4 oColor;
void main() {
    oColor = gs_in[0].color;
    gl_Position = gl_in[0].gl_Position;
    EmitVertex();
    oColor = gs_in[0].color;
    gl_Position = gs_in[0].endPos;
    EmitVertex();
    EndPrimitive();
}
)";

// Shared by both programs, so the geometry stage and the cone's vertex stage must both write an
// output called oColor.
const char* const GLArrowPlotItem::fragment_shader = R"(
#version 330 core
in vec4 oColor;
out vec4 fragColor;
void main() {
    fragColor = oColor;
}
)";

namespace {

// Rows of 3 a point array makes, checked the way the blocks check them.
std::size_t pointRows(const cv::Mat& points) {
  // Channels count as numbers, so a 2 x 3 Mat and a 1 x 2 Mat of three channels both hold 6 and
  // give 2 rows; 7 numbers are refused.
  const std::size_t n = points.total() * static_cast<std::size_t>(points.channels());
  if (n % 3 != 0) {
    throw std::invalid_argument(fmt::format("cannot reshape array of size {} into shape (3)", n));
  }
  return n / 3;
}

// Flattens to a single row, converts to float, then cuts into rows of three. The conversion writes
// into a new Mat, so the result does not share the caller's data.
cv::Mat asRows3(const cv::Mat& points) {
  if (pointRows(points) == 0) return cv::Mat(0, 3, CV_32F);
  cv::Mat values;
  points.reshape(1, 1).convertTo(values, CV_32F);
  return values.reshape(1, static_cast<int>(pointRows(points)));
}

void sameSize(std::size_t starts, std::size_t ends) {
  if (starts != ends) throw std::invalid_argument("start_pos and end_pos must have the same size");
}

}  // namespace

GLArrowPlotItem::GLArrowPlotItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      _width(options.width),
      _st_pos(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)),
      _ed_pos(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)),
      _color(std::make_shared<GLDataBlock>(utils::DType::Float16, 4)),
      _transform(std::make_shared<GLDataBlock>(utils::DType::Float32, IntOrList{4, 4, 4, 4})) {
  applyGLOptionsArg(*this, options.glOptions);
  // Has to run before the two entries are indexed below.
  if (options.tip_size.size() < 2) {
    throw std::invalid_argument("tip_size needs two numbers (radius and height)");
  }
  // Radius and height are multiples of the line width: a tip size of (2, 3) with width 4 gives a
  // cone of radius 8 and height 12.
  MeshArrays tip = cone(options.tip_size[0] * _width, options.tip_size[1] * _width);
  cv::Mat verts;
  tip.verts.convertTo(verts, CV_32F);
  // Shifts the cone along its own z axis before any arrow's transform applies, so the offset
  // follows the direction of the arrow.
  verts.col(2) += static_cast<float>(options.tip_pos);
  _cone_vert = std::make_shared<GLDataBlock>(std::nullopt, 3, TypedArray(verts));
  _cone_ind = std::make_shared<GLDataBlock>(utils::DType::UInt32, 1,
                                            TypedArray(tip.faces, utils::DType::UInt32));
  // Comes last because it writes to the blocks made above.
  setData(options.start_pos, options.end_pos, options.color);
}

GLArrowPlotItem::~GLArrowPlotItem() = default;

// Replaces what is given and keeps the rest. Transforms depend on both ends, so giving one side
// recomputes them against the stored other side.
void GLArrowPlotItem::setData(const std::optional<cv::Mat>& start_pos,
                              const std::optional<cv::Mat>& end_pos,
                              const std::optional<cv::Mat>& color) {
  std::scoped_lock lock(_lock);
  // Everything that can fail runs before any block changes, so start, end
  // and transform rows always agree.
  std::optional<cv::Mat> starts, ends, transforms;
  if (start_pos) starts = asRows3(*start_pos);
  if (end_pos) ends = asRows3(*end_pos);
  if (starts || ends) {
    if (!starts) starts = _st_pos->data().clone();
    if (!ends) ends = _ed_pos->data().clone();
    // Changing the number of arrows therefore needs both arrays: with 5 arrows stored, 3 new
    // starts alone throw and the blocks stay as they were.
    sameSize(static_cast<std::size_t>(starts->rows), static_cast<std::size_t>(ends->rows));
    // Clearing the arrows writes an empty 0 x 16 block, so the old transforms go together with the
    // points.
    transforms = starts->rows > 0 ? direction_matrixs(*starts, *ends).transforms
                                  : cv::Mat(0, 16, CV_32F);
  }
  const std::optional<cv::Mat> colors = color ? make_color(*color) : std::nullopt;
  if (start_pos) _st_pos->set_data(TypedArray(*starts));
  if (end_pos) _ed_pos->set_data(TypedArray(*ends));
  if (colors) _color->set_data(TypedArray(*colors));
  if (transforms) _transform->set_data(TypedArray(*transforms));
}

// Appends arrows and leaves the stored rows alone; transforms are computed just for the new ones.
// The size checks come before the first add_data, so a refused call adds nothing.
void GLArrowPlotItem::addData(const cv::Mat& start_pos, const cv::Mat& end_pos,
                              const std::optional<cv::Mat>& color) {
  std::scoped_lock lock(_lock);
  const cv::Mat starts = asRows3(start_pos);
  const cv::Mat ends = asRows3(end_pos);
  sameSize(static_cast<std::size_t>(starts.rows), static_cast<std::size_t>(ends.rows));
  std::optional<TypedArray> colors;
  if (color) {
    const std::size_t n = color->total() * static_cast<std::size_t>(color->channels());
    // Colours here must already be groups of four numbers, as they do not pass through make_color:
    // 8 numbers make two colours, 3 are refused.
    if (n % 4 != 0) {
      throw std::invalid_argument(
          fmt::format("cannot reshape array of size {} into shape (4)", n));
    }
    colors = TypedArray(*color);
  }
  const std::optional<cv::Mat> transforms =
      starts.rows > 0 ? std::optional<cv::Mat>(direction_matrixs(starts, ends).transforms)
                      : std::nullopt;
  _st_pos->add_data(TypedArray(starts));
  _ed_pos->add_data(TypedArray(ends));
  _color->add_data(colors);
  if (transforms) _transform->add_data(TypedArray(*transforms));
}

// Needs the buffers from initializeGL and a current context. The lock keeps a writer from changing
// one block between the commits.
void GLArrowPlotItem::updateGL() {
  std::scoped_lock lock(_lock);
  vbo_cone->commit();
  ebo_cone->commit();
  vbo_shaft->commit();
}

// The copy is made under the lock, so the caller's snapshot does not change when a writer replaces
// the rows later. The three getters after it work the same way.
cv::Mat GLArrowPlotItem::startPoints() const {
  std::scoped_lock lock(_lock);
  return _st_pos->data().clone();
}
cv::Mat GLArrowPlotItem::endPoints() const {
  std::scoped_lock lock(_lock);
  return _ed_pos->data().clone();
}
cv::Mat GLArrowPlotItem::colors() const {
  std::scoped_lock lock(_lock);
  return _color->data().clone();
}
cv::Mat GLArrowPlotItem::transforms() const {
  std::scoped_lock lock(_lock);
  return _transform->data().clone();
}
// Takes no lock because the cone's blocks are filled in the constructor and not written again
// here.
cv::Mat GLArrowPlotItem::coneVertices() const { return _cone_vert->data().clone(); }
std::size_t GLArrowPlotItem::coneIndexCount() const { return _cone_ind->count(); }

void GLArrowPlotItem::initializeGL() {
  shader = std::make_unique<Shader>(vertex_shader, fragment_shader, geometry_shader);
  shader_cone = std::make_unique<Shader>(vertex_shader_cone, fragment_shader);
  vao = std::make_unique<VAO>();
  auto bound = vao->scope();
  // The element buffer binding is part of the vertex array's state, so the buffer is made while
  // vao is bound; the indexed draw in paint depends on it.
  ebo_cone = std::make_unique<EBO>(_cone_ind);
  vbo_cone = std::make_unique<VBO>(_cone_vert, false, gl::kStaticDraw);
  vbo_cone->setAttrPointer(0, 7, 0);
  // The shaft buffer uploads the blocks that setData and addData write, so writers are kept out
  // from here on.
  std::scoped_lock lock(_lock);
  vbo_shaft = std::make_unique<VBO>(VBO::BlockList{_st_pos, _ed_pos, _color, _transform}, true,
                                    gl::kDynamicDraw);
  // The 16 floats of a transform fill four vec4 slots, 3 to 6. Points advance per vertex (divisor
  // 0), colours and transforms per instance (divisor 1). Slot 7 for the cone's vertices stays
  // clear of all of these.
  vbo_shaft->setAttrPointer({0, 1, 2, 3}, std::vector<IntOrList>{0, 1, 2, {3, 4, 5, 6}},
                            IntOrList{0, 0, 1, 1});
}

void GLArrowPlotItem::paint(Camera& camera) {
  if (!vbo_shaft) throw std::logic_error("The arrows have no GPU buffers: call initializeGL first");
  // Everything the draws need of the blocks is taken with the upload: a
  // writer may replace the rows as soon as the lock goes. The lock is not
  // held over the draws, which take the GL driver's own locks.
  ColorChoice color;
  GLsizei arrows = 0;
  GLsizei tip_indices = 0;
  {
    std::scoped_lock lock(_lock);
    // Leaves before any upload or GL state change when there is nothing to draw.
    if (_st_pos->used_size() == 0) return;
    vbo_cone->commit();
    ebo_cone->commit();
    vbo_shaft->commit();
    arrows = static_cast<GLsizei>(vbo_shaft->count(0));
    tip_indices = static_cast<GLsizei>(ebo_cone->size());
    color = chooseColorRows(*_color, static_cast<std::size_t>(arrows),
                            std::array<float, 4>{1, 1, 1, 1}, color_warned_, "GLArrowPlotItem");
  }
  setupGLState();
  glcall::LineWidth(static_cast<GLfloat>(_width));
  // Crisp shafts: llvmpipe's smoothed-line stage draws the geometry stage's
  // lines at wrong places from the second draw of the program on.
  glcall::Disable(GL_LINE_SMOOTH);
  auto bound = vao->scope();  // unbound on every exit
  const Matrix4x4& model = model_matrix();
  // The commit left the colour rows set up as the rows it uploaded (an
  // array, or the constant of a single row); the two draws differ only in
  // reading one colour per shaft vertex or one per tip.
  auto feedColor = [&](GLuint divisor) {
    // The divisor is state of the bound vertex array and survives the draw, so both draws set it
    // for themselves.
    glcall::VertexAttribDivisor(2, divisor);
    applyColorChoice(2, color);
  };
  shader->scoped([&](Shader& s) {
    setGeometryPassUniforms(s, camera, model);
    feedColor(0);
    // One point per arrow: 5 arrows are 5 vertices, which the geometry stage turns into 5 lines.
    glcall::DrawArrays(GL_POINTS, 0, arrows);
  });
  shader_cone->scoped([&](Shader& s) {
    setGeometryPassUniforms(s, camera, model);
    feedColor(1);
    // Draws the whole cone once per arrow. With divisor 1, instance i reads transform row i, and
    // colour row i when colours come as an array.
    glcall::DrawElementsInstanced(GL_TRIANGLES, tip_indices, GL_UNSIGNED_INT, nullptr, arrows);
  });
}

// ---------------------------------------------------------------------------
// Solid arrows

int arrowMeshSegments(std::string_view machine) { return machine == "aarch64" ? 4 : 8; }

// Members are initialised in declaration order, so tip_size_ must be declared before initial_,
// which moves from options. The check below reads the member for the same reason.
GLArrowMeshItem::GLArrowMeshItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      segments_(arrowMeshSegments(MACHINE())),
      tip_size_(options.tip_size),
      width_(options.width),
      initial_(std::move(options)) {
  if (tip_size_.size() < 2) {
    throw std::invalid_argument("tip_size needs two numbers (radius and length)");
  }
}

GLArrowMeshItem::~GLArrowMeshItem() = default;

void GLArrowMeshItem::created() {
  // The children hang under the item, so it must be shared first.
  auto meshOf = [](const MeshArrays& m) {
    return std::make_shared<Mesh>(Mesh::Params{.vertexes = m.verts, .indices = m.faces});
  };
  // A second radius of 0 narrows the cylinder to a point. Unlike the line arrows, the tip size is
  // used as given, not multiplied by the width.
  const auto tip = meshOf(cylinder({tip_size_[0], 0.0}, tip_size_[1], 1, segments_));
  // The shaft has length 1 so that setData can stretch it to the length of each arrow by scaling
  // one matrix row.
  const auto shaft = meshOf(cylinder({width_, width_}, 1.0, 1, segments_));
  auto child = [&](std::shared_ptr<Mesh> mesh) {
    return GLGraphicsItem::create<GLInstancedMeshItem>(
        {shared_from_this()}, std::move(mesh),
        InstancedMeshOptions{.lights = initial_.lights,
                             .color = initial_.color,
                             .color_divisor = initial_.color_divisor,
                             .glOptions = initial_.glOptions});
  };
  cone_item = child(tip);
  shaft_item = child(shaft);
  // The children read their settings from initial_, so it is cleared after both are made and the
  // points are moved out. The colour went to them with those settings, hence no colour in the
  // setData call.
  auto start = std::move(initial_.start_pos);
  auto end = std::move(initial_.end_pos);
  initial_ = {};
  setData(start, end, std::nullopt);
}

// Needs both ends; if either is missing the call changes nothing, even when a colour is given.
void GLArrowMeshItem::setData(const std::optional<cv::Mat>& start_pos,
                              const std::optional<cv::Mat>& end_pos,
                              const std::optional<cv::Mat>& color) {
  if (!start_pos || !end_pos) return;
  const cv::Mat starts = asRows3(*start_pos);
  const cv::Mat ends = asRows3(*end_pos);
  // One start may fan out to n ends; every other pairing is refused before
  // either child changes.
  if (starts.rows != ends.rows && starts.rows != 1) {
    throw std::invalid_argument(fmt::format(
        "operands could not be broadcast together with shapes ({},3) ({},3)", starts.rows,
        ends.rows));
  }
  const int n = ends.rows;
  cv::Mat cones, shafts;
  if (n == 0 || starts.rows == 0) {
    // The children still get a 0 x 4 x 4 array, so an empty call clears earlier arrows.
    const int empty[] = {0, 4, 4};
    cones = cv::Mat(3, empty, CV_32F);
    shafts = cones;
  } else {
    const ArrowPlacement placed = direction_matrixs(starts, ends);
    // n x 16: rows T, B, d, end point.
    cones = cv::Mat(n, 16, CV_32F, placed.transforms.data).clone();
    // A separate copy, because the loop rewrites rows that the tips still need unchanged.
    shafts = cones.clone();
    cv::Mat lens;
    placed.arrow_lens.convertTo(lens, CV_32F);
    for (int i = 0; i < n; ++i) {
      float* row = shafts.ptr<float>(i);
      const float* start = starts.ptr<float>(starts.rows == 1 ? 0 : i);
      for (int c = 0; c < 3; ++c) {
        // Scales the axis row by the arrow's length and moves the origin from end to start. For d
        // = (0, 0, 1), start (0, 0, 0) and length 5, the axis becomes (0, 0, 5), so the unit shaft
        // reaches from z = 0 to z = 5.
        row[8 + c] *= lens.at<float>(i, 0);
        row[12 + c] = start[c];
      }
    }
    const int dims[] = {n, 4, 4};
    // A Mat built on a raw pointer does not own the data. The clone copies it before the
    // assignment releases the old buffer.
    cones = cv::Mat(3, dims, CV_32F, cones.data).clone();
    shafts = cv::Mat(3, dims, CV_32F, shafts.data).clone();
  }
  cone_item->setData(cones, color);
  shaft_item->setData(shafts, color);
}

}  // namespace tavixsdk::vistane::items
