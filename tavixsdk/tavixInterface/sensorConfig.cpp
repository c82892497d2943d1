#include "tavixsdk/tavixInterface/sensorConfig.h"

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/detail/modelFile.h"

namespace tavixsdk::tavixInterface {

double toDouble(const Number& n) {
  return std::visit([](auto v) { return static_cast<double>(v); }, n);
}

void SensorConfig::set_data(const SensorConfigUpdate& update) {
  set_data(update, ORVO_DIR() / "config");
}

void SensorConfig::set_data(const SensorConfigUpdate& update,
                            const std::filesystem::path& model_dir) {
  // Read first, so that a model file that fails changes nothing.
  std::optional<detail::Size> raw_size;
  if (update.sensor_type) {
    raw_size = detail::readModelFile(model_dir / update.sensor_type->name()).rawSize();
  }
  if (update.sensor_type) {
    sensor_type = update.sensor_type;
    default_raw_size = {raw_size->width, raw_size->height};
    width = raw_size->width;
    height = raw_size->height;
  }
  if (update.force_calibrate_param) force_calibrate_param = update.force_calibrate_param;
  if (update.config_version) config_version_ = update.config_version;
  if (update.serial_number) serial_number = update.serial_number;
}

}  // namespace tavixsdk::tavixInterface
