#include "tavixsdk/tavixInterface/dataRecorder.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/tavixInterface/videoFiles.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/thread.h"
#include "tavixsdk/utils/timer.h"
#include "tavixsdk/vistane/functions/arrays.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;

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

// One sample, encoded and ready to write.
struct Prepared {
  std::int64_t timestamp_ns = 0;
  std::vector<std::pair<OutputType, cv::Mat>> frames;  // video frames, file order
  std::optional<std::vector<std::uint8_t>> jpeg;
  std::optional<std::vector<float>> marker;
};

// The request workers of a recording: requests overlap on the process's
// CPUs (the graph runs them concurrently), one CPU left to the sensor's own
// threads and the writes, at most three.
std::size_t requestWorkers() {
  return static_cast<std::size_t>(std::clamp(utils::allowedCpuCount() - 1, 1, 3));
}

// Ticks that may wait for a worker beyond those the workers hold; a tick
// beyond that is dropped.
constexpr std::size_t kWaitingTicks = 1;

// The least time between the starts of two requests: half a tick.
constexpr std::chrono::microseconds kStartSpacing(1'000'000 / 60);

// Disk space the videos' frames of a sample may take at most: a raw 4:2:0
// frame each, more than MPEG-4 makes of one.
constexpr std::uint64_t kVideoFrameBound =
    std::uint64_t{recording::kVideoWidth} * recording::kVideoHeight * 3 / 2;

// Disk space finishing the videos takes after `samples` samples: what the
// writer still buffers, and the index an MP4 gets at its end (a few bytes a
// frame). The HDF5 file holds its own (RecordingFile).
constexpr std::uint64_t kVideoFinishBase = 64 << 10;
constexpr std::uint64_t kVideoIndexPerFrame = 64;

std::uint64_t finishBytes(std::size_t videos, std::uint64_t samples) {
  return videos * (kVideoFinishBase + kVideoIndexPerFrame * samples);
}

}  // namespace

struct DataRecorder::State {
  explicit State(std::weak_ptr<RecordingSource> s) : sensor(std::move(s)) {}

  const std::weak_ptr<RecordingSource> sensor;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Everything below is guarded by `mutex`.
  bool open = false;
  std::uint64_t generation = 0;  // one per recording opened and one per stop
  std::optional<std::vector<OutputType>> data_to_save;
  std::optional<RecordingFile> h5file;
  std::vector<std::pair<OutputType, std::unique_ptr<VideoFileWriter>>> video_writers;
  std::vector<fs::path> files;
  std::shared_ptr<utils::Timer> timer;
  // The pipeline of the open recording: ticks accepted (numbered in tick
  // order), taken by the workers, and samples written in that order.
  std::size_t workers = 1;
  std::deque<std::uint64_t> ticks;  // accepted, not yet taken
  std::set<std::uint64_t> unstarted;  // taken, their request not yet started
  std::chrono::steady_clock::time_point next_start;  // the earliest start of the next request
  std::size_t in_flight = 0;        // accepted, their sample not yet ready
  std::uint64_t next_seq = 0;
  std::uint64_t next_write = 0;
  // Ready samples by number; nullptr: nothing to write (the request failed).
  std::map<std::uint64_t, std::shared_ptr<const Prepared>> ready;
  RecordingCounts counts;
  // Space kept for finishing the files on a full disk: given back before
  // they are closed.
  std::optional<utils::SpaceReserve> reserve;
  std::string failure;  // why the recording ended early, when it did
  bool failure_reported = false;  // stopRecord threw it
  // The request workers not yet joined: a recording that ends by itself
  // leaves its workers finishing the samples they hold (encoding frames with
  // process-wide codecs), and the stop waits for them, so none still runs
  // once the caller may let go of the sensor or end the process.
  std::vector<utils::ThreadHandle> threads;

  // Closes the files of the open recording; the first failure passes after
  // every file was closed. Called with `mutex` held.
  void closeFiles() {
    open = false;
    ++generation;
    ticks.clear();
    unstarted.clear();
    ready.clear();
    changed.notify_all();
    reserve.reset();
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
    if (counts.dropped > 0 && !files.empty())
      std::cerr << "The recording " << files.front().string() << " left out " << counts.dropped
                << " of " << counts.dropped + counts.stored + counts.failed
                << " samples: the sensor answered too slowly for 30 Hz." << std::endl;
    if (first) std::rethrow_exception(first);
  }

  // Waits, with `lock` held on `mutex`, until the request of sample `seq`
  // may start: after every earlier sample's request, whether a worker or a
  // direct collectionLoop call takes it, and at least kStartSpacing after
  // the last start (ticks bunch after a stall), so the frames the requests
  // read come in the order the samples are written. Returns the sample's
  // time stamp, the wall clock read as its request starts (when it takes
  // the camera's newest frame): read here, in start order, the stamps rise
  // row by row, where requests that overlap return in any order. None when
  // the recording of generation `gen` ended meanwhile.
  std::optional<std::int64_t> waitToStart(std::unique_lock<std::mutex>& lock, std::uint64_t seq,
                                          std::uint64_t gen) {
    unstarted.insert(seq);
    const auto turn = [&] {
      return generation != gen || !open ||
             (*unstarted.begin() == seq && (ticks.empty() || ticks.front() > seq) &&
              std::chrono::steady_clock::now() >= next_start);
    };
    while (!turn()) {
      // Until the spacing has passed, or an earlier request started (a
      // start notifies; the bound keeps a missed notice from stalling it).
      if (std::chrono::steady_clock::now() < next_start) {
        changed.wait_until(lock, next_start);
      } else {
        changed.wait_for(lock, kStartSpacing);
      }
    }
    if (generation != gen || !open) return std::nullopt;
    unstarted.erase(seq);
    next_start = std::chrono::steady_clock::now() + kStartSpacing;
    changed.notify_all();
    const double curr_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(curr_time * 1e9);
  }

  // Ends the recording before its stop: every complete sample stays in its
  // files. Called with `mutex` held.
  void endEarly(const std::string& cause) {
    failure = "the recording " + h5file->path().string() + " ended early after " +
              std::to_string(counts.stored) + " samples: " + cause;
    failure_reported = false;
    try {
      closeFiles();
    } catch (const std::exception&) {
      // The cause of the end is the one reported.
    }
  }

  // Writes the ready samples in tick order as far as they go: the videos
  // first, then the HDF5 row that names the sample, so the file never holds
  // a row whose frames are missing. A sample goes in only when the disk has
  // room for it beside the space kept for finishing the files; a full disk
  // or a failed write ends the recording, and false is returned (`failure`
  // says why). Called with `mutex` held.
  bool writeReady() {
    while (open && !ready.empty() && ready.begin()->first == next_write) {
      const std::shared_ptr<const Prepared> p = std::move(ready.begin()->second);
      ready.erase(ready.begin());
      ++next_write;
      if (!p) continue;
      RecordingFile::Sample row;
      row.timestamp_ns = p->timestamp_ns;
      if (p->jpeg) row.jpeg = std::span<const std::uint8_t>(*p->jpeg);
      if (p->marker) row.marker = std::span<const float>(*p->marker);
      // Room for the whole sample before its first write, so that a full
      // disk ends the recording between two samples.
      if (const int refused =
              reserve->hold(finishBytes(video_writers.size(), counts.stored + 1),
                            p->frames.size() * kVideoFrameBound + RecordingFile::diskBytes(row))) {
        endEarly(utils::OSError(refused, h5file->path().parent_path()).what());
        return false;
      }
      try {
        for (const auto& [t, frame] : p->frames)
          for (auto& [wt, writer] : video_writers)
            if (wt == t) writer->write(frame);
        h5file->append(row);
        h5file->flush();
        ++counts.stored;
      } catch (const std::exception& e) {
        endEarly(e.what());
        return false;
      }
    }
    changed.notify_all();
    return true;
  }
};

namespace {

// Stops the timer of a recording that ended on a failed write.
void stopTimer(const std::shared_ptr<utils::Timer>& timer) {
  if (!timer) return;
  try {
    timer->stop();
  } catch (const std::runtime_error&) {
    // On the timer's own thread: the flag is set, the loop ends after us.
  }
}

}  // namespace

DataRecorder::DataRecorder(std::weak_ptr<RecordingSource> sensor)
    : state_(std::make_shared<State>(std::move(sensor))) {}

DataRecorder::~DataRecorder() {
  try {
    // An early end was written to standard error when it happened.
    stop(false);
  } catch (const std::exception& e) {
    std::cerr << "Recording could not be closed: " << e.what() << std::endl;
  }
}

void DataRecorder::startRecord(const fs::path& path, std::vector<OutputType> data_to_save) {
  // How the last recording ended was reported when it ended, on standard
  // error, and stays in failure() until this start.
  stop(false);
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

  std::vector<std::pair<OutputType, std::unique_ptr<VideoFileWriter>>> writers;
  std::optional<utils::SpaceReserve> reserve;
  try {
    for (const auto& [t, p] : videos)
      writers.emplace_back(
          t, openVideoFileWriter(p, cv::Size(recording::kVideoWidth, recording::kVideoHeight)));
    reserve.emplace(path);
    if (const int refused = reserve->hold(finishBytes(videos.size(), 0), 0))
      throw utils::OSError(refused, path);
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
        if (auto state = weak.lock()) DataRecorder::tick(state);
      },
      false);
  std::uint64_t generation = 0;
  std::size_t workers = requestWorkers();
  {
    std::scoped_lock lock(state_->mutex);
    state_->files.clear();
    state_->files.push_back(file->path());
    for (const auto& [t, p] : videos) state_->files.push_back(p);
    state_->h5file.emplace(std::move(*file));
    state_->video_writers = std::move(writers);
    state_->open = true;
    generation = ++state_->generation;
    state_->timer = timer;
    state_->workers = workers;
    state_->ticks.clear();
    state_->unstarted.clear();
    state_->ready.clear();
    state_->in_flight = 0;
    state_->next_seq = 0;
    state_->next_write = 0;
    state_->counts = {};
    state_->reserve = std::move(reserve);
    state_->failure.clear();
    state_->failure_reported = false;
    // The workers co-own the state and end when the recording does; one
    // still inside a request then ends when the request returns. Started
    // under the lock, so a stop from any thread finds them all.
    for (std::size_t k = 0; k < workers; ++k) {
      auto state = state_;
      state_->threads.push_back(utils::ThreadHandle::spawn(
          "recorder", [state, generation] { DataRecorder::work(state, generation); }));
    }
  }
  timer->start();
}

void DataRecorder::stopRecord() { stop(true); }

void DataRecorder::stop(bool report_failure) {
  // The early end of the recording this stop ends, thrown once.
  const auto reportFailure = [&](std::unique_lock<std::mutex>& lock) {
    if (!report_failure || state_->failure.empty() || state_->failure_reported) return;
    state_->failure_reported = true;
    const std::string failure = state_->failure;
    lock.unlock();
    throw std::runtime_error(failure);
  };
  std::shared_ptr<utils::Timer> timer;
  {
    std::scoped_lock lock(state_->mutex);
    timer = state_->timer;
  }
  const bool own_thread = tl_sampling == state_.get();
  if (timer) {
    if (own_thread) {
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
  // The samples still being taken get at most 1 s in all: to be written
  // while the recording is open, and to end their workers after it closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(state_->mutex);
  std::exception_ptr closing;
  if (state_->open) {
    // No tick is taken any more; every sample whose request runs is
    // waited for, all but the one of this thread when a sample of this
    // recorder stops it.
    state_->in_flight -= state_->ticks.size();
    state_->ticks.clear();
    const std::size_t own = own_thread ? 1 : 0;
    state_->changed.wait_until(lock, deadline,
                               [&] { return state_->in_flight <= own || !state_->open; });
    const bool ended_here = state_->open && !state_->writeReady();
    if (state_->open) {
      try {
        state_->closeFiles();
      } catch (...) {
        closing = std::current_exception();
      }
    } else if (ended_here && !report_failure) {
      std::cerr << "The recorder's sample failed: " << state_->failure << std::endl;
    }
  }
  // The recording is closed: its workers end as soon as their samples do.
  // One that outlives the deadline writes nothing and is left to end alone.
  const std::vector<utils::ThreadHandle> threads = std::exchange(state_->threads, {});
  lock.unlock();
  for (const utils::ThreadHandle& thread : threads) {
    if (thread.isCurrentThread()) continue;
    thread.joinFor(std::max(deadline - std::chrono::steady_clock::now(),
                            std::chrono::steady_clock::duration::zero()));
  }
  if (closing) std::rethrow_exception(closing);
  lock.lock();
  reportFailure(lock);
}

bool DataRecorder::isRecording() const {
  std::scoped_lock lock(state_->mutex);
  return state_->open && state_->timer && state_->timer->alive();
}

RecordingCounts DataRecorder::counts() const {
  std::scoped_lock lock(state_->mutex);
  return state_->counts;
}

std::optional<std::vector<OutputType>> DataRecorder::data_to_save() const {
  std::scoped_lock lock(state_->mutex);
  return state_->data_to_save;
}

std::optional<std::string> DataRecorder::failure() const {
  std::scoped_lock lock(state_->mutex);
  if (state_->failure.empty()) return std::nullopt;
  return state_->failure;
}

std::vector<fs::path> DataRecorder::files() const {
  std::scoped_lock lock(state_->mutex);
  return state_->files;
}

void DataRecorder::tick(const std::shared_ptr<State>& state) {
  std::scoped_lock lock(state->mutex);
  if (!state->open) return;
  // Bounded: the samples accepted and not yet written, whether their
  // requests run or they wait behind one that does.
  if (state->next_seq - state->next_write >= state->workers + kWaitingTicks) {
    if (state->counts.dropped++ == 0)
      std::cerr << "The recorder cannot keep up with 30 Hz: samples are left out of "
                << state->files.front().string() << std::endl;
    return;
  }
  ++state->in_flight;
  state->ticks.push_back(state->next_seq++);
  state->changed.notify_all();
}

namespace {

// The request and every encoding of one sample, on the calling thread;
// nothing when the sensor is gone. `owner` marks the thread as sampling for
// that recorder meanwhile.
std::optional<Prepared> prepare(const std::weak_ptr<RecordingSource>& source, const void* owner,
                                const std::vector<OutputType>& types,
                                const std::optional<std::vector<std::int64_t>>& marker_shape,
                                std::int64_t timestamp_ns) {
  const void* outer = std::exchange(tl_sampling, owner);
  struct Restore {
    const void* v;
    ~Restore() { tl_sampling = v; }
  } restore{outer};

  std::vector<utils::Value> values;
  {
    auto sensor = source.lock();
    if (!sensor) return std::nullopt;
    values = sensor->recordingRequest(types);
    // When this was the sensor's last owner, it is destroyed here, on this
    // thread: its release stops the recording without waiting for us.
  }
  if (values.size() != types.size())
    throw std::logic_error("the sensor answered " + std::to_string(values.size()) +
                           " values for " + std::to_string(types.size()) + " types");
  const auto valueOf = [&](OutputType t) -> const utils::Value& {
    return values[static_cast<std::size_t>(std::find(types.begin(), types.end(), t) - types.begin())];
  };

  // Everything that can fail on the sample's data happens before any write.
  Prepared p;
  p.timestamp_ns = timestamp_ns;
  for (const OutputType t : kVideoTypes)
    if (contains(types, t)) p.frames.emplace_back(t, videoFrame(t, arrayOf(valueOf(t), t)));
  if (contains(types, OutputType::Rectify))
    p.jpeg = recording::encodeFrame(arrayOf(valueOf(OutputType::Rectify), OutputType::Rectify));
  if (marker_shape) p.marker = markerOf(valueOf(OutputType::Marker2D), *marker_shape);
  return p;
}

}  // namespace

void DataRecorder::work(const std::shared_ptr<State>& state, std::uint64_t generation) {
  tl_sampling = state.get();
  for (;;) {
    std::uint64_t seq = 0;
    std::vector<OutputType> types;
    std::optional<std::vector<std::int64_t>> marker_shape;
    std::optional<std::int64_t> stamp;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] {
        return state->generation != generation || !state->open || !state->ticks.empty();
      });
      if (state->generation != generation || !state->open) return;
      seq = state->ticks.front();
      state->ticks.pop_front();
      types = *state->data_to_save;
      marker_shape = state->h5file->layout().marker_shape;
      stamp = state->waitToStart(lock, seq, generation);
      if (!stamp) return;
    }
    std::shared_ptr<const Prepared> prepared;
    std::string failure;
    try {
      if (auto p = prepare(state->sensor, state.get(), types, marker_shape, *stamp))
        prepared = std::make_shared<const Prepared>(std::move(*p));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::shared_ptr<utils::Timer> timer;
    {
      std::scoped_lock lock(state->mutex);
      if (state->generation != generation || !state->open) return;
      --state->in_flight;
      if (!failure.empty()) ++state->counts.failed;
      state->ready.emplace(seq, std::move(prepared));
      if (!state->writeReady()) {
        failure = state->failure;
        timer = state->timer;
      }
      state->changed.notify_all();
    }
    if (!failure.empty()) std::cerr << "The recorder's sample failed: " << failure << std::endl;
    if (timer) {
      stopTimer(timer);
      return;
    }
  }
}

void DataRecorder::collectionLoop() {
  const std::shared_ptr<State> state = state_;
  std::vector<OutputType> types;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::optional<std::vector<std::int64_t>> marker_shape;
  std::optional<std::int64_t> stamp;
  {
    std::unique_lock lock(state->mutex);
    if (!state->open || !state->data_to_save) return;
    types = *state->data_to_save;
    generation = state->generation;
    marker_shape = state->h5file->layout().marker_shape;
    // A place among the ticks, and its request after theirs: a request
    // started ahead of an earlier tick's would be written after a later
    // frame.
    seq = state->next_seq++;
    ++state->in_flight;
    stamp = state->waitToStart(lock, seq, generation);
    if (!stamp) return;
  }
  std::optional<Prepared> p;
  std::exception_ptr error;
  try {
    p = prepare(state->sensor, state.get(), types, marker_shape, *stamp);
  } catch (...) {
    error = std::current_exception();
  }
  std::shared_ptr<utils::Timer> timer;
  std::string failure;
  {
    std::unique_lock lock(state->mutex);
    if (!state->open || state->generation != generation) {
      if (error) std::rethrow_exception(error);
      return;
    }
    --state->in_flight;
    if (error) ++state->counts.failed;
    state->ready.emplace(seq, p ? std::make_shared<const Prepared>(std::move(*p)) : nullptr);
    if (state->writeReady()) {
      if (error) std::rethrow_exception(error);
      // Behind samples whose requests still run: written when they are.
      state->changed.wait(lock, [&] {
        return state->next_write > seq || state->generation != generation || !state->open;
      });
      if (state->next_write > seq || state->failure.empty()) return;
    }
    failure = state->failure;
    timer = state->timer;
  }
  stopTimer(timer);
  if (error) std::rethrow_exception(error);
  throw std::runtime_error(failure);
}

}  // namespace tavixsdk::tavixInterface
