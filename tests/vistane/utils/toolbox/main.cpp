// The panel tests' main: Qt's offscreen platform, chosen before the
// application object exists, then GoogleTest.

#include <QApplication>

#include "tests/support/support.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
