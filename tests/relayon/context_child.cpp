// A program whose whole life is one use of the process context, so the
// tests see what a real program prints and how it ends (signals included).
// Usage: relayon_context_child <scenario>. "ready" on standard output means
// the scenario waits for its signal.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/relayon/context.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/interrupt.h"

using namespace tavixsdk;
using relayon::Context;
using utils::printLine;

namespace {

class FakeNode : public relayon::ContextNode {
 public:
  FakeNode(std::string name, std::function<void()> body = {}, bool announce = true)
      : name_(std::move(name)), body_(std::move(body)), announce_(announce) {}
  std::string name() const override { return name_; }
  void shutdown() override {
    if (announce_) printLine("node " + name_ + " shutdown");
    if (body_) body_();
  }

 private:
  std::string name_;
  std::function<void()> body_;
  bool announce_;
};

std::string yes(bool b) { return b ? "true" : "false"; }

// Every rule of the orderly shutdown in one pass.
int walk() {
  const auto a = [] { printLine("cb A"); };
  relayon::init("INFO", a);
  relayon::init("INFO", a);  // registered twice: runs twice
  Context& context = Context::instance();
  context.register_shutdown_callback([] { throw std::runtime_error("cb broke"); });
  auto late = std::make_shared<FakeNode>("late");
  context.register_shutdown_callback([&context, late] {
    printLine("cb ok, ok()=" + yes(relayon::ok()));
    relayon::shutdown();  // claimed already: returns at once
    context.register_shutdown_callback([] { printLine("cb registered by a callback"); });
    context.add_node(late);  // the node list is copied after the callbacks
  });
  auto broken = std::make_shared<FakeNode>("node1", [] { throw std::runtime_error("node broke"); });
  auto during = std::make_shared<FakeNode>("during");
  auto adder = std::make_shared<FakeNode>("node2", [&context, during] { context.add_node(during); });
  context.add_node(broken);
  context.add_node(broken);  // listed once
  context.add_node(adder);
  context.remove_node(std::make_shared<FakeNode>("never"));
  printLine("nodes " + std::to_string(context.node_count()) + ", callbacks " +
            std::to_string(context.callback_count()));
  context.shutdown();
  printLine("second");
  context.shutdown();
  relayon::shutdown();
  printLine("ok()=" + yes(relayon::ok()) + ", nodes " + std::to_string(context.node_count()));
  return 0;
}

int interruptInCallback() {
  relayon::init();
  Context& context = Context::instance();
  context.register_shutdown_callback([] { throw utils::Interrupted(); });
  context.register_shutdown_callback([] { printLine("skipped for good"); });
  context.add_node(std::make_shared<FakeNode>("skipped"));
  try {
    context.shutdown();
  } catch (const utils::Interrupted&) {
    printLine("interrupted");
  }
  context.shutdown();
  printLine("ok()=" + yes(context.ok()));
  return 0;
}

int sameInstance() {
  std::vector<std::thread> threads;
  std::vector<Context*> seen(8);
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &Context::instance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  Context::instance().register_shutdown_callback([] {});
  Context& again = Context::instance();
  printLine(std::set<Context*>(seen.begin(), seen.end()).size() == 1 && seen[0] == &again ? "same" : "different");
  printLine("callbacks " + std::to_string(again.callback_count()) + ", ok()=" + yes(again.ok()));
  return 0;
}

int sigterm() {
  relayon::init();
  Context& context = Context::instance();
  context.register_shutdown_callback([] { throw std::runtime_error("callback failed"); });
  context.add_node(
      std::make_shared<FakeNode>("cam", [] { throw std::runtime_error("node failed"); }, false));
  printLine("ready");
  relayon::spin();
  return 3;  // not reached: the signal ends the process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string scenario = argv[1];
  if (scenario == "walk") return walk();
  if (scenario == "warning") {
    relayon::init("WARNING", [] { printLine("cb A"); });
    relayon::shutdown();
    return 0;
  }
  if (scenario == "interrupt_in_callback") return interruptInCallback();
  if (scenario == "same_instance") return sameInstance();
  if (scenario == "sigterm") return sigterm();
  if (scenario == "signal_after_shutdown") {
    relayon::init();
    relayon::shutdown();
    printLine("ready");
    relayon::spin();
    return 3;
  }
  if (scenario == "spin_no_context") {
    utils::InterruptHandler handler;
    printLine("ready");
    relayon::spin();
    printLine("spin returned");
    return 0;
  }
  if (scenario == "spin_after_init") {
    utils::InterruptHandler handler;  // the context's handler replaces it
    relayon::init();
    printLine("ready");
    relayon::spin();
    return 3;
  }
  if (scenario == "ok_first") {
    printLine("ok()=" + yes(relayon::ok()));
    printLine("ready");
    relayon::spin();
    return 3;
  }
  if (scenario == "main_thread_blocks_the_signal") {
    // Only the context's own threads may take the signal while the main
    // thread blocks it. Once it waits for a thread to take it, the main
    // thread takes it itself.
    relayon::init();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    printLine("ready");
    for (;;) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGTERM)) pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (scenario == "shutdown_from_thread") {
    relayon::init();
    std::thread([] {
      relayon::shutdown();
      printLine("ready");
    }).detach();
    relayon::spin();
    return 3;
  }
  return 2;
}
