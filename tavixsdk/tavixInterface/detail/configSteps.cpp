#include "tavixsdk/tavixInterface/detail/configSteps.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::tavixInterface::detail {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}


}  // namespace

SensorIdentity identifySensor(const std::optional<CamId>& cam_id, bool has_video_path,
                              bool has_ip_address, bool check_serial,
                              const std::optional<CameraSource>& camera_api,
                              MachineType machine_type, const std::string& system,
                              const SerialNumberMap& map) {
  SensorIdentity id;
  if (has_ip_address) {
    id.connection_type = ConnectionType::Remote;
  } else if (cam_id) {
    id.connection_type = ConnectionType::Local;
  } else if (has_video_path) {
    id.connection_type = ConnectionType::Virtual;
  }
  if (id.connection_type == ConnectionType::Local) {
    if (const int* index = std::get_if<int>(&*cam_id)) {
      const auto key = map.keyOf(*index);
      // A sensor found without a serial number has no key: that is no
      // known serial number either.
      if (key && *key) id.serial_number = **key;
      if (check_serial && !id.serial_number) {
        throw std::logic_error("Bad cam_id: " + std::to_string(*index));
      }
      id.camera_id = *index;
    } else {
      const std::string& serial = std::get<std::string>(*cam_id);
      const auto found = map.find(serial);
      if (!found) throw std::logic_error("Bad serial number: " + serial);
      id.camera_id = *found;
      id.serial_number = serial;
    }
  }
  std::optional<CameraSource> source;
  if (system == "linux") source = CameraSource::CV2_V4L2;
  if (system == "windows") source = CameraSource::CV2_DSHOW;
  if (machine_type == MachineType::RK3588 || machine_type == MachineType::RK3576) {
    source = CameraSource::AV_V4L2;
  }
  if (camera_api) source = camera_api;
  if (!source) throw std::runtime_error("No camera source for system " + system);
  id.camera_source = *source;
  return id;
}

std::vector<fs::path> modelFileCandidates(const fs::path& model_dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(model_dir)) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) continue;
    if (endsWith(entry.path().filename().string(), ".yaml")) continue;
    files.push_back(entry.path());
  }
  return files;
}

std::optional<fs::path> findModelFile(
    const fs::path& model_dir, const std::string& serial_number,
    const std::function<std::string(const fs::path&)>& read_prefix) {
  for (const auto& file : modelFileCandidates(model_dir)) {
    std::string prefix;
    try {
      prefix = read_prefix(file);
    } catch (const std::exception& e) {
      utils::warn(utils::WarningCategory::Runtime,
                  "Skipping model file " + file.string() + ": " + e.what());
      continue;
    }
    if (serial_number.find(prefix) != std::string::npos) return file;
  }
  return std::nullopt;
}

RectifyParams rectifyParams(const cv::Mat& grid, const std::optional<std::pair<int, int>>& raw_size,
                            const std::vector<int>& default_raw_size,
                            std::pair<int, int> rectify_size, const std::vector<double>& padding,
                            std::pair<int, int> marker_size) {
  if (padding.size() < 4) throw std::invalid_argument("padding needs four margins");
  if (marker_size.first == 0 || marker_size.second == 0) {
    throw std::invalid_argument("marker layout size must not be zero");
  }
  RectifyParams out;
  if (raw_size) {
    if (default_raw_size.size() < 2 || default_raw_size[0] == 0 || default_raw_size[1] == 0) {
      throw std::invalid_argument("default raw size must be two non-zero values");
    }
    const double sx = static_cast<double>(raw_size->first) / default_raw_size[0];
    const double sy = static_cast<double>(raw_size->second) / default_raw_size[1];
    // The points' two values lie in the channels, or along a last axis of 2.
    const bool channels = grid.channels() == 2;
    const bool last_axis = grid.channels() == 1 && grid.dims >= 1 && grid.size[grid.dims - 1] == 2;
    if (!channels && !last_axis) {
      throw std::invalid_argument("grid points must have two values");
    }
    grid.convertTo(out.src_grid, CV_MAKETYPE(CV_64F, grid.channels()));
    cv::Mat flat = out.src_grid.reshape(
        1, static_cast<int>(out.src_grid.total() * out.src_grid.channels() / 2));
    flat.col(0) *= sx;
    flat.col(1) *= sy;
  } else {
    out.src_grid = grid.clone();
  }
  out.img_sz = {rectify_size.first, rectify_size.second};
  const double pw = static_cast<double>(rectify_size.first) / marker_size.first;
  const double ph = static_cast<double>(rectify_size.second) / marker_size.second;
  out.pad = {padding[0] * ph, padding[1] * ph, padding[2] * pw, padding[3] * pw};
  return out;
}

}  // namespace tavixsdk::tavixInterface::detail
