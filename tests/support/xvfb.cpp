/*
 * Gives a test program an X server for its whole run: a gtest environment registered before main
 * starts it, publishes its display in the process environment, and at the end runs the queued
 * hooks before dropping it.
 */
#include "tests/support/xvfb.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavixsdk::test {

namespace {

std::string& display() {
  static std::string value;
  return value;
}

// Built on first use, so a hook may be added even during static initialisation.
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> value;
  return value;
}

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      server_ = std::make_unique<XvfbServer>();
    } catch (const std::runtime_error& e) {
      FAIL() << e.what();
    }
    display() = server_->display();
    setenv("DISPLAY", display().c_str(), 1);
    // Qt must not pick another platform from the developer's environment.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    // In the order added; a hook must not add another, as growing the vector would invalidate this
    // loop.
    for (auto& hook : hooks()) hook();
    hooks().clear();
    server_.reset();
  }

 private:
  std::unique_ptr<XvfbServer> server_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

const std::string& xvfbDisplay() { return display(); }

void beforeXvfbEnds(std::function<void()> hook) { hooks().push_back(std::move(hook)); }

}  // namespace tavixsdk::test
