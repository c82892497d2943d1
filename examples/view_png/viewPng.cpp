#include "view_png/viewPng.h"

#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QWindow>

namespace tavixsdk::examples {

void waitForWindow(vistane::views::GLViewWidget& view) {
  QElapsedTimer clock;
  clock.start();
  while (!(view.windowHandle() && view.windowHandle()->isExposed()) && clock.elapsed() < 30000) {
    QApplication::processEvents();
  }
}

bool writePng(const cv::Mat& bgr, const std::filesystem::path& path, const char* program) {
  const QImage image(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step),
                     QImage::Format_BGR888);
  if (bgr.empty() || !image.save(QString::fromStdString(path.string()), "PNG")) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
    return false;
  }
  std::printf("wrote %s\n", path.c_str());
  return true;
}

}  // namespace tavixsdk::examples
