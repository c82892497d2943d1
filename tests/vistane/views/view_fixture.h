#pragma once

// One Qt application per test executable, made on the display the Xvfb
// environment started and destroyed before that display goes.

#include <memory>

#include <QApplication>

#include "tavixsdk/vistane/qapplication.h"
#include "tests/support/xvfb.h"

namespace tavixsdk::test {

inline std::unique_ptr<QApplication>& viewAppHolder() {
  static std::unique_ptr<QApplication> app;
  return app;
}

inline QApplication& viewApp() {
  auto& app = viewAppHolder();
  if (!app) {
    app = vistane::getQApplication();
    beforeXvfbEnds([] { viewAppHolder().reset(); });
  }
  return *app;
}

}  // namespace tavixsdk::test
