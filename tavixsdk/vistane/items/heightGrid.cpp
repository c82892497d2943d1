/*
 * Computes and stores the vertices and triangles of a height map in two steps. prepare() works
 * only on copies and returns an Update; store() then writes that to the members and the two shared
 * blocks, so a throw in prepare() changes nothing.
 */
#include "tavixsdk/vistane/items/heightGrid.h"

#include <cmath>
#include <stdexcept>

#include "tavixsdk/vistane/items/MeshData.h"

namespace tavixsdk::vistane::items {

HeightGrid::HeightGrid(double x_size)
    : x_size_(x_size),
      vertexes_(std::make_shared<GLDataBlock>(utils::DType::Float32, 3)),
      indices_(std::make_shared<GLDataBlock>(utils::DType::UInt32, 3)) {
  if (!std::isfinite(x_size_) || x_size_ == 0) {
    throw std::invalid_argument("x_size must be finite and not 0");
  }
}

HeightGrid::Update HeightGrid::prepare(const cv::Mat& zmap) const {
  if (zmap.dims != 2 || zmap.channels() != 1) {
    throw std::invalid_argument("the height map must be two-dimensional with one channel");
  }
  if (zmap.rows < 2 || zmap.cols < 2) throw std::runtime_error("cols or rows is zero");
  Update u;
  cv::Mat z;
  zmap.convertTo(z, CV_32F);  // always a copy
  u.rows = z.rows;
  u.cols = z.cols;
  // With x_size 10, a map of 3 rows and 5 columns gets ratio 2 and extent {10, 6}.
  u.scale_ratio = x_size_ / u.cols;
  u.xy_size = {x_size_, u.scale_ratio * u.rows};
  // The initial shape {0, 0} matches no accepted map, so the first one builds the triangles.
  if (std::pair{u.rows, u.cols} != shape_) {
    MeshArrays grid = surface(z, u.xy_size);
    grid.verts.convertTo(u.verts, CV_32F);
    grid.faces.convertTo(u.faces.emplace(), CV_32S);
    u.triangles = *u.faces;
  } else {
    // Cloned because the stored block must stay unchanged until store(); x and y are reused.
    u.verts = vertexes_->data().clone();
    cv::Mat heights = z.reshape(1, u.rows * u.cols) * u.scale_ratio;
    heights.copyTo(u.verts.col(2));
    indices_->data().convertTo(u.triangles, CV_32S);
  }
  return u;
}

void HeightGrid::store(const Update& u) {
  scale_ratio_ = u.scale_ratio;
  if (u.faces) {
    shape_ = {u.rows, u.cols};
    xy_size_ = u.xy_size;
    indices_->set_data(TypedArray(*u.faces, utils::DType::UInt32));
  }
  vertexes_->set_data(TypedArray(u.verts));
}

}  // namespace tavixsdk::vistane::items
