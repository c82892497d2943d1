#include <filesystem>
#include <string>

#include "tests/support/support.h"
#include "tests/support/xvfb.h"
#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::Subprocess;
using tavixsdk::test::TempDir;

// tune runs the loop, destroys window and application, and ends the
// process with the loop's code; it never returns to its caller.
TEST(Tune, EndsTheProcessWithTheLoopsCode) {
  test::app();  // starts the test's X server for the child to use
  TempDir dir;
  const fs::path clip = dir.path() / "clip.avi";
  test::writeMjpegClip(clip);
  struct Case {
    const char* mode;
    int code;
    std::string out;
    const char* err;
  };
  const Case cases[] = {
      {"close", 0, "Final Parameters:\n{'thr': 30, 'mode': 'çà'}\n", ""},
      // The loop ended with the window still open: no close, no final line.
      {"exit", 3, "", ""},
      {"no-source", 1, "", "video must be an InputSource, not NoneType"},
      {"own-app", 0, "Final Parameters:\n{'thr': 30, 'mode': 'çà'}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Subprocess child(TAVIX_TUNE_CHILD, {c.mode, clip.string()},
                     {{"DISPLAY", tavixsdk::test::xvfbDisplay()}, {"QT_QPA_PLATFORM", "xcb"}});
    const auto exit = child.wait(std::chrono::seconds(240));
    ASSERT_TRUE(exit) << "the tuner never ended";
    EXPECT_EQ(exit->signal, 0) << child.err();
    EXPECT_EQ(exit->code, c.code) << child.err();
    EXPECT_EQ(child.out(), c.out);
    EXPECT_NE(child.err().find(c.err), std::string::npos) << child.err();
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
