#pragma once

// Lights of the 3D toolkit: point and line lights (scene items that feed the
// one lit fragment shader, draw a small marker of themselves and, when asked,
// render an orthographic shadow map of the items that cast their shadow),
// the mixin through which lit items carry their lights, and the five GLSL
// sources of the light module.
//
// Ownership: items hold their lights (shared); a light's set of shadow
// casters refers to the items weakly, so an item that dies leaves the set on
// its own and nothing forms a cycle.
//
// Threads: no lock. Everything that touches GL runs on the drawing thread
// with the context current; hosts guard the rest with their own lock.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/render.h"

namespace tavixsdk::vistane::items {

class Camera;
class EBO;
class FBO;
class GLDataBlock;
class Shader;
class VAO;
class VBO;

/// The light module's GLSL sources ("#version 330 core" each).
namespace light {
/// Light marker: aPos at 0; uniforms proj_view, model.
TAVIX_EXPORT extern const char* const vertex_shader;
/// Light marker: one flat colour, uniform _lightColor.
TAVIX_EXPORT extern const char* const fragment_shader;
/// Depth-only passes: aPos at 0; uniforms view, proj, model; vertices
/// outside the depth range go to the far plane.
TAVIX_EXPORT extern const char* const shadow_vertex_shader;
TAVIX_EXPORT extern const char* const empty_fragment_shader;
/// Every lit item's fragment stage: material, up to MAX_POINT_LIGHTS lights
/// (Phong with attenuation, segment lights, Poisson-sampled shadows).
TAVIX_EXPORT extern const char* const light_fragment_shader;
/// The size of the shader's light array.
inline constexpr int MAX_POINT_LIGHTS = 10;
}  // namespace light

/// The shadow casters of one light: items in ascending depth order (sorted
/// when one is added, as a render group), held weakly. Items that died are
/// dropped when the set is next read or changed.
class TAVIX_EXPORT ShadowCasterSet {
 public:
  /// Nothing for a member or nullptr; otherwise appended and stable-sorted.
  void add(const ItemPtr& item);
  /// Appends the others, drops repeats, sorts again (equal depths in no
  /// defined order).
  ShadowCasterSet& operator|=(const std::vector<ItemPtr>& items);
  ShadowCasterSet& operator|=(const RenderGroup& group) { return *this |= group.items(); }
  /// Nothing for a non-member.
  void remove(const GLGraphicsItem* item);
  void remove(const ItemPtr& item) { remove(item.get()); }
  bool contains(const GLGraphicsItem* item) const;
  /// The living members in order.
  std::vector<ItemPtr> items() const;
  std::size_t size() const { return items().size(); }

 private:
  void prune() const;
  mutable std::vector<std::weak_ptr<GLGraphicsItem>> members_;
  mutable std::vector<const GLGraphicsItem*> raw_;  // identity of members_, same order
};

/// The point light's settings, with their defaults.
struct PointLightOptions {
  std::array<double, 3> pos{0.0, 0.0, 1.0};
  std::array<double, 3> ambient{0.2, 0.2, 0.2};
  std::array<double, 3> diffuse{0.8, 0.8, 0.8};
  std::array<double, 3> specular{1.0, 1.0, 1.0};
  double constant = 1.0;
  double linear = 0.01;
  double quadratic = 0.001;
  bool visible = false;
  bool directional = false;
  bool render_shadow = false;
  std::array<int, 2> shadow_size{1600, 1600};
  bool light_frustum_visible = false;
  GLOptionsArg glOptions = std::string("opaque");
};

/// The settings set_data changes; absent ones stay.
struct LightData {
  std::optional<Eigen::Vector3d> pos;
  std::optional<Eigen::Vector3d> ambient;
  std::optional<Eigen::Vector3d> diffuse;
  std::optional<Eigen::Vector3d> specular;
  std::optional<bool> visible;
  std::optional<bool> render_shadow;
};

/// The shadow volume (in the shadow camera's axes, near and far measured
/// from the look distance) and the optional bias (scene units) and sample
/// count.
struct ShadowSettings {
  double left = -4;
  double right = 4;
  double bottom = -4;
  double top = 4;
  double near = -20;
  double far = 20;
  std::optional<double> bias;
  std::optional<double> sampleNum;
};

class TAVIX_EXPORT PointLight : public GLGraphicsItem {
 public:
  using Options = PointLightOptions;
  static constexpr int Type = 0;

  /// Made through GLGraphicsItem::create<PointLight>({}, options): a root
  /// item; the factory then places and aims it.
  PointLight(Passkey key, Options options = {});
  ~PointLight() override;

  /// The class's Type (0 point, 1 line), as the shader's light record holds it.
  virtual int type() const { return Type; }

  /// The translation of the world transform.
  Eigen::Vector3d position() const;
  /// Moves the light (its own transform) and aims the shadow camera.
  virtual void setPosition(const Eigen::Vector3d& p);

  /// Writes the light's record under `name` ("pointLight[i]"): position,
  /// colours, attenuation, directional, renderShadow, type; once a shadow
  /// map exists also shadowMap (a fresh texture unit), lightSpaceMatrix,
  /// bias and sampleNum.
  virtual void set_uniform(Shader& shader, const std::string& name);
  void set_data(const LightData& data);

  // Moves re-aim the shadow camera and return the light. scale applies in
  // the parent's frame unless `local`.
  void moveTo(double x, double y, double z) override;
  PointLight& translate(double dx, double dy, double dz, bool local = false) override;
  PointLight& rotate(double angle, double x, double y, double z, bool local = false) override;
  PointLight& scale(double x, double y, double z, bool local = false) override;

  /// Gives the shadow camera the volume; bias is stored divided by
  /// (far - near), sampleNum raised to at least 1.
  /// \throws std::domain_error "float division by zero" when far == near,
  /// before anything changes.
  void setShadow(const ShadowSettings& settings = {});
  /// Aims the shadow camera from the light at the world origin.
  virtual void _update_camera();

  void add_shadow_item(const ItemPtr& item) { item_group.add(item); }
  void add_shadow_items(const std::vector<ItemPtr>& items) { item_group |= items; }
  void add_shadow_items(const RenderGroup& group) { item_group |= group; }
  void remove_shadow_item(const ItemPtr& item) { item_group.remove(item); }
  void remove_shadow_item(const GLGraphicsItem* item) { item_group.remove(item); }

  /// The flat dictionary form, keys in their fixed order.
  virtual tavixsdk::utils::ValueDict toDict() const;
  /// Applies the entries in the dictionary's order. Only the keys of the
  /// dictionary form are taken, each with its type and length checked
  /// before it is applied; any other key is skipped with a warning.
  /// \throws std::invalid_argument for a known key with a wrong value; the
  /// entries before it stay applied.
  void loadDict(const tavixsdk::utils::ValueDict& data);

  /// Makes the marker (a sphere of radius 0.05).
  void initializeGL() override;
  /// With render_shadow: makes the map on first use, then draws the casters'
  /// depth into it with the light's camera.
  void renderShadow();
  /// Draws the marker in the diffuse colour while the light is visible.
  void paint(Camera& camera) override;

  Eigen::Vector3d ambient;
  Eigen::Vector3d diffuse;
  Eigen::Vector3d specular;
  double constant;
  double linear;
  double quadratic;
  bool directional;
  bool render_shadow;
  std::array<int, 2> shadow_size;
  std::shared_ptr<Camera> camera;
  ShadowCasterSet item_group;
  std::unique_ptr<FBO> shadow_fbo;
  double _bias = 0.00125;
  double _sampleNum = 6;

 protected:
  void created() override;
  /// One dictionary entry; false for a key the light does not know.
  virtual bool loadEntry(const std::string& key, const tavixsdk::utils::Value& value);

 private:
  Options initial_;
  std::unique_ptr<Shader> _shadow_shader;
  std::shared_ptr<GLDataBlock> _light_vert;
  std::shared_ptr<GLDataBlock> _light_idx;
  std::unique_ptr<VAO> _light_vao;
  std::unique_ptr<VBO> _light_vbo;
  std::unique_ptr<EBO> _light_ebo;
  std::unique_ptr<Shader> _light_shader;
};

/// A segment light from `pos` to `pos2`: lights each fragment from the
/// nearest point of the segment and aims its shadow camera across it.
struct LineLightOptions : PointLightOptions {
  std::array<double, 3> pos2{0.0, 0.0, 2.0};
};

class TAVIX_EXPORT LineLight : public PointLight {
 public:
  using Options = LineLightOptions;
  static constexpr int Type = 1;

  LineLight(Passkey key, Options options = {});
  ~LineLight() override;

  int type() const override { return Type; }
  /// Moves the start; the end stays where it is in the world.
  /// \throws std::invalid_argument "matrix is not invertible" for a light
  /// scaled to nothing (the start has moved already).
  void setPosition(const Eigen::Vector3d& p) override;
  /// The world end point.
  Eigen::Vector3d position2() const;
  /// Moves the end only.
  void setPosition2(const Eigen::Vector3d& q);
  /// The end in the light's own frame.
  const Eigen::Vector3d& dpos() const { return dpos_; }

  void set_uniform(Shader& shader, const std::string& name) override;
  /// Stands at the segment's midpoint and looks across it; a segment of no
  /// length is aimed as a point light at its start.
  void _update_camera() override;
  tavixsdk::utils::ValueDict toDict() const override;
  void initializeGL() override;
  void paint(Camera& camera) override;

 protected:
  bool loadEntry(const std::string& key, const tavixsdk::utils::Value& value) override;

 private:
  void storeEnd(const Eigen::Vector3d& local_end);

  Eigen::Vector3d dpos_;
  std::shared_ptr<GLDataBlock> _light_vert;
  std::unique_ptr<VAO> _light_vao;
  std::unique_ptr<VBO> _light_vbo;
  std::unique_ptr<Shader> _light_shader;
};

/// The second base of every lit item kind (after GLGraphicsItem): keeps the
/// item's `lights` and the lights' caster sets in step and writes the lights
/// into the lit shader.
class TAVIX_EXPORT LightMixin {
 public:
  virtual ~LightMixin();

  int light_count() const;
  /// Appends the lights (a light already held takes a second slot) and makes
  /// the item a caster of each.
  void addLight(const std::shared_ptr<PointLight>& light);
  void addLight(const std::vector<std::shared_ptr<PointLight>>& lights);
  void removeAllLight();
  /// Takes the first occurrence off; the item leaves the light's casters.
  void removeLight(const std::shared_ptr<PointLight>& light);
  /// Writes "pointLight[i]" for the first MAX_POINT_LIGHTS lights and
  /// "nr_point_lights" (never above MAX_POINT_LIGHTS; a warning once when
  /// lights are left out).
  void setupLight(Shader& shader);

 private:
  GLGraphicsItem& item();
  const GLGraphicsItem& item() const;
};

}  // namespace tavixsdk::vistane::items
