// The fingertip sensor item without a context: construction (rest gel,
// children and their lights, the force grid's normals), texture coordinates
// over a uv range, the rectified depth and image.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

namespace vi = vistane::items;
using vistane::GLGraphicsItem;
using Lights = std::vector<std::shared_ptr<vi::PointLight>>;

// Default arguments are evaluated at each call, so an item made without a light list gets a fresh
// light that no other item shares.
std::shared_ptr<GLFingerTipItem> fingertip(GLFingerTipItem::Options options = {},
                                           Lights lights = {GLGraphicsItem::create<vi::PointLight>()}) {
  // The empty braces are the parent slot, which the refusal tests below fill with a real parent;
  // here the item stands alone.
  return GLGraphicsItem::create<GLFingerTipItem>({}, lights, options);
}

// Returned without a clone. Copying a cv::Mat shares its pixels, so a test that compares before
// and after an update has to clone the result itself.
cv::Mat texcoords(const GLFingerTipItem& item) { return item.gel_mesh_data->_texcoords->data(); }
cv::Mat gelVertices(const GLFingerTipItem& item) { return item.gel_mesh_data->_vertexes->data(); }

TEST(FingertipItem, DefaultsChildrenAndLights) {
  auto light = GLGraphicsItem::create<vi::PointLight>();
  const Lights given{light};
  auto item = fingertip({}, given);
  // The default grid is 120 columns by 160 rows, which gives the 19200 vertices that later tests
  // index as row * 120 + column.
  EXPECT_EQ(item->init_gel.rows, 160);
  EXPECT_EQ(item->init_gel.cols, 120);
  EXPECT_EQ(item->init_gel.type(), CV_32F);
  EXPECT_EQ(item->_force_norm_axis.rows, 35);
  EXPECT_EQ(item->_force_norm_axis.cols, 20);
  EXPECT_EQ(item->_force_norm_axis.type(), CV_32FC3);
  // The elements are compared as pointers and in sequence, so this pins the child order as well as
  // the set of children.
  const std::vector<std::shared_ptr<GLGraphicsItem>> want{item->base, item->arrow_plot, item->torque_plot,
                                                          item->force_plot, item->gel, item->marker};
  EXPECT_EQ(item->childItems(), want);
  EXPECT_EQ(item->gel->depthValue(), 1);
  EXPECT_EQ(item->marker->depthValue(), 2);
  EXPECT_EQ(item->base->getMaterial(0)->opacity, 0.6);
  EXPECT_EQ(given, Lights{light}) << "the caller's list is not extended";

  // The gel: the caller's lights, then its own fill light.
  const auto& gel_lights = item->gel->_mesh_item()->lights;
  // An assertion rather than an expectation, because the next lines index both entries.
  ASSERT_EQ(gel_lights.size(), 2u);
  EXPECT_EQ(gel_lights[0], light);
  EXPECT_NE(gel_lights[1], light);
  EXPECT_EQ(gel_lights[1]->position(), Eigen::Vector3d(1, -2, 2));
  EXPECT_EQ(item->base->lights, Lights{light});
  EXPECT_EQ(item->marker->lights, Lights{light});
  // The force arrows and torque plot are lit by the item's own light1, not by the light the caller
  // passed in.
  EXPECT_EQ(item->torque_plot->lights, Lights{item->light1});
  EXPECT_EQ(item->arrow_plot->cone_item->lights, Lights{item->light1});
  EXPECT_TRUE(item->lights.empty());
  EXPECT_TRUE(item->force_plot->visible());
  EXPECT_TRUE(item->torque_plot->visible());

  EXPECT_EQ(item->gel_mesh_data->getMaterial(), item->_gel_material);
  EXPECT_TRUE(item->_gel_material->textures.empty());
  EXPECT_FLOAT_EQ(item->_gel_material->ambient[1], 0.45f);
  EXPECT_EQ(item->rectify->border_value(), cv::Scalar(110, 110, 110));
}

TEST(FingertipItem, RestGelIsTheStoredHeightsResizedToTheGrid) {
  TAVIX_REQUIRE_NUMPY();
  // grid_size is (columns, rows), so this asks for 47 rows of 31. Two unequal sizes that also
  // differ from the defaults make a swapped or ignored option show up.
  auto item = fingertip({.grid_size = {31, 47}});
  EXPECT_EQ(item->init_gel.rows, 47);
  EXPECT_EQ(item->init_gel.cols, 31);
  EXPECT_EQ(item->gel->gel().nrow(), 47);
  EXPECT_EQ(item->gel->gel().ncol(), 31);
  // The force grid keeps its 35 by 20 nodes whatever grid_size is.
  EXPECT_EQ(item->_force_norm_axis.rows, 35);
  EXPECT_EQ(item->_force_norm_axis.cols, 20);
  // Against python3-opencv reading the same file.
  test::NumpyScript py;
  py.run("import cv2\n"
         "z = np.load('" + (ORVO_DIR() / "assets" / "init_gel_depth.npy").string() + "').astype(np.float32)\n"
         "np.save('want.npy', cv2.resize(z, (31, 47)))\n");
  const cv::Mat want = py.get("want");
  // Checked first because cv::norm throws on matrices of different sizes.
  ASSERT_EQ(want.size(), item->init_gel.size());
  EXPECT_LT(cv::norm(item->init_gel, want, cv::NORM_INF), 1e-6);
}

TEST(FingertipItem, GlOptionsReachOnlyTheGel) {
  auto item = fingertip({.glOptions = "opaque"});
  // Looks a preset up by name and throws on an unknown one, so a misspelt name fails the test
  // instead of comparing against an empty result.
  const auto preset = [](const char* name) {
    for (const auto& [n, map] : vistane::GLOptions())
      if (n == name) return map;
    throw std::logic_error(name);
  };
  EXPECT_EQ(item->gel->glOptions(), preset("opaque"));
  EXPECT_EQ(item->base->glOptions(), preset("translucent_cull"));
  EXPECT_EQ(item->marker->glOptions(), preset("translucent_cull"));
  EXPECT_EQ(fingertip()->gel->glOptions(), preset("translucent"));
}

struct UvCase {
  const char* name;
  // The first pair is the span over the columns, the second over the rows, both as fractions of
  // the grid from 0 to 1.
  UvRange range;
  // (s, t) at the first vertex, at column 119 of row 0 and at the last vertex.
  cv::Vec2f first, row0_last_col, last;
};

TEST(FingertipItem, TextureCoordinatesOverTheUvRange) {
  // Each coordinate is (fraction - start) / (end - start), so the chosen range maps to 0..1 and
  // the rest of the gel falls outside it. With columns 0.5 to 1, column 0 gives (0 - 0.5) / 0.5 =
  // -1 and column 119 gives 1. With rows 0 to 0.5, the last row gives 1 / 0.5 = 2.
  const UvCase cases[] = {
      {"Whole", {{{0, 1}, {0, 1}}}, {0, 0}, {1, 0}, {1, 1}},
      {"RightHalfOfColumns", {{{0.5, 1}, {0, 1}}}, {-1, 0}, {1, 0}, {1, 1}},
      {"UpperHalfOfRows", {{{0, 1}, {0, 0.5}}}, {0, 0}, {1, 0}, {1, 2}},
  };
  for (const auto& c : cases) {
    auto item = fingertip();
    item->set_uv_range(c.range);
    const cv::Mat uv = texcoords(*item);
    ASSERT_EQ(uv.rows, 160 * 120);
    for (int k = 0; k < 2; ++k) {
      EXPECT_FLOAT_EQ(uv.at<float>(0, k), c.first[k]) << c.name;
      EXPECT_FLOAT_EQ(uv.at<float>(119, k), c.row0_last_col[k]) << c.name;
      EXPECT_FLOAT_EQ(uv.at<float>(uv.rows - 1, k), c.last[k]) << c.name;
    }
    // Inside: s follows the column, t the row.
    EXPECT_NEAR(uv.at<float>(77 * 120 + 13, 0), (13.0 / 119 - c.range[0][0]) / (c.range[0][1] - c.range[0][0]), 1e-6);
    EXPECT_NEAR(uv.at<float>(77 * 120 + 13, 1), (77.0 / 159 - c.range[1][0]) / (c.range[1][1] - c.range[1][0]), 1e-6);
    // Given to the constructor it is the same.
    auto built = fingertip({.uv_range = c.range});
    EXPECT_EQ(cv::norm(texcoords(*built), uv, cv::NORM_INF), 0) << c.name;
  }
}

TEST(FingertipItem, EqualEndsOfAUvRangeAreRefused) {
  // Starts from a range other than the default, so a refused call that fell back to the default
  // would be noticed below.
  auto item = fingertip({.uv_range = {{{0.2, 0.9}, {0, 1}}}});
  // Cloned because the snapshot must not follow later writes to the same buffer.
  const cv::Mat before = texcoords(*item).clone();
  EXPECT_THROW_MSG(item->set_uv_range({{{0.5, 0.5}, {0, 1}}}), std::invalid_argument,
                   "uv_range needs two different finite ends in each pair, got ((0.5, 0.5), (0, 1))");
  EXPECT_THROW_MSG(item->set_uv_range({{{0, 1}, {1, 1}}}), std::invalid_argument,
                   "uv_range needs two different finite ends in each pair, got ((0, 1), (1, 1))");
  EXPECT_EQ(cv::norm(texcoords(*item), before, cv::NORM_INF), 0);
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  // The parent is passed so that the end of the test can tell whether a constructor that threw
  // left a half-built child attached to it.
  EXPECT_THROW(GLGraphicsItem::create<GLFingerTipItem>({parent}, Lights{},
                                                       GLFingerTipItem::Options{.uv_range = {{{0, 0}, {0, 1}}}}),
               std::invalid_argument);
  EXPECT_THROW_MSG(GLGraphicsItem::create<GLFingerTipItem>({parent}, Lights{},
                                                           GLFingerTipItem::Options{.grid_size = {0, 160}}),
                   std::invalid_argument, "grid_size must be at least (1, 1), got (0, 160)");
  // A single row passes the (1, 1) minimum but is still refused, with a different message: the
  // grid needs more than one node in each direction.
  EXPECT_THROW_MSG(GLGraphicsItem::create<GLFingerTipItem>({parent}, Lights{},
                                                           GLFingerTipItem::Options{.grid_size = {120, 1}}),
                   std::invalid_argument, "cols or rows must be greater than 1");
  EXPECT_TRUE(parent->childItems().empty());
}

TEST(FingertipItem, ForceGridNormalsAreTheRectifiedRestNormalsMirrored) {
  // The expected grid is rebuilt in the order warp, shrink, mirror. Normals are viewed as a
  // 160-row, three-channel image so the rectifier can move them like pixels.
  auto item = fingertip();
  // Border 0: nodes the forward warp does not reach get no normal.
  const cv::Mat warped = (*item->rectify)(item->gel->_init_normals().reshape(3, 160), cv::Scalar(0, 0, 0), false);
  cv::Mat shrunk;
  // cv::Size is width first, so this yields 35 rows of 20 columns.
  cv::resize(warped, shrunk, cv::Size(20, 35));
  for (int r : {0, 17, 34}) {
    for (int c = 0; c < 20; ++c) {
      const cv::Vec3f got = item->_force_norm_axis.at<cv::Vec3f>(r, c);
      // Columns are mirrored: node 0 takes the value of column 19, node 19 that of column 0. Rows
      // keep their order.
      const cv::Vec3f want = shrunk.at<cv::Vec3f>(r, 19 - c);
      EXPECT_EQ(got, want) << r << "," << c;
    }
  }
  // No component stands near the image border's 110.
  double lo = 0, hi = 0;
  // Viewed as one channel so that a single range covers x, y and z. Blending unit normals with
  // zeros cannot push a component past 1, and the slack only absorbs float rounding.
  cv::minMaxLoc(item->_force_norm_axis.reshape(1), &lo, &hi);
  EXPECT_LE(hi, 1.0 + 1e-5);
  EXPECT_GE(lo, -1.0 - 1e-5);
}

TEST(FingertipItem, ProcessForceForShowTriplesOffTheNormalPart) {
  auto item = fingertip();
  const cv::Mat n = item->_force_norm_axis;
  cv::Mat f;
  // convertTo changes the depth and keeps the three channels, so f can be read as Vec3d.
  n.convertTo(f, CV_64F);
  const cv::Mat got = item->process_force_for_show(f);
  for (int r : {5, 20}) {
    for (int c : {3, 16}) {
      const cv::Vec3d nv = f.at<cv::Vec3d>(r, c);
      // The force fed in at each node is the node's own normal, so its dot product with that
      // normal is the squared length. This is not assumed to be 1, since warping and shrinking
      // blend normals with zeros. At length 1 the result is n - 3n = -2n; at length 0.5 it is n -
      // 0.75n = 0.25n.
      const double len2 = nv.dot(nv);
      const cv::Vec3d want = nv - 3 * len2 * nv;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.at<cv::Vec3d>(r, c)[k], want[k], 1e-12);
    }
  }
}

TEST(FingertipItem, DepthWithoutValueIsTheSmoothedRest) {
  auto item = fingertip();
  // Presses the gel first, so that the call without a value has a deformation to undo.
  item->set_depth(cv::Mat(350, 200, CV_32F, cv::Scalar(4)), false);
  item->set_depth(std::nullopt, false);
  const cv::Mat rest = item->gel->gel().deform().vertices;
  EXPECT_EQ(cv::norm(gelVertices(*item), rest, cv::NORM_INF), 0);
}

TEST(FingertipItem, DepthIsNegatedQuarteredAndWarped) {
  auto item = fingertip();
  // Unwarped: 4 everywhere is one unit against every rest normal.
  item->set_depth(cv::Mat(350, 200, CV_32F, cv::Scalar(4)), false);
  // A depth of 4 becomes -4 / 4 = -1. The two maps differ in size, which does not matter because
  // both are constant.
  const cv::Mat one_in = item->gel->gel().deform(cv::Mat(160, 120, CV_32F, cv::Scalar(-1))).vertices;
  EXPECT_LT(cv::norm(gelVertices(*item), one_in, cv::NORM_INF), 1e-6);
  // Warped: what the inverse map does not reach is not pressed.
  const cv::Mat map(700, 400, CV_32F, cv::Scalar(4));
  item->set_depth(map);
  cv::Mat quartered = -map / 4;
  // The border is given as 0 explicitly; the rectifier's own border value of 110 is a colour and
  // would act here as a huge displacement.
  const cv::Mat warped = (*item->rectify)(quartered, cv::Scalar(0));
  ASSERT_EQ(warped.size(), cv::Size(200, 350));
  double lo = 0, hi = 0;
  cv::minMaxLoc(warped, &lo, &hi);
  // Reached pixels hold -1, so a maximum of 0 shows that some of the output really lies outside
  // the warp.
  EXPECT_EQ(hi, 0) << "the unreached band reads 0";
  EXPECT_NEAR(lo, -1, 1e-6);
  const cv::Mat want = item->gel->gel().deform(warped).vertices;
  EXPECT_LT(cv::norm(gelVertices(*item), want, cv::NORM_INF), 1e-6);
  // Two channels are not a depth map. The comparison after it runs against the mesh from the last
  // accepted map.
  EXPECT_THROW(item->set_depth(cv::Mat(7, 5, CV_32FC2)), std::invalid_argument);
  EXPECT_LT(cv::norm(gelVertices(*item), want, cv::NORM_INF), 1e-6) << "a refused map changes nothing";
}

TEST(FingertipItem, ImageIsWarpedIntoTheGelFrameWithTheBaseColour) {
  auto item = fingertip();
  // Bound by reference, so the checks below see the material's live list after each call.
  auto& textures = item->_gel_material->textures;
  // A refused image (float64 has no texture format) attaches nothing.
  EXPECT_THROW(item->set_image(cv::Mat(9, 7, CV_64FC3, cv::Scalar(0.2)), false), std::out_of_range);
  EXPECT_TRUE(textures.empty());
  item->set_image(std::nullopt);
  cv::Mat img(700, 400, CV_8UC3);
  // The upper bound of randu is exclusive, so 256 covers the full byte range.
  cv::randu(img, 0, 256);
  item->set_image(img);
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0], item->_gel_texture);
  const cv::Mat stored = *item->_gel_texture->img();
  ASSERT_EQ(stored.size(), cv::Size(200, 350));
  ASSERT_EQ(stored.type(), CV_8UC3);
  // The top corners lie outside the warp's reach.
  EXPECT_EQ(stored.at<cv::Vec3b>(0, 0), cv::Vec3b(110, 110, 110));
  EXPECT_EQ(stored.at<cv::Vec3b>(0, 199), cv::Vec3b(110, 110, 110));
  EXPECT_EQ(cv::norm(stored, (*item->rectify)(img, cv::Scalar(110, 110, 110)), cv::NORM_INF), 0);
  // Unrectified, the image goes as it is.
  item->set_image(cv::Mat(13, 11, CV_32FC4, cv::Scalar(0.1, 0.2, 0.3, 1)), false);
  EXPECT_EQ(item->_gel_texture->img()->size(), cv::Size(11, 13));
  // Clearing and setting again must leave one entry in the list, not append the same texture a
  // second time.
  item->set_image(std::nullopt);
  item->set_image(img);
  ASSERT_EQ(textures.size(), 1u);
}

TEST(FingertipItem, ConvertDepthIsTheGels) {
  auto item = fingertip();
  cv::Mat depth(35, 21, CV_32F);
  cv::randu(depth, 0, 1);
  const cv::Mat want = item->gel->convert_depth(depth);
  // An exact zero is expected because both calls should run the same conversion on the same input.
  EXPECT_EQ(cv::norm(item->convert_depth(depth), want, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace tavixsdk::orvo
