#include "tavixsdk/tavixInterface/dataRecorder.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/timer.h"
#include "tavixsdk/vistane/functions/arrays.h"
#include "tavixsdk/vistane/utils/video_utils.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;
using vistane::utils::CV2VideoWriter;

RecordingSource::~RecordingSource() = default;

namespace {

// The recorder whose sample runs on this thread, so a stop reached from
// inside a sample (the sensor's last owner let go there) does not wait for
// its own thread.
thread_local const void* tl_sampling = nullptr;

// The video streams in file order: Difference, then Depth.
constexpr OutputType kVideoTypes[] = {OutputType::Difference, OutputType::Depth};

bool contains(const std::vector<OutputType>& types, OutputType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

std::string localDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::string format(recording::kDateFormat);
  std::strftime(text, sizeof text, format.c_str(), &local);
  return text;
}

cv::Mat arrayOf(const utils::Value& v, OutputType type) {
  if (!v.isArray())
    throw std::invalid_argument("the recorder got no array for " + outputTypeString(type) +
                                " but " + v.typeName());
  return v.toMat();
}

cv::Mat videoFrame(OutputType type, const cv::Mat& value) {
  cv::Mat frame = type == OutputType::Depth ? recording::depthFrame(value) : vistane::astypeUint8(value);
  if (frame.channels() != 1 && frame.channels() != 3)
    throw std::invalid_argument("a video frame of " + outputTypeString(type) + " must have 1 or 3 " +
                                "channels, not " + std::to_string(frame.channels()));
  return frame;
}

std::vector<std::uint8_t> jpegOf(const cv::Mat& image) {
  std::vector<std::uint8_t> out;
  if (!cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, recording::kJpegQuality}))
    throw std::runtime_error("the rectified frame could not be encoded as JPEG");
  return out;
}

std::vector<float> markerOf(const utils::Value& v, const std::vector<std::int64_t>& shape) {
  if (!v.isArray())
    throw std::invalid_argument("the recorder got no array for OutputType.Marker2D but " +
                                v.typeName());
  const auto& array = v.asArray();
  if (array.shape() != shape) {
    std::string got, want;
    for (auto d : array.shape()) got += (got.empty() ? "" : ", ") + std::to_string(d);
    for (auto d : shape) want += (want.empty() ? "" : ", ") + std::to_string(d);
    throw std::invalid_argument("a marker grid of shape (" + got +
                                ") does not fit the recording's (" + want + ")");
  }
  cv::Mat floats;
  array.toMat().convertTo(floats, CV_32F);
  if (!floats.isContinuous()) floats = floats.clone();
  const auto* p = floats.ptr<float>();
  return std::vector<float>(p, p + array.size());
}

}  // namespace

struct DataRecorder::State {
  explicit State(std::weak_ptr<RecordingSource> s) : sensor(std::move(s)) {}

  const std::weak_ptr<RecordingSource> sensor;

  mutable std::mutex mutex;
  // Everything below is guarded by `mutex`.
  bool open = false;
  std::uint64_t generation = 0;  // one per recording opened
  std::optional<std::vector<OutputType>> data_to_save;
  std::optional<RecordingFile> h5file;
  std::vector<std::pair<OutputType, std::unique_ptr<CV2VideoWriter>>> video_writers;
  std::vector<fs::path> files;
  std::shared_ptr<utils::Timer> timer;

  // Closes the files of the open recording; the first failure passes after
  // every file was closed. Called with `mutex` held.
  void closeFiles() {
    open = false;
    std::exception_ptr first;
    for (auto& [type, writer] : video_writers) {
      try {
        writer->release();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (h5file) {
      std::optional<RecordingFile> file = std::move(h5file);
      h5file.reset();
      try {
        file->close();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
};

DataRecorder::DataRecorder(std::weak_ptr<RecordingSource> sensor)
    : state_(std::make_shared<State>(std::move(sensor))) {}

DataRecorder::~DataRecorder() {
  try {
    stopRecord();
  } catch (const std::exception& e) {
    std::cerr << "Recording could not be closed: " << e.what() << std::endl;
  }
}

void DataRecorder::startRecord(const fs::path& path, std::vector<OutputType> data_to_save) {
  stopRecord();
  auto sensor = state_->sensor.lock();
  if (!sensor) throw std::runtime_error("the sensor of this recorder no longer exists");
  const std::string serial = recording::serialComponent(sensor->recordingSerialNumber());
  RecordingFile::Layout layout;
  layout.rectify = contains(data_to_save, OutputType::Rectify);
  if (contains(data_to_save, OutputType::Marker2D)) layout.marker_shape = sensor->markerShape();
  sensor.reset();
  {
    std::scoped_lock lock(state_->mutex);
    state_->data_to_save = data_to_save;
  }
  const std::string date = localDateTime();

  // Every file of the recording gets the same suffix; a name already taken
  // moves all of them to the next one.
  std::optional<RecordingFile> file;
  std::vector<std::pair<OutputType, fs::path>> videos;
  for (int suffix = 0; !file; ++suffix) {
    if (suffix > 9999)
      throw utils::OSError(EEXIST, path / recording::recordingNames(serial, date, suffix).h5);
    const auto names = recording::recordingNames(serial, date, suffix);
    try {
      file.emplace(RecordingFile::create(path / names.h5, layout));
    } catch (const utils::OSError& e) {
      if (e.code().value() == EEXIST) continue;
      throw;
    }
    videos.clear();
    try {
      for (const OutputType t : kVideoTypes) {
        if (!contains(data_to_save, t)) continue;
        const fs::path video =
            path / (t == OutputType::Difference ? names.diff_video : names.depth_video);
        utils::createFileExclusive(video);
        videos.emplace_back(t, video);
      }
    } catch (const utils::OSError& e) {
      std::error_code ec;
      for (const auto& [t, p] : videos) fs::remove(p, ec);
      const fs::path h5 = file->path();
      file.reset();
      fs::remove(h5, ec);
      if (e.code().value() != EEXIST) throw;
    }
  }

  std::vector<std::pair<OutputType, std::unique_ptr<CV2VideoWriter>>> writers;
  try {
    for (const auto& [t, p] : videos)
      writers.emplace_back(t, std::make_unique<CV2VideoWriter>(
                                  p, cv::Size(recording::kVideoWidth, recording::kVideoHeight)));
  } catch (...) {
    std::error_code ec;
    writers.clear();
    for (const auto& [t, p] : videos) fs::remove(p, ec);
    const fs::path h5 = file->path();
    file.reset();
    fs::remove(h5, ec);
    throw;
  }

  std::weak_ptr<State> weak = state_;
  auto timer = std::make_shared<utils::Timer>(
      1000.0 / 30.0,
      [weak] {
        if (auto state = weak.lock()) {
          DataRecorder::sample(state);
        }
      },
      false);
  {
    std::scoped_lock lock(state_->mutex);
    state_->files.clear();
    state_->files.push_back(file->path());
    for (const auto& [t, p] : videos) state_->files.push_back(p);
    state_->h5file.emplace(std::move(*file));
    state_->video_writers = std::move(writers);
    state_->open = true;
    ++state_->generation;
    state_->timer = timer;
  }
  timer->start();
}

void DataRecorder::stopRecord() {
  std::shared_ptr<utils::Timer> timer;
  {
    std::scoped_lock lock(state_->mutex);
    timer = state_->timer;
  }
  if (timer) {
    if (tl_sampling == state_.get()) {
      // Inside this recorder's own sample: the stop flag is set, the loop
      // ends after the sample; waiting here would wait for ourselves.
      try {
        timer->stop();
      } catch (const std::runtime_error&) {
      }
    } else {
      timer->stop();
    }
  }
  std::scoped_lock lock(state_->mutex);
  if (!state_->open) return;
  state_->closeFiles();
}

bool DataRecorder::isRecording() const {
  std::scoped_lock lock(state_->mutex);
  return state_->open && state_->timer && state_->timer->alive();
}

void DataRecorder::collectionLoop() { sample(state_); }

std::optional<std::vector<OutputType>> DataRecorder::data_to_save() const {
  std::scoped_lock lock(state_->mutex);
  return state_->data_to_save;
}

std::vector<fs::path> DataRecorder::files() const {
  std::scoped_lock lock(state_->mutex);
  return state_->files;
}

void DataRecorder::sample(const std::shared_ptr<State>& state) {
  std::vector<OutputType> types;
  std::uint64_t generation = 0;
  std::optional<std::vector<std::int64_t>> marker_shape;
  {
    std::scoped_lock lock(state->mutex);
    if (!state->open || !state->data_to_save) return;
    types = *state->data_to_save;
    generation = state->generation;
    marker_shape = state->h5file->layout().marker_shape;
  }
  const void* outer = std::exchange(tl_sampling, state.get());
  struct Restore {
    const void* v;
    ~Restore() { tl_sampling = v; }
  } restore{outer};

  std::vector<utils::Value> values;
  {
    auto sensor = state->sensor.lock();
    if (!sensor) return;
    values = sensor->recordingRequest(types);
    // When this was the sensor's last owner, it is destroyed here, on this
    // thread: its release stops the recording without waiting for us.
  }
  const double curr_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (values.size() != types.size())
    throw std::logic_error("the sensor answered " + std::to_string(values.size()) +
                           " values for " + std::to_string(types.size()) + " types");
  const auto valueOf = [&](OutputType t) -> const utils::Value& {
    return values[static_cast<std::size_t>(std::find(types.begin(), types.end(), t) - types.begin())];
  };

  // Everything that can fail on the sample's data happens before any write.
  std::vector<std::pair<OutputType, cv::Mat>> frames;
  for (const OutputType t : kVideoTypes)
    if (contains(types, t)) frames.emplace_back(t, videoFrame(t, arrayOf(valueOf(t), t)));
  std::vector<std::uint8_t> jpeg;
  if (contains(types, OutputType::Rectify))
    jpeg = jpegOf(arrayOf(valueOf(OutputType::Rectify), OutputType::Rectify));
  std::vector<float> marker;
  if (marker_shape) marker = markerOf(valueOf(OutputType::Marker2D), *marker_shape);

  RecordingFile::Sample row;
  row.timestamp_ns = static_cast<std::int64_t>(curr_time * 1e9);
  if (contains(types, OutputType::Rectify)) row.jpeg = std::span<const std::uint8_t>(jpeg);
  if (marker_shape) row.marker = std::span<const float>(marker);

  std::string failure;
  std::shared_ptr<utils::Timer> timer;
  {
    std::scoped_lock lock(state->mutex);
    if (!state->open || state->generation != generation) return;
    try {
      state->h5file->append(row);
      state->h5file->flush();
      for (const auto& [t, frame] : frames)
        for (auto& [wt, writer] : state->video_writers)
          if (wt == t) writer->write(frame);
      return;
    } catch (const std::exception& e) {
      // The recording ends here; every complete sample stays in its files.
      failure = "the recording " + state->h5file->path().string() + " ended: " + e.what();
    }
    try {
      state->closeFiles();
    } catch (const std::exception&) {
      // The write's failure is the one reported.
    }
    timer = state->timer;
  }
  if (timer) {
    try {
      timer->stop();
    } catch (const std::runtime_error&) {
      // On the timer's own thread: the flag is set, the loop ends after us.
    }
  }
  throw std::runtime_error(failure);
}

}  // namespace tavixsdk::tavixInterface
