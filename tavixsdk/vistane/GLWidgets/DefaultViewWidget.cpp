#include "tavixsdk/vistane/GLWidgets/DefaultViewWidget.h"

namespace tavixsdk::vistane::GLWidgets {

namespace {

std::shared_ptr<items::GLGridItem> floorGrid(double spacing) {
  return GLGraphicsItem::create<items::GLGridItem>(
      {}, items::GridOptions{.size = {480, 640}, .spacing = {spacing, spacing},
                             .color = {0.8, 0.8, 0.8, 1}});
}

}  // namespace

DefaultViewWidget::DefaultViewWidget(QWidget* parent)
    : views::GLViewWidget(kDefaultBackground, parent) {
  camera().set_vector6d({0, 0, -1000, 0, -75, -90});
  // The camera's own 100 would clip the far half of the floor at distance 1000.
  camera().perspective_far = 600;
  setFocusPolicy(Qt::StrongFocus);

  axis = GLGraphicsItem::create<items::GLAxisItem>(
      {}, items::AxisOptions{.size = {100, 100, 100}, .tip_size = 40});
  axis_fixed = GLGraphicsItem::create<items::GLAxisItem>(
      {}, items::AxisOptions{.size = {0.7, 0.7, 0.7}, .tip_size = 1, .fix_to_corner = true});
  axis->translate(-240, -320, 0);
  addItems({axis, axis_fixed});

  // The grid item turns itself a quarter about x; the second quarter lays it
  // flat again, parallel to x-y.
  grid1 = floorGrid(40);
  grid1->rotate(90, 1, 0, 0).translate(0, 0, -5);
  addItem(grid1);
  grid1->setVisible(true);

  grid2 = floorGrid(160);
  grid2->rotate(90, 1, 0, 0).translate(0, 0, 255);
  addItem(grid2);
  grid2->setVisible(false);
}

DefaultViewWidget::~DefaultViewWidget() = default;

void DefaultViewWidget::set_grid(bool grid1_visible, bool grid2_visible, double grid1_z,
                                 double grid2_z) {
  grid1->setVisible(grid1_visible);
  grid1->resetTransform();
  grid1->translate(0, 0, grid1_z);
  grid2->setVisible(grid2_visible);
  grid2->resetTransform();
  grid2->translate(0, 0, grid2_z);
}

}  // namespace tavixsdk::vistane::GLWidgets
