/*
 * Turns a camera index into video4linux open requests; both builders share one path function, so
 * they name the same device.
 */
#include "tavixsdk/orvo/camera/detail/avInput.h"

#include <fmt/format.h>

namespace tavixsdk::orvo::detail {

std::string videoDevicePath(int cam_id) { return fmt::format("/dev/video{}", cam_id); }

AvInputRequest mjpegRequest(int cam_id, cv::Size size) {
  // Index 2 with cv::Size(640, 480) gives "/dev/video2" and "640x480", width first.
  return {
      videoDevicePath(cam_id),
      "v4l2",
      {{"input_format", "mjpeg"}, {"video_size", fmt::format("{}x{}", size.width, size.height)}}};
}

AvInputRequest plainRequest(int cam_id) { return {videoDevicePath(cam_id), "v4l2", {}}; }

}  // namespace tavixsdk::orvo::detail
