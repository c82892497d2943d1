// The tuner's recording step: opens the writer on the first frame after a
// start request, writes the source frames or grabs of the view while
// recording, and finishes the file on the first frame after a stop request.

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"

namespace tavixsdk::vistane::parameter_tuner {

namespace fs = std::filesystem;

namespace {

/// The first free numbered name for "video.mp4" in the working directory,
/// created empty so that it is ours: a name another program takes between
/// the look-up and the creation moves on to the next one.
fs::path claimRecordingName() {
  for (;;) {
    const fs::path path = increment_path("video.mp4");
    try {
      tavixsdk::utils::createFileExclusive(path);
      return path;
    } catch (const tavixsdk::utils::OSError& e) {
      if (e.code().value() != EEXIST) throw;
    }
  }
}

/// 8-bit BGR, as the writer takes it: the view's image tab keeps grey and
/// four-channel pictures as they were shown.
cv::Mat toBgr(const cv::Mat& img) {
  if (img.dims != 2 || img.depth() != CV_8U) return img;
  cv::Mat bgr;
  if (img.channels() == 1) {
    cv::cvtColor(img, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  }
  if (img.channels() == 4) {
    cv::cvtColor(img, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }
  return img;
}

/// `img` at the writer's `size`: a picture one column or row larger (an odd
/// size the start rounded down) loses that column or row; any other size
/// (a view resized during the recording) is scaled.
cv::Mat fitTo(const cv::Mat& img, cv::Size size) {
  if (img.empty() || img.size() == size) return img;
  const int extra_cols = img.cols - size.width;
  const int extra_rows = img.rows - size.height;
  if (extra_cols >= 0 && extra_cols <= 1 && extra_rows >= 0 && extra_rows <= 1) {
    return img(cv::Rect(0, 0, size.width, size.height));
  }
  cv::Mat scaled;
  cv::resize(img, scaled, size, 0, 0, cv::INTER_AREA);
  return scaled;
}

}  // namespace

void ParameterTuner::_record_video(const cv::Mat& img, double stamp) {
  const bool source = tavixsdk::utils::truthy(panel->get("Record Source Image"));
  switch (record_flag) {
    case 1: {
      tavixsdk::utils::printLine("[INFO] Start recording video");
      cv::Size size;
      if (source) {
        size = {img.cols, img.rows};
      } else {
        const QRect rect = vis_widget->qrect();
        size = {rect.width(), rect.height()};
      }
      // x264's 4:2:0 needs even sizes.
      size = {size.width - size.width % 2, size.height - size.height % 2};
      const fs::path save_path = claimRecordingName();
      try {
        video_writer =
            std::make_unique<utils::VirableRateVideoWriter>(save_path, size, true, 2048000);
      } catch (...) {
        std::error_code ignored;
        fs::remove(save_path, ignored);
        throw;
      }
      record_size_ = size;
      record_flag = 2;
      break;
    }
    case 2: {
      // Closing the window finished the writer: nothing is left to write to.
      if (!video_writer) return;
      cv::Mat picture;
      if (source) {
        picture = img;
      } else {
        const std::optional<cv::Mat> grabbed = vis_widget->grab_frame();
        if (!grabbed) throw std::runtime_error("the view shows no picture to record yet");
        picture = *grabbed;
      }
      video_writer->write(fitTo(toBgr(picture), record_size_), stamp);
      break;
    }
    case 3: {
      if (video_writer) {
        // A writer that failed to finish is not tried again: the next frame
        // returns to idle without claiming the file was saved.
        const auto writer = std::move(video_writer);
        writer->release();
        tavixsdk::utils::printLine("[INFO] Video saved at " + writer->video_path());
      }
      record_flag = 0;
      break;
    }
    default:
      break;
  }
}

}  // namespace tavixsdk::vistane::parameter_tuner
