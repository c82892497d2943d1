#pragma once

// Mesh items for the light, camera and view tests and the GL benchmarks:
// planes and spheres as GLMeshItem options, a material that shades a colour
// as the lit program shades a vertex colour with the material off, and the
// shadow scene several tests share.

#include <memory>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::test {

/// A plane of w x h at height z, centred on the z axis, normal +z.
vistane::items::MeshItemOptions planeOptions(double w, double h, double z = 0);
/// A sphere with its normals.
vistane::items::MeshItemOptions sphereOptions(double radius, int rows, int cols);

/// Ambient 0.4 c, diffuse 0.6 c, specular 0.2 c: under a light the colour the
/// lit program gives the vertex colour c; with no light the diffuse 0.6 c.
std::shared_ptr<vistane::items::Material> colourMaterial(cv::Vec3d c, double opacity = 1);

/// A shadow under a white light at (0, 0, 3) (shadows on, an odd map of
/// 257 x 193): a 4 x 4 ground quad at z = 0 and a 0.5 x 0.5 occluder at
/// z = 1, both of colourMaterial(grey 0.5), opaque. Both hold the light, so
/// both cast; draw only the ground to see the occluder's shadow.
struct OccluderScene {
  std::shared_ptr<vistane::items::PointLight> light;
  std::shared_ptr<vistane::items::GLMeshItem> ground;
  std::shared_ptr<vistane::items::GLMeshItem> occluder;
};
OccluderScene occluderScene();

}  // namespace tavixsdk::test
