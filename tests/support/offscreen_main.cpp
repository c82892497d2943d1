// The main of Qt tests whose code makes its own application object (the
// panel builder does when it finds none): Qt's offscreen platform is chosen,
// nothing else is set up. Listed among a test's SOURCES.

#include <QByteArray>

#include "tests/support/support.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
