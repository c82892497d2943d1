// The Qt Quick view in a window of its own: the lit quad drawn by the
// renderer on Qt Quick's render thread (or the GUI thread), right side up.

#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QTest>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "tavixsdk/vistane/views/QQuickGLView.h"
#include "tests/support/lit_scene.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::views {
namespace {

// A view extension written once over its base view type: the desktop form
// is Blue<GLViewWidget>, the Qt Quick form Blue<QQuickGLView>.
template <typename Base>
class Blue : public Base {
 public:
  template <typename Parent>
  explicit Blue(Parent* parent) : Base({0.0f, 0.0f, 1.0f, 1.0f}, parent) {}
  int frameWidth() const { return this->getViewport()[2]; }
};

TEST(QuickView, ShowsTheSceneUprightWithTheCopiedCamera) {
  test::viewApp();
  QQuickWindow window;
  window.resize(320, 240);
  auto* view = new Blue<QQuickGLView>(window.contentItem());
  view->setSize(QSizeF(320, 240));
  EXPECT_EQ(view->deviceWidth(), 320);
  EXPECT_EQ(view->frameWidth(), 320);
  EXPECT_EQ(view->bg_color, (ViewState::Color{0, 0, 1, 1}));
  Blue<GLViewWidget> desktop(static_cast<QWidget*>(nullptr));
  EXPECT_EQ(desktop.bg_color, view->bg_color);
  EXPECT_NEAR(view->camera()._aspect, 320.0 / 241.0, 1e-12);
  view->resize(10, 10);
  EXPECT_EQ(view->width(), 320);

  auto light = GLGraphicsItem::create<items::PointLight>(
      {}, items::PointLightOptions{.pos = {0, 2, 2}, .ambient = {1, 1, 1}, .diffuse = {1, 1, 1},
                                   .specular = {1, 1, 1}});
  items::MeshItemOptions options = test::planeOptions(2, 1);
  options.lights = {light};
  options.material = test::colourMaterial({0.2, 0.6, 0.4});
  auto quad = GLGraphicsItem::create<items::GLMeshItem>({}, std::move(options));
  quad->translate(0, 2, 0);  // upper half only
  view->addItem(quad);

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
  view->update();
  const QImage grabbed = window.grabWindow().convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(grabbed.width(), 320);
  EXPECT_NE(view->renderer_instance(), nullptr);
  auto pixel = [&](int x, int y) {
    const QColor c = grabbed.pixelColor(x, y);
    return cv::Vec3i(c.red(), c.green(), c.blue());
  };
  EXPECT_EQ(pixel(2, 2), cv::Vec3i(0, 0, 255));
  EXPECT_EQ(pixel(317, 237), cv::Vec3i(0, 0, 255));
  // The quad's centre (0, 2, 0) projects into the upper half.
  const std::vector<double> ndc = view->camera().get_proj_view_matrix() *
                                  std::span<const double>(std::array<double, 3>{0, 2, 0});
  const int px = static_cast<int>((ndc[0] + 1) / 2 * 320);
  const int py = static_cast<int>((1 - ndc[1]) / 2 * 240);
  ASSERT_LT(py, 120);
  const cv::Vec3i at = pixel(px, py);
  EXPECT_NE(at, cv::Vec3i(0, 0, 255)) << "the quad is drawn, not mirrored away";
  EXPECT_GT(at[1], at[0]);
  EXPECT_EQ(pixel(px, 240 - py), cv::Vec3i(0, 0, 255));
  view->removeItem(quad);
}

}  // namespace
}  // namespace tavixsdk::vistane::views
