/*
 * Reads and writes the marker layout, rectify grid, sensor type and extra parameters in a sensor's
 * flash by calling a native reader library opened at run time. load() opens a build and binds its
 * functions by name, invoke() calls them, and fixed-layout records carry the data across and
 * become dictionaries on the way out. Two builds exist, and flash_manager and _use_legacy say
 * which is active. Writers and the Compat readers first return to the latest build, and the Compat
 * readers switch to the legacy one when the latest gives no value. The plain readers use whatever
 * build is active, so an earlier fallback affects them. SharedFlash puts a mutex around the one
 * process-wide manager.
 */
#include "tavixsdk/utils/flashRW.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/detail/utf8.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::utils {

namespace fs = std::filesystem;

// invoke() passes the argument types it is given straight to the native function, so every
// static_cast<long> below relies on this width.
static_assert(sizeof(long) == 8, "the reader takes device numbers as a 64-bit long");
// The native code fills these structs by address, so their layout is a binary contract: moving,
// adding or resizing a field has to fail the build here. Four 4-byte fields precede theta (4 x 4 =
// 16), and ten precede min_area (10 x 4 = 40).
static_assert(offsetof(MarkerConfigFlash, theta) == 16);
static_assert(offsetof(MarkerConfigFlash, min_area) == 40);
// Four floats take bytes 0 to 15, the four padding integers 16 to 31, then come rows and cols;
// base_grid at 40 is already aligned for an 8-byte pointer.
static_assert(offsetof(RectifyConfigFlash, padding) == 16);
static_assert(offsetof(RectifyConfigFlash, rows) == 32);
static_assert(offsetof(RectifyConfigFlash, cols) == 36);
static_assert(offsetof(RectifyConfigFlash, base_grid) == 40);

namespace detail {

// A loaded reader library. It is never unloaded: grid views handed out from
// its buffer must stay readable across every switch between builds.
struct LoadedLibrary {
  // Absolute, as loadLibrary() made it; it also names the library in error messages.
  fs::path path;
  // What dlopen returned. No destructor closes it, so dropping the last shared_ptr frees this
  // struct and leaves the library mapped.
  void* handle = nullptr;
};

// A symbol's address with its type erased. invoke() casts it back to a function type, choosing the
// return type by has_result, so a wrong flag means a call through the wrong signature.
struct BoundFunction {
  void* address = nullptr;
  bool has_result = false;  // declared with a one-byte boolean result
};

// The active build and the functions bound on it. Declarations belong to the
// handle: loading a build gives a fresh handle without any.
struct FlashHandle {
  // Null until a load succeeds; bind() and invoke() throw in that state.
  std::shared_ptr<const LoadedLibrary> library;
  // std::less<> lets invoke() look up a string_view without building a std::string for it.
  std::map<std::string, BoundFunction, std::less<>> functions;
};

}  // namespace detail

namespace {

// The native text functions get only a pointer and no size, so this must stay at least as large as
// the longest text a reader writes, its NUL included.
constexpr std::size_t kTextBufferSize = 128;

// One row of a build's function table: the exported symbol and whether its result byte may be
// read.
struct Binding {
  const char* name;
  bool has_result;
};

// Every save is declared with its result, so that a write that stores nothing
// is not taken for a stored one.
constexpr Binding kLatestTable[] = {
    {"ReadMarkerConfig", true},    {"SaveMarkerConfig", true},   {"ReadRectifyConfig", true},
    {"SaveRectifyConfig", true},   {"SetSensorType", true},      {"GetSensorType", true},
    {"SaveExtraParams", true},     {"ReadExtraParams", true},    {"GetLibVersion", false},
    {"GetSensorTypeSn", true},     {"EnableDebug", false},       {"ReadExtraParamsSn", true},
    {"ReadRectifyConfigSn", true}, {"ReadMarkerConfigSn", true}, {"SaveMarkerConfigSn", true},
    {"SaveRectifyConfigSn", true}, {"SetSensorTypeSn", true},    {"SaveExtraParamsSn", true},
};

// The legacy build reports nothing back.
constexpr Binding kLegacyTable[] = {
    {"ReadMarkerConfig", false},
    {"ReadRectifyConfig", false},
    {"GetSensorType", false},
};

// Shared by bind() and invoke(), so a missing library gives the same message at either point.
[[noreturn]] void throwNoLibrary() {
  throw std::runtime_error("No flash reading library is loaded");
}

// Looks up every function of the table in the handle's library and throws at the first one
// missing. Entries bound before that stay in the map, and a name that is already there is
// overwritten, result flag included.
void bind(detail::FlashHandle& handle, std::span<const Binding> table) {
  if (!handle.library) throwNoLibrary();
  for (const auto& binding : table) {
    // Clears an error left by an earlier dl call, so that the text read after a failed dlsym
    // belongs to this lookup.
    dlerror();
    void* address = dlsym(handle.library->handle, binding.name);
    if (address == nullptr) {
      const char* error = dlerror();
      // dlerror() may have nothing to say when a symbol exists but its address is null; the
      // message is then put together here.
      throw std::runtime_error(error != nullptr ? std::string(error)
                                                : handle.library->path.string() +
                                                      ": undefined symbol: " + binding.name);
    }
    handle.functions[binding.name] = {address, binding.has_result};
  }
}

// Calls a bound function with exactly the argument types given; the result
// is the one-byte boolean for functions declared with one, none otherwise.
template <typename... Args>
std::optional<bool> invoke(const detail::FlashHandle& handle, std::string_view name, Args... args) {
  // A manager whose load failed still exists, so the missing library shows up at the first call.
  if (!handle.library) throwNoLibrary();
  const auto it = handle.functions.find(name);
  // Reached when the active build's table lacks the function: ReadExtraParams, for example, is in
  // the latest table but not in the legacy one.
  if (it == handle.functions.end()) {
    throw std::runtime_error(std::string(name) + " is not bound in " +
                             handle.library->path.string());
  }
  if (it->second.has_result) {
    // One byte, read as a byte: a build that leaves the rest of the register
    // undefined cannot make the result anything but true or false.
    auto* fn = reinterpret_cast<std::uint8_t (*)(Args...)>(it->second.address);
    // Any nonzero byte counts as true.
    return fn(args...) != 0;
  }
  // Args is deduced from the call, and nothing compares it with the native signature. The casts at
  // the call sites (long, std::uint8_t, const char*) therefore define the binary interface;
  // dropping one changes the type passed without a compile error.
  auto* fn = reinterpret_cast<void (*)(Args...)>(it->second.address);
  fn(args...);
  // Callers of the latest build turn this into a failure with value_or(false), so a function bound
  // without a result never counts as a successful read for them.
  return std::nullopt;
}

std::shared_ptr<const detail::LoadedLibrary> loadLibrary(const fs::path& file) {
  // An absolute path: the loader's search path never decides which file runs.
  const fs::path path = fs::absolute(file);
  // RTLD_NOW resolves the library's function references here, so a missing dependency fails the
  // load and not some later call. RTLD_LOCAL keeps the symbols out of the global scope, which
  // matters because both builds export the same names, such as ReadMarkerConfig.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error(error != nullptr ? error : "cannot load " + path.string());
  }
  // Opening a path that is already loaded yields the same handle again, so switching back to a
  // build does not map a second copy of it.
  return std::make_shared<const detail::LoadedLibrary>(detail::LoadedLibrary{path, handle});
}

// Asked again at each load when the manager was built without a site of its own.
FlashLibrarySite currentSite() {
  return {PROJ_DIR(), SYSTEM(), MACHINE()};
}

// The reader's device number for a marker read: odd numbers from 121 on
// count the sensors from 0 (121 is 0, 123 is 1); every other number stays.
std::int64_t markerDeviceNumber(std::int64_t n) {
  // 125 gives (125 - 121) / 2 = 2, while 122 stays 122. The lower bound keeps smaller odd numbers
  // out: 119 would otherwise become -1.
  if (n >= 121 && (n - 121) % 2 == 0) return (n - 121) / 2;
  return n;
}

// The bytes of a caller-owned text buffer up to the first NUL (all of them
// when there is none), as UTF-8.
std::string decodeText(const std::array<char, kTextBufferSize>& buffer) {
  // std::find stops at the buffer's end when no NUL was written, so nothing past the array is
  // read.
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  std::string text(buffer.begin(), end);
  detail::checkUtf8(text);
  return text;
}

// An int array the way numpy prints it: values right-aligned to the widest,
// rows of the last axis on their own lines, a blank line between blocks.
std::string arrayText(const std::int32_t* values, std::span<const int> shape) {
  // Works in two passes: the first finds the widest value, minus sign included, and the second
  // prints. For {1, 10, 2, 3} the width is 2 and the text is "[ 1 10  2  3]".
  std::size_t total = 1;
  for (const int n : shape) total *= static_cast<std::size_t>(n);
  // Returns before any value is read, so `values` may be null for an empty shape.
  if (total == 0) return "[]";
  std::size_t width = 0;
  for (std::size_t i = 0; i < total; ++i)
    width = std::max(width, fmt::format("{}", values[i]).size());
  std::string out;
  // Position in the flat array. The recursion visits the axes in row-major order, so one running
  // index shared by all levels is enough.
  std::size_t next = 0;
  const std::size_t dims = shape.size();
  // Walk the array recursively by axis.
  std::function<void(std::size_t)> emit = [&](std::size_t axis) {
    out += '[';
    const auto n = static_cast<std::size_t>(shape[axis]);
    for (std::size_t i = 0; i < n; ++i) {
      if (axis + 1 == dims) {
        if (i > 0) out += ' ';
        out += fmt::format("{:>{}}", values[next++], width);
      } else {
        if (i > 0) {
          // With three axes, blocks of axis 0 are parted by 3 - 0 - 1 = 2 newlines, hence one
          // blank line, and 1 space; rows of axis 1 by 1 newline and 2 spaces. The spaces line the
          // next bracket up under the one before it.
          out.append(dims - axis - 1, '\n');
          out.append(axis + 1, ' ');
        }
        emit(axis + 1);
      }
    }
    out += ']';
  };
  emit(0);
  return out;
}

// Python's int() into an int32 field: truncation toward zero; a value that is
// not a number or does not fit fails instead of wrapping.
std::int32_t toInt32(const FlashNumber& value) {
  // Both kinds of number go through double, so one range check serves them. Every int32 value is
  // exact in a double; a huge int64 may be rounded, but it stays out of range.
  double whole = 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    whole = static_cast<double>(*i);
  } else {
    const double d = std::get<double>(value);
    if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    // Truncation comes before the range check, so 2147483647.9 becomes 2147483647 and fits, and
    // -3.9 becomes -3.
    whole = std::trunc(d);
  }
  if (whole < static_cast<double>(INT32_MIN) || whole > static_cast<double>(INT32_MAX)) {
    throw std::overflow_error("Python int too large to convert to C int");
  }
  return static_cast<std::int32_t>(whole);
}

// Wraps the reader's grid memory in a cv::Mat of shape cols x rows x 2 without copying it. The
// sizes come from native code, so they are checked before the view is made. The caller must have
// ruled out a null base_grid.
cv::Mat gridView(const RectifyConfigFlash& record) {
  // The product is taken in 64 bits, since two large int32 values could overflow. The sign tests
  // are separate because two negative sizes have a positive product.
  if (record.rows < 0 || record.cols < 0 ||
      std::int64_t{record.rows} * record.cols > kFlashGridCapacity) {
    throw std::out_of_range(
        fmt::format("Bad base grid size: rows {}, cols {}", record.rows, record.cols));
  }
  // cols is the outer axis and rows the second one; print_fields() has to use the same order.
  const int sizes[3] = {record.cols, record.rows, 2};
  return cv::Mat(3, sizes, CV_32S, record.base_grid);
}

// Must run before a count is cast to std::uint8_t: 256 would arrive as 0 and 257 as 1.
void checkLength(std::int64_t length) {
  if (length < 0) {
    throw std::invalid_argument(fmt::format("Array length must be >= 0, not {}", length));
  }
  // The reader takes the count as 8 bits; a larger one would come back as
  // values that were never read.
  if (length > UINT8_MAX) {
    throw std::out_of_range(fmt::format("At most 255 extra parameters, not {}", length));
  }
}

// The native readers read at most kMaxExtraParams values and answer false
// for more, which alone says nothing: such a count is refused here, with the
// reason, and the reader is not called.
bool readableExtraCount(std::int64_t length, std::string_view reader) {
  // Expects a count that has passed checkLength(), which throws for negative ones; here a count
  // that is too large only gives a warning and false.
  if (length <= kMaxExtraParams) return true;
  warn(WarningCategory::Runtime,
       fmt::format("{}: the flash reader reads at most {} extra parameters, not {}; nothing is read",
                   reader, kMaxExtraParams, length));
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// FlashDict

FlashDict::FlashDict(std::initializer_list<Entry> entries) {
  // Goes through set(), so a name given twice keeps its first position and takes the last value.
  for (const auto& [name, value] : entries) set(name, value);
}

// Replaces the value in place or appends, so entries keep the order in which their names first
// came, and to_dict() and print_fields() rely on that for their order. The search is linear, which
// suits the handful of fields a record has.
void FlashDict::set(std::string_view name, FlashNumber value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(std::string(name), value);
}

// Returns a reference to the stored value, not a copy. The exception text is the name in single
// quotes, as Python's KeyError shows it.
const FlashNumber& FlashDict::at(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return entry.second;
  }
  throw std::out_of_range("'" + std::string(name) + "'");
}

bool FlashDict::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.first == name; });
}


// ---------------------------------------------------------------------------
// Records

const std::array<FlashField, 11>& MarkerConfigFlash::fields() {
  using T = FlashFieldType;
  // The one place that ties names to types and offsets: from_dict() and to_dict() both walk it. A
  // field left out here would be neither read nor written, and the order is the order of the
  // printed fields.
  static const std::array<FlashField, 11> table = {{
      {"x0", T::Int32, offsetof(MarkerConfigFlash, x0)},
      {"y0", T::Int32, offsetof(MarkerConfigFlash, y0)},
      {"dx", T::Int32, offsetof(MarkerConfigFlash, dx)},
      {"dy", T::Int32, offsetof(MarkerConfigFlash, dy)},
      {"theta", T::Float32, offsetof(MarkerConfigFlash, theta)},
      {"ncol", T::Int32, offsetof(MarkerConfigFlash, ncol)},
      {"nrow", T::Int32, offsetof(MarkerConfigFlash, nrow)},
      {"width", T::Int32, offsetof(MarkerConfigFlash, width)},
      {"height", T::Int32, offsetof(MarkerConfigFlash, height)},
      {"lower_threshold", T::Int32, offsetof(MarkerConfigFlash, lower_threshold)},
      {"min_area", T::Int32, offsetof(MarkerConfigFlash, min_area)},
  }};
  return table;
}

// Builds a record by copying each known value to its offset. Names in `values` that are not fields
// are ignored, and fields that are not in it keep the record's default. A value that does not fit
// its integer field throws from toInt32().
MarkerConfigFlash MarkerConfigFlash::from_dict(const FlashDict& values) {
  MarkerConfigFlash record;
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  for (const auto& field : fields()) {
    if (!values.contains(field.name)) continue;
    const FlashNumber& value = values.at(field.name);
    if (field.type == FlashFieldType::Int32) {
      const std::int32_t v = toInt32(value);
      // memcpy writes through the byte offset without a cast to a typed pointer, which would break
      // the aliasing rules.
      std::memcpy(bytes + field.offset, &v, sizeof v);
    } else {
      const auto v = static_cast<float>(toDouble(value));
      std::memcpy(bytes + field.offset, &v, sizeof v);
    }
  }
  return record;
}

// The reverse of from_dict(). Both widenings are exact, which can show the float's rounding: a
// theta stored as 0.1 comes out as 0.10000000149011612.
FlashDict MarkerConfigFlash::to_dict() const {
  FlashDict dict;
  const auto* bytes = reinterpret_cast<const unsigned char*>(this);
  for (const auto& field : fields()) {
    if (field.type == FlashFieldType::Int32) {
      std::int32_t v = 0;
      std::memcpy(&v, bytes + field.offset, sizeof v);
      dict.set(field.name, std::int64_t{v});
    } else {
      float v = 0.0f;
      std::memcpy(&v, bytes + field.offset, sizeof v);
      dict.set(field.name, static_cast<double>(v));
    }
  }
  return dict;
}

void MarkerConfigFlash::print_fields() const {
  const FlashDict dict = to_dict();
  for (const auto& [name, value] : dict.entries()) {
    const std::string text = std::holds_alternative<double>(value)
                                 ? floatRepr(std::get<double>(value))
                                 : fmt::format("{}", std::get<std::int64_t>(value));
    printLine(name + ": " + text);
  }
}

// A missing grid is only printed here and gives an empty Mat, whereas to_dict() throws for it. Bad
// sizes throw from gridView() in both.
cv::Mat RectifyConfigFlash::read_base_grid() const {
  if (base_grid == nullptr) {
    printLine("Error: base_grid is NULL");
    return {};
  }
  return gridView(*this);
}

RectifyFlashDict RectifyConfigFlash::to_dict() const {
  if (base_grid == nullptr) throw std::runtime_error("NULL pointer access");
  RectifyFlashDict dict;
  dict.rot = rot;
  dict.trans_x = trans_x;
  dict.trans_y = trans_y;
  dict.scale = scale;
  dict.padding.assign(std::begin(padding), std::end(padding));
  // A view, not a copy: the record may go out of scope, but the values stay in the memory
  // base_grid points to. A caller that needs its own values has to clone it.
  dict.base_grid = gridView(*this);
  return dict;
}

void RectifyConfigFlash::print_fields() const {
  printLine("Rotation: " + floatRepr(rot));
  printLine("Translation: (" + floatRepr(trans_x) + ", " + floatRepr(trans_y) + ")");
  printLine("Scale: " + floatRepr(scale));
  printLine(fmt::format("Rows: {}, Cols: {}", rows, cols));
  const int padding_shape[1] = {4};
  printLine("padding: " + arrayText(padding, padding_shape));
  // Called before the null test because it prints the error line for a missing grid.
  const cv::Mat grid = read_base_grid();
  if (base_grid == nullptr) return;
  printLine("Base Grid Data:");
  // By now gridView() has accepted these sizes, so the product in arrayText() cannot overflow. A
  // grid with zero rows or columns prints as "[]".
  const int grid_shape[3] = {cols, rows, 2};
  printLine(arrayText(reinterpret_cast<const std::int32_t*>(grid.data), grid_shape));
}

// ---------------------------------------------------------------------------
// Library table

std::optional<FlashLibraryFiles> flashLibraryFiles(const std::string& system,
                                                   const std::string& machine) {
  // Names must match exactly, lower case included. The paths are relative to the site's root, and
  // the first of each list must be the reader, since load() keeps only that one.
  if (system == "linux" && machine == "x86_64") {
    return FlashLibraryFiles{{"lib/linux_64/TavixWrapper.so"},
                             {"lib/linux_64/TavixWrapper_legacy.so"}};
  }
  if (system == "linux" && machine == "aarch64") {
    return FlashLibraryFiles{{"lib/arm_64/TavixWrapper.so"}, {"lib/arm_64/TavixWrapper_legacy.so"}};
  }
  // The machine is not looked at for this system.
  if (system == "windows") {
    return FlashLibraryFiles{
        {"lib/win_x86/TavixWrapper.dll", "lib/win_x86/TavixCameraIndex.dll"},
        {"lib/win_x86/TavixWrapper_legacy.dll", "lib/win_x86/TavixCameraIndex.dll"}};
  }
  // load() turns this into a printed message and leaves the manager without a new library.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Manager

TavixFlashManager::TavixFlashManager() : flash_manager(std::make_unique<detail::FlashHandle>()) {
  // flash_manager already holds an empty handle here, so it can be dereferenced even if the load
  // finds nothing. A library that lacks an expected function makes the constructor throw.
  _init_latest_flash_manager();
}

TavixFlashManager::TavixFlashManager(FlashLibrarySite site)
    : site_(std::move(site)), flash_manager(std::make_unique<detail::FlashHandle>()) {
  _init_latest_flash_manager();
}

// Defined here because destroying the unique_ptr needs the complete FlashHandle, which only this
// file defines.
TavixFlashManager::~TavixFlashManager() = default;

// Makes one build the active one. Failures to find or open a library are printed and swallowed, so
// a manager can be built on a machine without a reader; failures to bind pass to the caller.
void TavixFlashManager::load(bool legacy) {
  try {
    const FlashLibrarySite site = site_ ? *site_ : currentSite();
    const auto files = flashLibraryFiles(site.system, site.machine);
    if (!files) {
      printLine("Do not support " + site.system + "-" + site.machine + " platform");
    } else {
      const auto& list = legacy ? files->legacy : files->latest;
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto library = loadLibrary(site.root / list[i]);
        // Only the reader is kept; a companion library just has to be present.
        if (i == 0) {
          // The new handle is swapped in only once its library is open, so a reader that cannot be
          // opened does not displace the current handle. It starts with an empty function map,
          // hence the binding below.
          auto handle = std::make_unique<detail::FlashHandle>();
          handle->library = std::move(library);
          flash_manager = std::move(handle);
        }
      }
    }
  } catch (const std::exception&) {
    printLine(legacy ? "Failed to load compat flash reading function."
                     : "Failed to load flash reading function.");
  }
  // Binding is outside the catch: a build without an expected function is an
  // error for the caller, not a message.
  if (legacy) {
    // Not guarded like the latest case: with no library at all, bind() throws, so a fallback that
    // has nothing to fall back on ends in an exception.
    bind(*flash_manager, kLegacyTable);
  } else if (flash_manager->library) {
    bind(*flash_manager, kLatestTable);
  }
}

void TavixFlashManager::_init_latest_flash_manager() { load(false); }

void TavixFlashManager::_init_deprecate_flash_manager() { load(true); }

fs::path TavixFlashManager::activeLibrary() const {
  // An empty path means that no library is loaded.
  return flash_manager->library ? flash_manager->library->path : fs::path();
}

std::string TavixFlashManager::getLibVersion() {
  std::array<char, kTextBufferSize> buffer{};
  // Bound only for the latest build, so this throws while the legacy one is active. The buffer
  // starts zeroed, so a reader that writes nothing gives an empty string.
  invoke(*flash_manager, "GetLibVersion", buffer.data());
  return decodeText(buffer);
}

template <typename Body>
auto TavixFlashManager::use_latest_lib(Body&& body) -> decltype(body()) {
  // A fallback lasts only until the next call that comes through here. The flag is cleared after
  // the load, so if binding throws it stays set and the next call tries again.
  if (_use_legacy) {
    _init_latest_flash_manager();
    _use_legacy = false;
  }
  return body();
}

template <typename T>
std::optional<T> TavixFlashManager::_read_with_legacy(
    const std::function<std::optional<T>()>& new_call,
    const std::function<std::optional<T>()>& legacy_call) {
  if (!_use_legacy) {
    // Only an empty result leads to the fallback; an exception from new_call passes straight
    // through. A missing serial number also gives an empty result, so the legacy build is then
    // asked by device number.
    if (auto result = new_call()) return result;
    printLine("new flash read fail, fallback.");
    _init_deprecate_flash_manager();
    // Set once the legacy functions are bound. legacy_call reads flash_manager when it runs, so it
    // sees the handle that was just put in place.
    _use_legacy = true;
  }
  return legacy_call();
}

// Readers ---------------------------------------------------------------------

std::optional<FlashDict> TavixFlashManager::readMarkerConfig(const DeviceNumber& device_number) {
  if (!device_number) return std::nullopt;
  MarkerConfigFlash record;
  // The legacy table binds this name without a result, so on that build the answer is nullopt even
  // if the record was filled.
  const auto ok = invoke(*flash_manager, "ReadMarkerConfig",
                         static_cast<long>(markerDeviceNumber(*device_number)), &record);
  if (!ok.value_or(false)) return std::nullopt;
  return record.to_dict();
}

std::optional<RectifyFlashDict> TavixFlashManager::readRectifyConfig(
    const DeviceNumber& device_number) {
  if (!device_number) return std::nullopt;
  RectifyConfigFlash record;
  const auto ok =
      invoke(*flash_manager, "ReadRectifyConfig", static_cast<long>(*device_number), &record);
  if (!ok.value_or(false)) return std::nullopt;
  // Throws if the reader reported success but left base_grid null.
  return record.to_dict();
}

std::optional<std::string> TavixFlashManager::getSensorType(const DeviceNumber& device_number) {
  if (!device_number) return std::nullopt;
  std::array<char, kTextBufferSize> buffer{};
  const auto ok =
      invoke(*flash_manager, "GetSensorType", static_cast<long>(*device_number), buffer.data());
  if (!ok.value_or(false)) return std::nullopt;
  return decodeText(buffer);
}

std::optional<std::vector<double>> TavixFlashManager::readExtraParams(
    const DeviceNumber& device_number, std::int64_t length) {
  if (!device_number) return std::nullopt;
  // The order matters: counts that cannot be passed at all throw, and those that the reader would
  // refuse give a warning and nullopt.
  checkLength(length);
  if (!readableExtraCount(length, "readExtraParams")) return std::nullopt;
  // The reader writes 32-bit floats into this buffer, which therefore has exactly `length`
  // elements. A length of 0 with a successful read gives an empty vector, not nullopt.
  std::vector<float> values(static_cast<std::size_t>(length), 0.0f);
  const auto ok = invoke(*flash_manager, "ReadExtraParams", static_cast<long>(*device_number),
                         values.data(), static_cast<std::uint8_t>(length));
  if (!ok.value_or(false)) return std::nullopt;
  return std::vector<double>(values.begin(), values.end());
}

std::optional<FlashDict> TavixFlashManager::readMarkerConfigSn(const SerialNumber& serial_number) {
  if (!serial_number) return std::nullopt;
  MarkerConfigFlash record;
  const auto ok = invoke(*flash_manager, "ReadMarkerConfigSn", serial_number->c_str(), &record);
  if (!ok.value_or(false)) return std::nullopt;
  return record.to_dict();
}

std::optional<RectifyFlashDict> TavixFlashManager::readRectifyConfigSn(
    const SerialNumber& serial_number) {
  if (!serial_number) return std::nullopt;
  RectifyConfigFlash record;
  const auto ok = invoke(*flash_manager, "ReadRectifyConfigSn", serial_number->c_str(), &record);
  if (!ok.value_or(false)) return std::nullopt;
  return record.to_dict();
}

std::optional<std::string> TavixFlashManager::getSensorTypeSn(const SerialNumber& serial_number) {
  if (!serial_number) return std::nullopt;
  std::array<char, kTextBufferSize> buffer{};
  const auto ok = invoke(*flash_manager, "GetSensorTypeSn", serial_number->c_str(), buffer.data());
  if (!ok.value_or(false)) return std::nullopt;
  return decodeText(buffer);
}

std::optional<std::vector<double>> TavixFlashManager::readExtraParamsSn(
    const SerialNumber& serial_number, std::int64_t length) {
  if (!serial_number) return std::nullopt;
  checkLength(length);
  if (!readableExtraCount(length, "readExtraParamsSn")) return std::nullopt;
  std::vector<float> values(static_cast<std::size_t>(length), 0.0f);
  const auto ok = invoke(*flash_manager, "ReadExtraParamsSn", serial_number->c_str(), values.data(),
                         static_cast<std::uint8_t>(length));
  if (!ok.value_or(false)) return std::nullopt;
  return std::vector<double>(values.begin(), values.end());
}

// Legacy readers --------------------------------------------------------------

std::optional<FlashDict> TavixFlashManager::readMarkerConfigLegacy(
    const DeviceNumber& device_number) {
  if (!device_number) return std::nullopt;
  MarkerConfigFlash record;
  invoke(*flash_manager, "ReadMarkerConfig", static_cast<long>(markerDeviceNumber(*device_number)),
         &record);
  // The legacy build cannot report a failed read. A record it left as it was
  // (all zero: no grid, no image size) is no marker layout, and must not be
  // taken for one.
  if (record.to_dict() == MarkerConfigFlash{}.to_dict()) return std::nullopt;
  return record.to_dict();
}

std::optional<RectifyFlashDict> TavixFlashManager::readRectifyConfigLegacy(
    const DeviceNumber& device_number) {
  if (!device_number) return std::nullopt;
  RectifyConfigFlash record;
  invoke(*flash_manager, "ReadRectifyConfig", static_cast<long>(*device_number), &record);
  // With no result to check, a record whose base_grid is still null makes to_dict() throw, so a
  // failed read shows as an exception and not as nullopt.
  return record.to_dict();
}

std::optional<std::string> TavixFlashManager::getSensorTypeLegacy(
    const DeviceNumber& device_number) {
  if (!device_number) return std::nullopt;
  std::array<char, kTextBufferSize> buffer{};
  invoke(*flash_manager, "GetSensorType", static_cast<long>(*device_number), buffer.data());
  // A call that wrote nothing gives an empty string here, not nullopt.
  return decodeText(buffer);
}

std::optional<std::vector<double>> TavixFlashManager::readExtraParamsLegacy(
    const DeviceNumber& device_number, std::int64_t /*length*/) {
  if (!device_number) return std::nullopt;
  // No library call: the legacy table has no function for these. The caller gets four ones
  // whatever length it asked for.
  return std::vector<double>{1.0, 1.0, 1.0, 1.0};
}

// Compatible readers ----------------------------------------------------------

std::optional<std::string> TavixFlashManager::getSensorTypeCompat(const SerialNumber& serial_number,
                                                                  const DeviceNumber& cam_id) {
  return use_latest_lib([&] {
    return _read_with_legacy<std::string>([&] { return getSensorTypeSn(serial_number); },
                                          [&] { return getSensorTypeLegacy(cam_id); });
  });
}

std::optional<FlashDict> TavixFlashManager::readMarkerConfigCompat(
    const SerialNumber& serial_number, const DeviceNumber& cam_id) {
  return use_latest_lib([&] {
    return _read_with_legacy<FlashDict>([&] { return readMarkerConfigSn(serial_number); },
                                        [&] { return readMarkerConfigLegacy(cam_id); });
  });
}

std::optional<RectifyFlashDict> TavixFlashManager::readRectifyConfigCompat(
    const SerialNumber& serial_number, const DeviceNumber& cam_id) {
  return use_latest_lib([&] {
    return _read_with_legacy<RectifyFlashDict>([&] { return readRectifyConfigSn(serial_number); },
                                               [&] { return readRectifyConfigLegacy(cam_id); });
  });
}

std::optional<std::vector<double>> TavixFlashManager::readExtraParamsCompat(
    const SerialNumber& serial_number, const DeviceNumber& cam_id, std::int64_t length) {
  return use_latest_lib([&] {
    return _read_with_legacy<std::vector<double>>(
        [&] { return readExtraParamsSn(serial_number, length); },
        [&] { return readExtraParamsLegacy(cam_id, length); });
  });
}

// Writers ---------------------------------------------------------------------

bool TavixFlashManager::saveMarkerConfig(const DeviceNumber& device_number,
                                         const FlashDict& data_dict) {
  return use_latest_lib([&] {
    // Converted before the device number is looked at, so a value that does not fit is reported
    // first. Unlike the other writers, this one throws for a missing device number.
    MarkerConfigFlash record = MarkerConfigFlash::from_dict(data_dict);
    if (!device_number) throw std::invalid_argument("saveMarkerConfig needs a device number");
    return invoke(*flash_manager, "SaveMarkerConfig", static_cast<long>(*device_number), &record)
        .value_or(false);
  });
}

bool TavixFlashManager::saveRectifyConfig(const DeviceNumber& device_number,
                                          const RectifyFlashData& data_dict) {
  return use_latest_lib([&] {
    if (!device_number) return false;
    if (data_dict.padding.size() > 4) {
      throw std::invalid_argument(
          fmt::format("padding holds {} values, the record four", data_dict.padding.size()));
    }
    // The signs are tested first because a negative size cast to std::size_t becomes huge. Each
    // point takes two values: 3 rows by 4 columns need 2 x 3 x 4 = 24.
    if (data_dict.rows < 0 || data_dict.cols < 0 ||
        data_dict.base_grid.size() != 2 * static_cast<std::size_t>(data_dict.rows) *
                                          static_cast<std::size_t>(data_dict.cols)) {
      throw std::invalid_argument(fmt::format(
          "base_grid holds {} values, rows {} x cols {} points need {}", data_dict.base_grid.size(),
          data_dict.rows, data_dict.cols, 2 * std::int64_t{data_dict.rows} * data_dict.cols));
    }
    // The record needs a pointer to mutable data and the input is const, hence the copy. It has to
    // live until the native call returns, as the record only points to it.
    std::vector<std::int32_t> grid = data_dict.base_grid;
    RectifyConfigFlash record;
    record.rot = static_cast<float>(data_dict.rot);
    record.trans_x = static_cast<float>(data_dict.trans_x);
    record.trans_y = static_cast<float>(data_dict.trans_y);
    record.scale = static_cast<float>(data_dict.scale);
    // Fewer than four values are allowed; the remaining ones keep the record's default. The size
    // check above stops a longer list from writing past the array.
    std::copy(data_dict.padding.begin(), data_dict.padding.end(), record.padding);
    record.rows = data_dict.rows;
    record.cols = data_dict.cols;
    record.base_grid = grid.empty() ? nullptr : grid.data();
    return invoke(*flash_manager, "SaveRectifyConfig", static_cast<long>(*device_number), &record)
        .value_or(false);
  });
}

bool TavixFlashManager::setSensorType(const DeviceNumber& device_number,
                                      const std::string& sensor_type) {
  return use_latest_lib([&] {
    if (!device_number) return false;
    return invoke(*flash_manager, "SetSensorType", static_cast<long>(*device_number),
                  sensor_type.c_str())
        .value_or(false);
  });
}

bool TavixFlashManager::saveExtraParams(const DeviceNumber& device_number,
                                        const std::vector<double>& float_data) {
  return use_latest_lib([&] {
    if (!device_number) return false;
    // Bounds the size before it is narrowed to 8 bits in the call below.
    checkLength(static_cast<std::int64_t>(float_data.size()));
    // Narrowed to the 32-bit floats the library takes, so a value read back may differ from the
    // double given here.
    std::vector<float> values(float_data.begin(), float_data.end());
    return invoke(*flash_manager, "SaveExtraParams", static_cast<long>(*device_number),
                  values.data(), static_cast<std::uint8_t>(values.size()))
        .value_or(false);
  });
}

TavixFlashManager& tavix_flash_manager() {
  // Built on the first call, which is when the library is loaded; the language makes that
  // initialisation thread-safe. If the constructor throws, the next call tries again. Calls on the
  // manager itself take no lock, so threads that share it go through sharedFlash().
  static TavixFlashManager manager;
  return manager;
}

SharedFlash::SharedFlash(std::function<TavixFlashManager&()> get) : get_(std::move(get)) {}

SharedFlash::Session SharedFlash::session() {
  // Locked before get_() runs, so the first construction of the manager is also serialised. The
  // lock then moves into the Session; if get_() throws, it is released on the way out.
  std::unique_lock lock(mutex_);
  TavixFlashManager& flash = get_();
  return Session(std::move(lock), flash);
}

SharedFlash& sharedFlash() {
  // The lambda puts off creating the manager until the first session(), so calling sharedFlash()
  // alone loads no library.
  static SharedFlash shared([]() -> TavixFlashManager& { return tavix_flash_manager(); });
  return shared;
}

}  // namespace tavixsdk::utils
