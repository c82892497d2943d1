// Material and Mesh: construction without GL, then uniforms, uploads and
// pictures drawn in the EGL harness and read back.

#include <epoxy/gl.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using test::faceRow;
using test::faces;
using test::rows;
using Row = std::vector<std::int64_t>;
namespace fs = std::filesystem;

using test::WarningLog;

// An image file of odd size: left half red, right half green.
fs::path writeHalves(const fs::path& path, int width = 6, int height = 5) {
  // OpenCV stores channels as blue, green, red, so (0, 0, 255) is red. The split column is width /
  // 2 rounded down: the default 6 gives three red columns and three green, a width of 7 gives
  // three and four.
  cv::Mat bgr(height, width, CV_8UC3, cv::Scalar(0, 0, 255));
  bgr.colRange(width / 2, width).setTo(cv::Scalar(0, 255, 0));
  fs::create_directories(path.parent_path());
  cv::imwrite(path.string(), bgr);
  return path;
}

// --- Material --------------------------------------------------------------

TEST(Material, DefaultsMapFormAndText) {
  const Material m;
  EXPECT_EQ(m.repr(),
            "Material(ambient=Vec3(0.4, 0.4, 0.4), diffuse=Vec3(1, 1, 1), "
            "specular=Vec3(0.2, 0.2, 0.2), shininess=10.0, opacity=1.0)");
  EXPECT_TRUE(m.textures.empty());
  EXPECT_TRUE(m.texture_paths.empty());
  EXPECT_EQ(m.directory, fs::path());
  // An empty map yields the same values as the default constructor but leaves the directory unset,
  // while the default holds an empty path. The two states are distinct and both are pinned here.
  const Material empty{MaterialMap{}};
  EXPECT_EQ(empty.repr(), m.repr());
  EXPECT_FALSE(empty.directory.has_value());
  const Material fromMap(MaterialMap{.COLOR_DIFFUSE = std::vector<double>{0.8, 0.6, 0.4, 1.0},
                                     .SHININESS = 32,
                                     .OPACITY = 0.5},
                         fs::path("models/chair"));
  EXPECT_EQ(fromMap.diffuse.x(), 0.8f);
  EXPECT_EQ(fromMap.diffuse.z(), 0.4f);
  // Keys left out of the map keep their defaults, so ambient stays at 0.4 although diffuse was
  // given. The fourth diffuse number has no place in a three-part colour.
  EXPECT_EQ(fromMap.ambient.x(), 0.4f);
  EXPECT_EQ(fromMap.shininess, 32.0);
  EXPECT_EQ(fromMap.opacity, 0.5);
  EXPECT_EQ(fromMap.directory, fs::path("models/chair"));
  EXPECT_TRUE(Material({.opacity = 0.00001}).repr().ends_with("opacity=1e-05)"));
  // A colour with two components is refused rather than padded, unlike Vector3(0.5), which fills
  // the rest with zeros.
  EXPECT_THROW(Material(MaterialMap{.COLOR_AMBIENT = std::vector<double>{1, 0}}),
               std::invalid_argument);
}

TEST(Material, SetDataAndSharedTextures) {
  Material m;
  m.set_data({});
  EXPECT_EQ(m.repr(), Material().repr());
  // set_data changes just the fields that are given. Each step below checks one changed field and
  // one that must have survived.
  m.set_data({.opacity = 0.3});
  EXPECT_EQ(m.opacity, 0.3);
  EXPECT_EQ(m.shininess, 10.0);
  m.set_data({.diffuse = Vector3(1, 0, 0)});
  EXPECT_EQ(m.diffuse.repr(), "Vec3(1, 0, 0)");
  EXPECT_EQ(m.ambient.repr(), "Vec3(0.4, 0.4, 0.4)");
  // A single number puts it in x.
  EXPECT_EQ(Material({.ambient = Vector3(0.5)}).ambient.repr(), "Vec3(0.5, 0, 0)");
  // The list is the material's own; the textures are shared.
  std::vector<std::shared_ptr<Texture2D>> list = {std::make_shared<Texture2D>()};
  const Material withList({.textures = list});
  list.push_back(std::make_shared<Texture2D>());
  // The vector was copied when the material was built, so the later push_back leaves its size at
  // 1. The pointers inside were copied too, so element 0 is still the same texture object.
  EXPECT_EQ(withList.textures.size(), 1u);
  EXPECT_EQ(withList.textures[0], list[0]);
}

TEST(Material, LoadTexturesTable) {
  ::tavixsdk::test::TempDir dir;
  const fs::path chair = dir.path() / "models" / "chair";
  // Each picture gets its own size, so the size found in a loaded texture tells which file it came
  // from.
  writeHalves(chair / "wood.png", 7, 3);
  writeHalves(chair / "spec.png", 2, 9);
  writeHalves(chair / "normals.png");
  writeHalves(dir.path() / "elsewhere.png", 5, 5);
  // This file is not decodable. It stands second in the DIFFUSE list, so any attempt to read it
  // would leave a warning and break the check for an empty log below.
  dir.write("models/chair/wood2.png", "not an image, never read");
  WarningLog warnings;
  Material m({.textures_paths = {{AssetTextureType::DIFFUSE, {"wood.png", "wood2.png"}},
                                 {AssetTextureType::SPECULAR, {"spec.png"}},
                                 {AssetTextureType::NORMALS, {"normals.png"}},
                                 {AssetTextureType::HEIGHT, {}},
                                 {AssetTextureType::AMBIENT, {dir.path() / "elsewhere.png"}}},
              .directory = chair});
  m.load_textures();
  EXPECT_TRUE(warnings.texts.empty());
  // Five types are listed but four textures result: HEIGHT has an empty list, and DIFFUSE uses the
  // first of its two paths. elsewhere.png is found although it lies outside the material's
  // directory.
  ASSERT_EQ(m.textures.size(), 4u);
  // In the map's order: DIFFUSE, SPECULAR, AMBIENT, NORMALS.
  const std::pair<const char*, cv::Size> expected[] = {{"tex_diffuse", {7, 3}},
                                                       {"tex_specular", {2, 9}},
                                                       {"tex_ambient", {5, 5}},
                                                       {"6", {6, 5}}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.textures[i]->type, expected[i].first);
    EXPECT_EQ(m.textures[i]->img()->size(), expected[i].second);
  }
  // Loading appends and does not replace, so a second call doubles the list from 4 to 8. Code that
  // wants each texture once must call it once.
  m.load_textures();
  EXPECT_EQ(m.textures.size(), 8u);
  // A file that cannot be read is skipped with a warning naming it.
  Material broken({.textures_paths = {{AssetTextureType::DIFFUSE, {"wood2.png"}},
                                      {AssetTextureType::SPECULAR, {"missing.png"}}},
                   .directory = chair});
  broken.load_textures();
  EXPECT_TRUE(broken.textures.empty());
  // The log has been open since before the first load, so a count of 2 also shows that the
  // repeated load above added no warning.
  ASSERT_EQ(warnings.texts.size(), 2u);
  EXPECT_NE(warnings.texts[0].find((chair / "wood2.png").string()), std::string::npos);
  EXPECT_NE(warnings.texts[1].find("missing.png"), std::string::npos);
}

// --- Mesh without GL ---------------------------------------------------------

const cv::Mat kSquare = rows(4, 3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});

TEST(Mesh, Construction) {
  const Mesh bare;
  EXPECT_EQ(bare._vertexes->count(), 0u);
  EXPECT_EQ(bare._indices->count(), 0u);
  EXPECT_EQ(bare._normals->count(), 0u);
  EXPECT_EQ(bare._texcoords->count(), 0u);
  EXPECT_EQ(bare.indices_layout(), 3);
  EXPECT_EQ(bare.mode(), gl::kTriangles);
  EXPECT_EQ(bare.usage(), gl::kStaticDraw);
  EXPECT_EQ(bare.getMaterial()->repr(), Material().repr());
  // No buffers exist until initializeGL has run, which is why a mesh can be built and inspected
  // without a GL context.
  EXPECT_EQ(const_cast<Mesh&>(bare).vbo(), nullptr);

  const Mesh positions({.vertexes = kSquare});
  EXPECT_EQ(positions._vertexes->count(), 4u);
  EXPECT_EQ(positions._normals->count(), 0u);

  const Mesh computed({.vertexes = kSquare, .indices = faces(1, 3, {0, 1, 2})});
  // Face 0, 1, 2 runs counter-clockwise in the z = 0 plane, so its corners get (0, 0, 1). Vertex 3
  // belongs to no face and must come out as zeros, not as the NaN that normalising a zero vector
  // could give.
  EXPECT_MAT_NEAR(computed._normals->data(), rows(4, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}), 1e-6);

  // Length 5 is deliberate: normals passed in are kept as they are, neither recomputed nor
  // normalised, even though there are faces to compute from.
  const cv::Mat given = rows(4, 3, {0, 0, 5, 0, 0, 5, 0, 0, 5, 0, 0, 5});
  const Mesh kept({.vertexes = kSquare, .indices = faces(1, 3, {0, 1, 2}), .normals = given});
  EXPECT_MAT_NEAR(kept._normals->data(), given, 0);

  const Mesh none({.vertexes = kSquare, .indices = faces(1, 3, {0, 1, 2}), .calc_normals = false});
  EXPECT_EQ(none._normals->count(), 0u);

  const Mesh quads({.vertexes = rows(4, 3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1}),
                    .indices = faces(1, 4, {0, 1, 2, 3}),
                    .mode = gl::kQuads});
  EXPECT_EQ(quads._indices->stride(), 4);
  // The four corners do not lie in one plane. Triangle 1, 2, 3 has edges (0, 1, 0) and (-1, 1, 1),
  // whose cross product (1, 0, 1) has length 1.4142, giving x = 0.7071. Corners 0, 1, 2 alone
  // would give x = 0, so this tells the two apart.
  EXPECT_NEAR(quads._normals->data().at<float>(3, 0), 0.7071, 1e-4);

  // The mode is checked in the constructor, so an unsupported one fails before any GL work. The
  // number in the message is the value of GL_LINES.
  EXPECT_THROW_MSG(Mesh({.mode = gl::kLines}), std::out_of_range, "Mesh mode has no entry for 1");

  cv::Mat wide;
  rows(2, 3, {0.1, 0.2, 0.3, 1e-9, 2, 3}, CV_64F).convertTo(wide, CV_64F);
  const Mesh doubles({.vertexes = wide});
  // Doubles are narrowed to float on the way in. Exact comparison is right here, since each stored
  // value must be the float nearest to the double, and 1e-9 must not collapse to zero.
  EXPECT_EQ(doubles._vertexes->data().at<float>(0, 0), 0.1f);
  EXPECT_EQ(doubles._vertexes->data().at<float>(1, 0), 1e-9f);

  const Mesh uv({.vertexes = kSquare, .texcoords = rows(4, 3, {0, 1, 9, 2, 3, 9, 4, 5, 9, 6, 7, 9})});
  // Three-column coordinates lose their last column, so the 9s must vanish and four rows of two
  // remain.
  EXPECT_MAT_NEAR(uv._texcoords->data(), rows(4, 2, {0, 1, 2, 3, 4, 5, 6, 7}), 0);

  // Faces naming a missing vertex fail when normals are computed.
  EXPECT_THROW(Mesh({.vertexes = kSquare, .indices = faces(1, 3, {0, 1, 4})}), std::out_of_range);
}

TEST(Mesh, MalformedFaceRows) {
  struct Case {
    const char* what;
    FaceIndices indices;
    std::vector<Row> expected;
  };
  // The middle row has four entries. It is dropped as a whole, not cut down to its first three.
  const std::vector<std::vector<std::int64_t>> ragged = {{0, 1, 2}, {0, 2, 3, 4}, {1, 2, 3}};
  const std::vector<std::vector<std::int64_t>> sixes = {{0, 1, 2, 2, 3, 0}};
  const Case cases[] = {
      {"ragged rows keep the triangles", ragged, {{0, 1, 2}, {1, 2, 3}}},
      {"a flat run regroups", faces(1, 6, {0, 1, 2, 2, 3, 0}), {{0, 1, 2}, {2, 3, 0}}},
      {"rows of six regroup", sixes, {{0, 1, 2}, {2, 3, 0}}},
      {"rows of five keep nothing", faces(2, 5, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}), {}},
      {"float indices truncate", rows(1, 3, {0.9, 1.2, 2.7}), {{0, 1, 2}}},
  };
  // Each case is built on the same four vertices, so every index from 0 to 3 is valid and the
  // outcome depends on the shape and type of the face data alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Mesh m({.vertexes = kSquare, .indices = c.indices});
    ASSERT_EQ(m._indices->count(), c.expected.size());
    for (std::size_t r = 0; r < c.expected.size(); ++r) {
      EXPECT_EQ(faceRow(m._indices->data(), int(r)), c.expected[r]);
    }
    // There is one normal per vertex whatever faces survive, even in the case that keeps none.
    EXPECT_EQ(m._normals->count(), 4u);
  }
  // Normals must come from the cleaned faces, so they equal those computed from the two surviving
  // triangles, to the last bit.
  EXPECT_MAT_NEAR(Mesh({.vertexes = kSquare, .indices = ragged})._normals->data(),
                  vertex_normal(kSquare, faces(2, 3, {0, 1, 2, 1, 2, 3})), 0);
  // A run of single values with no whole rows has no rows to fall back on.
  EXPECT_THROW(Mesh({.vertexes = kSquare, .indices = faces(5, 1, {0, 1, 2, 3, 0})}),
               std::invalid_argument);
}

TEST(Mesh, MaterialsAndScaling) {
  const MaterialMap record{.COLOR_DIFFUSE = std::vector<double>{0, 1, 0}};
  const Mesh fromRecord({.material = record, .directory = fs::path("models")});
  EXPECT_EQ(fromRecord.getMaterial()->diffuse.repr(), "Vec3(0, 1, 0)");
  EXPECT_EQ(fromRecord.getMaterial()->directory, fs::path("models"));
  auto shared = std::make_shared<Material>();
  Mesh a({.vertexes = kSquare, .material = shared}), b({.material = shared});
  // The meshes hold the same Material object, so a change made through the shared pointer after
  // construction shows in both.
  shared->set_data({.opacity = 0.25});
  EXPECT_EQ(a.getMaterial()->opacity, 0.25);
  EXPECT_EQ(b.getMaterial(), a.getMaterial());
  // A map makes a new Material for this mesh alone. The shared one is left to the other mesh, and
  // with no directory argument the new one has none.
  a.setMaterial(record);
  EXPECT_NE(a.getMaterial(), shared);
  EXPECT_FALSE(a.getMaterial()->directory.has_value());
  const auto before = a.getMaterial();
  // Empty arguments, in either form, are ignored: the mesh keeps its current material and never
  // ends up holding a null one.
  a.setMaterial({});
  a.setMaterial(std::shared_ptr<Material>());
  EXPECT_EQ(a.getMaterial(), before);

  Mesh m({.vertexes = kSquare, .indices = faces(1, 3, {0, 1, 2})});
  // Copying a cv::Mat shares its pixels, so without clone() a change made in place would alter
  // this copy too and the comparison below could not fail.
  const cv::Mat normals = m._normals->data().clone();
  m.scale(2);
  EXPECT_MAT_NEAR(m._vertexes->data(), kSquare * 2, 0);
  // Scaling accumulates. Vertex 2 starts at (1, 1, 0) and becomes (2, 2, 0) after scale(2); this
  // call keeps x at 2, and the next halves y from 2 to 1.
  m.scale({1, 1, -1});
  EXPECT_EQ(m._vertexes->data().at<float>(2, 0), 2.0f);
  m.scale({1, 0.5, -3});
  EXPECT_EQ(m._vertexes->data().at<float>(2, 1), 1.0f);
  // Scaling leaves the normals as they were, even with unequal or negative factors.
  EXPECT_MAT_NEAR(m._normals->data(), normals, 0);
  EXPECT_EQ(m._vertexes->pending(), true);
  Mesh empty;
  empty.scale(3);
  empty.scale({1, 2, 3});
  EXPECT_EQ(empty._vertexes->count(), 0u);
}

// --- Drawing ---------------------------------------------------------------

constexpr const char* kVertex = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aTexCoord;
out vec3 vNormal;
out vec2 vTex;
void main() { gl_Position = vec4(aPos, 1.0); vNormal = aNormal; vTex = aTexCoord; }
)";

// With show_normal set, the normal is written straight out as a colour, which lets a test read
// attribute values back as pixels. GL starts uniforms at zero, so the flag is off unless a test
// sets it.
constexpr const char* kFragment = R"(#version 330 core
struct Material {
  bool disable; float opacity; vec3 ambient; vec3 diffuse; vec3 specular; float shininess;
  bool use_texture; sampler2D tex_diffuse;
};
uniform Material material;
uniform bool show_normal;
in vec3 vNormal;
in vec2 vTex;
out vec4 FragColor;
void main() {
  vec3 c = material.use_texture ? texture(material.tex_diffuse, vTex).rgb : material.diffuse;
  FragColor = vec4(show_normal ? vNormal : c, 1.0);
}
)";

// Geometry only: no colour output at all.
constexpr const char* kDepthOnly = R"(#version 330 core
void main() {}
)";

// A quad in clip space at depth z, two triangles.
cv::Mat quadAt(float x0, float y0, float x1, float y1, float z = 0) {
  // Corners run counter-clockwise from the lower left. kQuadFaces and kQuadUV rely on this order:
  // the faces split along the diagonal 0-2, and (0, 0) in texture space falls on the lower-left
  // corner.
  return rows(4, 3, {x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z});
}
const cv::Mat kQuadFaces = faces(2, 3, {0, 1, 2, 0, 2, 3});
const cv::Mat kQuadUV = rows(4, 2, {0, 0, 1, 0, 1, 1, 0, 1});

// Gives each test a compiled shader and a target cleared to opaque black, plus helpers to draw a
// mesh and look at the result in clip-space coordinates.
class MeshGL : public ::tavixsdk::test::GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before any GL call is made.
    if (IsSkipped()) return;
    shader.emplace(kVertex, kFragment);
    clear();
  }
  void TearDown() override {
    // The program is released before the base class tears down, the reverse of the order in SetUp,
    // so that its GL object goes first.
    shader.reset();
    GLTest::TearDown();
  }
  void clear() {
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    // glClear obeys the depth mask. If a test had left it off, the depth buffer would keep its old
    // contents.
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  void paint(Mesh& mesh) {
    // Drawing needs the program in use, so the mesh is painted inside the shader's scope.
    shader->scoped([&](Shader& s) { mesh.paint(s); });
  }
  cv::Mat mask(float x0, float y0, float x1, float y1) {
    // Callers pass two opposite corners, while cv::Rect2f takes an origin and a size.
    return ::tavixsdk::test::coverage(kWidth, kHeight, cv::Rect2f(x0, y0, x1 - x0, y1 - y0));
  }
  cv::Vec4b pixelAt(double x, double y) {
    // Maps -1..1 to pixel columns, and to rows counted from the top, so y is flipped: y = 1 gives
    // row 0. Points must stay inside the range, because x = 1 would give kWidth, one past the last
    // column.
    const int col = static_cast<int>((x + 1) / 2 * kWidth);
    const int row = static_cast<int>((1 - y) / 2 * kHeight);
    return gl().readPixels().at<cv::Vec4b>(row, col);
  }

  // Optional because a Shader needs a live GL context, which is not there yet when the fixture is
  // constructed.
  std::optional<Shader> shader;
};

std::shared_ptr<Material> coloured(double r, double g, double b) {
  return std::make_shared<Material>(Material::Params{.diffuse = Vector3(r, g, b)});
}

TEST_F(MeshGL, IndexedAndUnindexedMeshesCoverTheirPixels) {
  Mesh indexed({.vertexes = quadAt(-0.61f, -0.47f, 0.33f, 0.59f),
                .indices = kQuadFaces,
                .material = coloured(0.2, 0.4, 0.6)});
  // Unindexed: two triangles as six rows.
  const cv::Mat six = rows(6, 3, {0.4, -0.9, 0, 0.9, -0.9, 0, 0.9, 0.1, 0,  //
                                  0.4, -0.9, 0, 0.9, 0.1, 0, 0.4, 0.1, 0});
  // Without indices the mesh is drawn from its rows in order, so the corners on the diagonal are
  // repeated.
  Mesh arrays({.vertexes = six, .material = coloured(1, 0, 0)});
  indexed.initializeGL();
  arrays.initializeGL();
  ::tavixsdk::test::GLCallDelta calls(kit());
  paint(indexed);
  // The counter runs on from its creation, so the later check of DrawElements still expects 1: the
  // second mesh must not add to it.
  EXPECT_EQ(calls(GLCall::DrawElements), 1u);
  EXPECT_EQ(calls(GLCall::DrawArrays), 0u);
  paint(arrays);
  EXPECT_EQ(calls(GLCall::DrawArrays), 1u);
  EXPECT_EQ(calls(GLCall::DrawElements), 1u);
  EXPECT_NO_GL_ERROR();
  const cv::Mat pixels = gl().readPixels();
  const cv::Mat first = mask(-0.61f, -0.47f, 0.33f, 0.59f);
  const cv::Mat second = mask(0.4f, -0.9f, 0.9f, 0.1f);
  cv::Mat neither;
  cv::bitwise_not(first | second, neither);
  // 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153. One step of rounding is allowed for them,
  // while pure red and the background must match exactly.
  EXPECT_LE(::tavixsdk::test::maxDeviationMasked(pixels, first & ~second, {51, 102, 153, 255}), 1);
  EXPECT_LE(::tavixsdk::test::maxDeviationMasked(pixels, second, {255, 0, 0, 255}), 0);
  EXPECT_LE(::tavixsdk::test::maxDeviationMasked(pixels, neither, {0, 0, 0, 255}), 0);
  // A second set-up makes nothing.
  ::tavixsdk::test::GLCallDelta again(kit());
  indexed.initializeGL();
  // Calling initializeGL again must be free of any GL call, not merely harmless in its result.
  EXPECT_EQ(again.total(), 0u);
}

TEST_F(MeshGL, QuadModeDrawsQuads) {
  Mesh quad({.vertexes = quadAt(-0.5f, -0.5f, 0.5f, 0.5f),
             .indices = faces(1, 4, {0, 1, 2, 3}),
             .material = coloured(0, 1, 0),
             .mode = gl::kQuads});
  quad.initializeGL();
  paint(quad);
  EXPECT_NO_GL_ERROR();
  // The whole rectangle has to be green. Four indices drawn as triangles would fill just one
  // triangle and leave the rest black.
  EXPECT_LE(::tavixsdk::test::maxDeviationMasked(gl().readPixels(), mask(-0.5f, -0.5f, 0.5f, 0.5f),
                                                 {0, 255, 0, 255}),
            0);
}

TEST_F(MeshGL, TexturedQuadShowsItsTextureAndUntexturedMeshDoesNot) {
  ::tavixsdk::test::TempDir dir;
  writeHalves(dir.path() / "tex.png");
  // Builds a fresh material on each call. Setting up a mesh loads textures into its material, so
  // sharing one would carry state from the first mesh to the second.
  const auto material = [&] {
    return std::make_shared<Material>(
        Material::Params{.diffuse = Vector3(0.2, 0.4, 0.6),
                         .textures_paths = {{AssetTextureType::DIFFUSE, {"tex.png"}}},
                         .directory = dir.path()});
  };
  Mesh textured({.vertexes = quadAt(-0.8f, -0.8f, 0.8f, 0.8f),
                 .indices = kQuadFaces,
                 .texcoords = kQuadUV,
                 .material = material()});
  textured.initializeGL();
  ASSERT_EQ(textured.getMaterial()->textures.size(), 1u);
  paint(textured);
  // The quad spans 1.6 in x, so x = -0.6 samples u = 0.2 / 1.6 = 0.125, in the red half, and x =
  // 0.6 samples u = 0.875, in the green half.
  EXPECT_EQ(pixelAt(-0.6, 0.0), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(pixelAt(0.6, -0.3), cv::Vec4b(0, 255, 0, 255));
  // Buffer 2 holds the texture coordinates: four vertices with two numbers each make 8.
  EXPECT_EQ(textured.vbo()->size(2), 8u);

  // Both meshes cover the same rectangle, so the first picture is wiped before the second is
  // judged.
  clear();
  Mesh plain({.vertexes = quadAt(-0.8f, -0.8f, 0.8f, 0.8f), .indices = kQuadFaces, .material = material()});
  plain.initializeGL();
  paint(plain);  // the material asks for its texture; the mesh has no coordinates
  EXPECT_EQ(pixelAt(-0.6, 0.0), cv::Vec4b(51, 102, 153, 255));
  EXPECT_EQ(pixelAt(0.6, -0.3), cv::Vec4b(51, 102, 153, 255));
  EXPECT_NO_GL_ERROR();
}

TEST_F(MeshGL, MaterialUniformsInOrderAndTextureUnits) {
  ::tavixsdk::test::TempDir dir;
  writeHalves(dir.path() / "a.png");
  writeHalves(dir.path() / "b.png");
  Material none;
  // Asking for a number also advances the pool, which wraps at 32. The next call therefore returns
  // before + 1 if nothing else drew a unit in between.
  const int before = TextureUnitPool::gen_num();
  none.set_uniform(*shader, "material");  // not in use: the uniforms wait, in order
  EXPECT_EQ(TextureUnitPool::gen_num(), (before + 1) % 32);  // no unit taken
  std::vector<std::string> names;
  for (const auto& e : shader->uniform_data()) names.push_back(e.name + ":" + e.type);
  EXPECT_EQ(names, (std::vector<std::string>{"material.ambient:vec3", "material.diffuse:vec3",
                                             "material.specular:vec3", "material.shininess:float",
                                             "material.opacity:float", "material.use_texture:bool"}));
  EXPECT_EQ(shader->uniform_data().find("material.use_texture")->value.toInt32(), std::vector<int>{0});

  // A second program keeps its waiting uniforms apart from those already queued on the fixture's
  // shader.
  Shader other(kVertex, kFragment);
  Material two({.textures = {std::make_shared<Texture2D>(dir.path() / "a.png"),
                             std::make_shared<Texture2D>(dir.path() / "b.png"),
                             std::make_shared<Texture2D>(dir.path() / "a.png",
                                                         Texture2D::Params{.tex_type = "tex_specular"})}});
  const int start = TextureUnitPool::gen_num();
  two.set_uniform(other, "mat");
  const auto* unit = other.uniform_data().find("mat.tex_diffuse");
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->type, "sampler2D");
  // The two diffuse textures share one uniform name and draw units start + 1 and start + 2; the
  // later value overwrites the earlier. With start = 30 the result wraps to 0.
  EXPECT_EQ(unit->value.toInt32(), std::vector<int>{(start + 2) % 32});  // the second stays
  // The sampler is queued ahead of the colour and number uniforms.
  EXPECT_EQ(other.uniform_data().begin()->name, "mat.tex_diffuse");
  EXPECT_EQ(other.uniform_data().find("mat.use_texture")->value.toInt32(), std::vector<int>{1});
  // The pool has moved on by two units for three textures, so the one typed tex_specular drew
  // none.
  EXPECT_EQ(TextureUnitPool::gen_num(), (start + 3) % 32);
}

TEST_F(MeshGL, ShortAttributeBlocksAreConstants) {
  // Two normals for four positions, no texture coordinates.
  Mesh mesh({.vertexes = quadAt(-0.7f, -0.7f, 0.7f, 0.7f),
             .indices = kQuadFaces,
             .normals = rows(2, 3, {0.2, 0.4, 0.6, 1, 1, 1})});
  mesh.initializeGL();
  // The shader is not in use yet, so the value waits and takes effect when paint puts the program
  // in use.
  shader->set_uniform("show_normal", true, "bool");
  paint(mesh);
  // Too few normals for the positions means the first row serves every vertex: (0.2, 0.4, 0.6)
  // shows as 51, 102, 153. Reading them as an array would run past the second row.
  EXPECT_LE(::tavixsdk::test::maxDeviationMasked(gl().readPixels(), mask(-0.7f, -0.7f, 0.7f, 0.7f),
                                                 {51, 102, 153, 255}),
            1);
  {
    // The enabled flags belong to the vertex array object, so the mesh's own must be bound while
    // they are queried. The inner block ends that binding before the next paint.
    auto bound = mesh.vao()->scope();
    EXPECT_EQ(::tavixsdk::test::vertexAttrib(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
    EXPECT_EQ(::tavixsdk::test::vertexAttrib(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0);
    EXPECT_EQ(::tavixsdk::test::vertexAttrib(2, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0);
  }
  // Given as many normals as positions, they become an array again.
  mesh._normals->set_data(TypedArray(rows(4, 3, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})));
  paint(mesh);
  auto bound = mesh.vao()->scope();
  EXPECT_EQ(::tavixsdk::test::vertexAttrib(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
  EXPECT_NO_GL_ERROR();
}

TEST_F(MeshGL, FacesBeyondTheVerticesAreRefused) {
  // Computing normals is switched off because it would already throw on index 5 in the
  // constructor, and the check made by paint would not be reached.
  Mesh mesh({.vertexes = quadAt(-0.7f, -0.7f, 0.7f, 0.7f),
             .indices = faces(2, 3, {0, 1, 2, 0, 2, 5}),
             .calc_normals = false});
  mesh.initializeGL();
  ::tavixsdk::test::GLCallDelta calls(kit());
  EXPECT_THROW_MSG(paint(mesh), std::out_of_range, "Face index 5 is out of range for a mesh of 4 vertices");
  // The refusal comes before the draw call, so GL never sees the bad index.
  EXPECT_EQ(calls(GLCall::DrawElements), 0u);
  // Once the positions reach that far, it draws.
  mesh._vertexes->set_data(TypedArray(rows(6, 3, {-0.7, -0.7, 0, 0.7, -0.7, 0, 0.7, 0.7, 0, 0, 0, 0,
                                                  0, 0, 0, -0.7, 0.7, 0})));
  paint(mesh);
  EXPECT_EQ(calls(GLCall::DrawElements), 1u);
  // This is the largest 32-bit unsigned value. Read as a signed int it would be -1 and slip under
  // a plain upper-limit test, so the range check has to treat it as unsigned.
  mesh._indices->set_data(TypedArray(faces(1, 3, {0, 1, 4294967295}), DType::UInt32));
  EXPECT_THROW(paint(mesh), std::out_of_range);
  EXPECT_EQ(calls(GLCall::DrawElements), 1u);
}

// A shadow pass: a depth-only program into a depth frame buffer, no material.
TEST_F(MeshGL, PaintShadowDrawsGeometryWithoutMaterial) {
  Shader depthOnly(kVertex, kDepthOnly);
  auto material = std::make_shared<Material>(Material::Params{.textures = {std::make_shared<Texture2D>()}});
  Mesh mesh({.vertexes = quadAt(-0.5f, -0.6f, 0.4f, 0.3f, 0.5f), .indices = kQuadFaces, .material = material});
  mesh.initializeGL();
  FBO fbo(29, 17, FBO::Type::DEPTH);
  ::tavixsdk::test::GLCallDelta calls(kit());
  fbo.scoped([&](FBO&) {
    // GL writes depth only while the depth test is enabled, so the pass needs this even with a
    // single quad to draw. The clear comes inside the frame buffer's scope so that it acts on this
    // buffer.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    depthOnly.scoped([&](Shader&) { mesh.paintShadow(); });
    glDisable(GL_DEPTH_TEST);
  });
  EXPECT_EQ(calls(GLCall::DrawElements), 1u);
  // Neither the mesh nor its material may send a uniform in this pass, since the depth program
  // declares no material to receive one.
  EXPECT_EQ(calls(GLCall::Uniform1i) + calls(GLCall::Uniform1fv) + calls(GLCall::Uniform3fv), 0u);
  EXPECT_EQ(calls(GLCall::BindTexture), 0u);  // the material's texture is not bound
  EXPECT_EQ(depthOnly.uniform_data().size(), 0u);
  const cv::Mat depth = fbo.depth_texture()->getTexture();
  const cv::Mat m = ::tavixsdk::test::coverage(29, 17, cv::Rect2f(-0.5f, -0.6f, 0.9f, 0.9f));
  for (int r = 0; r < depth.rows; ++r) {
    for (int c = 0; c < depth.cols; ++c) {
      // The quad lies at z = 0.5, which the default depth range maps to (0.5 + 1) / 2 = 0.75.
      // Pixels outside it keep the cleared value 1.
      EXPECT_NEAR(depth.at<float>(r, c), m.at<uchar>(r, c) ? 0.75f : 1.0f, 1e-5) << r << ", " << c;
    }
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(MeshGL, UploadsChangesAndRestoresTheCallersVertexArray) {
  Mesh mesh({.vertexes = rows(3, 3, {-0.9, -0.9, 0, 0, -0.9, 0, -0.9, 0, 0}), .material = coloured(1, 1, 1)});
  // Painting before initializeGL is a usage error and throws; paint does not set the mesh up by
  // itself.
  EXPECT_THROW(paint(mesh), std::logic_error);
  mesh.initializeGL();
  VAO outer;
  {
    auto bound = outer.scope();
    paint(mesh);
    // Both the tracked id and GL's real binding are checked, since a mesh that restored just one
    // would leave the two out of step for the caller.
    EXPECT_EQ(VAO::CURRENT_ID(), outer.id());
    EXPECT_EQ(::tavixsdk::test::glInteger(GL_VERTEX_ARRAY_BINDING), static_cast<int>(outer.id()));
  }
  // More rows than fit: only the position buffer is allocated again.
  const auto buffers = mesh.vbo()->ids();
  // The size is taken before the repaint so that it can show the normals buffer was left alone.
  const int normalsStore = ::tavixsdk::test::bufferStoreSize(buffers[1]);
  mesh._vertexes->set_data(TypedArray(rows(6, 3, {-0.9, -0.9, 0, 0, -0.9, 0, -0.9, 0, 0,  //
                                                  0.1, 0.1, 0, 0.9, 0.1, 0, 0.1, 0.9, 0})));
  // The first triangle was already painted white, so without this clear the pixel at (-0.8, -0.8)
  // would pass even if the repaint missed it.
  clear();
  ::tavixsdk::test::GLCallDelta calls(kit());
  paint(mesh);
  EXPECT_EQ(calls(GLCall::BufferData), 1u);
  EXPECT_EQ(mesh.vbo()->count(0), 6u);
  EXPECT_EQ(::tavixsdk::test::bufferStoreSize(buffers[1]), normalsStore);
  // This point lies inside the second triangle, so it is white only if the three added rows were
  // uploaded and the draw count grew from 3 to 6.
  EXPECT_EQ(pixelAt(0.2, 0.2), cv::Vec4b(255, 255, 255, 255));
  EXPECT_EQ(pixelAt(-0.8, -0.8), cv::Vec4b(255, 255, 255, 255));
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
