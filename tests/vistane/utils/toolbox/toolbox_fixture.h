#pragma once

// Helpers shared by the panel tests: recording callbacks, making a widget
// the active window (keyboard focus exists only there), grabbing pixels and
// answering modal dialogs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "tavixsdk/utils/warnings.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::utils::toolbox::fixture {

/// Records every call of a callback.
template <class T>
struct Calls {
  std::vector<T> seen;
  std::function<void(const T&)> callback() {
    return [this](const T& v) { seen.push_back(v); };
  }
};

/// Collects the reports the callback guard issues (as runtime warnings)
/// while it lives.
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

/// A top-level widget shown and made the active window, so double clicks and
/// key presses give and move keyboard focus as they do on a desktop.
inline void showActive(QWidget* window) {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, 10000));
}

/// Types `text` into `widget` key by key; unlike QTest::keyClicks it takes
/// any character, not only ASCII.
inline void typeText(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

/// The widget as painted, one image pixel per widget pixel.
inline QImage grabbed(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

/// Whether `c` matches (r, g, b) within `tolerance` per channel.
inline ::testing::AssertionResult colorNear(QColor c, double r, double g, double b, double tolerance = 1.0) {
  if (std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
      std::abs(c.blue() - b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "rgb(" << c.red() << ", " << c.green() << ", " << c.blue()
                                       << ") is not near (" << r << ", " << g << ", " << b << ")";
}

/// Runs `answer` on the first modal widget that shows up while the caller
/// blocks in a modal loop; polls on the event loop (no sleeping), gives up
/// after about 20 s so a missing dialog fails instead of hanging.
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

}  // namespace tavixsdk::vistane::utils::toolbox::fixture
