/*
 * Opens a camera through OpenCV or FFmpeg, writes the presets of the sensor's model file to it and
 * hands out frames. A context holds the back-end creators and the preset table, each behind its
 * own mutex; createBackend picks a creator, attaches the context and calls open, which stores the
 * presets before init looks them up. A read runs preRead, _read and postRead in that order, and
 * subclasses fill in these steps. The FFmpeg back-end goes through the OpenCV path first to set
 * the presets, then reads from its own input. The factory works on the process-wide context, while
 * a back-end may carry another.
 */
#include "tavixsdk/orvo/camera/cameraBackend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <stdexcept>

// Capture property and interface numbers only: the capture itself is the
// video layer's (videoBackends.h).
#include <opencv2/videoio.hpp>

#include "tavixsdk/orvo/camera/cameraContext.h"
#include "tavixsdk/orvo/camera/cameraProbe.h"
#include "tavixsdk/orvo/camera/detail/avInput.h"
#include "tavixsdk/orvo/camera/videoBackends.h"
#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/text.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::orvo {

namespace fs = std::filesystem;

namespace {

// How long the liveness probe may take to decode a frame, in seconds.
constexpr double kProbeTimeoutSec = 3.0;

// A platform section of "cam_params": property name to value, stored order.
CameraPresets presetsOf(const utils::ValueDict& section) {
  CameraPresets out;
  for (const auto& [key, value] : section) {
    PropertyValue v;
    if (value.isStr()) {
      v = value.asStr();
    } else if (value.isInt() || value.isFloat() || value.isBool()) {
      v = value.isBool() ? (value.asBool() ? 1.0 : 0.0)
                         : (value.isInt() ? static_cast<double>(value.asInt()) : value.asFloat());
    } else {
      // Any other kind of value rejects the whole section, so no partly filled list is returned.
      throw std::invalid_argument(fmt::format(
          "float() argument must be a string or a real number, not '{}'", value.typeName()));
    }
    out.emplace_back(key.asStr(), std::move(v));
  }
  return out;
}

// Python's float() of a text: surrounding blanks and one leading '+' allowed.
double parseNumber(const std::string& text) {
  std::string_view t(text);
  const auto first = t.find_first_not_of(" \t\n\r\f\v");
  const auto last = t.find_last_not_of(" \t\n\r\f\v");
  t = first == std::string_view::npos ? std::string_view() : t.substr(first, last - first + 1);
  // std::from_chars does not take a leading '+', so one is dropped: "+5" reads as 5. "+-5", "++5"
  // and a lone "+" keep theirs and fail below.
  if (t.starts_with('+') && t.size() > 1 && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The number must use up the whole trimmed text: "1.5" passes, "1.5x" stops before the x and
  // throws. Blank text arrives here as an empty view and throws too.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    throw std::invalid_argument(fmt::format("could not convert string to float: '{}'", text));
  }
  return value;
}

// Text is parsed at the moment of use, so a malformed preset shows up when the property is set,
// not when the model file is read.
double toDouble(const PropertyValue& value) {
  if (const auto* number = std::get_if<double>(&value)) return *number;
  return parseNumber(std::get<std::string>(value));
}

// Takes names only and throws for a position. getProperty turns positions into names first, which
// is why it accepts them and setProperty does not.
int propertyId(const PropertyName& name) {
  if (const auto* position = std::get_if<int>(&name)) {
    throw std::out_of_range(fmt::format("{} is not a camera property", *position));
  }
  const auto& key = std::get<std::string>(name);
  for (const auto& [n, id] : CameraBackend::_property_dict()) {
    if (n == key) return id;
  }
  throw std::out_of_range(fmt::format("'{}' is not a camera property", key));
}

// A property name, or the name at a position of the table (negative
// positions count from the end).
std::string propertyName(const PropertyName& name) {
  const auto* position = std::get_if<int>(&name);
  if (position == nullptr) return std::get<std::string>(name);
  const auto& table = CameraBackend::_property_dict();
  const long long size = static_cast<long long>(table.size());
  // With the ten entries of the table, -1 becomes 9 and names auto_exposure, while -11 becomes -1
  // and is rejected.
  const long long index = *position < 0 ? *position + size : *position;
  if (index < 0 || index >= size) {
    throw std::out_of_range(fmt::format("camera property position {} is out of range", *position));
  }
  return table[static_cast<std::size_t>(index)].first;
}

// Being noreturn, it lets callers with a result, such as the base _read, end without a return
// statement.
[[noreturn]] void notImplemented(const char* operation) {
  throw std::logic_error(
      fmt::format("CameraBackend.{} is not implemented by this camera back-end", operation));
}

// A number outside the enumeration is written as digits, so an error message can still be built
// for it.
std::string sourceText(CameraSource api) {
  if (tavixInterface::isMemberValue<CameraSource>(static_cast<long long>(api))) {
    return tavixInterface::toString(api);
  }
  return std::to_string(static_cast<int>(api));
}

}  // namespace

std::unique_ptr<VideoCaptureDevice> makeOpenCvCapture() { return detail::videoBackends()->capture(); }

// -- CameraBackend ---------------------------------------------------------

CameraBackend::CameraBackend(int cam_id, cv::Size img_size, SensorType sensor_type)
    : _sensor_type(std::move(sensor_type)), _cam_id(cam_id), _img_size(img_size) {}

CameraBackend::~CameraBackend() = default;

// The fallback lets a back-end built without a context use the process-wide one.
std::shared_ptr<CameraContext> CameraBackend::context() const {
  return context_ ? context_ : CameraContext::kit();
}

void CameraBackend::setContext(std::shared_ptr<CameraContext> context) {
  context_ = std::move(context);
}

// The order matters: init looks up the presets that read_cam_conf has just stored.
void CameraBackend::open() {
  read_cam_conf(_sensor_type);
  init();
}

void CameraBackend::read_cam_conf(const SensorType& sensor_type) {
  const auto ctx = context();
  const fs::path& dir = ctx->modelDirectory();
  const std::string wanted = utils::asciiLower(sensor_type.name());
  // A directory that cannot be opened throws here. One without a matching file stores nothing and
  // raises no error; init then throws unless presets were stored earlier.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    // With an error code passed in, an entry that cannot be examined is skipped instead of ending
    // the scan.
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    // The whole file name has to match, extension included, ignoring ASCII case. The scan goes on
    // after a match.
    if (utils::asciiLower(name) != wanted) continue;
    const tavixInterface::ModelFile model = tavixInterface::readModelFile(entry.path());
    // Both sections are converted on every platform, so a bad value in the one not in use also
    // makes open fail.
    ctx->storePresets("linux", name, presetsOf(model.cameraParams("linux")));
    ctx->storePresets("win", name, presetsOf(model.cameraParams("win")));
  }
}

void CameraBackend::init() { notImplemented("init"); }

FramePair CameraBackend::read() {
  preRead();
  auto [ret, frame] = _read();
  // The frame is passed on even when postRead turns the result to false, so callers must go by the
  // flag and not by whether the image is empty.
  return {postRead(ret), std::move(frame)};
}

FramePair CameraBackend::_read() { notImplemented("_read"); }
void CameraBackend::preRead() {}
bool CameraBackend::postRead(bool ret) { return ret; }

void CameraBackend::setProperty(const PropertyName&, const PropertyValue&) {
  notImplemented("setProperty");
}

double CameraBackend::getProperty(const PropertyName&) { notImplemented("getProperty"); }
void CameraBackend::release() { notImplemented("release"); }
// A back-end that keeps this default is turned away by CV2ApiBackend::init.
std::optional<CameraSource> CameraBackend::_api() const { return std::nullopt; }

// The order of the entries is part of the interface, because propertyName resolves positions
// against it: inserting one shifts all that follow.
const std::vector<std::pair<std::string, int>>& CameraBackend::_property_dict() {
  static const std::vector<std::pair<std::string, int>> table{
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
  return table;
}

// Shows the process-wide context only; presets loaded by a back-end with another context do not
// appear here.
PresetTable CameraBackend::_param_presets() { return CameraContext::kit()->presetTable(); }

std::optional<CameraPresets> CameraBackend::presetsFor(std::string_view section,
                                                       std::string_view model) {
  return CameraContext::kit()->presetsFor(section, model);
}

// -- CV2ApiBackend ---------------------------------------------------------

CV2ApiBackend::~CV2ApiBackend() = default;

std::unique_ptr<VideoCaptureDevice> CV2ApiBackend::newCapture() { return makeOpenCvCapture(); }

void CV2ApiBackend::openCapture(int api) {
  // Assigning destroys a capture held from an earlier call, so this can run again with another
  // interface, as the Media Foundation back-end does.
  _backend = newCapture();
  // The size goes in with the open, not as property writes after it.
  _backend->open(
      _cam_id, api,
      {cv::CAP_PROP_FRAME_WIDTH, _img_size.width, cv::CAP_PROP_FRAME_HEIGHT, _img_size.height});
}

FramePair CV2ApiBackend::_read() {
  // Without a capture a read just fails, whereas the property functions throw.
  if (!_backend) return {false, cv::Mat()};
  // A new image every read: the capture would otherwise decode into the
  // buffer of a frame that readers still hold.
  cv::Mat frame;
  if (!_backend->read(frame)) return {false, cv::Mat()};
  return {true, frame};
}

void CV2ApiBackend::setProperty(const PropertyName& name, const PropertyValue& value) {
  // Name and value are resolved before the capture is looked at, so a bad one is reported even
  // with nothing open and never reaches the device.
  const int id = propertyId(name);
  const double number = toDouble(value);
  if (!_backend) throw std::runtime_error("The camera back-end has no capture");
  _backend->set(id, number);
}

double CV2ApiBackend::getProperty(const PropertyName& name) {
  const int id = propertyId(propertyName(name));
  if (!_backend) throw std::runtime_error("The camera back-end has no capture");
  return _backend->get(id);
}

void CV2ApiBackend::init() {
  const auto api = _api();
  std::string_view section;
  int capture_api = 0;
  if (api == CameraSource::CV2_MSMF || api == CameraSource::CV2_DSHOW) {
    // Media Foundation takes its presets through DirectShow as well.
    section = "win";
    capture_api = cv::CAP_DSHOW;
  } else if (api == CameraSource::CV2_V4L2 || api == CameraSource::AV_V4L2) {
    section = "linux";
    capture_api = cv::CAP_V4L2;
  } else {
    // An empty optional equals none of the sources above, so a back-end without a source also ends
    // here, before a device is opened.
    throw std::invalid_argument(
        fmt::format("The OpenCV camera back-end does not serve {}",
                    api ? sourceText(*api) : std::string("an unregistered back-end")));
  }
  // The capture must be open before the presets are applied, since setProperty throws without one.
  openCapture(capture_api);
  const auto values = context()->presetsFor(section, _sensor_type.name());
  // Only a missing entry is an error; a model stored with an empty preset list passes and leaves
  // the device's settings alone.
  if (!values) {
    throw std::out_of_range(fmt::format("No \"{}\" camera presets for the sensor model {}", section,
                                        _sensor_type.name()));
  }
  // Presets are written in the order of the model file, and the first one that throws stops the
  // rest.
  for (const auto& [name, value] : *values) setProperty(name, value);
}

void CV2ApiBackend::release() {
  // The capture object is kept after its release, so the null checks elsewhere do not take the
  // back-end for one without a capture.
  if (_backend) _backend->release();
}

// -- Windows back-ends -----------------------------------------------------

std::optional<CameraSource> WinCV2DSHOWBackend::_api() const { return CameraSource::CV2_DSHOW; }

double WinCV2DSHOWBackend::wallClock() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void WinCV2DSHOWBackend::preRead() { t0_ = wallClock(); }

// Judges the read after the fact, from the start time preRead left in t0_; it cannot interrupt a
// read that hangs. Were _timeOut 2.0, a read of 2.5 seconds would fail even though a frame came
// back.
bool WinCV2DSHOWBackend::postRead(bool ret) {
  // Only strictly longer reads fail: one of exactly the time-out passes.
  if (wallClock() - t0_ > _timeOut) return false;
  return ret;
}

std::optional<CameraSource> WinCV2MSMFBackend::_api() const { return CameraSource::CV2_MSMF; }

void WinCV2MSMFBackend::init() {
  CV2ApiBackend::init();
  // DirectShow gives the device back before Media Foundation opens it.
  release();
  // The presets stay in the device; Media Foundation does not get them again.
  openCapture(cv::CAP_MSMF);
}

// No time limit applies here: the result of _read stands however long it took.
bool WinCV2MSMFBackend::postRead(bool ret) { return ret; }

std::optional<CameraSource> LinuxCV2V4L2Backend::_api() const { return CameraSource::CV2_V4L2; }

// -- LinuxAVBackend --------------------------------------------------------

LinuxAVBackend::LinuxAVBackend(int cam_id, cv::Size img_size, SensorType sensor_type)
    : LinuxCV2V4L2Backend(cam_id, img_size, std::move(sensor_type)) {}

LinuxAVBackend::~LinuxAVBackend() = default;

// This source makes CV2ApiBackend::init use the "linux" presets and the V4L2 interface.
std::optional<CameraSource> LinuxAVBackend::_api() const { return CameraSource::AV_V4L2; }

bool LinuxAVBackend::probe() { return probe_camera_av(_cam_id, _img_size, kProbeTimeoutSec); }

// Both the MJPEG and the plain request pass through here before they are opened, so a change made
// here affects both.
AvInputRequest LinuxAVBackend::resolveInput(AvInputRequest request) { return request; }

void LinuxAVBackend::init() {
  // The presets go to the device through OpenCV, whose capture is closed
  // again before the probe's helper opens the device.
  CV2ApiBackend::init();
  // The qualified name is needed: this class's own release only drops input_ and would leave the
  // OpenCV capture holding the device.
  CV2ApiBackend::release();
  _backend.reset();
  if (!probe()) {
    throw std::runtime_error(fmt::format(
        "[ERROR] Cannot open camera {} using av probe, check hardware connection.", _cam_id));
  }
  // Any exception from the MJPEG attempt leads to the second one, not just an unsupported format;
  // an exception from the second leaves init.
  try {
    input_ = detail::videoBackends()->av_input(resolveInput(detail::mjpegRequest(_cam_id, _img_size)));
  } catch (const std::exception&) {
    utils::printLine(
        fmt::format("cannot open cam use format:mjpeg, size:{}x{}, fallback to other method",
                    _img_size.width, _img_size.height));
    // This request is built from the camera number alone, so the frames may differ in size from
    // _img_size; the line printed next tells the actual size.
    input_ = detail::videoBackends()->av_input(resolveInput(detail::plainRequest(_cam_id)));
    utils::printLine(fmt::format("actual image format:{} size: {}x{}", input_->codecTag(),
                                 input_->width(), input_->height()));
  }
}

FramePair LinuxAVBackend::_read() {
  if (!input_) return {false, cv::Mat()};
  // A missing frame and an exception both become a failed read, so callers handle this back-end
  // like the OpenCV ones.
  try {
    auto frame = input_->readBgr();
    if (!frame) return {false, cv::Mat()};
    return {true, std::move(*frame)};
  } catch (const std::exception&) {
    return {false, cv::Mat()};
  }
}

double LinuxAVBackend::getProperty(const PropertyName&) {
  throw std::runtime_error("please use debug mode to check property using cv2 backend");
}

void LinuxAVBackend::setProperty(const PropertyName& name, const PropertyValue& value) {
  // While init applies the presets input_ is still null, so they pass through to OpenCV. Once it
  // is set they are refused, which is why release has to come before another init that has presets
  // to apply.
  if (input_) {
    throw std::runtime_error(
        "The FFmpeg camera back-end cannot set properties; use a cv2 back-end");
  }
  LinuxCV2V4L2Backend::setProperty(name, value);
}

void LinuxAVBackend::release() { input_.reset(); }

// -- camera context ----------------------------------------------------------

CameraContext::CameraContext(Private, fs::path model_dir)
    : model_dir_(model_dir.empty() ? tavixInterface::kitModelDirectory() : std::move(model_dir)) {
  // The built-in back-ends, in their fixed order. The Windows capture
  // interfaces exist only there; elsewhere their sources are not
  // registered, so asking for them fails plainly.
#ifdef _WIN32
  registerClass<WinCV2DSHOWBackend>(CameraSource::CV2_DSHOW);
  registerClass<WinCV2MSMFBackend>(CameraSource::CV2_MSMF);
#endif
  // These two are registered on every platform, so outside Windows the list is CV2_V4L2 followed
  // by AV_V4L2.
  registerClass<LinuxCV2V4L2Backend>(CameraSource::CV2_V4L2);
  registerClass<LinuxAVBackend>(CameraSource::AV_V4L2);
}

// A context has to be owned by a shared_ptr, because createBackend calls shared_from_this.
std::shared_ptr<CameraContext> CameraContext::make(fs::path model_dir) {
  return std::make_shared<CameraContext>(Private(), std::move(model_dir));
}

const std::shared_ptr<CameraContext>& CameraContext::kit() {
  // Built on first use, which the language makes safe across threads, and kept until the process
  // ends.
  static const std::shared_ptr<CameraContext> context = make();
  return context;
}

void CameraContext::registerBackend(CameraSource name, BackendCreator creator) {
  std::scoped_lock lock(backends_mutex_);
  for (auto& [source, stored] : backends_) {
    if (source == name) {
      // Registering a source again replaces its creator in place, so it keeps its position in
      // list_backends.
      stored = std::move(creator);
      return;
    }
  }
  backends_.emplace_back(name, std::move(creator));
}

std::vector<CameraSource> CameraContext::list_backends() const {
  std::scoped_lock lock(backends_mutex_);
  std::vector<CameraSource> out;
  for (const auto& entry : backends_) out.push_back(entry.first);
  return out;
}

std::unique_ptr<CameraBackend> CameraContext::createBackend(CameraSource api, int cam_id,
                                                            cv::Size img_size,
                                                            const SensorType& sensor_type) {
  // The creator is copied out so that the lock is gone before it runs. Opening a camera then does
  // not hold up other threads, and a creator may itself use the registry without locking the mutex
  // twice.
  BackendCreator creator;
  {
    std::scoped_lock lock(backends_mutex_);
    for (const auto& [source, stored] : backends_) {
      if (source == api) creator = stored;
    }
  }
  // Catches an unknown source as well as one registered with an empty creator.
  if (!creator) {
    throw std::invalid_argument(fmt::format("Backend {} is not registered.", sourceText(api)));
  }
  std::unique_ptr<CameraBackend> backend = creator(cam_id, img_size, sensor_type);
  // A context chosen by the creator is kept. Otherwise this one must be attached before open,
  // which finds the model directory and stores the presets through it.
  if (!backend->hasContext()) backend->setContext(shared_from_this());
  // If this throws, the unique_ptr destroys the half-opened back-end and the caller gets only the
  // exception.
  backend->open();
  return backend;
}

void CameraContext::storePresets(std::string_view section, const std::string& model,
                                 CameraPresets values) {
  std::scoped_lock lock(presets_mutex_);
  // The section must already be a key of presets_; read_cam_conf passes just "linux" and "win".
  auto& entries = presets_.find(section)->second;
  for (auto& [name, stored] : entries) {
    if (name == model) {
      // A model read again replaces its earlier presets, so each name occurs once per section.
      stored = std::move(values);
      return;
    }
  }
  entries.emplace_back(model, std::move(values));
}

PresetTable CameraContext::presetTable() const {
  // The table is copied under the lock, so the caller can walk it while other back-ends store
  // presets.
  std::scoped_lock lock(presets_mutex_);
  return presets_;
}

std::optional<CameraPresets> CameraContext::presetsFor(std::string_view section,
                                                       std::string_view model) const {
  std::scoped_lock lock(presets_mutex_);
  const auto found = presets_.find(section);
  if (found == presets_.end()) return std::nullopt;
  for (const auto& [name, values] : found->second) {
    // The name must match exactly, and the values are returned as a copy, so init writes them to
    // the device without holding the lock.
    if (name == model) return values;
  }
  return std::nullopt;
}

// -- registry of the process ---------------------------------------------------

void CameraBackendFactory::registerBackend(CameraSource name, Creator creator) {
  // The factory keeps nothing itself: what is registered here goes to the process-wide context and
  // stays unknown to contexts created with make.
  CameraContext::kit()->registerBackend(name, std::move(creator));
}

std::vector<CameraSource> CameraBackendFactory::list_backends() {
  return CameraContext::kit()->list_backends();
}

std::unique_ptr<CameraBackend> CameraBackendFactory::create(CameraSource api, int cam_id,
                                                            cv::Size img_size,
                                                            const SensorType& sensor_type) {
  return CameraContext::kit()->createBackend(api, cam_id, img_size, sensor_type);
}

}  // namespace tavixsdk::orvo
