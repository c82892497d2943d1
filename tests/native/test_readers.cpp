/*
 * Exercises the record readers, the save and print functions, the version and grid helpers and the
 * demonstration program against a simulated camera. Most tests store records through FlashImage,
 * call a reader by position or by serial number, and check the return value together with what
 * happened to the caller's output. Rectification reads share one global buffer, so a later read
 * changes the grid seen through an earlier result. Debug printing is also global state, which the
 * fixture switches off around each test.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/native/sim_fixture.h"
#include "tests/support/support.h"

// demo_entry.c renames the demonstration's main to this by macro. C linkage is needed for the two
// names to match at link time.
extern "C" int tavix_demo_main(void);

namespace tavixsdk::test {
namespace {

class Readers : public SimBus {};

// Each point takes two consecutive integers, counting up from `offset`: 6 points from 1000 give
// 1000 to 1011. Any integer read back therefore tells its index and which grid it came from.
std::vector<std::int32_t> numberedGrid(std::int32_t points, std::int32_t offset) {
  std::vector<std::int32_t> grid;
  for (std::int32_t p = 0; p < points; ++p) {
    grid.push_back(offset + 2 * p);
    grid.push_back(offset + 2 * p + 1);
  }
  return grid;
}

// A byte comparison covers the fields at once and compares theta by its bits, without float
// tolerance.
bool sameMarker(const MarkerConfig& a, const MarkerConfig& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(Readers, MarkerNewestVersionByPositionAndBySerial) {
  FlashImage image = addSensor("S1");
  // The newest version is added second of three, so taking the first or the last directory entry
  // would give the wrong marker.
  image.add(MARKER_CONFIG, 1, bytesOf(sampleMarker(1)));
  image.add(MARKER_CONFIG, 3, bytesOf(sampleMarker(3)));
  image.add(MARKER_CONFIG, 2, bytesOf(sampleMarker(2)));
  MarkerConfig by_position{}, by_serial{};
  EXPECT_TRUE(ReadMarkerConfig(0, &by_position));
  EXPECT_TRUE(ReadMarkerConfigSn("S1", &by_serial));
  EXPECT_TRUE(sameMarker(by_position, sampleMarker(3)));
  EXPECT_TRUE(sameMarker(by_serial, sampleMarker(3)));
}

TEST_F(Readers, AbsentCameraLeavesEveryOutputUntouched) {
  addSensor("S1");
  // The outputs start with recognisable contents, so that any write by a failing call shows in the
  // checks after the loop.
  MarkerConfig marker = sampleMarker(5);
  RectifyConfig rectify = sampleRectifyHeader(1, 1);
  float params[2] = {7.0f, 8.0f};
  char name[TAVIX_SENSOR_TYPE_SIZE] = "before";
  // Lambdas without captures convert to one function pointer type, which lets a single loop call
  // readers with different signatures. Each lambda uses just the output it needs.
  struct Call {
    const char* name;
    bool (*read)(MarkerConfig*, RectifyConfig*, float*, char*);
    const char* stderr_text;
  };
  const Call calls[] = {
      {"marker",
       [](MarkerConfig* m, RectifyConfig*, float*, char*) { return ReadMarkerConfig(3, m); },
       "Tavix Device #3 not found\n"},
      {"rectify",
       [](MarkerConfig*, RectifyConfig* r, float*, char*) { return ReadRectifyConfig(3, r); },
       "Tavix Device #3 not found\n"},
      {"extra",
       [](MarkerConfig*, RectifyConfig*, float* f, char*) { return ReadExtraParams(3, f, 2); },
       "Tavix Device #3 not found\n"},
      {"type", [](MarkerConfig*, RectifyConfig*, float*, char* s) { return GetSensorType(3, s); },
       "Tavix Device #3 not found\n"},
      {"type by serial",
       [](MarkerConfig*, RectifyConfig*, float*, char* s) { return GetSensorTypeSn("S9", s); },
       "Tavix Device S9 not found\n"},
  };
  for (const auto& call : calls) {
    testing::internal::CaptureStderr();
    StdoutCapture out;
    EXPECT_FALSE(call.read(&marker, &rectify, params, name)) << call.name;
    EXPECT_EQ(out.text(), "TavixTac_SerialFlashRead failed!\n") << call.name;
    // One message per call is expected here, whereas the raw flash_read lookup reports one for
    // each directory entry it tries.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), call.stderr_text) << call.name;
  }
  EXPECT_TRUE(sameMarker(marker, sampleMarker(5)));
  EXPECT_EQ(rectify.rows, 1);
  EXPECT_EQ(rectify.base_grid, nullptr);
  EXPECT_EQ(params[0], 7.0f);
  EXPECT_STREQ(name, "before");
}

TEST_F(Readers, RectifyGridIsAViewOfTheSharedBuffer) {
  FlashImage first = addSensor("S1");
  FlashImage second = addSensor("S2");
  // 12 x 7 is 84 points, or 168 integers, which makes 167 the last index checked below.
  first.add(RECTIFY_CONFIG, 1, rectifyRecord(sampleRectifyHeader(12, 7), numberedGrid(84, 0)));
  second.add(RECTIFY_CONFIG, 1, rectifyRecord(sampleRectifyHeader(2, 3), numberedGrid(6, 1000)));

  RectifyConfig a{};
  ASSERT_TRUE(ReadRectifyConfig(0, &a));
  EXPECT_EQ(a.rot, 1.5f);
  EXPECT_EQ(a.trans_x, -2.0f);
  EXPECT_EQ(a.trans_y, 3.0f);
  EXPECT_EQ(a.scale, 1.25f);
  EXPECT_EQ(a.padding[3], 4);
  EXPECT_EQ(a.rows, 12);
  EXPECT_EQ(a.cols, 7);
  // The stored header carries garbage in its pointer slot, so the reader has to set the pointer
  // itself, to the first byte after the 48-byte header in the shared buffer.
  ASSERT_EQ(reinterpret_cast<unsigned char*>(a.base_grid), g_rectify_buffer + 48);
  EXPECT_EQ(a.base_grid[0], 0);
  EXPECT_EQ(a.base_grid[167], 167);

  RectifyConfig b{};
  ASSERT_TRUE(ReadRectifyConfigSn("S2", &b));
  EXPECT_EQ(b.base_grid, a.base_grid);
  // `a` still says 12 x 7 while its grid now holds the second camera's points. A caller that needs
  // a grid beyond the next rectification read has to copy it first.
  EXPECT_EQ(a.base_grid[0], 1000) << "the second read overwrote the first grid";

  // A failed read keeps the caller's record, pointer included.
  int32_t own[2] = {5, 6};
  RectifyConfig c{};
  c.base_grid = own;
  EXPECT_FALSE(ReadRectifyConfigSn("S1-missing", &c));
  EXPECT_EQ(c.base_grid, own);
}

TEST_F(Readers, CorruptedRecordsAreRefusedWithoutOverreading) {
  struct Case {
    const char* name;
    std::int32_t rows, cols;
    bool accepted;
  };
  // A point takes 8 bytes, so 378 points and the 48-byte header fill 3072 bytes. The product 65536
  // x 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty grid. Each side is
  // bounded too, since a product of 0 says nothing about the other side.
  const Case cases[] = {
      {"full buffer", 18, 21, true},  // 378 points
      {"one point too many", 379, 1, false},
      {"negative rows", -1, 5, false},
      {"negative cols", 5, -1, false},
      {"product overflows int32", 65536, 65536, false},
      {"empty grid", 0, 9, true},
      {"one row of every point", 1, 378, true},
      // No point, but a side no buffer holds: printing it walked every row.
      {"rows of no columns", INT32_MAX, 0, false},
      {"columns of no rows", 0, INT32_MAX, false},
      {"one side past the buffer", 379, 0, false},
  };
  for (const auto& c : cases) {
    usbsim::reset();
    FlashImage image = addSensor("S1");
    // Just the header is stored, without grid points, so acceptance depends on the rows and
    // columns it claims.
    image.add(RECTIFY_CONFIG, 1, rectifyRecord(sampleRectifyHeader(c.rows, c.cols), {}));
    RectifyConfig got{};
    StdoutCapture out;
    EXPECT_EQ(ReadRectifyConfig(0, &got), c.accepted) << c.name;
    // An accepted grid without points still gets a non-null pointer.
    EXPECT_EQ(got.base_grid != nullptr, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(got.rows, 0) << c.name;
    }
  }
}

TEST_F(Readers, SensorTypeNameMustEndInsideItsRecord) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    bool ok;
    std::string text;
  };
  // Filled to the last byte with letters, so no NUL ends the name inside the record.
  std::vector<std::uint8_t> unterminated(TAVIX_SENSOR_TYPE_SIZE, 'A');
  std::vector<std::uint8_t> longest = sensorTypeRecord(std::string(127, 'B'));
  const Case cases[] = {
      {"plain", sensorTypeRecord("GF225"), true, "GF225"},
      {"empty name", sensorTypeRecord(""), true, ""},
      {"127 characters", longest, true, std::string(127, 'B')},
      {"no terminator", unterminated, false, ""},
  };
  for (const auto& c : cases) {
    usbsim::reset();
    FlashImage image = addSensor("S1");
    image.add(SENSOR_TYPE, 1, c.record);
    // The caller's buffer is exactly the record's size, so ASan sees any write
    // past it.
    auto buffer = std::make_unique<char[]>(TAVIX_SENSOR_TYPE_SIZE);
    // The buffer starts without a NUL, so the terminator that the string comparison relies on has
    // to come from the reader, for the refused record as well.
    std::memset(buffer.get(), 'x', TAVIX_SENSOR_TYPE_SIZE);
    StdoutCapture out;
    EXPECT_EQ(GetSensorTypeSn("S1", buffer.get()), c.ok) << c.name;
    EXPECT_EQ(std::string(buffer.get()), c.text) << c.name;
  }
}

TEST_F(Readers, SensorTypeWithoutRecordIsEmptyAndFalse) {
  addSensor("S1");
  char name[TAVIX_SENSOR_TYPE_SIZE] = "stale";
  EXPECT_FALSE(GetSensorType(0, name));
  // A camera that is present but has no type record clears the name, while an absent camera leaves
  // it as it was.
  EXPECT_STREQ(name, "");
}

TEST_F(Readers, ExtraParamsCountIsBoundedByTheStagingArea) {
  FlashImage image = addSensor("S1");
  std::vector<float> stored;
  // 60 values are stored, more than the limit of 50, so the refusal of 51 cannot be put down to
  // missing data.
  for (int i = 0; i < 60; ++i) stored.push_back(0.5f * static_cast<float>(i));
  image.add(EXTRA_PARAM, 1, extraParamsRecord(stored));

  std::vector<float> got(64, -1.0f);
  EXPECT_TRUE(ReadExtraParams(0, got.data(), 3));
  // The fourth element keeps its -1, showing that the count limits what is copied and not just
  // what is requested.
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4),
            (std::vector<float>{0.0f, 0.5f, 1.0f, -1.0f}));
  EXPECT_TRUE(ReadExtraParamsSn("S1", got.data(), 50));
  // Value i is stored as i / 2, so index 49 holds 24.5, and index 50 must be untouched.
  EXPECT_EQ(got[49], 24.5f);
  EXPECT_EQ(got[50], -1.0f);

  // Zero values: the lookup runs and succeeds, nothing is copied.
  std::fill(got.begin(), got.end(), -1.0f);
  usbsim::clearLog();
  EXPECT_TRUE(ReadExtraParams(0, got.data(), 0));
  EXPECT_FALSE(usbsim::reads().empty());
  EXPECT_EQ(got[0], -1.0f);

  // More than the staging area holds is refused before any traffic.
  usbsim::clearLog();
  EXPECT_FALSE(ReadExtraParams(0, got.data(), 51));
  EXPECT_FALSE(ReadExtraParamsSn("S1", got.data(), 255));
  EXPECT_TRUE(usbsim::reads().empty());
  EXPECT_EQ(got[0], -1.0f);
}

// A record that answers with fewer bytes than asked is a failed read: the
// caller's output keeps what it held (no staging bytes leak out).
TEST_F(Readers, ShortRecordAnswersFailAndLeaveTheOutputs) {
  FlashImage image = addSensor("S1");
  const std::uint32_t extra = image.add(EXTRA_PARAM, 1, extraParamsRecord({1.5f, 2.5f, 3.5f}));
  const std::uint32_t marker = image.add(MARKER_CONFIG, 1, bytesOf(sampleMarker(1)));
  const int dev = image.device();
  // Three floats need 12 bytes but the camera answers with 8. Two complete values arrive, and
  // still none may be passed on.
  usbsim::faults(dev).short_read_at = {{extra, 8}, {marker, 40}};

  std::vector<float> got(4, -1.0f);
  EXPECT_FALSE(ReadExtraParams(0, got.data(), 3));
  EXPECT_FALSE(ReadExtraParamsSn("S1", got.data(), 3));
  EXPECT_EQ(got, std::vector<float>(4, -1.0f));
  MarkerConfig config = sampleMarker(77);
  EXPECT_FALSE(ReadMarkerConfig(0, &config));
  EXPECT_TRUE(sameMarker(config, sampleMarker(77)));

  // The same record reads correctly once the fault is gone, which ties the failures above to the
  // short answers.
  usbsim::faults(dev).short_read_at.clear();
  EXPECT_TRUE(ReadExtraParams(0, got.data(), 3));
  EXPECT_EQ(got, (std::vector<float>{1.5f, 2.5f, 3.5f, -1.0f}));
}

TEST_F(Readers, SaveFunctionsStoreNothing) {
  FlashImage image = addSensor("S1");
  image.add(MARKER_CONFIG, 1, bytesOf(sampleMarker(1)));
  // Snapshot from 0x20000, where the directories begin, so that a new directory entry would show
  // up in the comparison after the calls.
  const auto before = usbsim::readFlash(image.device(), 0x20000, 0x20000);
  usbsim::clearLog();
  MarkerConfig marker = sampleMarker(9);
  RectifyConfig rectify = sampleRectifyHeader(0, 0);
  float values[2] = {1, 2};
  EXPECT_FALSE(SaveMarkerConfig(0, &marker));
  EXPECT_FALSE(SaveMarkerConfigSn("S1", &marker));
  EXPECT_FALSE(SaveRectifyConfig(0, &rectify));
  EXPECT_FALSE(SaveRectifyConfigSn("S1", &rectify));
  EXPECT_FALSE(SetSensorType(0, "GF225"));
  EXPECT_FALSE(SetSensorTypeSn("S1", "GF225"));
  EXPECT_FALSE(SaveExtraParams(0, values, 2));
  EXPECT_FALSE(SaveExtraParamsSn("S1", values, 2));
  // The save functions return false without even looking up the existing record.
  EXPECT_TRUE(usbsim::reads().empty());
  EXPECT_EQ(usbsim::readFlash(image.device(), 0x20000, 0x20000), before);
  MarkerConfig read_back{};
  EXPECT_TRUE(ReadMarkerConfig(0, &read_back));
  EXPECT_TRUE(sameMarker(read_back, sampleMarker(1)));
}

TEST_F(Readers, LibVersionOverwritesWhatTheBufferHeld) {
  char buffer[40];
  std::memset(buffer, 'x', sizeof buffer);
  GetLibVersion(buffer);
  EXPECT_STREQ(buffer, "TavixWrapper C Library v1.3.0");
  EXPECT_EQ(std::strlen(buffer), 29u);
  // The text takes 29 characters and its NUL sits at index 29, so index 30 is the first byte that
  // must keep its 'x'.
  EXPECT_EQ(buffer[30], 'x');
  // A null buffer must be tolerated; returning normally is the whole check.
  GetLibVersion(nullptr);
}

TEST_F(Readers, DebugPrintsReadBackRecords) {
  FlashImage image = addSensor("S1");
  image.add(MARKER_CONFIG, 1, bytesOf(sampleMarker(10)));
  image.add(RECTIFY_CONFIG, 1, rectifyRecord(sampleRectifyHeader(1, 2), {1, 2, 3, 4}));
  image.add(SENSOR_TYPE, 1, sensorTypeRecord("GF225"));
  // The switch is global and stays on for the three blocks below; TearDown turns it off again.
  EnableDebug();
  const std::string dots = ".\n.\n.\n";
  const std::string counts = "count 5\n";
  {
    MarkerConfig m{};
    StdoutCapture out;
    ASSERT_TRUE(ReadMarkerConfig(0, &m));
    const std::string text = out.text();
    const std::string fields =
        "ReadBack MarkerConfig from flash...\nx0: 10\ny0: 11\ndx: 43\ndy: 44\ntheta: 0.50\n"
        "ncol: 7\nnrow: 12\nwidth: 400\nheight: 700\nlower_threshold: 30\nmin_area: 15\n";
    // Guards the unsigned subtraction below, which would wrap if the text were shorter than
    // expected.
    ASSERT_GE(text.size(), fields.size() + dots.size());
    // Only the tail is compared, because transfer reports are printed before the record.
    EXPECT_EQ(text.substr(text.size() - fields.size() - dots.size()), fields + dots);
  }
  {
    RectifyConfig r{};
    StdoutCapture out;
    ASSERT_TRUE(ReadRectifyConfig(0, &r));
    const std::string text = out.text();
    const std::string fields =
        "Rectification Parameters Loaded:\nRotation: 1.5000\nTranslation: (-2.0000, 3.0000)\n"
        "Scale: 1.2500\nPadding: 1, 2, 3, 4\nRows: 1, Cols: 2\nBase Grid Data:\n"
        "Grid[0][0]: (1, 2)\nGrid[0][1]: (3, 4)\n";
    EXPECT_EQ(text.substr(text.find("Rectification")), fields + dots);
  }
  {
    char name[TAVIX_SENSOR_TYPE_SIZE] = {};
    StdoutCapture out;
    ASSERT_TRUE(GetSensorType(0, name));
    const std::string text = out.text();
    EXPECT_EQ(text.substr(text.find("Sensor Type")), "Sensor Type is: GF225\n" + dots);
    // Every transfer reports its re-attach budget while debugging.
    EXPECT_NE(text.find(counts), std::string::npos);
  }
}

TEST_F(Readers, PrintFunctions) {
  const MarkerConfig m = sampleMarker(1);
  {
    StdoutCapture out;
    PrintMarker(&m);
    EXPECT_EQ(out.text(),
              "-------------MarkerConfig-----------\nx0: 1\ny0: 11\ndx: 43\ndy: 44\ntheta: 0.50\n"
              "ncol: 7\nnrow: 12\nwidth: 400\nheight: 700\nlower_threshold: 30\nmin_area: 15\n");
  }
  RectifyConfig r = sampleRectifyHeader(2, 1);
  std::int32_t grid[4] = {7, 8, 9, 10};
  // The record borrows a local array here, so nothing is to be freed. With one column, the second
  // row starts at the third integer, giving (9, 10).
  r.base_grid = grid;
  {
    StdoutCapture out;
    PrintRectify(&r);
    EXPECT_EQ(out.text(),
              "--------------RectifyConfig--------------\nRotation: 1.5000\n"
              "Translation: (-2.0000, 3.0000)\nScale: 1.2500\nPadding: 1, 2, 3, 4\n"
              "Rows: 2, Cols: 1\nBase Grid Data:\nGrid[0][0]: (7, 8)\nGrid[1][0]: (9, 10)\n");
  }
}

TEST_F(Readers, InitializeBaseGridNumbersPointsRowByRow) {
  RectifyConfig r{};
  initializeBaseGrid(&r, 2, 3);
  ASSERT_NE(r.base_grid, nullptr);
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.cols, 3);
  // Each point stores its own row and column: the fifth pair is (1, 1), for row 1 and column 1 of
  // three.
  const std::vector<std::int32_t> expected = {0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2};
  EXPECT_EQ(std::vector<std::int32_t>(r.base_grid, r.base_grid + 12), expected);
  // This grid is allocated for the caller, who must free it. That differs from a grid filled in by
  // ReadRectifyConfig, which points into the shared buffer and must not be freed.
  std::free(r.base_grid);

  RectifyConfig bad{};
  EnableDebug();
  StdoutCapture out;
  // A negative row count must leave the pointer null and report the failure, with debugging
  // switched on beforehand.
  initializeBaseGrid(&bad, -1, 3);
  EXPECT_EQ(bad.base_grid, nullptr);
  EXPECT_EQ(out.text(), "Memory allocation failed for base_grid\n");
}

TEST_F(Readers, DemonstrationReadsBySerialThenByPosition) {
  // The serial number has to be the one the demonstration asks for, and as the sole camera it is
  // also the one at position 0.
  FlashImage image = addSensor("000001");
  image.add(MARKER_CONFIG, 1, bytesOf(sampleMarker(1)));
  image.add(SENSOR_TYPE, 1, sensorTypeRecord("GF225"));
  image.add(EXTRA_PARAM, 1, extraParamsRecord({0.25f, 0.5f, 0.75f}));
  StdoutCapture out;
  EXPECT_EQ(tavix_demo_main(), 0);
  const std::string text = out.text();
  for (const char* line :
       {"--------use SN:000001 read data------\n", "Read MarkerConfigSn ret= 1\n",
        "Read RectifyConfigSn ret= 0\n", "SensorType: ret=1, GF225\n",
        "ret=1, Float[0]= 0.250000, Float[1]= 0.500000, Float[2]= 0.750000\n",
        "--------use devnum:0 read data------\n", "Read MarkerConfig ret= 1\n",
        "Read RectifyConfig ret= 0\n", "-------------MarkerConfig-----------\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_LT(text.find("use SN"), text.find("use devnum"));
}

}  // namespace
}  // namespace tavixsdk::test
