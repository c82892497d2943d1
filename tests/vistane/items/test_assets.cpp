// The kit's shipped models, loaded as the items load them: mesh count and
// order (by vertex count, as the importer of the build machine delivers
// them), materials, textures, and the geometry each item relies on; and the
// checks of the generator that makes them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tests/support/support.h"
#include "tools/assetgen/assetgen.h"

namespace tavixsdk::vistane::items {
namespace {

namespace fs = std::filesystem;
namespace assetgen = tools::assetgen;

struct ExpectedMesh {
  std::size_t vertices;
  const char* diffuse;  // the material's diffuse colour as Vec3 text
  double opacity;
};

// Bounds of a mesh's positions after a placement.
struct Box {
  cv::Vec3d lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
};

template <typename Place>
Box boundsOf(const Mesh& mesh, Place place) {
  Box box;
  const cv::Mat v = mesh._vertexes->data();
  for (int r = 0; r < v.rows; ++r) {
    const cv::Vec3d p = place(cv::Vec3d(v.at<float>(r, 0), v.at<float>(r, 1), v.at<float>(r, 2)));
    for (int k = 0; k < 3; ++k) {
      box.lo[k] = std::min(box.lo[k], p[k]);
      box.hi[k] = std::max(box.hi[k], p[k]);
    }
  }
  return box;
}

cv::Vec3d asIs(const cv::Vec3d& p) { return p; }

void expectMeshes(const std::vector<std::shared_ptr<Mesh>>& meshes,
                  const std::vector<ExpectedMesh>& expected) {
  ASSERT_EQ(meshes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "mesh " << i);
    EXPECT_EQ(meshes[i]->_vertexes->count(), expected[i].vertices);
    EXPECT_EQ(meshes[i]->getMaterial()->diffuse.repr(), expected[i].diffuse);
    EXPECT_NEAR(meshes[i]->getMaterial()->opacity, expected[i].opacity, 1e-6);  // read as float
    EXPECT_GT(meshes[i]->_indices->count(), 0u);
    EXPECT_EQ(meshes[i]->_normals->count(), expected[i].vertices);
  }
}

TEST(ShippedAssets, DomeShellFirstGelLast) {
  const auto meshes = Mesh::load_model(ORVO_DIR() / "assets/m2-dome/vm_m2-dome.obj", "y");
  expectMeshes(meshes, {{404, "Vec3(0.25, 0.25, 0.25)", 0.6}, {252, "Vec3(0.9, 0.9, 0.9)", 1.0}});
  // The gel's right edge: the last mesh's points beyond y = 0.4, distinct,
  // in lexicographic order, run down the profile with x strictly increasing,
  // inside the ranges the item's depth pass maps (x 1.8..0, z 5..1).
  const cv::Mat v = meshes.back()->_vertexes->data();
  std::vector<cv::Vec3f> edge;
  for (int r = 0; r < v.rows; ++r) {
    if (v.at<float>(r, 1) > 0.4f) edge.push_back(v.at<cv::Vec3f>(r));
  }
  std::sort(edge.begin(), edge.end(), [](const cv::Vec3f& a, const cv::Vec3f& b) {
    return std::lexicographical_compare(a.val, a.val + 3, b.val, b.val + 3);
  });
  edge.erase(std::unique(edge.begin(), edge.end()), edge.end());
  ASSERT_GE(edge.size(), 32u);
  for (std::size_t k = 1; k < edge.size(); ++k) {
    EXPECT_GT(edge[k][0], edge[k - 1][0]) << k;
    EXPECT_LT(edge[k][2], edge[k - 1][2]) << k;
  }
  EXPECT_NEAR(edge.front()[0], 0.0, 1e-6);
  EXPECT_LE(edge.back()[0], 1.8f);
  EXPECT_GE(edge.back()[2], 1.0f);
  EXPECT_LE(edge.front()[2], 5.0f);
  // The spline the item fits through it keeps the order.
  const cv::Mat curve = fit_3d_spline_curve(cv::Mat(edge, true).reshape(1, static_cast<int>(edge.size())));
  for (int k = 1; k < curve.rows; ++k) EXPECT_GT(curve.at<float>(k, 0), curve.at<float>(k - 1, 0));
  // The shell lies behind the gel, under its surface.
  const Box shell = boundsOf(*meshes.front(), asIs);
  EXPECT_LT(shell.hi[2], edge.front()[2]);
}

TEST(ShippedAssets, WedgeShellAsMeshZero) {
  const auto meshes = Mesh::load_model(ORVO_DIR() / "assets/m2-wedge/vm_m2-wedge.obj", "y");
  expectMeshes(meshes, {{32, "Vec3(0.25, 0.25, 0.25)", 0.6}, {26, "Vec3(0.9, 0.9, 0.9)", 1.0}});
  // Placed as the item places it, (x, y, z) at (z, x - 1.32, y - 2.2): under
  // the gel region x -0.865..0.865, y 0.1..3.014, z = 0.
  const auto place = [](const cv::Vec3d& p) { return cv::Vec3d(p[2], p[0] - 1.32, p[1] - 2.2); };
  const Box shell = boundsOf(*meshes[0], place);
  EXPECT_LT(shell.lo[0], -0.865);
  EXPECT_GT(shell.hi[0], 0.865);
  EXPECT_LT(shell.lo[1], 0.1);
  EXPECT_GT(shell.hi[1], 3.014);
  EXPECT_LT(shell.hi[2], 0.0);
  const Box gel = boundsOf(*meshes[1], place);
  EXPECT_NEAR(gel.lo[0], -0.865, 1e-5);
  EXPECT_NEAR(gel.hi[1], 3.014, 1e-5);
  EXPECT_NEAR(gel.hi[2], 0.0, 1e-5);
}

TEST(ShippedAssets, FingertipShell) {
  const auto meshes = Mesh::load_model(ORVO_DIR() / "assets/finger/shell.obj", "y");
  expectMeshes(meshes, {{1499, "Vec3(0.25, 0.25, 0.25)", 0.6}});
  // Turned as the item turns it, (x, y, z) at (-y, x, z): inside the gel's
  // ellipsoid (1.1 across, 1.8 to the tip), the body behind it.
  const Box shell = boundsOf(*meshes[0], [](const cv::Vec3d& p) { return cv::Vec3d(-p[1], p[0], p[2]); });
  EXPECT_LT(shell.hi[1], 1.8);
  EXPECT_GT(shell.hi[1], 1.7);
  EXPECT_LT(shell.lo[1], -2.0);
  EXPECT_LT(shell.hi[0], 1.1);
  EXPECT_LT(shell.hi[2], 1.1);
}

TEST(ShippedAssets, GelSlabBodyAndLabel) {
  const fs::path dir = BASE_DIR() / "resources/objects/GelSlim_obj";
  const auto meshes = Mesh::load_model(dir / "GelSlim.obj", "y");
  expectMeshes(meshes, {{26, "Vec3(0.75, 0.75, 0.78)", 0.85}, {4, "Vec3(1, 1, 1)", 1.0}});
  EXPECT_EQ(meshes[0]->_texcoords->count(), 0u);
  // Mesh 1's coordinates run 0..10 (the item divides them by 10).
  const cv::Mat uv = meshes[1]->_texcoords->data();
  double lo = 0, hi = 0;
  cv::minMaxLoc(uv.col(0), &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 10.0);
  cv::minMaxLoc(uv.col(1), &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 10.0);
  const auto label = meshes[1]->getMaterial();
  ASSERT_EQ(label->texture_paths.count(AssetTextureType::DIFFUSE), 1u);
  EXPECT_EQ(label->texture_paths.at(AssetTextureType::DIFFUSE).front(), fs::path("label.png"));
  label->load_textures();
  ASSERT_EQ(label->textures.size(), 1u);
  EXPECT_EQ(label->textures[0]->type, "tex_diffuse");
  EXPECT_EQ(label->textures[0]->img()->size(), cv::Size(283, 61));
  EXPECT_TRUE(meshes[0]->getMaterial()->texture_paths.empty());
}

TEST(ShippedAssets, TexturesAndFont) {
  const Texture2D box(BASE_DIR() / "resources/textures/box.png");
  EXPECT_EQ(box.img()->size(), cv::Size(129, 129));
  EXPECT_EQ(box.img()->channels(), 3);
  const Texture2D icon(BASE_DIR() / "resources/textures/triangle.png");
  EXPECT_EQ(icon.img()->size(), cv::Size(64, 64));
  EXPECT_EQ(icon.img()->channels(), 4);
  const fs::path font = BASE_DIR() / "resources/fonts/SmileySans-Oblique.ttf";
  std::ifstream in(font, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\1\0\0", 4));  // a TrueType font
  EXPECT_TRUE(fs::is_regular_file(BASE_DIR() / "resources/fonts/SmileySans-Oblique.LICENSE"));
}

// The generator's own checks: each fault made on purpose in a good model is
// refused with a message naming it, so a broken shape fails the build rather
// than shipping.
struct ModelFault {
  const char* name;
  std::function<void(assetgen::Model&)> make;
  const char* message;
};

class AssetChecks : public testing::TestWithParam<ModelFault> {};

TEST_P(AssetChecks, RefuseTheFault) {
  assetgen::Model model = assetgen::wedgeModel();
  ASSERT_NO_THROW(assetgen::checkModel(model));
  GetParam().make(model);
  try {
    assetgen::checkModel(model);
    ADD_FAILURE() << "no error";
  } catch (const assetgen::CheckError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(GetParam().message));
    EXPECT_THAT(e.what(), testing::HasSubstr("vm_m2-wedge.obj"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AssetChecks,
    testing::Values(
        ModelFault{"InwardTriangle",
                   [](auto& m) { std::swap(m.meshes[1].triangles[3][1], m.meshes[1].triangles[3][2]); },
                   "mesh 1 triangle 3 faces inwards"},
        ModelFault{"NoArea",
                   [](auto& m) { m.meshes[0].triangles[0] = {0, 0, 1}; },
                   "mesh 0 triangle 0 has no area"},
        ModelFault{"IndexOutOfRange",
                   [](auto& m) { m.meshes[1].triangles.back()[2] = 999; },
                   "names vertex 999"},
        ModelFault{"NegativeIndex", [](auto& m) { m.meshes[0].triangles[2][0] = -1; },
                   "mesh 0 triangle 2 names vertex -1"},
        ModelFault{"SharedMaterial",
                   [](auto& m) { m.meshes[1].material.name = m.meshes[0].material.name; },
                   "material wedge_shell is used by more than one mesh"},
        ModelFault{"SomeTextureCoordinates",
                   [](auto& m) { m.meshes[0].texcoords = {{0, 0}, {1, 0}}; },
                   "mesh 0 has texture coordinates for some vertices only"},
        ModelFault{"EmptyMesh", [](auto& m) { m.meshes[1].triangles.clear(); }, "mesh 1 is empty"}),
    [](const testing::TestParamInfo<ModelFault>& info) { return info.param.name; });

// Every model the generator makes passes its checks, and its OBJ text names
// its MTL and one material per mesh in mesh order.
TEST(AssetGenerator, ModelsPassTheirChecksAndNameTheirMaterialsInOrder) {
  for (const auto& model : {assetgen::domeModel(), assetgen::wedgeModel(),
                            assetgen::fingerModel(), assetgen::gelSlabModel()}) {
    SCOPED_TRACE(model.file);
    EXPECT_NO_THROW(assetgen::checkModel(model));
    const std::string obj = assetgen::objText(model);
    const std::string mtl = assetgen::mtlText(model);
    const std::string stem = model.file.substr(0, model.file.rfind('.'));
    EXPECT_THAT(obj, testing::HasSubstr("mtllib " + stem + ".mtl\n"));
    std::size_t objAt = 0, mtlAt = 0;
    for (const auto& mesh : model.meshes) {
      objAt = obj.find("usemtl " + mesh.material.name + "\n", objAt);
      mtlAt = mtl.find("newmtl " + mesh.material.name + "\n", mtlAt);
      EXPECT_NE(objAt, std::string::npos) << mesh.name;
      EXPECT_NE(mtlAt, std::string::npos) << mesh.name;
    }
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::items
