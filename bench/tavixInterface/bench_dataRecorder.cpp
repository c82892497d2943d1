// Cost of storing one recorded sample, the request to the sensor excluded:
// the recorder's sample (a source that hands out ready values) against the
// same work done with the bare calls in the same run (JPEG encoding, depth
// conversion, the HDF5 append and flush, the two video writers' calls).
// Counters: "samples_per_s" and "x_30Hz", how many times the 30 Hz sampling
// rate the recorder could keep up.
//
// Run with --benchmark_repetitions=N for the spread of the two figures.

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavixsdk/tavixInterface/dataRecorder.h"
#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/utils/video_utils.h"

namespace {

namespace fs = std::filesystem;
namespace rec = tavixsdk::tavixInterface::recording;
using tavixsdk::tavixInterface::DataRecorder;
using tavixsdk::tavixInterface::OutputType;
using tavixsdk::tavixInterface::RecordingFile;
using tavixsdk::utils::Value;
using tavixsdk::vistane::utils::CV2VideoWriter;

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

// Hands out ready values to the timed thread. The recorder's timer thread is
// held in its first request until the measurement ends, so its samples
// neither contend for the lock nor take CPU from the timed ones.
class ReadySource : public tavixsdk::tavixInterface::RecordingSource {
 public:
  std::vector<Value> recordingRequest(std::span<const OutputType> types) override {
    if (std::this_thread::get_id() != timed_) {
      std::unique_lock lock(mutex_);
      open_cv_.wait(lock, [this] { return open_; });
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

  void releaseTimer() {
    std::scoped_lock lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }

  Frames frames;

 private:
  const std::thread::id timed_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

fs::path scratch() {
  char templ[] = "/tmp/tavix-bench-XXXXXX";
  return fs::path(mkdtemp(templ));
}

const std::vector<OutputType> kTypes = {OutputType::Rectify, OutputType::Marker2D,
                                        OutputType::Difference, OutputType::Depth};

void BM_RecorderSample(benchmark::State& state) {
  const fs::path dir = scratch();
  auto source = std::make_shared<ReadySource>();
  DataRecorder recorder(source);
  recorder.startRecord(dir, kTypes);
  for (auto _ : state) recorder.collectionLoop();
  source->releaseTimer();
  recorder.stopRecord();
  state.counters["samples_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_30Hz"] = benchmark::Counter(double(state.iterations()) / 30.0, benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}

void BM_BareCalls(benchmark::State& state) {
  const fs::path dir = scratch();
  Frames f;
  auto file = RecordingFile::create(dir / "bare.h5", {.rectify = true, .marker_shape = std::vector<std::int64_t>{26, 14, 2}});
  CV2VideoWriter diff(dir / "diff.mp4", {400, 700});
  CV2VideoWriter depth(dir / "depth.mp4", {400, 700});
  std::int64_t t = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", f.rectify, jpeg, {cv::IMWRITE_JPEG_QUALITY, rec::kJpegQuality});
    rec::exchangeBlocks(jpeg);
    cv::Mat marker;
    f.marker.convertTo(marker, CV_32F);
    const cv::Mat depth8 = rec::depthFrame(f.depth);
    file.append({.timestamp_ns = ++t,
                 .jpeg = std::span<const std::uint8_t>(jpeg),
                 .marker = std::span<const float>(marker.ptr<float>(), marker.total() * 2)});
    file.flush();
    diff.write(f.diff);
    depth.write(depth8);
  }
  file.close();
  diff.release();
  depth.release();
  fs::remove_all(dir);
}

BENCHMARK(BM_RecorderSample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
