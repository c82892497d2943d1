#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"

#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "tests/vistane/utils/video_fixture.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::parameter_tuner::test {

QApplication& app() { return tavixsdk::test::viewApp(); }

void writeMjpegClip(const std::filesystem::path& path, const ClipParams& params) {
  cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                         params.fps, params.size);
  if (!writer.isOpened()) throw std::runtime_error("OpenCV cannot write " + path.string());
  for (int k = 0; k < params.frames; ++k) {
    writer.write(tavixsdk::vistane::utils::test::indexedImage(k, params.size));
  }
  writer.release();
}

int frameIndex(const cv::Mat& image) { return tavixsdk::vistane::utils::test::frameIndex(image); }

QImage iconPixels(const QIcon& icon) { return icon.pixmap(32, 32).toImage(); }

}  // namespace tavixsdk::vistane::parameter_tuner::test
