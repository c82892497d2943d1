#include "tests/support/xvfb.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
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

void pinGLDriver() {
  // The loaded drivers are found in the process's own mappings, not through
  // dl_iterate_phdr: the loader's module names may have been written by a
  // render thread's dlopen, and ThreadSanitizer's hand-over of those names to
  // the callback leaves out their last byte (a false race report).
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> drivers;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path == std::string::npos) continue;
    const std::string name = line.substr(path);
    if (name.size() > 7 && name.compare(name.size() - 7, 7, "_dri.so") == 0) drivers.insert(name);
  }
  for (const auto& name : drivers) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace tavixsdk::test
