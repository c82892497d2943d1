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

}  // namespace tavixsdk::tavixInterface
