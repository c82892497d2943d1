// The example tests' main: Qt's offscreen platform, and no application
// object, which the tools make themselves.

#include <QByteArray>

#include "tests/support/support.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
