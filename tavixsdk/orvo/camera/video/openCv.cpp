/*
 * Implements OpenCV-based capture, image and video-writing back-ends behind the core's interfaces.
 * One capture class serves both devices and video files: one factory returns it closed for a later
 * open, the other opens it on a path. A second class adapts the kit's video writer to the
 * recorder's interface. The objects go out as unique_ptr, so the caller owns them and decides when
 * they close.
 */
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <vector>

#include "tavixsdk/orvo/camera/video/detail/backends.h"
#include "tavixsdk/vistane/utils/gifsicle.h"
#include "tavixsdk/vistane/utils/video_utils.h"

namespace tavixsdk::orvo::detail {

namespace {

class OpenCvCapture final : public VideoCaptureDevice {
 public:
  OpenCvCapture() = default;
  // A failed open does not throw; the capture stays closed and its reads return false.
  explicit OpenCvCapture(const std::filesystem::path& path) {
    // The FFmpeg back-end by name: no other back-end reads the path, and an
    // absolute path is never taken for a URL.
    capture_.open(path.string(), cv::CAP_FFMPEG);
  }
  // `params` alternates property and value, as in {cv::CAP_PROP_FRAME_WIDTH, 640}.
  bool open(int index, int api, const std::vector<int>& params) override {
    return capture_.open(index, api, params);
  }
  bool read(cv::Mat& image) override { return capture_.read(image); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  double get(int property) const override { return capture_.get(property); }
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

class RecorderVideo final : public tavixInterface::VideoFileWriter {
 public:
  RecorderVideo(const std::filesystem::path& path, cv::Size size) : writer_(path, size) {}
  void write(const cv::Mat& frame) override { writer_.write(frame); }
  void release() override { writer_.release(); }

 private:
  vistane::utils::CV2VideoWriter writer_;
};

}  // namespace

std::unique_ptr<VideoCaptureDevice> openCvCapture() { return std::make_unique<OpenCvCapture>(); }

std::unique_ptr<VideoCaptureDevice> openVideoFile(const std::filesystem::path& path) {
  return std::make_unique<OpenCvCapture>(path);
}

cv::Mat decodeImage(std::span<const std::uint8_t> bytes) {
  // No bytes gives the same empty image as bytes that do not decode.
  if (bytes.empty()) return cv::Mat();
  // A one-row view of the caller's bytes, not a copy: 5 bytes make a 1 x 5 matrix. The const_cast
  // only satisfies the constructor, as imdecode just reads.
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
  return cv::imdecode(buffer, cv::IMREAD_COLOR);
}

std::unique_ptr<tavixInterface::VideoFileWriter> openVideoFileWriter(const std::filesystem::path& path,
                                                                    cv::Size size) {
  return std::make_unique<RecorderVideo>(path, size);
}

bool writeImage(const std::filesystem::path& path, const cv::Mat& image) {
  // imwrite picks the format from the path's extension.
  return cv::imwrite(path.string(), image);
}

void videoToGif(const std::filesystem::path& video, const std::filesystem::path& gif, double fps,
                const std::vector<std::string>& optimize_options) {
  vistane::utils::Video2GifOptions options;
  options.save_path = gif;
  options.fps = fps;
  options.optimize_options = optimize_options;
  vistane::utils::video2gif(video, options);
}

}  // namespace tavixsdk::orvo::detail
