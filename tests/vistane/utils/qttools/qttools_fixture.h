#pragma once

// What the parameter widget tests share: one application on the test's X
// server, a fixture that makes sure it exists, answering modal dialogs and
// recording what the guard reports.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "tavixsdk/utils/value.h"
#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tests/support/support.h"
#include "tests/support/xvfb.h"

namespace tavixsdk::vistane::qttools::fixture {

using tavixsdk::utils::Value;

inline std::unique_ptr<QApplication>& appHolder() {
  static std::unique_ptr<QApplication> app;
  return app;
}

/// The test executable's application, made on first use on the test's X
/// server and destroyed before that server goes.
inline QApplication& app() {
  auto& app = appHolder();
  if (!app) {
    app = vistane::getQApplication();
    test::beforeXvfbEnds([] { appHolder().reset(); });
  }
  return *app;
}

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
/// blocks in a modal loop; polls on the event loop, gives up after about
/// 20 s so a missing dialog fails instead of hanging.
inline void whenModal(std::function<void(QWidget*)> answer) {
  auto* timer = new QTimer(qApp);
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, answer = std::move(answer)] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      answer(modal);
    } else if (++*tries > 2000) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal dialog appeared";
    }
  });
  timer->start(10);
}

/// Collects the reports the callback guard issues while it lives.
class GuardReports {
 public:
  GuardReports()
      : previous_(tavixsdk::utils::setWarningHandler(
            [this](tavixsdk::utils::WarningCategory, const std::string& text, const std::source_location&) {
              texts.push_back(text);
            })) {}
  ~GuardReports() { tavixsdk::utils::setWarningHandler(previous_); }
  GuardReports(const GuardReports&) = delete;
  GuardReports& operator=(const GuardReports&) = delete;

  std::vector<std::string> texts;

 private:
  tavixsdk::utils::WarningHandler previous_;
};

}  // namespace tavixsdk::vistane::qttools::fixture
