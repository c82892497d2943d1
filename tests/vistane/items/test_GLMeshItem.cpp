// The lit mesh and model items: construction rules, data and material
// plumbing without GL, then the lit pass, the edge overlay, paint orders and
// shadow passes with pixels read back against the lighting formulas.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

cv::Mat rows3(std::initializer_list<float> v) {
  return cv::Mat(std::vector<float>(v), true).reshape(1, static_cast<int>(v.size() / 3));
}

// A quad of w x h in the plane z, two triangles sharing the diagonal 0-2.
MeshItemOptions quad(double w, double h, double z = 0) {
  const float x = static_cast<float>(w / 2), y = static_cast<float>(h / 2);
  const float zz = static_cast<float>(z);
  MeshItemOptions o;
  o.vertexes = rows3({-x, -y, zz, x, -y, zz, x, y, zz, -x, y, zz});
  o.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  return o;
}

std::shared_ptr<GLMeshItem> meshItem(MeshItemOptions o, std::shared_ptr<GLGraphicsItem> parent = {}) {
  return GLGraphicsItem::create<GLMeshItem>({parent}, std::move(o));
}

cv::Mat floats(const std::shared_ptr<GLDataBlock>& block) { return block->data().clone(); }

void expectRowsNear(const cv::Mat& got, const cv::Mat& want, double tol = 1e-6) {
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  EXPECT_LE(cv::norm(got, want, cv::NORM_INF), tol) << got << "\nvs\n" << want;
}

// --- without GL --------------------------------------------------------------

TEST(GLMeshItem, NormalsAtConstructionAreKeptBySetData) {
  // A quad in the plane x + y + z = 1: every vertex normal is (1, 1, 1)/sqrt(3)
  // whichever way the normals are averaged.
  MeshItemOptions o;
  o.vertexes = rows3({1, 0, 0, 0, 1, 0, -1, 1, 1, 0, 0, 1});
  o.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  auto item = meshItem(o);
  const float s = static_cast<float>(1 / std::sqrt(3.0));
  const cv::Mat expected = rows3({s, s, s, s, s, s, s, s, s, s, s, s});
  expectRowsNear(floats(item->mesh()->_normals), expected, 1e-6);

  // New vertices only: the normals stay; nothing is recomputed.
  item->setData(TypedArray(rows3({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0})));
  expectRowsNear(floats(item->mesh()->_vertexes), rows3({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
  expectRowsNear(floats(item->mesh()->_normals), expected, 1e-6);

  // setData's second argument is the normals, its third the faces.
  item->setData(std::nullopt, TypedArray(rows3({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})),
                TypedArray(cv::Mat((cv::Mat_<int>(1, 3) << 3, 2, 1))));
  expectRowsNear(floats(item->mesh()->_normals), rows3({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  const cv::Mat faces = item->mesh()->_indices->data();
  ASSERT_EQ(faces.rows, 1);
  EXPECT_EQ(faces.at<int>(0, 0), 3);
  EXPECT_EQ(faces.at<int>(0, 2), 1);

  // Given normals with the switch off are used as they come (not normalised).
  MeshItemOptions given = quad(2, 2);
  given.calc_normals = false;
  given.normals = rows3({0, 0, 2, 0, 0, 2, 0, 3, 0, 1, 0, 0});
  auto explicitItem = meshItem(given);
  expectRowsNear(floats(explicitItem->mesh()->_normals), *given.normals);

  // No faces: no normals are computed.
  MeshItemOptions loose;
  loose.vertexes = rows3({0, 0, 0, 1, 0, 0, 0, 1, 0});
  EXPECT_EQ(meshItem(loose)->mesh()->_normals->count(), 0u);
}

TEST(GLMeshItem, AReadyMeshIsSharedAndWinsOverData) {
  auto mesh = std::make_shared<Mesh>(Mesh::Params{.vertexes = rows3({0, 0, 0, 1, 0, 0, 0, 1, 0})});
  MeshItemOptions o = quad(4, 4);
  o.mesh = mesh;
  auto a = meshItem(o);
  auto b = meshItem({.mesh = mesh});
  EXPECT_EQ(a->mesh(), mesh);
  EXPECT_EQ(mesh->_vertexes->count(), 3u) << "the vertexes argument is not used";

  a->setData(TypedArray(rows3({5, 5, 5})));
  EXPECT_EQ(b->mesh()->_vertexes->count(), 1u);
  a->setMaterialData({.opacity = 0.5});
  EXPECT_EQ(b->getMaterial()->opacity, 0.5);
  EXPECT_EQ(b->getMaterial(), mesh->getMaterial());
}

TEST(GLMeshItem, MaterialsAreSharedOrKept) {
  auto item = meshItem(quad(1, 1));
  auto first = item->getMaterial();
  EXPECT_EQ(item->getMaterial(), first);
  item->setMaterial(MaterialSource{});  // none keeps it
  EXPECT_EQ(item->getMaterial(), first);
  item->setMaterial(std::shared_ptr<Material>());  // a null pointer too
  EXPECT_EQ(item->getMaterial(), first);
  auto shared = std::make_shared<Material>();
  item->setMaterial(shared);
  EXPECT_EQ(item->getMaterial(), shared);
  item->setMaterial(MaterialMap{.COLOR_DIFFUSE = std::vector<double>{0.1, 0.2, 0.3}});
  EXPECT_NE(item->getMaterial(), shared);
  EXPECT_NEAR(item->getMaterial()->diffuse.y(), 0.2, 1e-6);

  // Only the given settings change.
  item->getMaterial()->shininess = 33;
  item->setMaterialData({.opacity = 0.5});
  EXPECT_EQ(item->getMaterial()->opacity, 0.5);
  EXPECT_EQ(item->getMaterial()->shininess, 33);
  EXPECT_NEAR(item->getMaterial()->diffuse.x(), 0.1, 1e-6);
}

TEST(GLMeshItem, AFailedConstructionLeavesTheParentAlone) {
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  MeshItemOptions lines = quad(1, 1);
  lines.mode = GL_LINES;
  EXPECT_THROW(meshItem(lines, parent), std::out_of_range);
  MeshItemOptions ragged;
  ragged.vertexes = cv::Mat(1, 4, CV_32F, cv::Scalar(1));
  EXPECT_THROW(meshItem(ragged, parent), std::invalid_argument);
  EXPECT_TRUE(parent->childItems().empty());
  // The labels went back: the next item gets the smallest free one.
  auto next = meshItem(quad(1, 1), parent);
  EXPECT_EQ(next->label(), parent->label() + 1);
}

// The model files the tests write: three quads, one material each, the
// later ones nearer the camera and smaller so every one shows a part.
std::filesystem::path writeThreeQuads(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream mtl(dir / "quads.mtl");
  const char* names[] = {"rot", "grün", "blau"};
  const double kd[3][3] = {{0.8, 0.1, 0.1}, {0.1, 0.7, 0.2}, {0.15, 0.25, 0.9}};
  for (int m = 0; m < 3; ++m) {
    mtl << "newmtl " << names[m] << "\nKa 0 0 0\nKd " << kd[m][0] << ' ' << kd[m][1] << ' '
        << kd[m][2] << "\nKs 0 0 0\nd 1\nNs 10\n\n";
  }
  std::ofstream obj(dir / "quads.obj");
  obj << "mtllib quads.mtl\n";
  int base = 1;
  for (int m = 0; m < 3; ++m) {
    const double h = 1.0 - 0.25 * m;  // half size 1, 0.75, 0.5
    const double z = 0.1 * m;
    obj << "o q" << m << "\n";
    obj << "v " << -h << ' ' << -h << ' ' << z << "\nv " << h << ' ' << -h << ' ' << z
        << "\nv " << h << ' ' << h << ' ' << z << "\nv " << -h << ' ' << h << ' ' << z << "\n";
    obj << "usemtl " << names[m] << "\n";
    obj << "f " << base << ' ' << base + 1 << ' ' << base + 2 << "\nf " << base << ' '
        << base + 2 << ' ' << base + 3 << "\n";
    base += 4;
  }
  return dir / "quads.obj";
}

TEST(GLModelItem, PaintOrdersAndMaterials) {
  test::TempDir tmp;
  const auto path = writeThreeQuads(tmp.path() / "модель");
  auto model = GLGraphicsItem::create<GLModelItem>({}, path);
  ASSERT_EQ(model->meshes.size(), 3u);
  EXPECT_EQ(model->paintOrder(), (std::vector<int>{0, 1, 2}));
  EXPECT_NEAR(model->getMaterial(0)->diffuse.x(), 0.8, 1e-6);
  EXPECT_NEAR(model->getMaterial(-1)->diffuse.z(), 0.9, 1e-6);
  EXPECT_EQ(model->getMaterial(-3), model->getMaterial(0));
  EXPECT_THROW(model->getMaterial(3), std::out_of_range);
  EXPECT_THROW(model->getMaterial(-4), std::out_of_range);
  EXPECT_THROW(model->setMaterial(3, MaterialSource{}), std::out_of_range);

  // Orders: repeats allowed; empty and out-of-range entries refused, the
  // order kept; the message names the entry and the mesh count.
  model->setPaintOrder({0, 0});
  EXPECT_EQ(model->paintOrder(), (std::vector<int>{0, 0}));
  struct Bad {
    std::vector<int> order;
    const char* words;
  };
  for (const Bad& bad : {Bad{{3}, "entry 3 "}, Bad{{1, -1}, "entry -1 "}, Bad{{}, "empty"}}) {
    try {
      model->setPaintOrder(bad.order);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad.words), std::string::npos) << e.what();
      if (!bad.order.empty()) {
        EXPECT_NE(std::string(e.what()).find("3 meshes"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(model->paintOrder(), (std::vector<int>{0, 0}));
  }

  // One material object per mesh; setMaterialData reaches all of them and
  // only the given setting.
  auto shared = std::make_shared<Material>();
  model->setMaterial(1, shared);
  EXPECT_EQ(model->getMaterial(1), shared);
  model->setMaterial(1, MaterialSource{});
  EXPECT_EQ(model->getMaterial(1), shared);
  model->setMaterialData({.opacity = 0.5});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(model->getMaterial(i)->opacity, 0.5) << i;
  EXPECT_NEAR(model->getMaterial(0)->diffuse.x(), 0.8, 1e-6);
}

TEST(GLModelItem, AnUnreadableFileLeavesTheParentAlone) {
  test::TempDir tmp;
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  EXPECT_THROW(GLGraphicsItem::create<GLModelItem>({parent}, tmp.path() / "missing.obj"),
               std::invalid_argument);
  EXPECT_TRUE(parent->childItems().empty());
  auto next = GLGraphicsItem::create<GLGraphicsItem>({parent});
  EXPECT_EQ(next->label(), parent->label() + 1) << "the label went back to the pool";
}

// --- pixels ------------------------------------------------------------------

class MeshItemGL : public test::OrthoGLTest {
 protected:
  static int uniformInt(Shader& s, const char* name) {
    GLint v = -1;
    glGetUniformiv(s.ID(), glGetUniformLocation(s.ID(), name), &v);
    return v;
  }
};

TEST_F(MeshItemGL, LitByTheMaterialAndTheLights) {
  auto item = meshItem(quad(4, 4));
  item->setMaterialData({.ambient = Vector3(0.1, 0.05, 0.2), .diffuse = Vector3(0.3, 0.5, 0.25),
                         .specular = Vector3(0.2, 0.1, 0.05)});
  RenderGroup group{item};
  frame(group);
  expectColour(centre(), {0.3, 0.5, 0.25});  // no light: the diffuse colour itself
  EXPECT_NO_GL_ERROR();

  // A white light head-on at distance 2: ambient + diffuse + specular, each
  // in full (N.L = V.R = 1), attenuated.
  item->addLight(GLGraphicsItem::create<PointLight>(
      {}, PointLightOptions{.pos = {0, 0, 2}, .ambient = {1, 1, 1}, .diffuse = {1, 1, 1},
                            .specular = {1, 1, 1}}));
  frame(group);
  const double att = 1 / (1 + 0.01 * 2 + 0.001 * 4);
  expectColour(centre(), cv::Vec3d(0.1 + 0.3 + 0.2, 0.05 + 0.5 + 0.1, 0.2 + 0.25 + 0.05) * att);
  EXPECT_EQ(uniformInt(*item->shader(), "nr_point_lights"), 1);
  EXPECT_NO_GL_ERROR();
}

TEST_F(MeshItemGL, TheEdgeOverlayDrawsBlackLinesAndRestoresTheState) {
  for (const char* preset : {"opaque", "ontop"}) {
    SCOPED_TRACE(preset);
    MeshItemOptions o = quad(4, 4);
    o.show_edge = true;
    o.glOptions = std::string(preset);
    auto item = meshItem(o);
    item->setMaterialData({.diffuse = Vector3(0.2, 0.6, 0.4)});
    RenderGroup group{item};
    frame(group);
    const cv::Mat px = gl().readPixels();
    // The shared diagonal runs through the centre pixel (odd width and
    // height): black. Away from it, the face colour.
    EXPECT_LT(cv::norm(cv::Vec3d(px.at<cv::Vec4b>(kHeight / 2, kWidth / 2)[0],
                                 px.at<cv::Vec4b>(kHeight / 2, kWidth / 2)[1],
                                 px.at<cv::Vec4b>(kHeight / 2, kWidth / 2)[2])),
              40);
    expectColour(px.at<cv::Vec4b>(3, 5), {0.2, 0.6, 0.4});
    expectColour(px.at<cv::Vec4b>(kHeight - 4, kWidth - 6), {0.2, 0.6, 0.4});

    // Depth writes are on after the pass, whatever the preset.
    test::expectEdgeOverlayUndone();
    EXPECT_EQ(uniformInt(*item->shader(), "material.disable"), 0);
    GLfloat attr[4] = {-1, -1, -1, -1};
    glGetVertexAttribfv(3, GL_CURRENT_VERTEX_ATTRIB, attr);
    EXPECT_EQ(cv::Vec4f(attr[0], attr[1], attr[2], attr[3]), cv::Vec4f(0, 0, 0, 1));
    EXPECT_NO_GL_ERROR();
  }
}

TEST_F(MeshItemGL, WithoutTheOverlayOneDrawAndNoOverlayInShaderPasses) {
  MeshItemOptions o = quad(4, 4);
  auto item = meshItem(o);
  RenderGroup group{item};
  frame(group);  // initialises
  {
    test::GLCallDelta calls(kit());
    frame(group);
    EXPECT_EQ(calls(GLCall::DrawElements), 1u);
    EXPECT_EQ(calls(GLCall::PolygonMode), 1u) << "only the preset's";
  }
  item->_show_edge = true;
  {
    test::GLCallDelta calls(kit());
    frame(group);
    EXPECT_EQ(calls(GLCall::DrawElements), 2u);
  }
  // A foreign program: geometry only, no overlay, extra options ignored.
  Shader depth(R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view; uniform mat4 proj; uniform mat4 model;
void main() { gl_Position = proj * view * model * vec4(aPos, 1.0); })",
               R"(#version 330 core
out vec4 c; void main() { c = vec4(1.0, 0.5, 0.0, 1.0); })");
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  test::GLCallDelta calls(kit());
  group.render(*cam, &depth, {{utils::Value("extra"), utils::Value(1)}});
  EXPECT_EQ(calls(GLCall::DrawElements), 1u);
  expectColour(centre(), {1.0, 128 / 255.0, 0.0});
  EXPECT_NO_GL_ERROR();
}

TEST_F(MeshItemGL, AMeshItemCastsAShadow) {
  auto light = GLGraphicsItem::create<PointLight>(
      {}, PointLightOptions{.pos = {0, 0, 3}, .ambient = {1, 1, 1}, .diffuse = {1, 1, 1},
                            .specular = {1, 1, 1}, .render_shadow = true,
                            .shadow_size = {257, 193}});
  MeshItemOptions g = quad(4, 4);
  g.lights = {light};
  auto ground = meshItem(g);
  MeshItemOptions c = quad(0.5, 0.5, 1);
  c.lights = {light};
  auto occluder = meshItem(c);
  const MaterialData grey{.ambient = Vector3(0.2, 0.2, 0.2), .diffuse = Vector3(0.5, 0.5, 0.5),
                          .specular = Vector3(0.1, 0.1, 0.1)};
  ground->setMaterialData(grey);
  occluder->setMaterialData(grey);
  light->renderShadow();
  RenderGroup group{ground};
  frame(group);
  // The centre is in the occluder's shadow: a tenth of diffuse and specular
  // get through (as the lit program's filter gives for a full shadow).
  const double att = 1 / (1 + 0.03 + 0.009);
  expectColour(centre(), cv::Vec3d::all((0.2 + 0.1 * (0.5 + 0.1)) * att));
  EXPECT_GT(gl().readPixels().at<cv::Vec4b>(kHeight / 2, 2)[0], centre()[0] + 30);
  EXPECT_NO_GL_ERROR();
}

TEST_F(MeshItemGL, ModelPaintOrderDecidesTheColourOnTop) {
  test::TempDir tmp;
  const auto path = writeThreeQuads(tmp.path() / "quads");
  auto model = GLGraphicsItem::create<GLModelItem>({}, path, ModelItemOptions{.glOptions = std::string("ontop")});
  RenderGroup group{model};
  const cv::Vec3d kd[3] = {{0.8, 0.1, 0.1}, {0.1, 0.7, 0.2}, {0.15, 0.25, 0.9}};
  struct Case {
    std::vector<int> order;
    int centre;  // the mesh whose colour shows at the centre
    int edge;    // at row 4 of the centre column: only meshes 0 and 1 reach it
  };
  // Mesh 0 spans the picture, mesh 1 all but the outer eighth, mesh 2 the middle half.
  for (const Case& c : {Case{{0, 1, 2}, 2, 1}, Case{{2, 1, 0}, 0, 0}, Case{{0, 0}, 0, 0},
                        Case{{1, 2}, 2, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    model->setPaintOrder(c.order);
    frame(group);
    const cv::Mat px = gl().readPixels();
    expectColour(px.at<cv::Vec4b>(kHeight / 2, kWidth / 2), kd[c.centre]);
    expectColour(px.at<cv::Vec4b>(4, kWidth / 2), kd[c.edge]);
  }
  // A program put in place before initialisation is the one used.
  auto other = GLGraphicsItem::create<GLModelItem>({}, path, ModelItemOptions{.glOptions = std::string("ontop")});
  other->shader = std::make_unique<Shader>(GLMeshItem::vertex_shader, R"(#version 330 core
out vec4 c; void main() { c = vec4(0.0, 1.0, 1.0, 1.0); })");
  const GLuint id = other->shader->ID();
  RenderGroup second{other};
  frame(second);
  EXPECT_EQ(other->shader->ID(), id);
  expectColour(centre(), {0, 1, 1});
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
