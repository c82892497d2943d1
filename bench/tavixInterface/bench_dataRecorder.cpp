// Cost of storing one recorded sample at the camera's rate, the request to
// the sensor excluded: the recorder's sample (a source that hands out ready
// values, stored through its ordered writes) against the same work done with
// the bare libraries, alternated in one loop (bench/paired.h): OpenCV's JPEG
// encoder, the depth conversion, HDF5's C API appending the three datasets
// (time stamp rows, JPEG rows, marker grids; chunked, flushed per sample) and
// OpenCV's "mp4v" video writer for the two videos.
//
// The recording runs as in use, its timer sampling 30 times a second. Every
// second tick, once the timer's sample has started, the loop waits half a
// tick and a little more (the recorder starts two requests no closer than
// half a tick, and the timer's sample is written by then), then times one
// more recorder sample on its own thread (collectionLoop) and the bare
// writes, in alternating order: samples spaced as the camera spaces them,
// neither side waiting for the other or for the recorder's spacing. Counters: "recorder_ms" and "bare_ms", wall time
// per sample, and "ratio"; "recorder_cpu_ms" and "bare_cpu_ms", process CPU
// per sample (every thread, getrusage), and "cpu_ratio", the fair figure of
// what storing a sample costs the machine; "waited_ms", how long a timed
// recorder call waited for its request to start (0 when the pacing holds);
// "dropped", the timer's ticks the recording left out.
//
// Run with --benchmark_repetitions=N for the spread.

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <hdf5.h>

#include <opencv2/videoio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/paired.h"

#include "tavixsdk/tavixInterface/dataRecorder.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/value.h"

namespace {

namespace fs = std::filesystem;
namespace rec = tavixsdk::tavixInterface::recording;
using tavixsdk::tavixInterface::DataRecorder;
using tavixsdk::tavixInterface::OutputType;
using tavixsdk::utils::Value;

// The values of one sample at the dome sensor's sizes.
struct Frames {
  cv::Mat rectify = cv::Mat(700, 400, CV_8UC3);
  cv::Mat diff = cv::Mat(700, 400, CV_8UC3);
  cv::Mat depth = cv::Mat(700, 400, CV_32F);
  cv::Mat marker = cv::Mat(26, 14, CV_32SC2, cv::Scalar(100, 200));
  Frames() {
    cv::randu(rectify, cv::Scalar::all(60), cv::Scalar::all(200));
    cv::GaussianBlur(rectify, rectify, {9, 9}, 3);
    cv::randu(diff, cv::Scalar::all(0), cv::Scalar::all(30));
    cv::randu(depth, cv::Scalar(0.0), cv::Scalar(1.2));
  }
};

using Clock = std::chrono::steady_clock;

// Hands out ready values to every thread, and notes when each request
// started: the timer's (any other thread) and the benchmark thread's own.
class ReadySource : public tavixsdk::tavixInterface::RecordingSource {
 public:
  std::vector<Value> recordingRequest(std::span<const OutputType> types) override {
    {
      std::scoped_lock lock(mutex);
      if (std::this_thread::get_id() == bench_thread) {
        own_start = Clock::now();
      } else {
        timer_start = Clock::now();
        ++timer_requests;
        started.notify_all();
      }
    }
    std::vector<Value> out;
    for (OutputType t : types) {
      switch (t) {
        case OutputType::Rectify: out.emplace_back(frames.rectify); break;
        case OutputType::Difference: out.emplace_back(frames.diff); break;
        case OutputType::Depth: out.emplace_back(frames.depth); break;
        default: out.emplace_back(frames.marker); break;
      }
    }
    return out;
  }
  std::optional<std::string> recordingSerialNumber() override { return "BENCH"; }
  std::vector<std::int64_t> markerShape() override { return {26, 14, 2}; }

  // The next timer request's start, after the `seen`-th.
  Clock::time_point nextTimerStart(std::uint64_t& seen) {
    std::unique_lock lock(mutex);
    started.wait(lock, [&] { return timer_requests > seen; });
    seen = timer_requests;
    return timer_start;
  }
  Clock::time_point ownStart() {
    std::scoped_lock lock(mutex);
    return own_start;
  }

  Frames frames;
  const std::thread::id bench_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable started;
  Clock::time_point timer_start, own_start;  // guarded by mutex
  std::uint64_t timer_requests = 0;          // guarded by mutex
};

// The recording's three datasets through HDF5's C API: each appended by one
// step per sample (set_extent, a hyperslab, one write), flushed per sample.
class BareH5 {
 public:
  explicit BareH5(const fs::path& path) {
    file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    stamp_type_ = H5Tcreate(H5T_COMPOUND, 9);
    text_ = H5Tcopy(H5T_C_S1);
    H5Tset_size(text_, 1);
    H5Tinsert(stamp_type_, "timestamp_ns", 0, H5T_STD_I64LE);
    H5Tinsert(stamp_type_, "frame_type", 8, text_);
    H5Tpack(stamp_type_);
    jpeg_type_ = H5Tvlen_create(H5T_NATIVE_UINT8);
    stamps_ = dataset("timestamps", stamp_type_, {0}, {256});
    jpegs_ = dataset("rectify_data", jpeg_type_, {0}, {32});
    markers_ = dataset("marker_data", H5T_IEEE_F32LE, {26, 14, 2, 0}, {26, 14, 2, 8});
  }
  ~BareH5() {
    for (hid_t d : {stamps_, jpegs_, markers_}) H5Dclose(d);
    for (hid_t t : {stamp_type_, text_, jpeg_type_}) H5Tclose(t);
    H5Fclose(file_);
  }
  void append(std::int64_t t, std::vector<std::uint8_t>& jpeg, const float* marker) {
    unsigned char row[9] = {};
    std::memcpy(row, &t, 8);
    row[8] = 'I';
    hvl_t blob{jpeg.size(), jpeg.data()};
    step(jpegs_, jpeg_type_, &blob);
    step(markers_, H5T_NATIVE_FLOAT, marker);
    step(stamps_, stamp_type_, row);
    ++rows_;
    H5Fflush(file_, H5F_SCOPE_LOCAL);
  }

 private:
  hid_t dataset(const char* name, hid_t type, std::vector<hsize_t> dims, std::vector<hsize_t> chunk) {
    std::vector<hsize_t> max(dims);
    max.back() = H5S_UNLIMITED;
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), max.data());
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    const hid_t d = H5Dcreate2(file_, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Pclose(dcpl);
    H5Sclose(space);
    return d;
  }
  void step(hid_t d, hid_t memtype, const void* data) {
    const hid_t old_space = H5Dget_space(d);
    const int rank = H5Sget_simple_extent_ndims(old_space);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    H5Sget_simple_extent_dims(old_space, dims.data(), nullptr);
    H5Sclose(old_space);
    dims.back() = rows_ + 1;
    H5Dset_extent(d, dims.data());
    const hid_t space = H5Dget_space(d);
    std::vector<hsize_t> start(dims.size(), 0), count(dims);
    start.back() = rows_;
    count.back() = 1;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
    const hid_t mem = H5Screate_simple(rank, count.data(), nullptr);
    H5Dwrite(d, memtype, mem, space, H5P_DEFAULT, data);
    H5Sclose(mem);
    H5Sclose(space);
  }
  hid_t file_ = -1, stamp_type_ = -1, text_ = -1, jpeg_type_ = -1;
  hid_t stamps_ = -1, jpegs_ = -1, markers_ = -1;
  hsize_t rows_ = 0;
};

fs::path scratch() {
  char templ[] = "/tmp/tavix-bench-XXXXXX";
  return fs::path(mkdtemp(templ));
}

const std::vector<OutputType> kTypes = {OutputType::Rectify, OutputType::Marker2D,
                                        OutputType::Difference, OutputType::Depth};

void BM_StoreSample(benchmark::State& state) {
  const fs::path dir = scratch();
  auto source = std::make_shared<ReadySource>();
  DataRecorder recorder(source);
  recorder.startRecord(dir, kTypes);
  Frames f;
  BareH5 file(dir / "bare.h5");
  cv::VideoWriter diff((dir / "diff.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, {400, 700});
  cv::VideoWriter depth((dir / "depth.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, {400, 700});
  std::int64_t t = 0;
  std::uint64_t seen = 0;
  double waited_s = 0;
  // Every second tick, half a tick after the timer's sample started and
  // 1.5 ms to spare: the starts then keep their spacing (a timed sample
  // every tick would take every start the spacing leaves, and the timer's
  // would queue behind them).
  const auto pace = [&](int side) {
    if (side != 0) return;
    source->nextTimerStart(seen);
    std::this_thread::sleep_until(source->nextTimerStart(seen) + std::chrono::microseconds(18'200));
  };
  tavixsdk::bench::alternate(
      state, "recorder",
      [&] {
        const auto called = Clock::now();
        recorder.collectionLoop();
        waited_s += std::chrono::duration<double>(source->ownStart() - called).count();
      },
      "bare",
      [&] {
        std::vector<std::uint8_t> jpeg;
        cv::imencode(".jpg", f.rectify, jpeg, {cv::IMWRITE_JPEG_QUALITY, rec::kJpegQuality});
        cv::Mat marker;
        f.marker.convertTo(marker, CV_32F);
        cv::Mat depth8;
        f.depth.convertTo(depth8, CV_8U, 170.0);
        cv::Mat depth_bgr;
        cv::cvtColor(depth8, depth_bgr, cv::COLOR_GRAY2BGR);
        file.append(++t, jpeg, marker.ptr<float>());
        diff.write(f.diff);
        depth.write(depth_bgr);
      },
      false, pace);
  recorder.stopRecord();
  diff.release();
  depth.release();
  state.counters["waited_ms"] = waited_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["dropped"] = static_cast<double>(recorder.counts().dropped);
  state.counters["stored"] = static_cast<double>(recorder.counts().stored);
  fs::remove_all(dir);
}

// Two ticks per iteration (the benchmark's own time column): about 90
// timed samples of each side.
BENCHMARK(BM_StoreSample)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);

}  // namespace
