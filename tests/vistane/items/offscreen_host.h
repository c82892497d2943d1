#pragma once

// An off-screen camera host over a surfaceless context of its own, counting
// the scopes the cameras open on it, and a fixture that gives each test one.

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/egl_context.h"

namespace tavixsdk::test {

class TestHost : public vistane::items::OffscreenHost {
 public:
  /// \throws GLUnavailable without surfaceless EGL.
  TestHost() : egl_(std::make_unique<EglTestContext>()) {}
  vistane::items::RenderGroup& item_group() override { return items; }
  vistane::items::RenderGroup& light_group() override { return lights; }
  void makeCurrent() override {
    egl_->makeCurrent();
    ++entered;
  }
  void doneCurrent() override {
    egl_->doneCurrent();
    ++left;
  }
  std::shared_ptr<vistane::GLContext> kitContext() override { return egl_->kitContext(); }
  std::array<float, 4>* backgroundColor() override { return &bg_color; }

  vistane::items::RenderGroup items;
  vistane::items::RenderGroup lights;
  int entered = 0;
  int left = 0;
  /// Items may change it as they would a view's; the host clears with none.
  std::array<float, 4> bg_color{0.7f, 0.7f, 0.7f, 1.0f};

 private:
  std::unique_ptr<EglTestContext> egl_;
};

/// A test with a host of its own; skips when the platform has no
/// surfaceless EGL.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      host = std::make_unique<TestHost>();
    } catch (const GLUnavailable& e) {
      GTEST_SKIP() << e.what();
    }
  }
  std::unique_ptr<TestHost> host;
};

}  // namespace tavixsdk::test
