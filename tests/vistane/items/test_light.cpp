// Lights: records, aiming of the shadow camera, the dictionary form, the
// mixin's bookkeeping, and the lit shader's pixels against its formulas.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/lit_scene.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using utils::Value;
using utils::ValueDict;

// Called without arguments it builds a light with the default options, which the tests below take
// as their starting state: position (0, 0, 1), linear 0.01, quadratic 0.001.
std::shared_ptr<PointLight> pointLight(PointLightOptions o = {}) {
  return GLGraphicsItem::create<PointLight>({}, std::move(o));
}
std::shared_ptr<LineLight> lineLight(LineLightOptions o = {}) {
  return GLGraphicsItem::create<LineLight>({}, std::move(o));
}

// Compares component by component: the largest single difference must stay within tol, so the
// bound does not grow with the number of components as a norm would.
void expectVec(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double tol = 1e-5) {
  EXPECT_LE((a - b).cwiseAbs().maxCoeff(), tol) << a.transpose() << " vs " << b.transpose();
}

void expectMatrix(const Matrix4x4& a, const Matrix4x4& b, double tol = 1e-5) {
  EXPECT_LE((a.matrix44() - b.matrix44()).cwiseAbs().maxCoeff(), tol)
      << a.matrix44() << "\nvs\n" << b.matrix44();
}

Value list3(double a, double b, double c) {
  return Value::list({Value(a), Value(b), Value(c)});
}

TEST(PointLight, DefaultsAndTheDictionaryForm) {
  auto light = pointLight();
  expectVec(light->position(), {0, 0, 1});
  // The stored bias is a depth fraction: 0.05 world units over the shadow volume's depth of 20 -
  // (-20) = 40, which gives 0.00125. Changing the default volume changes this value too.
  EXPECT_EQ(light->_bias, 0.05 / 40);
  EXPECT_EQ(light->_sampleNum, 6);
  EXPECT_EQ(light->camera->_ortho_space, (std::vector<double>{-4, 4, -4, 4, -20, 20}));
  EXPECT_FALSE(light->camera->_perspective);
  EXPECT_EQ(light->camera->parentItem(), light);
  EXPECT_FALSE(light->visible());
  EXPECT_FALSE(light->camera->visible());
  EXPECT_EQ(light->type(), 0);

  const ValueDict d = light->toDict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k.asStr());
  // Compared as a vector, so the order of the keys is checked as well as the names. Order matters
  // to loadDict, which applies entries one after the other and stops at the first bad one.
  EXPECT_EQ(keys, (std::vector<std::string>{"position", "ambient", "diffuse", "specular",
                                            "constant", "linear", "quadratic", "visible",
                                            "directional", "render_shadow", "shadow_size",
                                            "light_frustum_visible"}));
  EXPECT_EQ(d.at(Value("ambient")).items()[1].asFloat(), 0.2);
  EXPECT_EQ(d.at(Value("quadratic")).asFloat(), 0.001);
  EXPECT_EQ(d.at(Value("shadow_size")).items()[0].asInt(), 1600);
  EXPECT_FALSE(d.at(Value("light_frustum_visible")).asBool());

  // A changed light's form restores every setting on a fresh light.
  auto changed = pointLight({.pos = {1, -2, 3.5},
                             .ambient = {0.1, 0.2, 0.3},
                             .linear = 0.5,
                             .visible = true,
                             .render_shadow = true,
                             .shadow_size = {801, 333},
                             .light_frustum_visible = true});
  auto fresh = pointLight();
  // Starts from a light with defaults, so every value checked below that differs from its default
  // must have come through the dictionary.
  fresh->loadDict(changed->toDict());
  expectVec(fresh->position(), {1, -2, 3.5});
  expectVec(fresh->ambient, {0.1, 0.2, 0.3});
  EXPECT_EQ(fresh->linear, 0.5);
  EXPECT_TRUE(fresh->visible());
  EXPECT_TRUE(fresh->render_shadow);
  EXPECT_EQ(fresh->shadow_size, (std::array<int, 2>{801, 333}));
  // The setting has no counterpart field to read here; it shows as the visibility of the frustum
  // plot owned by the shadow camera.
  EXPECT_TRUE(fresh->camera->frustum_plot->visible());
  // Equal view matrices show that loading a position also aims the shadow camera again. Restoring
  // the coordinates alone would leave the camera looking from (0, 0, 1).
  expectMatrix(fresh->camera->get_view_matrix(), changed->camera->get_view_matrix());
}

TEST(PointLight, LoadDictTakesOnlyItsOwnKeysWithTheirShapes) {
  auto light = pointLight();
  // A partial dictionary is allowed: what it does not name, such as constant, keeps its value.
  light->loadDict(ValueDict{{Value("linear"), Value(0.5)}});
  EXPECT_EQ(light->linear, 0.5);
  EXPECT_EQ(light->constant, 1.0);
  // A tuple is taken as well as a list; the form only asks for a sequence of the right length and
  // element type.
  light->loadDict(ValueDict{{Value("shadow_size"), Value::tuple({Value(800), Value(600)})}});
  EXPECT_EQ(light->shadow_size, (std::array<int, 2>{800, 600}));
  // Keys outside the form touch nothing (a warning goes to the log).
  light->loadDict(ValueDict{{Value("__class__"), Value(1)}, {Value("camera"), Value(0)},
                            {Value(3), Value(1)}, {Value("diffuse"), list3(1, 0, 0)}});
  expectVec(light->diffuse, {1, 0, 0});
  // A bad value stops the load there: earlier entries stay applied.
  struct Bad {
    const char* key;
    Value value;
    const char* message;
  };
  // Types are not converted: the string "1" is no number, the integer 1 is no boolean and 1.5 is
  // no integer. Each message names the key and the shape it needs.
  const Bad bad[] = {
      {"position", Value::list({Value(1), Value(2)}), "loadDict: 'position' needs a sequence of 3 numbers"},
      {"ambient", Value("red"), "loadDict: 'ambient' needs a sequence of 3 numbers"},
      {"constant", Value("1"), "loadDict: 'constant' needs a number"},
      {"visible", Value(1), "loadDict: 'visible' needs a boolean"},
      {"shadow_size", Value::list({Value(1.5), Value(2)}), "loadDict: 'shadow_size' needs a sequence of 2 integers"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.key);
    // The bad entry sits between two good ones. Quadratic comes first and becomes 0.25; linear
    // comes after it and keeps the 0.5 from the first load instead of taking 7. There is no
    // rollback, so a caller that catches the exception holds a partly loaded light.
    EXPECT_THROW_MSG(light->loadDict(ValueDict{{Value("quadratic"), Value(0.25)},
                                               {Value(b.key), b.value},
                                               {Value("linear"), Value(7.0)}}),
                     std::invalid_argument, b.message);
    EXPECT_EQ(light->quadratic, 0.25);
    EXPECT_EQ(light->linear, 0.5);
    // Back to the default, so that the next case has to apply 0.25 itself for its check to pass.
    light->quadratic = 0.001;
  }
}

TEST(PointLight, MovesReturnTheLightAndReaimTheCamera) {
  struct Case {
    const char* name;
    std::function<void(PointLight&)> move;
    Eigen::Vector3d position;
  };
  // All cases start at (0, 0, 1). A scale in world space multiplies the position, giving (0, 0,
  // 2), while a local scale acts about the light itself and leaves it in place. A rotation by 90
  // degrees about y swings +z onto +x. The chain works only because translate returns the light.
  const Case cases[] = {
      {"translate", [](PointLight& l) { l.translate(1, 0, 0); }, {1, 0, 1}},
      {"scale", [](PointLight& l) { l.scale(2, 2, 2); }, {0, 0, 2}},
      {"scale local", [](PointLight& l) { l.scale(2, 2, 2, true); }, {0, 0, 1}},
      {"rotate", [](PointLight& l) { l.rotate(90, 0, 1, 0); }, {1, 0, 0}},
      {"chain", [](PointLight& l) { l.moveTo(0, 0, 4); l.translate(0, 1, 0).translate(0, 1, 0); }, {0, 2, 4}},
      {"set_data", [](PointLight& l) { l.set_data({.pos = Eigen::Vector3d(3, 4, 0)}); }, {3, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto light = pointLight();
    c.move(*light);
    expectVec(light->position(), c.position);
    // The camera stands at the light (or above the origin) looking at it.
    expectVec(light->camera->get_eye(), c.position.norm() == 0 ? Eigen::Vector3d(0, 0, 1) : c.position);
    // The camera looks at the origin, so its distance is the length of the position, for example 5
    // for (3, 4, 0).
    EXPECT_NEAR(light->camera->get_distance(), c.position.norm(), 1e-5);
  }
  auto light = pointLight();
  // Options left out of set_data change nothing: the empty call is harmless, and the second one
  // sets visible while the position stays at (0, 0, 1). This differs from setShadow, where an
  // omitted value returns to its default.
  light->set_data({});
  light->set_data({.visible = true});
  EXPECT_TRUE(light->visible());
  expectVec(light->position(), {0, 0, 1});
}

TEST(PointLight, UpVectorsAndTheShadowVolume) {
  struct Case {
    Eigen::Vector3d pos;
    Eigen::Vector3d eye, up;
  };
  // The up vector is z unless the light stands on the z axis, where z would be parallel to the
  // view direction and lookAt would have no sideways axis; y is used there. An offset of 0.001 is
  // already enough for z. A light at the origin has no direction to look in, so its eye is put at
  // (0, 0, 1).
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 0, 5}, {0, 0, 5}, {0, 1, 0}},
      {{0, 0.001, 5}, {0, 0.001, 5}, {0, 0, 1}},
      {{3, 4, 0}, {3, 4, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    auto light = pointLight({.pos = {c.pos.x(), c.pos.y(), c.pos.z()}});
    expectMatrix(light->camera->get_view_matrix(),
                 Matrix4x4::lookAt(c.eye, Eigen::Vector3d::Zero().eval(), c.up), 1e-5);
  }
  // Light at (3, 4, 0): distances 5 - 20 .. 5 + 20 map onto depths 0 .. 1.
  auto light = pointLight({.pos = {3, 4, 0}});
  // Near and far are shifted by the light's distance from the origin: 5 - 20 = -15 and 5 + 20 =
  // 25. The volume thus stays centred on the origin however far away the light stands.
  const Matrix4x4 p = light->camera->get_proj_matrix();
  expectMatrix(p, Matrix4x4::ortho(-4, 4, -4, 4, -15, 25), 1e-5);

  light->setShadow({.left = -4, .right = 4, .bottom = -4, .top = 4, .near = -10, .far = 10,
                    .bias = 0.2});
  // The bias is divided by the new depth range: 0.2 / (10 - (-10)) = 0.01.
  EXPECT_NEAR(light->_bias, 0.01, 1e-12);
  EXPECT_EQ(light->_sampleNum, 6);
  // Volume limits that are not given go back to their defaults instead of keeping the -10 to 10
  // just set, so the bias is again divided by 40: 0.05 / 40 = 0.00125.
  light->setShadow({.bias = 0.05});
  EXPECT_EQ(light->camera->_ortho_space, (std::vector<double>{-4, 4, -4, 4, -20, 20}));
  EXPECT_NEAR(light->_bias, 0.00125, 1e-12);
  light->setShadow({.sampleNum = 3});
  EXPECT_EQ(light->_sampleNum, 3);
  // Equal near and far make the depth range zero. The exception comes before anything is stored,
  // so the volume and the bias checked below are still those of the previous call.
  EXPECT_THROW_MSG(light->setShadow({.near = 2, .far = 2, .bias = 1}), std::domain_error,
                   "float division by zero");
  EXPECT_EQ(light->camera->_ortho_space, (std::vector<double>{-4, 4, -4, 4, -20, 20}));
  EXPECT_NEAR(light->_bias, 0.00125, 1e-12);
}

TEST(LineLight, EndsAimAndDictionary) {
  auto light = lineLight();
  expectVec(light->position(), {0, 0, 1});
  expectVec(light->position2(), {0, 0, 2});
  expectVec(light->dpos(), {0, 0, 1});
  EXPECT_EQ(light->type(), 1);
  expectMatrix(light->camera->get_view_matrix(), Matrix4x4());

  struct Aim {
    std::array<double, 3> a, b;
    Eigen::Vector3d translation;
  };
  // A pure translation means the camera's axes stay those of the world and it looks down -z. In
  // the first case it stands at the segment's midpoint, (2, 0, 1). In the second the midpoint is
  // the origin itself, and the camera stands one unit above it.
  for (const Aim& c : {Aim{{1, 0, 1}, {3, 0, 1}, {-2, 0, -1}}, Aim{{-1, 0, 0}, {1, 0, 0}, {0, 0, -1}}}) {
    LineLightOptions o;
    o.pos = c.a;
    o.pos2 = c.b;
    auto l = lineLight(o);
    expectMatrix(l->camera->get_view_matrix(),
                 Matrix4x4::fromTranslation(c.translation.x(), c.translation.y(), c.translation.z()));
  }

  struct Move {
    const char* name;
    std::function<void(LineLight&)> move;
    Eigen::Vector3d p1, p2;
  };
  // Setting the start leaves the end where it is in world space; translate and a world scale carry
  // both ends along. A local scale keeps the start and stretches the offset between the ends: 1 +
  // 2 * 1 puts the end at z = 3.
  const Move moves[] = {
      {"position", [](LineLight& l) { l.setPosition({5, 0, 0}); }, {5, 0, 0}, {0, 0, 2}},
      {"translate", [](LineLight& l) { l.translate(1, 0, 0); }, {1, 0, 1}, {1, 0, 2}},
      {"scale", [](LineLight& l) { l.scale(2, 2, 2); }, {0, 0, 2}, {0, 0, 4}},
      {"scale local", [](LineLight& l) { l.scale(2, 2, 2, true); }, {0, 0, 1}, {0, 0, 3}},
      {"end only", [](LineLight& l) { l.loadDict(ValueDict{{Value("position2"), list3(0, 3, 1)}}); }, {0, 0, 1}, {0, 3, 1}},
      {"start only", [](LineLight& l) { l.loadDict(ValueDict{{Value("position"), list3(2, 0, 1)}}); }, {2, 0, 1}, {0, 0, 2}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    auto l = lineLight();
    m.move(*l);
    expectVec(l->position(), m.p1);
    expectVec(l->position2(), m.p2);
  }
  auto moved = lineLight();
  moved->setPosition({5, 0, 0});
  // The offset follows from the two ends, end minus start: (0, 0, 2) - (5, 0, 0). Moving only the
  // start therefore changes the light's direction and length.
  expectVec(moved->dpos(), {-5, 0, 2});

  const ValueDict d = light->toDict();
  // One entry more than the twelve of the point light's form, with position2 as the last.
  ASSERT_EQ(d.size(), 13u);
  EXPECT_EQ(d.entry(12).first.asStr(), "position2");
  EXPECT_EQ(d.entry(12).second.items()[2].asFloat(), 2.0);

  // Zero length: aimed as a point light at its start, no NaN anywhere.
  LineLightOptions same;
  same.pos = {1, 2, 3};
  same.pos2 = {1, 2, 3};
  auto dot = lineLight(same);
  const Matrix4x4 v = dot->camera->get_view_matrix();
  // Checked element by element because expectMatrix alone might let a NaN through: Eigen does not
  // define what maxCoeff returns by default when a coefficient is NaN.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isfinite(v[i]));
  expectMatrix(v, Matrix4x4::lookAt(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero().eval(),
                                    Eigen::Vector3d(0, 0, 1)));
}

TEST(LightMixin, BookkeepingAndTheUniformRecord) {
  auto a = pointLight();
  auto b = lineLight();
  auto c = pointLight();
  MeshItemOptions quad = test::planeOptions(1, 1);
  quad.lights = {a};
  auto item = GLGraphicsItem::create<GLMeshItem>({}, std::move(quad));
  // Point and line lights can be added in one call. Together with the light passed in the options
  // this makes three, held in the order a, b, c, which is also the order of the shader's slots.
  item->addLight({b, c});
  EXPECT_EQ(item->light_count(), 3);
  EXPECT_TRUE(b->item_group.contains(item.get()));

  // Not in use: the shader stores what it is given.
  Shader shader(NoCreate);
  item->setupLight(shader);
  EXPECT_EQ(shader.uniform_data().find("nr_point_lights")->value.toInt32().at(0), 3);
  EXPECT_EQ(shader.uniform_data().find("pointLight[1].type")->value.toInt32().at(0), 1);
  // Only a line light writes position2, so slot 1 has the entry and slot 0 has none; find returns
  // null for a name that was never set.
  EXPECT_NE(shader.uniform_data().find("pointLight[1].position2"), nullptr);
  EXPECT_EQ(shader.uniform_data().find("pointLight[0].position2"), nullptr);
  EXPECT_EQ(shader.uniform_data().find("pointLight[0].shadowMap"), nullptr) << "no map yet";

  item->removeLight(b);
  item->removeLight(pointLight());  // not held: nothing
  // A fresh shader, since the first one still stores the entries of three lights. With b gone, c
  // moves up from slot 2 to slot 1, and the type there changes from 1 to 0.
  Shader after(NoCreate);
  item->setupLight(after);
  EXPECT_EQ(after.uniform_data().find("nr_point_lights")->value.toInt32().at(0), 2);
  EXPECT_EQ(after.uniform_data().find("pointLight[1].type")->value.toInt32().at(0), 0);
  EXPECT_FALSE(b->item_group.contains(item.get()));

  // Twice the same light: two slots, one caster entry; one removal leaves it
  // lighting but no longer casting.
  item->addLight(a);
  EXPECT_EQ(item->light_count(), 3);
  EXPECT_EQ(a->item_group.size(), 1u);
  item->removeLight(a);
  EXPECT_EQ(item->light_count(), 2);
  EXPECT_FALSE(a->item_group.contains(item.get()));

  // Eleven lights: the shader's ten.
  std::vector<std::shared_ptr<PointLight>> many;
  for (int i = 0; i < 11; ++i) many.push_back(pointLight());
  // Clearing the lights also takes the item out of each light's casters, as c shows; otherwise c
  // would go on drawing its shadow.
  item->removeAllLight();
  EXPECT_EQ(item->light_count(), 0);
  EXPECT_FALSE(c->item_group.contains(item.get()));
  item->addLight(many);
  Shader capped(NoCreate);
  item->setupLight(capped);
  EXPECT_EQ(capped.uniform_data().find("nr_point_lights")->value.toInt32().at(0), 10);
  EXPECT_EQ(capped.uniform_data().find("pointLight[10].type"), nullptr);

  // A dying item leaves the casters of its lights; nothing keeps it alive.
  std::weak_ptr<GLMeshItem> weak = item;
  // The item held the lights, but their item_group does not own the item, so this drops the last
  // reference. The item must remove itself from the groups as it dies, or renderShadow would meet
  // a dangling entry.
  item.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(many[0]->item_group.size(), 0u);
}

// --- pixels ------------------------------------------------------------------

class LitGL : public test::OrthoGLTest {};

TEST_F(LitGL, ShadingFollowsThePhongTerms) {
  const cv::Vec3d c(0.5, 0.25, 0.1);
  MeshItemOptions options = test::planeOptions(4, 4);
  options.material = test::colourMaterial(c, 0.75);
  auto quad = GLGraphicsItem::create<GLMeshItem>({}, std::move(options));
  RenderGroup group{quad};
  frame(group);
  expectColour(centre(), c * 0.6, 0.75);  // no light: the diffuse colour itself
  EXPECT_NO_GL_ERROR();

  // One white light head-on at distance 2: ambient 0.4, diffuse 0.6 and
  // specular 0.2 of the colour, attenuated.
  auto white = pointLight({.pos = {0, 0, 2}, .ambient = {1, 1, 1}, .diffuse = {1, 1, 1},
                           .specular = {1, 1, 1}});
  quad->addLight(white);
  frame(group);
  // Constant 1, linear 0.01 and quadratic 0.001 at distance 2 give 1 / 1.024, about 0.977. Red is
  // then 0.5 * 1.2 * 0.977 = 0.586, about 149 of 255.
  const double att = 1 / (1 + 0.01 * 2 + 0.001 * 4);
  expectColour(centre(), c * 1.2 * att, 0.75);
  // Starts at a value no light count can have, because a failed uniform query leaves the variable
  // untouched.
  int count = -1;
  glGetUniformiv(quad->shader()->ID(),
                 glGetUniformLocation(quad->shader()->ID(), "nr_point_lights"), &count);
  EXPECT_EQ(count, 1);
  // A second identical light doubles it, ambient included.
  quad->addLight(white);
  frame(group);
  // Red would be 0.5 * 2.4 * 0.977 = 1.17 and saturates in the 8-bit pixels; green at 0.59 and
  // blue at 0.23 are the channels that show the doubling.
  expectColour(centre(), c * 2.4 * att, 0.75);
  EXPECT_NO_GL_ERROR();
}

TEST_F(LitGL, AnOccluderLeavesATenthOfDiffuseAndSpecular) {
  // The occluder casts (it holds the light) but the camera pass skips it.
  const auto [light, ground, occluder] = test::occluderScene();
  EXPECT_EQ(light->item_group.size(), 2u);
  // Has to run before the frame, which reads the shadow map this pass fills.
  light->renderShadow();
  ASSERT_NE(light->shadow_fbo, nullptr);
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE)) << "the casters' own preset decides";
  RenderGroup group{ground};
  frame(group);
  const double att = 1 / (1 + 0.03 + 0.009);
  // In shadow the full ambient 0.4 remains, plus a tenth of diffuse 0.6 and specular 0.2, so 0.48
  // in all. With 0.5 grey and the attenuation 1 / 1.039 that is 0.231, about 59 of 255;
  // unshadowed, the centre would be about 147.
  expectColour(centre(), cv::Vec3d(0.5, 0.5, 0.5) * (0.4 + 0.1 * 0.8) * att);
  // Away from the shadow: lit in full (diffuse at the slant).
  const cv::Mat pixels = gl().readPixels();
  const cv::Vec4b lit = pixels.at<cv::Vec4b>(kHeight / 2, 2);
  EXPECT_GT(lit[0], centre()[0] + 40);
  EXPECT_NO_GL_ERROR();
}

TEST_F(LitGL, MarkersAndShadowPassesLeaveTheStateTheyPromise) {
  auto light = pointLight({.pos = {0, 0, 3}, .diffuse = {0, 1, 0}, .visible = true});
  // The inner braces fill the base options and the second pair is pos2. C++ designators can name
  // only a class's own members, so the inherited ones need braces of their own.
  auto line = lineLight({{.pos = {-0.5, -0.5, 0}, .diffuse = {1, 0, 0}, .visible = true},
                         {0.5, -0.5, 0}});
  RenderGroup lights{light, line};
  frame(lights);
  const cv::Mat pixels = gl().readPixels();
  // The marker is drawn in the light's diffuse colour. The line's marker runs along y = -0.5 and
  // does not touch the centre.
  EXPECT_EQ(pixels.at<cv::Vec4b>(kHeight / 2, kWidth / 2), cv::Vec4b(0, 255, 0, 255));
  float width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  // GL starts with a width of 1, so the 2 was set while drawing and stays in force afterwards;
  // later line drawing has to set its own width.
  EXPECT_EQ(width, 2.0f);
  // Shadows off: no map; an invisible light still passes.
  light->renderShadow();
  EXPECT_EQ(light->shadow_fbo, nullptr);
  light->setVisible(false);
  light->render_shadow = true;
  GLint viewport[4];
  // The pass draws into a map of another size than the window's target, so it has to change the
  // viewport and put this one back.
  glGetIntegerv(GL_VIEWPORT, viewport);
  light->renderShadow();
  ASSERT_NE(light->shadow_fbo, nullptr);
  // No casters: the pass's own state stays.
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  GLint cull = 0;
  glGetIntegerv(GL_CULL_FACE_MODE, &cull);
  EXPECT_EQ(cull, GL_BACK);
  GLint after[4];
  glGetIntegerv(GL_VIEWPORT, after);
  // Copied into vectors because comparing the arrays directly would compare their addresses.
  EXPECT_EQ(std::vector<GLint>(after, after + 4), std::vector<GLint>(viewport, viewport + 4));
  EXPECT_EQ(light->shadow_fbo->width(), 1600);
  // With a map the record has fourteen fields.
  Shader s(NoCreate);
  light->set_uniform(s, "pointLight[0]");
  EXPECT_EQ(s.uniform_data().size(), 14u);
  EXPECT_EQ(s.uniform_data().find("pointLight[0].sampleNum")->value.toFloat32().at(0), 6.0f);
  light->_sampleNum = 0;
  light->set_uniform(s, "pointLight[0]");
  // A sample count of 0 reaches the shader as 1, while the field itself is left as it was set. The
  // count is stored as a float.
  EXPECT_EQ(s.uniform_data().find("pointLight[0].sampleNum")->value.toFloat32().at(0), 1.0f);
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
