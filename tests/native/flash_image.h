#pragma once

// Builds sensor flash contents in the simulated bus: the device-information
// block, the four record directories and record versions behind them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "TavixRecords.h"
#include "tests/native/usbsim.h"

namespace tavixsdk::test {

/// The sensor camera's identity as the readers are built with it.
inline constexpr std::uint16_t kSensorVid = TAVIX_SENSOR_VID;
inline constexpr std::uint16_t kSensorPid = TAVIX_SENSOR_PID;

inline constexpr std::uint32_t kDeviceInfoAddress = 0xAE2F;

inline std::uint32_t directoryBase(RecordType kind) {
  switch (kind) {
    case SENSOR_TYPE:
      return 0x20000;
    case MARKER_CONFIG:
      return 0x20200;
    case RECTIFY_CONFIG:
      return 0x20400;
    case EXTRA_PARAM:
      return 0x20600;
  }
  return 0;
}

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

/// A marker layout with every field set; `x0` tells versions apart.
inline MarkerConfig sampleMarker(std::int32_t x0) {
  MarkerConfig m{};
  m.x0 = x0;
  m.y0 = 11;
  m.dx = 43;
  m.dy = 44;
  m.theta = 0.5f;
  m.ncol = 7;
  m.nrow = 12;
  m.width = 400;
  m.height = 700;
  m.lower_threshold = 30;
  m.min_area = 15;
  return m;
}

/// A rectification header with every field set.
inline RectifyConfig sampleRectifyHeader(std::int32_t rows, std::int32_t cols) {
  RectifyConfig r{};
  r.rot = 1.5f;
  r.trans_x = -2.0f;
  r.trans_y = 3.0f;
  r.scale = 1.25f;
  r.padding[0] = 1;
  r.padding[1] = 2;
  r.padding[2] = 3;
  r.padding[3] = 4;
  r.rows = rows;
  r.cols = cols;
  return r;
}

/// The stored form of a sensor-type record: the name, a NUL, erased bytes.
inline std::vector<std::uint8_t> sensorTypeRecord(const std::string& name) {
  std::vector<std::uint8_t> out(TAVIX_SENSOR_TYPE_SIZE, 0xFF);
  std::memcpy(out.data(), name.data(), std::min(name.size(), out.size()));
  if (name.size() < out.size()) out[name.size()] = 0;
  return out;
}

/// The stored form of a rectification record: the 48-byte header (its
/// pointer slot filled with garbage, as it means nothing in the flash), then
/// the grid points in order.
inline std::vector<std::uint8_t> rectifyRecord(RectifyConfig header,
                                               const std::vector<std::int32_t>& grid) {
  std::vector<std::uint8_t> out(TAVIX_RECTIFY_HEADER_SIZE + grid.size() * 4);
  std::memcpy(out.data(), &header, 40);
  std::memset(out.data() + 40, 0xA5, 8);
  if (!grid.empty()) std::memcpy(out.data() + 48, grid.data(), grid.size() * 4);
  return out;
}

inline std::vector<std::uint8_t> extraParamsRecord(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

/// The flash of one simulated sensor camera.
class FlashImage {
 public:
  explicit FlashImage(int device) : device_(device) {}

  int device() const { return device_; }

  /// Writes the 24-byte device-information block.
  void deviceInfo(const std::string& product = "TV", const std::string& serial = "123456") {
    std::array<std::uint8_t, 24> block{};
    std::memcpy(block.data(), product.data(), std::min<std::size_t>(product.size(), 2));
    std::memcpy(block.data() + 2, serial.data(), std::min<std::size_t>(serial.size(), 6));
    usbsim::writeFlash(device_, kDeviceInfoAddress, block);
  }

  /// Writes directory entry `index` of `kind` as is.
  void entry(RecordType kind, int index, std::uint32_t seq, std::uint32_t data_addr) const {
    std::array<std::uint8_t, 8> raw{};
    std::memcpy(raw.data(), &seq, 4);
    std::memcpy(raw.data() + 4, &data_addr, 4);
    usbsim::writeFlash(device_, directoryBase(kind) + 8 * static_cast<std::uint32_t>(index), raw);
  }

  /// Appends a version of a record: its data at a fresh address and the next
  /// free directory entry naming it with `seq`. Returns the data address.
  std::uint32_t add(RecordType kind, std::uint32_t seq, std::span<const std::uint8_t> data) {
    const std::uint32_t address = next_address_;
    next_address_ += 0x1000;
    usbsim::writeFlash(device_, address, data);
    entry(kind, used_[kind]++, seq, address);
    return address;
  }

 private:
  int device_;
  std::uint32_t next_address_ = 0x30000;
  std::map<RecordType, int> used_;
};

/// Adds a sensor camera to the bus and answers its device-information read.
inline FlashImage addSensor(const std::string& serial) {
  FlashImage image(usbsim::addDevice(kSensorVid, kSensorPid, serial));
  image.deviceInfo();
  return image;
}

}  // namespace tavixsdk::test
