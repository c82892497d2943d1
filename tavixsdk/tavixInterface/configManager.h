#pragma once

// The configuration manager: everything the kit knows about one sensor
// before its camera opens. Construction scans the USB cameras, detects the
// board, decides how the sensor is reached and which camera and capture
// back-end serve it, and loads the calibration (the model's default
// calibration file, the caller's calibration file, the sensor's flash or a
// remote sensor host).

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
#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/tavixInfer/markerConfig.h"
#include "tavixsdk/tavixInterface/configTypes.h"
#include "tavixsdk/tavixInterface/inferConfig.h"
#include "tavixsdk/tavixInterface/scanTavixDevice.h"
#include "tavixsdk/tavixInterface/sensorConfig.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {

class ConfigManager;

/// A [width, height] pair.
using Size2 = std::pair<int, int>;

/// The processing options: text keys to any value, in insertion order.
using Kwargs = utils::ValueDict;

/// Reads a sensor's calibration from its flash into a configuration
/// manager's records; the flash support of the kit provides it over the
/// process-wide flash manager (utils/flashRW.h).
class TAVIX_EXPORT FlashCalibration {
 public:
  virtual ~FlashCalibration();
  /// True when the whole calibration was read and applied; prints the
  /// "Read config from <serial>: cam_id_<index> success!/failed!" line.
  virtual bool read(ConfigManager& manager, std::optional<int> cam_id,
                    const std::optional<std::string>& serial_number) = 0;
  /// True when all writes ran; prints "write flash error: ..." otherwise.
  virtual bool write(ConfigManager& manager, int cam_id) = 0;
};

/// Fetches a sensor's calibration from a remote sensor host; the pub/sub
/// support of the kit provides it, talking to the host through a RemoteNode
/// (remoteNode.h) and taking the peer's stored manager over with
/// ConfigManager::fromValue.
class TAVIX_EXPORT RemoteCalibration {
 public:
  virtual ~RemoteCalibration();
  /// True when the peer's calibration was taken over; every failure throws.
  virtual bool read(ConfigManager& manager, const std::string& serial_number,
                    const std::string& ip_address) = 0;
};

/// Makes `remote` the reader behind the installation's sources
/// (ConfigSources::kit()'s `remote`). The pub/sub layer registers its reader
/// here, since the core does not link the network; null takes it back, and
/// remote reads then fail for want of pub/sub support.
TAVIX_EXPORT void registerKitRemoteCalibration(std::shared_ptr<RemoteCalibration> remote);

/// Where a configuration manager reads from. kit() is the installation;
/// tests and tools point it at other directories and devices.
struct TAVIX_EXPORT ConfigSources {
  /// The model files (ORVO_DIR()/"config").
  std::filesystem::path model_dir;
  /// The default calibration files (PROJ_DIR()/"tavixInterface"/"guiConfig").
  std::filesystem::path calibration_dir;
  /// The board's device-tree compatible text.
  std::filesystem::path device_tree = utils::kDeviceTreeCompatible;
  /// Operating system name; "linux" and "windows" (any case) pick the
  /// capture back-end.
  std::string system;
  /// The SensorType enumeration of `model_dir`.
  std::shared_ptr<const SensorTypes> sensor_types;
  /// Empty: flash reads find nothing and report failure; remote hosts
  /// cannot be reached.
  std::shared_ptr<FlashCalibration> flash;
  std::shared_ptr<RemoteCalibration> remote;
  /// The serial-number map a manager's construction refreshes and reads its
  /// identity from; every ConfigSources value starts with a store of its own
  /// (copies share it). kit()'s is the process-wide map of the class-wide
  /// flushSerialNumber, serial_number_map and camidToSerial.
  std::shared_ptr<SerialNumberStore> serial_numbers = std::make_shared<SerialNumberStore>();

  /// The installation's sources (built once, on first use).
  static std::shared_ptr<const ConfigSources> kit();
  /// Sources over other directories, for the running system and board.
  static ConfigSources forDirectories(std::filesystem::path model_dir,
                                      std::filesystem::path calibration_dir);
};

/// The constructor's arguments, with the defaults of a direct construction.
struct ConfigManagerArgs {
  std::optional<CamId> cam_id;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> video_path;
  std::optional<std::string> ip_address;
  /// None stands for (144, 240).
  std::optional<Size2> infer_size;
  /// None stands for (400, 700), or (200, 350) with an ip_address, and lets
  /// the model file's "rectify_size" replace it.
  std::optional<Size2> rectify_size;
  /// None leaves the camera's frame size unset.
  std::optional<Size2> raw_size;
  bool check_serial = true;
  std::optional<CameraSource> camera_api;
  /// Further keyword settings: become the processing options.
  Kwargs kwargs;
};

class TAVIX_EXPORT ConfigManager {
 public:
  /// Builds the records for one sensor (see the file comment).
  /// \throws std::logic_error "Bad cam_id: <index>" for a camera index
  /// without a known serial number while check_serial holds, and
  /// "Bad serial number: <text>" for a serial number no attached sensor has.
  /// \throws std::runtime_error "RDK_X5 not support yet!" on that board.
  /// Scan errors and the remote reader's errors pass through. When no
  /// calibration is found it prints "Sensor config fail!" in bold yellow and
  /// succeeds with config_ready false.
  explicit ConfigManager(ConfigManagerArgs args = {},
                         std::shared_ptr<const ConfigSources> sources = ConfigSources::kit());

  /// A manager restored from stored records (runtime file, remote host):
  /// no scan, no calibration read, no defaults.
  static ConfigManager restored(Kwargs kwargs, InferConfig infer_config, SensorConfig sensor_config,
                                tavixInfer::MarkerConfig marker_config,
                                orvo::RectifyConfig rectify_config, bool config_ready);

  // The records, in the order the constructor sets them.
  Kwargs kwargs;
  InferConfig infer_config;
  SensorConfig sensor_config;
  tavixInfer::MarkerConfig marker_config;
  orvo::RectifyConfig rectify_config;
  bool config_ready = false;

  /// The connection type, identity and camera source for the given
  /// arguments, from this manager's inference record and the current
  /// serial-number map of its sources; the sensor type is set to Orvo.
  /// \throws as the constructor.
  SensorConfig initSensorConfig(const std::optional<CamId>& cam_id,
                                const std::optional<std::filesystem::path>& video_path,
                                const std::optional<std::string>& ip_address,
                                const std::optional<Size2>& raw_size, bool check_serial,
                                const std::optional<CameraSource>& camera_api) const;

  /// Reads a calibration file (`config_path` a file, or a directory holding
  /// a file named like the serial number; none: the working directory).
  /// Encrypted JSON under the calibration password, or YAML when the name
  /// ends in ".yaml". Prints "Read config from <path> success!" or
  /// " failed!" (a file that does not open, decrypt or parse, or has no
  /// "SensorType"), and returns whether it was applied. Nothing is applied
  /// unless all of it can be: a file whose contents do not fit the records
  /// leaves them unchanged, prints the failure line and throws.
  bool readConfigFromFile(const std::optional<std::filesystem::path>& config_path = std::nullopt);

  /// Reads the calibration from the sensor's flash through the sources'
  /// flash support. False without a message when both are none.
  bool readConfigFromFlash(std::optional<int> cam_id = std::nullopt,
                           const std::optional<std::string>& serial_number = std::nullopt);
  /// Writes the calibration to the sensor's flash.
  bool writeConfigToFlash(int cam_id);
  /// Takes the calibration over from a remote sensor host.
  /// \throws std::runtime_error on every failure.
  bool readConfigFromRemote(const std::string& serial_number, const std::string& ip_address);

  /// The file a calibration path stands for: an existing file as it is; in
  /// an existing directory, the entry named by the serial number when it
  /// exists. A serial number names an entry only when it is one safe path
  /// component (letters, digits, "-", "_", "."; not "." or "..").
  static std::optional<std::filesystem::path> extractConfig(
      const std::optional<std::filesystem::path>& config_path,
      const std::optional<std::string>& serial_number);

  /// Rescans the USB cameras and replaces the process-wide serial-number
  /// map (ConfigSources::kit()'s) whole. Returns the new map and the sensor cameras' indices.
  static std::pair<SerialNumberMap, std::vector<int>> flushSerialNumber();
  /// The current process-wide map (empty before the first refresh). Safe to
  /// call while another thread refreshes it: each caller sees one whole map.
  static std::shared_ptr<const SerialNumberMap> serial_number_map();
  /// The key of the first map entry whose camera index is `cam_id`; none
  /// when no entry has it (or the entry is a sensor without serial number).
  static SerialKey camidToSerial(int cam_id);

  /// The rectifier's parameters: "src_grid" (the calibration grid scaled to
  /// the camera's frame size), "img_sz" and "pad" (the margins at the
  /// rectified size). Changes no record; every call builds new arrays.
  /// \throws std::invalid_argument for a frame width without a height.
  RectifyParams calc_rectify_params() const;

  const ConfigSources& sources() const { return *sources_; }

  /// The class under which a manager is stored.
  static utils::ClassName storedClass();
  /// The stored form (runtime files, replies of remote hosts): "kwargs",
  /// "infer_config", "sensor_config", "marker_config", "rectify_config" and
  /// "config_ready", each record in its own stored form. The class-wide
  /// serial-number map is not part of it.
  utils::Value toValue() const;
  /// A manager restored from its stored form: no scan, no calibration read,
  /// no defaults. Sensor types are looked up in the kit's enumeration.
  /// \throws std::invalid_argument for a value that is no ConfigManager
  /// record, or a record of the wrong kind in it.
  static ConfigManager fromValue(const utils::Value& stored);

 private:
  ConfigManager(std::shared_ptr<const ConfigSources> sources, Kwargs kwargs,
                InferConfig infer_config, SensorConfig sensor_config,
                tavixInfer::MarkerConfig marker_config, orvo::RectifyConfig rectify_config);
  std::optional<bool> applyModelFile(bool use_default_rectify_size);
  bool applyCalibration(const std::filesystem::path& path, const utils::Value& document);

  std::shared_ptr<const ConfigSources> sources_;
};

/// The classes under which the marker layout and the rectification record
/// travel inside a stored manager.
TAVIX_EXPORT utils::ClassName markerConfigClass();
TAVIX_EXPORT utils::ClassName rectifyConfigClass();

/// Lets the pickle reader restore stored managers: the kit's enumerations
/// and the five record classes. Idempotent.
TAVIX_EXPORT void allowPickledConfigClasses();

/// The bold yellow "Sensor config fail!" line.
TAVIX_EXPORT std::string sensorConfigFailLine();

}  // namespace tavixsdk::tavixInterface
