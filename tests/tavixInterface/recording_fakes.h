#pragma once

// A scripted sensor for the recorder: awkward frame sizes, a depth map with
// values outside the video's range, a marker grid of the kit's shape, and
// requests that can be made to fail or to wait.

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/tavixInterface/dataRecorder.h"

namespace tavixsdk::test {

class FakeRecordingSource : public tavixInterface::RecordingSource {
 public:
  using OutputType = tavixInterface::OutputType;

  std::optional<std::string> serial = std::string("TX-12");
  // Request numbers (from 0) that fail before returning.
  std::set<int> fail_on;
  // Called inside each request with its number (to wait, or to count).
  std::function<void(int)> during_request;
  // Request numbers whose Difference is an empty image, which the video
  // writer refuses (a write that fails after the sample was taken).
  std::set<int> empty_difference_on;

  std::vector<utils::Value> recordingRequest(std::span<const OutputType> types) override {
    const int n = requests_.fetch_add(1);
    if (during_request) during_request(n);
    if (fail_on.count(n)) throw std::runtime_error("scripted failure of request " + std::to_string(n));
    std::vector<utils::Value> out;
    for (const OutputType t : types)
      out.push_back(t == OutputType::Difference && empty_difference_on.count(n) ? utils::Value(cv::Mat(0, 0, CV_8UC3))
                                                                              : valueOf(t, n));
    return out;
  }
  std::optional<std::string> recordingSerialNumber() override { return serial; }
  std::vector<std::int64_t> markerShape() override { return {26, 14, 2}; }

  int requests() const { return requests_.load(); }

  // The frames of request n.
  static cv::Mat rectify(int n) {
    cv::Mat img(701, 397, CV_8UC3);
    for (int r = 0; r < img.rows; ++r)
      for (int c = 0; c < img.cols; ++c)
        img.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(40 + (r + 3 * n) % 150),
                                            static_cast<uchar>(60 + c % 120),
                                            static_cast<uchar>(90 + ((r / 20 + c / 20) % 2) * 60));
    return img;
  }
  static cv::Mat depth(int n) {
    cv::Mat d(697, 403, CV_32F);
    for (int r = 0; r < d.rows; ++r)
      for (int c = 0; c < d.cols; ++c) d.at<float>(r, c) = -0.5f + 2.5f * float(r * d.cols + c) / float(d.total()) + 0.001f * n;
    d.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
    d.at<float>(1, 1) = std::numeric_limits<float>::infinity();
    return d;
  }
  static cv::Mat marker(int n) {
    cv::Mat m(26, 14, CV_32SC2);
    for (int r = 0; r < 26; ++r)
      for (int c = 0; c < 14; ++c) m.at<cv::Vec2i>(r, c) = cv::Vec2i(10 + 28 * c + n, 12 + 26 * r);
    return m;
  }

 private:
  static utils::Value valueOf(OutputType t, int n) {
    switch (t) {
      case OutputType::Rectify: return utils::Value(rectify(n));
      case OutputType::Difference: {
        cv::Mat diff(699, 401, CV_8UC3, cv::Scalar(n % 200, 30, 200));
        return utils::Value(diff);
      }
      case OutputType::Depth: return utils::Value(depth(n));
      case OutputType::Marker2D: return utils::Value(marker(n));
      default: return utils::Value(cv::Mat(26, 14, CV_32FC3, cv::Scalar::all(0.5)));
    }
  }
  std::atomic<int> requests_{0};
};

/// Row k of a RecordingFile that h5py can tell from every other:
/// (7k + 13i) mod 256, of an odd length growing with k.
inline std::vector<std::uint8_t> recordingRow(std::uint64_t k) {
  std::vector<std::uint8_t> row(30011 + 17 * k);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>((7 * k + 13 * i) % 256);
  return row;
}

/// A gate a request waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::scoped_lock lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  /// Marks that a waiter arrived, then waits (at most `limit`).
  void pass(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [&] { return open_; });
  }
  bool waitArrived(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return arrived_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

}  // namespace tavixsdk::test
