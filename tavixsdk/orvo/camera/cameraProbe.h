#pragma once

// The camera liveness probe: does the video4linux device of a camera index
// deliver a frame that decodes, in MJPEG at the wanted size, within a short
// time? The question is asked in a freshly started helper process, so a
// device that hangs while opening or streaming costs the caller at most the
// time-out, and nothing of this process (threads, devices, library state)
// is inherited by the code that touches the device.

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::orvo {

/// Whether /dev/video<cam_id> decodes one MJPEG frame of `img_size` (width,
/// height) within `timeout_sec` seconds (0: only a report already there
/// counts). The helper process is stopped if it still runs and always reaped
/// before the call returns, so the device is free again.
/// \throws std::system_error when the helper cannot be started.
TAVIX_EXPORT bool probe_camera_av(int cam_id, cv::Size img_size = {640, 480},
                                  double timeout_sec = 3.0);

/// The probe helper program: PROJ_DIR()/lib/<arch>/tavix_camera_probe, where
/// <arch> is "linux_64" or "arm_64".
TAVIX_EXPORT std::filesystem::path cameraProbeHelper();

namespace detail {

/// What one probe learned: "ok", "fail" (with the reason) or "timeout"
/// ("probe timeout"), and the helper's process id (reaped by then).
struct ProbeReport {
  std::string status;
  std::string info;
  int pid = 0;
};

/// probe_camera_av with the helper program at the absolute path `helper`.
/// \throws std::invalid_argument for a relative path, std::system_error when
/// the helper cannot be started.
ProbeReport probeWith(const std::filesystem::path& helper, int cam_id, cv::Size img_size,
                      double timeout_sec);

/// The helper's body: probes the device and writes one report line to the
/// file descriptor `report_fd` ("ok" or "fail\t<reason>").
void _probe_worker(int cam_id, cv::Size img_size, int report_fd);

}  // namespace detail

}  // namespace tavixsdk::orvo
