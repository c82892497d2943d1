/*
 * Checks how the reader finds the newest version of a record through a directory of up to 64
 * eight-byte entries, each a sequence number followed by a data address. The tests lay out flash
 * in the simulated bus, call flash_read or flash_read_sn, and compare the result with the stored
 * value. Several also check the logged requests, since the number and order of reads show where
 * the scan stopped.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/native/sim_fixture.h"

namespace tavixsdk::test {
namespace {

// A sequence with all bits set is what an erased entry holds, and it ends the directory scan.
constexpr std::uint32_t kErased = 0xFFFFFFFFu;

class NewestRecord : public SimBus {};

// Directory entries given as (seq, value): each non-erased entry points at
// its own data block holding `value`; value 0 stands for data address 0.
struct Entry {
  std::uint32_t seq;
  std::uint32_t value;
};

struct LookupCase {
  const char* name;
  std::vector<Entry> entries;
  std::vector<int> unreadable;            // entry indices whose read fails
  std::optional<std::uint32_t> expected;  // value read, none for false
  // Entries visited, including the erased one that stops the scan: three used entries and a
  // terminator make 4.
  std::size_t directory_reads;
};

// Gives distinct values their own blocks above the directories: value 2 lands at 0x40200, value
// 1040 at 0x81000.
std::uint32_t dataAddress(std::uint32_t value) { return 0x40000 + value * 0x100; }

// Uses entry() rather than add(), so that erased entries and data address 0 can be written exactly
// as a case lists them.
void writeDirectory(const FlashImage& image, RecordType kind, const LookupCase& c) {
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const auto [seq, value] = c.entries[i];
    const std::uint32_t address = value == 0 ? 0 : dataAddress(value);
    image.entry(kind, static_cast<int>(i), seq, address);
    if (value != 0) usbsim::writeFlash(image.device(), address, bytesOf(value));
  }
  for (const int i : c.unreadable) {
    // Read faults are keyed by flash address, so index 1 of the marker directory fails at 0x20208.
    usbsim::faults(image.device()).failing_reads.insert(directoryBase(kind) + 8u * i);
  }
}

TEST_F(NewestRecord, LargestSequenceBeforeTheFirstErasedEntryWins) {
  std::vector<Entry> full;
  // Sequences run from 1 to 64 except at index 40, which holds 500. The winner thus sits
  // mid-directory with value 1040, and with no erased entry the scan must end at the 64th.
  for (std::uint32_t i = 0; i < 64; ++i) full.push_back({i == 40 ? 500u : i + 1, 1000 + i});
  // In the first case sequence 9 lies behind the erased entry and is not reached, so 7 wins with
  // value 2. An unreadable entry still counts as a read but cannot win. When the newest entry
  // names address 0 the lookup fails; it does not fall back to the older version.
  const LookupCase cases[] = {
      {"3 7 5 then erased", {{3, 1}, {7, 2}, {5, 3}, {kErased, 0}, {9, 4}}, {}, 2, 4},
      {"equal largest: first wins", {{4, 1}, {6, 2}, {6, 3}, {kErased, 0}}, {}, 2, 4},
      {"first entry erased", {{kErased, 0}, {9, 4}}, {}, std::nullopt, 1},
      {"all 64 used", full, {}, 1040, 64},
      {"unreadable entry skipped", {{2, 1}, {9, 2}, {5, 3}, {kErased, 0}}, {1}, 3, 4},
      {"sequence 0 never wins", {{0, 5}, {kErased, 0}}, {}, std::nullopt, 2},
      {"newest names address 0", {{2, 1}, {8, 0}, {kErased, 0}}, {}, std::nullopt, 3},
      {"sequence compared unsigned", {{0x7FFFFFFFu, 1}, {0x80000000u, 2}, {kErased, 0}}, {}, 2, 3},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not per case, so the previous case's camera and directory have to
    // be removed here.
    usbsim::reset();
    const FlashImage image = addSensor("S1");
    writeDirectory(image, MARKER_CONFIG, c);
    usbsim::clearLog();
    std::uint32_t got = 0xDEADBEEF;
    const bool ok = flash_read(0, reinterpret_cast<std::uint8_t*>(&got), 4, MARKER_CONFIG);
    ASSERT_EQ(ok, c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_EQ(got, *c.expected) << c.name;
    } else {
      EXPECT_EQ(got, 0xDEADBEEF) << c.name << ": data must stay untouched";
    }
    // Directory reads first, then the one data read on success.
    const auto& reads = usbsim::reads();
    // Must be an ASSERT, because the loop below indexes that many logged reads.
    ASSERT_EQ(reads.size(), c.directory_reads + (c.expected ? 1 : 0)) << c.name;
    for (std::size_t i = 0; i < c.directory_reads; ++i) {
      EXPECT_EQ(reads[i].address, directoryBase(MARKER_CONFIG) + 8 * i) << c.name;
      EXPECT_EQ(reads[i].requested, 8) << c.name;
    }
  }
}

TEST_F(NewestRecord, EachKindHasItsOwnDirectory) {
  FlashImage image = addSensor("S1");
  const RecordType kinds[] = {SENSOR_TYPE, MARKER_CONFIG, RECTIFY_CONFIG, EXTRA_PARAM};
  // The sequence is the same in the four directories, so a lookup in the wrong one would show up
  // as another kind's value; EXTRA_PARAM must give 103.
  for (std::uint32_t k = 0; k < 4; ++k) image.add(kinds[k], 1, bytesOf(100 + k));
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::uint32_t got = 0;
    EXPECT_TRUE(flash_read(0, reinterpret_cast<std::uint8_t*>(&got), 4, kinds[k]));
    EXPECT_EQ(got, 100 + k);
    EXPECT_TRUE(flash_read_sn("S1", reinterpret_cast<std::uint8_t*>(&got), 4, kinds[k]));
    EXPECT_EQ(got, 100 + k);
  }
}

TEST_F(NewestRecord, NoBufferOrNoKindMeansNoTraffic) {
  FlashImage image = addSensor("S1");
  // With a valid record in place, the refusals below can only come from the arguments.
  image.add(MARKER_CONFIG, 1, bytesOf(7u));
  std::uint32_t got = 0;
  EXPECT_FALSE(flash_read(0, nullptr, 4, MARKER_CONFIG));
  EXPECT_FALSE(flash_read_sn("S1", nullptr, 4, MARKER_CONFIG));
  EXPECT_FALSE(flash_read_sn(nullptr, reinterpret_cast<std::uint8_t*>(&got), 4, MARKER_CONFIG));
  EXPECT_FALSE(
      flash_read(0, reinterpret_cast<std::uint8_t*>(&got), 4, static_cast<RecordType>(0xA400)));
  EXPECT_TRUE(usbsim::reads().empty());
}

TEST_F(NewestRecord, FailedDataReadIsFalse) {
  FlashImage image = addSensor("S1");
  const std::uint32_t address = image.add(EXTRA_PARAM, 1, bytesOf(7u));
  // The directory stays readable, so the lookup finds the record and the fault strikes the data
  // read itself.
  usbsim::faults(image.device()).failing_reads.insert(address);
  std::uint32_t got = 0;
  EXPECT_FALSE(flash_read(0, reinterpret_cast<std::uint8_t*>(&got), 4, EXTRA_PARAM));
}

TEST_F(NewestRecord, UnreachableCameraFindsNothing) {
  std::uint32_t got = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(flash_read(0, reinterpret_cast<std::uint8_t*>(&got), 4, SENSOR_TYPE));
  const std::string err = testing::internal::GetCapturedStderr();
  // One message per directory entry tried.
  std::size_t lines = 0;
  for (std::size_t at = err.find("Tavix Device #0 not found\n"); at != std::string::npos;
       at = err.find("Tavix Device #0 not found\n", at + 1)) {
    ++lines;
  }
  // A failed entry read does not end the scan, so with no camera on the bus the full directory is
  // tried.
  EXPECT_EQ(lines, 64u);
}

}  // namespace
}  // namespace tavixsdk::test
