/*
 * Exercises the sensor facade from creation to release against scripted and fake cameras, so no
 * real device is needed. Most tests build a finished configuration, adjust it and open a sensor
 * through a private camera context; a script then supplies the frames and logs how the device is
 * opened and released. Remote and replay cameras are replaced by fakes registered for one
 * connection type in one context. The fixture's script and context are shared with the sensors it
 * opens, and a grab thread reads frames while the test body runs, so tests wait for further reads
 * before judging a new frame. Printed messages are captured and compared as part of the expected
 * behaviour.
 */
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/camera/realCamera.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/orvo/camera/camera_fixture.h"
#include "tests/support/support.h"
#include "tests/tavixInterface/fakes.h"
#include "tests/utils/file_size_limit.h"

namespace tavixsdk::tavixInterface {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::StdoutCapture;
using tavixsdk::test::TempDir;
using utils::Value;

// A raw 640 x 480 gel frame: lit grey with a lattice of dark markers.
cv::Mat gelFrame() {
  // The arguments are rows then columns, so the frame is 480 high and 640 wide with 8-bit
  // channels.
  cv::Mat f(480, 640, CV_8UC3, cv::Scalar(150, 160, 172));
  // Centres run from 9 to 465 down and from 7 to 637 across, giving 25 x 31 = 775 discs. With
  // radius 4 and pitches of 19 and 21 pixels they never touch, so each marker stays a separate
  // blob.
  for (int y = 9; y < 480; y += 19)
    for (int x = 7; x < 640; x += 21) cv::circle(f, {x, y}, 4, cv::Scalar(35, 40, 48), cv::FILLED);
  return f;
}

// Processing settings that go into the restored configuration; the last test passes its own
// fineness through create instead, to show that the caller's value arrives.
Kwargs processing() {
  Kwargs kw;
  kw.set(Value("fineness"), Value(0.6));
  kw.set(Value("binary_threshold"), Value(-0.025));
  return kw;
}

// A local Orvo sensor at camera index 0 as a finished configuration manager.
std::unique_ptr<ConfigManager> localManager(std::optional<std::string> serial = "TX-12") {
  // The serial ends up in output file names, so the default yields "runtime_TX-12" in the export
  // test; tests that check name handling pass another one.
  SensorConfig sc;
  sc.serial_number = std::move(serial);
  sc.camera_id = 0;
  sc.connection_type = ConnectionType::Local;
  sc.sensor_type = sensorTypes().fromName("Orvo");
  sc.camera_source = CameraSource::CV2_V4L2;
  sc.width = 640;
  sc.height = 480;
  // Three unequal factors, so a mix-up of the axes would change the configuration's values.
  sc.force_calibrate_param =
      std::vector<utils::Number>{utils::Number(1.0), utils::Number(0.8), utils::Number(1.2)};
  InferConfig ic;
  ic.machine_type = MachineType::X86;
  ic.infer_type = InferType::ONNX;
  return std::make_unique<ConfigManager>(
      ConfigManager::restored(processing(), ic, sc, {}, {}, true));
}

// Sensors of the test's own camera context (the kit's model files), whose
// local cameras capture through `script`.
class SensorTest : public ::testing::Test {
 protected:
  // Each read builds a new frame with identical bytes. Tests rely on this when they demand a
  // difference of exactly 0 between images taken at different times. The reader is in place before
  // the backend is attached, so the first capture already finds it.
  void SetUp() override {
    script->setReader([](int) -> std::optional<cv::Mat> { return gelFrame(); });
    orvo::test::scriptBackend(*cameras, script);
  }

  // Captures what construction prints and keeps it in `printed`, because the capture ends with
  // this method and a test may want to look for the marker warning afterwards. No engine is
  // passed, so the sensor has to obtain its own.
  std::shared_ptr<Sensor> open(std::unique_ptr<ConfigManager> manager = localManager()) {
    StdoutCapture out;
    auto sensor = Sensor::make(std::move(manager), false, nullptr, cameras);
    printed = out.text();
    return sensor;
  }

  // Shared with the camera backend, so the test can change the reader, provoke failures or read
  // the event log while a sensor is open.
  std::shared_ptr<orvo::test::CaptureScript> script = std::make_shared<orvo::test::CaptureScript>();
  std::shared_ptr<orvo::CameraContext> cameras = orvo::CameraContext::make();
  std::string printed;
};

// These names are also parameters of create, so taking them as free settings would give one
// parameter two values. The value 1 plays no part in the refusal.
TEST(SensorCreate, ReservedKeywordSettingsAreRefusedBeforeAnything) {
  test::DevicesGuard devices;
  for (const char* name : {"camera_api", "cam_id", "api", "mac_addr", "use_gpu"}) {
    Kwargs kw;
    kw.set(Value(name), Value(1));
    EXPECT_THROW_MSG(Sensor::create({}, kw), std::invalid_argument,
                     std::string("Sensor.create() got multiple values for keyword argument '") +
                         name + "'");
  }
  // No call reached the fake device layer, which shows that the names are checked before any
  // device is looked up.
  EXPECT_EQ(devices.fake->calls, 0);
}

// Words are accepted in different letter cases, "OFF" and "Yes" among them. An empty variable is
// refused and does not count as unset, so it never falls back to the settings file.
TEST(SensorCreate, KeepFreedMemorySettingReadsYesNoWords) {
  struct Case {
    std::optional<std::string> env;
    std::optional<bool> want;  // none: refused
  };
  // Unset, the settings file's own "yes" holds.
  for (const Case& c : {Case{std::nullopt, true}, Case{"no", false}, Case{"OFF", false}, Case{"1", true},
                        Case{"Yes", true}, Case{"maybe", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    test::EnvGuard env("TAVIX_KEEP_FREED_MEMORY", c.env);
    if (c.want) {
      EXPECT_EQ(keepFreedMemorySetting(), *c.want);
    } else {
      // Dereferencing the environment value is valid here because the unset case expects true and
      // therefore takes the other branch.
      EXPECT_THROW_MSG(keepFreedMemorySetting(), std::invalid_argument,
                       "keep_freed_memory must be a yes/no word, not '" + *c.env + "'");
    }
  }
}

TEST(SensorCreate, IdentityFailuresOfTheConfigurationReachTheCaller) {
  test::DevicesGuard devices;
  StdoutCapture out;
  // The default arguments ask for camera index 0, as the message shows, and the fake device layer
  // knows no sensor there.
  EXPECT_THROW_MSG(Sensor::create(), std::logic_error, "Bad cam_id: 0");
  SensorArgs by_serial;
  // A string identifies the sensor by serial number rather than by index, which leads to a
  // different error. Turning off the serial check does not make an unknown serial acceptable.
  by_serial.cam_id = CamId(std::string("X1"));
  by_serial.check_serial = false;
  EXPECT_THROW_MSG(Sensor::create(by_serial), std::logic_error, "Bad serial number: X1");
  // No index, video or address: no camera can be made, before any is opened.
  SensorArgs nothing;
  // The index has to be cleared explicitly, since a default-constructed argument set already
  // carries one.
  nothing.cam_id.reset();
  EXPECT_THROW_MSG(Sensor::create(nothing), std::runtime_error,
                   "no camera can be made for this sensor: it has no camera index, video or "
                   "address");
  // The capture spans all three calls, so this proves that at least one of them printed the line,
  // not which one.
  EXPECT_NE(out.text().find("Sensor config fail!"), std::string::npos);
}

TEST(SensorCreate, DiscoveryHelpers) {
  test::DevicesGuard devices;
  StdoutCapture out;
  EXPECT_TRUE(Sensor::scanSerialNumber().entries().empty());
  TempDir dir;
  // The file's name is the serial number; the lookup goes by that name and returns the path
  // without needing valid calibration content.
  dir.write("X1", "calibration");
  EXPECT_EQ(Sensor::extract_config(dir.path(), "X1"), dir.path() / "X1");
  // An integer is accepted as an identifier too; with no file for it the result is empty and a
  // message is printed instead of an exception thrown.
  EXPECT_EQ(Sensor::extract_config(dir.path(), 7), std::nullopt);
  EXPECT_EQ(Sensor::extract_config(dir.path(), "../X1"), std::nullopt);
  const std::string text = out.text();
  EXPECT_NE(text.find("Cann't find config file for 7\n"), std::string::npos);
  EXPECT_EQ(Sensor::_camid_to_serial(42), std::nullopt);
}

TEST_F(SensorTest, ALocalSensorAnswersRequestsAndDescribesItself) {
  auto sensor = open();
  // Sizes are width by height: the network works on 144 x 240 while rectified images are 400 x
  // 700.
  EXPECT_EQ(sensor->infer_size(), cv::Size(144, 240));
  EXPECT_EQ(sensor->rectify_size(), cv::Size(400, 700));
  EXPECT_EQ(sensor->grid_coord_size(), cv::Size(400, 700));
  EXPECT_TRUE(sensor->config_ready());
  EXPECT_EQ(sensor->sensor_type().name(), "Orvo");
  EXPECT_TRUE(sensor->using_cpu());
  EXPECT_EQ(sensor->getCameraID(), 0);
  // Whether markers are found depends on the network's answer to the drawn frame, so the test does
  // not fix it. It demands the printed warning whenever the sensor says there are none.
  if (!sensor->has_marker()) {
    EXPECT_NE(printed.find("Warning: This sensor does not have marker"), std::string::npos);
  }

  const auto all = sensor->getAllSensorInfo();
  std::vector<std::string> keys;
  for (const auto& k : all.keys()) keys.push_back(k.asStr());
  // The comparison is of ordered lists, so the order of the entries is part of the contract and
  // not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"src_img", "diff_img", "depth_map", "marker",
                                            "marker_3d", "force"}));
  EXPECT_EQ(all.at(Value("src_img")).toMat().size(), cv::Size(400, 700));
  // 26 rows by 14 columns of markers, each with two coordinates.
  EXPECT_EQ(utils::shapeRepr(all.at(Value("marker")).asArray().shape()), "(26, 14, 2)");

  // The shape of the answer depends on the request: one type gives the bare value, two give a
  // collection of two, and an empty request gives an empty collection.
  EXPECT_TRUE(sensor->selectSensorInfo({OutputType::Rectify}).isArray());
  EXPECT_EQ(sensor->selectSensorInfo({OutputType::Rectify, OutputType::Depth}).size(), 2u);
  EXPECT_EQ(sensor->selectSensorInfo(std::span<const OutputType>()).size(), 0u);
  EXPECT_THROW_MSG(sensor->selectSensorInfo({OutputType::Raw}), std::invalid_argument,
                   "Bad OutputType: OutputType.Raw");
  EXPECT_EQ(sensor->getRectifyImage().size(), cv::Size(400, 700));
  sensor->release();
  // A second release must be harmless, because callers may release explicitly and the destructor
  // follows later.
  sensor->release();
}

TEST_F(SensorTest, ReleaseDuringARecordingClosesEveryFileFirst) {
  TempDir dir;
  // Characters outside ASCII cannot go into the file name as they are. The expected prefix
  // "sensor____-7" is "sensor_" followed by one underscore for each of the three characters and
  // then "-7".
  auto sensor = open(localManager("传感器-7"));
  sensor->startSaveSensorInfo(dir.path(), std::nullopt);
  ASSERT_TRUE(sensor->isRecording());
  const auto files = sensor->dataRecorder().files();
  // A second start is ignored: same files, same types.
  sensor->startSaveSensorInfo(dir.path(), std::vector<OutputType>{OutputType::Depth});
  EXPECT_EQ(sensor->dataRecorder().files(), files);
  // Waits for five more frames so the recording has time to take samples before the release cuts
  // it short.
  ASSERT_TRUE(script->waitForReads(script->reads() + 5));
  sensor->release();
  EXPECT_FALSE(sensor->isRecording());
  // Three files come from the default types of the first start; had the second start taken effect,
  // its depth-only request would have changed the list.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename().string().rfind("sensor____-7_stamped_data_", 0), 0u);
  // A separate Python process opens the HDF5 file, which shows that the release left it complete
  // and readable. Markers keep the sample axis last while the other two data sets keep it first,
  // so the equality compares different axes to confirm that every data set holds the same number
  // of samples.
  const std::string counts = tavixsdk::test::runPython(R"(
import sys, h5py
with h5py.File(sys.argv[1], "r") as f:
    print(sorted(f.keys()), f["timestamps"].shape[0] == f["rectify_data"].shape[0] == f["marker_data"].shape[-1], f["marker_data"].shape[:3])
)",
                                                       {files[0].string()});
  EXPECT_EQ(counts, "['marker_data', 'rectify_data', 'timestamps'] True (26, 14, 2)\n");
  // Dropping the sensor afterwards releases nothing more.
  sensor.reset();
}

// A recording that ends early by itself (here: no file may grow beyond
// 300 KB, less than a sample with a video frame may take) is reported by the
// next stop, which is the release's, and the camera is released all the
// same.
TEST_F(SensorTest, ARecordingThatEndedEarlyIsReportedAndTheReleaseStillClosesTheCamera) {
  TempDir dir;
  auto sensor = open();
  {
    // The limit is 300 x 1024 = 307200 bytes and applies inside this block, so later steps of the
    // test are not affected by it.
    tavixsdk::test::FileSizeLimit full(300 << 10);
    sensor->startSaveSensorInfo(dir.path(), std::vector<OutputType>{OutputType::Rectify, OutputType::Difference});
    // Polls for at most 1200 x 50 ms = 60 s. The recording stops on its own, so there is nothing
    // to signal the test, and the limit has to stay in force until it has stopped.
    for (int k = 0; k < 1200 && sensor->isRecording(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(sensor->isRecording());
  const auto failure = sensor->dataRecorder().failure();
  ASSERT_TRUE(failure);
  const auto files = sensor->dataRecorder().files();
  // The message names the first file, counts the samples completed before the failure and ends
  // with the system's own error text for the directory.
  EXPECT_EQ(*failure, "the recording " + files[0].string() +
                          " ended early after 0 samples: [Errno 27] File too large: '" +
                          dir.path().string() + "'");
  // Emptying the log first means that a "release" found later can only stem from the call below.
  script->clearEvents();
  // The failure is thrown even though the camera is let go as well; an error from stopping the
  // recording must not keep the device open.
  EXPECT_THROW_MSG(sensor->release(), std::runtime_error, *failure);
  // The grab thread lets the device go as it ends.
  const auto released = [&] {
    const auto events = script->events();
    return std::find(events.begin(), events.end(), "release") != events.end();
  };
  // Closing happens on another thread, so the event may come after release has thrown. The wait is
  // bounded at 600 x 50 ms = 30 s.
  for (int k = 0; k < 600 && !released(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(released());
  // The failure is thrown once; the next release succeeds, while the recorder still answers with
  // the same text for anyone who asks.
  EXPECT_NO_THROW(sensor->release());
  EXPECT_EQ(sensor->dataRecorder().failure(), failure);
}

TEST_F(SensorTest, RuntimeFilesBuildSolversAndRefuseForeignFiles) {
  TempDir dir;
  auto sensor = open();
  // With the second argument true the call hands back the file's bytes. The test stores them under
  // a name of its own, so the solver below must recognise the content and not the file name.
  const auto bytes = sensor->exportRuntimeConfig(std::string("."), true);
  ASSERT_TRUE(bytes);
  const fs::path runtime = dir.write("any name", *bytes);
  {
    StdoutCapture out;
    // A target given as a string has its missing directories created, here two levels, and the
    // file is named after the serial. The path overload below leaves a missing directory missing
    // and prints an error.
    sensor->exportRuntimeConfig(std::string((dir.path() / "made" / "here").string()));
    EXPECT_EQ(out.text(), "模型已并保存到: " + (dir.path() / "made" / "here" / "runtime_TX-12").string() + "\n");
  }
  {
    // A directory given as a path is not created.
    StdoutCapture out;
    sensor->exportRuntimeConfig(dir.path() / "missing");
    EXPECT_EQ(out.text(), "Error occurs in export runtime config.\n");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "made" / "here" / "runtime_TX-12"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  auto solver = Sensor::createSolver(runtime);
  ASSERT_TRUE(solver);
  EXPECT_EQ(solver->infer_size(), cv::Size(144, 240));
  const cv::Mat rectified = sensor->getRectifyImage();
  // A solver has no camera to take a frame from, so the caller must supply the rectified image
  // with each request.
  EXPECT_THROW_MSG(solver->selectSensorInfo({OutputType::Depth}), std::invalid_argument,
                   "'rectify_image' must be provided for solver");
  const auto two = solver->selectSensorInfo({OutputType::Depth, OutputType::Marker2D}, rectified);
  EXPECT_EQ(two.size(), 2u);
  // These camera operations must pass without an error on a solver, so code written for a sensor
  // can call them. Recording and fetching a live image have no sensible result and throw instead.
  solver->release();
  solver->resetReferenceImage();
  solver->calibrateSensor();
  EXPECT_THROW(solver->startSaveSensorInfo(dir.path(), std::nullopt), std::logic_error);
  EXPECT_THROW(solver->getRectifyImage(), std::logic_error);

  // A calibration file, a missing file and a file under another password.
  const fs::path calibration = dir.path() / "calibration";
  {
    StdoutCapture quiet;
    sensor->saveConfig(calibration);
  }
  const fs::path other = dir.path() / "other";
  utils::writeFileAtomic(other, utils::sealEnvelope("\x80\x04N.", "not the file password 1"));
  // All three failures look alike to the caller: a null solver and a printed line starting with
  // the path, never an exception. Callers therefore have to test the pointer.
  for (const fs::path& p : {calibration, dir.path() / "absent", other}) {
    StdoutCapture out;
    EXPECT_EQ(Sensor::createSolver(p), nullptr);
    EXPECT_EQ(out.text().rfind("Read runtime from " + p.string() + " failed! ", 0), 0u) << out.text();
  }
}

TEST_F(SensorTest, CalibrationFilesRoundTripAndBadTargetsAreReported) {
  TempDir dir;
  auto sensor = open();
  auto marker = sensor->fetchMarkerConfig();
  // 31 differs from the default of 27 that shows up below, so the test can tell a saved value from
  // a restored default.
  marker.set(Value("x0"), Value(31));
  sensor->resetMarkerConfig(marker);
  const fs::path file = dir.path() / "calib";
  {
    StdoutCapture out;
    sensor->saveConfig(file);
    // The parent directory does not exist; saving reports this in print, without throwing and
    // without creating it.
    sensor->saveConfig(dir.path() / "no" / "dir");
    EXPECT_EQ(out.text(), "模型已并保存到: " + file.string() + "\nWrong save file path\n");
  }
  // The dictionary does not mention x0, yet x0 goes from 31 back to 27. A reset thus starts from
  // the defaults and does not merge into the current settings.
  sensor->resetMarkerConfig(utils::ValueDict{{Value("min_area"), Value(5)}});
  EXPECT_EQ(sensor->fetchMarkerConfig().at(Value("x0")).asInt(), 27);
  {
    StdoutCapture out;
    sensor->loadConfig(file);
  }
  EXPECT_EQ(sensor->fetchMarkerConfig().at(Value("x0")).asInt(), 31);
  {
    // "size" and "api" reach the camera's reopening; a source outside the
    // enumeration is refused.
    Kwargs kw;
    // 321 x 243 is an unusual size, chosen to be distinct from the configured 640 x 480, so
    // finding it in the open event proves that the setting got through.
    kw.set(Value("size"), Value::tuple({Value(321), Value(243)}));
    kw.set(Value("api"), Value(static_cast<int>(CameraSource::CV2_V4L2)));
    script->clearEvents();
    {
      StdoutCapture out;
      sensor->loadConfig(file, kw);
    }
    // The device opened with that source and frame size (width 3, height 4).
    const auto events = script->events();
    const std::string opened =
        "open 0 " + std::to_string(static_cast<int>(cv::CAP_V4L2)) + " 3 321 4 243";
    // Printing the whole log on failure shows which open calls were made instead.
    EXPECT_NE(std::find(events.begin(), events.end(), opened), events.end())
        << ::testing::PrintToString(events);
    kw.set(Value("api"), Value(9));
    EXPECT_THROW_MSG(sensor->loadConfig(file, kw), std::invalid_argument,
                     "9 is not a valid CameraSource");
  }
  // Unlike saving, loading from a bad path throws, because the caller would otherwise go on with
  // the old calibration unnoticed.
  EXPECT_THROW_MSG(sensor->loadConfig(dir.path() / "none"), std::invalid_argument,
                   "cannot read from config file : " + (dir.path() / "none").string());
  EXPECT_THROW(sensor->resetMarkerConfig(utils::ValueDict{{Value("x0"), Value(1.5)}}),
               std::invalid_argument);
  // The fractional x0 was refused before anything was stored, so the value loaded from the file is
  // still in place.
  EXPECT_EQ(sensor->fetchMarkerConfig().at(Value("x0")).asInt(), 31);
}

// An all-in-one engine whose marker mask holds exactly `blobs` separate dots.
class BlobEngine : public tavixInfer::InferBase {
 public:
  explicit BlobEngine(int blobs) : blobs_(blobs) {}
  cv::Mat inferDiff(const cv::Mat& image) const override { return image.clone(); }
  tavixInfer::AllInOneResult inferAllInOne(const cv::Mat& img, const cv::Mat&,
                                           const cv::Mat&) const override {
    // All outputs take the size of the input image, and the enhanced image is a uniform 110/255,
    // about 0.43, so nothing but the mask carries structure.
    tavixInfer::AllInOneResult r;
    r.img_marker_free = img.clone();
    r.img_obj_enhance = cv::Mat(img.size(), CV_32FC3, cv::Scalar::all(110.0 / 255.0));
    r.img_marker_enhance = cv::Mat::zeros(img.size(), CV_32FC1);
    for (int k = 0; k < blobs_; ++k) {
      // Eleven dots per row, 12 pixels apart across and 20 down, with radius 3, so neighbours stay
      // separate. The 101st dot, k = 100, falls in column 1 and row 9 at (18, 186), which lies
      // inside a 144 x 240 image.
      const int col = k % 11, row = k / 11;
      cv::circle(r.img_marker_enhance, {6 + 12 * col, 6 + 20 * row}, 3, cv::Scalar(1.0), cv::FILLED);
    }
    r.img_depth = cv::Mat::zeros(img.size(), CV_32FC1);
    r.flow = cv::Mat::zeros(img.size(), CV_32FC3);
    return r;
  }

 private:
  int blobs_;
};

TEST_F(SensorTest, MoreThanOneHundredMarkerBlobsMeanTheGelHasMarkers) {
  struct Case {
    int blobs;
    bool has_marker;
  };
  // The two counts sit on either side of the threshold: exactly 100 blobs still means no markers,
  // 101 means markers.
  for (const Case c : {Case{100, false}, Case{101, true}}) {
    auto manager = localManager();
    // Selects the pipeline that calls inferAllInOne, the one method of this engine that draws the
    // dots.
    manager->infer_config.dag_type = DAGType::AllInOne;
    StdoutCapture out;
    auto sensor =
        Sensor::make(std::move(manager), false, std::make_shared<BlobEngine>(c.blobs), cameras);
    const std::string text = out.text();
    EXPECT_EQ(sensor->has_marker(), c.has_marker) << c.blobs;
    EXPECT_EQ(text.find("does not have marker") != std::string::npos, !c.has_marker) << text;
    // The unordered marker list has one entry per blob, which confirms that the check really saw
    // the intended number.
    EXPECT_EQ(sensor->selectSensorInfo({OutputType::MarkerUnorder}).asArray().shape()[0], c.blobs);
    // The engine has no such attribute: not on the CPU as far as the sensor knows.
    EXPECT_FALSE(sensor->using_cpu());
    sensor->release();
  }
}

// A split engine counting its marker-free runs (image + 0.05).
class CountingSplitEngine : public tavixInfer::InferBase {
 public:
  cv::Mat inferDiff(const cv::Mat& image) const override {
    ++runs;
    return image + cv::Scalar::all(0.05f);
  }
  // Mutable because inferDiff is const, and atomic so that counting stays correct if it is called
  // from more than one thread.
  mutable std::atomic<int> runs{0};
};

// A camera whose frames are the same bytes, as a camera still holding the
// reference's frame gives them: the marker check takes the capture's
// marker-free image, so the open runs that network once; a later check
// looks at its frame itself.
TEST_F(SensorTest, TheMarkerCheckOnTheReferencesVeryFrameRunsNoSecondMarkerFreeNetwork) {
  auto engine = std::make_shared<CountingSplitEngine>();
  StdoutCapture out;
  auto sensor = Sensor::make(localManager(), false, engine, cameras);
  // Taking the reference accounts for this one run; a second would mean that the marker check had
  // processed the same frame again.
  EXPECT_EQ(engine->runs, 1);
  // An explicit check cannot rely on the reference's result, so it adds exactly one run.
  sensor->detectMarker();
  EXPECT_EQ(engine->runs, 2);
  sensor->release();
}

// The remote kind as the facade sees it: no index, a connection flag, the
// host's runtime file, and the remote runner's data (none needed here).
class FakeRemoteCamera : public orvo::Camera, public RemoteGraphCamera {
 public:
  orvo::FramePair get_frame() override { return {false, {}}; }
  orvo::FramePair get_raw_frame() override { return {false, {}}; }
  orvo::Frame get_frame_record() override { return {}; }
  orvo::Frame get_raw_frame_record() override { return {}; }
  orvo::Rectify& rectify() override { return rectify_; }
  void set_diff_enabled(bool) override {}
  void release() override {
    // Counted before the throw, so a failing release counts as well and the tests can tell an
    // attempt from a missing call.
    ++releases;
    if (fail_release) throw std::runtime_error("the host link broke");
  }
  void destroyFetchThread() override {}
  std::string kindName() const override { return "RemoteCamera"; }
  bool _connected() const override { return true; }
  std::optional<std::string> export_runtime(double) override { return host_bytes; }
  std::shared_ptr<GraphCache> get_data(const std::vector<OutputType>&) override { return nullptr; }
  void reset_reference() override {}

  // The factory creates the camera out of the test's reach, so the controls are static. They
  // outlive each sensor, and every test that uses them has to set or restore them itself.
  static inline int releases = 0;
  static inline bool fail_release = false;
  static inline std::optional<std::string> host_bytes;

 private:
  orvo::Rectify rectify_{12, 7, cv::Size(200, 350),
                         orvo::RectifyOptions{.src_grid = orvo::OrvoCamera::builtInGrid()}};
};

// A camera context whose remote kind is the fake.
std::shared_ptr<orvo::CameraContext> fakeRemoteContext(
    std::optional<orvo::CameraFactory::Registration>& registration) {
  {
    // The factory's first use in the process says whether the process has
    // a remote kind ("relayon disabled": this one is the context's only);
    // it is no output of the sensor's.
    StdoutCapture first_use;
    orvo::CameraFactory::remoteAvailable();
  }
  auto cameras = orvo::CameraContext::make();
  // The registration is stored in the caller's optional, so it lives as long as the calling test
  // and not just until this function returns.
  registration.emplace(orvo::CameraFactory::registerKind(
      *cameras, ConnectionType::Remote, [](const ConfigManager&, const orvo::CameraParams&) {
        return std::make_unique<FakeRemoteCamera>();
      }));
  return cameras;
}

TEST(SensorRemote, KeepsItsMarkerFlagRefusesFlashAndChecksTheHostsRuntimeFile) {
  std::optional<orvo::CameraFactory::Registration> registration;
  const auto cameras = fakeRemoteContext(registration);
  auto manager = localManager("R-9");
  manager->sensor_config.connection_type = ConnectionType::Remote;
  // A remote sensor gets no inference engine here, so it cannot look for markers itself; the flag
  // from the configuration stands and triggers the warning.
  manager->sensor_config.has_marker = false;
  StdoutCapture out;
  auto sensor = Sensor::make(std::move(manager), false, nullptr, cameras);
  // Yellow on a terminal; the captured output is none.
  EXPECT_EQ(out.text(), "Warning: This sensor does not have marker, some features may not "
                        "work properly.\n");
  EXPECT_FALSE(sensor->has_marker());
  EXPECT_EQ(sensor->infer_engine(), nullptr);
  EXPECT_FALSE(sensor->using_cpu());
  EXPECT_TRUE(sensor->getNetworkStatus());
  EXPECT_THROW_MSG(sensor->getCameraID(), orvo::MissingOperation,
                   "'RemoteCamera' object has no attribute 'id'");
  // Refused before anything is released.
  FakeRemoteCamera::releases = 0;
  // Both operations need a camera index, which this kind lacks. The zero count afterwards shows
  // that the check comes before the camera is given up, so a refused call leaves the sensor
  // usable.
  EXPECT_THROW(sensor->readConfigFlash(), orvo::MissingOperation);
  EXPECT_THROW(sensor->saveConfigFlash(), orvo::MissingOperation);
  EXPECT_EQ(FakeRemoteCamera::releases, 0);

  TempDir dir;
  allowPickledConfigClasses();
  Value runtime = Value::dict();
  // The smallest content the export accepts from the host: a dictionary holding a configuration
  // under this key.
  runtime.asDict().set(Value("ConfigManager"), localManager()->toValue());
  const std::string good =
      *utils::encrypt_config(runtime, std::nullopt, kitSetting("calibration_password"), "pickle");
  Value padded = runtime;
  // The added entry alone is as long as the cap, so together with the configuration the content
  // exceeds it, while everything else about the file is valid.
  padded.asDict().set(Value("Padding"), Value::bytes(std::string(utils::kMaxDataFileBytes, 'p')));
  const std::string oversized =
      *utils::encrypt_config(padded, std::nullopt, kitSetting("calibration_password"), "pickle");
  struct Case {
    std::optional<std::string> bytes;
    bool written;
  };
  // The good file has to come last. Every case writes to the same target, so once it exists the
  // refused cases could no longer show that nothing was written.
  for (const Case& c : {Case{std::nullopt, false}, Case{std::string("not a runtime file"), false},
                        Case{utils::sealEnvelope("\x80\x04N.", kitSetting("calibration_password")), false},
                        // A sound runtime file past the size cap is not written either.
                        Case{oversized, false},
                        Case{good, true}}) {
    FakeRemoteCamera::host_bytes = c.bytes;
    StdoutCapture lines;
    sensor->exportRuntimeConfig(dir.path());
    const fs::path target = dir.path() / "runtime_R-9";
    EXPECT_EQ(fs::exists(target), c.written);
    EXPECT_EQ(lines.text(), c.written ? "模型已并保存到: " + target.string() + "\n"
                                      : "Error occurs in export runtime config.\n");
    if (c.written) {
      // The host's bytes are stored unchanged, not decoded and sealed again.
      EXPECT_EQ(utils::readFileBytes(target), good);
    }
  }
  sensor->release();
  // The count was set to 0 before the flash calls, so this single release is the explicit one
  // above.
  EXPECT_EQ(FakeRemoteCamera::releases, 1);
}

// A remote sensor for the scoped-use tests, its release counted.
std::shared_ptr<Sensor> remoteSensor(std::shared_ptr<orvo::CameraContext> cameras) {
  // With the marker flag set, opening does not print the missing-marker warning, which these tests
  // have no interest in.
  auto manager = localManager("R-9");
  manager->sensor_config.connection_type = ConnectionType::Remote;
  manager->sensor_config.has_marker = true;
  return Sensor::make(std::move(manager), false, nullptr, std::move(cameras));
}

TEST(SensorScoped, ReleasesOnceOnEveryExitAndNeverSwallowsAnError) {
  std::optional<orvo::CameraFactory::Registration> registration;
  FakeRemoteCamera::releases = 0;
  FakeRemoteCamera::fail_release = false;
  auto sensor = remoteSensor(fakeRemoteContext(registration));
  Sensor* seen = nullptr;
  // The body's return value is passed through, and the body receives the sensor itself rather than
  // a copy, as the pointer comparison shows.
  EXPECT_EQ(sensor->scoped([&](Sensor& s) {
    seen = &s;
    return 7;
  }),
            7);
  EXPECT_EQ(seen, sensor.get());
  EXPECT_EQ(FakeRemoteCamera::releases, 1);
  EXPECT_THROW_MSG(sensor->scoped([](Sensor&) { throw std::domain_error("the body failed"); }),
                   std::domain_error, "the body failed");
  EXPECT_EQ(FakeRemoteCamera::releases, 2);

  // A failing release takes the place of the body's error, or of its result.
  FakeRemoteCamera::fail_release = true;
  EXPECT_THROW_MSG(sensor->scoped([](Sensor&) { throw std::domain_error("the body failed"); }),
                   std::runtime_error, "the host link broke");
  EXPECT_THROW_MSG(sensor->scoped([](Sensor&) {}), std::runtime_error, "the host link broke");
  // Two bodies released normally and two met a failing release, one of them after its own error: 2
  // + 2 = 4 attempts, one for each scoped call.
  EXPECT_EQ(FakeRemoteCamera::releases, 4);
  {
    // Destruction reports it and completes.
    tavixsdk::test::StderrCapture err;
    // An exception leaving a destructor would end the process, so the error goes to the error
    // stream instead. The destructor tries the release again although earlier ones ran, which
    // brings the count to 5.
    sensor.reset();
    EXPECT_EQ(err.text(), "Sensor release failed: the host link broke\n");
  }
  EXPECT_EQ(FakeRemoteCamera::releases, 5);
  // The flag is static and would otherwise make the release fail in later tests of the same
  // process.
  FakeRemoteCamera::fail_release = false;
}

// A replay camera as the facade sees it: frames, but no index, connection
// flag or callback list.
class FakeReplayCamera : public orvo::Camera {
 public:
  orvo::FramePair get_frame() override { return {true, rectify_(gelFrame())}; }
  orvo::FramePair get_raw_frame() override { return {true, gelFrame()}; }
  orvo::Frame get_frame_record() override { return {}; }
  orvo::Frame get_raw_frame_record() override { return {}; }
  orvo::Rectify& rectify() override { return rectify_; }
  void set_diff_enabled(bool) override {}
  void release() override {}
  void destroyFetchThread() override {}
  std::string kindName() const override { return "VirtualCamera"; }

 private:
  orvo::Rectify rectify_{12, 7, cv::Size(400, 700),
                         orvo::RectifyOptions{.src_grid = orvo::OrvoCamera::builtInGrid()}};
};

TEST_F(SensorTest, AReplayedSensorAnswersButHasNoIndexStatusOrCallbacks) {
  // The returned registration is kept in a local variable for the whole test, so the fake kind is
  // still registered when the sensor is opened.
  auto registration = orvo::CameraFactory::registerKind(
      *cameras, ConnectionType::Virtual, [](const ConfigManager&, const orvo::CameraParams&) {
        return std::make_unique<FakeReplayCamera>();
      });
  auto manager = localManager();
  manager->sensor_config.connection_type = ConnectionType::Virtual;
  // A replay is identified by its video path and has no index. The named video need not exist,
  // because the registered creator ignores the configuration and returns the fake.
  manager->sensor_config.camera_id.reset();
  manager->sensor_config.video_path = "take-1.mp4";
  auto sensor = open(std::move(manager));
  EXPECT_EQ(sensor->getAllSensorInfo().at(Value("src_img")).toMat().size(), cv::Size(400, 700));
  struct Case {
    const char* attribute;
    std::function<void()> call;
  };
  // Each operation is paired with the attribute it misses first. The flash operations fail on "id"
  // because they need the index to reopen the device.
  const Case cases[] = {
      {"id", [&] { sensor->getCameraID(); }},
      {"_connected", [&] { sensor->getNetworkStatus(); }},
      {"_callback_manager", [&] { sensor->registerCallback([] {}); }},
      {"id", [&] { sensor->readConfigFlash(); }},
      {"id", [&] { sensor->saveConfigFlash(); }},
  };
  for (const Case& c : cases)
    EXPECT_THROW_MSG(c.call(), orvo::MissingOperation,
                     std::string("'VirtualCamera' object has no attribute '") + c.attribute + "'");
}

TEST_F(SensorTest, CallbacksRegisteredTwiceRunTwiceAtEachConnectionChange) {
  auto sensor = open();
  ASSERT_TRUE(script->waitForReads(script->reads() + 3));
  EXPECT_TRUE(sensor->getNetworkStatus());
  // Shared with the grab thread, which calls the callbacks.
  auto calls = std::make_shared<tavixsdk::test::Counter>();
  const std::function<void()> callback = [calls] { calls->increment(); };
  sensor->registerCallback(callback);
  sensor->registerCallback(callback);
  script->setFailing(true);
  // One lost connection times two registrations gives two calls; regaining the connection adds two
  // more, hence the wait for four below.
  ASSERT_TRUE(calls->waitFor(2));
  EXPECT_FALSE(sensor->getNetworkStatus());
  script->setFailing(false);
  ASSERT_TRUE(calls->waitFor(4));
  EXPECT_TRUE(sensor->getNetworkStatus());
  sensor->release();
}

TEST_F(SensorTest, CameraResetsReapplyTheRectificationAndFailOnAMissingCamera) {
  auto sensor = open();
  const cv::Mat map = sensor->fetchRectifyMap();
  // Rectified frames of the scripted gel, never the camera's difference image.
  const cv::Mat expected = sensor->camera()->rectify()(gelFrame());
  // Switches the camera to difference images on purpose, so the comparison below would fail if the
  // rectified image were taken from that output.
  sensor->camera()->set_diff_enabled(true);
  sensor->resetRectifyConfig(sensor->fetchRectifyConfig());
  // The infinity norm is the largest difference of any element, so 0 means that the maps are equal
  // everywhere, not just on average.
  EXPECT_EQ(cv::norm(sensor->fetchRectifyMap(), map, cv::NORM_INF), 0.0);
  // Lets new frames arrive after the reset, so the image compared next does not date from before
  // it.
  ASSERT_TRUE(script->waitForReads(script->reads() + 2));
  EXPECT_EQ(cv::norm(sensor->getRectifyImage(), expected, cv::NORM_INF), 0.0);

  // An unknown key is refused as a whole, and the map is compared again to show that nothing was
  // applied.
  EXPECT_THROW(sensor->resetRectifyConfig(utils::ValueDict{{Value("colour"), Value(1)}}),
               std::invalid_argument);
  EXPECT_EQ(cv::norm(sensor->fetchRectifyMap(), map, cv::NORM_INF), 0.0);

  // Two new references in a row, the second with a baseline in place.
  sensor->resetReferenceImage();
  // The displacement baseline exists after each new reference, so replacing the reference does not
  // leave later force or marker results without their starting point.
  EXPECT_TRUE(sensor->fem().disp_init().has_value());
  sensor->calibrateSensor();
  EXPECT_TRUE(sensor->fem().disp_init().has_value());

  // Reopening on an index where no camera answers.
  script->setFailing(true);
  EXPECT_THROW_MSG(sensor->resetCamera(CamId(3)), std::runtime_error,
                   "[ERROR] Cannot open camera 3");
  // The new index is kept although the camera did not open, so the sensor now refers to 3. A later
  // reset to 0 recovers without building a new sensor.
  EXPECT_EQ(sensor->getCameraID(), 3);
  script->setFailing(false);
  script->clearEvents();
  sensor->resetCamera(CamId(0));
  EXPECT_EQ(sensor->getCameraID(), 0);
  const auto events = script->events();
  // Compares the start of the event, including the space after the index, so the frame size that
  // follows does not matter.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("open 0 ", 0) == 0; }));
  sensor->release();
}

// A calibration whose grid the rectifier's table builder refuses (one row:
// no cells) fails the open, and a reset to it fails at the reset, with the
// builder's own error, though the camera builds its tables only at its
// first frame; the refused reset leaves the sensor rectifying as before.
TEST_F(SensorTest, ACalibrationTheRectifierRefusesFailsTheOpenAndTheResetAlike) {
  auto bad = localManager();
  // A row range is a view into the original matrix; the clone gives the one-row grid its own data
  // before it replaces the matrix it came from.
  const cv::Mat one_row = bad->rectify_config.base_grid.mat().rowRange(0, 1).clone();
  bad->rectify_config.base_grid.mat() = one_row;
  const RectifyParams params = bad->calc_rectify_params();
  std::string expected = "no error";
  try {
    // Calls the table builder directly with the same parameters to obtain its message. Comparing
    // with that text proves that open and reset pass on the builder's own error, with no copy of
    // the wording here to go stale.
    orvo::init_marker_based_rectify_ti(params.src_grid, params.img_sz.at(0), params.img_sz.at(1), 1,
                                       orvo::Pad(params.pad.at(0), params.pad.at(1), params.pad.at(2),
                                                 params.pad.at(3)));
  } catch (const std::invalid_argument& e) {
    expected = e.what();
  }
  // Guards the premise: if the builder accepted the grid, the expectations below would compare
  // against a placeholder.
  ASSERT_NE(expected, "no error");
  EXPECT_THROW_MSG(open(std::move(bad)), std::invalid_argument, expected);

  auto sensor = open();
  ASSERT_TRUE(script->waitForReads(script->reads() + 2));
  const cv::Mat before = sensor->getRectifyImage();
  utils::ValueDict config = sensor->fetchRectifyConfig();
  // Wraps the first row in a new list, which gives the same kind of one-row grid in the form that
  // a reset takes.
  const Value first_row = config.at(Value("base_grid")).items().at(0);
  config.set(Value("base_grid"), Value::list({first_row}));
  EXPECT_THROW_MSG(sensor->resetRectifyConfig(config), std::invalid_argument, expected);
  script->clearEvents();
  // Waits for frames read after the refusal, since an older image would look right even if the
  // rectifier had been damaged.
  ASSERT_TRUE(script->waitForReads(script->reads() + 2));
  EXPECT_EQ(cv::norm(sensor->getRectifyImage(), before, cv::NORM_INF), 0.0);
  sensor->release();
}

TEST_F(SensorTest, FlashOperationsStopTheRecordingAndReopenTheCamera) {
  TempDir dir;
  auto sensor = open();
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  // Reading and writing go through the same sequence, so both are held to the same checks on the
  // same sensor, one after the other.
  const Case cases[] = {{"read", [&] { return sensor->readConfigFlash(); }},
                        {"write", [&] { return sensor->saveConfigFlash(); }}};
  for (const Case& c : cases) {
    sensor->startSaveSensorInfo(dir.path(), std::vector<OutputType>{OutputType::Depth});
    ASSERT_TRUE(sensor->isRecording());
    script->clearEvents();
    {
      StdoutCapture quiet;
      // The returned success flag is left out of the test; what counts is the state that the call
      // leaves behind.
      c.call();
    }
    EXPECT_FALSE(sensor->isRecording()) << c.name;
    const auto events = script->events();
    // The device was closed, then the same index opened again.
    const auto closed = std::find(events.begin(), events.end(), "release");
    ASSERT_NE(closed, events.end()) << c.name;
    // The search starts at the release event and not at the beginning of the log, so it also
    // proves the order: closed first, then opened.
    EXPECT_TRUE(std::any_of(closed, events.end(),
                            [](const std::string& e) { return e.rfind("open 0 ", 0) == 0; }))
        << c.name;
    EXPECT_EQ(sensor->getCameraID(), 0);
    // Fresh reads show that the grab thread is running again after the reopening, which a matching
    // event alone would not.
    ASSERT_TRUE(script->waitForReads(script->reads() + 2));
    EXPECT_TRUE(sensor->getRectifyImage().size() == cv::Size(400, 700));
  }
  sensor->release();
}

TEST_F(SensorTest, RecordingControlOnASensor) {
  TempDir dir;
  auto sensor = open();
  // Stopping without a recording touches nothing.
  sensor->stopSaveSensorInfo();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  sensor->startSaveSensorInfo(dir.path(), std::vector<OutputType>{OutputType::Rectify});
  const auto first = sensor->dataRecorder().files();
  sensor->stopSaveSensorInfo();
  // A repeated stop has nothing left to end and must not throw.
  sensor->stopSaveSensorInfo();
  EXPECT_FALSE(sensor->isRecording());
  // A new start after a stop makes new files.
  sensor->startSaveSensorInfo(dir.path(), std::vector<OutputType>{OutputType::Rectify});
  const auto second = sensor->dataRecorder().files();
  EXPECT_TRUE(sensor->isRecording());
  ASSERT_EQ(first.size(), second.size());
  // Names are compared pairwise; a second recording started right after the first must not reuse
  // and overwrite its files.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i], second[i]);
  // Missing directory: the failure reaches the caller, nothing runs.
  sensor->stopSaveSensorInfo();
  // Unlike a runtime export to a string target, recording does not create the directory, and the
  // failed start must not leave the sensor claiming to record.
  EXPECT_THROW(sensor->startSaveSensorInfo(dir.path() / "absent", std::nullopt), std::exception);
  EXPECT_FALSE(sensor->isRecording());
  sensor->release();
}

TEST_F(SensorTest, AFailedConstructionReleasesTheCameraItOpened) {
  orvo::test::ModelDirectory models;
  // The model exists, so the camera can be opened, but its type is not one that the rest of the
  // construction supports. The failure therefore comes after the device has been acquired.
  models.write("Gel9", orvo::test::modelJson("{}", "{}"));
  // This model directory brings its own camera context, so the script has to be attached to it
  // separately from the fixture's.
  models.useScript(script);
  auto manager = localManager();
  manager->sensor_config.sensor_type = models.type("Gel9");
  script->clearEvents();
  tavixsdk::test::StderrCapture err;
  StdoutCapture out;
  EXPECT_THROW_MSG(Sensor::make(std::move(manager), false, nullptr, models.context()),
                   std::invalid_argument,
                   "Not supported sensor type: Gel9");
  const auto events = script->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().rfind("open 0 ", 0), 0u) << events.front();
  // The open comes first and the release last, so no device stays held although the caller never
  // received a sensor to release.
  EXPECT_EQ(events.back(), "release");
  // An empty error stream shows that the cleanup itself went through without reporting a failure.
  EXPECT_EQ(err.text(), "");
}

TEST_F(SensorTest, AnAllInOneSolverCarriesTheSensorsConfigurationAndReferences) {
  auto manager = localManager("传感器-7");
  manager->infer_config.dag_type = DAGType::AllInOne;
  // The network and rectified sizes differ from the defaults on purpose. The solver must take over
  // 96 x 160 but fix its rectified size at 400 x 700, which equal sizes could not show.
  manager->infer_config.width = 96;
  manager->infer_config.height = 160;
  manager->rectify_config.width = 300;
  manager->rectify_config.height = 525;
  auto sensor = open(std::move(manager));
  ASSERT_EQ(sensor->rectify_size(), cv::Size(300, 525));
  const auto bytes = sensor->exportRuntimeConfig(std::string("."), true);
  ASSERT_TRUE(bytes);
  TempDir dir;
  std::shared_ptr<SensorSolver> solver;
  {
    StdoutCapture quiet;
    solver = Sensor::createSolver(dir.write("runtime", *bytes));
  }
  ASSERT_TRUE(solver);

  // The sensor's configuration apart from the five values a solver fixes.
  ConfigManager expected = ConfigManager::fromValue(sensor->config_manager().toValue());
  expected.infer_config.infer_type = InferType::ONNX;
  expected.infer_config.machine_type = MachineType::X86;
  expected.sensor_config.connection_type = ConnectionType::Solver;
  expected.rectify_config.width = 400;
  expected.rectify_config.height = 700;
  // Compares the complete configurations, so a setting lost in the export shows up even if no line
  // here mentions it.
  EXPECT_TRUE(identical(solver->config_manager().toValue(), expected.toValue()))
      << utils::pyRepr(solver->config_manager().toValue());
  EXPECT_EQ(solver->rectify_size(), cv::Size(400, 700));
  EXPECT_EQ(solver->infer_size(), cv::Size(96, 160));
  const auto mine = sensor->dagRunner().references();
  const auto its = solver->dagRunner().references();
  ASSERT_TRUE(mine && its);
  // Both reference images must match exactly; the solver has no camera to capture new ones and
  // depends on those stored in the file.
  EXPECT_EQ(cv::norm(mine->image, its->image, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(mine->binary, its->binary, cv::NORM_INF), 0.0);

  // Its own export is a runtime file too, and its references stay.
  const auto again = solver->exportRuntimeConfig(std::string("."), true);
  ASSERT_TRUE(again);
  std::shared_ptr<SensorSolver> second;
  {
    StdoutCapture quiet;
    second = Sensor::createSolver(dir.write("again", *again));
  }
  ASSERT_TRUE(second);
  // Exporting a solver and loading the result again changes nothing, so runtime files can be
  // passed on repeatedly.
  EXPECT_TRUE(identical(second->config_manager().toValue(), solver->config_manager().toValue()));
  // A plain image without markers at the solver's rectified size, 700 rows by 400 columns. The
  // marker answer still has the full 26 x 14 grid, so its shape does not depend on how many dots
  // are visible.
  const cv::Mat rectified(700, 400, CV_8UC3, cv::Scalar(150, 160, 172));
  const auto marker = solver->selectSensorInfo({OutputType::Marker2D}, rectified);
  EXPECT_EQ(utils::shapeRepr(marker.asArray().shape()), "(26, 14, 2)");
  // Calibrating a solver leaves its references alone, and leaving the scope releases it without
  // making them unavailable.
  solver->scoped([](Sensor& s) { s.calibrateSensor(); });
  EXPECT_EQ(cv::norm(solver->dagRunner().references()->image, its->image, cv::NORM_INF), 0.0);
  sensor->release();
}

TEST_F(SensorTest, CreateHandsItsArgumentsToTheConfiguration) {
  test::DevicesGuard devices;
  {
    // An index no sensor is known at, without the serial check, with a
    // forced capture source and a setting of its own.
    SensorArgs args;
    args.cam_id = CamId(2);
    args.check_serial = false;
    args.use_gpu = false;
    args.api = CameraSource::CV2_V4L2;
    Kwargs kw;
    kw.set(Value("fineness"), Value(0.8));
    script->clearEvents();
    StdoutCapture out;
    auto sensor = Sensor::create(args, kw, cameras);
    EXPECT_NE(out.text().find("Sensor config fail!"), std::string::npos);
    EXPECT_FALSE(sensor->config_ready());
    EXPECT_EQ(sensor->getCameraID(), 2);
    // No serial is known for this index, and the sensor reports that as an empty value rather than
    // an invented name.
    EXPECT_EQ(sensor->recordingSerialNumber(), std::nullopt);
    EXPECT_EQ(sensor->config_manager().sensor_config.camera_source, CameraSource::CV2_V4L2);
    EXPECT_EQ(sensor->config_manager().kwargs.at(Value("fineness")).asFloat(), 0.8);
    const auto events = script->events();
    // The event has to start with index 2 and the V4L2 backend number, so the forced capture
    // source reached the device and not just the configuration.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
      return e.rfind("open 2 " + std::to_string(static_cast<int>(cv::CAP_V4L2)), 0) == 0;
    }));
    sensor->release();
  }
  {
    // The link address replaces the network address and an address wins
    // over the camera index: the kit without pub/sub support cannot reach
    // the host it names.
    SensorArgs args;
    args.ip_address = "10.0.0.7";
    args.mac_addr = "0a:1b:2c:3d:4e:5f";
    StdoutCapture out;
    // The message still names sensor 0, the default index, though the address decides the route.
    EXPECT_THROW_MSG(Sensor::create(args), std::runtime_error,
                     "Cannot reach remote sensor 0 at 0a:1b:2c:3d:4e:5f: no pub/sub support");
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
