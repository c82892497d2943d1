#include "tests/relayon/sensor_host.h"

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"

#include <algorithm>

namespace tavixsdk::test::sensor_host {

using tavixInterface::OutputType;
using utils::DType;
using utils::NDArray;
using utils::Value;

Value output(OutputType type, int width, int height, std::int64_t frame) {
  const auto f = static_cast<std::uint8_t>(frame % 256);
  switch (type) {
    case OutputType::Rectify:
    case OutputType::Difference:
    case OutputType::Raw: {
      NDArray image(DType::UInt8, {height, width, 3});
      auto* p = image.data();
      // The salt keeps Difference apart from Rectify, while Raw shares Rectify's values. At x 2, y
      // 1, channel 1 of frame 4 the sum is 6 + 5 + 7 + 4 = 22, and 123 for Difference.
      const int salt = type == OutputType::Difference ? 101 : 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          for (int c = 0; c < 3; ++c) {
            *p++ = static_cast<std::uint8_t>((x * 3 + y * 5 + c * 7 + salt + f) % 256);
          }
        }
      }
      return Value(image);
    }
    case OutputType::Depth:
    case OutputType::FineDepth: {
      // Depths run from 0 to 0.999 and wrap after that: x 3, y 10 in frame 1 gives (3 + 20 + 1) *
      // 0.001 = 0.024.
      NDArray depth(DType::Float32, {height, width});
      auto* p = reinterpret_cast<float*>(depth.data());
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          *p++ = 0.001f * static_cast<float>((x + 2 * y + frame) % 1000);
        }
      }
      return Value(depth);
    }
    case OutputType::Marker2D:
    case OutputType::Marker2DFlip:
    case OutputType::MarkerUnorder: {
      NDArray grid(DType::Float32, {26, 14, 2});
      auto* p = reinterpret_cast<float*>(grid.data());
      // The x shift by frame number changes sign for the flipped grid. In frame 2 the markers of
      // column 1 lie at x 45 in the plain grid and 41 in the flipped one, around a rest position
      // of 43.
      const float flip = type == OutputType::Marker2DFlip ? -1.0f : 1.0f;
      for (int i = 0; i < 26; ++i) {
        for (int j = 0; j < 14; ++j) {
          *p++ = 15.0f + 28.0f * static_cast<float>(j) + flip * static_cast<float>(frame % 3);
          *p++ = 20.0f + 26.0f * static_cast<float>(i) + 0.5f * static_cast<float>(frame % 2);
        }
      }
      return Value(grid);
    }
    default: {
      NDArray v(DType::Float32, {3});
      auto* p = reinterpret_cast<float*>(v.data());
      // Frame 5 gives 5, 6, 7.
      for (int i = 0; i < 3; ++i) p[i] = static_cast<float>(frame + i);
      return Value(v);
    }
  }
}

tavixInterface::ConfigManager peerConfig(const std::string& serial) {
  tavixInterface::SensorConfig sensor;
  sensor.serial_number = "HOST-" + serial;
  sensor.sensor_type = tavixInterface::SensorType::Orvo();
  sensor.force_calibrate_param = std::vector<utils::Number>{2.0, 3.0, 4.0};
  sensor.has_marker = false;
  tavixInfer::MarkerConfig marker;
  marker.x0 = 31;
  marker.y0 = 61;
  marker.dx = 41.5;
  marker.ncol = 10;
  marker.nrow = 17;
  orvo::RectifyConfig rectify;
  rectify.width = 123;
  rectify.height = 456;
  rectify.rot = 1.5;
  rectify.trans_x = 3;
  rectify.trans_y = -2;
  rectify.padding = {4, 5, 6, 7};
  return tavixInterface::ConfigManager::restored({}, tavixInterface::InferConfig{},
                                                 std::move(sensor), marker, rectify, true);
}

std::string runtimeOf(const tavixInterface::ConfigManager& config) {
  utils::Value runtime = utils::Value::dict();
  // This is the same toValue form that the host's "config" action returns, so both ways of
  // fetching the calibration carry the same content.
  runtime.asDict().set(utils::Value("ConfigManager"), config.toValue());
  return *utils::encrypt_config(runtime, std::nullopt, kitSetting("calibration_password"), "pickle");
}

std::string peerRuntime(const std::string& serial) { return runtimeOf(peerConfig(serial)); }

}  // namespace tavixsdk::test::sensor_host
