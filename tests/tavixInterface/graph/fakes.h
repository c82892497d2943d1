#pragma once

// Stand-ins for what a runner reads of its sensor: a camera with scripted
// frames, an engine with deterministic outputs that counts calls and keeps
// their arguments, and a sensor tying them to a configuration.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"

namespace tavixsdk::tavixInterface::test {

// A gel frame: grey with a lattice of dark dots, shifted right by `shift` px.
inline cv::Mat dotFrame(int rows, int cols, int shift = 0) {
  cv::Mat f(rows, cols, CV_8UC3, cv::Scalar(150, 160, 170));
  for (int y = 20; y < rows; y += 27) {
    for (int x = 15 + shift; x < cols; x += 29) {
      cv::circle(f, {x, y}, 5, cv::Scalar(40, 45, 50), cv::FILLED);
    }
  }
  return f;
}

// Frames in order; an empty Mat stands for "no frame". The last frame
// repeats. Its rectification resizes to `rectified` (bilinear).
class ScriptedCamera : public GraphCamera {
 public:
  explicit ScriptedCamera(cv::Size rectified = {400, 700}) : rectified_(rectified) {}
  void push(cv::Mat frame) {
    std::scoped_lock lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  std::pair<bool, cv::Mat> get_frame() override {
    ++reads;
    return next();
  }
  std::pair<bool, cv::Mat> get_raw_frame() override {
    ++raw_reads;
    return next();
  }
  cv::Mat rectify(const cv::Mat& img) override {
    cv::Mat out;
    cv::resize(img, out, rectified(), 0, 0, cv::INTER_LINEAR);
    return out;
  }
  // A calibration changed: later frames are rectified to `size`.
  void setRectified(cv::Size size) {
    std::scoped_lock lock(mutex_);
    rectified_ = size;
  }
  std::atomic<int> reads{0};
  std::atomic<int> raw_reads{0};

 private:
  cv::Size rectified() {
    std::scoped_lock lock(mutex_);
    return rectified_;
  }
  std::pair<bool, cv::Mat> next() {
    std::scoped_lock lock(mutex_);
    if (frames_.empty()) return {false, cv::Mat()};
    cv::Mat f = frames_.front();
    if (frames_.size() > 1) frames_.pop_front();
    return {!f.empty(), f};
  }
  cv::Size rectified_;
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
  // All-in-one: marker-free = input + 0.05; object-enhanced = `aio_obj`
  // when set, else 110/255; mask 0.25; depth = 10 x the first channel; flow
  // (flow_x, flow_y, row / 100) at the input's size.
  tavixInfer::AllInOneResult inferAllInOne(const cv::Mat& img, const cv::Mat& ref,
                                           const cv::Mat& ref_binary) const override {
    ++allinone_calls;
    {
      std::scoped_lock lock(mutex_);
      allinone_args = {img, ref, ref_binary};
    }
    tavixInfer::AllInOneResult r;
    r.img_marker_free = img + cv::Scalar::all(0.05f);
    r.img_obj_enhance = aio_obj.empty()
                            ? cv::Mat(img.size(), CV_32FC3, cv::Scalar::all(110.0f / 255.0f))
                            : aio_obj.clone();
    r.img_marker_enhance = cv::Mat(img.size(), CV_32FC1, cv::Scalar(0.25f));
    cv::Mat c0;
    cv::extractChannel(img, c0, 0);
    r.img_depth = c0 * 10.0f;
    r.flow = cv::Mat(img.size(), CV_32FC3);
    for (int y = 0; y < img.rows; ++y) {
      for (int x = 0; x < img.cols; ++x) {
        r.flow.at<cv::Vec3f>(y, x) = cv::Vec3f(flow_x, flow_y, static_cast<float>(y) / 100.0f);
      }
    }
    std::scoped_lock lock(mutex_);
    last_allinone = r;
    return r;
  }
  cv::Mat aio_obj;
  mutable tavixInfer::AllInOneResult last_allinone;
  // Depth: 10 x the first channel. Flow map: the input's size, channels
  // (flow_x, flow_y, 2.0).
  cv::Mat inferDepth(const cv::Mat& image_diff) const override {
    ++depth_calls;
    cv::Mat c0;
    cv::extractChannel(image_diff, c0, 0);
    return c0 * 10.0f;
  }
  cv::Mat inferMarker(const cv::Mat& deform, const cv::Mat& ref) const override {
    ++marker_calls;
    cv::Mat flow(deform.size(), CV_32FC3, cv::Scalar(flow_x, flow_y, 2.0f));
    std::scoped_lock lock(mutex_);
    marker_args = {deform, ref};
    last_flow = flow;
    return flow;
  }
  float flow_x = 0.1f, flow_y = -0.05f;
  mutable cv::Mat last_flow;
  mutable std::vector<cv::Mat> marker_args;
  mutable std::atomic<int> depth_calls{0};
  mutable std::atomic<int> marker_calls{0};
  mutable std::atomic<int> diff_calls{0};
  mutable std::atomic<int> allinone_calls{0};
  mutable std::mutex mutex_;
  mutable std::vector<cv::Mat> allinone_args;
};

// A remote camera playing scripted peer messages: each get_data first takes
// the next pending message, if any, as the newest, then answers the newest
// (the same object until a newer one arrives).
class ScriptedRemoteCamera : public RemoteGraphCamera {
 public:
  std::shared_ptr<GraphCache> get_data(const std::vector<OutputType>& types) override {
    std::scoped_lock lock(mutex);
    asked.push_back(types);
    if (!pending.empty()) {
      newest = pending.front();
      pending.pop_front();
    } else if (make_message) {
      newest = make_message();
    }
    return answer_none ? nullptr : newest;
  }
  void reset_reference() override { ++resets; }

  std::mutex mutex;
  std::deque<std::shared_ptr<GraphCache>> pending;
  std::function<std::shared_ptr<GraphCache>()> make_message;  // a new message per call
  std::shared_ptr<GraphCache> newest;
  bool answer_none = false;
  std::vector<std::vector<OutputType>> asked;
  std::atomic<int> resets{0};
};

class FakeSensor : public GraphSensor {
 public:
  explicit FakeSensor(DAGType dag_type = DAGType::Split, cv::Size infer = {144, 240})
      : infer_(infer) {
    config.infer_config.dag_type = dag_type;
    config.kwargs.set(utils::Value("binary_threshold"), utils::Value(-0.025));
    config.kwargs.set(utils::Value("fineness"), utils::Value(0.6));
    config.sensor_config.force_calibrate_param =
        std::vector<utils::Number>{utils::Number(1.0), utils::Number(0.8), utils::Number(1.2)};
  }
  GraphCamera* real_camera() override { return camera.get(); }
  RemoteGraphCamera* remote_camera() override { return remote.get(); }
  std::shared_ptr<const tavixInfer::InferBase> infer_engine() override {
    if (real_engine) return real_engine;
    return engine;
  }
  tavixInfer::FlowTracker& flow_tracker() override { return tracker; }
  // The real dome model on the kit's data, built at first use.
  orvo::fem::FemModel& fem() override {
    std::scoped_lock lock(fem_mutex_);
    if (!fem_model) fem_model = orvo::fem::FemModel::create("Orvo", tracker.grid_init(), {400, 700});
    return *fem_model;
  }
  const ConfigManager& config_manager() override { return config; }
  cv::Size infer_size() override { return infer_; }
  cv::Size rectify_size() override { return {400, 700}; }
  cv::Size grid_coord_size() override { return {400, 700}; }
  bool has_marker() override { return markers; }

  std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>();
  std::shared_ptr<ScriptedRemoteCamera> remote;
  tavixInfer::FlowTracker tracker{cv::Size(400, 700)};
  bool markers = true;
  std::unique_ptr<orvo::fem::FemModel> fem_model;
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  std::shared_ptr<const tavixInfer::InferBase> real_engine;  // used instead when set
  ConfigManager config = ConfigManager::restored({}, {}, {}, {}, {}, true);

 private:
  std::mutex fem_mutex_;
  cv::Size infer_;
};

}  // namespace tavixsdk::tavixInterface::test
