#include "tavixsdk/vistane/qapplication.h"

#include <QGuiApplication>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

TEST(GetQApplication, SetsPassThroughRounding) {
  test::EnvGuard platform("QT_QPA_PLATFORM", "offscreen");
  const auto app = getQApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(QCoreApplication::instance(), app.get());
  EXPECT_EQ(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

}  // namespace
}  // namespace tavixsdk::vistane
