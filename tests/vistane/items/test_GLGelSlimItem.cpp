// The gel slab on the shipped body model: its children, their order and
// transforms, the shared material, the body's rescaled texture coordinates,
// and markers drawn black over the lit gel.

#include <gtest/gtest.h>

#include <memory>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/GLGelSlimItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLScatterPlotItem.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

Eigen::Vector3d apply(const Matrix4x4& m, Eigen::Vector3d p) {
  return (m.matrix44() * p.homogeneous()).head<3>();
}

TEST(GLGelSlimItem, ChildrenTransformsAndMaterials) {
  auto light = GLGraphicsItem::create<PointLight>();
  auto gel = GLGraphicsItem::create<GLGelSlimItem>({}, std::vector{light});
  const auto& kids = gel->childItems();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0], gel->gelslim_base);
  EXPECT_EQ(kids[1], gel->gelslim_gel);
  EXPECT_EQ(kids[2], gel->marker);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kids[i]->depthValue(), i);
  EXPECT_EQ(gel->depthValue(), 0);
  EXPECT_EQ(gel->gelslim_gel->getMaterial(), gel->gelslim_base->meshes[0]->getMaterial());
  EXPECT_EQ(gel->gelslim_gel->light_count(), 1);
  EXPECT_EQ(gel->gelslim_base->light_count(), 1);
  EXPECT_EQ(gel->marker->size(), 0.8f);

  // Mesh 1's texture coordinates are the file's / 10; mesh 0's are the file's.
  const auto loaded = Mesh::load_model(get_path() / GLGelSlimItem::kModelPath, "y");
  ASSERT_GE(loaded.size(), 2u);
  const cv::Mat uv1 = gel->gelslim_base->meshes[1]->_texcoords->data();
  ASSERT_GT(uv1.rows, 0);
  EXPECT_LT(cv::norm(uv1, loaded[1]->_texcoords->data() / 10, cv::NORM_INF), 1e-7);
  EXPECT_EQ(cv::norm(gel->gelslim_base->meshes[0]->_texcoords->data(), loaded[0]->_texcoords->data(),
                     cv::NORM_INF), 0.0);

  // A map: one new material each, equal to each other.
  gel->setMaterial(MaterialMap{});
  EXPECT_NE(gel->gelslim_gel->getMaterial(), gel->gelslim_base->getMaterial(0));
  EXPECT_EQ(gel->gelslim_gel->getMaterial()->repr(), gel->gelslim_base->getMaterial(0)->repr());
  auto shared = std::make_shared<Material>();
  gel->setMaterial(shared);
  EXPECT_EQ(gel->gelslim_gel->getMaterial(), shared);
  EXPECT_EQ(gel->gelslim_base->getMaterial(0), shared);

  // Markers in the marker frame land rotated and scaled into the gel's.
  gel->update_model_matrix();
  for (const auto& k : kids) k->update_model_matrix();
  const Matrix4x4& mm = gel->marker->model_matrix();
  EXPECT_LT((apply(mm, {20.36, 0, 0}) - Eigen::Vector3d(0, 1.35, 0)).norm(), 1e-6) << "float32 matrices";
  EXPECT_LT((apply(mm, {0, 20.36, 0}) - Eigen::Vector3d(-1.35, 0, 0)).norm(), 1e-6);

  // Any map keeps the gel 1.35 wide; markers reach the scatter.
  gel->setDepth(cv::Mat::ones(60, 80, CV_64F) * -0.5, TypedArray({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(gel->gelslim_gel->shape(), (std::pair{60, 80}));
  EXPECT_DOUBLE_EQ((*gel->gelslim_gel->xy_size())[0], 1.35);
  EXPECT_EQ(gel->marker->positions().rows, 2);
  gel->setDepth();
  EXPECT_EQ(gel->marker->positions().rows, 2);
}

// Top-down over the gel, its body model's whole depth inside the box.
class GelSlimGL : public test::OrthoGLTest {
 protected:
  GelSlimGL() : OrthoGLTest({.background = {0.5, 0.5, 0.5, 1}, .near = -50, .far = 50}) {}
};

TEST_F(GelSlimGL, BlackMarkersShowOverTheGel) {
  auto light = GLGraphicsItem::create<PointLight>({}, PointLightOptions{.pos = {0, 0, 5}});
  auto gel = GLGraphicsItem::create<GLGelSlimItem>({}, std::vector{light});
  // A marker at the gel's centre and one off it, in the marker frame.
  gel->setDepth(std::nullopt, TypedArray({0, 0, 0, 6, 0, 0}));
  RenderGroup group{gel};
  const cv::Mat px = frame(group);
  EXPECT_NO_GL_ERROR();
  // Marker 1 at (0, 0), marker 2 at (0, 6 s) = (0, 0.40): rows 11 and ~7.
  const cv::Vec4b centre = px.at<cv::Vec4b>(kHeight / 2, kWidth / 2);
  EXPECT_EQ(centre[0] | centre[1] | centre[2], 0) << "black marker over the gel";
  const int row2 = static_cast<int>((1 - 6 * GLGelSlimItem::kMarkerScale) / 2 * kHeight);
  const cv::Vec4b second = px.at<cv::Vec4b>(row2, kWidth / 2);
  EXPECT_EQ(second[0] | second[1] | second[2], 0);
  // Between them the gel (or body) is lit, not black and not background.
  const cv::Vec4b between = px.at<cv::Vec4b>(kHeight / 2 + 4, kWidth / 2 + 6);
  EXPECT_GT(between[0] + between[1] + between[2], 0);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
