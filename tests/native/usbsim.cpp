// The simulated bus behind the readers' test builds. It defines the libusb
// functions the readers call, with libusb's own declarations, and answers the
// flash protocol: a SET_CUR command block naming address and length on the
// extension unit's selector 0x0A, then a GET_CUR data request on selector 0x0B.

#include "tests/native/usbsim.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

// libusb.h only declares this type and the two below, so the simulation is free to define them.
// Device and handle carry just an index, which device() turns into the simulated state.
struct libusb_context {
  int unused = 0;
};

struct libusb_device {
  int index = 0;
};

struct libusb_device_handle {
  int index = 0;
};

namespace tavixsdk::test::usbsim {
namespace {

constexpr std::size_t kFlashSize = 1 << 20;
// Reported in the device descriptor and required back by the string query. It must not be 0, which
// in a USB descriptor means that there is no string.
constexpr std::uint8_t kSerialStringIndex = 3;

// State of one camera. The driver and claim flags outlive a handle, so what one session leaves
// behind is what the next one finds.
struct Device {
  // Device lists hand out pointers to this member, so the Device must not move. The bus keeps each
  // one behind a unique_ptr, and the vector can grow freely.
  libusb_device node;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::optional<std::string> serial;
  // Erased (0xFF) throughout; allocated by the first write, so buses built
  // many times over (the fuzz harnesses) stay cheap.
  std::vector<std::uint8_t> flash;
  Faults faults;
  AnswerSource answer;
  bool driver_attached = true;
  bool claimed = false;
  // Set by an accepted command request and consumed by the data request that follows. Empty means
  // that no command is pending.
  std::optional<std::uint32_t> command_address;
  std::uint16_t command_length = 0;
  // Refilled from the faults at each open, and counted down by each attach attempt that is made to
  // fail.
  int attach_failures_left = 0;
};

struct Bus {
  std::vector<std::unique_ptr<Device>> devices;
  bool init_fails = false;
  bool list_fails = false;
  std::vector<DataRead> reads;
  std::vector<unsigned> pauses;
  int serial_queries = 0;
  int attach_attempts = 0;
  // Raised by init, device list and open, lowered by their counterparts. 0 means that everything
  // was given back.
  int live = 0;
  int protocol_errors = 0;
};

Bus& bus() {
  static Bus instance;
  return instance;
}

// Bounds-checked lookup, which throws for an unknown index. The libusb functions use it too, so a
// handle kept across reset() would throw or reach a different device.
Device& device(int index) {
  auto& devices = bus().devices;
  if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
    throw std::out_of_range("no simulated device " + std::to_string(index));
  }
  return *devices[static_cast<std::size_t>(index)];
}

int commandRequest(Device& dev, const unsigned char* data, std::uint16_t length) {
  if (length != 8 || data == nullptr || data[0] != 0x02 || data[1] != 0xC2) {
    ++bus().protocol_errors;
    return LIBUSB_ERROR_PIPE;
  }
  // The low half of the address is in bytes 2 and 3, the high half in 6 and 7, and the length
  // between them in 4 and 5, all little-endian. Reading 5 bytes at 0x0B1234 gives 02 C2 34 12 05
  // 00 0B 00.
  const std::uint32_t address =
      data[2] | (data[3] << 8) | (std::uint32_t{data[6]} << 16) | (std::uint32_t{data[7]} << 24);
  if (dev.faults.failing_commands.contains(address)) return LIBUSB_ERROR_IO;
  dev.command_address = address;
  dev.command_length = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
  // A successful control transfer returns the number of bytes moved, here the whole block.
  return 8;
}

int dataRequest(Device& dev, int index, unsigned char* data, std::uint16_t length) {
  // The data request must ask for exactly the length its command named. A refused request is not
  // logged in reads, and the pending command stays.
  if (!dev.command_address || dev.command_length != length) {
    ++bus().protocol_errors;
    return LIBUSB_ERROR_PIPE;
  }
  const std::uint32_t address = *dev.command_address;
  // One command serves one data request, even one that fails below. A repeated read needs a new
  // command.
  dev.command_address.reset();
  int result = 0;
  if (dev.faults.failing_reads.contains(address)) {
    result = LIBUSB_ERROR_IO;
  } else if (dev.answer) {
    result = dev.answer(address, std::span<std::uint8_t>(data, length));
    // A longer result would claim bytes beyond the caller's buffer. Negative results pass through
    // as libusb error codes.
    if (result > static_cast<int>(length)) throw std::logic_error("answer longer than the request");
  } else {
    std::size_t n = length;
    // The general limit and the one for this address can both apply, and the smaller wins: 2 and 3
    // on a request of 4 deliver 2 bytes.
    if (dev.faults.short_read) n = std::min<std::size_t>(n, *dev.faults.short_read);
    if (const auto it = dev.faults.short_read_at.find(address); it != dev.faults.short_read_at.end()) {
      n = std::min<std::size_t>(n, static_cast<std::size_t>(it->second));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = std::size_t{address} + i;
      // Covers a flash that was never written, whose vector is empty, as well as addresses past
      // its end. Both read as erased.
      data[i] = at < dev.flash.size() ? dev.flash[at] : 0xFF;
    }
    result = static_cast<int>(n);
  }
  // Short and failing transfers are logged too, with the result the reader saw.
  bus().reads.push_back({index, address, length, result});
  return result;
}

}  // namespace

// Destroys the devices, so references from faults() and any open handle or device list must not be
// used afterwards.
void reset() { bus() = Bus{}; }

int addDevice(std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial) {
  auto dev = std::make_unique<Device>();
  // Taken before the push, so it equals the position the device is about to get.
  dev->node.index = static_cast<int>(bus().devices.size());
  dev->vendor = vendor;
  dev->product = product;
  dev->serial = std::move(serial);
  bus().devices.push_back(std::move(dev));
  return static_cast<int>(bus().devices.size()) - 1;
}

void writeFlash(int index, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  auto& flash = device(index).flash;
  // Summed as size_t so that a high address does not wrap in 32 bits. A write that ends exactly at
  // the end of the flash is accepted.
  if (std::size_t{address} + bytes.size() > kFlashSize) {
    throw std::out_of_range("write beyond the simulated flash");
  }
  if (flash.empty()) flash.assign(kFlashSize, 0xFF);
  std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
}

// Returns a copy taken directly from the image: faults, answer sources and the request log play no
// part.
std::vector<std::uint8_t> readFlash(int index, std::uint32_t address, std::size_t length) {
  const auto& flash = device(index).flash;
  if (std::size_t{address} + length > kFlashSize) {
    throw std::out_of_range("read beyond the simulated flash");
  }
  if (flash.empty()) return std::vector<std::uint8_t>(length, 0xFF);
  return {flash.begin() + address, flash.begin() + address + static_cast<std::ptrdiff_t>(length)};
}

// The reference gives access to the live settings, so changes last until reset(). The attach
// failures are only picked up at the next open.
Faults& faults(int index) { return device(index).faults; }
void answerFrom(int index, AnswerSource source) { device(index).answer = std::move(source); }
void failInit(bool fail) { bus().init_fails = fail; }
void failDeviceList(bool fail) { bus().list_fails = fail; }
const std::vector<DataRead>& reads() { return bus().reads; }
int serialQueries() { return bus().serial_queries; }
const std::vector<unsigned>& pauses() { return bus().pauses; }
int lastAttachAttempts() { return bus().attach_attempts; }

// Leaves devices, faults, live objects and protocol errors alone, so those two counters cover the
// whole time since reset().
void clearLog() {
  bus().reads.clear();
  bus().pauses.clear();
  bus().serial_queries = 0;
  bus().attach_attempts = 0;
}

int liveObjects() { return bus().live; }
int protocolErrors() { return bus().protocol_errors; }
bool kernelDriverAttached(int index) { return device(index).driver_attached; }

}  // namespace tavixsdk::test::usbsim

namespace sim = tavixsdk::test::usbsim;

// The pause between USB sessions is recorded, not slept.
extern "C" void tavix_pause_us(unsigned int microseconds) {
  sim::bus().pauses.push_back(microseconds);
}

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  if (sim::bus().init_fails) return LIBUSB_ERROR_OTHER;
  *ctx = new libusb_context;
  ++sim::bus().live;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  if (ctx == nullptr) return;
  delete ctx;
  --sim::bus().live;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  if (sim::bus().list_fails) return LIBUSB_ERROR_NO_MEM;
  auto& devices = sim::bus().devices;
  auto* out = new libusb_device*[devices.size() + 1];
  // Enumeration follows the order of addDevice(), which the readers' positions rely on.
  for (std::size_t i = 0; i < devices.size(); ++i) out[i] = &devices[i]->node;
  out[devices.size()] = nullptr;
  *list = out;
  ++sim::bus().live;
  return static_cast<ssize_t>(devices.size());
}

// Frees only the array. The devices belong to the bus, so the unreference flag has no effect.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) {
  if (list == nullptr) return;
  delete[] list;
  --sim::bus().live;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
  const auto& d = sim::device(dev->index);
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  // Index 0 tells the reader that the device has no serial-number string.
  desc->iSerialNumber = d.serial ? sim::kSerialStringIndex : 0;
  desc->bNumConfigurations = 1;
  return 0;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  auto& d = sim::device(dev->index);
  if (d.faults.open_fails) return LIBUSB_ERROR_ACCESS;
  // Counts down in the fault settings themselves: with 1, the first open succeeds and each later
  // one fails. Unset means no limit.
  if (d.faults.opens_allowed) {
    if (*d.faults.opens_allowed == 0) return LIBUSB_ERROR_ACCESS;
    --*d.faults.opens_allowed;
  }
  *handle = new libusb_device_handle{dev->index};
  d.attach_failures_left = d.faults.attach_failures;
  ++sim::bus().live;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (handle == nullptr) return;
  auto& d = sim::device(handle->index);
  // Closing without releasing the interface counts as a protocol error. The claim is still
  // dropped, so the next session does not inherit it.
  if (d.claimed) {
    ++sim::bus().protocol_errors;
    d.claimed = false;
  }
  delete handle;
  --sim::bus().live;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  const auto& d = sim::device(handle->index);
  // Counted before the checks, so refused queries are included.
  ++sim::bus().serial_queries;
  if (desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (!d.serial || desc_index != sim::kSerialStringIndex) return LIBUSB_ERROR_PIPE;
  if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // Leaves room for the terminator, which the returned length excludes: "AB12" with a length of 3
  // yields "AB" and returns 2.
  const int n = std::min<int>(static_cast<int>(d.serial->size()), length - 1);
  std::memcpy(data, d.serial->data(), static_cast<std::size_t>(n));
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
  if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
  return sim::device(handle->index).driver_attached ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  auto& d = sim::device(handle->index);
  if (interface_number != 0 || !d.driver_attached) return LIBUSB_ERROR_NOT_FOUND;
  d.driver_attached = false;
  return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  auto& d = sim::device(handle->index);
  ++sim::bus().attach_attempts;
  if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
  // Planned failures come before the state checks, so they use up attempts whatever state the
  // device is in.
  if (d.attach_failures_left > 0) {
    --d.attach_failures_left;
    return LIBUSB_ERROR_IO;
  }
  if (d.driver_attached) return LIBUSB_ERROR_BUSY;
  // The interface must be released before the driver can take it back.
  if (d.claimed) return LIBUSB_ERROR_BUSY;
  d.driver_attached = true;
  return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  auto& d = sim::device(handle->index);
  // A claim marks the start of a session, so the count covers only the attempts made after the
  // latest one, even if that claim fails.
  sim::bus().attach_attempts = 0;
  if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
  // The video driver holds the interface until it is detached.
  if (d.faults.claim_fails || d.driver_attached) return LIBUSB_ERROR_BUSY;
  d.claimed = true;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  auto& d = sim::device(handle->index);
  if (interface_number != 0 || !d.claimed) return LIBUSB_ERROR_NOT_FOUND;
  d.claimed = false;
  return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
  auto& d = sim::device(handle->index);
  // Checked before the request type, so a transfer on an unclaimed interface or with another
  // timeout never reaches the flash protocol.
  if (!d.claimed || timeout != 1000 || wIndex != 0x0400) {
    ++sim::bus().protocol_errors;
    return LIBUSB_ERROR_PIPE;
  }
  // The selector travels in the high byte of wValue: 0x0A for the command here, 0x0B for the data
  // below.
  if (request_type == 0x21 && bRequest == 0x01 && wValue == 0x0A00) {
    return sim::commandRequest(d, data, wLength);
  }
  if (request_type == 0xA1 && bRequest == 0x81 && wValue == 0x0B00) {
    return sim::dataRequest(d, handle->index, data, wLength);
  }
  ++sim::bus().protocol_errors;
  return LIBUSB_ERROR_PIPE;
}

}  // extern "C"
