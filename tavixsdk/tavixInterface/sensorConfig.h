#pragma once

// The sensor record: how one sensor is reached, which model it is, which
// capture back-end opens it at which frame size, and its force calibration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"

namespace tavixsdk::tavixInterface {

/// A number as calibration files and the flash deliver it: integers and
/// floating-point numbers stay apart (a file sets the version 1, the flash
/// 1.0), so stored records keep what they were given.
using Number = std::variant<std::int64_t, double>;

TAVIX_EXPORT double toDouble(const Number& n);

/// The declared fields of the sensor record, each optional, with defaults.
struct SensorConfigFields {
  std::optional<std::string> serial_number;
  /// The local camera index; also the device number for flash access.
  std::optional<int> camera_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> video_path;
  std::optional<ConnectionType> connection_type;
  std::optional<SensorType> sensor_type;
  std::optional<CameraSource> camera_source;
  /// The frame size the camera is opened with, when set.
  std::optional<int> width;
  std::optional<int> height;
  /// [width, height] of the frames the model's calibration is defined for.
  std::vector<int> default_raw_size{640, 480};
  std::optional<std::vector<Number>> force_calibrate_param;
  bool has_marker = true;

  friend bool operator==(const SensorConfigFields&, const SensorConfigFields&) = default;
};

/// What set_data changes; names left empty leave their fields alone.
struct SensorConfigUpdate {
  std::optional<SensorType> sensor_type;
  std::optional<std::vector<Number>> force_calibrate_param;
  std::optional<Number> config_version;
  std::optional<std::string> serial_number;
};

class TAVIX_EXPORT SensorConfig : public SensorConfigFields {
 public:
  SensorConfig() = default;
  explicit SensorConfig(SensorConfigFields fields) : SensorConfigFields(std::move(fields)) {}

  /// The calibration's version: 1 after a calibration file, the flash's
  /// fourth extra parameter after a flash read; none until then. Not a
  /// declared field: comparison of the fields leaves it out.
  const std::optional<Number>& config_version() const noexcept { return config_version_; }

  /// Applies `update`, in the order sensor type, force factors, version,
  /// serial number. A sensor type reads its model file anew ("<name>" in
  /// `model_dir`, the kit's ORVO_DIR()/"config" by default) and takes the
  /// model's raw size as `default_raw_size`, `width` and `height`, replacing
  /// a requested size.
  /// The model file is read before anything changes: when it fails (missing,
  /// wrong password, damaged, not JSON, no "raw_size" with integer "width"
  /// and "height") the error passes on and the record is unchanged.
  void set_data(const SensorConfigUpdate& update);
  void set_data(const SensorConfigUpdate& update, const std::filesystem::path& model_dir);

 private:
  std::optional<Number> config_version_;
};

}  // namespace tavixsdk::tavixInterface
