/*
 * Builds a lit gel scene once in the constructor, then feeds it through setData, which turns a
 * depth map into a negated float grid with a zero border and hands it to the gel item. Markers go
 * through detail::onMapSurface so that they land on the same surface. Both the placement matrix
 * and that mapping take their width from the gel model, so the model has to be created before tr
 * is computed. Within setData, the points are checked before the gel is touched.
 */
#include "tavixsdk/vistane/GLWidgets/QGelSlimWidget.h"

#include <tuple>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"
#include "tavixsdk/vistane/GLWidgets/detail/placement.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"

namespace tavixsdk::vistane::GLWidgets {

namespace {

// Maps taller than this reach the gel reduced to kReducedSize.
constexpr int kMaxRows = 400;
const cv::Size kReducedSize(480, 360);

// The cast turns the comma initialiser into a 1 x 4 double row with alpha fixed at 1: rgba(1, 0.7,
// 0.0) gives {1, 0.7, 0, 1}.
cv::Mat rgba(double r, double g, double b) {
  return cv::Mat((cv::Mat_<double>(1, 4) << r, g, b, 1));
}

}  // namespace

QGelSlimWidget::QGelSlimWidget(QWidget* parent) : views::GLViewWidget(kDefaultBackground, parent) {
  camera().set_vector6d({-0.08, 0.4, -4, -35, -16, -20});
  camera().perspective_far = 100;

  light = GLGraphicsItem::create<items::PointLight>(
      {}, items::PointLightOptions{.pos = {0, 0, 1}, .ambient = {0.2, 0.2, 0.2},
                                   .diffuse = {1, 1, 1}, .visible = false, .directional = true,
                                   .render_shadow = false});
  ax = GLGraphicsItem::create<items::GLAxisItem>(
      {}, items::AxisOptions{.size = {0.4, 0.4, 0.4}, .tip_size = 0.2});
  ax->translate(-0.9, -0.9, 0);
  axis_fixed = GLGraphicsItem::create<items::GLAxisItem>(
      {}, items::AxisOptions{.size = {0.7, 0.7, 0.7}, .tip_size = 1, .fix_to_corner = true});
  grid = GLGraphicsItem::create<items::GLGridItem>(
      {}, items::GridOptions{.size = {20, 20}, .spacing = {1, 1}, .lights = {light}});
  // With the item's own quarter turn about x, a half turn: flat under the slab.
  grid->rotate(90, 1, 0, 0).translate(0, 0, -1.5);
  model = GLGraphicsItem::create<items::GLGelSlimItem>(
      {}, std::vector<std::shared_ptr<items::PointLight>>{light});

  const items::SphereMesh ball = items::sphere(0.012, 12, 12, true);
  auto mesh = std::make_shared<items::Mesh>(
      items::MeshParams{.vertexes = ball.verts, .indices = ball.faces, .normals = ball.normals});
  pointcloud = GLGraphicsItem::create<items::GLInstancedMeshItem>(
      {}, std::move(mesh),
      items::InstancedMeshOptions{.lights = {light}, .color = rgba(1, 0.7, 0.0),
                                  .glOptions = std::string("translucent")});
  arrow = GLGraphicsItem::create<items::GLArrowPlotItem>(
      {}, items::ArrowPlotOptions{.color = rgba(1, 0, 0), .tip_size = {0.004, 0.007},
                                  .tip_pos = -0.02, .width = 2});
  // Spheres and arrows get the same matrix, which keeps each arrow's tip at the centre of its
  // sphere.
  tr = detail::imagePlacement(model->gelslim_gel->x_size());
  pointcloud->applyTransform(tr);
  arrow->applyTransform(tr);
  addItems({light, ax, axis_fixed, grid, model, pointcloud, arrow});
}

QGelSlimWidget::~QGelSlimWidget() = default;

void QGelSlimWidget::setData(const cv::Mat& zmap, const std::optional<cv::Mat>& start_pts,
                             const std::optional<cv::Mat>& end_pts) {
  // A CV_32FC3 map counts as three axes and leaves on the next line, before the points are looked
  // at, so a malformed point set goes unreported in that case.
  const int ndim = detail::ndimOf(zmap);
  if (ndim >= 3) return;
  // An axis count of 0 sends requireMap down its throwing path with "()" as the shape; past this
  // line h and w are at least 1.
  if (zmap.empty()) detail::requireMap({zmap, 0}, "zmap");
  const bool markers = start_pts && end_pts;
  cv::Mat start, end;
  if (markers) std::tie(start, end) = detail::pointPairs(*start_pts, *end_pts);

  // Taken before the reduction and the border change depth's size, because the markers stay in the
  // pixels of the map as handed over.
  const int h = zmap.rows, w = zmap.cols;
  cv::Mat depth;
  zmap.convertTo(depth, CV_32F);
  // The row count alone decides: a map of 400 x 2000 passes at full size, while one of 401 x 100
  // is brought to 360 x 480, its columns stretched.
  const bool reduced = h > kMaxRows;
  if (reduced) cv::resize(depth, depth, kReducedSize, 0, 0, cv::INTER_NEAREST);
  // The gel's rim stays at rest whatever the map holds at its edges.
  cv::copyMakeBorder(depth, depth, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  model->setDepth(cv::Mat(-depth));

  if (!markers) {
    pointcloud->setVisible(false);
    arrow->setVisible(false);
    requestUpdate();
    return;
  }
  // Needed on each call with markers, since an earlier call without them may have hidden both
  // items.
  pointcloud->setVisible(true);
  arrow->setVisible(true);
  // Columns span the gel's width; rows its extent across them, which for a
  // reduced map is that of 360 x 480, not the caller's aspect; heights go
  // into the gel, as the negated map does.
  const double width = model->gelslim_gel->x_size();
  // With a width of 1.35, an 800 x 800 map is reduced and gets 1.35 · 360 / 480 = 1.0125, while a
  // 300 x 300 map keeps 1.35. The product starts with a double, so no integer division occurs.
  const double extent = reduced ? width * kReducedSize.height / kReducedSize.width : width * h / w;
  const cv::Mat placed_end = detail::onMapSurface(end, width, {w, h}, extent, -1);
  pointcloud->setData(placed_end);
  arrow->setData(detail::onMapSurface(start, width, {w, h}, extent, -1), placed_end);
  requestUpdate();
}

void QGelSlimWidget::setData(const cv::Mat& zmap, const std::optional<cv::Mat>& start_pts,
                             const std::optional<cv::Mat>& end_pts,
                             const tavixsdk::utils::ValueDict& settings) {
  (void)settings;
  setData(zmap, start_pts, end_pts);
}

}  // namespace tavixsdk::vistane::GLWidgets
