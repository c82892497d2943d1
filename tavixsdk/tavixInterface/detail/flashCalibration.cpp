#include "tavixsdk/tavixInterface/detail/flashCalibration.h"

#include <stdexcept>
#include <vector>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/flashRW.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInterface::detail {

namespace {
const utils::Logger& logger() {
  static const utils::Logger log("tavixInterface");
  return log;
}
}  // namespace

std::string flashReadLine(const std::optional<std::string>& serial_number,
                          const std::optional<int>& cam_id, const std::string& outcome) {
  return "Read config from " + serial_number.value_or("None") + ": cam_id_" +
         (cam_id ? std::to_string(*cam_id) : std::string("None")) + " " + outcome;
}

SensorFlash::SensorFlash()
    : flash_(std::shared_ptr<utils::SharedFlash>(&utils::sharedFlash(), [](utils::SharedFlash*) {})) {}

SensorFlash::SensorFlash(std::shared_ptr<utils::SharedFlash> flash) : flash_(std::move(flash)) {
  if (!flash_) throw std::invalid_argument("SensorFlash needs a flash manager");
}

bool SensorFlash::read(ConfigManager& manager, std::optional<int> cam_id,
                       const std::optional<std::string>& serial_number) {
  if (!cam_id && !serial_number) return false;
  const utils::DeviceNumber device =
      cam_id ? utils::DeviceNumber(*cam_id) : utils::DeviceNumber(std::nullopt);
  std::vector<double> extra;
  bool extra_are_defaults = false;
  try {
    // One sensor's records are read as one sequence: another sensor's
    // read would switch the manager's active build in between.
    const auto session = flash_->session();
    utils::TavixFlashManager& flash = *session;
    const auto params = flash.readExtraParamsCompat(serial_number, device, 4);
    if (!params) throw std::runtime_error("no extra parameters");
    extra = *params;
    // The legacy route stores no extra parameters: what it returns are
    // placeholders, not the sensor's calibration.
    extra_are_defaults = flash.useLegacy();
    const auto name = flash.getSensorTypeCompat(serial_number, device);
    if (!name) throw std::runtime_error("no sensor type");
    const SensorType type = manager.sources().sensor_types->fromName(*name);

    SensorConfigUpdate update;
    update.sensor_type = type;
    update.force_calibrate_param = std::vector<Number>{extra.at(0), extra.at(1), extra.at(2)};
    update.config_version = Number(extra.at(3));
    // Every record is read into a copy first and the three are committed
    // together, as for calibration files: a read that fails at the marker
    // record must not leave the flash's sensor type and rectification beside
    // the old marker layout.
    SensorConfig sensor = manager.sensor_config;
    sensor.set_data(update, manager.sources().model_dir);
    orvo::RectifyConfig rectify = manager.rectify_config;
    rectify.read_flash(serial_number, device, flash);
    tavixInfer::MarkerConfig marker = manager.marker_config;
    marker.read_flash(serial_number, device, flash);
    manager.sensor_config = std::move(sensor);
    manager.rectify_config = std::move(rectify);
    manager.marker_config = std::move(marker);
  } catch (const std::exception& e) {
    logger().warning("Cannot read the calibration from the flash of {}: {}",
                     serial_number ? *serial_number : "camera " + std::to_string(cam_id.value_or(-1)),
                     e.what());
    utils::printLine(flashReadLine(serial_number, cam_id, "failed!"));
    return false;
  }
  if (extra_are_defaults) {
    std::string values;
    for (std::size_t i = 0; i < extra.size(); ++i) {
      values += (i ? ", " : "") + utils::floatRepr(extra[i]);
    }
    utils::printLine(
        flashReadLine(serial_number, cam_id,
                      "done: no extra parameters in the flash, defaults [" + values + "] used!"));
  } else {
    utils::printLine(flashReadLine(serial_number, cam_id, "success!"));
  }
  return true;
}

bool SensorFlash::write(ConfigManager& manager, int cam_id) {
  std::string not_stored;
  const auto note = [&](bool stored, const char* record) {
    if (!stored) not_stored += std::string(not_stored.empty() ? "" : ", ") + record;
  };
  try {
    const auto session = flash_->session();
    utils::TavixFlashManager& flash = *session;
    note(manager.marker_config.write_flash(cam_id, flash), "marker layout");
    note(manager.rectify_config.write_flash(cam_id, flash), "rectification record");
    note(manager.sensor_config.write_flash(cam_id, flash), "sensor type and extra parameters");
  } catch (const std::exception& e) {
    utils::printLine(std::string("write flash error: ") + e.what());
    return false;
  }
  if (!not_stored.empty()) {
    utils::printLine("write flash error: the flash did not store the " + not_stored);
    return false;
  }
  return true;
}

}  // namespace tavixsdk::tavixInterface::detail
