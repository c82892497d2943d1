#pragma once

// The flash readers' simulated USB bus (tests/native/usbsim) fed by the
// fuzzer: the input decides the devices on the bus (sensor cameras or not,
// their serial numbers, which USB steps fail) and answers every data request
// (an error, a short answer or a whole one, and its bytes), so the readers
// meet any sequence of answers a broken or hostile device could give.
// The structure is drawn from the input's end, the answers' bytes from its
// front (FuzzedDataProvider); once the input is spent every request fails.

#include <fuzzer/FuzzedDataProvider.h>
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/native/usbsim.h"

namespace tavixsdk::fuzz {

namespace usbsim = tavixsdk::test::usbsim;

class FuzzedBus {
 public:
  explicit FuzzedBus(FuzzedDataProvider& in) : in_(in) {
    usbsim::reset();
    usbsim::failInit(in_.ConsumeIntegralInRange(0, 31) == 0);
    usbsim::failDeviceList(in_.ConsumeIntegralInRange(0, 31) == 0);
    const int devices = in_.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < devices; ++i) {
      const bool sensor = in_.ConsumeIntegralInRange(0, 7) != 0;
      std::optional<std::string> serial;
      if (in_.ConsumeBool()) serial = in_.ConsumeRandomLengthString(12);
      const int index = usbsim::addDevice(sensor ? TAVIX_SENSOR_VID : 0x1234,
                                          sensor ? TAVIX_SENSOR_PID : 0x5678, serial);
      serials_.push_back(serial);
      usbsim::Faults& faults = usbsim::faults(index);
      faults.open_fails = in_.ConsumeIntegralInRange(0, 15) == 0;
      faults.claim_fails = in_.ConsumeIntegralInRange(0, 15) == 0;
      faults.attach_failures = in_.ConsumeIntegralInRange(0, 7);
      if (in_.ConsumeIntegralInRange(0, 7) == 0) {
        faults.opens_allowed = in_.ConsumeIntegralInRange(0, 70);
      }
      usbsim::answerFrom(index, [this](std::uint32_t, std::span<std::uint8_t> buffer) {
        return answer(buffer);
      });
    }
  }

  /// A device number to ask for: one past the bus and -1 included.
  long deviceNumber() {
    return in_.ConsumeIntegralInRange<long>(-1, static_cast<long>(serials_.size()));
  }

  /// A serial number to ask for: mostly one of the bus's, else any text.
  std::string serialNumber() {
    const auto pick = in_.ConsumeIntegralInRange<std::size_t>(0, serials_.size());
    if (pick < serials_.size() && serials_[pick]) return *serials_[pick];
    return in_.ConsumeRandomLengthString(12);
  }

  /// Whether the most recent data request was answered whole (a read that
  /// succeeds must have ended with one), and forgets it.
  bool lastAnswerWhole() {
    const bool whole = last_whole_;
    last_whole_ = false;
    return whole;
  }

  /// Every USB object given back, no request that broke the protocol.
  static void requireClean() {
    if (usbsim::liveObjects() != 0) __builtin_trap();
    if (usbsim::protocolErrors() != 0) __builtin_trap();
  }

 private:
  int answer(std::span<std::uint8_t> buffer) {
    const int kind = in_.remaining_bytes() == 0 ? 0 : in_.ConsumeIntegralInRange(0, 7);
    last_whole_ = false;
    if (kind == 0) {
      return in_.ConsumeBool() ? LIBUSB_ERROR_IO : LIBUSB_ERROR_TIMEOUT;
    }
    std::size_t n = buffer.size();
    if (kind == 1) n = in_.ConsumeIntegralInRange<std::size_t>(0, buffer.size());
    last_whole_ = n == buffer.size();
    const std::vector<std::uint8_t> bytes = in_.ConsumeBytes<std::uint8_t>(n);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    // Past the input's end the flash reads as erased.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(bytes.size()),
              buffer.begin() + static_cast<std::ptrdiff_t>(n), 0xFF);
    return static_cast<int>(n);
  }

  FuzzedDataProvider& in_;
  std::vector<std::optional<std::string>> serials_;
  bool last_whole_ = false;
};

}  // namespace tavixsdk::fuzz
