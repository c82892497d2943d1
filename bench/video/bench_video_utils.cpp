// Recording and replay cost of the variable-rate H.264 writer and the video
// reader at the dome sensor's rectified size (700 rows × 400 columns, BGR),
// 300 frames stamped at 30 Hz. Counters: "fps" frames per second of wall
// time, "x_realtime" how many times faster than the 30 Hz source.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/utils/video_utils.h"

namespace {

namespace fs = std::filesystem;
using tavixsdk::vistane::utils::StampedFrame;
using tavixsdk::vistane::utils::VideoReader;
using tavixsdk::vistane::utils::VirableRateVideoWriter;

constexpr int kFrames = 300;
constexpr double kSourceRate = 30.0;
const cv::Size kSize(400, 700);  // (width, height)

// A gel-like picture: shaded background and a marker grid that drifts a
// little every frame, so the encoder sees motion like a pressed sensor's.
std::vector<cv::Mat> makeFrames() {
  std::vector<cv::Mat> frames;
  frames.reserve(kFrames);
  for (int k = 0; k < kFrames; ++k) {
    cv::Mat frame(kSize, CV_8UC3);
    for (int row = 0; row < frame.rows; ++row) {
      frame.row(row).setTo(cv::Scalar(90 + row / 10, 110 + row / 12, 120));
    }
    const double shift = 6.0 * std::sin(k * 0.05);
    for (int y = 20; y < kSize.height; y += 35) {
      for (int x = 20; x < kSize.width; x += 35) {
        cv::circle(frame, cv::Point2d(x + shift, y + shift * 0.5), 5, cv::Scalar(20, 20, 20),
                   cv::FILLED, cv::LINE_AA);
      }
    }
    frames.push_back(frame);
  }
  return frames;
}

const std::vector<cv::Mat>& frames() {
  static const std::vector<cv::Mat> all = makeFrames();
  return all;
}

// A private scratch directory (mkdtemp), removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "tavix-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path file(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void encode(const fs::path& path) {
  VirableRateVideoWriter writer(path, kSize);
  for (int k = 0; k < kFrames; ++k) writer.write(frames()[k], k / kSourceRate);
  writer.release();
}

void setRates(benchmark::State& state) {
  const auto total = static_cast<double>(state.iterations()) * kFrames;
  state.counters["fps"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(total / kSourceRate, benchmark::Counter::kIsRate);
}

void BM_VariableRateWriter_Encode(benchmark::State& state) {
  frames();
  const ScratchDir dir;
  const fs::path path = dir.file("encode.mp4");
  for (auto _ : state) encode(path);
  setRates(state);
  VideoReader check(path);
  if (check.total_frames() != kFrames - 1) state.SkipWithError("frames were lost");
}

void BM_VideoReader_Decode(benchmark::State& state) {
  const ScratchDir dir;
  const fs::path path = dir.file("decode.mp4");
  encode(path);
  for (auto _ : state) {
    VideoReader reader(path);
    int count = 0;
    while (StampedFrame frame = reader.get_frame()) {
      benchmark::DoNotOptimize(frame.image.data);
      ++count;
    }
    if (count != kFrames) state.SkipWithError("frames were lost");
  }
  setRates(state);
}

// Baseline for the writer: the colour conversion alone, which every frame
// pays before the encoder sees it.
void BM_Baseline_BgrToYuv(benchmark::State& state) {
  cv::Mat yuv;
  for (auto _ : state) {
    for (const cv::Mat& frame : frames()) {
      cv::cvtColor(frame, yuv, cv::COLOR_BGR2YUV_I420);
      benchmark::DoNotOptimize(yuv.data);
    }
  }
  setRates(state);
}

BENCHMARK(BM_VariableRateWriter_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VideoReader_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_BgrToYuv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
