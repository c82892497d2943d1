#pragma once

// Private: the requests the FFmpeg video4linux input is opened with, the
// same for the MJPEG camera back-end and the liveness probe. The input
// itself is the video layer's (videoBackends.h).

#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/cameraBackend.h"

namespace tavixsdk::orvo::detail {

/// "/dev/video<cam_id>".
std::string videoDevicePath(int cam_id);

/// The device asked for MJPEG frames of `size` ("input_format" = "mjpeg",
/// "video_size" = "<w>x<h>"): the probe's request and the back-end's first.
AvInputRequest mjpegRequest(int cam_id, cv::Size size);

/// The device in its current format and size (no options): the fallback.
AvInputRequest plainRequest(int cam_id);

}  // namespace tavixsdk::orvo::detail
