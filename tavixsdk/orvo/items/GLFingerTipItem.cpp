/*
 * Builds the fingertip sensor's scene in two stages and then updates it in place. The constructor
 * checks the options and loads the rest heights; created() then makes the gel, shell, rectifier
 * and glyphs as children of the item. The setters dereference what created() made, so they must
 * not be called before it has run. set_depth and set_image warp through the same rectifier, which
 * keeps the dents and the picture aligned on the gel.
 */
#include "tavixsdk/orvo/items/GLFingerTipItem.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/items/detail/sensorArrays.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/textureBorder.h"

namespace tavixsdk::orvo {

namespace vi = vistane::items;
namespace ve = vistane::experimental;
using vistane::GLGraphicsItem;

namespace {

// The sensor image and the gel-grid image are both taken as 200 x 350.
const cv::Size kFrame(200, 350);
// Gel base colour: what the warp puts where the sensor's image does not reach.
const cv::Scalar kGelBase(110, 110, 110);

// The span later divides the texture coordinates, so {0.5, 0.5} is refused. Testing the difference
// also catches NaN and infinite ends. A reversed pair such as {1, 0} has span -1 and passes; it
// mirrors the image along that axis.
void requireUvRange(const UvRange& uv) {
  for (const auto& pair : uv) {
    const double span = pair[1] - pair[0];
    if (!std::isfinite(span) || span == 0) {
      throw std::invalid_argument(fmt::format("uv_range needs two different finite ends in each pair, got (({}, {}), ({}, {}))",
                                              uv[0][0], uv[0][1], uv[1][0], uv[1][1]));
    }
  }
}

// cv::Size takes width first, so a grid_size of {120, 160} gives 160 rows by 120 columns. The
// stored map may have another resolution; its heights are interpolated, not rescaled.
cv::Mat readInitGel(const std::array<int, 2>& grid_size) {
  const utils::NDArray stored = utils::npy::load(ORVO_DIR() / "assets" / "init_gel_depth.npy");
  if (stored.ndim() != 2 || stored.size() == 0) {
    throw std::invalid_argument("the initial gel depth must be a non-empty 2-D array, not of shape " +
                                utils::shapeRepr(stored.shape()));
  }
  cv::Mat heights, resized;
  stored.toMat().convertTo(heights, CV_32F);
  cv::resize(heights, resized, cv::Size(grid_size[0], grid_size[1]), 0, 0, cv::INTER_LINEAR);
  return resized;
}

}  // namespace

// The product is a new matrix, so the force model's own points stay as they are. An x of 25 there
// becomes 50 here, which is 100 in the 400-wide sensor image.
cv::Mat fingertipRectifyGrid() {
  // The force model keeps the same points at a quarter of the sensor image.
  return fem::FingerFemModel::default_rectify_src_grid() * 2;
}

// The lights and preset are kept for created(), because shared_from_this() cannot be used while
// the constructor runs.
GLFingerTipItem::GLFingerTipItem(Passkey key, std::vector<std::shared_ptr<vi::PointLight>> lights,
                                 Options options)
    : GLSensorItem(key, fingertipGlyphs()),
      grid_size_(options.grid_size),
      uv_range_(options.uv_range),
      gl_options_(std::move(options.glOptions)),
      lights_(std::move(lights)) {
  // Must come before readInitGel: cv::resize fails on an empty target size when its scale factors
  // are 0 too.
  if (grid_size_[0] < 1 || grid_size_[1] < 1) {
    throw std::invalid_argument(
        fmt::format("grid_size must be at least (1, 1), got ({}, {})", grid_size_[0], grid_size_[1]));
  }
  requireUvRange(uv_range_);
  init_gel = readInitGel(grid_size_);
}

GLFingerTipItem::~GLFingerTipItem() = default;

void GLFingerTipItem::created() {
  const auto self = shared_from_this();
  // Lights only the gel: it is not stored, and the shell and spheres do not
  // get it.
  auto fill = GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.pos = {1, -2, 2},
                                .ambient = {0, 0, 0},
                                .diffuse = {0.25, 0.25, 0.25},
                                .specular = {0, 0, 0},
                                .visible = false,
                                .directional = true,
                                .render_shadow = false});
  // A copy, because lights_ itself is handed to the shell and the glyphs further down.
  std::vector<std::shared_ptr<vi::PointLight>> gel_lights = lights_;
  gel_lights.push_back(fill);
  gel = GLGraphicsItem::create<ve::GLEllipseItem>(
      {self, 1}, ve::EllipseItemOptions{.ellipse_size = {1.1, 1.8},
                                        .theta_range = {0, std::numbers::pi / 2},
                                        .grid_size = {grid_size_[0], grid_size_[1]},
                                        .init_zmap = init_gel,
                                        .lights = gel_lights,
                                        .show_edge = false,
                                        .glOptions = gl_options_});
  // Shared with the gel, so a material or coordinates set through this pointer show on the gel
  // itself.
  gel_mesh_data = gel->_mesh_item()->mesh();
  _gel_texture = std::make_shared<vi::Texture2D>(
      std::nullopt, vi::Texture2D::Params{.wrap_s = vistane::gl::kClampToBorder,
                                          .wrap_t = vistane::gl::kClampToBorder});
  _gel_material = std::make_shared<vi::Material>(
      vi::Material::Params{.ambient = vistane::Vector3(0.45, 0.45, 0.45),
                           .diffuse = vistane::Vector3(0.9, 0.9, 0.9),
                           .specular = vistane::Vector3(0.1, 0.1, 0.1),
                           .shininess = 5});
  gel_mesh_data->setMaterial(_gel_material);
  // Needs gel_mesh_data, so it has to follow the gel's creation.
  set_uv_range(uv_range_);

  base = GLGraphicsItem::create<vi::GLModelItem>(
      {self}, ORVO_DIR() / "assets" / "finger" / "shell.obj",
      vi::ModelItemOptions{.lights = lights_, .glOptions = std::string("translucent_cull")});
  base->rotate(90, 0, 0, 1);
  base->setMaterial(0, std::make_shared<vi::Material>(
                           vi::Material::Params{.ambient = vistane::Vector3(0.25, 0.25, 0.25),
                                                .diffuse = vistane::Vector3(0.25, 0.25, 0.25),
                                                .specular = vistane::Vector3(0.1, 0.1, 0.1),
                                                .shininess = 5,
                                                .opacity = 0.6}));
  rectify.emplace(kFrame, fingertipRectifyGrid(), kFrame,
                  Rectify2Options{.border_value = kGelBase, .is_inverse = true, .super_resolution = 1});

  createGlyphs(lights_);

  // The rest normals on the force grid: warped forward into the sensor's
  // frame, shrunk to 20 x 35 and mirrored. Border 0, not the image's 110:
  // nodes the warp does not reach get no normal rather than a vector of
  // length 190.
  const cv::Mat normals = gel->_init_normals().reshape(3, grid_size_[1]);
  const cv::Mat warped = (*rectify)(normals, cv::Scalar(0, 0, 0, 0), false);
  cv::Mat shrunk;
  // The result has 35 rows and 20 columns. Where the warp ends, vectors are blended with the zero
  // border and come out shorter; nothing rescales them.
  cv::resize(warped, shrunk, cv::Size(20, 35), 0, 0, cv::INTER_LINEAR);
  // Flip code 1 reverses the column order, so column 0 trades places with column 19. The vectors'
  // components keep their signs.
  cv::flip(shrunk, _force_norm_axis, 1);
}

void GLFingerTipItem::set_uv_range(const UvRange& uv_range) {
  requireUvRange(uv_range);
  // With an s pair of {0.5, 1}, the first column gets (0 - 0.5) / 0.5 = -1, which reads the
  // border, and the last gets 1.
  const cv::Mat uv = detail::gridTexcoords(grid_size_[0], grid_size_[1], {uv_range[0][0], uv_range[0][1]},
                                           {uv_range[1][0], uv_range[1][1]});
  gel_mesh_data->_texcoords->set_data(vi::TypedArray(uv));
  uv_range_ = uv_range;
}

void GLFingerTipItem::set_depth(const std::optional<cv::Mat>& depth, bool rectify_depth) {
  if (!depth) {
    gel->setData(std::nullopt);
    return;
  }
  detail::requireDepthMap(*depth, "depth");
  // Converted before the sign change because OpenCV saturates: an unsigned 8-bit depth of 8 would
  // become 0 instead of -2.
  cv::Mat d;
  depth->convertTo(d, depth->depth() == CV_32F ? CV_32F : CV_64F);
  d = -d / 4;
  // The warp's fill is 0 after the scaling: unreached points are not pressed.
  if (rectify_depth) d = (*rectify)(d, cv::Scalar(0, 0, 0, 0));
  gel->setData(d);
}

void GLFingerTipItem::set_image(const std::optional<cv::Mat>& img, bool rectify_image) {
  if (!img) {
    _gel_material->textures = {};
    return;
  }
  _gel_texture->setTexture(rectify_image ? (*rectify)(*img, kGelBase) : *img);
  // Attached once; later images replace the contents of the same texture object.
  if (_gel_material->textures.empty()) _gel_material->textures.push_back(_gel_texture);
}

// This grey shows outside the image's span, while kGelBase (110 / 255, about 0.43) fills gaps
// inside a warped image, so the two nearly match.
void GLFingerTipItem::initializeGL() { vi::setBorderColor(*_gel_texture, {0.4f, 0.4f, 0.4f, 1.0f}); }

}  // namespace tavixsdk::orvo
