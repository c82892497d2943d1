#pragma once

// The bare floor of a replayed frame: the recording's JPEG frames decoded by
// OpenCV, remapped (float tables of the rectified size), scaled to the
// networks' size, the sensor's three networks run through ONNX Runtime's C
// API in sessions of the benchmark's own (bare_ort.h), with the object and
// marker enhancement between them by OpenCV. It leaves out what only the
// kit's request holds (marker tracking, force).

#include <hdf5.h>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/tavixInfer/bare_ort.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/text.h"

namespace tavixsdk::bench {

// Every frame of the recording as a plain JPEG stream (read with HDF5's C
// API; the blocks the recording exchanges are put back here, outside the
// timed loop).
inline std::vector<std::vector<std::uint8_t>> recordedFrames(const std::filesystem::path& press) {
  const hid_t file = H5Fopen(press.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + press.string());
  const hid_t data = H5Dopen2(file, "rectify_data", H5P_DEFAULT);
  const hid_t space = H5Dget_space(data);
  hsize_t rows = 0;
  H5Sget_simple_extent_dims(space, &rows, nullptr);
  const hid_t type = H5Tvlen_create(H5T_NATIVE_UINT8);
  std::vector<std::vector<std::uint8_t>> frames;
  for (hsize_t i = 0; i < rows; ++i) {
    const hsize_t one = 1;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &i, nullptr, &one, nullptr);
    const hid_t memory = H5Screate_simple(1, &one, nullptr);
    hvl_t seq{0, nullptr};
    if (H5Dread(data, type, memory, space, H5P_DEFAULT, &seq) < 0) {
      throw std::runtime_error("cannot read a frame of " + press.string());
    }
    const auto* p = static_cast<const std::uint8_t*>(seq.p);
    frames.emplace_back(p, p + seq.len);
    H5Dvlen_reclaim(type, memory, H5P_DEFAULT, &seq);
    H5Sclose(memory);
    tavixInterface::recording::exchangeBlocks(frames.back());
  }
  H5Tclose(type);
  H5Sclose(space);
  H5Dclose(data);
  H5Fclose(file);
  return frames;
}

class BarePipeline {
 public:
  /// The pipeline for `sensor`'s networks and frame sizes, on the frames of
  /// the recording at `press`, its sessions with `threads` intra-op threads.
  BarePipeline(tavixInterface::Sensor& sensor, const std::filesystem::path& press, int threads)
      : frames_(recordedFrames(press)) {
    const auto& config = sensor.config_manager();
    infer_size_ = sensor.infer_size();
    const std::string size =
        std::to_string(infer_size_.height) + "x" + std::to_string(infer_size_.width);
    const std::filesystem::path store_path =
        PROJ_DIR() / "tavixInterface" / "guiConfig" /
        (utils::asciiLower(config.sensor_config.sensor_type->name()) + ".edb");
    const utils::EncryptDB store(false, store_path.string(), kitSetting("store_password"));
    auto bytes = [&](const std::string& prefix) -> std::string {
      for (const auto& key : store.keys()) {
        if (key.find(prefix + size) != std::string::npos && key.find("onnx") != std::string::npos) {
          return store.read_data(key).asBytes();
        }
      }
      throw std::runtime_error("no " + prefix + size + " network in " + store_path.string());
    };
    diff_ = std::make_unique<BareSession>(bytes("diff-"), threads);
    depth_ = std::make_unique<BareSession>(bytes("depth-"), threads);
    flow_ = std::make_unique<BareSession>(bytes("flow-"), threads);
    // Tables of the rectified frame's size into the raw frame: a mild
    // stretch, float tables as the kit's rectification keeps them.
    const cv::Mat raw = cv::imdecode(frames_[0], cv::IMREAD_COLOR);
    const cv::Size out = sensor.real_camera()->rectify(raw).size();
    mapx_.create(out, CV_32F);
    mapy_.create(out, CV_32F);
    for (int r = 0; r < out.height; ++r) {
      for (int c = 0; c < out.width; ++c) {
        mapx_.at<float>(r, c) = static_cast<float>(c * (raw.cols - 1.0) / std::max(1, out.width - 1) +
                                                   0.5 * std::sin(r * 0.05));
        mapy_.at<float>(r, c) = static_cast<float>(r * (raw.rows - 1.0) / std::max(1, out.height - 1));
      }
    }
    // The rest state: the first frame's marker-free image and marker mask.
    const cv::Mat first = scaled(0);
    ref_free_ = diff_->run({{"image", first}}, {"image_plain"})[0];
    ref_mask_ = markerMask(first, ref_free_);
  }

  void frame() {
    const cv::Mat img = scaled(next_);
    next_ = (next_ + 1) % frames_.size();
    const cv::Mat free = diff_->run({{"image", img}}, {"image_plain"})[0];
    cv::Mat enhanced = (free - ref_free_) * 2.5 + cv::Scalar::all(110.0 / 255.0);
    cv::min(cv::max(enhanced, 0.0), 1.0, enhanced);
    const cv::Mat depth = depth_->run({{"image_diff", enhanced}}, {"image_depth"})[0];
    const cv::Mat flow =
        flow_->run({{"image_ref", ref_mask_}, {"image_deform", markerMask(img, free)}}, {"flow"})[0];
    benchmark::DoNotOptimize(depth.data);
    benchmark::DoNotOptimize(flow.data);
  }

 private:
  // The frame's large images reuse their buffers from frame to frame.
  cv::Mat scaled(std::size_t i) {
    cv::imdecode(frames_[i], cv::IMREAD_COLOR, &raw_);
    cv::remap(raw_, rect_, mapx_, mapy_, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    rect_.convertTo(float_, CV_32FC3, 1.0 / 255);
    cv::Mat out;
    cv::resize(float_, out, infer_size_, 0, 0, cv::INTER_LINEAR);
    return out;
  }
  // 1 where every channel of (image - marker-free) * 2 is at most the
  // threshold, else 0.
  static cv::Mat markerMask(const cv::Mat& img, const cv::Mat& free) {
    cv::Mat d = (img - free) * 2.0;
    cv::Mat planes[3];
    cv::split(d, planes);
    cv::Mat most = cv::max(cv::max(planes[0], planes[1]), planes[2]);
    cv::Mat mask;
    cv::threshold(most, mask, -0.025, 1.0, cv::THRESH_BINARY_INV);
    return mask;
  }

  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t next_ = 0;
  cv::Size infer_size_;
  cv::Mat mapx_, mapy_;
  cv::Mat raw_, rect_, float_;
  std::unique_ptr<BareSession> diff_, depth_, flow_;
  cv::Mat ref_free_, ref_mask_;
};

}  // namespace tavixsdk::bench
