/*
 * Runs TavixFlashManager against two simulated native builds, a latest one that can read by serial
 * number and a legacy one that reads by camera index. Test sensors get records computed from a
 * small salt, so the expected result can be recomputed and two sensors cannot be confused. The
 * Compat reads try the latest build first and otherwise print a line, switch the manager to legacy
 * mode and read by index; the next Compat read or a writer switches it back. Because that mode
 * outlives the call, many tests check useLegacy() and activeLibrary() besides the values. The last
 * tests cover SharedFlash, which hands one manager to several threads in turn, and the
 * process-wide manager.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/flashRW.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/flash/flash_fixture.h"
#include "tests/native/flash_image.h"
#include "tests/native/usbsim.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::utils {
namespace {

namespace fs = std::filesystem;
using test::FlashImage;
using test::StdoutCapture;
namespace usbsim = test::usbsim;

// Marks on stdout that a Compat read gave up on the latest build; empty output is the tests' proof
// that it did not.
constexpr const char* kFallbackLine = "new flash read fail, fallback.\n";

// What the newest version of each record of sensor `salt` holds.
std::string typeFor(int salt) { return "GF" + std::to_string(220 + salt); }

// Salts 1 and 2 give samples 11 and 12, while the outdated records use salts 90 and 91, so a stale
// layout differs from every expected one.
MarkerConfig markerFor(int salt) { return test::sampleMarker(10 + salt); }

// The integer fields are expected as 64-bit integers and theta alone as a double.
FlashDict markerDictFor(int salt) {
  const MarkerConfig m = markerFor(salt);
  return {{"x0", std::int64_t{m.x0}},
          {"y0", std::int64_t{m.y0}},
          {"dx", std::int64_t{m.dx}},
          {"dy", std::int64_t{m.dy}},
          {"theta", static_cast<double>(m.theta)},
          {"ncol", std::int64_t{m.ncol}},
          {"nrow", std::int64_t{m.nrow}},
          {"width", std::int64_t{m.width}},
          {"height", std::int64_t{m.height}},
          {"lower_threshold", std::int64_t{m.lower_threshold}},
          {"min_area", std::int64_t{m.min_area}}};
}

RectifyConfig rectifyHeader(std::int32_t rows, std::int32_t cols, int salt) {
  RectifyConfig r{};
  r.rot = 0.5f * static_cast<float>(salt);
  r.trans_x = 2.0f;
  r.trans_y = -3.0f;
  r.scale = 1.25f;
  // Marks the first and last padding entries and leaves the middle ones zero, so a shifted or
  // shortened copy shows up as something other than {salt, 0, 0, 9}.
  r.padding[0] = salt;
  r.padding[3] = 9;
  r.rows = rows;
  r.cols = cols;
  return r;
}

// Fits a header of 12 rows and 7 columns: 12 * 7 * 2 = 168 integers. Salt 1 gives 1000 to 1167 and
// salt 2 gives 2000 to 2167, so each value tells its sensor and its position.
std::vector<std::int32_t> gridFor(int salt) {
  std::vector<std::int32_t> grid(12 * 7 * 2);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = salt * 1000 + static_cast<int>(i);
  return grid;
}

// Quarters and halves are exact in binary, so these floats can be compared for equality once
// widened to double.
std::vector<float> extrasFor(int salt) {
  return {0.25f * static_cast<float>(salt), 2.5f, 3.5f, 1.0f};
}

// A sensor whose flash holds several versions of every record; the newest
// is not the last one written.
FlashImage attachSensor(const std::string& serial, int salt) {
  // For type and marker the highest version lies in the middle (2, 7, 4 and 1, 9, 3), so taking
  // either the first or the last entry would deliver an outdated record. For the other two records
  // an older version comes first.
  FlashImage image = test::addSensor(serial);
  image.add(SENSOR_TYPE, 2, test::sensorTypeRecord("older"));
  image.add(SENSOR_TYPE, 7, test::sensorTypeRecord(typeFor(salt)));
  image.add(SENSOR_TYPE, 4, test::sensorTypeRecord("old"));
  image.add(MARKER_CONFIG, 1, test::bytesOf(markerFor(90)));
  image.add(MARKER_CONFIG, 9, test::bytesOf(markerFor(salt)));
  image.add(MARKER_CONFIG, 3, test::bytesOf(markerFor(91)));
  image.add(RECTIFY_CONFIG, 2, test::rectifyRecord(rectifyHeader(1, 1, 90), {5, 5}));
  image.add(RECTIFY_CONFIG, 6, test::rectifyRecord(rectifyHeader(12, 7, salt), gridFor(salt)));
  image.add(EXTRA_PARAM, 1, test::extraParamsRecord({9, 9, 9, 9}));
  image.add(EXTRA_PARAM, 2, test::extraParamsRecord(extrasFor(salt)));
  return image;
}

// The grid has to arrive as cols x rows x 2, so a header of 12 rows and 7 columns gives sizes 7,
// 12, 2. The numbers are then compared in stored order, which shows that only the shape was
// reinterpreted. The matrix views the reader's buffer, so call this before another rectification
// read overwrites it.
void expectRectifyOf(const RectifyFlashDict& dict, int salt) {
  EXPECT_EQ(dict.rot, 0.5 * salt);
  EXPECT_EQ(dict.trans_x, 2.0);
  EXPECT_EQ(dict.trans_y, -3.0);
  EXPECT_EQ(dict.scale, 1.25);
  EXPECT_EQ(dict.padding, (std::vector<std::int64_t>{salt, 0, 0, 9}));
  ASSERT_EQ(dict.base_grid.dims, 3);
  EXPECT_EQ(dict.base_grid.size[0], 7);
  EXPECT_EQ(dict.base_grid.size[1], 12);
  EXPECT_EQ(dict.base_grid.size[2], 2);
  const auto grid = gridFor(salt);
  const auto* values = reinterpret_cast<const std::int32_t*>(dict.base_grid.data);
  EXPECT_EQ(std::vector<std::int32_t>(values, values + grid.size()), grid);
}

// Iterators do not convert to double, so the braces choose the range constructor, which widens
// element by element.
std::vector<double> widened(const std::vector<float>& values) {
  return {values.begin(), values.end()};
}

// The machine name is the host's own, because the library file really gets loaded into this
// process.
FlashLibrarySite siteAt(const fs::path& root, std::string system = "linux") {
  return {root, std::move(system), MACHINE()};
}

// Where the library lies below its root. Tests that build a root of their own recreate this path
// so that the loader finds the copied file.
const fs::path kLibDir =
    fs::path(TAVIX_SIM_WRAPPER).parent_path().lexically_relative(TAVIX_FLASH_TEST_ROOT);

class FlashManager : public test::SimulatedBus {
 protected:
  // Every call loads anew, so a test starts in the latest mode whatever mode earlier managers
  // ended in.
  static TavixFlashManager make() { return TavixFlashManager(siteAt(TAVIX_FLASH_TEST_ROOT)); }
};

TEST_F(FlashManager, LoadsTheLatestBuildQuietly) {
  // Has to be in place before the constructor runs, since that is where a failed load prints its
  // line.
  StdoutCapture out;
  TavixFlashManager manager(siteAt(TAVIX_FLASH_TEST_ROOT));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(manager.activeLibrary(), fs::path(TAVIX_SIM_WRAPPER));
  EXPECT_FALSE(manager.useLegacy());
  EXPECT_EQ(manager.getLibVersion(), "TavixWrapper C Library v1.3.0");
}

TEST_F(FlashManager, WithoutALibraryEveryNativeCallFails) {
  test::TempDir empty;
  struct Case {
    FlashLibrarySite site;
    const char* line;
  };
  // The first two cases have a root without library files. The last two use the root that works
  // elsewhere, so the refusal comes from the platform name alone: an unknown machine, and a system
  // name whose capital letter makes it unknown.
  const Case cases[] = {
      {siteAt(empty.path()), "Failed to load flash reading function.\n"},
      {siteAt(empty.path(), "windows"), "Failed to load flash reading function.\n"},
      {{TAVIX_FLASH_TEST_ROOT, "linux", "riscv64"}, "Do not support linux-riscv64 platform\n"},
      {{TAVIX_FLASH_TEST_ROOT, "Linux", "x86_64"}, "Do not support Linux-x86_64 platform\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture out;
    TavixFlashManager manager(c.site);
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(manager.activeLibrary(), fs::path());
    EXPECT_THROW_MSG(manager.getLibVersion(), std::runtime_error,
                     "No flash reading library is loaded");
    EXPECT_THROW_MSG(manager.readMarkerConfigSn("S1"), std::runtime_error,
                     "No flash reading library is loaded");
    EXPECT_THROW_MSG(manager.saveExtraParams(0, {1.0}), std::runtime_error,
                     "No flash reading library is loaded");
    // Absent identifiers are answered before the library is needed.
    EXPECT_EQ(manager.readMarkerConfig(std::nullopt), std::nullopt);
  }
}

TEST_F(FlashManager, ABuildWithoutAnExpectedFunctionCannotBeUsed) {
  test::TempDir root;
  fs::create_directories(root.path() / kLibDir);
  // Puts the legacy build under the file name of the latest one. The file loads, but it lacks a
  // writer the manager binds, and the constructor throws instead of leaving a manager with some
  // functions absent.
  fs::copy_file(TAVIX_SIM_LEGACY, root.path() / kLibDir / "TavixWrapper.so");
  try {
    TavixFlashManager manager(siteAt(root.path()));
    ADD_FAILURE() << "construction succeeded";
  } catch (const std::runtime_error& e) {
    // Compares a part of the message only, enough to require that it names the missing function.
    EXPECT_NE(std::string(e.what()).find("undefined symbol: SaveMarkerConfig"), std::string::npos)
        << e.what();
  }
}

TEST_F(FlashManager, SerialReadersDeliverTheNewestVersionOfEachRecord) {
  attachSensor("S1", 1);
  auto manager = make();
  EXPECT_EQ(manager.getSensorTypeSn("S1"), typeFor(1));
  EXPECT_EQ(manager.readMarkerConfigSn("S1"), markerDictFor(1));
  const auto rectify = manager.readRectifyConfigSn("S1");
  ASSERT_TRUE(rectify.has_value());
  expectRectifyOf(*rectify, 1);
  // The count asked for sets the length: 4 gives all values, 2 the first two, and 0 an empty list,
  // which is a result and not nullopt.
  EXPECT_EQ(manager.readExtraParamsSn("S1", 4), widened(extrasFor(1)));
  EXPECT_EQ(manager.readExtraParamsSn("S1", 2), widened({0.25f, 2.5f}));
  EXPECT_EQ(manager.readExtraParamsSn("S1", 0), std::vector<double>{});
}

// The first sensor attached is device 0 and the second device 1. Marker numbers go up in steps of
// two from 121, so 121 means device 0 and 123 device 1. The number 122 between them is not
// translated and is looked up as device 122.
TEST_F(FlashManager, DeviceReadersAndTheMarkerNumberTranslation) {
  attachSensor("S1", 1);
  attachSensor("S2", 2);
  auto manager = make();
  EXPECT_EQ(manager.readMarkerConfig(0), markerDictFor(1));
  EXPECT_EQ(manager.readMarkerConfig(121), markerDictFor(1));
  EXPECT_EQ(manager.readMarkerConfig(123), markerDictFor(2));
  EXPECT_EQ(manager.getSensorType(1), typeFor(2));
  EXPECT_EQ(manager.readExtraParams(1), widened(extrasFor(2)));
  const auto rectify = manager.readRectifyConfig(0);
  ASSERT_TRUE(rectify.has_value());
  expectRectifyOf(*rectify, 1);
  // Only the marker reader translates: 121 is device 121 for the others.
  testing::internal::CaptureStderr();
  StdoutCapture out;
  EXPECT_EQ(manager.readMarkerConfig(122), std::nullopt);
  EXPECT_EQ(manager.readRectifyConfig(121), std::nullopt);
  EXPECT_EQ(manager.getSensorType(121), std::nullopt);
  EXPECT_EQ(manager.readExtraParams(121), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tavix Device #122 not found"), std::string::npos);
  EXPECT_NE(err.find("Tavix Device #121 not found"), std::string::npos);
  EXPECT_EQ(err.find("Tavix Device #0 not found"), std::string::npos);
}

TEST_F(FlashManager, AbsentIdentifiersAndRefusedReadsGiveNothing) {
  attachSensor("S1", 1);
  auto manager = make();
  // Clears the log so that the empty list of reads below speaks for these calls alone.
  usbsim::clearLog();
  StdoutCapture out;
  EXPECT_EQ(manager.readMarkerConfig(std::nullopt), std::nullopt);
  EXPECT_EQ(manager.readRectifyConfig(std::nullopt), std::nullopt);
  EXPECT_EQ(manager.getSensorType(std::nullopt), std::nullopt);
  EXPECT_EQ(manager.readExtraParams(std::nullopt), std::nullopt);
  EXPECT_EQ(manager.readMarkerConfigSn(std::nullopt), std::nullopt);
  EXPECT_EQ(manager.getSensorTypeSn(std::nullopt), std::nullopt);
  EXPECT_EQ(manager.readExtraParamsSn(std::nullopt, 4), std::nullopt);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(usbsim::reads().empty());

  // The reader answers false: nothing, whatever it wrote.
  testing::internal::CaptureStderr();
  // Serial numbers are matched with case: "s1" does not find the sensor "S1".
  EXPECT_EQ(manager.readMarkerConfigSn("s1"), std::nullopt);
  EXPECT_EQ(manager.readExtraParamsSn("S1", 51), std::nullopt);  // more than the reader stages
  testing::internal::GetCapturedStderr();

  // Counts that make no sense throw instead of giving nothing: a negative one is an invalid
  // argument, and 256 is out of range. Counts from 51 to 255 give nullopt.
  EXPECT_THROW_MSG(manager.readExtraParams(0, -1), std::invalid_argument,
                   "Array length must be >= 0, not -1");
  EXPECT_THROW(manager.readExtraParamsSn("S1", 256), std::out_of_range);
}

// The reader refuses counts past its limit without a word; the manager says
// why it gives nothing, and reads up to the limit as before.
TEST_F(FlashManager, ExtraParameterCountsPastTheReadersLimitSayWhy) {
  attachSensor("S1", 1);
  auto manager = make();
  std::vector<std::string> warnings;
  // Collects warnings in a local vector, so that their exact texts and order can be compared.
  const auto previous = utils::setWarningHandler(
      [&](utils::WarningCategory, const std::string& text, const std::source_location&) {
        warnings.push_back(text);
      });
  // The list is as long as the count asked for, although extrasFor() supplies only four numbers.
  EXPECT_EQ(manager.readExtraParamsSn("S1", 50).value_or(std::vector<double>{}).size(), 50u);
  EXPECT_EQ(manager.readExtraParams(0, 50).has_value(), true);
  EXPECT_EQ(warnings, std::vector<std::string>{});
  // 51 is the first count past the limit and 255 the last one that does not throw.
  for (std::int64_t n : {51, 128, 255}) {
    warnings.clear();
    EXPECT_EQ(manager.readExtraParamsSn("S1", n), std::nullopt) << n;
    EXPECT_EQ(manager.readExtraParams(0, n), std::nullopt) << n;
    const std::string why = "the flash reader reads at most 50 extra parameters, not " +
                            std::to_string(n) + "; nothing is read";
    EXPECT_EQ(warnings, (std::vector<std::string>{"readExtraParamsSn: " + why,
                                                  "readExtraParams: " + why}));
  }
  // The handler refers to the local vector, so the earlier one must be back before the test
  // returns. The checks above are all EXPECT, which do not return early and skip this line.
  utils::setWarningHandler(previous);
}

// The Compat reads fall back when the latest build gives nothing. An empty name is something, and
// a name that cannot be decoded throws straight to the caller, so neither may switch to the legacy
// build. In "GF\xff" the bad byte follows two letters, hence position 2.
TEST_F(FlashManager, EmptyNameIsAResultAndBadTextAnError) {
  FlashImage image = test::addSensor("S1");
  image.add(SENSOR_TYPE, 1, test::sensorTypeRecord(""));
  test::addSensor("S2").add(SENSOR_TYPE, 1, test::sensorTypeRecord("GF\xff"));
  auto manager = make();
  StdoutCapture out;
  EXPECT_EQ(manager.getSensorTypeCompat("S1", 0), "");
  EXPECT_THROW_MSG(manager.getSensorTypeCompat("S2", 1), std::invalid_argument,
                   "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  EXPECT_EQ(out.text(), "") << "neither falls back";
  EXPECT_FALSE(manager.useLegacy());
}

TEST_F(FlashManager, GridsViewTheReadersBuffer) {
  attachSensor("S1", 1);
  attachSensor("S2", 2);
  auto manager = make();
  const auto first = manager.readRectifyConfigSn("S1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->base_grid.at<std::int32_t>(0, 0, 0), 1000);
  const auto second = manager.readRectifyConfig(1);
  ASSERT_TRUE(second.has_value());
  // Both matrices point at the same memory, so the second read changes the first result: its first
  // value goes from 1000 to 2000. A caller that needs a grid beyond the next rectification read
  // has to clone it.
  EXPECT_EQ(first->base_grid.data, second->base_grid.data);
  EXPECT_EQ(first->base_grid.at<std::int32_t>(0, 0, 0), 2000);
}

TEST_F(FlashManager, CompatReadsUseTheSerialNumberFirst) {
  attachSensor("S1", 1);
  attachSensor("S2", 2);
  auto manager = make();
  StdoutCapture out;
  // The camera index points at the other sensor: it must not be used.
  EXPECT_EQ(manager.getSensorTypeCompat("S1", 1), typeFor(1));
  EXPECT_EQ(manager.readMarkerConfigCompat("S1", 1), markerDictFor(1));
  const auto rectify = manager.readRectifyConfigCompat("S1", 1);
  ASSERT_TRUE(rectify.has_value());
  expectRectifyOf(*rectify, 1);
  EXPECT_EQ(manager.readExtraParamsCompat("S1", 1, 4), widened(extrasFor(1)));
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(manager.useLegacy());
  EXPECT_EQ(manager.activeLibrary(), fs::path(TAVIX_SIM_WRAPPER));
}

// Covers both ways into the fallback: no serial number at all, and the serial number "S9", which
// no sensor has. Index 1 then selects the second sensor, so the values must be those of salt 2.
TEST_F(FlashManager, FallbackReadsByCameraIndexThroughTheLegacyBuild) {
  attachSensor("S1", 1);
  attachSensor("S2", 2);
  auto manager = make();
  struct Read {
    const char* name;
    std::function<void()> run;
  };
  const Read reads[] = {
      {"sensor type", [&] { EXPECT_EQ(manager.getSensorTypeCompat(std::nullopt, 1), typeFor(2)); }},
      {"marker", [&] { EXPECT_EQ(manager.readMarkerConfigCompat("S9", 1), markerDictFor(2)); }},
      {"rectify",
       [&] {
         const auto dict = manager.readRectifyConfigCompat(std::nullopt, 1);
         ASSERT_TRUE(dict.has_value());
         expectRectifyOf(*dict, 2);
       }},
      // The legacy build keeps no extra parameters: defaults, whatever the count.
      {"extra params",
       [&] {
         EXPECT_EQ(manager.readExtraParamsCompat(std::nullopt, 1, 6),
                   (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
       }},
  };
  // All reads share one manager, which is already in legacy mode from the second one on. That the
  // line is printed again shows that each read tries the latest build before it falls back.
  for (const auto& read : reads) {
    testing::internal::CaptureStderr();
    StdoutCapture out;
    read.run();
    testing::internal::GetCapturedStderr();
    // The failed attempt may print something first, so the comparison starts at the fallback line
    // and requires that nothing follows it. If the line is missing, find() gives npos and substr()
    // throws, which fails the test too.
    EXPECT_EQ(out.text().substr(out.text().find(kFallbackLine)), kFallbackLine) << read.name;
    EXPECT_TRUE(manager.useLegacy()) << read.name;
    EXPECT_EQ(manager.activeLibrary(), fs::path(TAVIX_SIM_LEGACY)) << read.name;
  }

  // Undecorated readers run on the legacy build, which has no serial readers.
  EXPECT_THROW(manager.readMarkerConfigSn("S1"), std::runtime_error);
  // The failed call leaves the mode alone; undecorated readers use whichever build is active.
  EXPECT_TRUE(manager.useLegacy());
  // The next compatible read starts from the latest build again.
  StdoutCapture out;
  EXPECT_EQ(manager.getSensorTypeCompat("S1", 1), typeFor(1));
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(manager.useLegacy());
  EXPECT_EQ(manager.activeLibrary(), fs::path(TAVIX_SIM_WRAPPER));
}

TEST_F(FlashManager, FallbackWithoutUsableCameraIndex) {
  auto manager = make();
  testing::internal::CaptureStderr();
  {
    StdoutCapture out;
    // Without an index there is nothing to read by, yet the switch to the legacy build has
    // happened by then.
    EXPECT_EQ(manager.readMarkerConfigCompat(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(out.text(), kFallbackLine);
    EXPECT_TRUE(manager.useLegacy());
  }
  {
    // No camera at the index: the legacy build leaves the records as they
    // were. A zero marker record is not a layout, and a rectification record
    // without a grid cannot be converted.
    StdoutCapture out;
    EXPECT_EQ(manager.readMarkerConfigCompat(std::nullopt, 5), std::nullopt);
    // An untouched name buffer reads as an empty string, so this road gives a value where the
    // marker read gives nullopt.
    EXPECT_EQ(manager.getSensorTypeCompat(std::nullopt, 5), "");
    EXPECT_THROW_MSG(manager.readRectifyConfigCompat(std::nullopt, 5), std::runtime_error,
                     "NULL pointer access");
    EXPECT_TRUE(manager.useLegacy());
  }
  testing::internal::GetCapturedStderr();
}

// The rectification record claims 379 rows, and the type record is 128 letters without a
// terminating zero. The serial readers turn the refusal into nullopt. The Compat reads take that
// as a reason to fall back, and the legacy build leaves its buffers untouched: no grid pointer to
// convert, and an empty name.
TEST_F(FlashManager, CorruptedRecordsAreRefusedOnBothRoads) {
  FlashImage image = test::addSensor("S1");
  image.add(RECTIFY_CONFIG, 1, test::rectifyRecord(rectifyHeader(379, 1, 1), {}));
  image.add(SENSOR_TYPE, 1, std::vector<std::uint8_t>(128, 'A'));
  auto manager = make();
  StdoutCapture out;
  EXPECT_EQ(manager.readRectifyConfigSn("S1"), std::nullopt);
  EXPECT_EQ(manager.getSensorTypeSn("S1"), std::nullopt);
  // Falling back, the legacy build refuses them as well.
  EXPECT_THROW_MSG(manager.readRectifyConfigCompat("S1", 0), std::runtime_error,
                   "NULL pointer access");
  EXPECT_EQ(manager.getSensorTypeCompat("S1", 0), "");
  const std::string text = out.text();
  EXPECT_NE(text.find("Rectify record holds a bad grid size: rows 379, cols 1"), std::string::npos);
  EXPECT_NE(text.find("Sensor type record holds no terminated name"), std::string::npos);
}

// In each pair one side is zero, so the product of rows and columns is zero as well and a limit on
// the product alone would let it pass. Each side has to be checked by itself.
TEST_F(FlashManager, GridSidesNoBufferHoldsAreRefusedOnBothRoads) {
  for (const auto& [rows, cols] : {std::pair{INT32_MAX, 0}, {0, INT32_MAX}, {379, 0}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    usbsim::reset();
    FlashImage image = test::addSensor("S1");
    image.add(RECTIFY_CONFIG, 1, test::rectifyRecord(rectifyHeader(rows, cols, 1), {}));
    // A new manager per case, because the fallback read below leaves the old one in legacy mode.
    auto manager = make();
    StdoutCapture out;
    EXPECT_EQ(manager.readRectifyConfigSn("S1"), std::nullopt);
    EXPECT_THROW_MSG(manager.readRectifyConfigCompat("S1", 0), std::runtime_error,
                     "NULL pointer access");
    EXPECT_NE(out.text().find("Rectify record holds a bad grid size: rows " + std::to_string(rows) +
                              ", cols " + std::to_string(cols)),
              std::string::npos);
  }
}

TEST_F(FlashManager, LegacyReadersTranslateOnlyMarkerNumbers) {
  attachSensor("S1", 1);
  attachSensor("S2", 2);
  auto manager = make();
  testing::internal::CaptureStderr();
  // The number 123 is translated to device 1, so this and the plain index 1 on the next line reach
  // the same sensor. By the same steps, 125 becomes device 2.
  EXPECT_EQ(manager.readMarkerConfigLegacy(123), markerDictFor(2));
  EXPECT_EQ(manager.readMarkerConfigLegacy(1), markerDictFor(2));
  EXPECT_EQ(manager.readMarkerConfigLegacy(125), std::nullopt) << "device 2 is absent";
  // The type reader takes 121 as it stands, finds no such device and returns the untouched, empty
  // name.
  EXPECT_EQ(manager.getSensorTypeLegacy(121), "");
  EXPECT_THROW_MSG(manager.readRectifyConfigLegacy(121), std::runtime_error, "NULL pointer access");
  // The defaults depend on neither sensor nor count: device 7 does not exist and 2 values were
  // asked for, yet four come back. Only an absent device number gives nothing.
  EXPECT_EQ(manager.readExtraParamsLegacy(7, 2), (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(manager.readExtraParamsLegacy(std::nullopt), std::nullopt);
  testing::internal::GetCapturedStderr();
}

TEST_F(FlashManager, MissingLegacyBuildKeepsTheLatestWithLegacyDeclarations) {
  attachSensor("S1", 1);
  test::TempDir root;
  fs::create_directories(root.path() / kLibDir);
  // Installs the latest build alone, so a fallback finds no legacy file to load.
  fs::copy_file(TAVIX_SIM_WRAPPER, root.path() / kLibDir / "TavixWrapper.so");
  TavixFlashManager manager(siteAt(root.path()));
  {
    StdoutCapture out;
    // The legacy declarations drop the reader's result: the record comes back
    // as the latest build filled it.
    EXPECT_EQ(manager.readMarkerConfigCompat(std::nullopt, 0), markerDictFor(1));
    EXPECT_EQ(out.text(),
              std::string(kFallbackLine) + "Failed to load compat flash reading function.\n");
    EXPECT_TRUE(manager.useLegacy());
    // Legacy mode and legacy library are separate things: the mode is on while the active file is
    // still the latest build.
    EXPECT_EQ(manager.activeLibrary(), root.path() / kLibDir / "TavixWrapper.so");
    // Declared without a result, the device reader gives nothing.
    EXPECT_EQ(manager.readMarkerConfig(0), std::nullopt);
  }
  // A writer restores the latest declarations.
  EXPECT_FALSE(manager.saveExtraParams(0, {1.0}));
  EXPECT_FALSE(manager.useLegacy());
  // The same call gave nullopt above. Library and sensor are unchanged, so the restored
  // declarations make the difference.
  EXPECT_EQ(manager.readMarkerConfig(0), markerDictFor(1));
}

// The grid views memory that belongs to the native reader, so switching builds must not unload the
// library it came from. The two calls in between read only the sensor type and thus leave the grid
// buffer as it was. The final check goes through that memory after a switch in each direction.
TEST_F(FlashManager, GridsStayReadableAcrossSwitches) {
  attachSensor("S1", 1);
  auto manager = make();
  const auto dict = manager.readRectifyConfigSn("S1");
  ASSERT_TRUE(dict.has_value());
  StdoutCapture out;
  manager.getSensorTypeCompat(std::nullopt, 0);
  EXPECT_TRUE(manager.useLegacy());
  manager.getSensorTypeCompat("S1", 0);
  EXPECT_FALSE(manager.useLegacy());
  expectRectifyOf(*dict, 1);
}

TEST_F(FlashManager, WritersReportThatNothingWasStored) {
  FlashImage image = attachSensor("S1", 1);
  auto manager = make();
  // Snapshot of a 0x20000-byte stretch of the flash, compared after the writers have run. It is
  // taken before the log is cleared, so that it cannot count as one of their reads.
  const auto before = usbsim::readFlash(image.device(), 0x20000, 0x20000);
  usbsim::clearLog();
  RectifyFlashData rectify;
  // One row by two columns needs 1 * 2 * 2 = 4 grid values. Padding may be shorter than its four
  // entries.
  rectify.rows = 1;
  rectify.cols = 2;
  rectify.padding = {1, 2};
  rectify.base_grid = {1, 2, 3, 4};
  // A number with a fraction is accepted for an integer field, unlike NaN, which throws. Marker
  // fields may also be left out.
  EXPECT_FALSE(manager.saveMarkerConfig(0, {{"x0", 12.7}, {"dx", 43.0}}));
  EXPECT_FALSE(manager.saveRectifyConfig(0, rectify));
  EXPECT_FALSE(manager.setSensorType(0, "GF225"));
  EXPECT_FALSE(manager.saveExtraParams(0, {}));
  EXPECT_FALSE(manager.saveExtraParams(0, {1.0, 2.0, 3.0, 1.0}));
  // Without a device number nothing is called.
  EXPECT_FALSE(manager.saveRectifyConfig(std::nullopt, rectify));
  EXPECT_FALSE(manager.setSensorType(std::nullopt, "GF225"));
  EXPECT_FALSE(manager.saveExtraParams(std::nullopt, {1.0}));
  EXPECT_TRUE(usbsim::reads().empty());
  EXPECT_EQ(usbsim::readFlash(image.device(), 0x20000, 0x20000), before);
  EXPECT_EQ(manager.readMarkerConfigSn("S1"), markerDictFor(1));
}

// No sensor is attached, so these exceptions have to come from checking the arguments and not from
// a device.
TEST_F(FlashManager, WriterArgumentsAreCheckedBeforeAnyNativeCall) {
  auto manager = make();
  RectifyFlashData rectify;
  // One entry more than the record's four padding values.
  rectify.padding = {1, 2, 3, 4, 5};
  EXPECT_THROW(manager.saveRectifyConfig(0, rectify), std::invalid_argument);
  rectify.padding = {};
  rectify.rows = 2;
  rectify.cols = 2;
  // A 2 x 2 grid needs 2 * 2 * 2 = 8 values, so three do not fit its sides.
  rectify.base_grid = {1, 2, 3};
  EXPECT_THROW(manager.saveRectifyConfig(0, rectify), std::invalid_argument);
  // The grid is emptied as well, which leaves the negative side as the reason for the refusal.
  rectify.rows = -1;
  rectify.base_grid = {};
  EXPECT_THROW(manager.saveRectifyConfig(0, rectify), std::invalid_argument);
  // The other writers answer an absent device number with false; this one throws.
  EXPECT_THROW_MSG(manager.saveMarkerConfig(std::nullopt, {}), std::invalid_argument,
                   "saveMarkerConfig needs a device number");
  EXPECT_THROW(manager.saveMarkerConfig(0, {{"width", std::nan("")}}), std::invalid_argument);
  EXPECT_THROW(manager.saveExtraParams(0, std::vector<double>(256, 1.0)), std::out_of_range);
}

// The read without a serial number puts the manager in legacy mode. The writer then has to restore
// the latest build before it hands anything over, and the version text afterwards comes from that
// build. Its false result only says that nothing was stored.
TEST_F(FlashManager, WriterInLegacyModeSwitchesBackFirst) {
  attachSensor("S1", 1);
  auto manager = make();
  StdoutCapture out;
  manager.readExtraParamsCompat(std::nullopt, 0, 4);
  ASSERT_TRUE(manager.useLegacy());
  EXPECT_FALSE(manager.saveMarkerConfig(0, markerDictFor(3)));
  EXPECT_FALSE(manager.useLegacy());
  EXPECT_EQ(manager.getLibVersion(), "TavixWrapper C Library v1.3.0");
}

// Sensors share one USB device: the users of a shared manager take turns,
// and a manager that cannot be built leaves the lock free for the next try.
TEST_F(FlashManager, SharedFlashSessionsTakeTurns) {
  StdoutCapture quiet;
  TavixFlashManager manager = make();
  // A plain int is enough, because the function that counts runs while the session lock is held.
  int asked = 0;  // under the lock
  SharedFlash shared([&]() -> TavixFlashManager& {
    // The first request fails while the lock is held. If the exception did not release it, the
    // threads below would wait forever.
    if (++asked == 1) throw std::runtime_error("the reader is not there yet");
    return manager;
  });
  EXPECT_THROW_MSG(shared.session(), std::runtime_error, "the reader is not there yet");

  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Lives until the end of the loop body, so the count below is lowered again before the
        // next thread can get in.
        const auto session = shared.session();
        const int now = ++inside;
        // Raises the maximum to now unless it is already as high. A failed exchange reloads seen,
        // so the loop ends once this thread has stored its value or another has stored one at
        // least as large.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Offers the processor to the other threads while this one is counted as inside, which
        // makes an overlap likely to show if the lock did not hold.
        std::this_thread::yield();
        EXPECT_EQ(session->getLibVersion(), "TavixWrapper C Library v1.3.0");
        --inside;
      }
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(most.load(), 1);
  // One request that threw plus 4 * 50 from the threads makes 201: the manager is asked for anew
  // at every session and not remembered.
  EXPECT_EQ(asked, 1 + 4 * 50);
  // The session is a temporary that ends with this statement, which releases the process-wide lock
  // again.
  EXPECT_EQ(&*sharedFlash().session(), &tavix_flash_manager());
}

TEST_F(FlashManager, ProcessWideManagerLoadsFromTheDataRoot) {
  StdoutCapture out;
  TavixFlashManager& manager = tavix_flash_manager();
  EXPECT_EQ(&manager, &tavix_flash_manager());
  // Both paths are resolved first, because the data root may spell the same file differently, for
  // instance through a symbolic link.
  EXPECT_EQ(fs::canonical(manager.activeLibrary()), fs::canonical(TAVIX_SIM_WRAPPER));
  EXPECT_EQ(manager.getLibVersion(), "TavixWrapper C Library v1.3.0");
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace tavixsdk::utils
