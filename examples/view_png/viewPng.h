#pragma once

// What the examples that write their views as PNG share: waiting for a
// view's window, and writing a BGR frame read from it.

#include <filesystem>

#include <opencv2/core.hpp>

#include <QImage>

#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::examples {

/// Runs the application's events until the window that holds `widget` (the
/// widget itself when it is a window) is exposed, or 30 s have passed.
void waitForWindow(QWidget& widget);

/// Writes `bgr` (8-bit BGR, as GLViewWidget::readImage gives it) to `path`
/// as PNG and prints "wrote PATH"; an empty frame or a failed write prints
/// "PROGRAM: cannot write PATH" on stderr instead.
/// \returns whether the file was written.
bool writePng(const cv::Mat& bgr, const std::filesystem::path& path, const char* program);
/// The same for a picture Qt made (a widget's grab).
bool writePng(const QImage& image, const std::filesystem::path& path, const char* program);

}  // namespace tavixsdk::examples
