#include "tavixsdk/tavixInterface/videoFiles.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "tavixsdk/settings.h"

namespace tavixsdk::tavixInterface {

namespace {

std::mutex& makerMutex() {
  static std::mutex m;
  return m;
}

VideoFileWriterMaker& maker() {
  static VideoFileWriterMaker make;  // guarded by makerMutex()
  return make;
}

std::shared_ptr<const PictureWriters>& pictureWriters() {
  static std::shared_ptr<const PictureWriters> writers;  // guarded by makerMutex()
  return writers;
}

std::shared_ptr<const PictureWriters> registeredPictureWriters() {
  return tavixsdk::detail::fromLayer("video", "picture writer", [] {
    std::scoped_lock lock(makerMutex());
    return pictureWriters();
  });
}

}  // namespace

VideoFileWriter::~VideoFileWriter() = default;

void registerVideoFileWriter(VideoFileWriterMaker make) {
  if (!make) throw std::invalid_argument("registerVideoFileWriter: the maker is empty");
  std::scoped_lock lock(makerMutex());
  maker() = std::move(make);
}

std::unique_ptr<VideoFileWriter> openVideoFileWriter(const std::filesystem::path& path, cv::Size size) {
  const VideoFileWriterMaker make = tavixsdk::detail::fromLayer("video", "video file writer", [] {
    std::scoped_lock lock(makerMutex());
    return maker();
  });
  return make(path, size);
}

void registerPictureWriters(PictureWriters writers) {
  if (!writers.write_image || !writers.video_to_gif) {
    throw std::invalid_argument("registerPictureWriters: a writer is empty");
  }
  auto shared = std::make_shared<const PictureWriters>(std::move(writers));
  std::scoped_lock lock(makerMutex());
  pictureWriters() = std::move(shared);
}

bool writeImageFile(const std::filesystem::path& path, const cv::Mat& image) {
  return registeredPictureWriters()->write_image(path, image);
}

void videoToGif(const std::filesystem::path& video, const std::filesystem::path& gif, double fps,
                const std::vector<std::string>& optimize_options) {
  registeredPictureWriters()->video_to_gif(video, gif, fps, optimize_options);
}

}  // namespace tavixsdk::tavixInterface
