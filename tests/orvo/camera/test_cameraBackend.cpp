/*
 * Tests the back-end registry, the base class's read cycle, the loading of presets from model
 * files, and the OpenCV back-ends for Linux and Windows. The usual path is to write model files
 * into a fresh directory, open a back-end whose capture logs to the script, and compare that log
 * with lines built by openLine() and setLine(). Directory, context and script are made anew for
 * each fixture test, so presets and replaced registry entries do not carry over. For time-outs a
 * subclass replaces the clock, so no test has to wait.
 */
#include "tavixsdk/orvo/camera/cameraBackend.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>

#include <opencv2/videoio.hpp>

#include "tavixsdk/orvo/camera/cameraContext.h"
#include "tavixsdk/utils/encrypt.h"
#include "tests/orvo/camera/camera_fixture.h"

namespace tavixsdk::orvo {
namespace {

using test::CaptureScript;
using test::ModelDirectory;
using test::modelJson;
using test::openScripted;
using test::Scripted;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Must match what FakeCapture::open() logs: index, API, then the parameters as property and value
// pairs, width before height. Index 3 with V4L2 and 640 x 480 gives "open 3 200 3 640 4 480". The
// casts hand fmt plain integers instead of enum values.
std::string openLine(int index, int api, cv::Size size) {
  return fmt::format("open {} {} {} {} {} {}", index, api,
                     static_cast<int>(cv::CAP_PROP_FRAME_WIDTH), size.width,
                     static_cast<int>(cv::CAP_PROP_FRAME_HEIGHT), size.height);
}

// Takes a double and uses the same format text as FakeCapture::set(), so both sides print a value
// alike: 156 as "156" and 32.5 as "32.5".
std::string setLine(int property, double value) {
  return fmt::format("set {} {}", property, value);
}

class BackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureScript> script = std::make_shared<CaptureScript>();
  ModelDirectory models;
};

// -- registry ----------------------------------------------------------------

TEST(CameraBackendFactory, ListsThePlatformsBackEndsInOrder) {
#ifdef _WIN32
  EXPECT_THAT(CameraBackendFactory::list_backends(),
              ElementsAre(CameraSource::CV2_DSHOW, CameraSource::CV2_MSMF, CameraSource::CV2_V4L2,
                          CameraSource::AV_V4L2));
#else
  EXPECT_THAT(CameraBackendFactory::list_backends(),
              ElementsAre(CameraSource::CV2_V4L2, CameraSource::AV_V4L2));
#endif
}

TEST_F(BackendTest, UnregisteredSourcesAreRefusedByName) {
  // The file has to be written before the type is asked for, because the type is looked up among
  // the names in the directory.
  const SensorType type = [&] {
    models.write("Orvo", modelJson("{}", "{}"));
    return models.type("Orvo");
  }();
  auto& context = *models.context();
#ifndef _WIN32
  EXPECT_THROW_MSG(context.createBackend(CameraSource::CV2_DSHOW, 0, {640, 480}, type),
                   std::invalid_argument, "Backend CameraSource.CV2_DSHOW is not registered.");
  EXPECT_THROW_MSG(CameraBackendFactory::create(CameraSource::CV2_DSHOW, 0, {640, 480}, type),
                   std::invalid_argument, "Backend CameraSource.CV2_DSHOW is not registered.");
#endif
  // A value without an enumerator has no name to print, so the message falls back to its number.
  EXPECT_THROW_MSG(context.createBackend(static_cast<CameraSource>(7), 0, {640, 480}, type),
                   std::invalid_argument, "Backend 7 is not registered.");
  EXPECT_TRUE(script->events().empty()) << "nothing may be constructed";
}

TEST_F(BackendTest, ReplacingAnEntryKeepsItsPlaceAndBuildsTheNewClassInThatContextOnly) {
  models.write("Orvo", modelJson(R"({"brightness": 1})", "{}"));
  // Taken before the replacement as the baseline: replacing an entry must change neither the list
  // of this context nor, at the end, that of the kit.
  const auto kits = CameraBackendFactory::list_backends();
  EXPECT_EQ(models.context()->list_backends(), kits) << "a new context has the kit's back-ends";
  models.useScript(script);
  EXPECT_EQ(models.context()->list_backends(), kits);
  auto backend =
      models.context()->createBackend(CameraSource::CV2_V4L2, 2, {320, 240}, models.type("Orvo"));
  // The source is the same for the stock class and its replacement, so just the dynamic type shows
  // which of them the context built.
  EXPECT_NE(dynamic_cast<Scripted<LinuxCV2V4L2Backend>*>(backend.get()), nullptr);
  EXPECT_EQ(backend->_api(), CameraSource::CV2_V4L2);
  EXPECT_EQ(backend->camId(), 2);
  EXPECT_EQ(backend->imgSize(), cv::Size(320, 240));
  EXPECT_EQ(backend->timeOut(), 0.5);
  EXPECT_EQ(backend->context(), models.context());
  // Opened by create: the subclass's own init ran, on the context's presets.
  EXPECT_THAT(script->events(), ElementsAre(openLine(2, cv::CAP_V4L2, {320, 240}),
                                            setLine(cv::CAP_PROP_BRIGHTNESS, 1)));
  EXPECT_EQ(models.context()->presetsFor("linux", "Orvo"), (CameraPresets{{"brightness", 1.0}}));

  // Neither the replacement nor the presets reach another context.
  ModelDirectory other;
  other.write("Orvo", modelJson(R"({"hue": 7})", "{}"));
  auto elsewhere = std::make_shared<CaptureScript>();
  other.useScript(elsewhere);
  // Emptied so that a line logged here by the second context's back-end would stand out.
  script->clearEvents();
  auto second =
      other.context()->createBackend(CameraSource::CV2_V4L2, 1, {320, 240}, other.type("Orvo"));
  EXPECT_TRUE(script->events().empty());
  EXPECT_THAT(elsewhere->events(),
              ElementsAre(openLine(1, cv::CAP_V4L2, {320, 240}), setLine(cv::CAP_PROP_HUE, 7)));
  // Checked again after another context has loaded a model of the same name with a different
  // preset; a table shared between contexts would now show hue 7 here.
  EXPECT_EQ(models.context()->presetsFor("linux", "Orvo"), (CameraPresets{{"brightness", 1.0}}));
  EXPECT_EQ(CameraBackendFactory::list_backends(), kits);
  // The kit's own context may know this model or not, so the check merely rules out the presets
  // written by this test.
  EXPECT_NE(CameraBackend::presetsFor("linux", "Orvo"), (CameraPresets{{"brightness", 1.0}}));
}

// -- base ------------------------------------------------------------------

TEST(CameraBackend, PropertyTableHasTheTenNamesInOrder) {
  // Order matters beyond looks: getProperty() accepts positions in this table, so moving a row
  // would change what a position means, for instance 0 for brightness.
  std::vector<std::pair<std::string, int>> expected{
      {"brightness", cv::CAP_PROP_BRIGHTNESS},
      {"contrast", cv::CAP_PROP_CONTRAST},
      {"hue", cv::CAP_PROP_HUE},
      {"saturation", cv::CAP_PROP_SATURATION},
      {"sharpness", cv::CAP_PROP_SHARPNESS},
      {"white_balance", cv::CAP_PROP_WHITE_BALANCE_BLUE_U},
      {"white_balance_t", cv::CAP_PROP_WB_TEMPERATURE},
      {"exposure", cv::CAP_PROP_EXPOSURE},
      {"auto_wb", cv::CAP_PROP_AUTO_WB},
      {"auto_exposure", cv::CAP_PROP_AUTO_EXPOSURE},
  };
  EXPECT_EQ(CameraBackend::_property_dict(), expected);
}

// A back-end that only reads: the base's hooks and abstract operations.
class ReadOnly : public CameraBackend {
 public:
  using CameraBackend::CameraBackend;
  bool veto = false;
  int pre_reads = 0;
  // The value 9 in each pixel lets a test recognise this frame after the read cycle.
  FramePair _read() override { return {true, cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(9))}; }
  void preRead() override { ++pre_reads; }
  // A veto turns the result into a failure whatever _read() reported; without one the flag passes
  // through unchanged.
  bool postRead(bool ret) override { return veto ? false : ret; }
};

// Overrides nothing but preRead(), so the operations called on it reach the base's own versions,
// and the counter shows how far read() got before throwing.
class Bare : public CameraBackend {
 public:
  using CameraBackend::CameraBackend;
  int pre_reads = 0;
  void preRead() override { ++pre_reads; }
};

TEST_F(BackendTest, ReadCycleKeepsTheFrameWhenPostReadVetoes) {
  models.write("Orvo", modelJson("{}", "{}"));
  ReadOnly backend(0, {640, 480}, models.type("Orvo"));
  auto [ok, frame] = backend.read();
  EXPECT_TRUE(ok);
  backend.veto = true;
  // Assigns over the names bound above, so the checks below look at the vetoed read's image and
  // not at the first one.
  std::tie(ok, frame) = backend.read();
  EXPECT_FALSE(ok);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
  EXPECT_EQ(backend.pre_reads, 2);
}

TEST_F(BackendTest, AbstractOperationsThrowNotImplemented) {
  models.write("Orvo", modelJson("{}", "{}"));
  Bare backend(0, {640, 480}, models.type("Orvo"));
  backend.setContext(models.context());
  EXPECT_THROW(backend.read(), std::logic_error);
  EXPECT_EQ(backend.pre_reads, 1) << "preRead runs before the missing _read is found";
  EXPECT_THROW(backend.open(), std::logic_error);
  EXPECT_THROW(backend.setProperty("brightness", 1.0), std::logic_error);
  EXPECT_THROW(backend.getProperty("brightness"), std::logic_error);
  EXPECT_THROW(backend.release(), std::logic_error);
  // A class that names no source answers with nullopt instead of throwing, unlike the operations
  // above.
  EXPECT_EQ(backend._api(), std::nullopt);
}

// -- model files and presets --------------------------------------------------

TEST_F(BackendTest, PresetsAreWrittenInFileOrderAsNumbers) {
  // The keys follow neither the alphabet nor the property table, so just the file's own order
  // gives the expected log. Values may be numbers or strings, and blanks around a number in a
  // string are ignored: " 4600 " is written as 4600.
  models.write("Orvo", modelJson(R"({"exposure": 156, "auto_wb": "10", "contrast": 32.5,
                                     "white_balance_t": " 4600 "})",
                                 R"({"exposure": -6})"));
  // Model files are not read when the context is made but when a back-end opens. The "linux" entry
  // exists from the start, or at() would throw.
  EXPECT_TRUE(models.context()->presetTable().at("linux").empty());
  auto backend = openScripted<LinuxCV2V4L2Backend>(models, script, 3, {640, 480}, models.type("Orvo"));
  EXPECT_THAT(
      script->events(),
      ElementsAre(openLine(3, cv::CAP_V4L2, {640, 480}), setLine(cv::CAP_PROP_EXPOSURE, 156),
                  setLine(cv::CAP_PROP_AUTO_WB, 10), setLine(cv::CAP_PROP_CONTRAST, 32.5),
                  setLine(cv::CAP_PROP_WB_TEMPERATURE, 4600)));
  const auto table = models.context()->presetTable();
  // The file's "win" section is stored as well, although a Linux back-end opened it and writes
  // none of those values.
  ASSERT_EQ(table.at("win").size(), 1u);
  EXPECT_EQ(table.at("win")[0].first, "Orvo");
}

TEST_F(BackendTest, ShippedModelFilesOpenWithTheKitsPassword) {
  // A context of its own over the kit's model directory.
  const auto kit = CameraContext::make();
  EXPECT_EQ(kit->modelDirectory(), CameraContext::kit()->modelDirectory());
  for (const SensorType& type : tavixInterface::sensorTypes().members()) {
    script->clearEvents();
    // Built by hand because openScripted() would take the context of a ModelDirectory, and this
    // test needs the one over the kit's files.
    auto backend = std::make_unique<Scripted<LinuxCV2V4L2Backend>>(script, 0, cv::Size(640, 480),
                                                                   type);
    backend->setContext(kit);
    backend->open();
    const auto presets = kit->presetsFor("linux", type.name());
    ASSERT_TRUE(presets) << type.name();
    EXPECT_FALSE(presets->empty()) << type.name();
    // One line for the open and one for each preset: a model with five presets must log six. A
    // preset that was skipped or written twice would break the sum.
    EXPECT_EQ(script->events().size(), presets->size() + 1) << type.name();
  }
}

TEST_F(BackendTest, WindowsSourcesTakeTheWinPresetsThroughDirectShow) {
  // The two sections disagree on the exposure, 1 against -6, so the log reveals which of them was
  // used.
  models.write("Orvo", modelJson(R"({"exposure": 1})", R"({"exposure": -6, "hue": 2})"));
  auto backend = openScripted<WinCV2DSHOWBackend>(models, script, 1, {640, 480}, models.type("Orvo"));
  EXPECT_THAT(script->events(),
              ElementsAre(openLine(1, cv::CAP_DSHOW, {640, 480}),
                          setLine(cv::CAP_PROP_EXPOSURE, -6), setLine(cv::CAP_PROP_HUE, 2)));
}

TEST_F(BackendTest, EveryFileMatchingTheModelIgnoringCaseIsRead) {
  models.write("Orvo", modelJson(R"({"hue": 1})", "{}"));
  // Needs a file system that tells case apart; elsewhere this write would land in the file above.
  models.write("ORVO", modelJson(R"({"hue": 2})", "{}"));
  models.write("OrvoB", modelJson(R"({"hue": 3})", "{}"));
  auto backend = openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("ORVO"));
  // Both spellings are stored; the device gets the exact name's presets.
  EXPECT_EQ(models.context()->presetsFor("linux", "Orvo"), (CameraPresets{{"hue", 1.0}}));
  EXPECT_EQ(models.context()->presetsFor("linux", "ORVO"), (CameraPresets{{"hue", 2.0}}));
  // Matching ignores case but compares whole names, so OrvoB is not read for the model ORVO
  // although it begins the same way.
  EXPECT_EQ(models.context()->presetsFor("linux", "OrvoB"), std::nullopt);
  EXPECT_EQ(script->events().back(), setLine(cv::CAP_PROP_HUE, 2));

  // A second model adds its entry and keeps the first ones.
  auto other = openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("OrvoB"));
  // The three entries are Orvo and ORVO from the first opening and OrvoB from the second.
  EXPECT_EQ(models.context()->presetTable().at("linux").size(), 3u);
}

TEST_F(BackendTest, EmptySectionsOpenWithoutWrites) {
  models.write("Orvo", modelJson("{}", "{}"));
  auto backend = openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Orvo"));
  EXPECT_THAT(script->events(), ElementsAre(openLine(0, cv::CAP_V4L2, {640, 480})));
}

TEST_F(BackendTest, ModelFileFaultsFailTheConstruction) {
  models.write("Orvo", R"({"prefix": "ORV", "cam_params": {"linux": {"hue": 1}}})");
  models.write("NoParams", R"({"prefix": "X"})");
  models.write("Other", modelJson("{}", "{}"));
  tavixsdk::test::TempDir elsewhere;
  // This file exists merely so that a type named Absent can be made; the directory the context
  // reads has no such file.
  elsewhere.write("Absent", "");

  // No "win": the "linux" presets were stored before the lookup failed.
  EXPECT_THROW(openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Orvo")),
               std::out_of_range);
  EXPECT_EQ(models.context()->presetsFor("linux", "Orvo"), (CameraPresets{{"hue", 1.0}}));
  EXPECT_THROW(openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("NoParams")),
               std::out_of_range);

  // A model without a file stores nothing and then finds no presets.
  const SensorType absent =
      tavixInterface::SensorTypes::fromDirectory(elsewhere.path()).fromName("Absent");
  EXPECT_THROW_MSG(openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, absent), std::out_of_range,
                   "No \"linux\" camera presets for the sensor model Absent");

  // A file that does not authenticate.
  models.write("Tampered", modelJson("{}", "{}"));
  const auto path = models.path() / "Tampered";
  // The lambda's stream is closed when it returns, before the same path is opened again for
  // writing.
  std::string bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Flipping the lowest bit of the last byte keeps the length, so the file fails on its content
  // and not for being cut short.
  bytes.back() ^= 1;
  // The temporary stream is closed at the end of this statement, so the changed bytes are flushed
  // before the back-end reads them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_THROW(openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Tampered")),
               utils::AuthenticationError);
}

TEST_F(BackendTest, BadPresetStopsTheOpeningAfterTheGoodOnes) {
  models.write("Name", modelJson(R"({"hue": 1, "gain": 2, "contrast": 3})", "{}"));
  models.write("Value", modelJson(R"({"hue": 1, "contrast": "high", "saturation": 3})", "{}"));
  EXPECT_THROW_MSG(openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Name")),
                   std::out_of_range, "'gain' is not a camera property");
  // Presets are converted and written one at a time, not checked beforehand: hue reaches the
  // device, the bad entry throws, and the entry after it is never written. The device therefore
  // keeps the earlier values when an opening fails.
  EXPECT_EQ(script->events().back(), setLine(cv::CAP_PROP_HUE, 1));
  script->clearEvents();
  EXPECT_THROW_MSG(openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Value")),
                   std::invalid_argument, "could not convert string to float: 'high'");
  EXPECT_EQ(script->events().back(), setLine(cv::CAP_PROP_HUE, 1));
}

// -- OpenCV back-end ---------------------------------------------------------

TEST_F(BackendTest, PropertiesByNameAndPosition) {
  models.write("Orvo", modelJson("{}", "{}"));
  auto backend = openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Orvo"));
  // The scripted capture answers ten times the property id.
  struct Case {
    PropertyName name;
    int property;
  };
  // Negative positions count back from the end of the ten names: -1 is the same entry as 9, and
  // -10 the same as 0. That makes 10 and -11 the first positions outside the table on either side.
  for (const auto& c : {Case{0, cv::CAP_PROP_BRIGHTNESS}, Case{-1, cv::CAP_PROP_AUTO_EXPOSURE},
                        Case{9, cv::CAP_PROP_AUTO_EXPOSURE}, Case{-10, cv::CAP_PROP_BRIGHTNESS},
                        Case{std::string("white_balance"), cv::CAP_PROP_WHITE_BALANCE_BLUE_U}}) {
    // Since the answer is derived from the property id, it tells which property was really asked
    // for.
    EXPECT_EQ(backend->getProperty(c.name), c.property * 10.0);
  }
  EXPECT_THROW_MSG(backend->getProperty(10), std::out_of_range,
                   "camera property position 10 is out of range");
  EXPECT_THROW(backend->getProperty(-11), std::out_of_range);
  EXPECT_THROW_MSG(backend->getProperty("gain"), std::out_of_range,
                   "'gain' is not a camera property");
  // Positions are for reading only.
  EXPECT_THROW_MSG(backend->setProperty(0, 1.0), std::out_of_range, "0 is not a camera property");
  script->clearEvents();
  // A string is converted as in a model file, here with a leading plus sign.
  backend->setProperty("exposure", std::string("+12.5"));
  EXPECT_THAT(script->events(), ElementsAre(setLine(cv::CAP_PROP_EXPOSURE, 12.5)));
}

TEST_F(BackendTest, ReadsHandOutNewImagesAndFailAfterRelease) {
  models.write("Orvo", modelJson("{}", "{}"));
  auto backend = openScripted<LinuxCV2V4L2Backend>(models, script, 0, {640, 480}, models.type("Orvo"));
  auto [ok0, first] = backend->read();
  auto [ok1, second] = backend->read();
  ASSERT_TRUE(ok0 && ok1);
  // The fake capture writes into the buffer it is given when that fits, so a back-end that passed
  // the same image to each read would fail here, and the first frame's zeros would have turned
  // into ones.
  EXPECT_NE(first.data, second.data);
  EXPECT_EQ(first.at<cv::Vec3b>(0, 0)[0], 0) << "the first frame was written over";
  backend->release();
  // A second release must do no harm; it is still passed on to the capture, which is why the log
  // holds two such lines.
  backend->release();
  auto [ok2, none] = backend->read();
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(none.empty());
  const auto events = script->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "release"), 2);
}

// -- Windows back-ends (their logic runs everywhere) ----------------------------

// The DirectShow back-end on a clock that the test moves: each read takes
// the time given for it.
template <typename Base>
class Timed : public Scripted<Base> {
 public:
  using Scripted<Base>::Scripted;
  // Mutable because wallClock() is const and still takes entries off the front. Once the queue is
  // empty, time stands still and a read takes zero seconds.
  mutable std::deque<double> durations;

 protected:
  // Calls alternate between the start and the end of a read, and just the end moves the clock.
  // With 0.25 queued, the first call returns 1000.0 and the second 1000.25. An extra call in
  // between would swap the two roles for the reads that follow.
  double wallClock() const override {
    // preRead and postRead each read the clock once per read.
    if (starting_) {
      starting_ = false;
      return now_;
    }
    starting_ = true;
    if (!durations.empty()) {
      now_ += durations.front();
      durations.pop_front();
    }
    return now_;
  }

 private:
  mutable double now_ = 1000.0;
  mutable bool starting_ = true;
};

TEST_F(BackendTest, DirectShowFailsOnlyReadsLongerThanTheTimeOut) {
  models.write("Orvo", modelJson("{}", "{}"));
  auto backend =
      std::make_unique<Timed<WinCV2DSHOWBackend>>(script, 0, cv::Size(640, 480), models.type("Orvo"));
  backend->setContext(models.context());
  backend->open();
  EXPECT_EQ(backend->_api(), CameraSource::CV2_DSHOW);
  // The second entry equals the default time-out of 0.5 and must still pass, so the limit is
  // exclusive. Both 0.25 and 0.5 are exact in binary, and around 1000 a double still resolves
  // 0.0000001, so rounding does not blur the edge between the second and third read.
  backend->durations = {0.25, 0.5, 0.5000001, 3.0, 0.1};
  std::vector<bool> flags;
  for (int i = 0; i < 5; ++i) {
    auto [ok, frame] = backend->read();
    flags.push_back(ok);
    EXPECT_FALSE(frame.empty()) << "a late frame is still handed back";
  }
  // The last read succeeds after two late ones, so being late affects one read and does not stick
  // to the back-end.
  EXPECT_THAT(flags, ElementsAre(true, true, false, false, true));

  // A failed read stays failed however quick; the time-out is per back-end.
  script->setFailing(true);
  // A duration of zero rules out the time-out as the cause of the failure.
  backend->durations = {0.0};
  EXPECT_FALSE(backend->read().first);
  auto other = openScripted<WinCV2DSHOWBackend>(models, script, 0, {640, 480}, models.type("Orvo"));
  backend->setTimeOut(0.1);
  // The other back-end was built before the change and still has the default, so the value is not
  // shared through the class.
  EXPECT_EQ(other->timeOut(), 0.5);
}

TEST_F(BackendTest, MediaFoundationTakesPresetsThroughDirectShowAndNeverTimesOut) {
  // The "linux" hue of 9 must not appear in the log; it would show that the wrong section was
  // taken.
  models.write("Orvo", modelJson(R"({"hue": 9})", R"({"hue": 1, "exposure": -6})"));
  auto backend =
      std::make_unique<Timed<WinCV2MSMFBackend>>(script, 4, cv::Size(800, 600), models.type("Orvo"));
  backend->setContext(models.context());
  backend->open();
  EXPECT_EQ(backend->_api(), CameraSource::CV2_MSMF);
  backend->setProperty("contrast", 5.0);
  // The device is opened twice: once through DirectShow to write the presets, then through Media
  // Foundation for the frames. The release has to come between the two so that the first capture
  // has let go of the camera. Contrast, set after opening, goes to the second capture and so comes
  // last.
  EXPECT_THAT(
      script->events(),
      ElementsAre(openLine(4, cv::CAP_DSHOW, {800, 600}), setLine(cv::CAP_PROP_HUE, 1),
                  setLine(cv::CAP_PROP_EXPOSURE, -6), "release",
                  openLine(4, cv::CAP_MSMF, {800, 600}), setLine(cv::CAP_PROP_CONTRAST, 5)));
  // Four times the default time-out, a duration at which the DirectShow back-end would report the
  // read as failed.
  backend->durations = {2.0};
  EXPECT_TRUE(backend->read().first);
}

}  // namespace
}  // namespace tavixsdk::orvo
