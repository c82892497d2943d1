#pragma once

// The configuration manager's calibration in the sensor's flash: the four
// flash records read into its records and written back, over a shared flash
// manager (the process-wide one by default).

#include <memory>
#include <optional>
#include <string>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/flashRW.h"

namespace tavixsdk::tavixInterface::detail {

/// "Read config from <serial>: cam_id_<index>" followed by `outcome`; an
/// absent serial number or index reads "None".
std::string flashReadLine(const std::optional<std::string>& serial_number,
                          const std::optional<int>& cam_id, const std::string& outcome);

/// The kit's flash support: reads the extra parameters, the sensor type, the
/// rectification record and the marker layout (serial number first, the
/// legacy reader by camera index when that gives nothing), and writes the
/// marker layout, the rectification record and the sensor record back.
class SensorFlash final : public FlashCalibration {
 public:
  /// Over the process-wide flash manager.
  SensorFlash();
  /// Over `flash`; a whole read or write holds its lock.
  explicit SensorFlash(std::shared_ptr<utils::SharedFlash> flash);

  /// True when every record was read and applied. Prints the success line,
  /// or, when the extra parameters are the legacy reader's defaults rather
  /// than the flash's, a line that says so; " failed!" on any error.
  bool read(ConfigManager& manager, std::optional<int> cam_id,
            const std::optional<std::string>& serial_number) override;
  /// True when the flash stored all three. Prints "write flash error: "
  /// with the error, or with the records the flash did not store.
  bool write(ConfigManager& manager, int cam_id) override;

 private:
  std::shared_ptr<utils::SharedFlash> flash_;
};

}  // namespace tavixsdk::tavixInterface::detail
