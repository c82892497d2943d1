/*
 * Keeps a sensor's settings and carries them between three places: updates merged by set_data, the
 * sensor's flash memory, and a stored record. An update that names a sensor type also takes the
 * raw frame size from that type's model file. write_flash sends the type name and the calibration
 * numbers to a flash manager. toValue and fromValue are a pair that must agree on the class
 * identity and on every key, so a field added to one belongs in the other.
 */
#include "tavixsdk/tavixInterface/sensorConfig.h"

#include <stdexcept>

#include "tavixsdk/tavixInterface/detail/storedRecord.h"
#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/utils/flashRW.h"

namespace tavixsdk::tavixInterface {

Number numberFromValue(const utils::Value& v) {
  return utils::exactNumberOf(v, utils::gotType("expected a number"));
}

namespace {

utils::Value numberList(const std::vector<Number>& numbers) {
  std::vector<utils::Value> items;
  for (const Number& n : numbers) items.push_back(toValue(n));
  return utils::Value::list(std::move(items));
}

// Keeps the order and length of the stored list. `what` goes in front of the message, giving
// "SensorConfig.force_calibrate_param: expected list" for that field.
std::vector<Number> numbersOf(const utils::Value& v, std::string_view what) {
  std::vector<Number> out;
  for (const utils::Value& item : utils::itemsOf(v, utils::gotType(std::string(what) + ": expected list"))) {
    out.push_back(numberFromValue(item));
  }
  return out;
}

}  // namespace

void SensorConfig::set_data(const SensorConfigUpdate& update) {
  set_data(update, kitModelDirectory());
}

// Merges rather than replaces: a field left unset in the update keeps its present value, so an
// update cannot clear anything.
void SensorConfig::set_data(const SensorConfigUpdate& update,
                            const std::filesystem::path& model_dir) {
  // Read first, so that a model file that fails changes nothing.
  std::optional<ModelSize> raw_size;
  if (update.sensor_type) {
    raw_size = readModelFile(model_dir / update.sensor_type->name()).rawSize();
  }
  if (update.sensor_type) {
    // The same condition filled raw_size above, so it can be dereferenced here. A model with a 640
    // by 480 raw size gives default_raw_size {640, 480}, width 640 and height 480, replacing any
    // size set before.
    sensor_type = update.sensor_type;
    default_raw_size = {raw_size->width, raw_size->height};
    width = raw_size->width;
    height = raw_size->height;
  }
  if (update.force_calibrate_param) force_calibrate_param = update.force_calibrate_param;
  if (update.config_version) config_version_ = update.config_version;
  if (update.serial_number) serial_number = update.serial_number;
}

bool SensorConfig::write_flash(std::optional<long> device_id) const {
  // What session() returns lives until this whole expression ends, so the manager is used within
  // that span.
  return write_flash(device_id, *utils::sharedFlash().session());
}

bool SensorConfig::write_flash(std::optional<long> device_id,
                               utils::TavixFlashManager& flash) const {
  if (!sensor_type) throw std::invalid_argument("write_flash: sensor_type is None");
  const bool type_stored = flash.setSensorType(device_id, sensor_type->name());
  if (!force_calibrate_param) {
    throw std::invalid_argument("write_flash: force_calibrate_param is None");
  }
  // Without a device number the manager writes nothing and converts nothing.
  if (!device_id) return false;
  if (!config_version_) throw std::invalid_argument("write_flash: config_version is None");
  // The version goes last, after the calibration numbers: parameters {1.5, 2} with version 3 are
  // sent as {1.5, 2.0, 3.0}.
  std::vector<double> values;
  for (const Number& n : *force_calibrate_param) values.push_back(toDouble(n));
  values.push_back(toDouble(*config_version_));
  const bool params_stored = flash.saveExtraParams(device_id, values);
  // Both writes have already been attempted here, so a false from the first does not skip the
  // second; true needs both.
  return type_stored && params_stored;
}

// Written into each record by toValue and handed to the reader by fromValue, so changing it
// affects records stored earlier.
utils::ClassName SensorConfig::storedClass() {
  return {std::string(detail::kConfigManagerModule), "SensorConfig"};
}

utils::Value SensorConfig::toValue() const {
  const auto text = [](const std::string& t) { return utils::Value(t); };
  const auto integer = [](int i) { return utils::Value(i); };
  utils::ValueDict state;
  state.set("serial_number", detail::optionalValue(serial_number, text));
  state.set("camera_id", detail::optionalValue(camera_id, integer));
  state.set("ip_address", detail::optionalValue(ip_address, text));
  state.set("video_path", detail::optionalValue(video_path, text));
  // The namespace is spelled out because plain toValue would find this member function, which
  // takes no argument.
  state.set("connection_type", detail::optionalValue(connection_type, [](auto m) {
              return tavixInterface::toValue(m);
            }));
  state.set("sensor_type",
            detail::optionalValue(sensor_type, [](auto m) { return tavixInterface::toValue(m); }));
  state.set("camera_source", detail::optionalValue(
                                 camera_source, [](auto m) { return tavixInterface::toValue(m); }));
  state.set("width", detail::optionalValue(width, integer));
  state.set("height", detail::optionalValue(height, integer));
  std::vector<utils::Value> raw;
  for (int v : default_raw_size) raw.emplace_back(v);
  state.set("default_raw_size", utils::Value::list(std::move(raw)));
  state.set("force_calibrate_param", detail::optionalValue(force_calibrate_param, numberList));
  state.set("has_marker", has_marker);
  // Unlike the other optional fields, an unset version leaves its key out altogether; fromValue
  // accepts both a missing key and None.
  if (config_version_) state.set("config_version", tavixInterface::toValue(*config_version_));
  return utils::Value::record(storedClass(), std::move(state));
}

SensorConfig SensorConfig::fromValue(const utils::Value& stored, const SensorTypes& types) {
  const detail::StoredRecord r(stored, storedClass());
  SensorConfig config;
  config.serial_number = r.text("serial_number");
  config.camera_id = r.integer("camera_id");
  config.ip_address = r.text("ip_address");
  config.video_path = r.text("video_path");
  config.connection_type = r.member<ConnectionType>("connection_type");
  // The type is looked up in the caller's `types`, while the two enum fields around it are read
  // directly from the record.
  if (const utils::Value* v = r.find("sensor_type"); v && !v->isNone()) {
    config.sensor_type = types.fromStored(*v);
  }
  config.camera_source = r.member<CameraSource>("camera_source");
  config.width = r.integer("width");
  config.height = r.integer("height");
  // A missing key keeps the default size. A present None is refused as a wrong kind, unlike in the
  // optional fields, and the clear keeps stored numbers from being appended to the defaults.
  if (const utils::Value* v = r.find("default_raw_size")) {
    if (!v->isList() && !v->isTuple()) r.wrongKind("default_raw_size", "list", *v);
    config.default_raw_size.clear();
    for (const utils::Value& item : v->items()) {
      config.default_raw_size.push_back(detail::intOf(item, "SensorConfig.default_raw_size"));
    }
  }
  if (const utils::Value* v = r.find("force_calibrate_param"); v && !v->isNone()) {
    config.force_calibrate_param = numbersOf(*v, "SensorConfig.force_calibrate_param");
  }
  // A record without this key counts as having markers.
  config.has_marker = r.boolean("has_marker").value_or(true);
  if (const utils::Value* v = r.find("config_version"); v && !v->isNone()) {
    config.config_version_ = numberFromValue(*v);
  }
  return config;
}

}  // namespace tavixsdk::tavixInterface
