/*
 * Implements point and line lights, the set of items that cast their shadows, and the mixin that
 * attaches lights to an item. A light owns an orthographic camera that follows its position;
 * renderShadow() draws the casters through that camera into a depth target, and set_uniform()
 * later hands the map and matrix to the lit item's shader. LightMixin keeps both directions in
 * step: adding a light to an item also registers the item as a caster of that light. The marker
 * drawn by paint() needs initializeGL() first, while the shadow target is created on first use.
 */
#include "tavixsdk/vistane/items/light.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/log.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::vistane::items {

namespace glcall = vistane::detail::glcall;

namespace {

const utils::Logger& logger() {
  static const utils::Logger instance("vistane");
  return instance;
}

std::vector<double> vec3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

Eigen::Vector3d toVector(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

utils::Value numberList(const Eigen::Vector3d& v) {
  return utils::Value::list({utils::Value(v.x()), utils::Value(v.y()), utils::Value(v.z())});
}

// The numbers of a list, tuple or 1-D array value, checked for their count.
std::vector<double> numbersOf(const std::string& key, const utils::Value& value, std::size_t n,
                              bool integers) {
  // Lists and tuples are checked by element type, so 2.0 is refused where integers are wanted; an
  // array is checked by value, so a float array holding 2.0 passes and 2.5 does not. Integers too
  // big for asInt() are refused rather than cut.
  std::vector<double> out;
  const auto fail = [&]() -> std::invalid_argument {
    return std::invalid_argument(fmt::format("loadDict: '{}' needs a sequence of {} {}", key, n,
                                             integers ? "integers" : "numbers"));
  };
  if (value.isList() || value.isTuple()) {
    for (const auto& item : value.items()) {
      if (item.isInt() && !item.isBigInt()) {
        out.push_back(static_cast<double>(item.asInt()));
      } else if (item.isFloat() && !integers) {
        out.push_back(item.asFloat());
      } else {
        throw fail();
      }
    }
  } else if (value.isArray() && value.asArray().ndim() == 1) {
    cv::Mat m;
    value.asArray().toMat().convertTo(m, CV_64F);
    for (int i = 0; i < static_cast<int>(m.total()); ++i) {
      const double x = m.at<double>(i);
      // NaN is refused here too, since it compares unequal to itself.
      if (integers && x != std::floor(x)) throw fail();
      out.push_back(x);
    }
  } else {
    throw fail();
  }
  if (out.size() != n) throw fail();
  return out;
}

double numberOf(const std::string& key, const utils::Value& value) {
  if (value.isFloat()) return value.asFloat();
  if (value.isInt() && !value.isBigInt()) return static_cast<double>(value.asInt());
  throw std::invalid_argument(fmt::format("loadDict: '{}' needs a number", key));
}

bool boolOf(const std::string& key, const utils::Value& value) {
  if (value.isBool()) return value.asBool();
  throw std::invalid_argument(fmt::format("loadDict: '{}' needs a boolean", key));
}

Eigen::Vector3d pointOf(const std::string& key, const utils::Value& value) {
  const auto v = numbersOf(key, value, 3, false);
  return {v[0], v[1], v[2]};
}

Eigen::Vector3d transformPoint(const Matrix4x4& m, const Eigen::Vector3d& p) {
  const double point[3] = {p.x(), p.y(), p.z()};
  const std::vector<double> out = m * std::span<const double>(point);
  return {out[0], out[1], out[2]};
}

}  // namespace

// ---------------------------------------------------------------------------
// ShadowCasterSet

void ShadowCasterSet::prune() const {
  // members_ and raw_ are parallel: index i names the same item in both, so each erase is done
  // twice. Walking from the end keeps the indices still to be visited valid.
  for (std::size_t i = members_.size(); i-- > 0;) {
    if (members_[i].expired()) {
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
      raw_.erase(raw_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Pruning comes before the search because a new item may be allocated at the address of a dead
// one, and a stale raw pointer would then match it.
bool ShadowCasterSet::contains(const GLGraphicsItem* item) const {
  prune();
  return std::find(raw_.begin(), raw_.end(), item) != raw_.end();
}

// Returns owning pointers, so the items stay alive while the caller uses the list. Expired entries
// are skipped without being removed.
std::vector<ItemPtr> ShadowCasterSet::items() const {
  std::vector<ItemPtr> out;
  out.reserve(members_.size());
  for (const auto& weak : members_) {
    if (auto item = weak.lock()) out.push_back(std::move(item));
  }
  return out;
}

// Null and already present items are ignored. The set stays ordered by depthValue(), and the
// stable sort leaves items of equal depth in the order they were added. The order is taken when an
// item is added; a later change of an item's depth does not move it by itself.
void ShadowCasterSet::add(const ItemPtr& item) {
  if (!item || contains(item.get())) return;
  std::vector<ItemPtr> all = items();
  all.push_back(item);
  std::stable_sort(all.begin(), all.end(),
                   [](const ItemPtr& a, const ItemPtr& b) { return a->depthValue() < b->depthValue(); });
  // Both vectors are rebuilt from the same sorted list, which also leaves out expired entries and
  // restores the matching indices.
  members_.assign(all.begin(), all.end());
  raw_.clear();
  for (const auto& member : all) raw_.push_back(member.get());
}

// The merge rules are RenderGroup's; this set only copies the result back into its two parallel
// vectors.
ShadowCasterSet& ShadowCasterSet::operator|=(const std::vector<ItemPtr>& more) {
  RenderGroup merged(items());
  merged |= more;
  members_.assign(merged.items().begin(), merged.items().end());
  raw_.clear();
  for (const auto& member : merged.items()) raw_.push_back(member.get());
  return *this;
}

void ShadowCasterSet::remove(const GLGraphicsItem* item) {
  prune();
  const auto it = std::find(raw_.begin(), raw_.end(), item);
  if (it == raw_.end()) return;
  // The position is taken before raw_.erase(), which invalidates the iterator.
  const auto index = it - raw_.begin();
  raw_.erase(it);
  members_.erase(members_.begin() + index);
}

// ---------------------------------------------------------------------------
// PointLight

PointLight::PointLight(Passkey key, Options options)
    : GLGraphicsItem(key),
      ambient(toVector(options.ambient)),
      diffuse(toVector(options.diffuse)),
      specular(toVector(options.specular)),
      constant(options.constant),
      linear(options.linear),
      quadratic(options.quadratic),
      directional(options.directional),
      render_shadow(options.render_shadow),
      shadow_size(options.shadow_size),
      initial_(std::move(options)) {
  applyGLOptionsArg(*this, initial_.glOptions);
}

PointLight::~PointLight() = default;

// Second stage of construction: shared_from_this() works only once a shared pointer owns the
// light, so the camera cannot be made in the constructor. The camera has to come first, because
// setShadow(), moveTo() and the visibility call below all use it.
void PointLight::created() {
  CameraOptions shadow_camera;
  shadow_camera.proj_type = "ortho";
  camera = create<Camera>({shared_from_this()}, shadow_camera);
  setShadow({.bias = 0.05, .sampleNum = 6});
  const auto& p = initial_.pos;
  moveTo(p[0], p[1], p[2]);
  _update_camera();
  setVisible(initial_.visible);
  camera->setVisible(initial_.light_frustum_visible, true);
}

Eigen::Vector3d PointLight::position() const { return transform(false).toTranslation(); }

void PointLight::setPosition(const Eigen::Vector3d& p) {
  moveTo(p.x(), p.y(), p.z());
  _update_camera();
}

// Writes the light into the uniform struct called `name`, for example "pointLight[0].position".
// The shadow fields follow only once renderShadow() has created the target; until then
// renderShadow is sent as false, even if the setting is on. To see this frame's shadows, the depth
// pass must run before the lit pass.
void PointLight::set_uniform(Shader& shader, const std::string& name) {
  shader.set_uniform(name + ".position", vec3(position()), "vec3");
  shader.set_uniform(name + ".ambient", vec3(ambient), "vec3");
  shader.set_uniform(name + ".diffuse", vec3(diffuse), "vec3");
  shader.set_uniform(name + ".specular", vec3(specular), "vec3");
  shader.set_uniform(name + ".constant", constant, "float");
  shader.set_uniform(name + ".linear", linear, "float");
  shader.set_uniform(name + ".quadratic", quadratic, "float");
  shader.set_uniform(name + ".directional", directional, "bool");
  shader.set_uniform(name + ".renderShadow", render_shadow && shadow_fbo != nullptr, "bool");
  shader.set_uniform(name + ".type", type(), "int");
  if (!shadow_fbo) return;
  shader.set_uniform(name + ".shadowMap", shadow_fbo->depth_texture()->bindTexUnit(), "sampler2D");
  shader.set_uniform(name + ".lightSpaceMatrix", camera->get_proj_view_matrix().glData(), "mat4");
  shader.set_uniform(name + ".bias", _bias, "float");
  // The shader divides by the count: fewer than one sample is one.
  shader.set_uniform(name + ".sampleNum", std::max(_sampleNum, 1.0), "float");
}

// Only the fields that are set are applied. The position goes through setPosition() so that the
// shadow camera follows; the colours are plain values read at the next set_uniform().
void PointLight::set_data(const LightData& data) {
  if (data.pos) setPosition(*data.pos);
  if (data.ambient) ambient = *data.ambient;
  if (data.diffuse) diffuse = *data.diffuse;
  if (data.specular) specular = *data.specular;
  if (data.visible) setVisible(*data.visible);
  if (data.render_shadow) render_shadow = *data.render_shadow;
}

// This and the three transforms below repeat the base operation and then aim the camera again.
// Moving the light through the base class version alone would leave the shadow camera at the old
// place.
void PointLight::moveTo(double x, double y, double z) {
  GLGraphicsItem::moveTo(x, y, z);
  _update_camera();
}

PointLight& PointLight::translate(double dx, double dy, double dz, bool local) {
  GLGraphicsItem::translate(dx, dy, dz, local);
  _update_camera();
  return *this;
}

PointLight& PointLight::rotate(double angle, double x, double y, double z, bool local) {
  GLGraphicsItem::rotate(angle, x, y, z, local);
  _update_camera();
  return *this;
}

PointLight& PointLight::scale(double x, double y, double z, bool local) {
  GLGraphicsItem::scale(x, y, z, local);
  _update_camera();
  return *this;
}

// Replaces the whole projection box, while bias and sampleNum keep their earlier values when
// absent.
void PointLight::setShadow(const ShadowSettings& s) {
  // The bias is stored per unit of depth range, and a box of no depth has
  // no projection: refused before anything changes.
  if (s.far == s.near) throw std::domain_error("float division by zero");
  camera->set_proj_matrix({.ortho_space = std::vector<double>{s.left, s.right, s.bottom, s.top,
                                                              s.near, s.far}});
  // Orthographic depth is linear over the box, so the division turns a world distance into a share
  // of the depth range: bias 0.05 with near 1 and far 11 is stored as 0.005.
  if (s.bias) _bias = *s.bias / (s.far - s.near);
  if (s.sampleNum) _sampleNum = *s.sampleNum;
}

// Aims the shadow camera from the light at the world origin.
void PointLight::_update_camera() {
  Eigen::Vector3d eye = position();
  // A light at the origin would have no viewing direction, so the camera is placed at (0, 0, 1)
  // instead; the light itself does not move.
  if (eye.norm() == 0.0) eye.z() = 1.0;
  Eigen::Vector3d up(0, 0, 1);
  // On the z axis the view direction is parallel to the usual up vector, which leaves the camera's
  // roll undefined, so y is used there. This also covers the replaced eye above.
  if (eye.x() == 0.0 && eye.y() == 0.0) up = Eigen::Vector3d(0, 1, 0);
  camera->set_view_matrix(Matrix4x4::lookAt(eye, Eigen::Vector3d::Zero().eval(), up));
}

// The keys are those loadEntry() accepts, so the result can be passed back to loadDict(). The
// shadow box, bias and sample count are not included.
utils::ValueDict PointLight::toDict() const {
  utils::ValueDict out;
  out.set(utils::Value("position"), numberList(position()));
  out.set(utils::Value("ambient"), numberList(ambient));
  out.set(utils::Value("diffuse"), numberList(diffuse));
  out.set(utils::Value("specular"), numberList(specular));
  out.set(utils::Value("constant"), utils::Value(constant));
  out.set(utils::Value("linear"), utils::Value(linear));
  out.set(utils::Value("quadratic"), utils::Value(quadratic));
  out.set(utils::Value("visible"), utils::Value(visible()));
  out.set(utils::Value("directional"), utils::Value(directional));
  out.set(utils::Value("render_shadow"), utils::Value(render_shadow));
  out.set(utils::Value("shadow_size"),
          utils::Value::list({utils::Value(shadow_size[0]), utils::Value(shadow_size[1])}));
  out.set(utils::Value("light_frustum_visible"), utils::Value(camera->visible()));
  return out;
}

// An unknown key is logged and skipped, but a known key with an unsuitable value throws; entries
// handled before it stay applied.
void PointLight::loadDict(const utils::ValueDict& data) {
  for (const auto& [key, value] : data) {
    if (!key.isStr() || !loadEntry(key.asStr(), value)) {
      logger().warning("loadDict: ignored the key {}, which is no light setting",
                       key.isStr() ? "'" + key.asStr() + "'" : key.typeName());
    }
  }
}

// Returns false only for an unknown key. Values are converted before they are assigned, so a
// refused value leaves its setting as it was. A subclass handles its own keys first and passes the
// rest here.
bool PointLight::loadEntry(const std::string& key, const utils::Value& value) {
  if (key == "visible") {
    setVisible(boolOf(key, value));
  } else if (key == "light_frustum_visible") {
    camera->setVisible(boolOf(key, value), true);
  } else if (key == "position") {
    setPosition(pointOf(key, value));
  } else if (key == "ambient") {
    ambient = pointOf(key, value);
  } else if (key == "diffuse") {
    diffuse = pointOf(key, value);
  } else if (key == "specular") {
    specular = pointOf(key, value);
  } else if (key == "constant") {
    constant = numberOf(key, value);
  } else if (key == "linear") {
    linear = numberOf(key, value);
  } else if (key == "quadratic") {
    quadratic = numberOf(key, value);
  } else if (key == "directional") {
    directional = boolOf(key, value);
  } else if (key == "render_shadow") {
    render_shadow = boolOf(key, value);
  } else if (key == "shadow_size") {
    const auto v = numbersOf(key, value, 2, true);
    // The size is read when renderShadow() creates its target; a target that already exists keeps
    // its dimensions.
    shadow_size = {static_cast<int>(v[0]), static_cast<int>(v[1])};
  } else {
    return false;
  }
  return true;
}

// Needs a current GL context. The vertex array stays bound through the buffer set-up because GL
// records attribute pointers and the element buffer binding in it.
void PointLight::initializeGL() {
  const SphereMesh mesh = sphere(0.05, 12, 12);
  _light_vert = std::make_shared<GLDataBlock>(utils::DType::Float32, 3, TypedArray(mesh.verts));
  _light_idx = std::make_shared<GLDataBlock>(utils::DType::UInt32, 3,
                                             TypedArray(mesh.faces, utils::DType::UInt32));
  _light_vao = std::make_unique<VAO>();
  auto bound = _light_vao->scope();
  _light_vbo = std::make_unique<VBO>(_light_vert, false);
  _light_vbo->setAttrPointer(0, 0);
  _light_ebo = std::make_unique<EBO>(_light_idx);
  _light_shader = std::make_unique<Shader>(light::vertex_shader, light::fragment_shader);
}

// Draws the depth map from the light's camera; it does nothing while shadows are off, and an
// existing map is kept.
void PointLight::renderShadow() {
  if (!render_shadow) return;
  if (!shadow_fbo) {
    // The shader is built into a local first and stored after the target exists. If either step
    // throws, shadow_fbo stays null and the next call tries both again, so a non-null target
    // implies a stored shader.
    auto shader = std::make_unique<Shader>(light::shadow_vertex_shader,
                                           light::empty_fragment_shader);
    shadow_fbo = std::make_unique<FBO>(shadow_size[0], shadow_size[1], FBO::Type::DEPTH);
    _shadow_shader = std::move(shader);
  }
  shadow_fbo->scoped([&](FBO&) {
    // Depth writes must be on before the clear, since glClear leaves the depth buffer untouched
    // while the depth mask is off.
    glcall::DepthMask(GL_TRUE);
    glcall::Clear(GL_DEPTH_BUFFER_BIT);
    glcall::Enable(GL_DEPTH_TEST);
    glcall::Enable(GL_CULL_FACE);
    glcall::CullFace(GL_BACK);
    RenderGroup::renderItems(item_group.items(), *camera, _shadow_shader.get());
  });
}

// Draws the marker sphere in the diffuse colour. A hidden light returns before the check, so it
// may be painted without initializeGL().
void PointLight::paint(Camera& view_camera) {
  if (!visible()) return;
  if (!_light_shader) throw std::logic_error("The light has no marker: call initializeGL first");
  setupGLState();
  _light_shader->scoped([&](Shader& s) {
    auto bound = _light_vao->scope();
    s.set_uniform("proj_view", view_camera.get_proj_view_matrix().glData(), "mat4");
    s.set_uniform("model", model_matrix().glData(), "mat4");
    s.set_uniform("_lightColor", vec3(diffuse), "vec3");
    glcall::DrawElements(GL_TRIANGLES, static_cast<GLsizei>(_light_ebo->size()), GL_UNSIGNED_INT,
                         nullptr);
  });
}

// ---------------------------------------------------------------------------
// LineLight

LineLight::LineLight(Passkey key, Options options)
    : PointLight(key, options),
      dpos_(toVector(options.pos2) - toVector(options.pos)),
      _light_vert(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)) {
  storeEnd(dpos_);
}

LineLight::~LineLight() = default;

// Keeps dpos_ and the marker's two vertices in step. Both ends are in the light's local frame: the
// first row is the local origin and the second is the end, so the model matrix places them when
// drawn.
void LineLight::storeEnd(const Eigen::Vector3d& local_end) {
  dpos_ = local_end;
  cv::Mat rows = (cv::Mat_<float>(2, 3) << 0, 0, 0, static_cast<float>(local_end.x()),
                  static_cast<float>(local_end.y()), static_cast<float>(local_end.z()));
  _light_vert->set_data(TypedArray(rows));
}

// The end is stored locally, so moving, rotating or scaling the light carries it along.
Eigen::Vector3d LineLight::position2() const { return transformPoint(transform(false), dpos_); }

// Moves only the first end. moveTo() alone would drag the second along, so its world position is
// saved first and converted back through the new transform. With no rotation or scale, ends (0, 0,
// 1) and (2, 0, 1) moved to start at (1, 0, 1) change dpos_ from (2, 0, 0) to (1, 0, 0).
void LineLight::setPosition(const Eigen::Vector3d& p) {
  const Eigen::Vector3d end = position2();
  moveTo(p.x(), p.y(), p.z());
  storeEnd(transformPoint(transform(false).inverse(), end));
  // moveTo() aimed the camera while the second end was still displaced, so it is aimed again with
  // the restored one.
  _update_camera();
}

void LineLight::setPosition2(const Eigen::Vector3d& q) {
  storeEnd(transformPoint(transform(false).inverse(), q));
  _update_camera();
}

void LineLight::set_uniform(Shader& shader, const std::string& name) {
  shader.set_uniform(name + ".position2", vec3(position2()), "vec3");
  PointLight::set_uniform(shader, name);
}

// Views from the middle of the segment, with the camera's horizontal axis along it.
void LineLight::_update_camera() {
  const Eigen::Vector3d p1 = position();
  const Eigen::Vector3d p2 = position2();
  const double length = (p2 - p1).norm();
  // A segment of no length has no direction: it is aimed as a point light.
  if (!(length > 0.0)) return PointLight::_update_camera();
  Eigen::Vector3d eye = (p1 + p2) / 2;
  if (eye.norm() == 0.0) eye.z() = 1.0;
  const Eigen::Vector3d x_dir = (p2 - p1) / length;
  // This is the eye's projection onto the line through the origin parallel to the segment, so the
  // view direction is perpendicular to the segment. For ends (-1, 0, 2) and (3, 0, 2), the eye is
  // (1, 0, 2), the centre (1, 0, 0) and up (0, 2, 0).
  const Eigen::Vector3d center = eye.dot(x_dir) * x_dir;
  const Eigen::Vector3d up = (eye - center).cross(x_dir);
  camera->set_view_matrix(Matrix4x4::lookAt(eye, center, up));
}

utils::ValueDict LineLight::toDict() const {
  utils::ValueDict out = PointLight::toDict();
  out.set(utils::Value("position2"), numberList(position2()));
  return out;
}

// "position" and "position2" may come in either order, because each setter leaves the other end
// where it is in the world.
bool LineLight::loadEntry(const std::string& key, const utils::Value& value) {
  if (key == "position2") {
    setPosition2(pointOf(key, value));
    return true;
  }
  return PointLight::loadEntry(key, value);
}

// Two vertices drawn as one line need no index buffer, unlike the point light's sphere.
void LineLight::initializeGL() {
  _light_vao = std::make_unique<VAO>();
  auto bound = _light_vao->scope();
  _light_vbo = std::make_unique<VBO>(_light_vert, false);
  _light_vbo->setAttrPointer(0, 0);
  _light_shader = std::make_unique<Shader>(light::vertex_shader, light::fragment_shader);
}

void LineLight::paint(Camera& view_camera) {
  if (!visible()) return;
  if (!_light_shader) throw std::logic_error("The light has no marker: call initializeGL first");
  setupGLState();
  _light_shader->scoped([&](Shader& s) {
    auto bound = _light_vao->scope();
    // The ends may have changed since the last paint through storeEnd(), which only updates the
    // block; the commit brings the buffer up to date before drawing.
    _light_vbo->commit();
    s.set_uniform("proj_view", view_camera.get_proj_view_matrix().glData(), "mat4");
    s.set_uniform("model", model_matrix().glData(), "mat4");
    s.set_uniform("_lightColor", vec3(diffuse), "vec3");
    glcall::LineWidth(2.0f);
    glcall::DrawArrays(GL_LINES, 0, 2);
  });
}

// ---------------------------------------------------------------------------
// LightMixin

LightMixin::~LightMixin() = default;

// The mixin does not derive from GLGraphicsItem, so only a dynamic_cast can cross to the sibling
// base of the complete object.
GLGraphicsItem& LightMixin::item() {
  auto* self = dynamic_cast<GLGraphicsItem*>(this);
  if (!self) throw std::logic_error("LightMixin is the second base of a GLGraphicsItem");
  return *self;
}

const GLGraphicsItem& LightMixin::item() const {
  return const_cast<LightMixin*>(this)->item();
}

int LightMixin::light_count() const { return static_cast<int>(item().lights.size()); }

void LightMixin::addLight(const std::shared_ptr<PointLight>& light) {
  addLight(std::vector<std::shared_ptr<PointLight>>{light});
}

// The whole list is checked before anything is inserted, so a null light leaves the item
// unchanged.
void LightMixin::addLight(const std::vector<std::shared_ptr<PointLight>>& lights) {
  auto& self = item();
  for (const auto& light : lights) {
    if (!light) throw std::invalid_argument("addLight: a light is null");
  }
  self.lights.insert(self.lights.end(), lights.begin(), lights.end());
  // The light's set is given a shared pointer but holds the item weakly, so item and light do not
  // keep each other alive.
  const ItemPtr shared = self.shared_from_this();
  for (const auto& light : lights) light->add_shadow_item(shared);
}

void LightMixin::removeAllLight() {
  auto& self = item();
  for (const auto& light : self.lights) light->remove_shadow_item(&self);
  self.lights.clear();
}

void LightMixin::removeLight(const std::shared_ptr<PointLight>& light) {
  auto& self = item();
  const auto it = std::find(self.lights.begin(), self.lights.end(), light);
  if (it == self.lights.end()) return;
  // Done before the erase because `light` may be a reference to the very element of self.lights
  // that is about to go.
  light->remove_shadow_item(&self);
  self.lights.erase(it);
}

// Fills pointLight[0] to pointLight[n - 1] in the order the lights were added and then sends n,
// also when it is 0, so that a shader shared between items does not keep another item's count.
// Lights beyond MAX_POINT_LIGHTS are left out with a warning logged once.
void LightMixin::setupLight(Shader& shader) {
  const auto& lights = item().lights;
  const std::size_t n = std::min<std::size_t>(lights.size(), light::MAX_POINT_LIGHTS);
  if (lights.size() > n) {
    TAVIX_LOG_ONCE(logger(), utils::LogLevel::Warning,
                   "an item has {} lights; the shader takes the first {}", lights.size(), n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    lights[i]->set_uniform(shader, "pointLight[" + std::to_string(i) + "]");
  }
  shader.set_uniform("nr_point_lights", static_cast<int>(n), "int");
}

}  // namespace tavixsdk::vistane::items
