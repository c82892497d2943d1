#pragma once

// Input for the unit's widget tests, delivered straight to a widget (no
// window manager in between): pointer moves, presses, releases, double
// clicks and keys at widget pixels; windows laid over others, and the
// frame's picture grabbed under one.

#include <memory>

#include <QApplication>
#include <QColor>
#include <QTest>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"

namespace tavixsdk::test {

inline void sendMouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::NoButton,
                      Qt::MouseButtons held = Qt::NoButton) {
  QMouseEvent event(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

inline void moveTo(QWidget* w, QPoint at, Qt::MouseButtons held = Qt::NoButton) {
  sendMouse(w, QEvent::MouseMove, at, Qt::NoButton, held);
}

inline void press(QWidget* w, QPoint at) {
  sendMouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
}

inline void release(QWidget* w, QPoint at) {
  sendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

/// What a desktop delivers for a double click: press, release, double
/// click, release.
inline void doubleClick(QWidget* w, QPoint at) {
  press(w, at);
  release(w, at);
  sendMouse(w, QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
  release(w, at);
}

inline void sendKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(w, &event);
}

/// A top-level window of one colour over `area` (a prompt or notification
/// laid over a frame), shown; nullptr when it never showed.
inline std::unique_ptr<QWidget> coverWindow(const QRect& area, const QColor& colour) {
  auto cover = std::make_unique<QWidget>();
  cover->setAutoFillBackground(true);
  QPalette palette = cover->palette();
  palette.setColor(QPalette::Window, colour);
  cover->setPalette(palette);
  cover->setGeometry(area);
  cover->show();
  if (!QTest::qWaitForWindowExposed(cover.get(), 10000)) return nullptr;
  return cover;
}

/// grab_frame of `frame`'s current view while a window of `colour` covers
/// `host`; empty (with the failure added) when the cover never showed, the
/// grab gave nothing, or the picture is not 8-bit BGR of qrect's size.
inline cv::Mat grabUnderCover(vistane::qttools::VisualizeWidget& frame, QWidget& host, const QColor& colour) {
  const auto cover = coverWindow(host.geometry(), colour);
  if (!cover) {
    ADD_FAILURE() << "the covering window never showed";
    return {};
  }
  const QRect rect = frame.qrect();
  const std::optional<cv::Mat> got = frame.grab_frame();
  if (!got || got->type() != CV_8UC3 || got->cols != rect.width() || got->rows != rect.height()) {
    ADD_FAILURE() << "grab_frame gave no BGR picture of " << rect.width() << " x " << rect.height();
    return {};
  }
  return *got;
}

}  // namespace tavixsdk::test
