#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/orvo/items/detail/sensorArrays.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/functions/rwlock.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"

namespace tavixsdk::orvo {

namespace vi = vistane::items;
using vistane::GLGraphicsItem;

namespace {

// The shell's material: a translucent grey whose ambient and diffuse agree.
vi::Material::Params shellMaterial() {
  return {.ambient = vistane::Vector3(0.25, 0.25, 0.25),
          .diffuse = vistane::Vector3(0.25, 0.25, 0.25),
          .specular = vistane::Vector3(0.1, 0.1, 0.1),
          .shininess = 5,
          .opacity = 0.6};
}

vi::Material::Params gelMaterial() {
  return {.ambient = vistane::Vector3(0.45, 0.45, 0.45),
          .diffuse = vistane::Vector3(0.9, 0.9, 0.9),
          .specular = vistane::Vector3(0.1, 0.1, 0.1),
          .shininess = 5};
}

}  // namespace

GLWedgeSensorItem::GLWedgeSensorItem(Passkey key, std::vector<std::shared_ptr<vi::PointLight>> lights,
                                     Options options)
    : GLSensorItem(key, wedgeGlyphs()),
      grid_size_(options.grid_size),
      smooth_iter_(options.smooth_iter.value),
      scale_factor_(options.scale_factor),
      lights_(std::move(lights)) {
  // A count of 1 reaches the gel, which refuses it with its own words; below
  // that no grid exists at all.
  if (grid_size_[0] < 1 || grid_size_[1] < 1) {
    throw std::invalid_argument(
        fmt::format("grid_size must be at least (1, 1), got ({}, {})", grid_size_[0], grid_size_[1]));
  }
  if (!std::isfinite(scale_factor_) || scale_factor_ == 0) {
    throw std::invalid_argument(fmt::format("scale_factor must be finite and not 0, got {}", scale_factor_));
  }
}

GLWedgeSensorItem::~GLWedgeSensorItem() = default;

void GLWedgeSensorItem::created() {
  const auto self = shared_from_this();
  sensor_base = GLGraphicsItem::create<vi::GLModelItem>(
      {self}, ORVO_DIR() / "assets" / "m2-wedge" / "vm_m2-wedge.obj",
      vi::ModelItemOptions{.lights = lights_, .glOptions = std::string("translucent_cull")});
  // Model (x, y, z) lands at (z, x - 1.32, y - 2.2) in the item's frame.
  sensor_base->rotate(90, 1, 0, 0);
  sensor_base->rotate(90, 0, 0, 1);
  sensor_base->translate(0, -1.32, -2.2);
  sensor_base->setPaintOrder({0});
  sensor_base->setMaterial(0, std::make_shared<vi::Material>(shellMaterial()));
  const float s = static_cast<float>(scale_factor_);
  for (const auto& mesh : sensor_base->meshes) {
    if (mesh->_vertexes->data().empty()) continue;
    cv::Mat positions = mesh->_vertexes->data().clone();
    positions.forEach<float>([s](float& v, const int*) { v /= s; });
    mesh->_vertexes->set_data(vi::TypedArray(positions));
  }

  _gel_texture = std::make_shared<vi::Texture2D>();
  _gel_material = std::make_shared<vi::Material>(gelMaterial());
  const int cols = grid_size_[0], rows = grid_size_[1];
  _gel = GLGraphicsItem::create<vistane::experimental::GLSurfMeshItem>(
      {self}, std::array<int, 2>{rows, cols}, cv::Vec2d(-width / 2, width / 2),
      cv::Vec2d(height + 0.1, 0.1),
      vistane::experimental::SurfMeshOptions{.lights = lights_, .material = _gel_material, .show_edge = false});
  // u falls from 1 at column 0 to 0, v rises from 0 at row 0 to 1: image
  // column 0 lands on the +x edge, row 0 on the +y end.
  _gel->mesh_item->mesh()->_texcoords->set_data(
      vi::TypedArray(detail::gridTexcoords(cols, rows, {1, 0}, {0, 1})));

  createGlyphs(lights_);
}

void GLWedgeSensorItem::set_image(const std::optional<cv::Mat>& img) {
  if (!img) {
    _gel_material->textures = {};
    return;
  }
  _gel_texture->setTexture(*img);
  if (_gel_material->textures.empty()) _gel_material->textures.push_back(_gel_texture);
}

void GLWedgeSensorItem::set_depth(const cv::Mat& depth) {
  detail::requireDepthMap(depth, "depth");
  cv::Mat d;
  depth.convertTo(d, depth.depth() == CV_32F ? CV_32F : CV_64F);
  d = -d / 6;
  cv::flip(d, d, 1);
  d = cv::min(d, 0);
  _gel->setData(d, smooth_iter_);
}

cv::Mat GLWedgeSensorItem::get_3d_marker(const cv::Mat& grid) const {
  return flatGelMarkers(grid, width, height);
}

std::shared_ptr<vi::DepthCamera> GLWedgeSensorItem::create_depth_cam(vistane::GLViewHost* view,
                                                                     std::array<int, 2> img_size) {
  if (!view) throw std::invalid_argument("view is None");
  // The view draws its item group under the read side; the camera joins that
  // group when made and leaves it for the gel in one write-locked step.
  std::optional<vistane::WriteLocker> lock;
  if (vistane::ReadWriteLock* rw = view->drawLock()) lock.emplace(*rw);
  auto cam = GLGraphicsItem::create<vi::DepthCamera>(
      {}, view,
      vi::SensorOptions{.img_size = img_size,
                        .eye = {0, height / 2, 0},
                        .center = {0, height / 2, 1},
                        .up = {0, 1, 0},
                        .ortho_space = {-width / 2, width / 2, -height / 2, height / 2, -1, 1},
                        .frustum_visible = false,
                        .actual_depth = true});
  if (auto* host = cam->host()) host->item_group().removeItem(cam);
  _gel->addChildItem(cam);
  // The gel holds the camera now, and the camera's copy of the view's items
  // holds the item: that back reference is weak.
  cam->holdAncestorsWeakly();
  return cam;
}

}  // namespace tavixsdk::orvo
