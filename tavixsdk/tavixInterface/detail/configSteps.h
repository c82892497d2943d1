#pragma once

// The configuration manager's decisions that need no files: how a sensor is
// reached and which camera and back-end serve it, the model-file search
// order, the rectifier's parameters.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/configTypes.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/tavixInterface/scanTavixDevice.h"
#include "tavixsdk/utils/text.h"

namespace tavixsdk::tavixInterface::detail {

using utils::asciiLower;

/// Who the sensor is: connection type, serial number, camera index, and the
/// capture back-end of a local camera.
struct SensorIdentity {
  std::optional<ConnectionType> connection_type;
  std::optional<std::string> serial_number;
  std::optional<int> camera_id;
  CameraSource camera_source{};

  friend bool operator==(const SensorIdentity&, const SensorIdentity&) = default;
};

/// Remote with an address; else Local with a camera index or serial number
/// (identity from `map`); else Virtual with a video path; else none.
/// The back-end: V4L2 through OpenCV on Linux, DirectShow on Windows,
/// FFmpeg's V4L2 on RK3588/RK3576 boards, the caller's choice above all.
/// \throws std::logic_error "Bad cam_id: <index>" (unknown index while
/// `check_serial`) or "Bad serial number: <text>" (unknown serial number).
/// \throws std::runtime_error when no back-end fits the system.
SensorIdentity identifySensor(const std::optional<CamId>& cam_id, bool has_video_path,
                              bool has_ip_address, bool check_serial,
                              const std::optional<CameraSource>& camera_api,
                              MachineType machine_type, const std::string& system,
                              const SerialNumberMap& map);

/// The model files in `model_dir` in listing order, regular files only,
/// without the names ending in ".yaml".
std::vector<std::filesystem::path> modelFileCandidates(const std::filesystem::path& model_dir);

/// The first candidate whose prefix (from `read_prefix`) occurs in
/// `serial_number`. A file that `read_prefix` cannot read (it throws) is
/// skipped with a warning naming it, so one stray file does not stop every
/// sensor from being created.
std::optional<std::filesystem::path> findModelFile(
    const std::filesystem::path& model_dir, const std::string& serial_number,
    const std::function<std::string(const std::filesystem::path&)>& read_prefix);

/// `grid` is the record's grid as get_grid gives it; `raw_size` the
/// camera's frame size when set. The grid is scaled by raw size over the
/// model's default raw size (kept as it is without a raw size); the margins
/// by the rectified size over the marker layout's size, the first two along
/// the height, the last two along the width.
/// \throws std::invalid_argument for fewer than four margins, a grid whose
/// points do not have two values, or a zero size to divide by.
RectifyParams rectifyParams(const cv::Mat& grid, const std::optional<std::pair<int, int>>& raw_size,
                            const std::vector<int>& default_raw_size,
                            std::pair<int, int> rectify_size, const std::vector<double>& padding,
                            std::pair<int, int> marker_size);

}  // namespace tavixsdk::tavixInterface::detail
