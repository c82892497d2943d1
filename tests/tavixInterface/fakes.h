#pragma once

// Fake device databases for the scan and the configuration manager.

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/tavixInterface/scanTavixDevice.h"

namespace tavixsdk::test {}

namespace tavixsdk::tavixInterface {

// Failure messages show maps as the scan prints them.
inline void PrintTo(const SerialNumberMap& map, std::ostream* out) { *out << map.repr(); }

namespace test {

// The tests name the shared test support test::..., which this namespace
// would hide wherever it is declared first.
using namespace ::tavixsdk::test;

/// A capture device as udev reports it; empty texts leave a property out.
inline VideoDevice captureDevice(int index, const std::string& vendor, const std::string& product,
                                 const std::string& serial,
                                 const std::string& capabilities = ":capture:") {
  VideoDevice device;
  device.devnode = "/dev/video" + std::to_string(index);
  if (!capabilities.empty()) device.properties["ID_V4L_CAPABILITIES"] = capabilities;
  if (!vendor.empty()) device.properties["ID_VENDOR_ID"] = vendor;
  if (!product.empty()) device.properties["ID_MODEL_ID"] = product;
  if (!serial.empty()) device.properties["ID_SERIAL_SHORT"] = serial;
  return device;
}

class FakeDevices final : public DeviceEnumerator {
 public:
  explicit FakeDevices(std::vector<VideoDevice> devices = {}) : devices_(std::move(devices)) {}
  std::vector<VideoDevice> videoDevices() override {
    ++calls;
    return devices_;
  }
  int calls = 0;

 private:
  std::vector<VideoDevice> devices_;
};

/// Installs fake devices as the scan's device database while it lives.
class DevicesGuard {
 public:
  explicit DevicesGuard(std::vector<VideoDevice> devices = {})
      : fake(std::make_shared<FakeDevices>(std::move(devices))),
        previous_(setDeviceEnumerator(fake)) {}
  ~DevicesGuard() { setDeviceEnumerator(previous_); }
  DevicesGuard(const DevicesGuard&) = delete;
  DevicesGuard& operator=(const DevicesGuard&) = delete;

  std::shared_ptr<FakeDevices> fake;

 private:
  std::shared_ptr<DeviceEnumerator> previous_;
};

}  // namespace test
}  // namespace tavixsdk::tavixInterface
