// The Linux device database: udev's "video4linux" devices.

#include <libudev.h>

#include <memory>
#include <stdexcept>

#include "tavixsdk/tavixInterface/scanTavixDevice.h"

namespace tavixsdk::tavixInterface {

namespace {

// One overload per libudev reference type. List entries have none: they belong to the enumeration
// or device they came from and must not be freed.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

class UdevEnumerator final : public DeviceEnumerator {
 public:
  std::vector<VideoDevice> videoDevices() override {
    // Declared first so it is destroyed last, after the enumeration and the devices made from it.
    // A fresh context per call also means nothing is cached between scans.
    UdevPtr context(udev_new());
    if (!context) throw std::runtime_error("Cannot open the udev device database");
    EnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) throw std::runtime_error("Cannot enumerate udev devices");
    // The filter has to be in place before the scan, which collects just the matching devices.
    // Both calls report errors as negative numbers.
    if (udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
      throw std::runtime_error("Cannot enumerate udev devices");
    }
    std::vector<VideoDevice> devices;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      DevicePtr device(
          udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
      // A device can vanish between the listing and this look-up.
      if (!device) continue;
      VideoDevice out;
      // A null node leaves devnode empty; assigning a null pointer to a std::string would be
      // undefined behaviour.
      if (const char* node = udev_device_get_devnode(device.get())) out.devnode = node;
      udev_list_entry* prop = nullptr;
      udev_list_entry_foreach(prop, udev_device_get_properties_list_entry(device.get())) {
        const char* value = udev_list_entry_get_value(prop);
        // A property without a value is kept with empty text, so a look-up can still tell it from
        // an absent one.
        out.properties.emplace(udev_list_entry_get_name(prop), value ? value : "");
      }
      devices.push_back(std::move(out));
    }
    return devices;
  }
};

}  // namespace

std::shared_ptr<DeviceEnumerator> udevEnumerator() { return std::make_shared<UdevEnumerator>(); }

std::shared_ptr<CameraQuery> wmiCameraQuery() {
  throw std::runtime_error("WMI camera discovery is only available on Windows");
}

}  // namespace tavixsdk::tavixInterface
