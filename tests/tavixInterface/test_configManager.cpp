/*
 * Builds ConfigManager objects over temporary model and calibration directories, a scripted device
 * list and fakes that record flash and remote reads, then checks the records, the printed lines
 * and which source was asked. A construction scans the devices, matches the serial number against
 * the prefixes of the model files, and tries the calibration sources in turn: the model's default
 * file, the caller's file, then flash, or the remote host for a sensor with an address. Further
 * tests call the file reader, the update of the sensor record, the stored form and the serial
 * number maps directly. The last test uses the installed files instead of the fixture's.
 */
#include "tavixsdk/tavixInterface/configManager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/support/support.h"
#include "tests/tavixInterface/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

namespace fs = std::filesystem;
using utils::Value;

using ::tavixsdk::test::StdoutCapture;
using ::tavixsdk::test::TempDir;

// The constructor's arguments, named one by one.
struct Args : ConfigManagerArgs {
  // The setters return the object itself, so calls chain, and what is not set keeps its default.
  // Args adds no fields of its own, so nothing is lost when it is passed by value as a
  // ConfigManagerArgs.
  Args& cam(CamId id) {
    cam_id = std::move(id);
    return *this;
  }
  Args& config(fs::path path) {
    config_path = std::move(path);
    return *this;
  }
  Args& video(fs::path path) {
    video_path = std::move(path);
    return *this;
  }
  Args& ip(std::string address) {
    ip_address = std::move(address);
    return *this;
  }
  Args& infer(int width, int height) {
    infer_size = Size2{width, height};
    return *this;
  }
  // Being given at all is what counts, not the numbers: rectify(400, 700) repeats the default size
  // and still overrides the model's.
  Args& rectify(int width, int height) {
    rectify_size = Size2{width, height};
    return *this;
  }
  Args& raw(int width, int height) {
    raw_size = Size2{width, height};
    return *this;
  }
  // Lets an unknown camera index through. An unknown serial number is refused even with this set.
  Args& unchecked() {
    check_serial = false;
    return *this;
  }
  Args& option(const std::string& key, Value value) {
    kwargs.set(key, std::move(value));
    return *this;
  }
};

// Bold yellow on a terminal; the captured output is none, and gets the text
// alone (tests/utils/test_console.cpp).
const std::string kFailLine = "Sensor config fail!";

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent directories first, so a test can name a path in a directory that does not
// exist yet. The temporary stream is closed at the end of the statement, so the bytes are on file
// before the code under test opens it.
void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The document goes through Python-style JSON text before it is sealed, so a reader has to undo
// both steps: a failure can come from the envelope or from the text inside it.
void writeEncrypted(const fs::path& path, const Value& doc, const std::string& password) {
  writeBytes(path, utils::sealEnvelope(utils::pyjson::dumps(doc), password));
}

Value sizeDict(int width, int height) {
  return Value::dict({{"width", width}, {"height", height}});
}

// The least a model file here holds. rectify_size and processing are left out because they are
// optional; the fixture adds them to some models, and the difference shows which values came from
// a model and which from the defaults.
Value modelDoc(const std::string& prefix, int raw_w, int raw_h) {
  const Value preset = Value::dict({{"exposure", 156}, {"auto_exposure", 1}});
  return Value::dict({{"prefix", prefix},
                      {"raw_size", sizeDict(raw_w, raw_h)},
                      {"cam_params", Value::dict({{"linux", preset}, {"win", preset}})}});
}

// The numbers differ from the defaults checked further down, such as x0 30 against 20 and dy 35
// against 37, so a record that was not filled in cannot pass for one that was.
Value markerDoc() {
  return Value::dict({{"x0", 30},
                      {"y0", 50},
                      {"dx", 40},
                      {"dy", 35},
                      {"theta", 0.5},
                      {"ncol", 9},
                      {"nrow", 18},
                      {"width", 400},
                      {"height", 700},
                      {"lower_threshold", 20},
                      {"min_area", 50}});
}

// Holds values that must not arrive unchanged. The size 999 x 888 is ignored, since the rectified
// size does not come from a calibration file, and the fractional shifts are cut to integers. The
// base grid has 2 rows of 3 points with x and y each.
Value rectifyDoc() {
  const auto point = [](double x, double y) { return Value::list({x, y}); };
  return Value::dict(
      {{"width", 999},
       {"height", 888},
       {"rot", 1.5},
       {"trans_x", 3.7},
       {"trans_y", -2.9},
       {"base_grid",
        Value::list({Value::list({point(100, 100), point(200, 100), point(300, 100)}),
                     Value::list({point(100, 200), point(200, 200), point(300, 200)})})},
       {"scale", 1.1},
       {"padding", Value::list({1, 2, 3, 4})}});
}

// The type names the model whose raw size the reader looks up, so it has to be one the model
// directory has; a later case with "Quillon" is refused for that reason.
Value calibrationDoc(const std::string& type) {
  return Value::dict({{"SensorType", type},
                      {"MarkerConfig", markerDoc()},
                      {"RectifyConfig", rectifyDoc()},
                      {"ExtraParams", Value::list({0.5, 0.6, 0.7})}});
}

// The same calibration as calibrationDoc("OrvoB"), as a Python program
// writes it in YAML.
const char* kYamlCalibration = R"(SensorType: OrvoB
MarkerConfig:
  x0: 30
  y0: 50
  dx: 40
  dy: 35
  theta: 0.5
  ncol: 9
  nrow: 18
  width: 400
  height: 700
  lower_threshold: 20
  min_area: 50
RectifyConfig:
  width: 999
  height: 888
  rot: 1.5
  trans_x: 3.7
  trans_y: -2.9
  base_grid:
  - - [100.0, 100.0]
    - [200.0, 100.0]
    - [300.0, 100.0]
  - - [100.0, 200.0]
    - [200.0, 200.0]
    - [300.0, 200.0]
  scale: 1.1
  padding: [1, 2, 3, 4]
ExtraParams: [0.1, 0.2, 0.3]
ExtraParams: [0.5, 0.6, 0.7]
)";

// Notes what it was asked for and reports failure. config_ready therefore ends as false whenever
// the flash is the last source asked, and the recorded pairs tell whether it was reached and with
// which index and serial number.
class FakeFlash final : public FlashCalibration {
 public:
  bool read(ConfigManager&, std::optional<int> cam_id,
            const std::optional<std::string>& serial_number) override {
    reads.emplace_back(cam_id, serial_number);
    return false;
  }
  bool write(ConfigManager&, int) override { return false; }
  std::vector<std::pair<std::optional<int>, std::optional<std::string>>> reads;
};

// Reports success without touching the manager, so a config_ready of true shows that its answer
// was used, not that the records changed.
class FakeRemote final : public RemoteCalibration {
 public:
  bool read(ConfigManager&, const std::string& serial_number,
            const std::string& ip_address) override {
    calls.emplace_back(serial_number, ip_address);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// What a construction left behind and printed.
struct Built {
  ConfigManager manager;
  std::string out;
};

// Model files Orvo (prefix ORV, rectified 300 x 500, a processing entry),
// OrvoB (ORB, 1280 x 720 frames, nothing optional) and Finger (FGR, with a
// default calibration file); sensor cameras ORV001 at 0, ORB001 at 2,
// FGR001 at 4 and XYZ001 (no model) at 6.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // The camera indexes are even, which leaves 3 and 5 free for the tests that need an index no
  // device has.
  ConfigManagerTest()
      : devices_({test::captureDevice(0, "a000", "b111", "ORV001"),
                  test::captureDevice(2, "a000", "b111", "ORB001"),
                  test::captureDevice(4, "a000", "b111", "FGR001"),
                  test::captureDevice(6, "a000", "b111", "XYZ001")}) {
    // Model files and calibration files are sealed with different passwords. The cases that seal a
    // file with the other one depend on the two not being equal.
    const std::string model_password = kitSetting("model_password");
    Value orvo = modelDoc("ORV", 640, 480);
    orvo.asDict().set("rectify_size", sizeDict(300, 500));
    // The fineness 0.7 can be told from the default 0.6. "extra" is a key without a default, there
    // to show that unknown processing entries reach the manager's options too.
    orvo.asDict().set("processing", Value::dict({{"fineness", 0.7}, {"extra", "kept"}}));
    writeEncrypted(models() / "Orvo", orvo, model_password);
    writeEncrypted(models() / "OrvoB", modelDoc("ORB", 1280, 720), model_password);
    Value finger = modelDoc("FGR", 640, 480);
    finger.asDict().set("rectify_size", sizeDict(320, 560));
    writeEncrypted(models() / "Finger", finger, model_password);
    // Not a model file; the search must never open it.
    writeBytes(models() / "notes.yaml", "garbage");
    Value finger_calibration = calibrationDoc("Finger");
    writeEncrypted(calibrations() / "default_finger", finger_calibration, calibrationPassword());
  }

  static std::string calibrationPassword() { return kitSetting("calibration_password"); }
  fs::path models() const { return dir_.path() / "config"; }
  fs::path calibrations() const { return dir_.path() / "guiConfig"; }
  const TempDir& dir() const { return dir_; }

  // Makes a new ConfigSources at each call, with its own serial number map, over the same
  // directories and the same two fakes. Tests that need separate maps call it twice.
  std::shared_ptr<const ConfigSources> sources() {
    auto s =
        std::make_shared<ConfigSources>(ConfigSources::forDirectories(models(), calibrations()));
    // Nothing exists at this path, so a device tree on the host cannot influence the result.
    s->device_tree = dir_.path() / "no-device-tree";
    // Fixed, because the model files carry one set of camera parameters for linux and one for win,
    // and the expected camera source is the V4L2 one.
    s->system = "linux";
    s->flash = flash_;
    s->remote = remote_;
    return s;
  }

  // The capture begins after the sources are ready, so the text is what the constructor printed.
  // If the constructor throws, the exception passes on to the test and no Built is returned, which
  // the tests of refused sensors rely on.
  Built build(ConfigManagerArgs args) {
    auto s = sources();
    StdoutCapture capture;
    ConfigManager manager(std::move(args), s);
    return {std::move(manager), capture.text()};
  }

  // A manager of the OrvoB camera, which reads nothing at construction.
  ConfigManager plainManager() { return build(Args().cam(2)).manager; }

  // The map is spelled as Python prints a dict, in the order of the device list, so a change in
  // the fixture's devices has to be made here too.
  std::string scanLine() const {
    return "Found Tavix devices: {'ORV001': 0, 'ORB001': 2, 'FGR001': 4, 'XYZ001': 6}\n";
  }

  // Shared by the managers of one test, so reads pile up from one build to the next until a test
  // clears them. Each test gets its own fixture and starts with an empty list.
  std::shared_ptr<FakeFlash> flash_ = std::make_shared<FakeFlash>();
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();

 private:
  TempDir dir_;
  // A guard made later inside a test takes over the device list; when it goes out of scope, these
  // four cameras are back.
  test::DevicesGuard devices_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ConfigManagerTest, ModelFileStepFindsTheModelBySerialNumberPrefix) {
  struct Case {
    int cam_id;
    std::string sensor_type;
    std::pair<int, int> rectify_size;
    double fineness;
    bool ready;  // only the model with a default calibration file reads one
  };
  // The prefix match supplies the rectified size and the processing options, but not the sensor
  // type: ORB001 matches OrvoB and the record still says Orvo. Finger is the one model here with a
  // default calibration file, and that file names Finger. XYZ001 matches nothing and ends with the
  // defaults.
  const Case cases[] = {
      {0, "Orvo", {300, 500}, 0.7, false},
      {2, "Orvo", {400, 700}, 0.6, false},
      {4, "Finger", {320, 560}, 0.6, true},
      {6, "Orvo", {400, 700}, 0.6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cam_id);
    // The fake is shared by the builds, so without this the count below would include the reads of
    // earlier cases.
    flash_->reads.clear();
    const auto [m, out] = build(Args().cam(c.cam_id));
    EXPECT_EQ(m.sensor_config.connection_type, ConnectionType::Local);
    EXPECT_EQ(m.sensor_config.camera_id, c.cam_id);
    EXPECT_EQ(m.sensor_config.camera_source, CameraSource::CV2_V4L2);
    EXPECT_EQ(m.sensor_config.sensor_type->name(), c.sensor_type);
    EXPECT_EQ(std::pair(m.rectify_config.width, m.rectify_config.height), c.rectify_size);
    EXPECT_EQ(m.kwargs.at("fineness"), Value(c.fineness));
    EXPECT_EQ(m.kwargs.at("binary_threshold"), Value(-0.025));
    EXPECT_EQ(m.config_ready, c.ready);
    // The flash is asked only when no calibration file was read.
    EXPECT_EQ(flash_->reads.size(), c.ready ? 0U : 1U);
    EXPECT_EQ(contains(out, kFailLine), !c.ready);
  }
  const auto [finger, out] = build(Args().cam(4));
  // The whole output is compared, which also rules out a fail line after the success line.
  EXPECT_EQ(out, scanLine() + "Read config from " + (calibrations() / "default_finger").string() +
                     " success!\n");
  EXPECT_EQ(finger.marker_config, tavixInfer::MarkerConfig::fromDict(markerDoc()));
  const auto [orvo, orvo_out] = build(Args().cam(0));
  EXPECT_EQ(orvo.kwargs.at("extra"), Value("kept"));
  // The last entry is the one that belongs to the build just above, since the loop left reads of
  // its own. A flash read gets the index together with the serial number found for it.
  EXPECT_EQ(flash_->reads.back(),
            std::pair(std::optional<int>(0), std::optional<std::string>("ORV001")));
}

TEST_F(ConfigManagerTest, ProcessingOptionsCallerFirstThenModelThenDefaults) {
  struct Case {
    int cam_id;
    Kwargs kwargs;
    Value fineness;
    Value binary_threshold;
  };
  // Camera 0 with the caller's 0.8 ignores Orvo's 0.7; without it the model's 0.7 beats the
  // default 0.6. OrvoB has no processing entry, so camera 2 falls through to 0.6. The key "mine"
  // is known to nobody and must still be kept.
  const Case cases[] = {
      {0, {{"fineness", 0.8}}, 0.8, -0.025},
      {0, {}, 0.7, -0.025},
      {2, {}, 0.6, -0.025},
      {2, {{"binary_threshold", -0.5}, {"mine", Value::list({1})}}, 0.6, -0.5},
  };
  for (const auto& c : cases) {
    Args args;
    // cam() returns args itself, so this sets the index and replaces the whole option map in one
    // statement.
    args.cam(c.cam_id).kwargs = c.kwargs;
    const auto [m, out] = build(args);
    EXPECT_TRUE(identical(m.kwargs.at("fineness"), c.fineness)) << m.kwargs.at("fineness");
    EXPECT_TRUE(identical(m.kwargs.at("binary_threshold"), c.binary_threshold));
    // Whatever the caller gave stays as it was.
    for (const auto& [key, value] : c.kwargs) EXPECT_TRUE(identical(m.kwargs.at(key), value));
  }
}

TEST_F(ConfigManagerTest, InferenceRecordTakesTheCallersSizeAndRuntime) {
  const auto [m, out] =
      build(Args().cam(2).infer(96, 160).option("infer_type", toValue(InferType::Torch)));
  EXPECT_EQ(m.infer_config.width, 96);
  EXPECT_EQ(m.infer_config.height, 160);
  EXPECT_EQ(m.infer_config.infer_type, InferType::Torch);
  EXPECT_EQ(m.infer_config.dag_type, DAGType::AllInOne);
  EXPECT_EQ(m.infer_config.machine_type, MachineType::X86);
  // A second build without size or runtime gives the defaults, 144 x 240 and ONNX, which shows
  // that the values above came from the caller.
  const auto [d, d_out] = build(Args().cam(2));
  EXPECT_EQ(d.infer_config.infer_type, InferType::ONNX);
  EXPECT_EQ(std::pair(d.infer_config.width, d.infer_config.height), std::pair(144, 240));
  // The option has to be a member of InferType. The plain string is refused even though it spells
  // a member's name.
  EXPECT_THROW(build(Args().cam(2).option("infer_type", "ONNX")), std::invalid_argument);
}

TEST_F(ConfigManagerTest, RectifiedSizeFromCallerElseModelElseDefault) {
  struct Case {
    Args args;
    std::pair<int, int> expected;
  };
  // Camera 0 takes Orvo's 300 x 500, and camera 2 the default because OrvoB gives no size. A
  // remote sensor without a size from the caller starts at 200 x 350, half the local default in
  // both directions.
  const Case cases[] = {
      {Args().cam(0), {300, 500}},
      // Given explicitly, even with the default's values, the model's is ignored.
      {Args().cam(0).rectify(400, 700), {400, 700}},
      {Args().cam(0).rectify(200, 100), {200, 100}},
      {Args().cam(2), {400, 700}},
      {Args().cam("X").ip("10.0.0.2"), {200, 350}},
  };
  for (const auto& c : cases) {
    const auto [m, out] = build(c.args);
    EXPECT_EQ(std::pair(m.rectify_config.width, m.rectify_config.height), c.expected);
  }
}

TEST_F(ConfigManagerTest, RequestedFrameSizeGivesWayToTheModels) {
  const auto [m, out] = build(Args().cam(2).raw(1920, 1080));
  EXPECT_EQ(m.sensor_config.width, 640);  // the Orvo model's size, set last
  EXPECT_EQ(m.sensor_config.height, 480);
  EXPECT_EQ(m.sensor_config.default_raw_size, (std::vector<int>{640, 480}));
  // Without a calibration file the factors are the integer 1 three times. A file that lacks
  // ExtraParams gives 1.0 instead, so the expected lists spell out the number type.
  EXPECT_EQ(m.sensor_config.force_calibrate_param,
            (std::vector<Number>{std::int64_t{1}, std::int64_t{1}, std::int64_t{1}}));
}

TEST_F(ConfigManagerTest, StrayFilesInTheModelDirectoryAreSkippedWithAWarning) {
  // The three files fail at different points: the first is no envelope, the second does not open
  // with the model password, the third opens but has no prefix. The second would match XYZ001 if
  // it could be opened, so it also shows that the search moves on without it.
  writeBytes(models() / "stray", "not an envelope");
  writeEncrypted(models() / "other_password", modelDoc("XYZ", 640, 480), calibrationPassword());
  writeEncrypted(models() / "no_prefix", Value::dict({{"raw_size", sizeDict(640, 480)}}),
                 kitSetting("model_password"));
  std::vector<std::string> warnings;
  // The handler writes to a local vector by reference, so the previous one has to be put back
  // before this test returns.
  const auto previous =
      utils::setWarningHandler([&](utils::WarningCategory, const std::string& text,
                                   const std::source_location&) { warnings.push_back(text); });
  // No model matches XYZ001, so every file is looked at.
  const auto [m, out] = build(Args().cam(6));
  utils::setWarningHandler(previous);
  EXPECT_EQ(m.sensor_config.sensor_type->name(), "Orvo");
  // The fixture's notes.yaml is garbage as well, yet it adds no fourth warning, because it is not
  // opened.
  ASSERT_EQ(warnings.size(), 3U);
  for (const char* name : {"stray", "other_password", "no_prefix"}) {
    EXPECT_EQ(std::count_if(
                  warnings.begin(), warnings.end(),
                  [&](const std::string& w) { return contains(w, (models() / name).string()); }),
              1)
        << name;
  }
}

TEST_F(ConfigManagerTest, NoCalibrationPrintsTheBoldYellowFailLine) {
  // With neither camera nor video there is no connection type and the marker layout keeps its
  // defaults. The flash is not asked, as there is no sensor to ask.
  const auto [none, out] = build({});
  EXPECT_EQ(out, scanLine() + kFailLine + "\n");
  EXPECT_FALSE(none.config_ready);
  EXPECT_EQ(none.sensor_config.connection_type, std::nullopt);
  EXPECT_EQ(none.marker_config.x0, 20);
  EXPECT_EQ(none.marker_config.dy, 37);
  EXPECT_TRUE(flash_->reads.empty());

  // The recording does not exist. Construction notes its path and does not need the file.
  const auto [video, video_out] = build(Args().video(dir().path() / "rec.mp4"));
  EXPECT_EQ(video.sensor_config.connection_type, ConnectionType::Virtual);
  EXPECT_EQ(video.sensor_config.video_path, (dir().path() / "rec.mp4").string());
  EXPECT_EQ(video_out, scanLine() + kFailLine + "\n");
}

TEST_F(ConfigManagerTest, UnknownSensorsAreRefusedAfterTheScan) {
  {
    // Hides the fixture's cameras until the block ends. The call count of one shows that the scan
    // ran before index 0 was refused.
    test::DevicesGuard no_devices;
    EXPECT_THROW_MSG(build(Args().cam(0)), std::logic_error, "Bad cam_id: 0");
    EXPECT_EQ(no_devices.fake->calls, 1);
  }
  // Waiving the check does not help here: a serial number that is not in the map gives no camera
  // index.
  EXPECT_THROW_MSG(build(Args().cam("NOPE").unchecked()), std::logic_error,
                   "Bad serial number: NOPE");
  // Without the check an unknown index is taken as it is, with no serial number.
  const auto [m, out] = build(Args().cam(5).unchecked());
  EXPECT_EQ(m.sensor_config.serial_number, std::nullopt);
  EXPECT_EQ(m.sensor_config.camera_id, 5);
  ASSERT_EQ(flash_->reads.size(), 1U);
  EXPECT_EQ(flash_->reads[0], std::pair(std::optional<int>(5), std::optional<std::string>()));
  // A serial number names the sensor as well as its index does.
  const auto [by_serial, by_serial_out] = build(Args().cam("ORV001"));
  EXPECT_EQ(by_serial.sensor_config.camera_id, 0);
  // The width 300 comes from the Orvo model file, so the model lookup works as well when the
  // sensor was named by its serial number.
  EXPECT_EQ(by_serial.rectify_config.width, 300);
}

TEST_F(ConfigManagerTest, RemoteSensorsAskTheHostUnlessAFileReads) {
  // An address makes the sensor remote. SNR is not among the scanned devices and is still
  // accepted: it is handed to the remote reader and not stored in the sensor record, which keeps
  // neither serial number nor camera index.
  const auto [m, out] = build(Args().cam("SNR").ip("10.0.0.2"));
  EXPECT_EQ(m.sensor_config.connection_type, ConnectionType::Remote);
  EXPECT_EQ(m.sensor_config.serial_number, std::nullopt);
  EXPECT_EQ(m.sensor_config.camera_id, std::nullopt);
  EXPECT_EQ(m.sensor_config.ip_address, "10.0.0.2");
  ASSERT_EQ(remote_->calls.size(), 1U);
  EXPECT_EQ(remote_->calls[0], std::pair(std::string("SNR"), std::string("10.0.0.2")));
  EXPECT_TRUE(m.config_ready);
  EXPECT_FALSE(contains(out, kFailLine));

  const auto file = dir().path() / "calib" / "remote";
  writeEncrypted(file, calibrationDoc("OrvoB"), calibrationPassword());
  const auto [f, f_out] = build(Args().cam("SNR").config(file).ip("10.0.0.2"));
  EXPECT_TRUE(f.config_ready);
  // Still the one call from the first build, so the file that was read spared the second request
  // to the host.
  EXPECT_EQ(remote_->calls.size(), 1U);
  EXPECT_EQ(f_out, scanLine() + "Read config from " + file.string() + " success!\n");
}

TEST_F(ConfigManagerTest, LaterCalibrationSourcesReplaceEarlierResults) {
  // The Finger camera reads its default file; a caller's file that does not
  // read turns the result back to false and the flash is asked.
  const auto [m, out] = build(Args().cam(4).config(dir().path() / "missing"));
  EXPECT_FALSE(m.config_ready);
  // Camera 4 without a caller's file is ready with no flash read, as the first test shows, so this
  // read is due to the missing file.
  EXPECT_EQ(flash_->reads.size(), 1U);
  EXPECT_TRUE(contains(out, kFailLine));
}

TEST_F(ConfigManagerTest, CalibrationFromEncryptedJsonAndFromYaml) {
  const auto json = dir().path() / "calib" / "c.json";
  writeEncrypted(json, calibrationDoc("OrvoB"), calibrationPassword());
  const auto yaml = dir().path() / "calib" / "c.yaml";
  // The YAML text gives ExtraParams twice. The later list wins, as in a Python loader, so the
  // factors must be 0.5, 0.6 and 0.7 and not 0.1, 0.2 and 0.3.
  writeBytes(yaml, kYamlCalibration);

  // Holds the records of the JSON pass until the YAML pass compares its own with them.
  std::optional<Value> first;
  for (const auto& path : {json, yaml}) {
    SCOPED_TRACE(path);
    // A new manager per file, so that the second read cannot profit from what the first one left
    // in the records.
    ConfigManager m = plainManager();
    StdoutCapture capture;
    ASSERT_TRUE(m.readConfigFromFile(path));
    EXPECT_EQ(capture.text(), "Read config from " + path.string() + " success!\n");
    const SensorConfig& s = m.sensor_config;
    EXPECT_EQ(s.sensor_type->name(), "OrvoB");
    // The manager started with Orvo's 640 x 480. The file names OrvoB, and the frame size follows
    // that model's raw_size, not a value in the calibration file.
    EXPECT_EQ(s.default_raw_size, (std::vector<int>{1280, 720}));
    EXPECT_EQ(std::pair(s.width, s.height), std::pair(std::optional(1280), std::optional(720)));
    EXPECT_EQ(s.force_calibrate_param, (std::vector<Number>{0.5, 0.6, 0.7}));
    EXPECT_EQ(s.config_version(), Number{std::int64_t{1}});
    EXPECT_EQ(m.rectify_config.rot, 1.5);
    // The shifts are cut towards zero: 3.7 gives 3 and -2.9 gives -2, where rounding down would
    // give -3.
    EXPECT_EQ(m.rectify_config.trans_x, 3);
    EXPECT_EQ(m.rectify_config.trans_y, -2);
    EXPECT_EQ(m.rectify_config.scale, 1.1);
    EXPECT_EQ(m.rectify_config.padding, (std::vector<int>{1, 2, 3, 4}));
    // The rectified size never comes from a calibration file.
    EXPECT_EQ(std::pair(m.rectify_config.width, m.rectify_config.height), std::pair(400, 700));
    EXPECT_EQ(m.marker_config, tavixInfer::MarkerConfig::fromDict(markerDoc()));
    // Both forms land as the same records.
    const Value records = Value::list(
        {m.sensor_config.toValue(), m.rectify_config.toDict(), m.marker_config.toDict()});
    if (first) {
      EXPECT_TRUE(identical(records, *first)) << records << "\n" << *first;
    }
    first = records;
  }
}

TEST_F(ConfigManagerTest, CalibrationDirectoryIsSearchedBySerialNumber) {
  const auto calib = dir().path() / "calib";
  // The file carries the serial number of camera 2, the camera of plainManager(), as its whole
  // name.
  writeEncrypted(calib / "ORB001", calibrationDoc("OrvoB"), calibrationPassword());
  ConfigManager m = plainManager();
  StdoutCapture capture;
  EXPECT_TRUE(m.readConfigFromFile(calib));
  EXPECT_EQ(capture.text(), "Read config from " + (calib / "ORB001").string() + " success!\n");

  // No file under the serial number, or no serial number: false, silently.
  ConfigManager none = build({}).manager;
  StdoutCapture quiet;
  // Silence marks a path that did not resolve to anything. Once a path is found, a failed read
  // prints a line with " failed!" instead, as the tests below expect.
  EXPECT_FALSE(none.readConfigFromFile(calib));
  EXPECT_FALSE(m.readConfigFromFile(dir().path() / "missing"));
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(ConfigManagerTest, ExtraParamsGiveTheFirstThreeFactors) {
  struct Case {
    std::optional<Value> extra;
    std::vector<Number> expected;
  };
  // Five values are cut to the first three. A shorter list is taken as it is and not filled up, so
  // {2} leaves one factor, and it stays an integer. A missing entry gives three times 1.0.
  const Case cases[] = {
      {Value::list({0.5, 0.6, 0.7, 0.8, 9}), {0.5, 0.6, 0.7}},
      {std::nullopt, {1.0, 1.0, 1.0}},
      {Value::list({2}), {std::int64_t{2}}},
  };
  for (const auto& c : cases) {
    Value doc = calibrationDoc("Orvo");
    // The entry is removed before it is set, so the nullopt case has no ExtraParams at all. That
    // differs from an entry that is null, which is refused.
    doc.asDict().pop("ExtraParams");
    if (c.extra) doc.asDict().set("ExtraParams", *c.extra);
    const auto file = dir().path() / "calib" / "extra";
    writeEncrypted(file, doc, calibrationPassword());
    ConfigManager m = plainManager();
    StdoutCapture capture;
    ASSERT_TRUE(m.readConfigFromFile(file));
    EXPECT_EQ(m.sensor_config.force_calibrate_param, c.expected);
    EXPECT_EQ(m.sensor_config.config_version(), Number{std::int64_t{1}});
  }
}

TEST_F(ConfigManagerTest, UnreadableCalibrationFilesFailAndChangeNothing) {
  const auto good = dir().path() / "calib" / "good";
  writeEncrypted(good, calibrationDoc("OrvoB"), calibrationPassword());
  const std::string sealed = readBytes(good);
  // Works on a copy and changes one bit of one byte, so the length stays the same and the damaged
  // file differs from the readable one in nothing else.
  const auto flipped = [&](std::size_t at) {
    std::string bytes = sealed;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The cases fail at successive stages: opening the envelope, parsing the text, and finding a
  // mapping with a SensorType. The names matter as well as the bytes, since the suffix picks the
  // reader: "plain.yml" holds valid YAML and fails because it is taken for an envelope.
  const std::vector<Case> cases = {
      {"wrong_password", utils::sealEnvelope(utils::pyjson::dumps(calibrationDoc("OrvoB")),
                                             kitSetting("model_password"))},
      {"flipped_salt", flipped(3)},
      {"flipped_tag", flipped(30)},
      {"flipped_ciphertext", flipped(sealed.size() - 5)},
      {"truncated", sealed.substr(0, 40)},
      {"not_json", utils::sealEnvelope("SensorType: Orvo", calibrationPassword())},
      {"null_document", utils::sealEnvelope("null", calibrationPassword())},
      {"no_sensor_type", utils::sealEnvelope(R"({"MarkerConfig": {}})", calibrationPassword())},
      // Only the exact suffix marks the plain-text form.
      {"plain.YAML", kYamlCalibration},
      {"plain.yml", kYamlCalibration},
      {"broken.yaml", "SensorType: [OrvoB\n"},
      {"list.yaml", "- SensorType\n"},
      // Hostile plain-text files: refused, never a crash or a runaway.
      {"self_list.yaml", "SensorType: &x [*x]\n"},
      {"self_map.yaml", "SensorType: OrvoB\nMarkerConfig: &m {a: *m}\n"},
      {"alias_bomb.yaml", [] {
         // Nine scalars in a, then eight levels from b to i that refer nine times each to the
         // level before. Expanded, b has 81 scalars and i has 9 to the power of 9, or 387420489,
         // from about 400 bytes of text. The reader has to give up before it builds that.
         std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'i'; ++c) {
           bomb += std::string(1, c) + ": &" + c + " [";
           // The anchor used is the letter before c, so the line for b reads "b: &b [*a, *a,
           // ...]". The first item goes without a comma.
           for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + char(c - 1);
           bomb += "]\n";
         }
         return bomb + "SensorType: OrvoB\n";
       }()},
      {"two_documents.yaml", "SensorType: OrvoB\n---\nSensorType: Orvo\n"},
      {"latin1.yaml", "SensorType: OrvoB\nname: K\xe4mera\n"},
      {"huge_int.yaml", "SensorType: OrvoB\nn: " + std::string(300000, '9') + "\n"},
  };
  // One manager goes through the whole list and is compared with the same snapshot after each
  // file, so a failed read that leaves a trace shows up at the case that caused it.
  ConfigManager m = plainManager();
  const Value before = m.toValue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir().path() / "bad" / c.name;
    writeBytes(file, c.bytes);
    StdoutCapture capture;
    tavixsdk::test::StderrCapture log;
    EXPECT_FALSE(m.readConfigFromFile(file));
    EXPECT_EQ(capture.text(), "Read config from " + file.string() + " failed!\n");
    // The cause goes to the log, naming the file.
    EXPECT_NE(log.text().find("Cannot read the calibration file " + file.string() + ": "),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(identical(m.toValue(), before));
  }
  {
    StdoutCapture capture;
    tavixsdk::test::StderrCapture log;
    // Reads the file the loop wrote under this name again, so this block has to come after the
    // loop.
    EXPECT_FALSE(m.readConfigFromFile(dir().path() / "bad" / "wrong_password"));
    EXPECT_NE(log.text().find("Authentication failed: wrong password or damaged file"),
              std::string::npos);
  }
  // A directory under the serial number is taken as the file, and fails.
  fs::create_directories(dir().path() / "bad" / "ORB001");
  StdoutCapture capture;
  // The directory holds the bad files of the loop, but the serial number picks ORB001 and the
  // others are not tried.
  EXPECT_FALSE(m.readConfigFromFile(dir().path() / "bad"));
  EXPECT_EQ(capture.text(),
            "Read config from " + (dir().path() / "bad" / "ORB001").string() + " failed!\n");
}

TEST_F(ConfigManagerTest, CalibrationThatDoesNotFitTheRecordsIsAppliedNotAtAll) {
  struct Case {
    std::string name;
    std::function<void(utils::ValueDict&)> spoil;
    std::string error;
  };
  // Each case takes a valid document and spoils one entry, so the message can come from that entry
  // alone. The messages are compared in full, since they have to name the field and the value. The
  // limits 400 and 700 for columns and rows equal the width and height in markerDoc().
  const std::vector<Case> cases = {
      {"marker x0 as a float",
       [](utils::ValueDict& d) { d.at("MarkerConfig").asDict().set("x0", 27.0); },
       "Expected x0 to be an int, got float"},
      {"sensor type in another case", [](utils::ValueDict& d) { d.set("SensorType", "orvob"); },
       "'orvob' is not a member of SensorType"},
      {"model not installed", [](utils::ValueDict& d) { d.set("SensorType", "Quillon"); },
       "'Quillon' is not a member of SensorType"},
      {"no marker layout", [](utils::ValueDict& d) { d.pop("MarkerConfig"); }, "'MarkerConfig'"},
      {"no scale", [](utils::ValueDict& d) { d.at("RectifyConfig").asDict().pop("scale"); },
       "'scale'"},
      {"null extra parameters", [](utils::ValueDict& d) { d.set("ExtraParams", Value()); },
       "ExtraParams must be a list of numbers, got NoneType"},
      // Values no sensor has are refused where they are read.
      {"two billion marker columns",
       [](utils::ValueDict& d) { d.at("MarkerConfig").asDict().set("ncol", 2000000000); },
       "MarkerConfig ncol must lie in [1, 400], got 2000000000"},
      {"two billion marker rows",
       [](utils::ValueDict& d) { d.at("MarkerConfig").asDict().set("nrow", 2000000000); },
       "MarkerConfig nrow must lie in [1, 700], got 2000000000"},
      {"no marker columns",
       [](utils::ValueDict& d) { d.at("MarkerConfig").asDict().set("ncol", 0); },
       "MarkerConfig ncol must lie in [1, 400], got 0"},
      {"marker theta NaN",
       [](utils::ValueDict& d) {
         // Python's form of JSON can carry NaN and infinity, so such values survive the file and
         // have to be caught when the records are read. A range test alone is easily fooled, as
         // comparisons with NaN are false.
         d.at("MarkerConfig").asDict().set("theta", std::numeric_limits<double>::quiet_NaN());
       },
       "MarkerConfig theta must be a finite number, got nan"},
      {"marker frame of zero width",
       [](utils::ValueDict& d) { d.at("MarkerConfig").asDict().set("width", 0); },
       "MarkerConfig width must lie in [1, 16384], got 0"},
      {"rotation NaN",
       [](utils::ValueDict& d) {
         d.at("RectifyConfig").asDict().set("rot", std::numeric_limits<double>::quiet_NaN());
       },
       "RectifyConfig rot must be a finite number, got nan"},
      {"infinite scale",
       [](utils::ValueDict& d) {
         d.at("RectifyConfig").asDict().set("scale", std::numeric_limits<double>::infinity());
       },
       "RectifyConfig scale must be a finite number, got inf"},
      {"empty base grid",
       [](utils::ValueDict& d) { d.at("RectifyConfig").asDict().set("base_grid", Value::list()); },
       "base_grid must be a rows x cols x 2 grid of numbers"},
  };
  ConfigManager m = plainManager();
  const Value before = m.toValue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = calibrationDoc("OrvoB");
    c.spoil(doc.asDict());
    const auto file = dir().path() / "calib" / "spoilt";
    writeEncrypted(file, doc, calibrationPassword());
    StdoutCapture capture;
    try {
      // These files open and parse, and then do not fit the records. That ends in an exception,
      // unlike the unreadable files above, which give false.
      m.readConfigFromFile(file);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The fail line is printed even though the call ends in an exception.
    EXPECT_EQ(capture.text(), "Read config from " + file.string() + " failed!\n");
    // Nothing is applied halfway: a document without a scale still has a valid SensorType OrvoB,
    // yet the manager keeps Orvo.
    EXPECT_TRUE(identical(m.toValue(), before)) << m.toValue();
  }
}

TEST_F(ConfigManagerTest, SetDataTakesTheModelsFrameSize) {
  const auto types = SensorTypes::fromDirectory(models());
  SensorConfigFields fields;
  // The width equals OrvoB's and the height does not, so the change from 960 to 720 below is what
  // shows that the model's size was taken.
  fields.width = 1280;
  fields.height = 960;
  SensorConfig s(fields);
  const SensorConfig fresh = s;

  // An update with no field set changes nothing. The frame size in particular stays at 1280 x 960,
  // since no sensor type was given to look up.
  s.set_data({}, models());
  EXPECT_EQ(static_cast<const SensorConfigFields&>(s), fresh);

  SensorConfigUpdate model;
  model.sensor_type = types.fromName("OrvoB");
  s.set_data(model, models());
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_EQ(s.default_raw_size, (std::vector<int>{1280, 720}));
  SensorConfigUpdate factors;
  factors.force_calibrate_param = std::vector<Number>{2.0};
  s.set_data(factors, models());
  // An update without a sensor type leaves the frame size alone, and the single factor replaces
  // the whole list.
  EXPECT_EQ(s.height, 720);
  EXPECT_EQ(s.force_calibrate_param, std::vector<Number>{2.0});

  // A model file that fails leaves the record as it was, serial number too.
  const SensorConfig before = s;
  // The type itself is valid, but the directory passed below has no file for it. The serial number
  // is there to show that the other fields of the update are held back too when the model cannot
  // be read.
  SensorConfigUpdate missing;
  missing.sensor_type = types.fromName("Orvo");
  missing.serial_number = "SN";
  EXPECT_THROW(s.set_data(missing, dir().path() / "empty"), std::exception);
  EXPECT_EQ(static_cast<const SensorConfigFields&>(s), before);
  EXPECT_EQ(s.config_version(), std::nullopt);

  // Every record starts with its own default raw size.
  SensorConfig a, b;
  a.default_raw_size[0] = 1;
  EXPECT_EQ(b.default_raw_size, (std::vector<int>{640, 480}));
  EXPECT_TRUE(b.has_marker);
}

TEST_F(ConfigManagerTest, StoredFormRoundTripsThroughPickle) {
  // Has to come before the loads() call below, which rebuilds records of these classes from the
  // pickled bytes.
  allowPickledConfigClasses();
  // Camera 4 is used because its default file is read, so the stored form includes a calibration
  // and a config_version. The tuple must come back as a tuple and not as a list.
  const auto [m, out] = build(Args().cam(4).option("mine", Value::tuple({1, "a"})));
  const Value stored = m.toValue();
  const Value sensor = stored.asRecord().state.at("sensor_config");
  EXPECT_EQ(sensor.asRecord().state.at("config_version"), Value(1));
  EXPECT_TRUE(identical(sensor.asRecord().state.at("sensor_type"),
                        Value::enumMember(sensorTypeClass(), "Finger", "Finger")));
  // A record without a version leaves the key out instead of storing a null.
  EXPECT_FALSE(SensorConfig().toValue().asRecord().state.contains("config_version"));

  const Value loaded = utils::pickle::loads(utils::pickle::dumps(stored));
  const ConfigManager restored = ConfigManager::fromValue(loaded);
  // Compared as stored values, so one check covers the records and the caller's options together.
  // It fails if a field is dropped or changes its type on the way through bytes and back.
  EXPECT_TRUE(identical(restored.toValue(), stored)) << restored.toValue() << "\n" << stored;
  EXPECT_TRUE(restored.config_ready);
  EXPECT_EQ(restored.infer_config, m.infer_config);
  EXPECT_EQ(restored.marker_config, m.marker_config);

  EXPECT_THROW_MSG(ConfigManager::fromValue(Value::dict()), std::invalid_argument,
                   "expected ConfigManager record, got dict");
  // ONNX is a valid member, but of another enum. The class is checked, not just the name.
  EXPECT_THROW_MSG(enumFromValue<OutputType>(toValue(InferType::ONNX)), std::invalid_argument,
                   "expected OutputType member, got InferType");
}

TEST_F(ConfigManagerTest, SerialNumberMapFollowsEveryScan) {
  {
    StdoutCapture capture;
    // A scan returns the new map and the camera indexes, and also installs the map that the static
    // lookups below read.
    const auto [map, cam_ids] = ConfigManager::flushSerialNumber();
    EXPECT_EQ(cam_ids, (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(*ConfigManager::serial_number_map(), map);
  }
  EXPECT_EQ(ConfigManager::camidToSerial(2), "ORB001");
  EXPECT_EQ(ConfigManager::camidToSerial(3), std::nullopt);
  test::DevicesGuard fewer({test::captureDevice(0, "a000", "b111", "ORV001")});
  StdoutCapture capture;
  // The scan replaces the map and does not merge into it, so ORB001, no longer listed, is gone,
  // while ORV001 is found as before.
  ConfigManager::flushSerialNumber();
  EXPECT_EQ(ConfigManager::camidToSerial(2), std::nullopt);
  EXPECT_EQ(ConfigManager::camidToSerial(0), "ORV001");
}

TEST_F(ConfigManagerTest, EachSetOfSourcesKeepsItsOwnSerialNumberMap) {
  // Kept as the handle to the map, so the comparison below notices a replacement even if the new
  // map had the same entries.
  const auto process_map = ConfigManager::serial_number_map();
  const auto mine = sources();
  const auto other = sources();
  // Optional, so the manager can be built inside the block that silences the output and still be
  // used after it.
  std::optional<ConfigManager> built;
  {
    StdoutCapture quiet;
    built.emplace(Args().cam(2), mine);
  }
  EXPECT_EQ(mine->serial_numbers->current()->find("ORB001"), 2);
  EXPECT_TRUE(other->serial_numbers->current()->empty());
  // The process-wide map was neither refreshed nor replaced.
  EXPECT_EQ(ConfigManager::serial_number_map(), process_map);

  // A manager identifies sensors by its own sources' map.
  mine->serial_numbers->replace(SerialNumberMap{{"传感器-9", 5}});
  // Runs the lookup again on a finished manager. The call works on a const manager and returns a
  // new record, so the checks do not influence each other.
  const auto identify = [](const ConfigManager& m, const std::string& serial) {
    return m.initSensorConfig(CamId(serial), std::nullopt, std::nullopt, std::nullopt, true,
                              std::nullopt);
  };
  // The map is consulted at the time of the call: it was replaced after the manager was built, and
  // the new entry is found all the same.
  EXPECT_EQ(identify(*built, "传感器-9").camera_id, 5);
  EXPECT_THROW_MSG(identify(*built, "ORB001"), std::logic_error, "Bad serial number: ORB001");
  std::optional<ConfigManager> second;
  {
    StdoutCapture quiet;
    second.emplace(Args().cam(4), other);
  }
  EXPECT_THROW_MSG(identify(*second, "传感器-9"), std::logic_error, "Bad serial number: 传感器-9");
  // This map was filled by the scan when the second manager was built, and replacing the first
  // one's map did not touch it.
  EXPECT_EQ(identify(*second, "ORB001").camera_id, 2);
}

TEST_F(ConfigManagerTest, FlashWithoutFlashSupportReportsAFailedRead) {
  // Unlike sources(), this sets no flash or remote reader, so a flash read has nothing to turn to.
  auto bare =
      std::make_shared<ConfigSources>(ConfigSources::forDirectories(models(), calibrations()));
  bare->device_tree = dir().path() / "no-device-tree";
  std::optional<ConfigManager> built;
  {
    StdoutCapture quiet;
    built.emplace(ConfigManagerArgs{}, bare);
  }
  ConfigManager& no_flash = *built;
  StdoutCapture capture;
  // Three calls, but two lines in the expected text: with neither index nor serial number the call
  // gives false and prints nothing. A part that is missing is printed as None.
  EXPECT_FALSE(no_flash.readConfigFromFlash());
  EXPECT_FALSE(no_flash.readConfigFromFlash(0));
  EXPECT_FALSE(no_flash.readConfigFromFlash(std::nullopt, "SN1"));
  EXPECT_EQ(capture.text(),
            "Read config from None: cam_id_0 failed!\nRead config from SN1: cam_id_None failed!\n");
}

TEST_F(ConfigManagerTest, RectifierParametersFollowTheFrameSize) {
  // Frames at the size of the Orvo model, which every construction loads first.
  ConfigManager m = plainManager();
  const auto same = m.calc_rectify_params();
  cv::Mat grid = m.rectify_config.get_grid();
  EXPECT_EQ(cv::norm(same.src_grid, grid, cv::NORM_INF), 0.0);
  EXPECT_EQ(same.img_sz, (std::vector<int>{400, 700}));
  // Doubles the width from 640 to 1280 and leaves the height at 480. The x coordinates of the grid
  // must double with it and the y coordinates must stay.
  m.sensor_config.width = 1280;
  const auto wide = m.calc_rectify_params();
  std::vector<cv::Mat> got, base;
  // The grid keeps x and y as two channels, x first, so they can be checked one by one. The factor
  // is exactly 2, which is why the difference may be compared with 0.
  cv::split(wide.src_grid, got);
  cv::split(grid, base);
  EXPECT_EQ(cv::norm(got[0], base[0] * 2.0, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(got[1], base[1], cv::NORM_INF), 0.0);
  // The scaled grid has a buffer of its own, so parameters handed out earlier are not changed by a
  // later call.
  EXPECT_NE(wide.src_grid.data, same.src_grid.data);
}

// The files the kit installs: every shipped model opens with the model-file
// password and has what the kit reads, and a finger-tip sensor is calibrated
// from its default file on creation.
TEST(KitInstallation, ShippedModelFilesAndDefaultCalibration) {
  const auto& types = sensorTypes();
  for (const char* name : {"Orvo", "OrvoB", "Quillon", "Finger"}) {
    SCOPED_TRACE(name);
    // Stops the test here if a model is not installed, before the next statement tries to open its
    // file.
    ASSERT_TRUE(types.contains(name));
    const Value model =
        utils::decrypt_config(ORVO_DIR() / "config" / name, kitSetting("model_password"));
    EXPECT_TRUE(model.at("prefix").isStr());
    EXPECT_TRUE(model.at("raw_size").at("width").isInt());
    EXPECT_TRUE(model.at("raw_size").at("height").isInt());
    EXPECT_TRUE(model.at("cam_params").at("linux").isDict());
    EXPECT_TRUE(model.at("cam_params").at("win").isDict());
  }
  const std::string prefix =
      utils::decrypt_config(ORVO_DIR() / "config" / "Finger", kitSetting("model_password"))
          .at("prefix")
          .asStr();
  // The prefix is read from the shipped file and not written down here. It stands after an X, so
  // the match has to find it inside the serial number and not just at its start.
  test::DevicesGuard devices({test::captureDevice(1, "a000", "b111", "X" + prefix + "42")});
  StdoutCapture capture;
  // No sources are passed, so the installed directories are used, and the default calibration file
  // found there must make the manager ready.
  ConfigManager m(Args().cam(1));
  const std::string out = capture.text();
  EXPECT_TRUE(m.config_ready) << out;
  EXPECT_EQ(m.sensor_config.sensor_type, SensorType::Finger());
  // Only the end of the line is checked, as the directory in front of it depends on the
  // installation.
  EXPECT_TRUE(contains(out, "default_finger success!")) << out;
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
