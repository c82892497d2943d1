#include "tavixsdk/orvo/camera/virtualCamera.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

// Capture property numbers only: the video file's capture is the video
// layer's (videoBackends.h).
#include <opencv2/videoio.hpp>

#include "tavixsdk/orvo/camera/videoBackends.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/hdf5.h"
#include "tavixsdk/utils/log.h"

namespace tavixsdk::orvo {

namespace fs = std::filesystem;
namespace h5 = utils::h5;

#if defined(_WIN32)
const char* replayPlatform() { return "WIN"; }
#elif defined(__unix__) || defined(__APPLE__)
const char* replayPlatform() { return "LINUX"; }
#else
#error "Unsupported OS"
#endif

namespace {

const utils::Logger& logger() {
  static const utils::Logger log("orvo.virtualCamera");
  return log;
}

// The path, checked before anything is closed or opened: given, and a
// local regular file. Returns the absolute path the source opens.
fs::path checkedPath(const std::optional<fs::path>& data_path) {
  if (!data_path) throw std::invalid_argument("Video file path must be a string.");
  return utils::regularFilePath(*data_path, "Video file");
}

// The extension test of a recording: the last component's suffix from its
// last dot, a leading dot starting none, compared without regard to case.
bool namesRecording(const fs::path& path) {
  std::string ext = path.filename().extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".h5";
}

// The width and height an encoded frame's header states, read without
// decoding: JPEG (the recorder's format) from its frame header, PNG from its
// IHDR chunk. Nothing for anything else, or a header that states no size.
std::optional<cv::Size> encodedFrameSize(std::span<const std::uint8_t> b) {
  const auto be16 = [&](std::size_t i) { return (b[i] << 8) | b[i + 1]; };
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), b.begin()) &&
      std::string_view(reinterpret_cast<const char*>(b.data()) + 12, 4) == "IHDR") {
    const auto be32 = [&](std::size_t i) {
      return (std::uint32_t{b[i]} << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
    };
    const std::uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return cv::Size(static_cast<int>(w), static_cast<int>(h));
  }
  if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xff) return std::nullopt;
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // data before any frame header
    const std::size_t length = static_cast<std::size_t>(be16(i + 2));
    const bool frame_header = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 &&
                              marker != 0xc8 && marker != 0xcc;
    if (frame_header) {
      if (length < 7 || i + 9 > b.size()) return std::nullopt;
      const int h = be16(i + 5), w = be16(i + 7);
      if (w == 0 || h == 0) return std::nullopt;  // a height given later (DNL) is not taken
      return cv::Size(w, h);
    }
    if (length < 2) return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

// One open source: a video or a recording.
class VirtualCamera::Source {
 public:
  virtual ~Source() = default;
  /// The next frame; the caller holds the camera's lock.
  virtual FramePair read() = 0;
  virtual std::int64_t position() const { return 0; }
  virtual bool recording() const { return false; }
};

namespace {

class VideoSource final : public VirtualCamera::Source {
 public:
  explicit VideoSource(const fs::path& absolute)
      : capture_(detail::videoBackends()->video_file(absolute)) {}
  ~VideoSource() override { capture_->release(); }

  FramePair read() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cv::Mat frame;
    bool ok = capture_->read(frame);
    if (!ok) {
      // Past the end: once more from the first frame.
      capture_->set(cv::CAP_PROP_POS_FRAMES, 0);
      ok = capture_->read(frame);
    }
    if (!ok) return {false, cv::Mat()};
    return {true, frame};
  }

 private:
  std::unique_ptr<VideoCaptureDevice> capture_;
};

// Traversal of an external link, should one be met on the way: refused.
herr_t refuseExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) {
  return -1;
}

class RecordingSource final : public VirtualCamera::Source {
 public:
  explicit RecordingSource(const fs::path& absolute) : path_(absolute) {
    const h5::QuietErrors quiet;
    h5::refuseFilterPlugins();
    const std::string name = absolute.string();
    file_ = h5::Handle(h5::Kind::File, H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT),
                       "Cannot open the recording " + name);
    const std::string dataset(tavixInterface::recording::kRectifyData);
    const htri_t present = H5Lexists(file_.get(), dataset.c_str(), H5P_DEFAULT);
    if (present <= 0) {
      throw std::runtime_error("The recording " + name + " has no \"" + dataset +
                               "\" (it was recorded without the Rectify output)");
    }
    // A recording's frames are its own: a link to another file, a dataset
    // made of other files' datasets or one whose data lies in other files
    // would have the replay open whatever paths the recording names.
    H5L_info_t link{};
    h5::check(H5Lget_info(file_.get(), dataset.c_str(), &link, H5P_DEFAULT),
              "Cannot read \"" + dataset + "\" of " + name);
    if (link.type == H5L_TYPE_EXTERNAL) {
      throw std::runtime_error("\"" + dataset + "\" of the recording " + name +
                               " is a link to another file; external links are refused");
    }
    const h5::Handle access(h5::Kind::PropertyList, H5Pcreate(H5P_DATASET_ACCESS),
                            "Cannot open \"" + dataset + "\" of " + name);
    h5::check(H5Pset_elink_cb(access.get(), &refuseExternalLink, nullptr),
              "Cannot open \"" + dataset + "\" of " + name);
    data_ = h5::Handle(h5::Kind::Dataset, H5Dopen2(file_.get(), dataset.c_str(), access.get()),
                       "Cannot open \"" + dataset + "\" of " + name);
    const h5::Handle creation(h5::Kind::PropertyList, H5Dget_create_plist(data_.get()),
                              "Cannot read the layout of \"" + dataset + "\" of " + name);
    if (H5Pget_layout(creation.get()) == H5D_VIRTUAL) {
      throw std::runtime_error("\"" + dataset + "\" of the recording " + name +
                               " is a virtual dataset; virtual datasets are refused");
    }
    if (H5Pget_external_count(creation.get()) != 0) {
      throw std::runtime_error("\"" + dataset + "\" of the recording " + name +
                               " keeps its data in external files, which are refused");
    }
    const h5::Handle type(h5::Kind::Datatype, H5Dget_type(data_.get()),
                          "Cannot read the element type of " + name);
    const h5::Handle base(h5::Kind::Datatype, H5Tget_super(type.get()),
                          "\"" + dataset + "\" of " + name + " holds no byte sequences");
    if (H5Tget_class(type.get()) != H5T_VLEN || H5Tget_class(base.get()) != H5T_INTEGER ||
        H5Tget_size(base.get()) != 1) {
      throw std::runtime_error("\"" + dataset + "\" of " + name + " holds no byte sequences");
    }
    // What a frame read may inflate: a chunk no larger than a frame may be,
    // of filters whose inflation is checked before HDF5 inflates it.
    guard_.emplace(data_.get(), utils::kMaxDataFileBytes,
                   "\"" + dataset + "\" of the recording " + name);
    if (rows() == 0) throw std::runtime_error("The recording " + name + " holds no frame");
    memory_type_ = h5::Handle(h5::Kind::Datatype, H5Tvlen_create(H5T_NATIVE_UINT8),
                              "Cannot make the byte-sequence type");
  }

  FramePair read() override {
    const h5::QuietErrors quiet;
    const std::string name = path_.string();
    std::optional<std::vector<std::uint8_t>> stored = element(count_);
    const std::int64_t row = count_;
    // The position advances whatever the frame holds.
    count_ = count_ + 1 >= rows() ? 0 : count_ + 1;
    if (!stored) return {false, cv::Mat()};
    std::vector<std::uint8_t>& bytes = *stored;
    tavixInterface::recording::exchangeBlocks(bytes);
    // The header's size first: a frame claiming more than a replayed frame
    // can be never reaches the decoder, which would allocate it.
    const std::optional<cv::Size> size = encodedFrameSize(bytes);
    if (!bytes.empty() && !size) {
      logger().warning("Frame {} of the recording {} is no JPEG or PNG image", row, name);
      return {false, cv::Mat()};
    }
    if (size && (size->width > kMaxReplayFrameSide || size->height > kMaxReplayFrameSide)) {
      logger().warning("Frame {} of the recording {} is {} x {}, larger than the {} x {} a replayed "
                       "frame may be",
                       row, name, size->width, size->height, kMaxReplayFrameSide,
                       kMaxReplayFrameSide);
      return {false, cv::Mat()};
    }
    cv::Mat image;
    if (!bytes.empty()) {
      // The kit's own JPEG frames here; anything else (PNG, an Exif block)
      // as OpenCV's image I/O decodes it, from the video layer.
      std::optional<cv::Mat> decoded = tavixInterface::recording::decodeFrame(bytes);
      if (decoded) {
        image = std::move(*decoded);
      } else {
        try {
          image = detail::videoBackends()->decode_image(bytes);
        } catch (const std::exception& e) {
          logger().warning("Frame {} of the recording {} cannot be decoded: {}", row, name, e.what());
          return {false, cv::Mat()};
        }
      }
    }
    if (image.empty()) {
      logger().warning("Frame {} of the recording {} does not decode as an image", row, name);
      return {false, cv::Mat()};
    }
    return {true, image};
  }
  std::int64_t position() const override { return count_; }
  bool recording() const override { return true; }

 private:
  std::int64_t rows() const {
    const h5::Handle space(h5::Kind::Dataspace, H5Dget_space(data_.get()),
                           "Cannot read the shape of " + path_.string());
    if (H5Sget_simple_extent_ndims(space.get()) != 1) {
      throw std::runtime_error("\"rectify_data\" of " + path_.string() + " is not one-dimensional");
    }
    hsize_t n = 0;
    h5::check(H5Sget_simple_extent_dims(space.get(), &n, nullptr),
              "Cannot read the shape of " + path_.string());
    return static_cast<std::int64_t>(n);
  }

  // Element `index`, copied out of the file; none, with a warning, for one
  // that reading would take more than a frame may.
  std::optional<std::vector<std::uint8_t>> element(std::int64_t index) {
    const std::string what = "Cannot read frame " + std::to_string(index) + " of " + path_.string();
    if (const std::string why = guard_->check({static_cast<std::uint64_t>(index)}); !why.empty()) {
      logger().warning("Frame {} of the recording {} is not read: {}", index, path_.string(), why);
      return std::nullopt;
    }
    const h5::Handle file_space(h5::Kind::Dataspace, H5Dget_space(data_.get()), what);
    const hsize_t start = static_cast<hsize_t>(index);
    const hsize_t one = 1;
    h5::check(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &one, nullptr),
              what);
    const h5::Handle memory_space(h5::Kind::Dataspace, H5Screate_simple(1, &one, nullptr), what);
    hsize_t stored = 0;
    h5::check(H5Dvlen_get_buf_size(data_.get(), memory_type_.get(), file_space.get(), &stored), what);
    if (stored > utils::kMaxDataFileBytes) {
      logger().warning("Frame {} of the recording {} takes {} bytes, more than the {} a frame may",
                       index, path_.string(), stored, utils::kMaxDataFileBytes);
      return std::nullopt;
    }
    hvl_t sequence{0, nullptr};
    h5::check(H5Dread(data_.get(), memory_type_.get(), memory_space.get(), file_space.get(),
                      H5P_DEFAULT, &sequence),
              what);
    const auto* first = static_cast<const std::uint8_t*>(sequence.p);
    std::vector<std::uint8_t> bytes(first, first + sequence.len);
    H5Dvlen_reclaim(memory_type_.get(), memory_space.get(), H5P_DEFAULT, &sequence);
    return bytes;
  }

  fs::path path_;
  // Closed in reverse order: the types and the dataset before the file.
  h5::Handle file_;
  h5::Handle data_;
  h5::Handle memory_type_;
  std::optional<h5::ChunkGuard> guard_;  // of data_
  std::int64_t count_ = 0;
};

std::unique_ptr<VirtualCamera::Source> openSource(const fs::path& absolute) {
  if (namesRecording(absolute)) return std::make_unique<RecordingSource>(absolute);
  return std::make_unique<VideoSource>(absolute);
}

}  // namespace

VirtualCamera::VirtualCamera(const std::optional<fs::path>& data_path, const CameraParams&)
    : rectify_(cv::Size(400, 700)) {
  const fs::path absolute = checkedPath(data_path);
  video_path_ = *data_path;
  source_ = openSource(absolute);
}

VirtualCamera::~VirtualCamera() = default;

void VirtualCamera::init(const fs::path& path) {
  // The new source opens before the current one closes: a refused path
  // leaves the camera playing what it played.
  const fs::path absolute = checkedPath(path);
  auto source = openSource(absolute);
  std::scoped_lock lock(lock_);
  source_ = std::move(source);
}

void VirtualCamera::init(const CameraTarget& target, std::optional<cv::Size>,
                         std::optional<CameraSource>) {
  if (!std::holds_alternative<std::string>(target)) {
    throw std::invalid_argument("Video file path must be a string.");
  }
  init(fs::path(std::get<std::string>(target)));
}

FramePair VirtualCamera::get_raw_frame() {
  std::scoped_lock lock(lock_);
  if (!source_) return {false, cv::Mat()};
  auto frame = source_->read();
  if (frame.first) ++frames_;
  return frame;
}

Frame VirtualCamera::get_raw_frame_record() {
  std::scoped_lock lock(lock_);
  if (!source_) return {};
  auto [ok, image] = source_->read();
  if (!ok) return {};
  return Frame{std::move(image), ++frames_, std::chrono::steady_clock::now()};
}

void VirtualCamera::release() {
  std::unique_ptr<Source> closing;
  {
    std::scoped_lock lock(lock_);
    closing = std::move(source_);
  }
}

std::int64_t VirtualCamera::count() const {
  std::scoped_lock lock(lock_);
  return source_ ? source_->position() : 0;
}

bool VirtualCamera::isRecording() const {
  std::scoped_lock lock(lock_);
  return source_ && source_->recording();
}

}  // namespace tavixsdk::orvo
