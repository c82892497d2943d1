// The process context as programs meet it: each case runs a small program
// (relayon_context_child) and reads what it prints and how it ends.

#include <signal.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/dds.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::relayon {
namespace {

using test::Subprocess;

// The framework's lines with their time masked: "log: <message>".
std::vector<std::string> normalised(const std::string& out) {
  static const std::regex line(R"(^\[INFO\] \[\d\d-\d\d \d\d:\d\d:\d\d\] \[relayon\]: )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(std::regex_replace(out.substr(start, end - start), line, "log: "));
    start = end + 1;
  }
  return lines;
}

struct Case {
  const char* scenario;
  int signal;  // sent once the program printed "ready"; 0: none
  std::vector<std::string> lines;
  // No BLAS worker threads (a BLAS with a pool starts them as it loads):
  // the program's threads are its main thread and the context's own.
  bool own_threads_only = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario; }

class ContextProgram : public ::testing::TestWithParam<Case> {};

TEST_P(ContextProgram, PrintsAndEndsAsExpected) {
  const Case& c = GetParam();
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  if (c.own_threads_only) env = {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"}};
  Subprocess child(TAVIX_CONTEXT_CHILD, {c.scenario}, env);
  if (c.signal != 0) {
    ASSERT_TRUE(child.waitForOutput("ready\n")) << child.out() << child.err();
    child.signal(c.signal);
  }
  const auto exit = child.wait();
  ASSERT_TRUE(exit) << "still running: " << child.out() << child.err();
  EXPECT_EQ(exit->signal, 0) << child.err();
  EXPECT_EQ(exit->code, 0) << child.err();
  EXPECT_EQ(normalised(child.out()), c.lines) << child.err();
}

INSTANTIATE_TEST_SUITE_P(
    Context, ContextProgram,
    ::testing::Values(
        Case{"walk", 0,
             {"nodes 2, callbacks 4", "log: 正在关闭 Relayon...", "cb A", "cb A",
              "log: 关闭回调函数出错: cb broke", "cb ok, ok()=false", "cb registered by a callback",
              "node node1 shutdown", "log: 关闭节点 node1 时出错: node broke", "node node2 shutdown",
              "node late shutdown", "log: Relayon 已关闭", "second", "ok()=false, nodes 4"}},
        // Every line of the context is an info line.
        Case{"warning", 0, {"cb A"}},
        Case{"interrupt_in_callback", 0, {"log: 正在关闭 Relayon...", "interrupted", "ok()=false"}},
        Case{"same_instance", 0, {"same", "callbacks 1, ok()=true"}},
        Case{"sigterm", SIGTERM,
             {"ready", "log: 接收到信号 15", "log: 正在关闭 Relayon...", "log: 关闭回调函数出错: callback failed",
              "log: 关闭节点 cam 时出错: node failed", "log: Relayon 已关闭"}},
        Case{"signal_after_shutdown", SIGTERM,
             {"log: 正在关闭 Relayon...", "log: Relayon 已关闭", "ready", "log: 接收到信号 15"}},
        Case{"spin_no_context", SIGINT,
             {"ready", "log: Keyboard interrupt received.", "log: 正在关闭 Relayon...", "log: Relayon 已关闭",
              "spin returned"}},
        Case{"spin_after_init", SIGINT,
             {"ready", "log: 接收到信号 2", "log: 正在关闭 Relayon...", "log: Relayon 已关闭"}},
        Case{"ok_first", SIGTERM,
             {"ok()=true", "ready", "log: 接收到信号 15", "log: 正在关闭 Relayon...", "log: Relayon 已关闭"}},
        // The main thread blocks the signal: a thread of the context's own
        // does not take it either (its watcher, waiting for what the handler
        // writes, never runs the handler), and it waits for the main thread.
        Case{"main_thread_blocks_the_signal", SIGTERM,
             {"ready", "log: 接收到信号 15", "log: 正在关闭 Relayon...", "log: Relayon 已关闭"},
             true},
        // The shutdown ran on the thread; spin went on sleeping until the signal.
        Case{"shutdown_from_thread", SIGTERM,
             {"log: 正在关闭 Relayon...", "log: Relayon 已关闭", "ready", "log: 接收到信号 15"}}),
    [](const auto& info) { return std::string(info.param.scenario); });

}  // namespace
}  // namespace tavixsdk::relayon
