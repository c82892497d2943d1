/*
 * Forwards the tuner tests' needs to the shared view and video fixtures, so a clip's writer and
 * the reader of its frame indices come from one place.
 */
#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"

#include "tests/vistane/utils/video_fixture.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::parameter_tuner::test {

QApplication& app() { return tavixsdk::test::viewApp(); }

void writeMjpegClip(const std::filesystem::path& path, const ClipParams& params) {
  // With the default parameters this gives 72 frames at 24 fps, three seconds of video.
  tavixsdk::vistane::utils::test::writeFixture(
      path, {.frames = params.frames, .fps = params.fps, .size = params.size, .codec = "mjpeg"});
}

int frameIndex(const cv::Mat& image) { return tavixsdk::vistane::utils::test::frameIndex(image); }

QImage iconPixels(const QIcon& icon) { return icon.pixmap(32, 32).toImage(); }

}  // namespace tavixsdk::vistane::parameter_tuner::test
