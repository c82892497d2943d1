#pragma once

// What the parameter widget tests share: one application on the test's X
// server, a fixture that makes sure it exists, answering modal dialogs and
// recording what the guard reports.

#include <string>
#include <vector>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "tavixsdk/utils/value.h"
#include "tests/support/support.h"
#include "tests/support/xvfb.h"
#include "tests/vistane/utils/toolbox/toolbox_fixture.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::qttools::fixture {

using tavixsdk::utils::Value;

/// The test executable's application, made on first use on the test's X
/// server and destroyed before that server goes.
inline QApplication& app() { return test::viewApp(); }

/// How many tests of the fixture this process has started.
inline int& testsRun() {
  static int count = 0;
  return count;
}

class QtToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ++testsRun();
    app();
  }
};

inline Value list(std::vector<Value> items) { return Value::list(std::move(items)); }

/// Runs `answer` on the first modal widget that shows up while the caller
/// blocks in a modal loop.
using tavixsdk::vistane::utils::toolbox::fixture::whenModal;

/// Collects the reports the callback guard issues while it lives.
using tavixsdk::vistane::utils::toolbox::fixture::GuardReports;

}  // namespace tavixsdk::vistane::qttools::fixture
