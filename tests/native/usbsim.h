#pragma once

// A simulated USB bus for the flash readers' test builds: it stands in for
// libusb-1.0 (the test builds link it instead of libusb) and answers the
// camera's extension-unit flash protocol from an in-memory flash image.
// Tests configure it and inspect what the reader did through these functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tavixsdk::test::usbsim {

/// One data request that reached a device.
struct DataRead {
  int device;
  std::uint32_t address;
  std::uint16_t requested;
  int returned;  ///< bytes delivered, or the libusb error code
};

/// Faults a device shows.
struct Faults {
  bool open_fails = false;
  std::optional<int> opens_allowed;  ///< later opens fail once this many succeeded
  bool claim_fails = false;
  int attach_failures = 0;                   ///< failed re-attach attempts per session
  std::set<std::uint32_t> failing_reads;     ///< data requests at these addresses fail
  std::set<std::uint32_t> failing_commands;  ///< command requests naming these addresses fail
  std::optional<int> short_read;             ///< at most this many bytes per data request
  std::map<std::uint32_t, int> short_read_at;  ///< data requests at these addresses: that many
};

/// Answers a device's data requests in place of its flash image: called with
/// the request's address and buffer, it fills a prefix of the buffer and
/// returns how many bytes it delivered (at most the buffer's size) or a libusb
/// error code. The readers' fuzz harness answers from the fuzzer's input.
using AnswerSource = std::function<int(std::uint32_t address, std::span<std::uint8_t> buffer)>;

/// Clears the bus, the counters and the library-wide failures.
void reset();

/// Adds a device to the end of the bus enumeration; returns its index. A
/// device without `serial` reports no serial-number string.
int addDevice(std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial);

/// Writes bytes into a device's flash (1 MiB, erased to 0xFF).
void writeFlash(int device, std::uint32_t address, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> readFlash(int device, std::uint32_t address, std::size_t length);

Faults& faults(int device);
void answerFrom(int device, AnswerSource source);
void failInit(bool fail);
void failDeviceList(bool fail);

/// Every data request since the last reset or clearLog, in order.
const std::vector<DataRead>& reads();
/// Serial-number string queries since the last reset or clearLog.
int serialQueries();
/// Pauses the reader asked for, in microseconds, in order.
const std::vector<unsigned>& pauses();
/// Re-attach attempts of the most recent session.
int lastAttachAttempts();
void clearLog();

/// Contexts, device lists and handles not yet given back.
int liveObjects();
/// Requests that broke the protocol (wrong request fields, a transfer on an
/// unclaimed interface, a handle closed while claimed).
int protocolErrors();
/// Whether the video driver holds the device's interface 0.
bool kernelDriverAttached(int device);

}  // namespace tavixsdk::test::usbsim
