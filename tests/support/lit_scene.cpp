/*
 * Builds option sets and a material for GLMeshItem, then combines them into a ready shadow scene.
 * The plane and sphere builders fill in geometry alone; lights and material are for the caller to
 * add before the options are moved into an item, as the scene builder does.
 */
#include "tests/support/lit_scene.h"

namespace tavixsdk::test {

using vistane::items::Material;
using vistane::items::MeshItemOptions;

MeshItemOptions planeOptions(double w, double h, double z) {
  const float x = static_cast<float>(w / 2);
  const float y = static_cast<float>(h / 2);
  const float zz = static_cast<float>(z);
  MeshItemOptions o;
  o.vertexes = cv::Mat((cv::Mat_<float>(4, 3) << -x, -y, zz, x, -y, zz, x, y, zz, -x, y, zz));
  o.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  o.normals = cv::Mat((cv::Mat_<float>(4, 3) << 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1));
  return o;
}

MeshItemOptions sphereOptions(double radius, int rows, int cols) {
  const auto s = vistane::items::sphere(radius, rows, cols, true);
  MeshItemOptions o;
  o.vertexes = s.verts;
  o.indices = s.faces;
  o.normals = s.normals;
  return o;
}

std::shared_ptr<Material> colourMaterial(cv::Vec3d c, double opacity) {
  const auto scaled = [&](double k) { return vistane::Vector3(k * c[0], k * c[1], k * c[2]); };
  vistane::items::MaterialParams p;
  // Ambient and diffuse factors add up to 1, so together they give back c: for grey 0.5 they are
  // 0.2 and 0.3, with specular 0.1 on top.
  p.ambient = scaled(0.4);
  p.diffuse = scaled(0.6);
  p.specular = scaled(0.2);
  p.opacity = opacity;
  return std::make_shared<Material>(std::move(p));
}

OccluderScene occluderScene() {
  using vistane::GLGraphicsItem;
  using vistane::items::GLMeshItem;
  using vistane::items::PointLight;
  OccluderScene scene;
  scene.light = GLGraphicsItem::create<PointLight>(
      {}, vistane::items::PointLightOptions{.pos = {0, 0, 3}, .ambient = {1, 1, 1},
                                            .diffuse = {1, 1, 1}, .specular = {1, 1, 1},
                                            .render_shadow = true, .shadow_size = {257, 193}});
  // One Material object serves both items, so a change made through either one shows on both.
  const auto grey = colourMaterial({0.5, 0.5, 0.5});
  MeshItemOptions ground = planeOptions(4, 4);
  MeshItemOptions occluder = planeOptions(0.5, 0.5, 1);
  // Lights and material must be set before the moves below, which hand the options over to the
  // items.
  for (MeshItemOptions* o : {&ground, &occluder}) {
    o->lights = {scene.light};
    o->material = grey;
  }
  scene.ground = GLGraphicsItem::create<GLMeshItem>({}, std::move(ground));
  scene.occluder = GLGraphicsItem::create<GLMeshItem>({}, std::move(occluder));
  return scene;
}

}  // namespace tavixsdk::test
