/*
 * Keeps one source at a time in a variant and hands out its frames with time stamps.
 * update_source() fills the variant according to the type text; get_frame() and the playback
 * operations then branch on that type and check what is held, since the two can differ. A playing
 * video is read straight from its reader, while a paused one answers from the pair img_curr and
 * stamp_curr, which holdNextFrame() and forward_frame() refill.
 */
#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"

#include <chrono>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::vistane::parameter_tuner {

namespace fs = std::filesystem;
using tavixsdk::vistane::utils::VideoReader;

namespace {

// The file-name test of a video path: the piece after the last "." of the
// whole text (the whole text when it has none), compared exactly, so only
// lower-case still-image names are turned away.
bool namesStillImage(const fs::path& path) {
  const std::string text = path.string();
  const auto dot = text.rfind('.');
  // For "run.2.png" the last dot is at 5 and the piece is "png"; a bare "jpg" has no dot, so the
  // whole text is compared and matches too.
  const std::string last = dot == std::string::npos ? text : text.substr(dot + 1);
  return last == "jpg" || last == "png";
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InputSource::InputSource(SourceArg source, std::optional<std::string> type) {
  if (type) this->type = *type;
  update_source(std::move(source), std::move(type));
  paused = false;
}

LiveFeed::~LiveFeed() = default;

InputSource::~InputSource() = default;
InputSource::InputSource(InputSource&&) noexcept = default;
InputSource& InputSource::operator=(InputSource&&) noexcept = default;

void InputSource::update_source(SourceArg source, std::optional<std::string> type) {
  if (!type) throw std::invalid_argument("type must be str, not NoneType");
  const auto* feed = std::get_if<std::shared_ptr<LiveFeed>>(&source);
  if (feed && !*feed) throw std::invalid_argument("source must not be an empty feed");
  if (*type == InputType::VIDEO) {
    const fs::path* path = std::get_if<fs::path>(&source);
    if (!path) throw std::invalid_argument("source must be a path for type 'video'");
    if (namesStillImage(*path)) throw std::logic_error("");
    // By its absolute path, and only a local regular file: the reader's
    // demuxer would otherwise open URLs, protocols and devices.
    VideoReader reader(tavixsdk::utils::regularFilePath(*path, "Video file"));
    // The reader is already open here, so a file it cannot open has thrown before the size or the
    // held source was touched.
    height = reader.height();
    width = reader.width();
    input_source = std::move(reader);
  } else if (*type == InputType::IMAGE) {
    cv::Mat image;
    if (const cv::Mat* array = std::get_if<cv::Mat>(&source)) {
      image = *array;
    } else if (const fs::path* path = std::get_if<fs::path>(&source)) {
      // Through the kit's reader: a pipe or a device is refused, never waited on.
      try {
        const std::string bytes = tavixsdk::utils::readFileBytes(*path, tavixsdk::utils::kMaxMeshFileBytes);
        if (!bytes.empty()) {
          // This Mat is only a one-row header over the string's bytes, which must stay alive until
          // imdecode() returns. An empty file skips the decoding and fails below like an
          // unreadable one.
          image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U,
                                       const_cast<char*>(bytes.data())),
                               cv::IMREAD_COLOR);
        }
      } catch (const tavixsdk::utils::OSError&) {
        image = cv::Mat();
      }
    }
    if (image.empty()) {
      // Unlike a refused video, a failed image drops the earlier source, so is_connected() turns
      // false; height and width keep their old values.
      input_source = std::monostate{};
      throw std::logic_error("[ERROR] Reading image failed");
    }
    height = image.rows;
    width = image.cols;
    input_source = std::move(image);
  } else if (*type == InputType::GELSLIM && feed) {
    input_source = *feed;
  }
  // Assigned after the steps that can fail, so a failed call keeps the earlier type. For "gelslim"
  // without a feed this is the only change, and a VideoReader may stay held under another type.
  this->type = std::move(*type);
}

bool InputSource::is_connected() const {
  return !std::holds_alternative<std::monostate>(input_source);
}

VideoReader* InputSource::videoReader() {
  if (type != InputType::VIDEO) return nullptr;
  return std::get_if<VideoReader>(&input_source);
}

VideoReader& InputSource::requireReader() {
  VideoReader* reader = videoReader();
  if (!reader) throw std::runtime_error("[ERROR] Input source is not connected");
  return *reader;
}

void InputSource::holdNextFrame() {
  utils::StampedFrame frame = requireReader().get_loop_frame();
  img_curr = std::move(frame.image);
  stamp_curr = frame.stamp;
}

std::optional<StampedImage> InputSource::get_frame() {
  if (!is_connected()) throw std::runtime_error("[ERROR] Input source is not connected");
  if (type == InputType::VIDEO) {
    if (paused) {
      if (!stamp_curr) return std::nullopt;
      // The clone keeps a caller that draws on its frame from marking the held one, which the next
      // paused call returns again.
      return StampedImage{img_curr.clone(), *stamp_curr};
    }
    utils::StampedFrame frame = requireReader().get_loop_frame();
    return StampedImage{std::move(frame.image), frame.stamp};
  }
  if (type == InputType::IMAGE) {
    if (const cv::Mat* image = std::get_if<cv::Mat>(&input_source)) {
      return StampedImage{image->clone(), wallClockSeconds()};
    }
  }
  return std::nullopt;
}

void InputSource::release() {
  if (VideoReader* reader = videoReader()) reader->release();
}

void InputSource::pause_toggle(std::optional<bool> val) {
  if (type != InputType::VIDEO) return;
  // Called for its exception alone: without a reader it throws before `paused` changes.
  requireReader();
  paused = val ? *val : !paused;
  holdNextFrame();
}

void InputSource::back(double sec) {
  if (type != InputType::VIDEO) return;
  requireReader().fast_back(sec);
  // The seek moves only the reader; without this read a paused get_frame() would go on returning
  // the picture from before it.
  if (paused) holdNextFrame();
}

void InputSource::forward(double sec) {
  if (type != InputType::VIDEO) return;
  requireReader().fast_forward(sec);
  if (paused) holdNextFrame();
}

void InputSource::forward_frame(int n) {
  if (type != InputType::VIDEO) return;
  VideoReader& reader = requireReader();
  for (int i = 0; i < n; ++i) {
    utils::StampedFrame frame = reader.get_loop_frame();
    // With n = 3 while paused, i runs 0, 1, 2 and only the frame read at i = 2 is held. While
    // playing, the frames read here are dropped.
    if (paused && i == n - 1) {
      img_curr = std::move(frame.image);
      stamp_curr = frame.stamp;
    }
  }
}

void InputSource::back_frame() {
  if (type != InputType::VIDEO) return;
  requireReader().back_frame();
  if (paused) holdNextFrame();
}

}  // namespace tavixsdk::vistane::parameter_tuner
