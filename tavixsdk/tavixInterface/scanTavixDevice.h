#pragma once

// USB camera discovery: which attached cameras are sensor cameras, with their
// serial numbers and camera indices (the number under which the capture
// back-ends open a camera).
//
// The platform's device database sits behind a small interface, so the scan
// itself is the same code everywhere and tests feed it fake devices: on Linux
// a DeviceEnumerator over udev's "video4linux" devices, on Windows a
// CameraQuery over WMI and the camera-index library.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::tavixInterface {

/// A serial-number key. A device that reports no serial number has no key
/// (nullopt), which is distinct from every text and prints as None.
using SerialKey = std::optional<std::string>;

/// An insertion-ordered map from serial-number key to camera index. Setting
/// an existing key replaces its index in place.
class TAVIX_EXPORT SerialNumberMap {
 public:
  using Entry = std::pair<SerialKey, int>;

  SerialNumberMap() = default;
  SerialNumberMap(std::initializer_list<Entry> entries);

  void set(const SerialKey& key, int camera_index);
  bool contains(const SerialKey& key) const;
  /// The index stored under `key`, if any.
  std::optional<int> find(const SerialKey& key) const;
  /// The key of the first entry (in map order) whose index is `camera_index`.
  std::optional<SerialKey> keyOf(int camera_index) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  /// The indices in map order.
  std::vector<int> values() const;

  /// The text form: {'AB12CD': 0, None: 3}; an empty map is {}.
  std::string repr() const;

  friend bool operator==(const SerialNumberMap&, const SerialNumberMap&) = default;

 private:
  std::vector<Entry> entries_;
};

/// What a scan returns. `non_tavix_devices` is the Linux form's map of
/// capture devices that are not sensor cameras; the Windows form has none.
struct ScanResult {
  SerialNumberMap tavix_devices;
  std::vector<int> cam_ids;
  std::optional<SerialNumberMap> non_tavix_devices;
};

/// The (vendor, product) identifier pairs that mark a sensor camera, four
/// hexadecimal digits each, compared as text (letter case counts).
TAVIX_EXPORT const std::vector<std::pair<std::string, std::string>>& tavix_id_lookup_table();

/// One udev device of subsystem "video4linux": its node path and properties.
struct VideoDevice {
  std::optional<std::string> devnode;
  std::map<std::string, std::string> properties;
};

/// The Linux device database: the "video4linux" devices in udev's
/// enumeration order.
class TAVIX_EXPORT DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator();
  /// \throws std::runtime_error when the database cannot be read.
  virtual std::vector<VideoDevice> videoDevices() = 0;
};

/// The enumerator over libudev. Linux only.
/// \throws std::runtime_error elsewhere.
TAVIX_EXPORT std::shared_ptr<DeviceEnumerator> udevEnumerator();

/// The Windows device database: WMI queries and the camera-index library.
class TAVIX_EXPORT CameraQuery {
 public:
  virtual ~CameraQuery();
  /// The `DeviceID` of every result of the WQL query `wql`, in order.
  virtual std::vector<std::string> deviceIds(const std::string& wql) = 0;
  /// The camera-index library's index for a hardware identifier or a device
  /// instance identifier, returned unchanged.
  virtual int get_camera_id(const std::string& hwid) = 0;
};

/// WMI and the camera-index library (loaded from the "lib" directory beside
/// the data root). Windows only.
/// \throws std::runtime_error elsewhere, or when the library cannot be loaded.
TAVIX_EXPORT std::shared_ptr<CameraQuery> wmiCameraQuery();

/// Replaces the device database that scan_tavix_devices() reads with a Linux
/// form over `enumerator` (tests feed fake devices this way, on every
/// platform); an empty pointer restores the platform's own database.
/// Returns the previous override (empty when there was none).
TAVIX_EXPORT std::shared_ptr<DeviceEnumerator> setDeviceEnumerator(
    std::shared_ptr<DeviceEnumerator> enumerator);

/// Scans the attached cameras with the platform's form (or the override of
/// setDeviceEnumerator) and prints "Found Tavix devices: " and the map.
/// Reads TAVIX_AUTO_SERIAL (a yes/no word, "0" when unset) on every call.
/// \throws std::invalid_argument "invalid truth value '<word>'" for another
/// TAVIX_AUTO_SERIAL word, before anything is enumerated; errors of the
/// device database pass through. A failing scan prints nothing.
TAVIX_EXPORT ScanResult scan_tavix_devices();

/// The Linux form over `devices`.
TAVIX_EXPORT ScanResult scan_tavix_devices(DeviceEnumerator& devices);

/// The Windows form over `query`.
TAVIX_EXPORT ScanResult scan_tavix_devices(CameraQuery& query);

/// A serial-number map replaced whole, never written in place: a reader
/// holding a map keeps it intact while another thread refreshes. Each set of
/// configuration sources has its own (ConfigSources::serial_numbers); the
/// installation's is the process-wide map of ConfigManager's class-wide
/// functions.
class TAVIX_EXPORT SerialNumberStore {
 public:
  /// The current map (empty before the first refresh).
  std::shared_ptr<const SerialNumberMap> current() const;
  void replace(SerialNumberMap map);
  /// Scans (scan_tavix_devices()) and replaces the map with what it found.
  /// A failing scan leaves the map as it was.
  ScanResult refresh();

 private:
  mutable std::mutex mutex_;  // guards map_
  std::shared_ptr<const SerialNumberMap> map_ = std::make_shared<const SerialNumberMap>();
};

}  // namespace tavixsdk::tavixInterface
