#include "tavixsdk/tavixInterface/recordingFormat.h"

#include <algorithm>
#include <stdexcept>

#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::tavixInterface::recording {

void exchangeBlocks(std::span<std::uint8_t> bytes) noexcept {
  if (bytes.size() < 2 * kBlockBytes) return;
  std::swap_ranges(bytes.begin(), bytes.begin() + kBlockBytes, bytes.begin() + kBlockBytes);
}

cv::Mat depthFrame(const cv::Mat& depth) {
  if (depth.channels() != 1)
    throw std::invalid_argument("a depth map must have one channel, not " +
                                std::to_string(depth.channels()));
  cv::Mat src;
  if (depth.depth() == CV_32F || depth.depth() == CV_64F)
    src = depth;
  else
    depth.convertTo(src, CV_64F);
  using vistane::experimental::truncSaturate;
  cv::Mat out(src.rows, src.cols, CV_8UC1);
  for (int r = 0; r < src.rows; ++r) {
    auto* o = out.ptr<std::uint8_t>(r);
    // float32 maps scale in float32, as numpy multiplies them by 170.
    if (src.depth() == CV_32F) {
      const float* d = src.ptr<float>(r);
      for (int c = 0; c < src.cols; ++c) o[c] = truncSaturate<std::uint8_t>(d[c] * kDepthScale);
    } else {
      const double* d = src.ptr<double>(r);
      for (int c = 0; c < src.cols; ++c) o[c] = truncSaturate<std::uint8_t>(d[c] * kDepthScale);
    }
  }
  return out;
}

std::string serialComponent(const std::optional<std::string>& serial_number) {
  if (!serial_number) return "None";
  std::string out;
  out.reserve(serial_number->size());
  for (const char ch : *serial_number) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its lead byte became "_"
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_' || c == '.';
    out += keep ? ch : '_';
  }
  return out;
}

RecordingNames recordingNames(std::string_view serial_component,
                              std::string_view formatted_datetime, int suffix) {
  std::string date(formatted_datetime);
  if (suffix > 0) date += "_" + std::to_string(suffix);
  const std::string base = "sensor_" + std::string(serial_component);
  return {base + "_stamped_data_" + date + ".h5", base + "_diff_video_" + date + ".mp4",
          base + "_depth_video_" + date + ".mp4"};
}

}  // namespace tavixsdk::tavixInterface::recording
