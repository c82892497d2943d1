#pragma once

// Small helpers the trainer's units share: images to tensors and back, and
// a loop spread over threads.

#include <torch/torch.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace tavixsdk::train {

/// An image (H x W x C float32) as a C x H x W tensor of its own.
inline torch::Tensor chw(const cv::Mat& m) {
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return torch::from_blob(c.data, {c.rows, c.cols, c.channels()}, torch::kFloat32).permute({2, 0, 1}).clone();
}

/// A C x H x W (or 1 x C x H x W) tensor as an H x W x C float32 image.
inline cv::Mat hwc(torch::Tensor t) {
  if (t.dim() == 4) t = t[0];
  t = t.to(torch::kFloat32).permute({1, 2, 0}).contiguous();
  cv::Mat m(static_cast<int>(t.size(0)), static_cast<int>(t.size(1)), CV_32FC(static_cast<int>(t.size(2))));
  std::memcpy(m.data, t.data_ptr<float>(), static_cast<std::size_t>(t.numel()) * sizeof(float));
  return m;
}

/// Runs body(i) for i in [0, n) on `threads` threads; the first failure is
/// rethrown once all have stopped.
template <class F>
void parallelFor(int n, int threads, F body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failure_mutex;
  for (int t = 0; t < std::max(1, threads); ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        try {
          body(i);
        } catch (...) {
          std::scoped_lock lock(failure_mutex);
          if (!failure) failure = std::current_exception();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavixsdk::train
