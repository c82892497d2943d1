#include "tavixsdk/orvo/camera/virtualCamera.h"

#include <H5PLpublic.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::TempDir;

// A frame told apart by its colour: odd size, a gradient so JPEG has work.
cv::Mat frameOf(int index, cv::Size size = {397, 701}) {
  cv::Mat image(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + 60 * index),
                                            static_cast<uchar>((x + y) % 200),
                                            static_cast<uchar>(200 - 50 * index));
    }
  }
  return image;
}

std::vector<std::uint8_t> jpegOf(const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 90}));
  return bytes;
}

// Which frame an image is: the blue channel at the top left is 40 + 60 i.
int indexOf(const cv::Mat& image) {
  if (image.empty()) return -1;
  return static_cast<int>(std::lround((image.at<cv::Vec3b>(0, 0)[0] - 40) / 60.0));
}

// A recording as the recorder's format describes it, written by h5py (Debian's
// CPython), not by the kit: "rectify_data" rows of variable-length uint8
// holding the JPEG streams with their first two blocks of B bytes exchanged
// by Python, and "timestamps" (the 9-byte compound) beside them. `rows` are
// files of bytes to store as they are (Python exchanges the blocks).
fs::path writeRecording(const TempDir& dir, const std::string& name,
                        const std::vector<std::vector<std::uint8_t>>& rows,
                        bool with_rectify = true) {
  std::vector<std::string> args{(dir.path() / name).string(), std::to_string(with_rectify ? 1 : 0),
                                std::to_string(tavixInterface::recording::kBlockBytes)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs::path row = dir.path() / (name + ".row" + std::to_string(i));
    std::ofstream(row, std::ios::binary)
        .write(reinterpret_cast<const char*>(rows[i].data()), static_cast<std::streamsize>(rows[i].size()));
    args.push_back(row.string());
  }
  tavixsdk::test::runPython(R"PY(
import sys
import h5py, numpy
path, with_rectify, block = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
with h5py.File(path, "w") as f:
    stamp = numpy.dtype([("timestamp_ns", "<i8"), ("frame_type", "S1")])
    t = f.create_dataset("timestamps", (0,), maxshape=(None,), dtype=stamp, chunks=True)
    if with_rectify:
        d = f.create_dataset("rectify_data", (0,), maxshape=(None,),
                             dtype=h5py.vlen_dtype(numpy.uint8), chunks=True)
    for i, row in enumerate(sys.argv[4:]):
        data = bytearray(open(row, "rb").read())
        if len(data) >= 2 * block:
            data[0:block], data[block:2 * block] = data[block:2 * block], data[0:block]
        t.resize((i + 1,))
        t[i] = (1700000000000000000 + i * 33333333 + (7 if i % 2 else 0), b"I")
        if with_rectify:
            d.resize((i + 1,))
            d[i] = numpy.frombuffer(bytes(data), dtype=numpy.uint8)
)PY",
                  args);
  return dir.path() / name;
}

fs::path writeVideo(const TempDir& dir, const std::string& name, int frames) {
  const fs::path path = dir.path() / name;
  cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                         30.0, cv::Size(398, 234));
  EXPECT_TRUE(writer.isOpened());
  for (int i = 0; i < frames; ++i) writer.write(frameOf(i, {398, 234}));
  writer.release();
  return path;
}

class VirtualCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) jpegs_.push_back(jpegOf(frameOf(i)));
  }
  std::vector<std::vector<std::uint8_t>> jpegs_;
  TempDir dir_;
};

TEST_F(VirtualCameraTest, RecordingPlaysInOrderAndWrapsAround) {
  const fs::path path = writeRecording(dir_, "sensor_ÖRV-1_stamped_data.h5", jpegs_);
  VirtualCamera camera(path);
  EXPECT_TRUE(camera.isRecording());
  EXPECT_EQ(camera.video_path(), path);
  const int expected[] = {0, 1, 2, 0, 1};
  for (int i : expected) {
    auto [ok, image] = camera.get_raw_frame();
    ASSERT_TRUE(ok);
    ASSERT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.size(), cv::Size(397, 701));  // the stored size, not resized
    // Exactly what OpenCV decodes from the encoder's stream.
    const cv::Mat reference = cv::imdecode(jpegs_[i], cv::IMREAD_COLOR);
    EXPECT_EQ(cv::norm(image, reference, cv::NORM_INF), 0) << i;
  }
  EXPECT_EQ(camera.count(), 2);
  // Records: one number per frame read.
  const Frame record = camera.get_raw_frame_record();
  EXPECT_EQ(indexOf(record.image), 2);
  EXPECT_EQ(record.sequence, 6u);
  EXPECT_EQ(camera.count(), 0);
}

TEST_F(VirtualCameraTest, VideoPlaysInOrderAndRewinds) {
  const fs::path path = writeVideo(dir_, "press clip.avi", 3);
  VirtualCamera camera(path);
  EXPECT_FALSE(camera.isRecording());
  for (int i : {0, 1, 2, 0}) {
    auto [ok, image] = camera.get_raw_frame();
    ASSERT_TRUE(ok);
    EXPECT_EQ(image.size(), cv::Size(398, 234));
    EXPECT_EQ(indexOf(image), i);
  }
  EXPECT_EQ(camera.count(), 0);
}

// Which source a name opens, and what the camera's settings change: nothing.
TEST_F(VirtualCameraTest, ExtensionDecidesTheSourceKind) {
  struct Case {
    std::string name;
    bool recording;
  };
  const Case cases[] = {{"rec.h5", true},     {"REC.H5", true},  {"rec.hDf5", false},
                        {"rec.h5.mp4", false}, {".h5", false},    {"a.b.h5", true}};
  for (const Case& c : cases) {
    const fs::path path = writeRecording(dir_, c.name, jpegs_);
    CameraParams params;
    params.size = cv::Size(33, 44);
    params.rectify_size = cv::Size(55, 66);
    VirtualCamera camera(path, params);
    EXPECT_EQ(camera.isRecording(), c.recording) << c.name;
    auto [ok, image] = camera.get_raw_frame();
    // An HDF5 file opened as a video gives nothing, every time.
    EXPECT_EQ(ok, c.recording) << c.name;
    if (c.recording) {
      EXPECT_EQ(image.size(), cv::Size(397, 701));
    } else {
      EXPECT_TRUE(image.empty());
    }
  }
}

TEST_F(VirtualCameraTest, RefusesWhatIsNoPlainFile) {
  EXPECT_THROW_MSG(VirtualCamera(std::nullopt), std::invalid_argument,
                   "Video file path must be a string.");
  for (const std::string& missing : {std::string("missing.h5"), std::string("rtsp://host/x.mp4"),
                                     std::string("clip_%03d.png"), std::string("nope/ünï.avi")}) {
    EXPECT_THROW_MSG(VirtualCamera(fs::path(missing)), utils::FileNotFoundError,
                     "Video file " + missing + " not found.");
  }
  const fs::path folder = dir_.path() / "a.h5";
  fs::create_directory(folder);
  EXPECT_THROW_MSG(VirtualCamera{folder}, std::invalid_argument,
                   "Video file " + folder.string() + " is not a regular file.");
  const fs::path fifo = dir_.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW_MSG(VirtualCamera{fifo}, std::invalid_argument,
                   "Video file " + fifo.string() + " is not a regular file.");
  EXPECT_THROW(VirtualCamera(fs::path("/dev/null")), std::invalid_argument);
  // A link to a recording is followed.
  const fs::path target = writeRecording(dir_, "target.h5", jpegs_);
  const fs::path link = dir_.path() / "link.h5";
  fs::create_symlink(target, link);
  EXPECT_TRUE(VirtualCamera(link).get_raw_frame().first);
}

TEST_F(VirtualCameraTest, RecordingsThatCannotPlayFailAtOpening) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;
  };
  const Case cases[] = {
      {"no rectify_data", [&] { return writeRecording(dir_, "bare.h5", jpegs_, false); }},
      {"no rows", [&] { return writeRecording(dir_, "empty.h5", {}); }},
      {"not HDF5", [&] { return dir_.write("text.h5", "just text\n"); }},
  };
  for (const Case& c : cases) {
    const fs::path path = c.make();
    try {
      VirtualCamera camera(path);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// A recording's frames are played only from the recording itself: a link to
// another file or a dataset assembled from other files is refused at
// opening, though what it reaches is a good recording.
TEST_F(VirtualCameraTest, FramesFromOtherFilesAreRefused) {
  const fs::path source = writeRecording(dir_, "quelle ü.h5", jpegs_);
  const fs::path linked = dir_.path() / "verknüpft.h5";
  const fs::path assembled = dir_.path() / "virtuell.h5";
  tavixsdk::test::runPython(R"PY(
import sys
import h5py, numpy
source, linked, assembled = sys.argv[1:4]
with h5py.File(source, "r") as f:
    n = f["rectify_data"].shape[0]
    stamps = f["timestamps"][...]
with h5py.File(linked, "w") as f:
    f["timestamps"] = stamps
    f["rectify_data"] = h5py.ExternalLink(source, "rectify_data")
with h5py.File(assembled, "w") as f:
    f["timestamps"] = stamps
    layout = h5py.VirtualLayout(shape=(n,), dtype=h5py.vlen_dtype(numpy.uint8))
    layout[:] = h5py.VirtualSource(source, "rectify_data", shape=(n,))
    f.create_virtual_dataset("rectify_data", layout)
)PY",
                  {fs::absolute(source).string(), linked.string(), assembled.string()});
  VirtualCamera good(source);
  EXPECT_TRUE(good.get_raw_frame().first);
  const std::pair<fs::path, std::string> refused[] = {
      {linked, "is a link to another file; external links are refused"},
      {assembled, "is a virtual dataset; virtual datasets are refused"},
  };
  for (const auto& [path, why] : refused) {
    SCOPED_TRACE(path.string());
    try {
      VirtualCamera camera(path);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "\"rectify_data\" of the recording " +
                                           fs::canonical(path).string() + " " + why);
    }
  }
}

// Recordings made hostile by the way they are stored, small as files, built
// by h5py: "rectify_data" holds `rows` (blocks exchanged by Python), stored
// as `kind` says:
//   huge_chunk    one gzip chunk of 2^23 rows (128 MiB inflated, 128 KB stored);
//   overflowing   gzip chunks of 16 rows (256 bytes), the second one's
//                 stream inflating to 256 MiB (250 KB stored), the third
//                 one's to 2 MiB (2 KB stored, as much as a chunk of
//                 incompressible rows could take);
//   lzf           h5py's own filter, which HDF5 itself does not have;
//   unknown       a filter id nothing registers;
//   gzip, shuffle, one_row: ordinary repacks (at level 9, with shuffle, one
//                 row a chunk; HDF5 puts no checksums on variable-length rows).
const char* kStoredAs = R"PY(
import sys, zlib
import h5py, numpy
kind, path, block = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = []
for name in sys.argv[4:]:
    data = bytearray(open(name, "rb").read())
    if len(data) >= 2 * block:
        data[0:block], data[block:2 * block] = data[block:2 * block], data[0:block]
    rows.append(numpy.frombuffer(bytes(data), dtype=numpy.uint8))

def zeros_deflated(n):
    # Streamed: the zeros are never all in memory.
    c, one, out = zlib.compressobj(9), bytes(1 << 20), []
    while n > 0:
        out.append(c.compress(one[:min(n, len(one))]))
        n -= len(one)
    out.append(c.flush())
    return b"".join(out)

vlen = h5py.vlen_dtype(numpy.uint8)
options = {
    "huge_chunk": dict(chunks=(1 << 23,), compression="gzip"),
    "overflowing": dict(chunks=(16,), compression="gzip"),
    "lzf": dict(chunks=(2,), compression="lzf"),
    "unknown": dict(chunks=(2,), compression=47001, allow_unknown_filter=True),
    "gzip": dict(chunks=True, compression="gzip", compression_opts=9),
    "shuffle": dict(chunks=(4,), compression="gzip", shuffle=True),
    "one_row": dict(chunks=(1,), compression="gzip", compression_opts=1),
}[kind]
with h5py.File(path, "w") as f:
    stamp = numpy.dtype([("timestamp_ns", "<i8"), ("frame_type", "S1")])
    f.create_dataset("timestamps", data=numpy.array([(i, b"I") for i in range(len(rows))], dtype=stamp))
    n = (1 << 23) if kind == "huge_chunk" else len(rows)
    d = f.create_dataset("rectify_data", (n,), maxshape=(None,), dtype=vlen, **options)
    if kind == "huge_chunk":
        d.id.write_direct_chunk((0,), zeros_deflated((1 << 23) * 16))
    else:
        for i, row in enumerate(rows):
            d[i] = row
    if kind == "overflowing":
        f.flush()
        d.id.write_direct_chunk((16,), zeros_deflated(256 << 20))
        d.id.write_direct_chunk((32,), zeros_deflated(2 << 20))
)PY";

fs::path storedAs(const TempDir& dir, const std::string& kind,
                  const std::vector<std::vector<std::uint8_t>>& rows) {
  const fs::path path = dir.path() / ("gespeichert " + kind + ".h5");
  std::vector<std::string> args{kind, path.string(), std::to_string(tavixInterface::recording::kBlockBytes)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs::path row = dir.path() / (kind + ".row" + std::to_string(i));
    std::ofstream(row, std::ios::binary)
        .write(reinterpret_cast<const char*>(rows[i].data()), static_cast<std::streamsize>(rows[i].size()));
    args.push_back(row.string());
  }
  tavixsdk::test::runPython(kStoredAs, args);
  return path;
}

// Decompression bombs and filters the kit does not have are refused at
// opening, naming the dataset and the cause, before anything is inflated;
// and the process never goes looking for filter plugins.
TEST_F(VirtualCameraTest, RecordingsThatWouldInflateMoreThanAFrameOrNeedAMissingFilterAreRefused) {
  const std::string cap = std::to_string(utils::kMaxDataFileBytes);
  const std::pair<std::string, std::string> cases[] = {
      {"huge_chunk", "has chunks of 134217728 bytes, more than the " + cap + " it may take"},
      {"lzf", "needs the HDF5 filter 32000 \"lzf\", which is not available (the kit loads no filter plugins)"},
      {"unknown", "needs the HDF5 filter 47001 \"\", which is not available (the kit loads no filter plugins)"},
  };
  for (const auto& [kind, why] : cases) {
    SCOPED_TRACE(kind);
    const fs::path path = storedAs(dir_, kind, jpegs_);
    EXPECT_LT(fs::file_size(path), 512u << 10);
    EXPECT_THROW_MSG(VirtualCamera{path}, std::runtime_error,
                     "\"rectify_data\" of the recording " + fs::canonical(path).string() + " " + why);
    unsigned plugins = ~0u;
    ASSERT_GE(H5PLget_loading_state(&plugins), 0);
    EXPECT_EQ(plugins, 0u);
  }
}

// Chunks of 16 rows (256 bytes) whose streams inflate to 256 MiB and to
// 2 MiB: their frames are skipped, with the cause, before HDF5 inflates
// anything of them; the frames of the other chunks play, and after the last
// the first again.
TEST_F(VirtualCameraTest, ChunksThatInflatePastTheirSizeAreSkippedBeforeInflating) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (int i = 0; i < 50; ++i) rows.push_back(jpegs_[i % 3]);
  VirtualCamera camera(storedAs(dir_, "overflowing", rows));
  std::vector<int> seen, expected;
  std::string warned;
  {
    tavixsdk::test::StderrCapture err;
    for (int i = 0; i < 51; ++i) seen.push_back(indexOf(camera.get_raw_frame().second));
    warned = err.text();
  }
  for (int i = 0; i < 51; ++i) expected.push_back(i % 50 >= 16 && i % 50 < 48 ? -1 : i % 50 % 3);
  EXPECT_EQ(seen, expected);
  const std::string name = fs::canonical(dir_.path() / "gespeichert overflowing.h5").string();
  for (int frame = 16; frame < 48; ++frame) {
    const std::string why = frame < 32 ? "chunk (16) stores " : "chunk (32) inflates to more than ";
    EXPECT_NE(warned.find("Frame " + std::to_string(frame) + " of the recording " + name + " is not read: " + why),
              std::string::npos)
        << frame;
  }
}

// Recordings repacked with gzip, as h5repack or h5py's copy with
// compression make them, play frame for frame as the recorder's own.
TEST_F(VirtualCameraTest, RecordingsRepackedWithGzipKeepPlaying) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (int i = 0; i < 7; ++i) rows.push_back(jpegs_[(i * 2) % 3]);
  for (const std::string kind : {"gzip", "shuffle", "one_row"}) {
    SCOPED_TRACE(kind);
    VirtualCamera camera(storedAs(dir_, kind, rows));
    for (std::size_t i = 0; i <= rows.size(); ++i) {
      const auto [ok, image] = camera.get_raw_frame();
      ASSERT_TRUE(ok) << i;
      const cv::Mat reference = cv::imdecode(rows[i % rows.size()], cv::IMREAD_COLOR);
      EXPECT_EQ(cv::norm(image, reference, cv::NORM_INF), 0) << i;
    }
  }
}

// Images, small as files, whose headers state sizes no replayed frame has:
// skipped as undecodable before the decoder allocates them. The sizes are
// read from the headers (JPEG, PNG) without decoding.
TEST_F(VirtualCameraTest, FramesLargerThanAReplayedFrameAreSkippedBeforeDecoding) {
  const auto encoded = [](const char* ext, cv::Size size) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, frameOf(0, size), bytes));
    return bytes;
  };
  // A small JPEG whose frame header is made to state 30000 x 30000.
  std::vector<std::uint8_t> claims_huge = jpegOf(frameOf(1, {17, 9}));
  for (std::size_t i = 2; i + 9 < claims_huge.size(); ++i) {
    if (claims_huge[i] == 0xff && claims_huge[i + 1] == 0xc0) {
      for (std::size_t at : {i + 5, i + 7}) {
        claims_huge[at] = 30000 >> 8;
        claims_huge[at + 1] = 30000 & 0xff;
      }
      break;
    }
  }
  const int side = kMaxReplayFrameSide;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<cv::Size> plays;  // the size it plays at; nothing when skipped
  };
  const Row rows[] = {
      {"jpeg", jpegs_[0], cv::Size(397, 701)},
      {"jpeg header claiming 30000 x 30000", claims_huge, std::nullopt},
      {"jpeg one column over", encoded(".jpg", {side + 1, 3}), std::nullopt},
      {"jpeg at the bound", encoded(".jpg", {side, 3}), cv::Size(side, 3)},
      {"png one row over", encoded(".png", {5, side + 1}), std::nullopt},
      {"png at the bound", encoded(".png", {5, side}), cv::Size(5, side)},
      {"bmp, no format of a recording", encoded(".bmp", {6, 4}), std::nullopt},
  };
  std::vector<std::vector<std::uint8_t>> stored;
  for (const auto& r : rows) stored.push_back(r.bytes);
  VirtualCamera camera(writeRecording(dir_, "übergroß.h5", stored));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [ok, image] = camera.get_raw_frame();
    EXPECT_EQ(ok, r.plays.has_value());
    if (r.plays) EXPECT_EQ(image.size(), *r.plays);
    if (!r.plays) EXPECT_TRUE(image.empty());
  }
}

TEST_F(VirtualCameraTest, UndecodableFrameGivesNothingAndMovesOn) {
  std::vector<std::vector<std::uint8_t>> rows = jpegs_;
  rows[1] = std::vector<std::uint8_t>(700, 0x5a);  // no image at all
  rows.push_back({});                              // an empty row
  const fs::path path = writeRecording(dir_, "broken.h5", rows);
  VirtualCamera camera(path);
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    auto [ok, image] = camera.get_raw_frame();
    EXPECT_EQ(ok, !image.empty());
    seen.push_back(indexOf(image));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, -1, 2, -1, 0}));
  EXPECT_EQ(camera.count(), 1);
}

TEST_F(VirtualCameraTest, TwinCamerasAndTheIdentityRectify) {
  const fs::path path = writeRecording(dir_, "twin.h5", jpegs_);
  VirtualCamera a(path);
  VirtualCamera b(path);
  for (int i = 0; i < 4; ++i) {
    const auto [ok_a, image_a] = i % 2 ? a.get_frame() : a.get_raw_frame();
    const auto [ok_b, image_b] = i % 2 ? b.get_raw_frame() : b.get_frame();
    EXPECT_EQ(ok_a, ok_b);
    EXPECT_EQ(cv::norm(image_a, image_b, cv::NORM_INF), 0);
  }
  const cv::Mat image = frameOf(1);
  EXPECT_EQ(a.rectify()(image).data, image.data);
  EXPECT_EQ(a.rectify().img_sz(), cv::Size(400, 700));
  a.set_diff_enabled(true);
  a.rectify().set({std::nullopt, Pad{1, 2, 3, 4}, cv::Size(100, 200)});
  const auto [ok, next] = a.get_frame();
  EXPECT_TRUE(ok);
  // Four frames were read: the fifth of a three-frame recording is its second.
  EXPECT_EQ(cv::norm(next, cv::imdecode(jpegs_[1], cv::IMREAD_COLOR), cv::NORM_INF), 0);
}

TEST_F(VirtualCameraTest, ReleaseAndReopen) {
  const fs::path recording = writeRecording(dir_, "one.h5", jpegs_);
  const fs::path video = writeVideo(dir_, "two.avi", 3);
  for (const fs::path& path : {recording, video}) {
    VirtualCamera camera(path);
    camera.get_raw_frame();
    camera.release();
    camera.destroyFetchThread();  // as the facade's release does: harmless
    EXPECT_FALSE(camera.get_raw_frame().first);
    EXPECT_FALSE(camera.get_raw_frame_record());
  }
  // A video camera reopened on a recording plays it from its first frame;
  // a refused path leaves it playing.
  VirtualCamera camera(video);
  camera.get_raw_frame();
  camera.init(recording);
  EXPECT_TRUE(camera.isRecording());
  EXPECT_EQ(indexOf(camera.get_raw_frame().second), 0);
  EXPECT_THROW(camera.init(dir_.path() / "gone.avi"), utils::FileNotFoundError);
  EXPECT_THROW(camera.init(dir_.path()), std::invalid_argument);
  EXPECT_EQ(indexOf(camera.get_raw_frame().second), 1);
  camera.init(video);
  EXPECT_FALSE(camera.isRecording());
  EXPECT_EQ(indexOf(camera.get_raw_frame().second), 0);
}

// What the sensor facade reaches through the camera interface: reopening by
// a text target, and refusals naming what a replay camera does not have.
TEST_F(VirtualCameraTest, InterfaceReopensByPathAndRefusesTheRest) {
  const fs::path first = writeRecording(dir_, "first.h5", jpegs_);
  const fs::path second = writeRecording(dir_, "zweite Aufnahme.h5", {jpegs_[2], jpegs_[1]});
  VirtualCamera replay(first);
  Camera& camera = replay;
  EXPECT_EQ(camera.kindName(), "VirtualCamera");
  camera.get_raw_frame();
  camera.init(CameraTarget(second.string()), cv::Size(64, 48), CameraSource::CV2_V4L2);
  EXPECT_EQ(indexOf(camera.get_frame().second), 2);
  EXPECT_THROW_MSG(camera.init(CameraTarget(3)), std::invalid_argument,
                   "Video file path must be a string.");
  EXPECT_EQ(indexOf(camera.get_frame().second), 1);  // still the second recording
  EXPECT_THROW_MSG(camera.id(), MissingOperation, "'VirtualCamera' object has no attribute 'id'");
  EXPECT_THROW_MSG(camera._connected(), MissingOperation,
                   "'VirtualCamera' object has no attribute '_connected'");
  EXPECT_THROW_MSG(camera._callback_manager(), MissingOperation,
                   "'VirtualCamera' object has no attribute '_callback_manager'");
}

// Reads from several threads take one frame each: every frame of the
// recording is delivered equally often and the position ends where the
// number of reads says.
TEST_F(VirtualCameraTest, ConcurrentReadsTakeOneFrameEach) {
  const fs::path path = writeRecording(dir_, "shared.h5", jpegs_);
  VirtualCamera camera(path);
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::map<int, int> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const int index = indexOf(i % 2 ? camera.get_raw_frame().second
                                        : camera.get_raw_frame_record().image);
        std::scoped_lock lock(mutex);
        ++seen[index];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, (std::map<int, int>{{0, 34}, {1, 33}, {2, 33}}));
  EXPECT_EQ(camera.count(), 100 % 3);
}

}  // namespace
}  // namespace tavixsdk::orvo
