#include "tavixsdk/tavixInterface/dataRecorder.h"

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/tavixInterface/recording_fakes.h"
#include "tests/support/support.h"
#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/hdf5.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/thread.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

namespace fs = std::filesystem;
namespace rec = tavixInterface::recording;
using tavixInterface::DataRecorder;
using tavixInterface::OutputType;
using tavixInterface::RecordingFile;

// What h5py makes of a recording, as JSON: datasets, element types, shapes,
// and each "rectify_data" row exchanged back, written to <h5>.row<k>.jpg.
const char* kInspect = R"(
import sys, json, h5py, numpy as np
path = sys.argv[1]
out = {}
with h5py.File(path, "r") as f:
    out["names"] = sorted(f.keys())
    out["attrs"] = len(f.attrs)
    B = int(sys.argv[2])
    for name, d in f.items():
        info = {"shape": list(d.shape), "maxshape": [m if m is not None else -1 for m in d.maxshape],
                "chunked": d.chunks is not None, "compression": d.compression, "attrs": len(d.attrs)}
        if name == "timestamps":
            dt = d.dtype
            info["itemsize"] = dt.itemsize
            info["fields"] = [[k, str(dt.fields[k][0]), dt.fields[k][1]] for k in dt.names]
            info["ts"] = [int(x) for x in d["timestamp_ns"]]
            info["frame_types"] = sorted(set(x.decode() for x in d["frame_type"]))
            info["order"] = dt.fields["timestamp_ns"][0].byteorder
        elif name == "rectify_data":
            base = h5py.check_vlen_dtype(d.dtype)
            info["vlen"] = str(base)
            info["string"] = h5py.check_string_dtype(d.dtype) is not None
            heads = []
            for k in range(d.shape[0]):
                row = bytearray(d[k].tobytes())
                if len(row) >= 2 * B:
                    row[0:B], row[B:2*B] = row[B:2*B], row[0:B]
                heads.append(row[:3].hex() + ":" + row[-2:].hex())
                open(path + ".row%d.jpg" % k, "wb").write(bytes(row))
            info["heads"] = sorted(set(heads))
        else:
            info["dtype"] = str(d.dtype)
            info["order"] = d.dtype.byteorder
            if d.shape[-1] > 0:
                info["last"] = d[..., -1].astype(np.int64).tolist()
                if d.ndim == 4:
                    info["first_x"] = d[0, 0, 0, :].astype(np.int64).tolist()
        out[name] = info
print(json.dumps(out))
)";

utils::Value inspect(const fs::path& h5) {
  return utils::pyjson::loads(runPython(kInspect, {h5.string(), std::to_string(rec::kBlockBytes)}));
}

std::int64_t intAt(const utils::Value& v) { return v.asInt(); }

// ffprobe's view of a video: codec, width, height, counted frames.
std::string probe(const fs::path& video) {
  Subprocess p("/usr/bin/ffprobe",
               {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", video.string()});
  auto exit = p.wait(std::chrono::seconds(120));
  EXPECT_TRUE(exit && exit->code == 0) << p.err();
  std::string out = p.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Records with the timer stopped, so each sample is one collectionLoop call.
struct Recording {
  std::shared_ptr<FakeRecordingSource> source = std::make_shared<FakeRecordingSource>();
  std::unique_ptr<DataRecorder> recorder = std::make_unique<DataRecorder>(source);
};

TEST(RecordingFormat, BlockExchangeIsItsOwnInverseAndSkipsShortFrames) {
  struct Case {
    std::size_t size;
    bool exchanged;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2 * rec::kBlockBytes - 1, false},
                       Case{2 * rec::kBlockBytes, true}, Case{2 * rec::kBlockBytes + 37, true}}) {
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    auto stored = bytes;
    rec::exchangeBlocks(stored);
    if (c.exchanged) {
      EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + rec::kBlockBytes,
                             bytes.begin() + rec::kBlockBytes));
      EXPECT_TRUE(std::equal(stored.begin() + rec::kBlockBytes,
                             stored.begin() + 2 * rec::kBlockBytes, bytes.begin()));
      EXPECT_TRUE(std::equal(stored.begin() + 2 * rec::kBlockBytes, stored.end(),
                             bytes.begin() + 2 * rec::kBlockBytes));
    } else {
      EXPECT_EQ(stored, bytes) << c.size;
    }
    rec::exchangeBlocks(stored);
    EXPECT_EQ(stored, bytes) << c.size;
  }
}

TEST(RecordingFormat, SerialNumbersBecomeOneSafeComponent) {
  struct Case {
    std::optional<std::string> serial;
    std::string component;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"TX-12.b_3", "TX-12.b_3"},
      {"../etc/passwd", ".._etc_passwd"},
      {"a b\\c:d", "a_b_c_d"},
      {"传感器7", "___7"},
      {"Ä1\x01", "_1_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::serialComponent(c.serial), c.component);
  const auto names = rec::recordingNames("None", "2026_01_02_03_04_05", 2);
  EXPECT_EQ(names.h5, "sensor_None_stamped_data_2026_01_02_03_04_05_2.h5");
  EXPECT_EQ(names.diff_video, "sensor_None_diff_video_2026_01_02_03_04_05_2.mp4");
  EXPECT_EQ(names.depth_video, "sensor_None_depth_video_2026_01_02_03_04_05_2.mp4");
  EXPECT_EQ(rec::recordingNames("X", "D").h5, "sensor_X_stamped_data_D.h5");
}

TEST(RecordingFormat, DepthSamplesMatchNumpyClampedTruncation) {
  cv::Mat d = FakeRecordingSource::depth(3);
  d.at<float>(2, 2) = -std::numeric_limits<float>::infinity();
  d.at<float>(3, 3) = 1.4999999f;
  d.at<float>(4, 4) = 255.0f / 170.0f;
  TempDir dir;
  {
    std::ofstream f(dir.path() / "d.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.ptr<float>()), std::streamsize(d.total() * 4));
  }
  const std::string expected = runPython(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32).reshape(697, 403)
with np.errstate(all="ignore"):
    v = np.nan_to_num(np.clip(d * np.float32(170), 0, 255), nan=0.0)
sys.stdout.write(v.astype(np.uint8).tobytes().hex())
)",
                                         {(dir.path() / "d.bin").string()});
  const cv::Mat got = rec::depthFrame(d);
  ASSERT_EQ(got.type(), CV_8UC1);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (int r = 0; r < got.rows; ++r)
    for (int c = 0; c < got.cols; ++c) {
      const auto b = got.at<std::uint8_t>(r, c);
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
  EXPECT_EQ(hex, expected);
  EXPECT_THROW(rec::depthFrame(cv::Mat(3, 5, CV_32FC2)), std::invalid_argument);
}

// Frames as a recorder meets them: odd sizes, noise beside smooth ramps,
// gray and BGRA, wider samples, a view into a larger image.
std::vector<std::pair<std::string, cv::Mat>> awkwardFrames() {
  std::vector<std::pair<std::string, cv::Mat>> frames;
  cv::RNG rng(20260114);
  const auto mixed = [&](cv::Size size, int type) {
    cv::Mat m(size, type);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    // A ramp over the left half: the encoder's smooth and busy blocks both.
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.cols / 2; ++c)
        for (int k = 0; k < m.channels(); ++k)
          m.ptr<std::uint8_t>(r)[c * m.channels() + k] = static_cast<std::uint8_t>((r * 3 + c * 5 + k * 40) % 256);
    return m;
  };
  frames.emplace_back("1x1", mixed({1, 1}, CV_8UC3));
  frames.emplace_back("7x5", mixed({7, 5}, CV_8UC3));
  frames.emplace_back("rectified 400x700", mixed({400, 700}, CV_8UC3));
  frames.emplace_back("odd 401x703", mixed({401, 703}, CV_8UC3));
  frames.emplace_back("gray 333x17", mixed({333, 17}, CV_8UC1));
  frames.emplace_back("bgra 64x48", mixed({64, 48}, CV_8UC4));
  cv::Mat wide = mixed({90, 60}, CV_8UC3);
  cv::Mat wide16;
  wide.convertTo(wide16, CV_16UC3, 300.0);  // saturates to 255
  frames.emplace_back("16-bit", wide16);
  cv::Mat floats;
  wide.convertTo(floats, CV_32FC3, 1.7, -40.5);
  frames.emplace_back("float", floats);
  frames.emplace_back("view", mixed({300, 200}, CV_8UC3)(cv::Rect(13, 7, 251, 141)));
  return frames;
}

TEST(RecordingFormat, FramesEncodeAsOpenCvEncodesThem) {
  for (const auto& [name, frame] : awkwardFrames()) {
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(cv::imencode(".jpg", frame, expected, {cv::IMWRITE_JPEG_QUALITY, rec::kJpegQuality}))
        << name;
    EXPECT_EQ(rec::encodeFrame(frame), expected) << name;
  }
  EXPECT_THROW(rec::encodeFrame(cv::Mat()), std::invalid_argument);
  EXPECT_THROW_MSG(rec::encodeFrame(cv::Mat(4, 4, CV_8UC2)), std::invalid_argument,
                   "a JPEG frame has 1, 3 or 4 channels, not 2");
}

void expectDecodedAsOpenCv(const std::vector<std::uint8_t>& jpeg, const std::string& what) {
  const cv::Mat expected = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  ASSERT_FALSE(expected.empty()) << what;
  const std::optional<cv::Mat> got = rec::decodeFrame(jpeg);
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(got->type(), CV_8UC3) << what;
  ASSERT_EQ(got->size(), expected.size()) << what;
  EXPECT_EQ(cv::norm(*got, expected, cv::NORM_INF), 0) << what;
}

// Every JPEG the kit can meet in a recording decodes to OpenCV's pixels:
// its own frames and other encoders' settings (progressive, restart
// markers, optimised tables, gray; PIL's 4:4:4 and 4:2:2).
TEST(RecordingFormat, FramesDecodeAsOpenCvDecodesThem) {
  struct Setting {
    std::string name;
    std::vector<int> params;
  };
  const Setting settings[] = {
      {"the recorder's", {cv::IMWRITE_JPEG_QUALITY, rec::kJpegQuality}},
      {"progressive", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
      {"restarts", {cv::IMWRITE_JPEG_RST_INTERVAL, 3, cv::IMWRITE_JPEG_QUALITY, 40}},
      {"optimised", {cv::IMWRITE_JPEG_OPTIMIZE, 1}},
  };
  TempDir dir;
  std::vector<std::string> args{dir.path().string()};
  int n = 0;
  for (const auto& [name, frame] : awkwardFrames()) {
    for (const Setting& setting : settings) {
      std::vector<std::uint8_t> jpeg;
      ASSERT_TRUE(cv::imencode(".jpg", frame, jpeg, setting.params));
      expectDecodedAsOpenCv(jpeg, name + ", " + setting.name);
    }
    if (frame.depth() == CV_8U && frame.channels() != 4) {
      const fs::path png = dir.path() / (std::to_string(n++) + ".png");
      ASSERT_TRUE(cv::imwrite(png.string(), frame));
      args.push_back(png.string());
    }
  }
  runPython(R"(
import sys
from PIL import Image
for png in sys.argv[2:]:
    image = Image.open(png)
    for sampling, tag in ((0, "444"), (1, "422")):
        image.save(png + "." + tag + ".jpg", quality=93, subsampling=sampling)
)",
            args);
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const char* tag : {"444", "422"}) {
      const std::string path = args[i] + "." + tag + ".jpg";
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
      expectDecodedAsOpenCv(jpeg, path);
    }
  }
}

TEST(RecordingFormat, StreamsTheDecoderLeavesToOpenCvOrRefuses) {
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(10, 200, 90));
  std::vector<std::uint8_t> jpeg, png;
  ASSERT_TRUE(cv::imencode(".jpg", frame, jpeg));
  ASSERT_TRUE(cv::imencode(".png", frame, png));
  // An Exif block right after the start of image: OpenCV would turn the
  // image by its orientation.
  std::vector<std::uint8_t> exif = {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
  exif.insert(exif.end(), jpeg.begin() + 2, jpeg.end());
  EXPECT_FALSE(rec::decodeFrame(png).has_value());
  EXPECT_FALSE(rec::decodeFrame(exif).has_value());
  EXPECT_FALSE(rec::decodeFrame({}).has_value());
  EXPECT_FALSE(rec::decodeFrame(std::vector<std::uint8_t>{0xff}).has_value());

  // A JPEG cut short is no frame: OpenCV hands back the whole image with
  // the rows it never read made up.
  for (const std::size_t keep : {jpeg.size() - 2, jpeg.size() / 2, std::size_t{40}, std::size_t{2}}) {
    const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep));
    const std::optional<cv::Mat> got = rec::decodeFrame(cut);
    ASSERT_TRUE(got.has_value()) << keep;
    EXPECT_TRUE(got->empty()) << keep;
  }
  // Garbage after a start of image.
  std::vector<std::uint8_t> garbage = {0xff, 0xd8};
  for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  ASSERT_TRUE(rec::decodeFrame(garbage).has_value());
  EXPECT_TRUE(rec::decodeFrame(garbage)->empty());
}

TEST(RecordingFile, RefusesTakenNamesAndBadSamplesWithoutWriting) {
  TempDir dir;
  const fs::path taken = dir.write("taken.h5", "keep");
  EXPECT_THROW_MSG(RecordingFile::create(taken, {}), utils::OSError,
                   "[Errno 17] File exists: '" + taken.string() + "'");
  EXPECT_EQ(utils::readFileBytes(taken), "keep");
  const fs::path missing = dir.path() / "no" / "r.h5";
  EXPECT_THROW_MSG(RecordingFile::create(missing, {}), utils::OSError,
                   "[Errno 2] No such file or directory: '" + missing.string() + "'");
  EXPECT_THROW(RecordingFile::create(dir.path() / "e.h5", {.marker_shape = std::vector<std::int64_t>{26, 0}}),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir.path() / "e.h5"));

  auto file = RecordingFile::create(dir.path() / "r.h5",
                                    {.rectify = true, .marker_shape = std::vector<std::int64_t>{3, 2}});
  const std::vector<std::uint8_t> jpeg(600, 0xAB);
  const std::vector<float> marker(6, 1.5f), short_marker(5, 1.5f);
  EXPECT_THROW(file.append({.timestamp_ns = 1, .marker = marker}), std::invalid_argument);
  EXPECT_THROW(file.append({.timestamp_ns = 1, .jpeg = jpeg}), std::invalid_argument);
  EXPECT_THROW(file.append({.timestamp_ns = 1, .jpeg = jpeg, .marker = short_marker}),
               std::invalid_argument);
  file.append({.timestamp_ns = -5, .jpeg = jpeg, .marker = marker});
  EXPECT_EQ(file.rows(), 1u);
  file.close();
  file.close();
  EXPECT_THROW(file.append({.timestamp_ns = 1, .jpeg = jpeg, .marker = marker}), std::logic_error);

  const auto seen = inspect(dir.path() / "r.h5");
  EXPECT_EQ(intAt(seen.at("timestamps").at("ts").items()[0]), -5);
  EXPECT_EQ(utils::pyRepr(seen.at("marker_data").at("shape")), "[3, 2, 1]");
  EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("shape")), "[1]");
}

// What full_disk_child found, line by line, and where it left the files.
struct FullDisk {
  std::map<std::string, std::string> said;  // first word -> the rest
  std::vector<fs::path> files;              // copied out, the HDF5 file first
  fs::path mount;                           // where the tmpfs was
};

// Runs full_disk_child `mode` on a tmpfs of `size` in `dir`; none (and `why`
// set) when this machine lets it mount none.
std::optional<FullDisk> fillDisk(const TempDir& dir, const std::string& mode, const std::string& size,
                                 std::string& why) {
  FullDisk out;
  out.mount = dir.path() / "tmpfs";
  const fs::path copies = dir.path() / "copies";
  fs::create_directory(out.mount);
  fs::create_directory(copies);
  Subprocess child(TAVIX_FULL_DISK_CHILD, {mode, size, out.mount.string(), copies.string()});
  const auto exit = child.wait(std::chrono::seconds(300));
  EXPECT_TRUE(exit) << "full_disk_child did not end";
  if (!exit) return std::nullopt;
  std::istringstream lines(child.out());
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "FILE") {
      out.files.push_back(copies / rest);
    } else {
      out.said.emplace(key, rest);
    }
  }
  if (exit->code == 77) {
    why = out.said["SKIP"];
    return std::nullopt;
  }
  EXPECT_EQ(exit->code, 0) << "signal " << exit->signal << "\n" << child.out() << child.err();
  return out;
}

// Reads every dataset whole, as a user's script does, checks each row
// against recordingRow(k), its marker grid and time stamp against k, and
// prints the row count.
const char* kWholeRows = R"(
import sys, h5py, numpy as np
path, B = sys.argv[1], int(sys.argv[2])
with h5py.File(path, "r") as f:
    rect, marker, ts = f["rectify_data"][()], f["marker_data"][()], f["timestamps"][()]
    n = len(rect)
    assert marker.shape[-1] == n and len(ts) == n, (marker.shape, len(ts), n)
    for k in range(n):
        row = bytearray(rect[k].tobytes())
        row[:B], row[B:2 * B] = row[B:2 * B], row[:B]
        want = bytes((7 * k + 13 * i) % 256 for i in range(30011 + 17 * k))
        assert bytes(row) == want, k
        assert (marker[..., k] == k).all(), k
        assert ts["timestamp_ns"][k] == 1000 + k, k
print(n)
)";

// A disk that fills (a tmpfs of its own): the row that does not fit is
// refused before anything of it is written, and the file closes with every
// row before it whole, as h5py reads it. Sizes: no row fits, a few, many.
TEST(RecordingFile, AFullDiskRefusesTheRowThatDoesNotFitAndTheFileStaysWhole) {
  for (const std::string size : {"200k", "1m", "3m"}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string why;
    const auto disk = fillDisk(dir, "file", size, why);
    if (!disk && !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(disk);
    const auto said = disk->said;
    EXPECT_EQ(said.at("ERROR"), "[Errno 28] No space left on device: '" + disk->mount.string() + "'");
    EXPECT_EQ(said.at("CLOSE"), "ok");
    ASSERT_EQ(disk->files.size(), 1u);
    EXPECT_EQ(runPython(kWholeRows, {disk->files[0].string(), std::to_string(rec::kBlockBytes)}),
              said.at("STORED") + "\n");
  }
}

// A recording onto a disk that fills: it ends early by itself between two
// samples, says so through stopRecord() and failure(), and every stream
// holds the same samples, whole: h5py reads every dataset, the replay
// camera plays every row and starts again at the first, ffprobe counts the
// same frames in both videos.
TEST(DataRecorder, AFullDiskEndsTheRecordingEarlyWithEveryStreamWhole) {
  for (const std::string size : {"3m", "5m", "8m"}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string why;
    const auto disk = fillDisk(dir, "recorder", size, why);
    if (!disk && !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(disk);
    const auto said = disk->said;
    EXPECT_EQ(said.at("ENDED"), "1");
    const std::uint64_t stored = std::stoull(said.at("STORED"));
    EXPECT_GT(stored, 10u);
    ASSERT_EQ(disk->files.size(), 3u);
    const std::string h5_on_tmpfs = (disk->mount / disk->files[0].filename()).string();
    EXPECT_EQ(said.at("STOP"), "the recording " + h5_on_tmpfs + " ended early after " +
                                   std::to_string(stored) + " samples: [Errno 28] No space left on device: '" +
                                   disk->mount.string() + "'");
    EXPECT_EQ(said.at("STATE"), said.at("STOP"));

    const auto seen = inspect(disk->files[0]);
    const auto rows = std::to_string(stored);
    EXPECT_EQ(seen.at("timestamps").at("ts").items().size(), stored);
    EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("shape")), "[" + rows + "]");
    EXPECT_EQ(utils::pyRepr(seen.at("marker_data").at("shape")), "[26, 14, 2, " + rows + "]");
    EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("heads")), "['ffd8ff:ffd9']");
    // Whole datasets, as a user's script reads them.
    EXPECT_EQ(runPython(R"(
import sys, h5py
with h5py.File(sys.argv[1], "r") as f:
    print(*(f[k][()].shape[-1] for k in sorted(f)))
)",
                        {disk->files[0].string()}),
              rows + " " + rows + " " + rows + "\n");

    orvo::VirtualCamera replay(disk->files[0]);
    for (std::uint64_t k = 0; k <= stored; ++k) {
      const auto [ok, image] = replay.get_raw_frame();
      ASSERT_TRUE(ok) << "frame " << k;
      const cv::Mat stored_row =
          cv::imread(disk->files[0].string() + ".row" + std::to_string(k % stored) + ".jpg", cv::IMREAD_COLOR);
      EXPECT_EQ(cv::norm(image, stored_row, cv::NORM_INF), 0) << k;
    }
    for (std::size_t v : {1u, 2u}) EXPECT_EQ(probe(disk->files[v]), "mpeg4,400,700," + rows) << disk->files[v];
  }
}

TEST(DataRecorder, StoresEveryStreamThatH5pyAndFfprobeRead) {
  ASSERT_TRUE(utils::h5::libraryThreadsafe());
  TempDir dir;
  Recording r;
  r.source->serial = "传感器-7";
  r.source->fail_on = {2, 5};  // two samples made to fail before any write
  // Timer samples run too; every one of them counts.
  r.recorder->startRecord(dir.path(), {OutputType::Depth, OutputType::Force, OutputType::Rectify,
                                       OutputType::Marker2D, OutputType::Difference});
  EXPECT_TRUE(r.recorder->isRecording());
  int failed = 0;
  for (int i = 0; i < 12; ++i) {
    try {
      r.recorder->collectionLoop();
    } catch (const std::runtime_error&) {
      ++failed;
    }
  }
  r.recorder->stopRecord();
  EXPECT_FALSE(r.recorder->isRecording());
  r.recorder->stopRecord();
  const int requests = r.source->requests();
  EXPECT_GE(requests, 12);

  const auto files = r.recorder->files();
  ASSERT_EQ(files.size(), 3u);
  const std::string h5name = files[0].filename().string();
  EXPECT_EQ(h5name.rfind("sensor____-7_stamped_data_", 0), 0u) << h5name;
  EXPECT_EQ(files[1].filename().string().rfind("sensor____-7_diff_video_", 0), 0u);
  EXPECT_EQ(files[2].filename().string().rfind("sensor____-7_depth_video_", 0), 0u);
  EXPECT_EQ(files[1].filename().string().substr(24), h5name.substr(26, h5name.size() - 29) + ".mp4");

  const auto seen = inspect(files[0]);
  EXPECT_EQ(utils::pyRepr(seen.at("names")), "['marker_data', 'rectify_data', 'timestamps']");
  EXPECT_EQ(intAt(seen.at("attrs")), 0);
  const auto& ts = seen.at("timestamps");
  const auto rows = static_cast<std::int64_t>(ts.at("ts").items().size());
  EXPECT_EQ(rows, requests - 2);
  EXPECT_EQ(intAt(ts.at("itemsize")), 9);
  EXPECT_EQ(utils::pyRepr(ts.at("fields")), "[['timestamp_ns', 'int64', 0], ['frame_type', '|S1', 8]]");
  EXPECT_EQ(utils::pyRepr(ts.at("frame_types")), "['I']");
  EXPECT_EQ(utils::pyRepr(ts.at("maxshape")), "[-1]");
  for (const char* name : {"timestamps", "rectify_data", "marker_data"}) {
    EXPECT_TRUE(seen.at(name).at("chunked").asBool()) << name;
    EXPECT_TRUE(seen.at(name).at("compression").isNone()) << name;
  }
  const auto now_ns = static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
  // Wall-clock readings of this run (the test's samples and the timer's run
  // side by side, so rows need not be in time order).
  for (const auto& t : ts.at("ts").items())
    EXPECT_LT(std::llabs(intAt(t) - now_ns), std::int64_t{600} * 1000000000);
  const auto& rd = seen.at("rectify_data");
  EXPECT_EQ(utils::pyRepr(rd.at("vlen")), "'uint8'");
  EXPECT_FALSE(rd.at("string").asBool());
  EXPECT_EQ(intAt(rd.at("shape").items()[0]), rows);
  EXPECT_EQ(utils::pyRepr(rd.at("heads")), "['ffd8ff:ffd9']");
  const auto& md = seen.at("marker_data");
  EXPECT_EQ(utils::pyRepr(md.at("dtype")), "'float32'");
  EXPECT_EQ(utils::pyRepr(md.at("shape")), "[26, 14, 2, " + std::to_string(rows) + "]");
  EXPECT_EQ(utils::pyRepr(md.at("maxshape")), "[26, 14, 2, -1]");
  // The last step is the grid of the last successful request, x first.
  const auto& last = md.at("last");
  const int x0 = static_cast<int>(intAt(last.items()[0].items()[0].items()[0])) - 10;
  EXPECT_EQ(intAt(last.items()[25].items()[13].items()[0]), 10 + 28 * 13 + x0);
  EXPECT_EQ(intAt(last.items()[25].items()[13].items()[1]), 12 + 26 * 25);

  // A stored row is the encoder's stream: it decodes to the frame of its request.
  const cv::Mat row0 = cv::imread(files[0].string() + ".row0.jpg", cv::IMREAD_COLOR);
  ASSERT_EQ(row0.size(), cv::Size(397, 701));
  double best = 1e9;
  for (int k = 0; k < requests; ++k)
    best = std::min(best, cv::norm(row0, FakeRecordingSource::rectify(k), cv::NORM_L1) /
                              static_cast<double>(row0.total() * 3));
  EXPECT_LT(best, 3.0);

  for (std::size_t v : {1u, 2u})
    EXPECT_EQ(probe(files[v]), "mpeg4,400,700," + std::to_string(rows)) << files[v];
}

TEST(DataRecorder, TypesWithoutStorageAndEmptyRequestsKeepOnlyTimeStamps) {
  struct Case {
    std::vector<OutputType> types;
    std::vector<std::string> datasets;
    std::size_t files;
  };
  const Case cases[] = {
      {{}, {"timestamps"}, 1},
      {{OutputType::Force}, {"timestamps"}, 1},
      {{OutputType::Depth}, {"timestamps"}, 2},
      {{OutputType::Rectify}, {"rectify_data", "timestamps"}, 1},
      {{OutputType::Depth, OutputType::Difference}, {"timestamps"}, 3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Recording r;
    r.recorder->startRecord(dir.path(), c.types);
    r.recorder->collectionLoop();
    r.recorder->stopRecord();
    const auto files = r.recorder->files();
    EXPECT_EQ(files.size(), c.files);
    std::size_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) on_disk += e.is_regular_file();
    EXPECT_EQ(on_disk, c.files);
    const auto seen = inspect(files[0]);
    std::string want = "[";
    for (const auto& n : c.datasets) want += (want.size() > 1 ? ", '" : "'") + n + "'";
    EXPECT_EQ(utils::pyRepr(seen.at("names")), want + "]");
    const auto rows = seen.at("timestamps").at("ts").items().size();
    EXPECT_GE(rows, 1u);
    if (c.files == 3) {
      // Each video takes its own type's value, in whichever order they were asked.
      EXPECT_NE(files[1].filename().string().find("_diff_video_"), std::string::npos);
      EXPECT_NE(files[2].filename().string().find("_depth_video_"), std::string::npos);
      EXPECT_EQ(probe(files[2]), "mpeg4,400,700," + std::to_string(rows));
    }
  }
}

TEST(DataRecorder, NeverReplacesAFileAndSuffixesEveryFileOfTheRecording) {
  TempDir dir;
  Recording r;
  r.source->serial.reset();
  // The diff video's name is taken for this second and the next few, so the
  // recording moves all its files to "_1" (or "_2" where "_1" is taken too).
  std::vector<fs::path> blockers;
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 5; ++s) {
    const std::time_t t = now + s;
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y_%m_%d_%H_%M_%S", &local);
    const auto names = rec::recordingNames("None", date);
    blockers.push_back(dir.write(names.diff_video, "mine"));
    blockers.push_back(dir.write(rec::recordingNames("None", date, 1).h5, "mine too"));
  }
  r.recorder->startRecord(dir.path(), {OutputType::Difference, OutputType::Depth});
  r.recorder->stopRecord();
  const auto files = r.recorder->files();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    EXPECT_EQ(name.rfind("sensor_None_", 0), 0u) << name;
    EXPECT_NE(name.find("_2."), std::string::npos) << name;
  }
  for (const auto& b : blockers) EXPECT_EQ(utils::readFileBytes(b).substr(0, 4), "mine");

  // A second recording in the same second takes the next free suffix.
  Recording again;
  again.source->serial.reset();
  again.recorder->startRecord(dir.path(), {OutputType::Difference});
  again.recorder->stopRecord();
  EXPECT_NE(again.recorder->files()[0], files[0]);
  EXPECT_GT(fs::file_size(files[0]), 0u);
}

TEST(DataRecorder, StartFailuresLeaveNothingAndStopIsHarmlessWhenIdle) {
  TempDir dir;
  Recording r;
  r.recorder->stopRecord();
  r.recorder->stopRecord();
  EXPECT_FALSE(r.recorder->isRecording());
  EXPECT_FALSE(r.recorder->data_to_save());
  const fs::path missing = dir.path() / "absent";
  try {
    r.recorder->startRecord(missing, {OutputType::Rectify});
    ADD_FAILURE() << "no error";
  } catch (const utils::OSError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path().parent_path(), missing);
  }
  EXPECT_FALSE(r.recorder->isRecording());
  EXPECT_EQ(r.recorder->data_to_save()->size(), 1u);

  // The sensor is gone: nothing can name the files.
  auto orphan = std::make_unique<DataRecorder>(std::weak_ptr<tavixInterface::RecordingSource>());
  EXPECT_THROW_MSG(orphan->startRecord(dir.path(), {}), std::runtime_error,
                   "the sensor of this recorder no longer exists");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DataRecorder, ASampleThatOutlivesTheStopWritesNothing) {
  TempDir dir;
  Recording r;
  Gate gate;
  std::atomic<int> blocked_request{-1};
  r.source->during_request = [&](int n) {
    if (n == 1) {
      blocked_request = n;
      gate.pass();
    }
  };
  r.recorder->startRecord(dir.path(), {OutputType::Rectify, OutputType::Marker2D});
  ASSERT_TRUE(gate.waitArrived());
  // The timer's sample is held inside its request: the stop gives up waiting
  // after 1 s and closes the files.
  r.recorder->stopRecord();
  const auto h5 = r.recorder->files()[0];
  const auto size = fs::file_size(h5);
  gate.open();
  // The held sample ends without writing; a new recording is unaffected.
  r.recorder->startRecord(dir.path(), {OutputType::Rectify});
  r.recorder->stopRecord();
  const auto seen = inspect(h5);
  EXPECT_EQ(seen.at("timestamps").at("ts").items().size(), 1u);
  EXPECT_EQ(utils::pyRepr(seen.at("marker_data").at("shape")), "[26, 14, 2, 1]");
  EXPECT_EQ(fs::file_size(h5), size);
}

// A sensor that counts a request as held from its start until the recorder
// has let go of every array it answered.
class HeldFramesSource : public FakeRecordingSource {
 public:
  std::vector<utils::Value> recordingRequest(std::span<const OutputType> types) override {
    held_.fetch_add(1);
    const std::shared_ptr<void> request(nullptr, [this](void*) { held_.fetch_sub(1); });
    std::vector<utils::Value> values = FakeRecordingSource::recordingRequest(types);
    for (utils::Value& v : values) {
      if (!v.isArray() || v.asArray().size() == 0) continue;
      auto owner =
          std::make_shared<std::pair<utils::NDArray, std::shared_ptr<void>>>(v.asArray(), request);
      v = utils::Value(
          utils::NDArray(owner->first.dtype(), owner->first.shape(), owner, owner->first.data()));
    }
    return values;
  }
  int held() const { return held_.load(); }

 private:
  std::atomic<int> held_{0};
};

// A recording that ends early by itself (a failed write) while another
// worker still takes its sample: the stop returns only once that sample is
// done, so no worker still encodes frames when the caller lets go of the
// sensor or the process ends (which tore the JPEG codecs down under one).
// Repeated: each round's held sample is let go just before the stop.
TEST(DataRecorder, AStopAfterAnEarlyEndWaitsForTheSamplesStillBeingTaken) {
  if (utils::allowedCpuCount() < 3)
    GTEST_SKIP() << "a single request worker takes no sample beside another";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto source = std::make_shared<HeldFramesSource>();
    DataRecorder recorder(source);
    Gate second;
    source->empty_difference_on = {0};
    source->during_request = [&](int n) {
      // Request 1 is under way when request 0's write ends the recording.
      if (n == 0) second.waitArrived();
      if (n == 1) second.pass();
    };
    recorder.startRecord(dir.path(), {OutputType::Rectify, OutputType::Marker2D,
                                      OutputType::Difference, OutputType::Depth});
    ASSERT_TRUE(second.waitArrived());
    for (int k = 0; k < 3000 && !recorder.failure(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(recorder.failure());
    EXPECT_EQ(recorder.counts().stored, 0u);
    second.open();
    EXPECT_THROW(recorder.stopRecord(), std::runtime_error);
    EXPECT_EQ(source->held(), 0) << "a worker still held a sample after the stop returned";
    EXPECT_EQ(recorder.counts().stored, 0u);
    EXPECT_NO_THROW(recorder.stopRecord());
  }
}

// The recorder inside a sensor-like owner, as the facade holds it.
class OwningSource : public FakeRecordingSource {
 public:
  explicit OwningSource(Counter& destroyed) : destroyed_(destroyed) {}
  ~OwningSource() override {
    recorder.reset();  // stops the recording, possibly on the timer thread
    destroyed_.increment();
  }
  std::unique_ptr<DataRecorder> recorder;

 private:
  Counter& destroyed_;
};

TEST(DataRecorder, TheLastOwnerDroppedInsideASampleClosesWithoutJoiningItself) {
  TempDir dir;
  Counter destroyed;
  Gate gate;
  std::atomic<int> answered{0};
  auto sensor = std::make_shared<OwningSource>(destroyed);
  sensor->recorder = std::make_unique<DataRecorder>(sensor);
  sensor->during_request = [&](int n) {
    ++answered;
    if (n == 2) gate.pass();
  };
  sensor->recorder->startRecord(dir.path(), {OutputType::Rectify, OutputType::Depth});
  ASSERT_TRUE(gate.waitArrived());
  const auto files = sensor->recorder->files();
  sensor.reset();  // the sample now holds the last reference
  gate.open();
  ASSERT_TRUE(destroyed.waitFor(1));
  const auto seen = inspect(files[0]);
  const auto rows = seen.at("timestamps").at("ts").items().size();
  // Requests 0 and 1 came before the held one. Requests that overlapped it
  // (as many as the workers and the waiting tick allow, and more started
  // while one of them still held the sensor) may have held the sensor last;
  // how many did depends on how the threads ran. Whichever request held it
  // last ended the recording inside its sample, which is therefore never
  // written: every request answered but that one may be a row. No request
  // starts once the sensor is gone, so the count is final here.
  EXPECT_GE(rows, 2u);
  EXPECT_LE(rows, static_cast<std::size_t>(answered.load() - 1));
  EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("shape")), "[" + std::to_string(rows) + "]");
  EXPECT_EQ(probe(files[1]), "mpeg4,400,700," + std::to_string(rows));
}

// A video write that fails (the writer refuses an empty frame) ends the
// recording, and the sample it belonged to is in no stream: the HDF5 file
// names exactly the frames each video holds.
TEST(DataRecorder, AFailedVideoWriteLeavesNoRowAhead) {
  TempDir dir;
  Recording r;
  r.source->empty_difference_on = {3};
  r.recorder->startRecord(dir.path(), {OutputType::Difference, OutputType::Depth, OutputType::Rectify,
                                       OutputType::Marker2D});
  // The timer's samples run too: whichever takes request 3 ends the
  // recording, here or on a worker.
  std::string error;
  for (int i = 0; i < 8 && r.recorder->isRecording(); ++i) {
    try {
      r.recorder->collectionLoop();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  for (int k = 0; k < 600 && r.recorder->counts().stored + 1 < 4 && r.recorder->isRecording(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The stop reports the early end, once; failure() keeps it.
  const auto files = r.recorder->files();
  ASSERT_EQ(files.size(), 3u);
  const std::string ended = "the recording " + files[0].string() + " ended early after 3 samples: ";
  try {
    r.recorder->stopRecord();
    ADD_FAILURE() << "the stop said nothing of the early end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(ended, 0), 0u) << e.what();
    EXPECT_EQ(r.recorder->failure(), std::string(e.what()));
  }
  EXPECT_NO_THROW(r.recorder->stopRecord());
  EXPECT_FALSE(r.recorder->isRecording());
  if (!error.empty()) EXPECT_EQ(error, r.recorder->failure());
  const auto seen = inspect(files[0]);
  const auto rows = seen.at("timestamps").at("ts").items().size();
  EXPECT_EQ(rows, 3u) << "requests 0 to 2, in order; nothing of request 3 or after";
  EXPECT_EQ(r.recorder->counts().stored, rows);
  EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("shape")), "[" + std::to_string(rows) + "]");
  EXPECT_EQ(utils::pyRepr(seen.at("marker_data").at("first_x")), "[10, 11, 12]");
  for (std::size_t v : {1u, 2u})
    EXPECT_EQ(probe(files[v]), "mpeg4,400,700," + std::to_string(rows)) << files[v];
}

// Requests that end out of order are written in tick order; ticks that find
// every worker busy and one tick waiting are dropped and counted, and the
// streams still agree with each other.
TEST(DataRecorder, SlowRequestsDropTicksAndKeepTheOrder) {
  TempDir dir;
  Recording r;
  Gate gate;
  // Request 0 waits until ticks have been dropped; the others pass.
  r.source->during_request = [&](int n) {
    if (n == 0) gate.pass(std::chrono::seconds(120));
  };
  r.recorder->startRecord(dir.path(), {OutputType::Marker2D, OutputType::Depth});
  ASSERT_TRUE(gate.waitArrived());
  // With request 0 held, the other workers go on; their samples wait behind
  // it, and once every worker holds a sample, the ticks are dropped.
  bool dropped = false;
  for (int k = 0; k < 2400 && !dropped; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dropped = r.recorder->counts().dropped > 0;
  }
  gate.open();
  EXPECT_TRUE(dropped) << "no tick was dropped in two minutes";
  for (int k = 0; k < 600 && r.recorder->counts().stored < 4; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.recorder->stopRecord();
  const auto counts = r.recorder->counts();
  const auto files = r.recorder->files();
  const auto seen = inspect(files[0]);
  const auto rows = seen.at("timestamps").at("ts").items().size();
  EXPECT_EQ(counts.stored, rows);
  EXPECT_GE(rows, 4u);
  EXPECT_EQ(counts.failed, 0u);
  // The rows' marker grids name their requests: 0, 1, 2 … in order.
  const auto& first_x = seen.at("marker_data").at("first_x").items();
  ASSERT_EQ(first_x.size(), rows);
  for (std::size_t k = 0; k < rows; ++k) EXPECT_EQ(intAt(first_x[k]), 10 + static_cast<std::int64_t>(k)) << k;
  // Request 0 returned after the later ones; the stamps still rise row by
  // row, at least the start spacing apart.
  const auto& ts = seen.at("timestamps").at("ts").items();
  for (std::size_t k = 1; k < rows; ++k) EXPECT_GE(intAt(ts[k]) - intAt(ts[k - 1]), 1'000'000'000 / 60 - 1'000'000) << k;
  EXPECT_EQ(probe(files[1]), "mpeg4,400,700," + std::to_string(rows));
}

TEST(DataRecorder, AKilledRecordingKeepsEveryFlushedSample) {
  TempDir dir;
  Subprocess child(TAVIX_RECORD_CHILD, {dir.path().string(), "6"});
  ASSERT_TRUE(child.waitForOutput("RECORDED")) << child.err();
  child.signal(SIGKILL);
  const auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  fs::path h5;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".h5") h5 = e.path();
  ASSERT_FALSE(h5.empty());
  const auto seen = inspect(h5);
  const auto rows = seen.at("timestamps").at("ts").items().size();
  EXPECT_GE(rows, 6u);
  EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("shape")), "[" + std::to_string(rows) + "]");
  EXPECT_EQ(utils::pyRepr(seen.at("marker_data").at("shape")), "[26, 14, 2, " + std::to_string(rows) + "]");
  EXPECT_EQ(utils::pyRepr(seen.at("rectify_data").at("heads")), "['ffd8ff:ffd9']");
}

}  // namespace
}  // namespace tavixsdk::test
