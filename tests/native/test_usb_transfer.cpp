/*
 * Runs the two flash readers, TavixTac_SerialFlashRead by position and TavixTac_SerialFlashRead_SN
 * by serial number, against the simulated bus in usbsim. Each test adds devices, fills their flash
 * or sets faults, calls a reader, then compares the return value and bytes with what the bus
 * recorded: requests, pauses, live objects and the state of the kernel driver. Faults and logs
 * live in the bus, not in the test, so they carry over from one call to the next until they are
 * changed, cleared or reset. Loops over several cases therefore clear the log or rebuild the bus
 * before each case they measure.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/native/sim_fixture.h"
#include "tests/support/support.h"

namespace tavixsdk::test {
namespace {

using usbsim::Faults;

class UsbTransfer : public SimBus {};

TEST_F(UsbTransfer, ReadsBytesAtAddressesOnBothSidesOfSixteenBits) {
  const int dev = usbsim::addDevice(kSensorVid, kSensorPid, "A1");
  // Five bytes from 0x0AFFFE end at 0x0B0002, so that read also crosses a 64 KiB boundary.
  for (const std::uint32_t address : {0x0000u, 0x1234u, 0x0AFFFEu, 0x0B1234u}) {
    const std::uint8_t stored[5] = {1, 2, 3, 4, static_cast<std::uint8_t>(address)};
    usbsim::writeFlash(dev, address, stored);
    std::uint8_t got[5] = {};
    EXPECT_EQ(TavixTac_SerialFlashRead(0, address, got, sizeof got), 0) << address;
    EXPECT_EQ(0, std::memcmp(got, stored, sizeof got)) << address;
    // 0x1234 and 0x0B1234 share their low 16 bits and store the same five bytes, so comparing the
    // data alone would not notice a lost upper half. The logged address does.
    EXPECT_EQ(usbsim::reads().back().address, address);
  }
  EXPECT_TRUE(usbsim::kernelDriverAttached(dev));
}

// The wire carries a 16-bit length: a longer request is refused before any
// transfer instead of being cut modulo 65536.
TEST_F(UsbTransfer, LengthsAboveSixteenBitsAreRefusedBeforeAnyTransfer) {
  const int dev = usbsim::addDevice(kSensorVid, kSensorPid, "A1");
  // Larger than the longest length that travels, so 65535 bytes from 0x100 all come from written
  // flash and not from erased 0xFF.
  std::vector<std::uint8_t> stored(70000, 0x5A);
  usbsim::writeFlash(dev, 0x100, stored);
  struct Case {
    std::uint32_t length;
    bool travels;
  };
  // Cut to 16 bits, the three refused lengths would become 0, 1 and 65535, which are all requests
  // the device would answer. Length 0 is valid and still makes one data request.
  for (const Case c : {Case{0, true}, Case{3, true}, Case{65535, true}, Case{65536, false},
                       Case{65537, false}, Case{0xFFFFFFFFu, false}}) {
    std::vector<std::uint8_t> buf(70000, 0);
    usbsim::clearLog();
    EXPECT_EQ(TavixTac_SerialFlashRead(0, 0x100, buf.data(), c.length), c.travels ? 0 : -1)
        << c.length;
    if (!c.travels) {
      EXPECT_TRUE(usbsim::reads().empty()) << c.length;
      EXPECT_EQ(buf[0], 0) << c.length;
      continue;
    }
    ASSERT_EQ(usbsim::reads().size(), 1u);
    EXPECT_EQ(usbsim::reads()[0].requested, c.length);
    // The buffer starts as zeros, so the count of 0x5A is the number of bytes written. It exposes
    // a read that is too long as well as one that is too short.
    const auto filled = static_cast<std::size_t>(std::count(buf.begin(), buf.end(), 0x5A));
    EXPECT_EQ(filled, c.length);
  }
}

TEST_F(UsbTransfer, ShortAnswerFails) {
  const int dev = usbsim::addDevice(kSensorVid, kSensorPid, "A1");
  const std::uint8_t stored[4] = {9, 9, 9, 9};
  usbsim::writeFlash(dev, 0x40, stored);
  for (int answered : {0, 2, 3}) {
    usbsim::faults(dev).short_read = answered;
    std::uint8_t buf[4] = {7, 7, 7, 7};
    EXPECT_EQ(TavixTac_SerialFlashRead(0, 0x40, buf, 4), -1) << answered;
    EXPECT_TRUE(usbsim::kernelDriverAttached(dev));
  }
  // A limit equal to the requested length is a full answer, so the same read now succeeds with the
  // fault still set.
  usbsim::faults(dev).short_read = 4;
  std::uint8_t buf[4] = {};
  EXPECT_EQ(TavixTac_SerialFlashRead(0, 0x40, buf, 4), 0);
}

TEST_F(UsbTransfer, PositionCountsOnlySensorCamerasInBusOrder) {
  const int first = usbsim::addDevice(kSensorVid, kSensorPid, "S1");
  usbsim::addDevice(kSensorVid, kSensorPid + 1, "other product");
  usbsim::addDevice(kSensorVid + 1, kSensorPid, "other vendor");
  // This device has bus index 3 but reader position 1, because the two devices before it differ in
  // product or vendor.
  const int second = usbsim::addDevice(kSensorVid, kSensorPid, "S2");
  const std::uint8_t one = 1, two = 2;
  usbsim::writeFlash(first, 0x10, {&one, 1});
  usbsim::writeFlash(second, 0x10, {&two, 1});

  std::uint8_t got = 0;
  EXPECT_EQ(TavixTac_SerialFlashRead(0, 0x10, &got, 1), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(TavixTac_SerialFlashRead(1, 0x10, &got, 1), 0);
  EXPECT_EQ(got, 2);

  // 2 and 3 are valid bus indices here, so a reader that counted every device would find something
  // at them.
  for (const long absent : {2L, 3L, -1L}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(TavixTac_SerialFlashRead(absent, 0x10, &got, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavix Device #" + std::to_string(absent) + " not found\n");
  }
}

TEST_F(UsbTransfer, SerialNumberMatchesExactly) {
  const int unreadable = usbsim::addDevice(kSensorVid, kSensorPid, std::nullopt);
  const int locked = usbsim::addDevice(kSensorVid, kSensorPid, "AB12");
  const int plain = usbsim::addDevice(kSensorVid, kSensorPid, "AB12");
  usbsim::addDevice(kSensorVid + 1, kSensorPid, "ZZ");
  usbsim::faults(locked).open_fails = true;
  // One distinct byte per camera at the same address: the value read back tells which camera
  // answered.
  const std::uint8_t marks[] = {10, 20, 30};
  usbsim::writeFlash(unreadable, 0x10, {&marks[0], 1});
  usbsim::writeFlash(locked, 0x10, {&marks[1], 1});
  usbsim::writeFlash(plain, 0x10, {&marks[2], 1});

  std::uint8_t got = 0;
  // A camera that cannot be opened is passed over; the next one with the
  // same serial number is read.
  EXPECT_EQ(TavixTac_SerialFlashRead_SN("AB12", 0x10, &got, 1), 0);
  EXPECT_EQ(got, 30);
  // An empty serial number selects a camera without a readable one.
  EXPECT_EQ(TavixTac_SerialFlashRead_SN("", 0x10, &got, 1), 0);
  EXPECT_EQ(got, 10);

  // These differ from "AB12" by case, by a missing character and by an extra one. "ZZ" exists on
  // the bus, but under another vendor.
  for (const char* absent : {"ab12", "AB1", "AB123", "ZZ"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(TavixTac_SerialFlashRead_SN(absent, 0x10, &got, 1), -1) << absent;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Tavix Device ") + absent + " not found\n");
  }
}

TEST_F(UsbTransfer, FailuresReturnMinusOneAndGiveEverythingBack) {
  struct Case {
    const char* name;
    // Receives the index of the device just added. Faults that concern the whole library ignore
    // it.
    void (*arrange)(int dev);
    const char* stderr_text;
    // True when the session gets as far as a control transfer, which decides whether a pause is
    // expected.
    bool reached_requests;
  };
  const Case cases[] = {
      {"init", [](int) { usbsim::failInit(true); }, "", false},
      {"device list", [](int) { usbsim::failDeviceList(true); }, "", false},
      {"open", [](int dev) { usbsim::faults(dev).open_fails = true; }, "Failed to open device #0\n",
       false},
      {"claim", [](int dev) { usbsim::faults(dev).claim_fails = true; }, "", false},
      {"command", [](int dev) { usbsim::faults(dev).failing_commands.insert(0x20); }, "", true},
      {"data", [](int dev) { usbsim::faults(dev).failing_reads.insert(0x20); }, "", true},
  };
  for (const auto& c : cases) {
    // Failures of init and of the device list belong to the bus and would spoil the later cases,
    // so each case starts from an empty one.
    usbsim::reset();
    const int dev = usbsim::addDevice(kSensorVid, kSensorPid, "S1");
    c.arrange(dev);
    std::uint8_t buf[4] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(TavixTac_SerialFlashRead(0, 0x20, buf, 4), -1) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    // Context, device list and handle must be released on each failure path, however far the
    // session got.
    EXPECT_EQ(usbsim::liveObjects(), 0) << c.name;
    EXPECT_TRUE(usbsim::kernelDriverAttached(dev)) << c.name;
    // Only a session that reached the requests pauses before the next one.
    EXPECT_EQ(usbsim::pauses().empty(), !c.reached_requests) << c.name;
    if (c.reached_requests) {
      EXPECT_EQ(usbsim::pauses().back(), 100000u) << c.name;
    }
  }
}

TEST_F(UsbTransfer, SerialTwinReportsItsOwnMessages) {
  const int dev = usbsim::addDevice(kSensorVid, kSensorPid, "S1");
  std::uint8_t buf[1];
  testing::internal::CaptureStderr();
  EXPECT_EQ(TavixTac_SerialFlashRead_SN("S2", 0, buf, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavix Device S2 not found\n");
  // The camera opens for the serial check, then refuses the second open.
  usbsim::faults(dev).opens_allowed = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TavixTac_SerialFlashRead_SN("S1", 0, buf, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open device #S1\n");
  // A camera that cannot be opened at all is never a match.
  usbsim::faults(dev).open_fails = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TavixTac_SerialFlashRead_SN("S1", 0, buf, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavix Device S1 not found\n");
}

TEST_F(UsbTransfer, KernelDriverIsReattachedWithBoundedRetries) {
  const int dev = usbsim::addDevice(kSensorVid, kSensorPid, "S1");
  std::uint8_t buf[2];
  // The "count" line compared below is expected on stdout with debug output on.
  EnableDebug();
  struct Case {
    int failures;
    int attempts;
    const char* line;
  };
  // The printed count fits 5 minus the failed attempts: two failures give 3, six give -1. Six
  // attempts are the limit, so nine failures look the same as six. The read still returns 0 when
  // the driver stays detached, and the last case starts in that state.
  for (const Case c : {Case{0, 1, "count 5\n"}, Case{2, 3, "count 3\n"}, Case{6, 6, "count -1\n"},
                       Case{9, 6, "count -1\n"}}) {
    usbsim::faults(dev).attach_failures = c.failures;
    usbsim::clearLog();
    StdoutCapture out;
    EXPECT_EQ(TavixTac_SerialFlashRead(0, 0, buf, 2), 0) << c.failures;
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(usbsim::lastAttachAttempts(), c.attempts);
    // A zero-length pause between attempts, then the session pause.
    std::vector<unsigned> expected(static_cast<std::size_t>(c.attempts - 1), 0u);
    // With two failures and three attempts the list is {0, 0, 100000}.
    expected.push_back(100000u);
    EXPECT_EQ(usbsim::pauses(), expected);
  }
}

}  // namespace
}  // namespace tavixsdk::test
