#pragma once

// The sensor flash as the calibration records see it: the fixed-layout
// records that cross into the native flash reader, and the seam through which
// the records reach the process-wide flash manager. The manager that loads
// the native reader implements FlashManager; until one is installed, flash
// operations fail with an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

// Both records are packed; the native reader declares the same structures
// with natural alignment, which gives the same offsets.
#pragma pack(push, 1)

/// The marker-layout record of the flash, 44 bytes.
struct MarkerConfigFlash {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  float theta = 0.0f;
  std::int32_t ncol = 0;
  std::int32_t nrow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t lower_threshold = 0;
  std::int32_t min_area = 0;
};

/// The rectification record of the flash, 48 bytes. `base_grid` addresses
/// rows * cols points of two int32 values (x, y), first axis (cols) outermost;
/// the memory belongs to whoever filled the record.
struct RectifyConfigFlash {
  float rot = 0.0f;
  float trans_x = 0.0f;
  float trans_y = 0.0f;
  float scale = 0.0f;
  std::int32_t padding[4] = {0, 0, 0, 0};
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t* base_grid = nullptr;
};

#pragma pack(pop)

static_assert(sizeof(MarkerConfigFlash) == 44);
static_assert(offsetof(MarkerConfigFlash, theta) == 16);
static_assert(offsetof(MarkerConfigFlash, min_area) == 40);
static_assert(sizeof(RectifyConfigFlash) == 48);
static_assert(offsetof(RectifyConfigFlash, padding) == 16);
static_assert(offsetof(RectifyConfigFlash, rows) == 32);
static_assert(offsetof(RectifyConfigFlash, base_grid) == 40);

/// A rectification record as a mapping of its fields, the form in which it
/// travels between the calibration record and the flash manager. The grid is
/// a copy (cols * rows * 2 values, first axis outermost, x before y), so a
/// later flash read never changes a record read earlier.
struct RectifyConfigDict {
  double rot = 0.0;
  double trans_x = 0.0;
  double trans_y = 0.0;
  double scale = 0.0;
  std::array<std::int32_t, 4> padding{};
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::vector<std::int32_t> base_grid;
};

/// The process-wide flash manager as the calibration records use it.
class TAVIX_EXPORT FlashManager {
 public:
  virtual ~FlashManager() = default;

  /// The sensor's newest rectification record: by serial number first (none
  /// when `serial_number` is absent), then by device number `cam_id` (none
  /// when absent). Nothing when neither route yields a record.
  virtual std::optional<RectifyConfigDict> readRectifyConfigCompat(
      const std::optional<std::string>& serial_number, std::optional<long> cam_id) = 0;

  /// Hands a rectification record to the flash of device `device_number`;
  /// does nothing when the device number is absent. The outcome of the write
  /// is not reported.
  virtual void saveRectifyConfig(std::optional<long> device_number,
                                 const RectifyConfigDict& data_dict) = 0;
};

/// The installed flash manager.
/// \throws std::runtime_error "No flash manager is installed" before one is.
TAVIX_EXPORT std::shared_ptr<FlashManager> tavix_flash_manager();

/// Installs `manager` as the process-wide flash manager (an empty pointer
/// removes it) and returns the previous one.
TAVIX_EXPORT std::shared_ptr<FlashManager> setFlashManager(std::shared_ptr<FlashManager> manager);

}  // namespace tavixsdk::utils
