/*
 * Pumps Qt events until a window is exposed, and saves pictures as PNG. Both writePng overloads
 * end in the QImage one, which reports success or failure on the console and by its result.
 */
#include "view_png/viewPng.h"

#include <cstdio>
#include <stdexcept>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QWidget>
#include <QWindow>

#include "tavixsdk/utils/fileReplace.h"

namespace tavixsdk::examples {

void waitForWindow(QWidget& widget) {
  // A child widget has no window handle of its own: its window's counts.
  QWidget* const window = widget.window();
  QElapsedTimer clock;
  clock.start();
  // The handle can be null until the window is created, so it is tested first. A timeout returns
  // just as exposure does.
  while (!(window->windowHandle() && window->windowHandle()->isExposed()) && clock.elapsed() < 30000) {
    QApplication::processEvents();
  }
}

bool writePng(const cv::Mat& bgr, const std::filesystem::path& path, const char* program) {
  if (bgr.empty()) return writePng(QImage(), path, program);
  // QImage borrows the pixels without copying, so `bgr` must outlive the call; passing the step
  // keeps padded rows aligned.
  return writePng(QImage(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step), QImage::Format_BGR888),
                  path, program);
}

bool writePng(const QImage& image, const std::filesystem::path& path, const char* program) {
  try {
    // The format is named explicitly, so it does not depend on the temporary file's suffix.
    tavixsdk::utils::writeFileAtomicWith(path, [&](const std::filesystem::path& temp) {
      if (image.isNull() || !image.save(QString::fromStdString(temp.string()), "PNG"))
        throw std::runtime_error("cannot write");
    });
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
    return false;
  }
  std::printf("wrote %s\n", path.c_str());
  return true;
}

}  // namespace tavixsdk::examples
