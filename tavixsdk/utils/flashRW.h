#pragma once

// Flash configuration access: the fixed-layout records that cross into the
// native flash reader (TavixWrapper), and the process-wide manager that loads
// the reader for the platform, binds its functions by name and chooses
// between its latest build, read by serial number, and the legacy build, read
// by camera index.
//
// Flash operations are slow (up to seconds) and need the camera closed. The
// manager holds no lock: use it from one thread at a time, or through a
// SharedFlash, which serialises the users of one manager (one USB device
// serves every sensor).

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/number.h"

namespace tavixsdk::utils {

/// A camera as the native reader counts it: the n-th attached sensor camera,
/// from 0. Absent means "no device number was given".
using DeviceNumber = std::optional<std::int64_t>;
/// The sensor camera's USB serial-number string, or absent.
using SerialNumber = std::optional<std::string>;

/// A number of a record's dictionary form: integer fields stay integers.
using FlashNumber = Number;

/// An ordered map from field names to numbers: the dictionary form of the
/// marker record, and what the marker writer takes.
class TAVIX_EXPORT FlashDict {
 public:
  using Entry = std::pair<std::string, FlashNumber>;

  FlashDict() = default;
  FlashDict(std::initializer_list<Entry> entries);

  /// Sets `name` (appended when new).
  void set(std::string_view name, FlashNumber value);
  /// \throws std::out_of_range "'<name>'" when there is no such entry.
  const FlashNumber& at(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const FlashDict&, const FlashDict&) = default;

 private:
  std::vector<Entry> entries_;
};

enum class FlashFieldType { Int32, Float32 };

/// One field of a record's field table.
struct FlashField {
  std::string_view name;
  FlashFieldType type;
  std::size_t offset;
};

/// The dictionary form of a rectification record.
struct RectifyFlashDict {
  double rot = 0.0;
  double trans_x = 0.0;
  double trans_y = 0.0;
  double scale = 0.0;
  std::vector<std::int64_t> padding;
  /// int32, shape (cols, rows, 2); shares the native reader's buffer.
  cv::Mat base_grid;
};

// Both records are packed on this side. The native reader declares them with
// natural alignment; every field sits on a multiple of its size, so the
// offsets agree. A change here must be made there too.
#pragma pack(push, 1)

/// The marker-grid layout as stored in the flash, 44 bytes.
struct TAVIX_EXPORT MarkerConfigFlash {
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

  /// The field table, in stored order.
  static const std::array<FlashField, 11>& fields();

  /// Builds a record from named values; fields not named stay zero, integer
  /// fields are truncated toward zero, theta becomes a 32-bit float.
  /// \throws std::invalid_argument for NaN and std::overflow_error for an
  ///         infinite value or one outside int32 where an integer is needed.
  static MarkerConfigFlash from_dict(const FlashDict& values);

  /// One entry per field in stored order; theta widened exactly to double.
  FlashDict to_dict() const;
  /// "<name>: <value>" per field on standard output.
  void print_fields() const;
};

/// The rectification header as stored in the flash, 48 bytes. `base_grid`
/// addresses rows x cols points of two int32 (x, y); after a native read it
/// points into the reader's own buffer, which the next rectification read
/// overwrites.
struct TAVIX_EXPORT RectifyConfigFlash {
  float rot = 0.0f;
  float trans_x = 0.0f;
  float trans_y = 0.0f;
  float scale = 0.0f;
  std::int32_t padding[4] = {0, 0, 0, 0};
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t* base_grid = nullptr;

  /// The grid as an int32 array of shape (cols, rows, 2) over the memory at
  /// `base_grid`, not a copy. Empty, after printing
  /// "Error: base_grid is NULL", when there is no grid.
  /// \throws std::out_of_range when rows or cols is negative or the grid is
  ///         larger than the reader's buffer holds.
  cv::Mat read_base_grid() const;
  /// "rot", "trans_x", "trans_y", "scale", "padding" and "base_grid" (a view,
  /// as read_base_grid).
  /// \throws std::runtime_error "NULL pointer access" when there is no grid;
  ///         std::out_of_range as read_base_grid.
  RectifyFlashDict to_dict() const;
  /// Rotation, translation, scale, rows and columns, padding and the grid on
  /// standard output.
  void print_fields() const;
};

#pragma pack(pop)

static_assert(sizeof(MarkerConfigFlash) == 44);
static_assert(sizeof(RectifyConfigFlash) == 48);

/// Grid points the reader's rectification buffer holds behind its header.
inline constexpr std::int64_t kFlashGridCapacity = (3072 - 48) / 8;

/// The most extra parameters the native readers read in one call.
inline constexpr std::int64_t kMaxExtraParams = 50;

/// What the rectification writer stores: the record's fields by name, the
/// padding and the grid already as int32 (grid: rows x cols x 2 values, first
/// axis outermost, x before y).
struct RectifyFlashData {
  double rot = 0.0;
  double trans_x = 0.0;
  double trans_y = 0.0;
  double scale = 0.0;
  std::vector<std::int32_t> padding;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::vector<std::int32_t> base_grid;
};

/// Where the manager finds the native reader: a data root and the platform
/// names it picks the build by ("linux"/"windows", "x86_64"/"aarch64").
struct FlashLibrarySite {
  std::filesystem::path root;
  std::string system;
  std::string machine;
};

/// The reader's files for a platform, relative to the data root: the reader
/// first, then a companion library that is only loaded (Windows).
struct FlashLibraryFiles {
  std::vector<std::filesystem::path> latest;
  std::vector<std::filesystem::path> legacy;
};

/// The library table; none for a platform without a build. Names compare
/// exactly, letter case included.
TAVIX_EXPORT std::optional<FlashLibraryFiles> flashLibraryFiles(const std::string& system,
                                                                const std::string& machine);

namespace detail {
struct FlashHandle;
}

/// Loads the native flash reader and reads and writes the sensor's flash
/// records through it. Reads return nothing when the reader reports failure;
/// errors of the binding (no library, a missing function, undecodable text)
/// reach the caller.
class TAVIX_EXPORT TavixFlashManager {
 public:
  /// Loads the latest build from PROJ_DIR() for this machine.
  /// \throws std::runtime_error naming the export when the loaded build
  ///         lacks a function the manager binds.
  TavixFlashManager();
  /// The same, from another data root or for another platform.
  explicit TavixFlashManager(FlashLibrarySite site);
  ~TavixFlashManager();
  TavixFlashManager(const TavixFlashManager&) = delete;
  TavixFlashManager& operator=(const TavixFlashManager&) = delete;

  /// Loads the latest build and binds its functions; prints
  /// "Failed to load flash reading function." when the file cannot be loaded.
  void _init_latest_flash_manager();
  /// Loads the legacy build and binds its three readers; prints
  /// "Failed to load compat flash reading function." when it cannot be loaded.
  void _init_deprecate_flash_manager();

  /// Whether the legacy build is the active one.
  bool useLegacy() const { return _use_legacy; }
  /// The file of the active build; empty when none is loaded.
  std::filesystem::path activeLibrary() const;

  /// The active build's version text.
  std::string getLibVersion();

  std::optional<FlashDict> readMarkerConfig(const DeviceNumber& device_number);
  std::optional<RectifyFlashDict> readRectifyConfig(const DeviceNumber& device_number);
  std::optional<std::string> getSensorType(const DeviceNumber& device_number);
  /// Nothing, with a RuntimeWarning saying why, for a length over
  /// kMaxExtraParams (the reader refuses such a count; it is not called).
  /// \throws std::invalid_argument for a negative length, std::out_of_range
  ///         for one that does not fit the reader's 8-bit count.
  std::optional<std::vector<double>> readExtraParams(const DeviceNumber& device_number,
                                                     std::int64_t length = 4);

  std::optional<FlashDict> readMarkerConfigSn(const SerialNumber& serial_number);
  std::optional<RectifyFlashDict> readRectifyConfigSn(const SerialNumber& serial_number);
  std::optional<std::string> getSensorTypeSn(const SerialNumber& serial_number);
  /// As readExtraParams, by serial number.
  std::optional<std::vector<double>> readExtraParamsSn(const SerialNumber& serial_number,
                                                       std::int64_t length);

  /// Reads through the legacy build's three functions, which report nothing:
  /// the result is whatever the record holds afterwards, except that a marker
  /// record left all zero counts as not read (none).
  std::optional<FlashDict> readMarkerConfigLegacy(const DeviceNumber& device_number);
  std::optional<RectifyFlashDict> readRectifyConfigLegacy(const DeviceNumber& device_number);
  std::optional<std::string> getSensorTypeLegacy(const DeviceNumber& device_number);
  /// The legacy build stores no extra parameters: always [1, 1, 1, 1]
  /// (defaults, not read from the device).
  std::optional<std::vector<double>> readExtraParamsLegacy(const DeviceNumber& device_number,
                                                           std::int64_t length = 4);

  /// By serial number through the latest build; when that gives nothing,
  /// prints "new flash read fail, fallback.", switches to the legacy build
  /// and reads by camera index. The next compatible read or write starts
  /// again from the latest build.
  std::optional<std::string> getSensorTypeCompat(const SerialNumber& serial_number,
                                                 const DeviceNumber& cam_id);
  std::optional<FlashDict> readMarkerConfigCompat(const SerialNumber& serial_number,
                                                  const DeviceNumber& cam_id);
  std::optional<RectifyFlashDict> readRectifyConfigCompat(const SerialNumber& serial_number,
                                                          const DeviceNumber& cam_id);
  std::optional<std::vector<double>> readExtraParamsCompat(const SerialNumber& serial_number,
                                                           const DeviceNumber& cam_id,
                                                           std::int64_t length);

  /// Writers, by device number, always through the latest build. Each
  /// returns whether the reader stored the record; false without a device
  /// number. The reader of this kit stores nothing, so they return false.
  /// \throws std::invalid_argument (marker) without a device number, and the
  ///         conversion errors of MarkerConfigFlash::from_dict.
  bool saveMarkerConfig(const DeviceNumber& device_number, const FlashDict& data_dict);
  /// \throws std::invalid_argument when padding has more than four values or
  ///         the grid does not hold rows x cols points.
  bool saveRectifyConfig(const DeviceNumber& device_number, const RectifyFlashData& data_dict);
  bool setSensorType(const DeviceNumber& device_number, const std::string& sensor_type);
  /// \throws std::out_of_range for more than 255 values.
  bool saveExtraParams(const DeviceNumber& device_number, const std::vector<double>& float_data);

 private:
  template <typename Body>
  auto use_latest_lib(Body&& body) -> decltype(body());
  template <typename T>
  std::optional<T> _read_with_legacy(const std::function<std::optional<T>()>& new_call,
                                     const std::function<std::optional<T>()>& legacy_call);
  void load(bool legacy);

  std::optional<FlashLibrarySite> site_;  // none: PROJ_DIR() and this machine
  std::unique_ptr<detail::FlashHandle> flash_manager;
  bool _use_legacy = false;
};

/// The process-wide flash manager, created (and its first load run) on first
/// use.
/// \throws what the construction throws; the next call tries again.
TAVIX_EXPORT TavixFlashManager& tavix_flash_manager();

/// A flash manager with the lock its users share: a sequence of reads or
/// writes for one sensor runs whole before another sensor's starts.
class TAVIX_EXPORT SharedFlash {
 public:
  /// Over the manager `get` returns, asked for at each session with the lock
  /// held (so a manager built on first use is built once; a failed build is
  /// tried again at the next session). The manager must outlive this.
  explicit SharedFlash(std::function<TavixFlashManager&()> get);
  SharedFlash(const SharedFlash&) = delete;
  SharedFlash& operator=(const SharedFlash&) = delete;

  /// The manager, with the lock held for as long as the session lives.
  class Session {
   public:
    TavixFlashManager& operator*() const { return *flash_; }
    TavixFlashManager* operator->() const { return flash_; }

   private:
    friend class SharedFlash;
    Session(std::unique_lock<std::mutex> lock, TavixFlashManager& flash)
        : lock_(std::move(lock)), flash_(&flash) {}
    std::unique_lock<std::mutex> lock_;
    TavixFlashManager* flash_;
  };

  /// Waits until no other session is open.
  /// \throws what `get` throws (the lock is released again).
  Session session();

 private:
  std::mutex mutex_;
  std::function<TavixFlashManager&()> get_;
};

/// The process-wide manager (tavix_flash_manager) with its lock.
TAVIX_EXPORT SharedFlash& sharedFlash();

}  // namespace tavixsdk::utils
