#include <stdexcept>

#include <QApplication>
#include <QStyle>

#include "tavixsdk/vistane/utils/toolbox/builder.h"
#include "tests/support/support.h"

// ctest runs each test in a process of its own; run alone, a test that finds
// an application object already made skips.

namespace tavixsdk::vistane::utils::toolbox {
namespace {

#define REQUIRE_NO_APPLICATION()                                                   \
  do {                                                                             \
    if (QCoreApplication::instance() != nullptr) {                                 \
      GTEST_SKIP() << "needs a process without an application: run it alone";     \
    }                                                                              \
  } while (false)

constexpr const char* kNoApplication =
    "a panel widget needs the QApplication: enter a ToolBox::window block first";

TEST(ToolBoxWithoutApplication, FactoriesFailBeforeBuildingAnything) {
  REQUIRE_NO_APPLICATION();
  // Qt would abort the process at the first widget.
  EXPECT_THROW_MSG(ToolBox::add_button({.label = "b"}), std::logic_error, kNoApplication);
  EXPECT_THROW_MSG(ToolBox::add_text("t"), std::logic_error, kNoApplication);
  EXPECT_THROW_MSG(ToolBox::add_line_plot(), std::logic_error, kNoApplication);
  EXPECT_THROW_MSG(ToolBox::add_separator(), std::logic_error, kNoApplication);
  EXPECT_THROW_MSG(ToolBox::add_slider({.label = "s", .value = 1LL, .min_val = 0LL, .max_val = 2LL, .step = 1LL}),
                   std::logic_error, kNoApplication);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(ToolBox::app(), nullptr);
  ToolBox::exec();  // no window block yet: returns at once
}

TEST(ToolBoxWithoutApplication, TheFirstWindowMakesTheApplicationAndKeepsIt) {
  REQUIRE_NO_APPLICATION();
  {
    auto w = ToolBox::window({.label = "first"});
    ToolBox::add_checkbox({.label = "works", .value = true});
  }
  ASSERT_NE(ToolBox::app(), nullptr);
  EXPECT_EQ(ToolBox::app(), qApp);
  EXPECT_EQ(QApplication::highDpiScaleFactorRoundingPolicy(), Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  EXPECT_EQ(QApplication::style()->name(), "fusion");
  EXPECT_EQ(ToolBox::get_value("works"), QVariant(true));
  // The application and the window stay until the process ends; the end of
  // this process (with LeakSanitizer watching) is the rest of the test.
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
