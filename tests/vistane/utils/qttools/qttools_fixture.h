#pragma once

// What the parameter widget tests share: one application on the test's X
// server, a fixture that makes sure it exists, answering file dialogs and
// recording what the guard reports.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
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

/// Runs `open`, which shows a file dialog and blocks in its modal loop, and
/// answers that dialog: the file dialog titled `title` gets `path` selected
/// and accepted, or is cancelled when `path` is empty. Returns once `open`
/// has.
///
/// Answering on the first modal widget seen, straight from a timer, left
/// cases hanging: a dialog whose name field had the focus reported no
/// selection, refused the accept and stayed open with nobody to answer it.
///
/// Only that dialog is answered, and only from inside its own modal loop:
/// whatever else is modal meanwhile (a message box the dialog raises when it
/// refuses the selection, another dialog) is a failure, named and closed. The
/// selection is accepted once the dialog reports it back, through a queued
/// call, so a message box the accept raises runs in the dialog's loop while
/// this helper still watches.
/// Past `limit` every modal widget still up is closed and the case fails
/// with what was seen, so a dialog nobody answers fails in bounded time.
inline void answerFileDialog(const QString& title, const QString& path, const std::function<void()>& open,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  struct State {
    QString title, path;
    QDeadlineTimer deadline;
    int level = 0;           // the event loops running when armed
    bool answered = false;   // accept or reject queued on the dialog
    bool aborting = false;   // closing whatever is modal, after a failure
    QStringList seen;        // the modal widgets that were not the dialog
  };
  auto state = std::make_shared<State>();
  state->title = title;
  state->path = path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  state->deadline = QDeadlineTimer(limit);
  state->level = QThread::currentThread()->loopLevel();
  // A dialog is rejected, as Escape would; another modal widget is closed.
  const auto dismiss = [](QWidget* w) {
    QMetaObject::invokeMethod(w, qobject_cast<QDialog*>(w) ? "reject" : "close", Qt::QueuedConnection);
  };
  const auto describe = [](QWidget* w) {
    QString text = QStringLiteral("%1 \"%2\"").arg(w->metaObject()->className(), w->windowTitle());
    for (const char* property : {"text", "informativeText"}) {
      const QString more = w->property(property).toString();
      if (!more.isEmpty()) text += QStringLiteral(": ") + more.simplified();
    }
    return text;
  };
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, &timer, [state, describe, dismiss] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!state->aborting && state->deadline.hasExpired()) {
      ADD_FAILURE() << "the file dialog \"" << state->title.toStdString() << "\" was not answered in time"
                    << (state->answered ? " (its answer was given and it stayed open)" : "")
                    << "; other modal widgets seen: "
                    << (state->seen.isEmpty() ? QStringLiteral("none") : state->seen.join("; ")).toStdString()
                    << "; open now: " << (modal ? describe(modal) : QStringLiteral("none")).toStdString();
      state->aborting = true;
    }
    if (modal == nullptr || !modal->isVisible()) return;
    if (state->aborting) {
      dismiss(modal);
      return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog == nullptr || dialog->windowTitle() != state->title) {
      const QString what = describe(modal);
      if (!state->seen.contains(what)) state->seen << what;
      ADD_FAILURE() << "a modal widget other than the file dialog \"" << state->title.toStdString()
                    << "\" opened: " << what.toStdString();
      state->aborting = true;
      dismiss(modal);
      return;
    }
    // The dialog's own loop runs inside the one that was running when the
    // helper was armed; before that loop starts, an answer would be lost.
    if (state->answered || QThread::currentThread()->loopLevel() <= state->level) return;
    if (state->path.isEmpty()) {
      state->answered = true;
      QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
      return;
    }
    if (dialog->selectedFiles() != QStringList{state->path}) {
      // Typed into the name field, as a user would: selectFile leaves that
      // field alone once it has the keyboard focus (the dialog's window
      // became active), and the dialog then reports no selection at all.
      const QFileInfo wanted(state->path);
      if (QDir::cleanPath(dialog->directory().absolutePath()) != wanted.absolutePath()) {
        dialog->setDirectory(wanted.absolutePath());
      }
      if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        name->setText(wanted.fileName());
      } else {
        dialog->selectFile(state->path);
      }
      return;  // checked again on the next tick
    }
    state->answered = true;
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  timer.start(10);
  open();
  timer.stop();
  if (!state->answered && !state->aborting) {
    ADD_FAILURE() << "no file dialog \"" << title.toStdString() << "\" opened";
  }
}

/// Collects the reports the callback guard issues while it lives.
using tavixsdk::vistane::utils::toolbox::fixture::GuardReports;

}  // namespace tavixsdk::vistane::qttools::fixture
