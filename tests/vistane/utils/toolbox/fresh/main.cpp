// Tests of a process in which ToolBox meets no application object: Qt's
// offscreen platform is chosen, and nothing else is set up before the tests.

#include <QByteArray>

#include "tests/support/support.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
