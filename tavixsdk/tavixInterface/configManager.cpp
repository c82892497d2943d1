/*
 * Assembles the settings one sensor runs with and keeps them in a ConfigManager: inference,
 * capture identity, marker layout and rectification. The constructor fills in starting values,
 * works out how the sensor is connected, then lets calibration sources overwrite them in an order
 * that depends on the connection. Calibration files pass through readConfigFromFile into
 * applyCalibration, while flash and remote readers are handed the manager itself. Directories,
 * serial numbers, sensor types and readers come from a ConfigSources object that managers share.
 * toValue and fromValue turn a manager into a stored record and back, with the restored one bound
 * to the kit's sources.
 */
#include "tavixsdk/tavixInterface/configManager.h"

#include <mutex>
#include <stdexcept>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/detail/calibrationPath.h"
#include "tavixsdk/tavixInterface/detail/configSteps.h"
#include "tavixsdk/tavixInterface/detail/flashCalibration.h"
#include "tavixsdk/tavixInterface/detail/storedRecord.h"
#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/yamlDocument.h"

namespace tavixsdk::tavixInterface {

namespace fs = std::filesystem;
using utils::Value;

namespace {

const utils::Logger& logger() {
  static const utils::Logger log("tavixInterface");
  return log;
}

// The marker layout a sensor starts with, before any calibration.
tavixInfer::MarkerConfig defaultMarkerLayout() {
  tavixInfer::MarkerConfig layout;
  layout.x0 = 20;
  layout.y0 = 60;
  layout.dx = 45;
  layout.dy = 37;
  layout.ncol = 9;
  layout.nrow = 18;
  return layout;
}

// Without "ExtraParams" the result is three times 1.0. Otherwise the first three items count and
// the rest are ignored: a list of four numbers yields its first three, and a shorter list is
// passed on at its own length.
std::vector<Number> forceFactors(const Value& document) {
  std::vector<Number> factors;
  if (!document.contains("ExtraParams")) return {1.0, 1.0, 1.0};
  const Value& params = document.at("ExtraParams");
  if (!params.isList() && !params.isTuple()) {
    throw std::invalid_argument("ExtraParams must be a list of numbers, got " + params.typeName());
  }
  for (const Value& v : params.items()) {
    if (factors.size() == 3) break;
    factors.push_back(numberFromValue(v));
  }
  return factors;
}

}  // namespace

FlashCalibration::~FlashCalibration() = default;
RemoteCalibration::~RemoteCalibration() = default;

namespace {

// Only builds the text; the callers throw it. The library path is appended just when such a path
// is known and the layer is not present.
std::string noRemoteSupport(const std::string& serial_number, const std::string& ip_address) {
  std::string message =
      "Cannot reach remote sensor " + serial_number + " at " + ip_address + ": no pub/sub support";
  // A shared core looked for the pub/sub layer beside itself.
  const std::filesystem::path library = tavixsdk::detail::layerLibrary("relayon");
  if (!library.empty() && !tavixsdk::detail::layerPresent("relayon")) {
    message += " (no " + library.string() + ")";
  }
  return message;
}

// The installation's remote reader: whatever the pub/sub layer registered,
// looked up at every read, so sources made before the registration see it.
class KitRemoteCalibration final : public RemoteCalibration {
 public:
  static KitRemoteCalibration& instance() {
    static KitRemoteCalibration kit;
    return kit;
  }
  // A later registration replaces the earlier one. A read already under way holds its own shared
  // pointer, so the reader it uses stays alive until it returns.
  void set(std::shared_ptr<RemoteCalibration> remote) {
    std::scoped_lock lock(mutex_);
    remote_ = std::move(remote);
  }
  bool read(ConfigManager& manager, const std::string& serial_number,
            const std::string& ip_address) override {
    // Works on a copy taken under the lock, with the lock released again before anything else
    // runs. Loading the layer below ends in set(), which takes the same non-recursive mutex, so
    // holding it across this method would deadlock.
    std::shared_ptr<RemoteCalibration> remote = registered();
    if (!remote && tavixsdk::detail::layerPresent(kRemoteLayer)) {
      // Not linked (or dropped by --as-needed): the pub/sub layer comes now
      // and registers its reader as it loads.
      tavixsdk::detail::loadLayer(kRemoteLayer, "Reaching remote sensor " + serial_number);
      // The first copy was taken before the layer loaded and is still null, so the registration
      // has to be looked up again. If loading registered nothing, the next check throws.
      remote = registered();
    }
    if (!remote) throw std::runtime_error(noRemoteSupport(serial_number, ip_address));
    return remote->read(manager, serial_number, ip_address);
  }

 private:
  // noRemoteSupport spells out the same layer name for its hint; the two have to change together.
  static constexpr std::string_view kRemoteLayer = "relayon";

  std::shared_ptr<RemoteCalibration> registered() {
    std::scoped_lock lock(mutex_);
    return remote_;
  }

  std::mutex mutex_;
  std::shared_ptr<RemoteCalibration> remote_;  // guarded by mutex_
};

}  // namespace

void registerKitRemoteCalibration(std::shared_ptr<RemoteCalibration> remote) {
  KitRemoteCalibration::instance().set(std::move(remote));
}

std::string sensorConfigFailLine() { return "\x1b[1;33mSensor config fail!\x1b[0m"; }

// The object is filled in completely before it is published as const, and each later call returns
// the same one. Should a step inside throw, call_once does not count as done and the next call
// starts over.
std::shared_ptr<const ConfigSources> ConfigSources::kit() {
  static std::once_flag once;
  static std::shared_ptr<const ConfigSources> sources;
  std::call_once(once, [] {
    auto s = std::make_shared<ConfigSources>();
    s->model_dir = kitModelDirectory();
    s->calibration_dir = PROJ_DIR() / "tavixInterface" / "guiConfig";
    s->system = SYSTEM();
    // The empty deleter wraps a reference that sensorTypes() hands out, so releasing the last
    // pointer must not delete it.
    s->sensor_types = std::shared_ptr<const SensorTypes>(&sensorTypes(), [](const SensorTypes*) {});
    s->flash = std::make_shared<detail::SensorFlash>();
    // Not owned: the reader lives for the process.
    s->remote = std::shared_ptr<RemoteCalibration>(&KitRemoteCalibration::instance(),
                                                   [](RemoteCalibration*) {});
    sources = std::move(s);
  });
  return sources;
}

ConfigSources ConfigSources::forDirectories(fs::path model_dir, fs::path calibration_dir) {
  ConfigSources s;
  // Has to come before the next line, which moves model_dir away. Neither a flash nor a remote
  // reader is set in this function.
  s.sensor_types = std::make_shared<const SensorTypes>(SensorTypes::fromDirectory(model_dir));
  s.model_dir = std::move(model_dir);
  s.calibration_dir = std::move(calibration_dir);
  s.system = SYSTEM();
  return s;
}

ConfigManager::ConfigManager(ConfigManagerArgs args, std::shared_ptr<const ConfigSources> sources)
    : sources_(std::move(sources)) {
  // initSensorConfig dereferences the serial-number store without a check of its own, so a missing
  // one is refused here.
  if (!sources_ || !sources_->serial_numbers) {
    throw std::invalid_argument("configuration sources need a serial-number store");
  }
  // Refreshes the store before initSensorConfig looks the camera up in its current map.
  sources_->serial_numbers->refresh();
  kwargs = std::move(args.kwargs);

  // Remembered before the default is filled in. Afterwards an explicit 400 × 700 would look the
  // same as the default, and applyModelFile could not tell whether it may put the model file's
  // size in.
  const bool use_default_rectify_size = !args.rectify_size;
  const Size2 rectify_size =
      args.rectify_size.value_or(args.ip_address ? Size2{200, 350} : Size2{400, 700});
  const Size2 infer_size = args.infer_size.value_or(Size2{144, 240});

  InferConfig fields;
  fields.width = infer_size.first;
  fields.height = infer_size.second;
  const Value* infer_type = kwargs.find("infer_type");
  fields.infer_type = infer_type ? enumFromValue<InferType>(*infer_type) : InferType::ONNX;
  // The board decides the capture back-end below, so this comes first.
  infer_config = InferConfig::create(std::move(fields), sources_->device_tree);

  sensor_config = initSensorConfig(args.cam_id, args.video_path, args.ip_address, args.raw_size,
                                   args.check_serial, args.camera_api);
  // Starting values have to be in place before the sources are read below, because a calibration
  // overwrites these records; setting them later would wipe it out.
  marker_config = defaultMarkerLayout();
  rectify_config = orvo::RectifyConfig{};
  rectify_config.width = rectify_size.first;
  rectify_config.height = rectify_size.second;
  config_ready = false;

  // A sensor without a connection type is handled as Solver: no source is read and config_ready
  // stays false.
  switch (sensor_config.connection_type.value_or(ConnectionType::Solver)) {
    case ConnectionType::Virtual:
      config_ready = readConfigFromFile(args.config_path);
      break;
    case ConnectionType::Local:
      if (sensor_config.serial_number) {
        // An empty result means the model file led to no calibration attempt, so config_ready
        // keeps its value instead of being set to false.
        if (const auto ready = applyModelFile(use_default_rectify_size)) config_ready = *ready;
      }
      // Assigns the result rather than combining it: when an explicitly given file cannot be read,
      // a success from the model file's default calibration is cleared and the flash is tried
      // next.
      if (args.config_path) config_ready = readConfigFromFile(args.config_path);
      if (!config_ready) {
        config_ready = readConfigFromFlash(sensor_config.camera_id, sensor_config.serial_number);
      }
      break;
    case ConnectionType::Remote: {
      // Called even without a path, since the path lookup also receives the serial number. The
      // remote reader is asked only when this gives no calibration.
      config_ready = readConfigFromFile(args.config_path);
      if (!config_ready) {
        if (!args.cam_id) {
          throw std::invalid_argument("A remote sensor needs its serial number as cam_id");
        }
        // The serial number may arrive as a number or as text; an integer 42 becomes "42".
        const std::string serial = std::holds_alternative<int>(*args.cam_id)
                                       ? std::to_string(std::get<int>(*args.cam_id))
                                       : std::get<std::string>(*args.cam_id);
        config_ready = readConfigFromRemote(serial, *args.ip_address);
      }
      break;
    }
    case ConnectionType::Solver:  // no connection type: nothing to read
      break;
  }
  // A missing calibration does not stop construction: the manager keeps its starting values, and
  // config_ready tells the caller.
  if (!config_ready) utils::printLine(sensorConfigFailLine());

  // Comes last so that these values fill only what is still unset. With fineness 0.5 in the model
  // file, a caller's 0.4 wins, without the caller's it is 0.5, and with neither it is 0.6. Set any
  // earlier, they would block the model file's entries.
  if (!kwargs.contains("fineness")) kwargs.set("fineness", 0.6);
  if (!kwargs.contains("binary_threshold")) kwargs.set("binary_threshold", -0.025);
}

// Adopts finished parts as they are: no serial-number refresh and no calibration read. restored()
// and fromValue() build on it and set config_ready themselves afterwards.
ConfigManager::ConfigManager(std::shared_ptr<const ConfigSources> sources, Kwargs kw,
                             InferConfig infer, SensorConfig sensor,
                             tavixInfer::MarkerConfig marker, orvo::RectifyConfig rectify)
    : kwargs(std::move(kw)),
      infer_config(std::move(infer)),
      sensor_config(std::move(sensor)),
      marker_config(std::move(marker)),
      rectify_config(std::move(rectify)),
      sources_(std::move(sources)) {}

ConfigManager ConfigManager::restored(Kwargs kwargs, InferConfig infer_config,
                                      SensorConfig sensor_config,
                                      tavixInfer::MarkerConfig marker_config,
                                      orvo::RectifyConfig rectify_config, bool config_ready) {
  ConfigManager manager(ConfigSources::kit(), std::move(kwargs), std::move(infer_config),
                        std::move(sensor_config), std::move(marker_config),
                        std::move(rectify_config));
  manager.config_ready = config_ready;
  return manager;
}

SensorConfig ConfigManager::initSensorConfig(const std::optional<CamId>& cam_id,
                                             const std::optional<fs::path>& video_path,
                                             const std::optional<std::string>& ip_address,
                                             const std::optional<Size2>& raw_size,
                                             bool check_serial,
                                             const std::optional<CameraSource>& camera_api) const {
  // Holding the shared pointer keeps this map alive while identifySensor reads it, even if the
  // store moves on to another one.
  const auto map = sources_->serial_numbers->current();
  const auto id = detail::identifySensor(
      cam_id, video_path.has_value(), ip_address.has_value(), check_serial, camera_api,
      infer_config.machine_type.value_or(MachineType::X86), sources_->system, *map);
  SensorConfigFields fields;
  fields.connection_type = id.connection_type;
  fields.serial_number = id.serial_number;
  fields.camera_id = id.camera_id;
  fields.ip_address = ip_address;
  if (video_path) fields.video_path = video_path->string();
  fields.camera_source = id.camera_source;
  // Width and height are set as a pair, which calc_rectify_params relies on: it refuses a width
  // without a height.
  if (raw_size) {
    fields.width = raw_size->first;
    fields.height = raw_size->second;
  }
  fields.force_calibrate_param =
      std::vector<Number>{std::int64_t{1}, std::int64_t{1}, std::int64_t{1}};
  SensorConfig config(std::move(fields));
  SensorConfigUpdate update;
  // Each sensor starts out as type "Orvo"; applyCalibration replaces it with the type the
  // calibration document names.
  update.sensor_type = sources_->sensor_types->fromName("Orvo");
  config.set_data(update, sources_->model_dir);
  return config;
}

// Needs a serial number, which it dereferences unchecked. Returns the outcome of reading a default
// calibration, or nothing when no model file was found or its name calls for no such calibration.
std::optional<bool> ConfigManager::applyModelFile(bool use_default_rectify_size) {
  std::optional<ModelFile> last;
  const auto found = detail::findModelFile(sources_->model_dir, *sensor_config.serial_number,
                                           [&](const fs::path& file) {
                                             // Keeps the parsed model so that the matching file
                                             // need not be read twice. This relies on
                                             // findModelFile calling back last for the file it
                                             // returns.
                                             last = readModelFile(file);
                                             return last->prefix();
                                           });
  if (!found) return std::nullopt;
  const ModelFile& model = *last;
  std::optional<bool> ready;
  const std::string name = detail::asciiLower(found->filename().string());
  // These three names have no default calibration to read. Others lead to one by their lower-case
  // file name: a model file "Abc" gives "default_abc" in the calibration directory.
  if (name != "orvo" && name != "orvob" && name != "quillon") {
    ready = readConfigFromFile(sources_->calibration_dir / ("default_" + name));
  }
  // Must follow the calibration read above, which replaces the rectification record and would
  // overwrite this size.
  if (const auto size = model.rectifySize(); size && use_default_rectify_size) {
    rectify_config.width = size->width;
    rectify_config.height = size->height;
  }
  if (const utils::ValueDict* processing = model.processing()) {
    for (const auto& [key, value] : *processing) {
      // Keys the caller passed keep their values; the model file only adds missing ones.
      if (!kwargs.contains(key)) kwargs.set(key, value);
    }
  }
  return ready;
}

std::optional<fs::path> ConfigManager::extractConfig(
    const std::optional<fs::path>& config_path, const std::optional<std::string>& serial_number) {
  return detail::resolveCalibrationPath(config_path, serial_number);
}

// Failures come out in two ways. No path, an unreadable file or a document without "SensorType"
// gives false, so the constructor can go on to another source; a readable document that does not
// fit the records throws from applyCalibration.
bool ConfigManager::readConfigFromFile(const std::optional<fs::path>& config_path) {
  const auto path = extractConfig(config_path, sensor_config.serial_number);
  if (!path) return false;
  const bool yaml = detail::hasYamlSuffix(*path);
  // Outside the file's own failures: a damaged settings file is an error of
  // its own, naming it, not a failed calibration file.
  const std::string password = yaml ? std::string() : kitSetting("calibration_password");
  Value document;
  try {
    document = yaml ? utils::loadYamlFile(*path) : utils::decrypt_config(*path, password);
    // Thrown into the handler just below, so a document without a sensor type is logged and
    // reported exactly like an unreadable file.
    if (!document.isDict() || !document.contains("SensorType")) {
      throw std::invalid_argument("the document holds no SensorType");
    }
  } catch (const std::exception& e) {
    logger().warning("Cannot read the calibration file {}: {}", path->string(), e.what());
    utils::printLine("Read config from " + path->string() + " failed!");
    return false;
  }
  return applyCalibration(*path, document);
}

bool ConfigManager::applyCalibration(const fs::path& path, const Value& document) {
  // Everything is built aside first: a file whose marker part is broken must
  // not leave the sensor type and rectification of the new file beside the
  // marker layout of the old one.
  try {
    const Value& type_name = document.at("SensorType");
    SensorConfigUpdate update;
    update.sensor_type = sources_->sensor_types->fromName(type_name.asStr());
    // The factors are replaced each time: a document without "ExtraParams" sets them back to 1.0
    // rather than keeping the previous ones.
    update.force_calibrate_param = forceFactors(document);
    update.config_version = std::int64_t{1};
    SensorConfig sensor = sensor_config;
    sensor.set_data(update, sources_->model_dir);

    // Rectification is read into a copy of the current record, whereas the marker layout below is
    // built from the document alone.
    orvo::RectifyConfig rectify = rectify_config;
    rectify.read_config(document.at("RectifyConfig"));

    tavixInfer::MarkerConfig marker =
        tavixInfer::MarkerConfig::fromDict(document.at("MarkerConfig"));

    // The new records take effect from here on. Any further step that can throw belongs above this
    // line, or a failure would leave old and new parts mixed.
    sensor_config = std::move(sensor);
    rectify_config = std::move(rectify);
    marker_config = std::move(marker);
  } catch (const std::exception& e) {
    logger().warning("The calibration file {} does not fit the records: {}", path.string(),
                     e.what());
    utils::printLine("Read config from " + path.string() + " failed!");
    throw;
  }
  utils::printLine("Read config from " + path.string() + " success!");
  return true;
}

bool ConfigManager::readConfigFromFlash(std::optional<int> cam_id,
                                        const std::optional<std::string>& serial_number) {
  // Either identification is enough for a read. With neither, the method returns false without
  // printing or logging anything.
  if (!cam_id && !serial_number) return false;
  if (sources_->flash) return sources_->flash->read(*this, cam_id, serial_number);
  // Without flash support nothing can be read: report it as a failed read.
  logger().warning("Cannot read the calibration from the flash: this build has no flash support");
  utils::printLine(detail::flashReadLine(serial_number, cam_id, "failed!"));
  return false;
}

bool ConfigManager::writeConfigToFlash(int cam_id) {
  if (sources_->flash) return sources_->flash->write(*this, cam_id);
  utils::printLine("write flash error: no flash support");
  return false;
}

bool ConfigManager::readConfigFromRemote(const std::string& serial_number,
                                         const std::string& ip_address) {
  // Unlike a missing flash reader, which gives false, a missing remote reader throws. The kit's
  // sources set one, so there the error comes from the reader itself.
  if (sources_->remote) return sources_->remote->read(*this, serial_number, ip_address);
  throw std::runtime_error(noRemoteSupport(serial_number, ip_address));
}

std::pair<SerialNumberMap, std::vector<int>> ConfigManager::flushSerialNumber() {
  // Uses the kit's store, whichever sources a given manager was built with.
  ScanResult scan = ConfigSources::kit()->serial_numbers->refresh();
  return {std::move(scan.tavix_devices), std::move(scan.cam_ids)};
}

std::shared_ptr<const SerialNumberMap> ConfigManager::serial_number_map() {
  return ConfigSources::kit()->serial_numbers->current();
}

SerialKey ConfigManager::camidToSerial(int cam_id) {
  // The key is itself optional, so an unknown camera and a known one without a serial number both
  // come back as an empty key.
  return serial_number_map()->keyOf(cam_id).value_or(std::nullopt);
}

RectifyParams ConfigManager::calc_rectify_params() const {
  std::optional<std::pair<int, int>> raw_size;
  // Stays empty when no width is set, even if a height is. The sensor's default size is passed
  // along separately in either case.
  if (sensor_config.width) {
    if (!sensor_config.height) throw std::invalid_argument("frame width set without a height");
    raw_size = std::pair(*sensor_config.width, *sensor_config.height);
  }
  const std::vector<double> padding(rectify_config.padding.begin(), rectify_config.padding.end());
  return detail::rectifyParams(rectify_config.get_grid(), raw_size, sensor_config.default_raw_size,
                               {rectify_config.width, rectify_config.height}, padding,
                               {marker_config.width, marker_config.height});
}

// toValue writes this name, fromValue passes it to the record check, and allowPickledConfigClasses
// admits it; changing it affects records already stored.
utils::ClassName ConfigManager::storedClass() {
  return {std::string(detail::kConfigManagerModule), "ConfigManager"};
}

utils::ClassName markerConfigClass() {
  return {"tavixsdk.tavixInfer.markerConfig", "MarkerConfig"};
}

utils::ClassName rectifyConfigClass() { return {"tavixsdk.orvo.rectifyConfig", "RectifyConfig"}; }

// The inference and sensor parts build their own records, while marker and rectification supply
// plain dictionaries that are wrapped with their class names here. The keys must match those
// fromValue asks for. The sources are not stored.
Value ConfigManager::toValue() const {
  utils::ValueDict state;
  state.set("kwargs", Value::dict(kwargs));
  state.set("infer_config", infer_config.toValue());
  state.set("sensor_config", sensor_config.toValue());
  state.set("marker_config", Value::record(markerConfigClass(), marker_config.toDict().asDict()));
  state.set("rectify_config",
            Value::record(rectifyConfigClass(), rectify_config.toDict().asDict()));
  state.set("config_ready", config_ready);
  return Value::record(storedClass(), std::move(state));
}

ConfigManager ConfigManager::fromValue(const Value& stored) {
  const detail::StoredRecord r(stored, storedClass());
  // Returns a reference into the stored record, and a missing part is an error that names its key.
  // Only "config_ready" does not go through here: when absent it counts as false.
  const auto part = [&](std::string_view key) -> const Value& {
    const Value* v = r.find(key);
    if (v == nullptr) {
      throw std::invalid_argument("ConfigManager record without " + std::string(key));
    }
    return *v;
  };
  const Value& kw = part("kwargs");
  if (!kw.isDict()) r.wrongKind("kwargs", "dict", kw);
  // The two calibration records are stored with their own classes.
  const Value& marker = part("marker_config");
  // The two temporaries that follow are made for their constructors alone, before asRecord()
  // unwraps the state inside for fromDict.
  const Value& rectify = part("rectify_config");
  (void)detail::StoredRecord{marker, markerConfigClass()};
  (void)detail::StoredRecord{rectify, rectifyConfigClass()};
  // Sensor types are resolved against the kit's own set, and the restored manager keeps these
  // sources.
  const auto sources = ConfigSources::kit();
  ConfigManager manager(sources, kw.asDict(), InferConfig::fromValue(part("infer_config")),
                        SensorConfig::fromValue(part("sensor_config"), *sources->sensor_types),
                        tavixInfer::MarkerConfig::fromDict(Value::dict(marker.asRecord().state)),
                        orvo::RectifyConfig::fromDict(Value::dict(rectify.asRecord().state)));
  manager.config_ready = r.boolean("config_ready").value_or(false);
  return manager;
}

void allowPickledConfigClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    allowPickledEnumerations();
    // Holds the manager's class and those of the four records nested in it by toValue; a further
    // nested record class needs an entry here as well.
    for (const auto& cls :
         {ConfigManager::storedClass(), InferConfig::storedClass(), SensorConfig::storedClass(),
          markerConfigClass(), rectifyConfigClass()}) {
      utils::pickle::allowRecordClass(cls);
    }
  });
}

}  // namespace tavixsdk::tavixInterface
