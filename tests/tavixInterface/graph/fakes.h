#pragma once

// Stand-ins for what a runner reads of its sensor: a camera with scripted
// frames, an engine with deterministic outputs that counts calls and keeps
// their arguments, and a sensor tying them to a configuration.

#include <opencv2/core.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"

namespace tavixsdk::tavixInterface::test {

// Frames in order; an empty Mat stands for "no frame". The last frame repeats.
class ScriptedCamera : public GraphCamera {
 public:
  void push(cv::Mat frame) {
    std::scoped_lock lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  std::pair<bool, cv::Mat> get_frame() override {
    std::scoped_lock lock(mutex_);
    ++reads;
    if (frames_.empty()) return {false, cv::Mat()};
    cv::Mat f = frames_.front();
    if (frames_.size() > 1) frames_.pop_front();
    return {!f.empty(), f};
  }
  std::atomic<int> reads{0};

 private:
  std::mutex mutex_;
  std::deque<cv::Mat> frames_;
};

// Marker-free image = input + 0.05 (so every pixel reads as a marker against
// its own marker-free image with the default threshold); all-in-one mask =
// 0.25 everywhere.
class CountingEngine : public tavixInfer::InferBase {
 public:
  cv::Mat inferDiff(const cv::Mat& image) const override {
    ++diff_calls;
    cv::Mat out = image + cv::Scalar::all(0.05f);
    return out;
  }
  tavixInfer::AllInOneResult inferAllInOne(const cv::Mat& img, const cv::Mat& ref,
                                           const cv::Mat& ref_binary) const override {
    ++allinone_calls;
    {
      std::scoped_lock lock(mutex_);
      allinone_args = {img, ref, ref_binary};
    }
    tavixInfer::AllInOneResult r;
    r.img_marker_free = img + cv::Scalar::all(0.05f);
    r.img_obj_enhance = cv::Mat(img.size(), CV_32FC3, cv::Scalar::all(110.0f / 255.0f));
    r.img_marker_enhance = cv::Mat(img.size(), CV_32FC1, cv::Scalar(0.25f));
    r.img_depth = cv::Mat(img.size(), CV_32FC1, cv::Scalar(0.0f));
    r.flow = cv::Mat(img.size(), CV_32FC3, cv::Scalar::all(0.0f));
    return r;
  }
  mutable std::atomic<int> diff_calls{0};
  mutable std::atomic<int> allinone_calls{0};
  mutable std::mutex mutex_;
  mutable std::vector<cv::Mat> allinone_args;
};

class FakeSensor : public GraphSensor {
 public:
  explicit FakeSensor(DAGType dag_type = DAGType::Split, cv::Size infer = {144, 240})
      : infer_(infer) {
    config.infer_config.dag_type = dag_type;
    config.kwargs.set(utils::Value("binary_threshold"), utils::Value(-0.025));
    config.kwargs.set(utils::Value("fineness"), utils::Value(0.6));
  }
  GraphCamera* real_camera() override { return camera.get(); }
  std::shared_ptr<const tavixInfer::InferBase> infer_engine() override { return engine; }
  tavixInfer::FlowTracker& flow_tracker() override { throw std::logic_error("no tracker"); }
  orvo::fem::FemModel& fem() override { throw std::logic_error("no FEM model"); }
  const ConfigManager& config_manager() override { return config; }
  cv::Size infer_size() override { return infer_; }
  cv::Size rectify_size() override { return {400, 700}; }
  cv::Size grid_coord_size() override { return {400, 700}; }
  bool has_marker() override { return true; }

  std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>();
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  ConfigManager config = ConfigManager::restored({}, {}, {}, {}, {}, true);

 private:
  cv::Size infer_;
};

}  // namespace tavixsdk::tavixInterface::test
