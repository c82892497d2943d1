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
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {
class TavixFlashManager;
}  // namespace tavixsdk::utils

namespace tavixsdk::tavixInterface {

/// A number as calibration files and the flash deliver it: integers and
/// floating-point numbers stay apart (a file sets the version 1, the flash
/// 1.0), so stored records keep what they were given.
using Number = utils::Number;

using utils::toDouble;
using utils::toValue;
/// A stored number: ints (and bools) as integers, floats and numpy scalars as
/// given.
/// \throws std::invalid_argument "expected a number, got <type>" for a value
/// that is no number.
TAVIX_EXPORT Number numberFromValue(const utils::Value& v);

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

  /// Writes the model name, then the extra parameters (the force factors
  /// followed by config_version), to the flash of device `device_id`.
  /// \returns whether the flash stored both; false without a device number.
  /// \throws std::invalid_argument when sensor_type or force_calibrate_param
  /// is none, or (with a device number, after the model name was handed on)
  /// config_version is none.
  bool write_flash(std::optional<long> device_id) const;
  /// The same through `flash`, which the caller holds.
  bool write_flash(std::optional<long> device_id, utils::TavixFlashManager& flash) const;

  /// The class under which the record is stored.
  static utils::ClassName storedClass();
  /// The stored form: the twelve fields in declaration order, then
  /// "config_version" once it was set; members of the enumerations as
  /// members, the sizes and factors as lists.
  utils::Value toValue() const;
  /// A record restored from its stored form (nothing is read or detected);
  /// sensor types are looked up by value in `types`.
  /// \throws std::invalid_argument for a value that is no SensorConfig
  /// record, or a field of the wrong kind.
  static SensorConfig fromValue(const utils::Value& stored,
                                const SensorTypes& types = sensorTypes());

 private:
  std::optional<Number> config_version_;
};

}  // namespace tavixsdk::tavixInterface
