/*
 * Finds the connected cameras and maps each serial key to a camera index. One scan filters video
 * devices by their properties, the other asks a CameraQuery for device ids; both read
 * TAVIX_AUTO_SERIAL at the start and end in finish, which prints and packs the result. The scan
 * without arguments uses the enumerator set through setDeviceEnumerator, or the platform's own
 * source when none is set. SerialNumberStore publishes a scan's map as a constant object replaced
 * as a whole under its mutex, so a reader keeps the map it took while a refresh goes on.
 */
#include "tavixsdk/tavixInterface/scanTavixDevice.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInterface {

namespace {

// A missing serial number and the serial "None" read the same here, though they are different keys
// in SerialNumberMap.
std::string keyText(const SerialKey& key) { return key ? *key : std::string("None"); }

// int() of the text after the node path's last "video": surrounding blanks,
// a sign and "_" between digits are accepted, like the scan always did.
int cameraIndexOf(const std::optional<std::string>& devnode) {
  if (!devnode) throw std::runtime_error("video device without a device node");
  const std::string& path = *devnode;
  const auto pos = path.rfind("video");
  // "/dev/video12" leaves "12". Without "video" the whole path is parsed, and a path such as
  // "/dev/cam" is then refused as no number.
  const std::string tail = pos == std::string::npos ? path : path.substr(pos + 5);
  const auto bad = [&]() -> std::invalid_argument {
    return std::invalid_argument("invalid literal for int() with base 10: " + utils::strRepr(tail));
  };
  const auto first = tail.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) throw bad();
  const auto last = tail.find_last_not_of(" \t\n\r\f\v");
  std::string_view body(tail.data() + first, last - first + 1);
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // With a digit required at both ends, the loop only has to refuse a doubled "_": "1_0" gives 10,
  // while "_10", "10_" and "1__0" throw.
  if (body.empty() || !std::isdigit(static_cast<unsigned char>(body.front())) ||
      !std::isdigit(static_cast<unsigned char>(body.back()))) {
    throw bad();
  }
  long long value = 0;
  char prev = '0';
  for (char c : body) {
    if (c == '_') {
      if (prev == '_') throw bad();
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      value = value * 10 + (c - '0');
      // Tested after every digit, so value is at most INT_MAX before the next multiplication and
      // cannot overflow long long.
      if (value > INT_MAX) throw std::out_of_range("camera index out of range: " + tail);
    } else {
      throw bad();
    }
    prev = c;
  }
  return static_cast<int>(negative ? -value : value);
}

// nullopt means the device lacks the property; one that is present but empty comes back as an
// empty string.
std::optional<std::string> property(const VideoDevice& device, const std::string& name) {
  const auto it = device.properties.find(name);
  if (it == device.properties.end()) return std::nullopt;
  return it->second;
}

bool readAutoSerial() {
  const char* word = std::getenv("TAVIX_AUTO_SERIAL");
  // Read anew for each scan, so a changed variable counts from the next one; an unset variable
  // counts as "0".
  return strtobool(word == nullptr ? "0" : word);
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The result has at least one piece, an empty one for empty text, so callers may take the first or
// last piece unchecked.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    // After the last separator pos is npos and the length becomes huge; substr cuts it to the rest
    // of the text.
    pieces.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return pieces;
}

ScanResult finish(SerialNumberMap tavix, std::optional<SerialNumberMap> others) {
  utils::printLine("Found Tavix devices: " + tavix.repr());
  ScanResult result;
  // The indices are copied out before the map is moved away on the next line.
  result.cam_ids = tavix.values();
  result.tavix_devices = std::move(tavix);
  result.non_tavix_devices = std::move(others);
  return result;
}

std::mutex& overrideMutex() {
  // Created on first use, so a call made during static initialisation finds the mutex ready;
  // overrideSlot does the same.
  static std::mutex m;
  return m;
}

std::shared_ptr<DeviceEnumerator>& overrideSlot() {
  static std::shared_ptr<DeviceEnumerator> slot;  // guarded by overrideMutex()
  return slot;
}

}  // namespace

SerialNumberMap::SerialNumberMap(std::initializer_list<Entry> entries) {
  for (const auto& [key, index] : entries) set(key, index);
}

// A known key keeps its place and takes the new index; a new one goes to the end. values() and
// repr() therefore follow the order of first insertion.
void SerialNumberMap::set(const SerialKey& key, int camera_index) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = camera_index;
      return;
    }
  }
  entries_.emplace_back(key, camera_index);
}

bool SerialNumberMap::contains(const SerialKey& key) const { return find(key).has_value(); }

std::optional<int> SerialNumberMap::find(const SerialKey& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return entry.second;
  }
  return std::nullopt;
}

// Two levels of optional: an empty outer one means no camera has this index, an empty inner one
// that the camera has no serial number. If several keys share the index, the first is returned.
std::optional<SerialKey> SerialNumberMap::keyOf(int camera_index) const {
  for (const auto& entry : entries_) {
    if (entry.second == camera_index) return entry.first;
  }
  return std::nullopt;
}

std::vector<int> SerialNumberMap::values() const {
  std::vector<int> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.second);
  return out;
}

std::string SerialNumberMap::repr() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ", ";
    // Only real serial numbers are quoted, so {'None': 0} and {None: 0} stay distinct in the log.
    out += entries_[i].first ? utils::strRepr(*entries_[i].first) : std::string("None");
    out += ": " + std::to_string(entries_[i].second);
  }
  return out + "}";
}

const std::vector<std::pair<std::string, std::string>>& tavix_id_lookup_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"a000", "b111"},
      {TAVIX_SENSOR_USB_VID, TAVIX_SENSOR_USB_PID},  // the sensor camera's own identifiers
      {"0BDA", "D561"},
  };
  return table;
}

DeviceEnumerator::~DeviceEnumerator() = default;
CameraQuery::~CameraQuery() = default;

// Hands back the previous enumerator so that a caller can restore it later; setting null returns
// the scan to the platform's own source.
std::shared_ptr<DeviceEnumerator> setDeviceEnumerator(
    std::shared_ptr<DeviceEnumerator> enumerator) {
  std::scoped_lock lock(overrideMutex());
  return std::exchange(overrideSlot(), std::move(enumerator));
}

ScanResult scan_tavix_devices() {
  std::shared_ptr<DeviceEnumerator> devices;
  {
    // The lock covers only copying the pointer. The copy keeps the enumerator alive through the
    // scan even if another thread replaces it meanwhile.
    std::scoped_lock lock(overrideMutex());
    devices = overrideSlot();
  }
  if (devices) return scan_tavix_devices(*devices);
#if defined(_WIN32)
  return scan_tavix_devices(*wmiCameraQuery());
#else
  return scan_tavix_devices(*udevEnumerator());
#endif
}

std::shared_ptr<const SerialNumberMap> SerialNumberStore::current() const {
  std::scoped_lock lock(mutex_);
  return map_;
}

void SerialNumberStore::replace(SerialNumberMap map) {
  // Built before the lock is taken, so readers in current() wait only for a pointer assignment.
  auto fresh = std::make_shared<const SerialNumberMap>(std::move(map));
  std::scoped_lock lock(mutex_);
  map_ = std::move(fresh);
}

ScanResult SerialNumberStore::refresh() {
  // When the scan throws, replace is not reached and the previous map stays in force.
  ScanResult scan = scan_tavix_devices();
  replace(scan.tavix_devices);
  return scan;
}

ScanResult scan_tavix_devices(DeviceEnumerator& devices) {
  const bool auto_serial = readAutoSerial();
  SerialNumberMap tavix;
  SerialNumberMap others;
  const auto& table = tavix_id_lookup_table();
  for (const VideoDevice& device : devices.videoDevices()) {
    // The text must match exactly; a device with further capabilities, or without the property, is
    // passed over.
    if (property(device, "ID_V4L_CAPABILITIES") != ":capture:") continue;
    const auto vendor = property(device, "ID_VENDOR_ID");
    const auto product = property(device, "ID_MODEL_ID");
    const SerialKey serial = property(device, "ID_SERIAL_SHORT");
    // An index that cannot be parsed throws out of the whole scan, so the caller gets no partial
    // result.
    const int camera_index = cameraIndexOf(device.devnode);
    // With neither id the device goes into neither map; with just one it can still count when
    // auto_serial is on.
    if (!vendor && !product) continue;
    if (!auto_serial) {
      const bool listed =
          vendor && product &&
          std::find(table.begin(), table.end(), std::pair(*vendor, *product)) != table.end();
      if (!listed) {
        others.set(serial, camera_index);
        continue;
      }
    }
    // Two cameras with serial "A" at indices 0 and 2 get the keys "A" and "A_2"; two without a
    // serial get None and "None_2". If "A_2" is taken, the key becomes "A_3", but the stored index
    // is still 2.
    SerialKey key = serial;
    // A second camera with the same serial number (or none) gets its index
    // appended. A serial number can itself look like such a key ("A_2"):
    // then the next free number is taken, so no camera is ever replaced.
    for (int n = camera_index; tavix.contains(key); ++n) {
      key = keyText(serial) + "_" + std::to_string(n);
    }
    tavix.set(key, camera_index);
  }
  return finish(std::move(tavix), std::move(others));
}

ScanResult scan_tavix_devices(CameraQuery& query) {
  const bool auto_serial = readAutoSerial();
  SerialNumberMap tavix;
  if (auto_serial) {
    std::vector<std::string> hwids;
    for (const auto& id :
         query.deviceIds("SELECT * FROM Win32_PnPEntity WHERE PNPClass = 'Camera'")) {
      const auto pieces = split(id, '\\');
      if (pieces.size() < 2)
        throw std::out_of_range("camera DeviceID without an instance part: " + id);
      const auto parts = split(pieces[1], '&');
      // "USB\VID_0BDA&PID_D561&MI_00\6" has the middle piece "VID_0BDA&PID_D561&MI_00", of which
      // the first two parts are kept: "VID_0BDA&PID_D561".
      std::string hwid = parts[0];
      if (parts.size() > 1) hwid += "&" + parts[1];
      hwids.push_back(std::move(hwid));
    }
    // Starts once all ids are split, so a malformed one throws before any camera index is asked
    // for.
    for (const auto& hwid : hwids) {
      const int index = query.get_camera_id(hwid);
      // The last four characters of "VID_0BDA&PID_D561" are the product id, so a camera at index 1
      // gets the key "D561_1".
      const std::string tail = hwid.size() > 4 ? hwid.substr(hwid.size() - 4) : hwid;
      tavix.set(tail + "_" + std::to_string(index), index);
    }
  } else {
    std::vector<std::string> ids;
    for (const auto& [vendor, product] : tavix_id_lookup_table()) {
      // The "%" on both sides matches the id pair anywhere in the DeviceID; "a000" and "b111" are
      // searched as "VID_A000&PID_B111".
      const auto found = query.deviceIds("SELECT * FROM Win32_USBHub WHERE DeviceID LIKE '%VID_" +
                                         upper(vendor) + "&PID_" + upper(product) + "%'");
      ids.insert(ids.end(), found.begin(), found.end());
    }
    for (const auto& id : ids) {
      // The last piece of the DeviceID serves both as the map key and as the text the camera index
      // is looked up by.
      const std::string instance = split(id, '\\').back();
      tavix.set(instance, query.get_camera_id(instance));
    }
  }
  // nullopt says this scan does not collect other cameras, unlike the empty map the property scan
  // returns when it found none.
  return finish(std::move(tavix), std::nullopt);
}

}  // namespace tavixsdk::tavixInterface
