#pragma once

// The child lit mesh item both gels draw through: their surface with the
// given normals used as they are, their lights and material, made under the
// gel once the gel exists. The child keeps the mesh item's own preset.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"

namespace tavixsdk::vistane::experimental::detail {

inline std::shared_ptr<items::GLMeshItem> makeGelMesh(
    const std::shared_ptr<GLGraphicsItem>& gel, const cv::Mat& vertices, const cv::Mat& indices,
    const cv::Mat& normals, std::vector<std::shared_ptr<items::PointLight>> lights,
    items::MaterialSource material, bool show_edge) {
  return GLGraphicsItem::create<items::GLMeshItem>(
      {gel}, items::MeshItemOptions{.vertexes = vertices,
                                    .indices = indices,
                                    .normals = normals,
                                    .lights = std::move(lights),
                                    .material = std::move(material),
                                    .calc_normals = false,
                                    .show_edge = show_edge});
}

}  // namespace tavixsdk::vistane::experimental::detail
