// A test process that dies while a child it started runs, the way test
// processes die: `dying_parent <how> <program> <args...>` holds a copy of its
// standard output that children could inherit (gtest's output capture keeps
// one), starts the program through Subprocess, prints "CHILD <pid>" and
// ends as <how> says: "abort" (a sanitizer's report), "kill" (a time limit),
// "exit" (exit without unwinding), "throw" (an exception nobody catches), or
// "thread": the child is started from a thread that ends first, which must
// not end the child ("ALIVE" once the thread is gone), then "abort".

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dying_parent abort|kill|exit|throw|thread <program> [args...]\n");
    return 2;
  }
  const std::string how = argv[1];
  const std::filesystem::path program = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  [[maybe_unused]] const int copy = ::dup(STDOUT_FILENO);

  std::unique_ptr<tavixsdk::test::Subprocess> child;
  if (how == "thread") {
    pid_t starter = 0;
    std::thread([&] {
      starter = static_cast<pid_t>(::syscall(SYS_gettid));
      child = std::make_unique<tavixsdk::test::Subprocess>(program, args);
    }).join();
    // Gone from the task list once its exit is complete, death signals sent.
    const std::string task = "/proc/self/task/" + std::to_string(starter);
    while (std::filesystem::exists(task)) std::this_thread::yield();
    int status = 0;
    std::printf("%s\n", ::waitpid(child->pid(), &status, WNOHANG) == 0 ? "ALIVE" : "DEAD");
  } else {
    child = std::make_unique<tavixsdk::test::Subprocess>(program, args);
  }
  std::printf("CHILD %d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);

  if (how == "kill") std::raise(SIGKILL);
  if (how == "exit") std::exit(3);
  if (how == "throw") throw std::runtime_error("nobody catches this");
  std::abort();
}
