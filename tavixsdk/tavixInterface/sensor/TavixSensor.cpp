/*
 * Builds a sensor from its configuration, answers data requests through a graph runner, and
 * handles calibration, runtime files, recording and release. Sensor::create packs its arguments
 * into a ConfigManager for make, whose construct step sets up recorder, camera, flow tracker, FEM
 * model, inference engine and graph in that order. Requests go through dagRunner(), fed by the
 * camera or by a rectified image placed in a GraphCache. exportRuntimeConfig seals configuration
 * and reference images in an encrypted envelope, from which createSolver rebuilds a SensorSolver
 * that has no camera and needs an image per request.
 */
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/heap.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/functions/colorstr.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;
using utils::Value;

namespace {

constexpr std::string_view kNoMarkerWarning =
    "Warning: This sensor does not have marker, some features may not work properly.";

// Calibration and runtime files share the kit's file password.
std::string filePassword() { return kitSetting("calibration_password"); }

// What the graph reads of the camera.
class CameraView : public GraphCamera {
 public:
  // Holds a plain reference. _initCamera creates the view together with camera_, and later calls
  // reinitialise that same camera object, so the reference stays valid.
  explicit CameraView(orvo::Camera& camera) : camera_(camera) {}
  std::pair<bool, cv::Mat> get_frame() override { return camera_.get_frame(); }
  std::pair<bool, cv::Mat> get_raw_frame() override { return camera_.get_raw_frame(); }
  cv::Mat rectify(const cv::Mat& img) override { return camera_.rectify()(img); }

 private:
  orvo::Camera& camera_;
};

// Appends the channel count when there is more than one: 240 rows by 320 columns gives two numbers
// with one channel and three numbers, ending in 3, with three channels.
std::string shapeText(const cv::Mat& m) {
  std::vector<std::int64_t> shape;
  for (int i = 0; i < m.dims; ++i) shape.push_back(m.size[i]);
  if (m.channels() > 1) shape.push_back(m.channels());
  return utils::shapeRepr(shape);
}

// A reference array of the runtime file: float32, the inference size, with
// the channels the graph uses.
cv::Mat referenceArray(const Value& v, std::string_view key, cv::Size infer_size, int channels) {
  if (!v.isArray())
    throw std::invalid_argument(std::string(key) + " of a runtime file must be an array, not " +
                                v.typeName());
  cv::Mat m = v.toMat();
  // Rows are compared with the height and columns with the width: an inference size of 320 x 240
  // needs 240 rows of 320 columns. Nothing is resized or converted; a mismatch is an error.
  if (m.dims != 2 || m.depth() != CV_32F || m.cols != infer_size.width ||
      m.rows != infer_size.height || m.channels() != channels)
    throw std::invalid_argument(std::string(key) + " of shape " + shapeText(m) +
                                " does not fit the inference size " +
                                std::to_string(infer_size.width) + " x " +
                                std::to_string(infer_size.height));
  return m;
}

// The runtime map inside an envelope: the allowlisted decoder only.
Value openRuntime(std::string_view envelope) {
  // The configuration classes must be on the decoder's allowlist before loads meets them in the
  // data.
  allowPickledConfigClasses();
  const std::string plain = utils::openEnvelope(envelope, filePassword());
  Value runtime = utils::pickle::loads(plain);
  // Decrypting and decoding are not enough: other pickled data could pass both, so the key that
  // SensorSolver::make reads first is required here.
  if (!runtime.isDict() || !runtime.contains(Value("ConfigManager")))
    throw std::logic_error("Wrong runtime path!");
  return runtime;
}

}  // namespace

// An absent setting counts as yes. A word that strtobool does not know is an error, rethrown with
// the setting's name so that the user can find it.
bool keepFreedMemorySetting() {
  std::string word;
  try {
    word = kitSetting("keep_freed_memory");
  } catch (const std::out_of_range&) {
    return true;
  }
  try {
    return strtobool(word);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("keep_freed_memory must be a yes/no word, not " + utils::strRepr(word));
  }
}

Sensor::Sensor(Passkey, std::unique_ptr<ConfigManager> config_manager)
    : config_manager_(std::move(config_manager)) {}

SensorSolver::SensorSolver(Passkey key, std::unique_ptr<ConfigManager> config_manager)
    : Sensor(key, std::move(config_manager)) {}

// Translates the arguments field by field into ConfigManagerArgs and leaves the building to make.
// The null engine passed there means that construct makes the sensor its own.
std::shared_ptr<Sensor> Sensor::create(SensorArgs args, Kwargs kwargs,
                                       std::shared_ptr<orvo::CameraContext> camera_context) {
  // Python would bind these names to create's own parameters or collide with
  // the manager's camera_api; a map cannot, so they are refused.
  static constexpr std::string_view kReserved[] = {
      "camera_api", "cam_id",  "config_path", "use_gpu",    "api",      "infer_size",
      "check_serial", "rectify_size", "ip_address", "video_path", "raw_size", "mac_addr"};
  for (const auto name : kReserved)
    if (kwargs.contains(Value(name)))
      throw std::invalid_argument("Sensor.create() got multiple values for keyword argument '" +
                                  std::string(name) + "'");
  // Both addresses travel in one field, and the MAC address wins when both are given.
  if (args.mac_addr) args.ip_address = args.mac_addr;
  ConfigManagerArgs manager_args;
  manager_args.cam_id = args.cam_id;
  manager_args.config_path = args.config_path;
  manager_args.video_path = args.video_path;
  manager_args.ip_address = args.ip_address;
  manager_args.infer_size = args.infer_size;
  manager_args.rectify_size = args.rectify_size;
  manager_args.raw_size = args.raw_size;
  manager_args.check_serial = args.check_serial;
  manager_args.camera_api = args.api;
  manager_args.kwargs = std::move(kwargs);
  return make(std::make_unique<ConfigManager>(std::move(manager_args)), args.use_gpu, nullptr,
              std::move(camera_context));
}

std::shared_ptr<Sensor> Sensor::make(std::unique_ptr<ConfigManager> config_manager, bool use_gpu,
                                     std::shared_ptr<const tavixInfer::InferBase> engine,
                                     std::shared_ptr<orvo::CameraContext> camera_context) {
  if (!config_manager) throw std::invalid_argument("a sensor needs a configuration manager");
  // The object must be owned by a shared_ptr before construct runs, because the recorder takes
  // weak_from_this() and the graph runner shared_from_this(). That is why the building is not done
  // in the constructor.
  std::shared_ptr<Sensor> sensor(new Sensor(Passkey{}, std::move(config_manager)));
  sensor->camera_context_ = std::move(camera_context);
  // When a step fails, dropping `sensor` releases what was built.
  sensor->construct(use_gpu, std::move(engine));
  return sensor;
}

// The order matters at the end: detectMarker sends a request through the graph runner, so it must
// follow _initDAGRunner, and setUsingCpu reads the engine, so it must follow the choice of engine.
void Sensor::construct(bool use_gpu, std::shared_ptr<const tavixInfer::InferBase> engine) {
  if (keepFreedMemorySetting()) utils::keepFreedMemory();
  data_recorder_ = std::make_unique<DataRecorder>(weak_from_this());
  _initCamera();
  _initFlowTrackerAndFem();
  // A ready engine passed by the caller is shared instead of building one. A remote sensor ignores
  // it and takes the other branch, where _initInferEngine returns at once, so its infer_engine_
  // stays null.
  if (engine && config_manager_->sensor_config.connection_type != ConnectionType::Remote)
    infer_engine_ = std::move(engine);
  else
    _initInferEngine(use_gpu);
  _initDAGRunner();
  detectMarker();
  setUsingCpu();
}

Sensor::~Sensor() {
  try {
    // releaseParts rethrows a recording error, and an exception leaving a destructor would end the
    // program, so it is reported here instead.
    releaseParts();
  } catch (const std::exception& e) {
    std::cerr << "Sensor release failed: " << e.what() << std::endl;
  }
}

// --- construction steps -----------------------------------------------------

void Sensor::_initCamera(const std::optional<CamId>& cam_id, std::optional<cv::Size> size,
                         std::optional<CameraSource> api) {
  // The first call builds the camera from the configuration and ignores the three arguments. Later
  // calls keep the object and reinitialise it with them, using index 0 when no cam_id is given.
  if (!camera_) {
    auto camera = orvo::CameraFactory::create(*config_manager_, camera_context_);
    if (!camera)
      throw std::runtime_error(
          "no camera can be made for this sensor: it has no camera index, video or address");
    camera_ = std::move(camera);
    graph_camera_ = std::make_unique<CameraView>(*camera_);
  } else {
    camera_->init(cam_id.value_or(CamId(0)), size, api);
  }
  // Runs on both paths, so a reopened camera also gets the current rectification.
  applyRectification(*camera_);
}

// Copies the parameters out under config_mutex_ and lets go of it before touching the camera, so
// camera work does not hold up readers of the configuration.
void Sensor::applyRectification(orvo::Camera& camera) {
  RectifyParams params;
  {
    std::scoped_lock lock(config_mutex_);
    params = config_manager_->calc_rectify_params();
  }
  orvo::RectifySetArgs set;
  set.src_grid = params.src_grid;
  // A list of the wrong length counts as not given and leaves the field of `set` at its default.
  // {640, 480} becomes width 640, height 480.
  if (params.img_sz.size() == 2) set.img_sz = cv::Size(params.img_sz[0], params.img_sz[1]);
  if (params.pad.size() == 4)
    set.pad = orvo::Pad(params.pad[0], params.pad[1], params.pad[2], params.pad[3]);
  camera.rectify().set(set);
  camera.set_diff_enabled(false);
}

// The tracker comes first because the FEM model starts from its initial grid. A configuration
// without a sensor type fails here, as sensor_type() throws.
void Sensor::_initFlowTrackerAndFem() {
  const cv::Size coords = grid_coord_size();
  flow_tracker_ = std::make_unique<tavixInfer::FlowTracker>(coords);
  fem_ = orvo::fem::FemModel::create(sensor_type(), flow_tracker_->grid_init(), coords);
}

void Sensor::_initInferEngine(bool use_gpu) {
  if (config_manager_->sensor_config.connection_type == ConnectionType::Remote) return;
  infer_engine_ = tavixInfer::InferBase::create(*config_manager_, use_gpu);
}

// The runner is handed a shared_ptr to this sensor, so this step cannot run before the object has
// a shared owner.
void Sensor::_initDAGRunner() { dag_runner_ = DAGManager::create(shared_from_this()); }

// False both when there is no engine, as for a remote sensor, and when the engine cannot say.
void Sensor::setUsingCpu() {
  using_cpu_ = infer_engine_ && infer_engine_->using_cpu().value_or(false);
}

// Decides has_marker by counting the blobs in one MarkerUnorder request. Remote and solver sensors
// skip the count and keep the value from their configuration; the warning applies to them too.
void Sensor::detectMarker() {
  const auto type = config_manager_->sensor_config.connection_type;
  if (type != ConnectionType::Remote && type != ConnectionType::Solver) {
    const OutputType t = OutputType::MarkerUnorder;
    const Value blobs = dagRunner().selectSensorInfoList(std::span<const OutputType>(&t, 1)).at(0);
    // The result may be an array with one row per blob or a list. An array of shape (120, 2)
    // counts 120, one with no dimensions counts 0, and a list counts its elements.
    const std::size_t count =
        blobs.isArray() ? static_cast<std::size_t>(blobs.asArray().shape().empty()
                                                       ? 0
                                                       : blobs.asArray().shape()[0])
                        : blobs.size();
    // Locked after the request has finished, so the graph does not run under config_mutex_. The
    // limit is exclusive: 100 blobs mean no marker, 101 mean there is one.
    std::scoped_lock lock(config_mutex_);
    config_manager_->sensor_config.has_marker = count > 100;
  }
  if (!has_marker()) utils::printLine(vistane::colorstr("yellow", std::string(kNoMarkerWarning)));
}

// --- properties -----------------------------------------------------------------

bool Sensor::has_marker() {
  std::scoped_lock lock(config_mutex_);
  return config_manager_->sensor_config.has_marker;
}

bool Sensor::config_ready() const {
  std::scoped_lock lock(config_mutex_);
  return config_manager_->config_ready;
}

// This and the next two getters copy width and height under one lock, so the pair always belongs
// together even if another thread swaps the configuration record.
cv::Size Sensor::infer_size() {
  std::scoped_lock lock(config_mutex_);
  return {config_manager_->infer_config.width, config_manager_->infer_config.height};
}

cv::Size Sensor::grid_coord_size() {
  std::scoped_lock lock(config_mutex_);
  return {config_manager_->marker_config.width, config_manager_->marker_config.height};
}

cv::Size Sensor::rectify_size() {
  std::scoped_lock lock(config_mutex_);
  return {config_manager_->rectify_config.width, config_manager_->rectify_config.height};
}

SensorType Sensor::sensor_type() const {
  std::scoped_lock lock(config_mutex_);
  const auto& t = config_manager_->sensor_config.sensor_type;
  // There is no default type: guessing one would build the FEM model for the wrong sensor.
  if (!t) throw std::logic_error("the sensor's configuration has no sensor type");
  return *t;
}

// Counterpart of remote_camera(): the connection type lets at most one of the two return a camera.
// A solver gets null from both, since it never creates a view or a camera.
GraphCamera* Sensor::real_camera() {
  if (config_manager_->sensor_config.connection_type == ConnectionType::Remote) return nullptr;
  return graph_camera_.get();
}

RemoteGraphCamera* Sensor::remote_camera() {
  if (config_manager_->sensor_config.connection_type != ConnectionType::Remote) return nullptr;
  // Null as well when camera_ is empty or does not implement the remote interface, so callers must
  // test the result.
  return dynamic_cast<RemoteGraphCamera*>(camera_.get());
}

tavixInfer::FlowTracker& Sensor::flow_tracker() {
  if (!flow_tracker_) throw std::logic_error("the sensor has no flow tracker yet");
  return *flow_tracker_;
}

orvo::fem::FemModel& Sensor::fem() {
  if (!fem_) throw std::logic_error("the sensor has no FEM model yet");
  return *fem_;
}

// Throws until _initDAGRunner has run. flow_tracker() and fem() guard their construction steps in
// the same way.
DAGBase& Sensor::dagRunner() {
  if (!dag_runner_) throw std::logic_error("the sensor has no graph runner yet");
  return *dag_runner_;
}

// The gate for calls that need a camera. A solver has none, so they end here with an error that
// names the operation.
orvo::Camera& Sensor::requireCamera(std::string_view operation) {
  if (!camera_)
    throw std::logic_error("this sensor has no camera (" + std::string(operation) + ")");
  return *camera_;
}

// --- requests ------------------------------------------------------------------

utils::Value Sensor::selectSensorInfo(std::span<const OutputType> types) {
  return dagRunner().selectSensorInfo(types);
}

utils::ValueDict Sensor::getAllSensorInfo(const std::optional<cv::Mat>& image) {
  static constexpr OutputType kTypes[] = {OutputType::Rectify,  OutputType::Depth,
                                          OutputType::Difference, OutputType::Marker2D,
                                          OutputType::Marker3D, OutputType::Force};
  // The cache lives for this one call. A given image takes the place of the Rectify result, so the
  // other outputs are computed from it and src_img returns it.
  GraphCache cache;
  if (image) cache.set(OutputType::Rectify, Value(*image));
  const auto v = dagRunner().selectSensorInfoList(kTypes, image ? &cache : nullptr);
  // Results come back in the order of kTypes, which differs from the order of these keys: index 1
  // is Depth and index 2 is Difference. Reordering kTypes means changing these indices.
  return utils::ValueDict{{Value("src_img"), v[0]},  {Value("diff_img"), v[2]},
                          {Value("depth_map"), v[1]}, {Value("marker"), v[3]},
                          {Value("marker_3d"), v[4]}, {Value("force"), v[5]}};
}

cv::Mat Sensor::getRectifyImage() { return requireCamera("getRectifyImage").get_frame().second; }

cv::Mat Sensor::drawMarker(const cv::Mat& img, const cv::Mat& marker, const cv::Scalar& color,
                           int radius, int thickness) const {
  // Tests the member directly because flow_tracker() is not const and cannot be called from here.
  if (!flow_tracker_) throw std::logic_error("the sensor has no flow tracker yet");
  return flow_tracker_->draw_marker(img, marker, color, radius, thickness);
}

cv::Mat Sensor::drawMarkerMove(const cv::Mat& img) const {
  if (!flow_tracker_) throw std::logic_error("the sensor has no flow tracker yet");
  return flow_tracker_->draw_move(img);
}

std::vector<utils::Value> Sensor::recordingRequest(std::span<const OutputType> types) {
  return dagRunner().selectSensorInfoList(types);
}

std::optional<std::string> Sensor::recordingSerialNumber() {
  std::scoped_lock lock(config_mutex_);
  return config_manager_->sensor_config.serial_number;
}

// The grid's rows and columns plus two values per marker.
std::vector<std::int64_t> Sensor::markerShape() {
  const auto [rows, cols] = tavixInfer::FlowTracker::grid_shape;
  return {rows, cols, 2};
}

// --- calibration ---------------------------------------------------------------

utils::ValueDict Sensor::fetchRectifyConfig() const {
  std::scoped_lock lock(config_mutex_);
  return config_manager_->rectify_config.toDict().asDict();
}

cv::Mat Sensor::fetchRectifyMap() const {
  std::scoped_lock lock(config_mutex_);
  return config_manager_->rectify_config.get_grid();
}

utils::ValueDict Sensor::fetchMarkerConfig() const {
  std::scoped_lock lock(config_mutex_);
  return config_manager_->marker_config.toDict().asDict();
}

// Renews the graph's reference first, then the FEM model's starting displacement. The closing
// Mesh3D request runs the graph once on the new state; its result is not needed.
void Sensor::resetReferenceImage() {
  dagRunner().resetReferenceImage();
  fem().reset_disp_init();
  selectSensorInfo({OutputType::Mesh3D});
}

void Sensor::resetRectifyConfig(const utils::ValueDict& rectify_config) {
  // Parsed before the lock is taken: if the dictionary is rejected, the exception leaves the
  // stored configuration untouched.
  auto record = orvo::RectifyConfig::fromDict(Value::dict(rectify_config));
  {
    // The scope ends before applyRectification, which takes config_mutex_ itself.
    std::scoped_lock lock(config_mutex_);
    config_manager_->rectify_config = std::move(record);
  }
  auto& camera = requireCamera("resetRectifyConfig");
  applyRectification(camera);
}

void Sensor::resetCamera(const CamId& cam_id) {
  // The check does more than report an error: without a camera, _initCamera would take its
  // first-call path, which ignores cam_id.
  requireCamera("resetCamera");
  _initCamera(cam_id);
}

// Replaces just the stored record. The flow tracker and the FEM model keep the grid size they were
// built with.
void Sensor::resetMarkerConfig(const utils::ValueDict& config_dict) {
  auto record = tavixInfer::MarkerConfig::fromDict(Value::dict(config_dict));
  std::scoped_lock lock(config_mutex_);
  config_manager_->marker_config = record;
}

bool Sensor::readConfigFlash() {
  // Refused before the release: a camera without an index cannot be reopened.
  const int index = requireCamera("readConfigFlash").id();
  // The camera is closed while the flash is accessed and reopened afterwards under the same index.
  // A running recording is stopped on the way.
  release();
  const bool ok = config_manager_->readConfigFromFlash(index, std::nullopt);
  // Also runs when the read reported failure, so the caller gets the camera back in either case
  // and learns the outcome from the return value.
  _initCamera(CamId(index));
  return ok;
}

bool Sensor::saveConfigFlash() {
  const int index = requireCamera("saveConfigFlash").id();
  // Same bracket as in readConfigFlash: close the camera, access the flash, reopen by the saved
  // index.
  release();
  const bool ok = config_manager_->writeConfigToFlash(index);
  _initCamera(CamId(index));
  return ok;
}

// Failures, including a missing sensor type, end in a printed line and no exception, so a caller
// cannot tell from the call whether the file was written.
void Sensor::saveConfig(const fs::path& dst_path) {
  try {
    Value document = Value::dict();
    {
      // The document is put together under the lock, so its parts match; encryption and writing
      // happen after the lock is released.
      std::scoped_lock lock(config_mutex_);
      const auto& sc = config_manager_->sensor_config;
      if (!sc.sensor_type) throw std::logic_error("no sensor type");
      document.asDict().set(Value("SensorType"), Value(sc.sensor_type->name()));
      document.asDict().set(Value("MarkerConfig"), config_manager_->marker_config.toDict());
      document.asDict().set(Value("RectifyConfig"), config_manager_->rectify_config.toDict());
      std::vector<Value> extra;
      if (sc.force_calibrate_param)
        for (const auto& n : *sc.force_calibrate_param) extra.push_back(utils::toValue(n));
      // Absent parameters are stored as None, which stays distinct from an empty list.
      document.asDict().set(Value("ExtraParams"),
                            sc.force_calibrate_param ? Value::list(std::move(extra)) : Value());
    }
    utils::encrypt_config(document, dst_path, filePassword(), "json");
  } catch (const std::exception&) {
    utils::printLine("Wrong save file path");
  }
}

// Reads the file into the configuration, applies its rectification to the open camera, then
// reinitialises that camera with the optional `size` and `api` keywords. A value of None counts as
// not given.
void Sensor::loadConfig(const fs::path& data, const Kwargs& kwargs) {
  if (!config_manager_->readConfigFromFile(data))
    throw std::invalid_argument("cannot read from config file : " + data.string());
  resetRectifyConfig(fetchRectifyConfig());
  std::optional<cv::Size> size;
  std::optional<CameraSource> api;
  if (const Value* s = kwargs.find(Value("size")); s && !s->isNone()) {
    const auto& items = s->items();
    if (items.size() != 2) throw std::invalid_argument("size must be (width, height)");
    size = cv::Size(static_cast<int>(items[0].asInt()), static_cast<int>(items[1].asInt()));
  }
  if (const Value* a = kwargs.find(Value("api")); a && !a->isNone()) {
    // By value: the enumeration's tables stay in the core library.
    const std::int64_t v = a->isEnum() ? a->asEnum().value.asInt() : a->asInt();
    // A range test, so it relies on CV2_MSMF and AV_V4L2 being the lowest and highest values with
    // no gaps between them. A source added outside these bounds would be refused.
    if (v < static_cast<int>(CameraSource::CV2_MSMF) || v > static_cast<int>(CameraSource::AV_V4L2))
      throw std::invalid_argument(std::to_string(v) + " is not a valid CameraSource");
    api = static_cast<CameraSource>(v);
  }
  std::optional<CamId> cam_id;
  {
    std::scoped_lock lock(config_mutex_);
    // Copied out under the lock because _initCamera locks again. With no stored index, cam_id
    // stays empty and _initCamera uses 0.
    if (const auto& id = config_manager_->sensor_config.camera_id) cam_id = CamId(*id);
  }
  _initCamera(cam_id, size, api);
}

// --- runtime files ---------------------------------------------------------------

std::string Sensor::runtimeBytes() {
  // Builds the map that openRuntime and SensorSolver::make read back, so the three key names must
  // stay the same on both sides.
  Value runtime = Value::dict();
  {
    std::scoped_lock lock(config_mutex_);
    runtime.asDict().set(Value("ConfigManager"), config_manager_->toValue());
  }
  // A solver cannot work without the references, so a graph that holds none is an error, not a
  // file with gaps.
  const auto refs = dagRunner().references();
  if (!refs) throw std::runtime_error("the graph holds no reference images");
  runtime.asDict().set(Value("ReferenceImage"), Value(refs->image));
  runtime.asDict().set(Value("ReferenceImageBinary"), Value(refs->binary));
  // Without a destination path encrypt_config hands back the bytes, which is why the result can be
  // dereferenced.
  return *utils::encrypt_config(runtime, std::nullopt, filePassword(), "pickle");
}

// With `binary` the envelope is returned and nothing is written; otherwise it goes to a file and
// the result is nullopt. A failure inside the try block also gives nullopt and a printed line, so
// without `binary` the return value does not show success.
std::optional<std::string> Sensor::exportRuntimeConfig(const SaveDir& save_dir, bool binary) {
  fs::path dir;
  if (const auto* text = std::get_if<std::string>(&save_dir)) {
    dir = *text;
    std::error_code ec;
    // A directory given as text is created when missing, one given as a path is used as it is.
    // create_directories also returns false without an error when there was nothing to create,
    // hence the extra test of ec. This error lies outside the try block and reaches the caller.
    if (!fs::is_directory(dir) && !fs::create_directories(dir, ec) && ec)
      throw utils::OSError(ec.value(), dir);
  } else {
    dir = std::get<fs::path>(save_dir);
  }
  const fs::path target = dir / ("runtime_" + recording::serialComponent(recordingSerialNumber()));
  try {
    std::string bytes;
    if (config_manager_->sensor_config.connection_type == ConnectionType::Remote) {
      auto got = requireCamera("exportRuntimeConfig").export_runtime(5.0);
      if (!got) throw std::runtime_error("the sensor host sent no runtime file");
      // Written only when it opens as a runtime file of sane size.
      if (got->size() > utils::kMaxDataFileBytes)
        throw std::runtime_error("the sensor host's runtime file is too large");
      openRuntime(*got);
      bytes = std::move(*got);
    } else {
      bytes = runtimeBytes();
    }
    if (binary) return bytes;
    // Written atomically, so an interrupted export does not leave half a file under the target
    // name.
    utils::writeFileAtomic(target, bytes);
    utils::printLine("模型已并保存到: " + target.string());
  } catch (const std::exception&) {
    utils::printLine("Error occurs in export runtime config.");
  }
  return std::nullopt;
}

// A file that cannot be read, decrypted or decoded gives a printed line and nullptr. Errors from
// SensorSolver::make, such as a reference image of the wrong shape, lie outside the try block and
// are thrown.
std::shared_ptr<SensorSolver> Sensor::createSolver(const fs::path& runtime_path) {
  Value runtime;
  try {
    runtime = openRuntime(utils::readFileBytes(runtime_path, utils::kMaxDataFileBytes));
  } catch (const std::exception& e) {
    utils::printLine("Read runtime from " + runtime_path.string() + " failed! " + e.what());
    return nullptr;
  }
  return SensorSolver::make(runtime);
}

std::shared_ptr<SensorSolver> SensorSolver::make(const Value& runtime) {
  ConfigManager manager = ConfigManager::fromValue(runtime.at(Value("ConfigManager")));
  // These fields override what the exporting sensor had stored, since the solver runs on this
  // machine and without that sensor's camera. They must be set before the manager is moved into
  // the solver, whose construction steps read them.
  manager.infer_config.infer_type = InferType::ONNX;
  manager.infer_config.machine_type = MachineType::X86;
  manager.sensor_config.connection_type = ConnectionType::Solver;
  manager.rectify_config.width = 400;
  manager.rectify_config.height = 700;
  const cv::Size size(manager.infer_config.width, manager.infer_config.height);
  // Both references are checked against the inference size of the same runtime file before
  // anything is built: three channels for the image, one for the binary.
  cv::Mat image = referenceArray(runtime.at(Value("ReferenceImage")), "ReferenceImage", size, 3);
  cv::Mat binary =
      referenceArray(runtime.at(Value("ReferenceImageBinary")), "ReferenceImageBinary", size, 1);
  std::shared_ptr<SensorSolver> solver(
      new SensorSolver(Passkey{}, std::make_unique<ConfigManager>(std::move(manager))));
  // The steps of Sensor::construct without recorder, camera and marker detection. Camera and
  // recording calls on a solver therefore throw, and has_marker keeps its stored value.
  solver->_initFlowTrackerAndFem();
  solver->_initInferEngine(true);
  solver->_initDAGRunner();
  // The references can be handed over only to a SolverRunner, so any other kind of runner is an
  // error here instead of a failure at the first request.
  auto* runner = dynamic_cast<SolverRunner*>(solver->dag_runner_.get());
  if (!runner) throw std::logic_error("the graph runner of a solver takes no reference images");
  runner->setReferenceImage(image, binary);
  solver->setUsingCpu();
  return solver;
}

// A solver has no camera to take a frame from, so the form without an image is refused; the
// overload below takes one.
utils::Value SensorSolver::selectSensorInfo(std::span<const OutputType>) {
  throw std::invalid_argument("'rectify_image' must be provided for solver");
}

utils::Value SensorSolver::selectSensorInfo(std::span<const OutputType> types,
                                            const cv::Mat& rectify_image) {
  // A new cache per call, so no result computed from an earlier image can leak into this one.
  GraphCache cache;
  cache.set(OutputType::Rectify, Value(rectify_image));
  return dagRunner().selectSensorInfo(types, &cache);
}

utils::ValueDict SensorSolver::getAllSensorInfo(const std::optional<cv::Mat>& image) {
  // The base version would ask the graph for a camera frame when the image is missing, so that
  // case is stopped first.
  if (!image) throw std::invalid_argument("'rectify_image' must be provided for solver");
  return Sensor::getAllSensorInfo(image);
}

// --- recording and release ------------------------------------------------------

void Sensor::startSaveSensorInfo(const fs::path& path,
                                 const std::optional<std::vector<OutputType>>& data_to_save) {
  auto& recorder = dataRecorder();
  // A second start while recording does nothing: the new path and types are ignored and the
  // running recording goes on.
  if (recorder.isRecording()) return;
  // nullopt selects the types the graph can deliver, while an empty list is passed on as it is.
  recorder.startRecord(path, data_to_save ? *data_to_save : dagRunner().requestableTypes());
}

void Sensor::stopSaveSensorInfo() { dataRecorder().stopRecord(); }

// Answers false when there is no recorder, where dataRecorder() would throw, so it can be asked of
// a solver too.
bool Sensor::isRecording() const { return data_recorder_ && data_recorder_->isRecording(); }

DataRecorder& Sensor::dataRecorder() {
  if (!data_recorder_) throw std::logic_error("this sensor has no recorder");
  return *data_recorder_;
}

void Sensor::registerCallback(std::function<void()> callback) {
  requireCamera("registerCallback")._callback_manager().register_callback(std::move(callback));
}

int Sensor::getCameraID() { return requireCamera("getCameraID").id(); }

bool Sensor::getNetworkStatus() { return requireCamera("getNetworkStatus")._connected(); }

void Sensor::release() { releaseParts(); }

// Shared by release() and the destructor. camera_ is released but not reset, which lets the flash
// functions reopen the same object through _initCamera afterwards.
void Sensor::releaseParts() {
  // A recording that cannot be finished, or that ended early, is reported
  // after the camera is released all the same.
  std::exception_ptr stopped;
  try {
    // The recorder stops first, while the camera can still deliver frames.
    if (data_recorder_) data_recorder_->stopRecord();
  } catch (...) {
    stopped = std::current_exception();
  }
  if (camera_) {
    camera_->release();
    camera_->destroyFetchThread();
  }
  if (stopped) std::rethrow_exception(stopped);
}

// --- discovery -------------------------------------------------------------------

SerialNumberMap Sensor::scanSerialNumber() { return scan_tavix_devices().tavix_devices; }

std::optional<fs::path> Sensor::extract_config(const fs::path& config_path,
                                               const std::string& serial_number) {
  const fs::path candidate = config_path / serial_number;
  std::error_code ec;
  // The serial number must be a single plain directory entry: a text that serialComponent would
  // change is refused, an empty one would name config_path itself, and ".." its parent. "AB12"
  // under "configs" gives "configs/AB12". With ec, exists returns false on an error instead of
  // throwing.
  if (recording::serialComponent(serial_number) == serial_number && !serial_number.empty() &&
      serial_number != "." && serial_number != ".." && fs::exists(candidate, ec))
    return candidate;
  utils::printLine("Cann't find config file for " + serial_number);
  return std::nullopt;
}

// The number is looked up in plain decimal, so 12 finds "12" but not "0012"; serial numbers with
// leading zeros need the text form.
std::optional<fs::path> Sensor::extract_config(const fs::path& config_path, long long serial_number) {
  return extract_config(config_path, std::to_string(serial_number));
}

std::optional<std::string> Sensor::_camid_to_serial(int cam_id) {
  const auto key = ConfigManager::camidToSerial(cam_id);
  return key;
}

}  // namespace tavixsdk::tavixInterface
