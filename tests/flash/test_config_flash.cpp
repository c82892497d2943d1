/*
 * Stores calibration records in a simulated sensor's flash, has a ConfigManager read or write
 * them, and compares the return value, the exact stdout text and the manager's sensor,
 * rectification and marker configs. The fixture writes two sealed model files that differ in image
 * size, so the sensor type found in the flash can be seen to choose the model file. A sensor has
 * to be attached before the manager reads, since the reader finds it on the simulated bus. The
 * failing cases snapshot the three configs first and expect them unchanged, while the write tests
 * first fill the manager from the flash.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/detail/flashCalibration.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/pyjson.h"
#include "tests/flash/flash_fixture.h"
#include "tests/native/flash_image.h"
#include "tests/support/support.h"
#include "tests/tavixInterface/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

namespace fs = std::filesystem;
namespace kt = ::tavixsdk::test;  // the kit-wide test helpers
using kt::StdoutCapture;
using utils::Value;

// Goes to stdout once for a record that has to be read through the legacy reader, so the number of
// these lines tells how many records fell back.
constexpr const char* kFallback = "new flash read fail, fallback.\n";

// Seals the JSON text with the same password setting the tests' config sources need to open it.
// Prefix and camera parameters are alike in every model written here, so width and height are what
// tell two files apart.
void writeModel(const fs::path& path, int raw_w, int raw_h) {
  const Value preset = Value::dict({{"exposure", 156}});
  const Value doc =
      Value::dict({{"prefix", "ORV"},
                   {"raw_size", Value::dict({{"width", raw_w}, {"height", raw_h}})},
                   {"cam_params", Value::dict({{"linux", preset}, {"win", preset}})}});
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      << utils::sealEnvelope(utils::pyjson::dumps(doc), kitSetting("model_password"));
}

::RectifyConfig storedRectify() {
  ::RectifyConfig header{};
  // These floats are exact in binary, so the values widened to double can be compared with
  // EXPECT_EQ instead of a tolerance.
  header.rot = 0.5f;
  header.trans_x = 3.0f;
  header.trans_y = -4.0f;
  header.scale = 1.25f;
  // The other entries stay zero from the value initialization above, which is why readers are
  // expected to give {7, 0, 0, 0}.
  header.padding[0] = 7;
  // Two rows by one column of x, y pairs need 2 * 1 * 2 = 4 integers, which is the {10, 11, 12,
  // 13} stored with this header.
  header.rows = 2;
  header.cols = 1;
  return header;
}

// One sensor camera whose flash holds every record, or all but `missing`.
kt::FlashImage storeCalibration(const std::string& serial, const std::string& type_name,
                                std::optional<RecordType> missing = std::nullopt,
                                std::optional<std::vector<std::uint8_t>> marker = std::nullopt) {
  kt::FlashImage image = kt::addSensor(serial);
  // An empty optional compares unequal to every record type, so with the default argument all four
  // records are written.
  if (missing != EXTRA_PARAM) {
    // The first three numbers come back as the force factors and the fourth as the config version,
    // here 3.0.
    image.add(EXTRA_PARAM, 1, kt::extraParamsRecord({0.5f, 0.25f, 2.0f, 3.0f}));
  }
  if (missing != SENSOR_TYPE) image.add(SENSOR_TYPE, 1, kt::sensorTypeRecord(type_name));
  if (missing != RECTIFY_CONFIG) {
    image.add(RECTIFY_CONFIG, 1, kt::rectifyRecord(storedRectify(), {10, 11, 12, 13}));
  }
  if (missing != MARKER_CONFIG) {
    // A given marker replaces the raw bytes of the record, so a case can store bytes that form no
    // usable layout.
    image.add(MARKER_CONFIG, 1, marker.value_or(kt::bytesOf(kt::sampleMarker(21))));
  }
  return image;
}

// Gives each test a ConfigManager built on temporary model files and its own SensorFlash, with the
// bus reset before the manager exists.
class ConfigFlash : public kt::SimulatedBus {
 protected:
  void SetUp() override {
    kt::SimulatedBus::SetUp();
    writeModel(dir_.path() / "config" / "Orvo", 640, 480);
    writeModel(dir_.path() / "config" / "OrvoB", 1280, 720);
    auto sources = std::make_shared<ConfigSources>(
        ConfigSources::forDirectories(dir_.path() / "config", dir_.path() / "guiConfig"));
    // The temporary directory has no such entry, so these sources find no device tree whatever the
    // host machine has.
    sources->device_tree = dir_.path() / "no-device-tree";
    sources->flash = std::make_shared<detail::SensorFlash>();
    // Swallows what construction prints, so the captures in the tests hold only the text of the
    // calls they check.
    StdoutCapture quiet;
    manager_.emplace(ConfigManagerArgs{}, sources);
  }

  ConfigManager& manager() { return *manager_; }

  // A failing ASSERT in here leaves this helper but not the test that called it. The rectification
  // numbers are those of storedRectify().
  void expectFlashRecords(int marker_x0) {
    const auto& sensor = manager().sensor_config;
    ASSERT_TRUE(sensor.sensor_type.has_value());
    EXPECT_EQ(sensor.sensor_type->name(), "OrvoB");
    EXPECT_EQ(sensor.width, 1280);  // the model file of the flash's type was read
    const auto& rectify = manager().rectify_config;
    EXPECT_EQ(rectify.rot, 0.5);
    EXPECT_EQ(rectify.trans_x, 3);
    EXPECT_EQ(rectify.trans_y, -4);
    EXPECT_EQ(rectify.scale, 1.25);
    EXPECT_EQ(rectify.padding, (std::vector<int>{7, 0, 0, 0}));
    // The grid is laid out cols x rows, so 2 rows and 1 column become a matrix one row high and
    // two wide. Its second point is therefore at (0, 1) and holds the last stored pair, 12 and 13.
    ASSERT_EQ(rectify.base_grid.mat().size(), cv::Size(2, 1));
    EXPECT_EQ(rectify.base_grid.mat().at<cv::Vec2i>(0, 1), cv::Vec2i(12, 13));
    EXPECT_EQ(manager().marker_config.x0, marker_x0);
    EXPECT_TRUE(manager().marker_config.dx.is_int());
  }

 private:
  // Members are destroyed in reverse order, so the manager goes first and the directory with its
  // model files last.
  kt::TempDir dir_;
  test::DevicesGuard devices_;
  std::optional<ConfigManager> manager_;
};

// value() throws when no factors are set, so a missing list fails the test instead of passing as
// an empty one.
std::vector<double> factors(const SensorConfig& sensor) {
  std::vector<double> out;
  for (const Number& n : sensor.force_calibrate_param.value()) out.push_back(toDouble(n));
  return out;
}

TEST_F(ConfigFlash, SerialNumberReadsEveryRecordFromTheFlash) {
  storeCalibration("SN1", "OrvoB");
  StdoutCapture out;
  EXPECT_TRUE(manager().readConfigFromFlash(0, "SN1"));
  // Comparing the whole text also shows that no fallback line was printed.
  EXPECT_EQ(out.text(), "Read config from SN1: cam_id_0 success!\n");
  expectFlashRecords(21);
  EXPECT_EQ(factors(manager().sensor_config), (std::vector<double>{0.5, 0.25, 2.0}));
  const auto version = manager().sensor_config.config_version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(std::get<double>(*version), 3.0);
}

TEST_F(ConfigFlash, CameraIndexAloneReadsThroughTheLegacyReaderWithDefaultFactors) {
  storeCalibration("SN1", "OrvoB");
  StdoutCapture out;
  EXPECT_TRUE(manager().readConfigFromFlash(0));
  std::string expected;
  // Without a serial number, each of the four records is tried and falls back on its own.
  for (int i = 0; i < 4; ++i) expected += kFallback;
  // The factors are not in the flash the legacy reader reads: the line says
  // they are defaults instead of claiming a read.
  expected +=
      "Read config from None: cam_id_0 done: no extra parameters in the flash, defaults "
      "[1.0, 1.0, 1.0, 1.0] used!\n";
  EXPECT_EQ(out.text(), expected);
  expectFlashRecords(21);
  // The four defaults are split like a stored record: three factors of 1.0 and the config version
  // 1.0.
  EXPECT_EQ(factors(manager().sensor_config), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(std::get<double>(*manager().sensor_config.config_version()), 1.0);
}

// A read that fails at any record applies none: the records are read into
// copies and committed together (a failure at the marker record used to
// leave the flash's sensor type and rectification beside the old layout).
TEST_F(ConfigFlash, FailuresPrintTheFailedLineAndApplyNothing) {
  struct Case {
    const char* name;
    const char* type_name;
    std::optional<RecordType> missing;
    const char* cause;  // in the log
    std::optional<std::vector<std::uint8_t>> marker = std::nullopt;
  };
  ::MarkerConfig huge = kt::sampleMarker(21);
  // The other fields stay those of a usable layout, so the column count alone has to cause the
  // refusal.
  huge.ncol = 2147483647;
  const Case cases[] = {
      {"type names no model", "Quillon", std::nullopt, "SN1"},
      {"empty type name", "", std::nullopt, "SN1"},
      {"no rectification record", "OrvoB", RECTIFY_CONFIG, "SN1"},
      {"no marker record", "OrvoB", MARKER_CONFIG, "No marker record in the flash"},
      // Power lost between the directory entry and the data: all 0xFF.
      {"erased marker record", "OrvoB", std::nullopt, "must", std::vector<std::uint8_t>(44, 0xFF)},
      {"2^31-1 marker columns", "OrvoB", std::nullopt, "MarkerConfig ncol must lie in",
       kt::bytesOf(huge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the sensor of the previous case, which would otherwise still be attached under the
    // same serial number.
    kt::usbsim::reset();
    storeCalibration("SN1", c.type_name, c.missing, c.marker);
    // Copies, not references: a partly applied read would change a referenced object along with
    // its expectation.
    const SensorConfig sensor_before = manager().sensor_config;
    const orvo::RectifyConfig rectify_before = manager().rectify_config;
    const auto marker_before = manager().marker_config;
    kt::StderrCapture log;
    StdoutCapture out;
    EXPECT_FALSE(manager().readConfigFromFlash(0, "SN1"));
    const std::string text = out.text();
    // Fallback lines may come before the verdict, so the comparison starts at the last "Read
    // config".
    EXPECT_EQ(text.substr(text.rfind("Read config")), "Read config from SN1: cam_id_0 failed!\n");
    EXPECT_NE(log.text().find(c.cause), std::string::npos) << log.text();
    EXPECT_EQ(manager().sensor_config, sensor_before);
    EXPECT_TRUE(manager().rectify_config.toDict() == rectify_before.toDict());
    EXPECT_EQ(manager().marker_config, marker_before);
  }
}

// The flash manager comes with the sources: one without a reader fails the
// read that the kit's manager serves, so the process-wide one was not asked.
TEST_F(ConfigFlash, TheSourcesFlashManagerIsTheOneRead) {
  storeCalibration("SN1", "OrvoB");
  kt::TempDir empty;
  std::optional<utils::TavixFlashManager> readerless;
  {
    StdoutCapture quiet;  // its failed load
    // The directory is empty, so this manager ends up with no library. The sensor itself is
    // readable, which leaves the missing reader as the reason for the failure below.
    readerless.emplace(utils::FlashLibrarySite{empty.path(), SYSTEM(), MACHINE()});
  }
  // A copy of the sources, so replacing its flash leaves the fixture's manager with its own
  // reader.
  auto sources = std::make_shared<ConfigSources>(manager().sources());
  sources->flash = std::make_shared<detail::SensorFlash>(std::make_shared<utils::SharedFlash>(
      [&]() -> utils::TavixFlashManager& { return *readerless; }));
  std::optional<ConfigManager> other;
  {
    StdoutCapture quiet;
    other.emplace(ConfigManagerArgs{}, sources);
  }
  kt::StderrCapture log;
  StdoutCapture out;
  EXPECT_FALSE(other->readConfigFromFlash(0, "SN1"));
  EXPECT_EQ(out.text(), "Read config from SN1: cam_id_0 failed!\n");
  EXPECT_NE(log.text().find("No flash reading library is loaded"), std::string::npos) << log.text();
  // Has to come before the next call, which does read from the bus.
  EXPECT_TRUE(kt::usbsim::reads().empty());
  EXPECT_TRUE(manager().readConfigFromFlash(0, "SN1"));
  EXPECT_THROW(detail::SensorFlash(nullptr), std::invalid_argument);
}

TEST_F(ConfigFlash, WithoutAnyIdentifierNothingIsRead) {
  StdoutCapture out;
  // With neither camera index nor serial number the result is false without even the "failed!"
  // line.
  EXPECT_FALSE(manager().readConfigFromFlash());
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(kt::usbsim::reads().empty());
}

TEST_F(ConfigFlash, WriteThatStoresNothingIsReportedAsFailed) {
  storeCalibration("SN1", "OrvoB");
  {
    StdoutCapture quiet;
    // Fills all four records first; the write would otherwise stop at a value that is not set.
    ASSERT_TRUE(manager().readConfigFromFlash(0, "SN1"));
  }
  StdoutCapture out;
  EXPECT_FALSE(manager().writeConfigToFlash(0));
  EXPECT_EQ(out.text(),
            "write flash error: the flash did not store the marker layout, rectification record, "
            "sensor type and extra parameters\n");
}

TEST_F(ConfigFlash, WriteErrorsStopTheSequence) {
  storeCalibration("SN1", "OrvoB");
  {
    StdoutCapture quiet;
    ASSERT_TRUE(manager().readConfigFromFlash(0, "SN1"));
  }
  struct Case {
    const char* name;
    // Damages one value of a complete config, so the printed line can be traced to that value.
    void (*spoil)(ConfigManager&);
    const char* line;
  };
  const Case cases[] = {
      {"marker value that is no number",
       [](ConfigManager& m) { m.marker_config.dx = std::nan(""); },
       "write flash error: cannot convert float NaN to integer\n"},
      {"rectification grid that is no point grid",
       [](ConfigManager& m) { m.rectify_config.base_grid = cv::Mat(1, 1, CV_64FC3); },
       "write flash error: base_grid must be a cols x rows x 2 array of points\n"},
      {"no sensor type", [](ConfigManager& m) { m.sensor_config.sensor_type.reset(); },
       "write flash error: write_flash: sensor_type is None\n"},
  };
  for (const auto& c : cases) {
    // The whole manager is copied and put back afterwards, so every case starts from the config
    // read from the flash.
    const ConfigManager saved = manager();
    c.spoil(manager());
    StdoutCapture out;
    EXPECT_FALSE(manager().writeConfigToFlash(0)) << c.name;
    EXPECT_EQ(out.text(), c.line) << c.name;
    manager() = saved;
  }
}

// Fills the fields one at a time to pin the order of the checks: sensor type, force factors,
// device number, config version. The call without a device number returns false while the version
// is still missing, so the version is looked at only after it. With everything set the result is
// still false, because the simulated reader stores nothing.
TEST_F(ConfigFlash, SensorRecordWriteHandsOverNameThenParameters) {
  SensorConfig sensor;
  EXPECT_THROW_MSG(sensor.write_flash(0), std::invalid_argument,
                   "write_flash: sensor_type is None");
  sensor.set_data({.sensor_type = manager().sources().sensor_types->fromName("Orvo")},
                  manager().sources().model_dir);
  EXPECT_THROW_MSG(sensor.write_flash(0), std::invalid_argument,
                   "write_flash: force_calibrate_param is None");
  sensor.force_calibrate_param = std::vector<Number>{std::int64_t{1}, 1.0, 1.0};
  // Without a device number nothing is written and nothing converted.
  EXPECT_FALSE(sensor.write_flash(std::nullopt));
  EXPECT_THROW_MSG(sensor.write_flash(0), std::invalid_argument,
                   "write_flash: config_version is None");
  sensor.set_data({.config_version = Number(std::int64_t{1})});
  EXPECT_FALSE(sensor.write_flash(0));
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
