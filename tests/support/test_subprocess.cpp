// The test support's own promises that tests rely on.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

using namespace std::chrono_literals;

// The pid after "CHILD " in `out`, or 0.
pid_t childPid(const std::string& out) {
  const auto at = out.find("CHILD ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(out.substr(at + 6)));
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet)
// within `limit`.
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A child outlives nothing of its test process: however the process ends,
// the child ends with it, and the process's output (which ctest reads to
// the end) closes with the process, although it held a copy of that output
// that children could have inherited.
TEST(SubprocessTest, ChildrenEndWithTheTestProcessHoweverItEnds) {
  const struct {
    const char* how;
    int signal;  // that ends the test process, or 0
    int code;    // its exit status otherwise
  } cases[] = {
      {"abort", SIGABRT, -1}, {"kill", SIGKILL, -1}, {"exit", 0, 3},
      {"throw", SIGABRT, -1}, {"thread", SIGABRT, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Subprocess parent(TAVIX_DYING_PARENT, {c.how, "/bin/sleep", "600"});
    const auto exit = parent.wait(20s);
    const pid_t child = childPid(parent.out());
    const bool ended = child > 0 && endsWithin(child, 20s);
    if (child > 0 && !ended) ::kill(child, SIGKILL);  // leave nothing behind
    ASSERT_TRUE(exit.has_value()) << "its output stayed open: " << parent.out() << parent.err();
    EXPECT_EQ(exit->signal, c.signal) << parent.err();
    if (c.signal == 0) EXPECT_EQ(exit->code, c.code) << parent.err();
    ASSERT_GT(child, 0) << parent.out() << parent.err();
    EXPECT_TRUE(ended) << "the child " << child << " outlived its test process";
    if (std::string(c.how) == "thread") {
      EXPECT_NE(parent.out().find("ALIVE\n"), std::string::npos)
          << "the child ended with the thread that started it: " << parent.out();
    }
  }
}

TEST(SubprocessTest, AProgramThatCannotRunIsReported) {
  EXPECT_THROW_MSG(Subprocess("/nonexistent/tavix-program", {}), std::runtime_error,
                   "cannot start /nonexistent/tavix-program: No such file or directory");
  TempDir dir;
  const auto text = dir.write("not-a-program", "#!/bin/sh\n");
  std::filesystem::permissions(text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THROW_MSG(Subprocess(text, {}), std::runtime_error,
                   "cannot start " + text.string() + ": Permission denied");
  EXPECT_THROW_MSG(Subprocess("relative/program", {}), std::invalid_argument,
                   "not an absolute path: relative/program");
}

}  // namespace
}  // namespace tavixsdk::test
