/*
 * Computes the curved gel's rest and deformed surfaces on the CPU and hands them to a child mesh,
 * while keeping a separate program and lookup texture that map points into (phi, theta, t). The
 * constructor builds the geometry, created() makes the child, and initializeGL() must succeed
 * before any pass, since every pass goes through updateGL(). The setters compute first and take
 * the write guard only to swap results in, because frames read the same geometry, ranges and
 * texture.
 */
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"

#include <stdexcept>
#include <utility>

#include "tavixsdk/vistane/experimental/items/detail/gelMesh.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::experimental {

namespace {

// An absent init_zmap is passed on as an empty matrix, standing for a rest map of zeros.
EllipseGelOptions gelOptions(const EllipseItemOptions& o) {
  return {.ellipse_size = o.ellipse_size,
          .phi_range = o.phi_range,
          .theta_range = o.theta_range,
          .grid_size = o.grid_size,
          .init_zmap = o.init_zmap.value_or(cv::Mat())};
}

std::vector<double> pair(cv::Vec2d v) { return {v[0], v[1]}; }

}  // namespace

// With b = 2 and a = 3 the ranges are r 0..4 and y -5..5. A point at r = 2, y = 0 reads uv (0.5,
// 0.5), where theta is about pi/2 and t about 0, so with theta over 0..pi it lands near the middle
// of clip y and z. Phi runs right to left: phi_range.x maps to clip x = 1 and phi_range.y to -1;
// theta_range.x maps to the top edge.
const char* const GLEllipseItem::xyz_to_param_shader_str = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform sampler2D params_tex;
uniform vec2 r_range;
uniform vec2 y_range;
uniform vec2 phi_range;
uniform vec2 t_range;
uniform vec2 theta_range;
void main() {
    vec4 p = view * model * vec4(aPos, 1.0);
    float r = sqrt(p.x * p.x + p.z * p.z);
    vec2 uv = vec2((p.y - y_range.x) / (y_range.y - y_range.x),
                   (r - r_range.x) / (r_range.y - r_range.x));
    vec2 theta_t = texture(params_tex, uv).xy;
    // 0 on the -x side of the y axis, pi/2 on +z, pi on +x.
    float phi = 3.1415926535 - atan(p.z, p.x);
    gl_Position = vec4((phi_range.y - phi) / (phi_range.y - phi_range.x) * 2.0 - 1.0,
                       1.0 - (theta_t.x - theta_range.x) / (theta_range.y - theta_range.x) * 2.0,
                       (theta_t.y - t_range.x) / (t_range.y - t_range.x) * 2.0 - 1.0,
                       1.0);
}
)";

GLEllipseItem::GLEllipseItem(Passkey key, Options options)
    : GLGraphicsItem(key),
      gel_(gelOptions(options)),
      lights_(std::move(options.lights)),
      material_(std::move(options.material)),
      show_edge_(options.show_edge) {
  items::applyGLOptionsArg(*this, options.glOptions);
}

GLEllipseItem::~GLEllipseItem() = default;

// shared_from_this() needs an owning shared_ptr, which does not exist yet in the constructor, so
// lights and material wait in members until this call.
void GLEllipseItem::created() {
  // The child shows the unsmoothed rest surface until the first setData and
  // draws with the mesh item's own preset.
  mesh_item_ = detail::makeGelMesh(shared_from_this(), gel_.init_vertices(), gel_.indices(),
                                   gel_.init_normals(), std::move(lights_), std::move(material_),
                                   show_edge_);
  lights_.clear();
  material_ = {};
}

void GLEllipseItem::setGeometry(std::optional<cv::Vec2d> ellipse_size,
                                std::optional<cv::Vec2d> phi_range,
                                std::optional<cv::Vec2d> theta_range,
                                std::optional<cv::Mat> init_zmap) {
  // Computed aside, so a frame waits only for the exchange: frames read
  // the ranges and the texture.
  EllipseGel next = gel_;
  next.setGeometry(ellipse_size, phi_range, theta_range, std::move(init_zmap));
  cv::Mat table;
  // The table takes a million samples, so it is built only when a texture exists to receive it,
  // and before the guard is taken. The atomic flag is read because texture_ itself belongs to the
  // drawing thread.
  if (has_texture_.load()) table = ellipse_lookup_table(next.a(), next.b());
  ViewWriteGuard guard(*this);
  // gel_ has to be replaced before the get_texture() fallback below, which reads the semi-axes
  // from it.
  gel_ = std::move(next);
  // A texture made by a frame meanwhile holds the old table.
  if (texture_) texture_->setTexture(table.empty() ? get_texture() : table);
}

void GLEllipseItem::setData(const std::optional<cv::Mat>& depth_map) {
  // Deforming before the guard means a throw leaves the child untouched, and vertices and normals
  // change together as far as a frame can see.
  GelSurface surface = gel_.deform(depth_map);
  ViewWriteGuard guard(*this);
  const auto& mesh = mesh_item_->mesh();
  mesh->_vertexes->set_data(items::TypedArray(surface.vertices));
  mesh->_normals->set_data(items::TypedArray(surface.normals));
}

cv::Mat GLEllipseItem::get_texture() const { return ellipse_lookup_table(gel_.a(), gel_.b()); }

void GLEllipseItem::initializeGL() {
  ellipse_shader_ = std::make_unique<items::Shader>(xyz_to_param_shader_str,
                                                    items::light::empty_fragment_shader);
  // Clamping makes points beyond the table read its border texel instead of wrapping to the far
  // side: with b = 2, r = 5 gives 1.25 and reads the row for r = 4.
  texture_ = std::make_unique<items::Texture2D>(
      get_texture(), items::Texture2D::Params{.wrap_s = gl::kClampToEdge, .wrap_t = gl::kClampToEdge});
  texture_->bind();
  // Set last, so a thread that reads true knows that the texture was already made.
  has_texture_.store(true);
}

void GLEllipseItem::updateGL() {
  if (!ellipse_shader_ || !texture_) {
    throw std::logic_error("the curved gel's program is not initialised");
  }
  const EllipseRanges& ranges = gel_.ranges();
  ellipse_shader_->scoped([&](items::Shader& s) {
    s.set_uniform("params_tex", texture_->bindTexUnit(), "sampler2D");
    s.set_uniform("r_range", pair(ranges.r_range), "vec2");
    s.set_uniform("y_range", pair(ranges.y_range), "vec2");
    s.set_uniform("phi_range", pair(gel_.phi_range()), "vec2");
    s.set_uniform("theta_range", pair(gel_.theta_range()), "vec2");
    s.set_uniform("t_range", pair(ranges.t_range), "vec2");
  });
}

// The uniforms are sent again in every pass, which is how ranges changed by setGeometry reach the
// program.
void GLEllipseItem::paint(items::Camera& camera) {
  (void)camera;
  updateGL();
}

void GLEllipseItem::paintWithShader(items::Camera& camera, items::Shader& shader,
                                    const tavixsdk::utils::ValueDict& kwargs) {
  (void)camera;
  (void)shader;
  (void)kwargs;
  updateGL();
}

}  // namespace tavixsdk::vistane::experimental
