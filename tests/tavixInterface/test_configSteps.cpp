/*
 * Pins down how sensors are identified, how a model file is found and its sizes validated, how the
 * serial number map is shared between threads, and how rectification parameters are scaled. The
 * identification tests feed one fixed serial-to-id map into a single function and compare the
 * whole returned identity, or the exact error text. The model file tests replace the file reader
 * or build the file's contents in memory. The store test runs a reading thread against a replacing
 * one, and the rectification tests compare scaled matrices value by value.
 */
#include "tavixsdk/tavixInterface/detail/configSteps.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInterface::detail {
namespace {

namespace fs = std::filesystem;

// Ids and serials are not one to one here: "AB12CD" and "EF" share id 0, so looking up id 0 gives
// "AB12CD", while looking up "EF" still gives 0. Id 1 has no serial at all, whereas "None_3" is an
// ordinary string and must not be taken for a missing serial.
const SerialNumberMap kMap{{"AB12CD", 0}, {std::nullopt, 1}, {"None_3", 3}, {"EF", 0}};

TEST(IdentifySensor, ConnectionTypeAndIdentity) {
  struct Case {
    std::optional<CamId> cam_id;
    bool video, ip;
    bool check_serial;
    SensorIdentity expected;
  };
  const auto linux_src = CameraSource::CV2_V4L2;
  // Order of precedence: address, then cam_id, then video. The second row sets both cam_id and
  // video and still comes out Local; Virtual appears only once cam_id is empty, and with nothing
  // given the connection type stays empty too.
  const Case cases[] = {
      // An address wins over everything; the identity stays empty.
      {CamId{0}, true, true, true, {ConnectionType::Remote, std::nullopt, std::nullopt, linux_src}},
      {CamId{0}, true, false, true, {ConnectionType::Local, "AB12CD", 0, linux_src}},
      {CamId{std::string("EF")}, false, false, true, {ConnectionType::Local, "EF", 0, linux_src}},
      {CamId{std::string("None_3")},
       false,
       false,
       true,
       {ConnectionType::Local, "None_3", 3, linux_src}},
      // No serial number known: allowed only without the check.
      {CamId{1}, false, false, false, {ConnectionType::Local, std::nullopt, 1, linux_src}},
      {CamId{7}, false, false, false, {ConnectionType::Local, std::nullopt, 7, linux_src}},
      {std::nullopt,
       true,
       false,
       true,
       {ConnectionType::Virtual, std::nullopt, std::nullopt, linux_src}},
      {std::nullopt, false, false, true, {std::nullopt, std::nullopt, std::nullopt, linux_src}},
  };
  for (const auto& c : cases) {
    const auto id = identifySensor(c.cam_id, c.video, c.ip, c.check_serial, std::nullopt,
                                   MachineType::X86, "linux", kMap);
    EXPECT_EQ(id, c.expected);
  }
}

TEST(IdentifySensor, UnknownSensorsAreRefused) {
  const auto identify = [](CamId id, bool check) {
    return identifySensor(id, false, false, check, std::nullopt, MachineType::X86, "linux", kMap);
  };
  EXPECT_THROW_MSG(identify(7, true), std::logic_error, "Bad cam_id: 7");
  // The entry without a serial number is no known serial number.
  EXPECT_THROW_MSG(identify(1, true), std::logic_error, "Bad cam_id: 1");
  EXPECT_THROW_MSG(identify(std::string("ZZ"), true), std::logic_error, "Bad serial number: ZZ");
  // Turning the check off helps numeric ids only. Id 7 then passes through with an empty serial,
  // but an unknown serial has no id to resolve to, so it is refused either way.
  EXPECT_THROW_MSG(identify(std::string("ZZ"), false), std::logic_error, "Bad serial number: ZZ");
  // Before any scan the map is empty.
  EXPECT_THROW_MSG(identifySensor(CamId{0}, false, false, true, std::nullopt, MachineType::X86,
                                  "linux", SerialNumberMap{}),
                   std::logic_error, "Bad cam_id: 0");
}

TEST(IdentifySensor, CameraSourceBySystemBoardAndCaller) {
  struct Case {
    std::string system;
    MachineType board;
    std::optional<CameraSource> api;
    CameraSource expected;
  };
  // The caller's source beats the board, and the board beats the system name: RK3576 gives AV_V4L2
  // even on "darwin", while RK3588 with an explicit CV2_V4L2 keeps that choice.
  const Case cases[] = {
      {"linux", MachineType::X86, std::nullopt, CameraSource::CV2_V4L2},
      {"windows", MachineType::X86, std::nullopt, CameraSource::CV2_DSHOW},
      {"linux", MachineType::Jetson, std::nullopt, CameraSource::CV2_V4L2},
      {"linux", MachineType::RK3588, std::nullopt, CameraSource::AV_V4L2},
      {"darwin", MachineType::RK3576, std::nullopt, CameraSource::AV_V4L2},
      {"linux", MachineType::RK3588, CameraSource::CV2_V4L2, CameraSource::CV2_V4L2},
      {"darwin", MachineType::X86, CameraSource::CV2_MSMF, CameraSource::CV2_MSMF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifySensor(std::nullopt, false, false, true, c.api, c.board, c.system, kMap)
                  .camera_source,
              c.expected)
        << c.system;
  }
  // Neither the caller nor an X86 board settles the source here, so the system name has to, and
  // this one is refused with an exception instead of a default.
  EXPECT_THROW(identifySensor(std::nullopt, false, false, true, std::nullopt, MachineType::X86,
                              "Darwin", kMap),
               std::runtime_error);
}

TEST(ModelFileSearch, FirstMatchingPrefixInListingOrderSkippingStrays) {
  ::tavixsdk::test::TempDir dir;
  // Serves both as the files on disk and as the reader's answers. The reader never opens a file; a
  // name absent from this map makes it throw, which is how "stray" plays an unreadable model file.
  const std::map<std::string, std::string> prefixes = {{"Orvo", "ORV"}, {"Quillon", "QLN"}};
  for (const auto& [name, prefix] : prefixes) dir.write(name, prefix);
  dir.write("notes.yaml", "never read");
  dir.write("stray", "not a model file");
  fs::create_directory(dir.path() / "sub");

  std::vector<std::string> read;
  const auto reader = [&](const fs::path& file) {
    read.push_back(file.filename().string());
    const auto it = prefixes.find(file.filename().string());
    if (it == prefixes.end()) throw std::runtime_error("authentication failed");
    return it->second;
  };
  std::vector<std::string> warnings;
  const auto previous =
      utils::setWarningHandler([&](utils::WarningCategory, const std::string& text,
                                   const std::source_location&) { warnings.push_back(text); });
  // The prefix may sit anywhere in the serial number: "QLN" starts at the third character of
  // "XXQLN123".
  const auto found = findModelFile(dir.path(), "XXQLN123", reader);
  // A serial that matches nothing forces the search through the whole directory. The search above
  // may stop at its match before it reaches "stray", as directory order is unspecified, so this
  // one guarantees the warning checked below.
  const auto none = findModelFile(dir.path(), "NOPE", reader);
  // Restored before the assertions: a failing ASSERT returns from the test, and the handler holds
  // a reference to the local warnings vector.
  utils::setWarningHandler(previous);

  EXPECT_EQ(found, dir.path() / "Quillon");
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(std::count(read.begin(), read.end(), "notes.yaml"), 0);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.front().find((dir.path() / "stray").string()), std::string::npos);
  EXPECT_NE(warnings.front().find("authentication failed"), std::string::npos);
}

// A model file's frame sizes are checked before they are narrowed to int:
// 2^32 + 640 read as 640 before, 0 and negative sides as themselves.
TEST(ModelFileSizes, SidesNoSensorFrameHasAreRefused) {
  using utils::Value;
  const auto model = [](std::int64_t width, std::int64_t height) {
    const Value size = Value::dict({{"width", width}, {"height", height}});
    return modelFileOf(Value::dict({{"prefix", "FGR"}, {"raw_size", size}, {"rectify_size", size}}),
                       "config/Fïnger");
  };
  struct Refused {
    std::int64_t width, height;
    std::string side, got;
  };
  // One side is bad in each row, so the message must name the right one. 16385 is one past the
  // limit and 2^31 one past the largest int; the text has to show the full 64-bit number, which a
  // check made after narrowing could not print.
  const std::vector<Refused> refused = {
      {640, 0, "height", "0"},
      {-640, 480, "width", "-640"},
      {16385, 480, "width", "16385"},
      {640, std::int64_t{1} << 31, "height", "2147483648"},
      {(std::int64_t{1} << 32) + 640, 480, "width", "4294967936"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // Building the model file must succeed even with bad sizes; the refusal comes from the
    // accessors.
    const ModelFile m = model(c.width, c.height);
    EXPECT_THROW_MSG(m.rawSize(), std::invalid_argument,
                     "raw_size " + c.side + " must lie in [1, 16384], got " + c.got);
    EXPECT_THROW_MSG(m.rectifySize(), std::invalid_argument,
                     "rectify_size " + c.side + " must lie in [1, 16384], got " + c.got);
  }
  for (const auto& [width, height] : {std::pair{1, 1}, {203, 351}, {16384, 16384}}) {
    const ModelFile m = model(width, height);
    EXPECT_EQ(m.rawSize().width, width);
    EXPECT_EQ(m.rawSize().height, height);
    ASSERT_TRUE(m.rectifySize());
    EXPECT_EQ(m.rectifySize()->width, width);
  }
}

TEST(SerialNumberStore, ReplacedWholeWhileReadersRead) {
  SerialNumberStore store;
  EXPECT_TRUE(store.current()->empty());
  store.replace(SerialNumberMap{{"A", 0}, {"B", 1}});
  // Keeps the first map alive across the 2000 replacements below, to be compared at the end.
  const auto held = store.current();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // One snapshot serves all three lookups. Calling current() for each could mix two maps and
      // count a tear that never happened.
      const auto map = store.current();
      // Every map written below has matching sizes and keys.
      if (map->size() == 3 && (map->find("C") != 2 || map->find("D") != 3)) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    store.replace(i % 2 ? SerialNumberMap{{"C", 2}, {"D", 3}, {"E", 4}}
                                     : SerialNumberMap{{"A", 0}});
  }
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // A reader's map is not changed under it by later refreshes.
  EXPECT_EQ(*held, (SerialNumberMap{{"A", 0}, {"B", 1}}));
  store.replace(SerialNumberMap{{"X", 9}});
  EXPECT_EQ(*store.current(), (SerialNumberMap{{"X", 9}}));
}

TEST(RectifyParams, ScalesGridAndMargins) {
  cv::Mat grid(2, 3, CV_64FC2);
  for (int r = 0; r < 2; ++r) {
    // x depends only on the column and y only on the row, so swapped channels or swapped factors
    // show up.
    for (int c = 0; c < 3; ++c) grid.at<cv::Vec2d>(r, c) = {10.0 * c + 1, 100.0 * r + 2};
  }
  const std::vector<double> padding{10, 20, 30, 40};
  struct Case {
    std::optional<std::pair<int, int>> raw;
    std::pair<int, int> rect;
    double sx, sy;
    std::vector<double> pad;
  };
  // The grid scales by raw size over 640x480, the margins by rectified size over 400x700. In the
  // last row 1280x480 gives factors 2 and 1, and 400x350 halves only the height: the first two
  // margins follow it (10, 20 to 5, 10) and the last two follow the width, staying 30, 40.
  const Case cases[] = {
      {std::nullopt, {400, 700}, 1, 1, {10, 20, 30, 40}},
      {std::pair(640, 480), {400, 700}, 1, 1, {10, 20, 30, 40}},
      {std::pair(1280, 960), {200, 350}, 2, 2, {5, 10, 15, 20}},
      {std::pair(1280, 480), {400, 350}, 2, 1, {5, 10, 30, 40}},
  };
  for (const auto& c : cases) {
    const auto p = rectifyParams(grid, c.raw, {640, 480}, c.rect, padding, {400, 700});
    EXPECT_EQ(p.img_sz, (std::vector<int>{c.rect.first, c.rect.second}));
    EXPECT_EQ(p.pad, c.pad);
    ASSERT_EQ(p.src_grid.size(), grid.size());
    for (int r = 0; r < 2; ++r) {
      for (int col = 0; col < 3; ++col) {
        const auto v = p.src_grid.at<cv::Vec2d>(r, col);
        EXPECT_DOUBLE_EQ(v[0], grid.at<cv::Vec2d>(r, col)[0] * c.sx);
        EXPECT_DOUBLE_EQ(v[1], grid.at<cv::Vec2d>(r, col)[1] * c.sy);
      }
    }
  }
}

TEST(RectifyParams, FreshArraysAndIntegerGrids) {
  cv::Mat grid(1, 1, CV_32SC2, cv::Scalar(300, 350));
  const auto a =
      rectifyParams(grid, std::pair(640, 480), {640, 480}, {400, 700}, {0, 0, 0, 0}, {400, 700});
  // The same call again: a result cached or shared between calls would show up as equal data
  // pointers.
  const auto b =
      rectifyParams(grid, std::pair(640, 480), {640, 480}, {400, 700}, {0, 0, 0, 0}, {400, 700});
  EXPECT_EQ(a.src_grid.depth(), CV_64F);  // a scaled grid is floating point
  EXPECT_NE(a.src_grid.data, b.src_grid.data);
  // Without a raw size no scaling takes place and the integer type survives. A raw size that gives
  // factor 1, as above, still converts to double. Even the unscaled grid must be a copy, so that
  // writing to the result cannot change the caller's matrix.
  const auto unscaled =
      rectifyParams(grid, std::nullopt, {640, 480}, {400, 700}, {0, 0, 0, 0}, {400, 700});
  EXPECT_EQ(unscaled.src_grid.depth(), CV_32S);  // kept as it is
  EXPECT_NE(unscaled.src_grid.data, grid.data);
  EXPECT_THROW(rectifyParams(grid, std::nullopt, {640, 480}, {400, 700}, {0, 0, 0}, {400, 700}),
               std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface::detail
