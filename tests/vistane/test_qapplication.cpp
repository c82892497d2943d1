/*
 * Checks that getQApplication returns the live application object and also sets process-wide Qt
 * state: the scale rounding policy, the default surface format and the Qt Quick graphics API.
 */
#include "tavixsdk/vistane/qapplication.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSurfaceFormat>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

TEST(GetQApplication, SetsPassThroughRounding) {
  // The offscreen plugin needs no display. The variable must be set first, because Qt picks its
  // platform plugin while the application object is constructed.
  test::EnvGuard platform("QT_QPA_PLATFORM", "offscreen");
  const auto app = getQApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(QCoreApplication::instance(), app.get());
  EXPECT_EQ(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  // The toolkit's GL format is every later context's default, and Qt Quick
  // draws with OpenGL.
  const QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  EXPECT_EQ(format, toolkitSurfaceFormat());
  EXPECT_EQ(format.majorVersion(), 3);
  EXPECT_EQ(format.minorVersion(), 3);
  EXPECT_EQ(format.profile(), QSurfaceFormat::CompatibilityProfile);
  EXPECT_TRUE(format.testOption(QSurfaceFormat::DeprecatedFunctions));
  EXPECT_EQ(QQuickWindow::graphicsApi(), QSGRendererInterface::OpenGL);
}

}  // namespace
}  // namespace tavixsdk::vistane
