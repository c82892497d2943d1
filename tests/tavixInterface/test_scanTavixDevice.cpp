/*
 * Checks how scan_tavix_devices sorts attached cameras into sensors and other devices, keys them
 * by serial number and prints the resulting map. One group of tests feeds it VideoDevice lists
 * through FakeDevices, the Windows group feeds it query answers through FakeQuery.
 * TAVIX_AUTO_SERIAL steers both paths, so a test pins it with an EnvGuard before it scans. The
 * stdout capture also has to exist before the scan, since the printed line is part of what is
 * checked.
 */
#include "tavixsdk/tavixInterface/scanTavixDevice.h"

#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tavixInterface/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using test::captureDevice;
using test::FakeDevices;

// One device of every kind the scan tells apart, at the index in its name.
std::vector<VideoDevice> mixedDevices() {
  // With the table deciding, indices 0, 2, 5 and 6 end up among the sensors and 3 and 8 among the
  // other devices. Indices 1, 4 and 7 are dropped from both maps.
  return {
      captureDevice(0, "a000", "b111", "AB12CD"),
      captureDevice(1, "a000", "b111", "EF34", ":capture:video_output:"),  // not capture only
      captureDevice(2, "a000", "b111", "AB12CD"),                          // same serial again
      captureDevice(3, "0bda", "d561", "WEBCAM"),  // table row is upper case
      captureDevice(4, "", "", "NOIDS"),           // no identifiers at all
      captureDevice(5, "0BDA", "D561", ""),        // no serial number
      captureDevice(6, "0BDA", "D561", ""),
      captureDevice(7, "3a7f", "5e1d", "XY9", ""),  // no capabilities property
      captureDevice(8, "a000", "", "HALF"),         // a vendor but no product
  };
}

TEST(ScanTavixDevices, TableDecidesWhatIsASensor) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", std::nullopt);
  FakeDevices devices(mixedDevices());
  ::tavixsdk::test::StdoutCapture out;
  const auto result = scan_tavix_devices(devices);
  // A repeated key gets the camera's index as its suffix, here _2 and _6. The first device without
  // a serial number has an empty key, printed as a bare None; the second has the ordinary text
  // 'None_6', printed in quotes.
  EXPECT_EQ(out.text(),
            "Found Tavix devices: {'AB12CD': 0, 'AB12CD_2': 2, None: 5, 'None_6': 6}\n");
  EXPECT_EQ(result.tavix_devices,
            (SerialNumberMap{{"AB12CD", 0}, {"AB12CD_2", 2}, {std::nullopt, 5}, {"None_6", 6}}));
  EXPECT_EQ(result.cam_ids, (std::vector<int>{0, 2, 5, 6}));
  ASSERT_TRUE(result.non_tavix_devices);
  EXPECT_EQ(*result.non_tavix_devices, (SerialNumberMap{{"WEBCAM", 3}, {"HALF", 8}}));
}

// A serial number may itself look like a suffixed key: the next free
// suffix keeps every camera in the map and in cam_ids.
TEST(ScanTavixDevices, RepeatedSerialsNeverDropACamera) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", std::nullopt);
  struct Case {
    std::vector<std::pair<int, std::string>> devices;  // index, serial
    SerialNumberMap expected;
  };
  // The suffix search starts at the camera's own index and counts up past keys already taken. In
  // the first row the second "A", at index 2, finds A_2 held by index 1 and becomes A_3. In the
  // second row "A_2" arrives after that key was handed out and becomes A_2_3. In the last row
  // None_5 is already a real serial number, so the camera at index 5 becomes None_6.
  const Case cases[] = {
      {{{0, "A"}, {1, "A_2"}, {2, "A"}}, {{"A", 0}, {"A_2", 1}, {"A_3", 2}}},
      {{{0, "A"}, {2, "A"}, {3, "A_2"}}, {{"A", 0}, {"A_2", 2}, {"A_2_3", 3}}},
      {{{0, "Ä"}, {3, "Ä_1"}, {4, "Ä_2"}, {1, "Ä"}}, {{"Ä", 0}, {"Ä_1", 3}, {"Ä_2", 4}, {"Ä_3", 1}}},
      {{{4, "None_5"}, {2, ""}, {5, ""}}, {{"None_5", 4}, {std::nullopt, 2}, {"None_6", 5}}},
  };
  for (const Case& c : cases) {
    std::vector<VideoDevice> list;
    std::vector<int> cam_ids;
    for (const auto& [index, serial] : c.devices) {
      list.push_back(captureDevice(index, "a000", "b111", serial));
      // cam_ids must keep the order of enumeration rather than be sorted: the third row expects 0,
      // 3, 4, 1.
      cam_ids.push_back(index);
    }
    FakeDevices devices(list);
    ::tavixsdk::test::StdoutCapture out;
    const auto result = scan_tavix_devices(devices);
    EXPECT_EQ(result.tavix_devices, c.expected) << out.text();
    EXPECT_EQ(result.cam_ids, cam_ids);
  }
}

TEST(ScanTavixDevices, AutoSerialWords) {
  struct Case {
    std::optional<std::string> word;
    bool lifted;
  };
  // Upper and lower case are both accepted, and an unset variable counts as off.
  const Case cases[] = {{std::nullopt, false}, {"0", false},  {"No", false}, {"off", false},
                        {"TRUE", true},        {"Yes", true}, {"on", true},  {"1", true}};
  for (const auto& c : cases) {
    ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", c.word);
    FakeDevices devices(mixedDevices());
    ::tavixsdk::test::StdoutCapture out;
    const auto result = scan_tavix_devices(devices);
    const auto word = c.word.value_or("<unset>");
    ASSERT_TRUE(result.non_tavix_devices) << word;
    if (c.lifted) {
      // Switched on, the variable overrides the table: WEBCAM and HALF become sensors too. Devices
      // 1, 4 and 7 still stay out, so the checks on capabilities and identifiers apply in either
      // mode.
      EXPECT_EQ(result.tavix_devices, (SerialNumberMap{{"AB12CD", 0},
                                                       {"AB12CD_2", 2},
                                                       {"WEBCAM", 3},
                                                       {std::nullopt, 5},
                                                       {"None_6", 6},
                                                       {"HALF", 8}}))
          << word;
      EXPECT_TRUE(result.non_tavix_devices->empty()) << word;
    } else {
      EXPECT_EQ(result.cam_ids, (std::vector<int>{0, 2, 5, 6})) << word;
    }
  }
}

TEST(ScanTavixDevices, InvalidAutoSerialWordFailsBeforeEnumerating) {
  for (const char* word : {"maybe", ""}) {
    ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", word);
    FakeDevices devices(mixedDevices());
    ::tavixsdk::test::StdoutCapture out;
    EXPECT_THROW_MSG(scan_tavix_devices(devices), std::invalid_argument,
                     "invalid truth value '" + std::string(word) + "'");
    // No call to the enumerator shows that the word is parsed before any device is touched.
    EXPECT_EQ(devices.calls, 0);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(ScanTavixDevices, NoDevices) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", std::nullopt);
  FakeDevices devices;
  ::tavixsdk::test::StdoutCapture out;
  const auto result = scan_tavix_devices(devices);
  EXPECT_EQ(out.text(), "Found Tavix devices: {}\n");
  EXPECT_TRUE(result.tavix_devices.empty());
  EXPECT_TRUE(result.cam_ids.empty());
  // The map of other devices is present though empty, unlike on the Windows path, where it is not
  // set at all.
  ASSERT_TRUE(result.non_tavix_devices);
  EXPECT_TRUE(result.non_tavix_devices->empty());
}

TEST(ScanTavixDevices, CameraIndexFromTheDeviceNode) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", std::nullopt);
  auto device = captureDevice(0, "a000", "b111", "S");
  // The node says 12 while the device was built with index 0, so the result shows which of the two
  // the scan uses.
  device.devnode = "/dev/video12";
  FakeDevices good({device});
  ::tavixsdk::test::StdoutCapture out;
  EXPECT_EQ(scan_tavix_devices(good).cam_ids, (std::vector<int>{12}));
  EXPECT_EQ(out.text(), "Found Tavix devices: {'S': 12}\n");

  // The first two nodes have no number after the prefix. The third ends in a digit but has another
  // prefix, so a trailing number alone is not enough.
  for (const char* node : {"/dev/videoX", "/dev/video", "/dev/v4l-subdev0"}) {
    device.devnode = node;
    FakeDevices bad({device});
    ::tavixsdk::test::StdoutCapture quiet;
    EXPECT_THROW(scan_tavix_devices(bad), std::invalid_argument) << node;
    EXPECT_EQ(quiet.text(), "") << node;
  }
}

TEST(ScanTavixDevices, SerialNumbersPrintAsPythonTexts) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", "1");
  // A text holding a single quote is printed in double quotes, and a backslash is doubled. The
  // variable is on so that these made-up identifiers count as sensors without a table row.
  FakeDevices devices({captureDevice(0, "1", "2", "it's"), captureDevice(1, "1", "2", "a\\b")});
  ::tavixsdk::test::StdoutCapture out;
  scan_tavix_devices(devices);
  EXPECT_EQ(out.text(), "Found Tavix devices: {\"it's\": 0, 'a\\\\b': 1}\n");
}

TEST(ScanTavixDevices, OverrideServesTheDefaultScan) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", std::nullopt);
  test::DevicesGuard guard({captureDevice(4, "a000", "b111", "ZZ")});
  ::tavixsdk::test::StdoutCapture out;
  EXPECT_EQ(scan_tavix_devices().tavix_devices, (SerialNumberMap{{"ZZ", 4}}));
  // One call on the guard's fake proves that the scan without arguments went to it, and only once.
  EXPECT_EQ(guard.fake->calls, 1);
}

TEST(ScanTavixDevices, UdevDatabaseIsReadable) {
  // Whatever this machine has attached, listing it works.
  EXPECT_NO_THROW(udevEnumerator()->videoDevices());
}

// Answers from tables the test fills in and records what it was asked. A query without an entry
// finds no devices, while an unknown hardware id throws out_of_range from the map lookup.
class FakeQuery final : public CameraQuery {
 public:
  std::vector<std::string> deviceIds(const std::string& wql) override {
    queries.push_back(wql);
    const auto it = results.find(wql);
    return it == results.end() ? std::vector<std::string>{} : it->second;
  }
  int get_camera_id(const std::string& hwid) override {
    asked.push_back(hwid);
    return indices.at(hwid);
  }
  std::map<std::string, std::vector<std::string>> results;
  std::map<std::string, int> indices;
  std::vector<std::string> queries;
  std::vector<std::string> asked;
};

const char kCameraQuery[] = "SELECT * FROM Win32_PnPEntity WHERE PNPClass = 'Camera'";

TEST(ScanTavixDevicesWindows, AutoSerialKeysByProductAndIndex) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", "yes");
  FakeQuery query;
  // The part between the first two backslashes identifies the device, cut after the product id
  // where there is one. Its last four characters and the camera index form the key:
  // VID_0BDA&PID_D561 at index 1 gives D561_1, and MMDEVAPI at index 0 gives VAPI_0.
  query.results[kCameraQuery] = {R"(USB\VID_0BDA&PID_D561&MI_00\6&2B0A&0&0000)",
                                 R"(SWD\MMDEVAPI\X)"};
  query.indices = {{"VID_0BDA&PID_D561", 1}, {"MMDEVAPI", 0}};
  ::tavixsdk::test::StdoutCapture out;
  const auto result = scan_tavix_devices(query);
  EXPECT_EQ(result.tavix_devices, (SerialNumberMap{{"D561_1", 1}, {"VAPI_0", 0}}));
  EXPECT_EQ(result.cam_ids, (std::vector<int>{1, 0}));
  EXPECT_FALSE(result.non_tavix_devices);
  EXPECT_EQ(out.text(), "Found Tavix devices: {'D561_1': 1, 'VAPI_0': 0}\n");
}

TEST(ScanTavixDevicesWindows, TableQueriesUpperCaseAndKeyByInstance) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", std::nullopt);
  FakeQuery query;
  const std::string row1 = "SELECT * FROM Win32_USBHub WHERE DeviceID LIKE '%VID_A000&PID_B111%'";
  // The same device is listed twice and must yield a single entry, not a second key with a suffix.
  // In this mode the key is the last part of the device id, SN42.
  query.results[row1] = {R"(USB\VID_A000&PID_B111\SN42)", R"(USB\VID_A000&PID_B111\SN42)"};
  query.indices = {{"SN42", 2}};
  ::tavixsdk::test::StdoutCapture out;
  const auto result = scan_tavix_devices(query);
  // One query goes out for each table row, in table order. The ids are put in upper case for the
  // query, though the capture devices above match this first row as a000 and b111.
  ASSERT_EQ(query.queries.size(), tavix_id_lookup_table().size());
  EXPECT_EQ(query.queries.front(), row1);
  EXPECT_EQ(query.queries.back(),
            "SELECT * FROM Win32_USBHub WHERE DeviceID LIKE '%VID_0BDA&PID_D561%'");
  EXPECT_EQ(result.tavix_devices, (SerialNumberMap{{"SN42", 2}}));
  EXPECT_FALSE(result.non_tavix_devices);
}

TEST(ScanTavixDevicesWindows, DeviceIdWithoutInstancePartFails) {
  ::tavixsdk::test::EnvGuard env("TAVIX_AUTO_SERIAL", "1");
  FakeQuery query;
  // Without a backslash there is no second part to take, so the scan fails before it prints.
  query.results[kCameraQuery] = {"ROOTONLY"};
  ::tavixsdk::test::StdoutCapture out;
  EXPECT_THROW(scan_tavix_devices(query), std::out_of_range);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
