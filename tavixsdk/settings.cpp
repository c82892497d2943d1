/*
 * Locates the kit's data directory, describes the machine, parses truth words, reads settings and
 * loads the kit's layer libraries on demand. The directory getters derive from PROJ_DIR, which
 * takes TAVIX_ROOT or else looks near the binary that dladdr reports; layerLibrary starts from
 * that same binary. The data root, the system names and the CUDA probe are kept in function-local
 * statics, so later changes to the environment do not alter them. kitSetting, by contrast, asks
 * the environment on each call before it turns to the file text, which is kept after the first
 * successful read.
 */
#include "tavixsdk/settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavixsdk {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The file that holds this code: libtavixsdk.so, or an executable that links
// the packages statically (tests).
fs::path binaryHoldingKit() {
  Dl_info info{};
  // dladdr maps this function's own address back to the loaded object containing it, so the result
  // follows the code wherever it is linked.
  if (dladdr(reinterpret_cast<const void*>(&binaryHoldingKit), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec) {
    // dli_fname of the main program can be a bare name; /proc knows the path.
    file = fs::canonical("/proc/self/exe", ec);
    if (ec) return {};
  }
  return file;
}

fs::path findDataRoot() {
  if (const char* env = std::getenv("TAVIX_ROOT"); env != nullptr && *env != '\0') {
    std::error_code ec;
    fs::path root = fs::canonical(env, ec);
    // A TAVIX_ROOT that is set but wrong ends the search with an error; falling back to the
    // binary's surroundings would hide the mistake.
    if (ec || !fs::is_directory(root)) {
      throw std::runtime_error(std::string("TAVIX_ROOT is not a directory: ") + env);
    }
    return root;
  }
  const fs::path binary = binaryHoldingKit();
  if (!binary.empty()) {
    std::error_code ec;
    // canonical resolves links and the "..", and reports an error if the path does not exist. A
    // library in /opt/kit/lib leads to /opt/kit/share/tavixsdk.
    fs::path root = fs::canonical(binary.parent_path() / ".." / "share" / "tavixsdk", ec);
    if (!ec && fs::is_directory(root)) return root;
  }
  throw std::runtime_error(
      "Cannot find the tavixsdk data directory (share/tavixsdk beside the library); "
      "set TAVIX_ROOT to it");
}

std::string envNameFor(std::string_view key) {
  std::string name = "TAVIX_";
  // toupper needs a value in unsigned char range, hence the inner cast. A key "abc" is looked up
  // as TAVIX_ABC.
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool probeCuda() {
  // The driver library is a system library; the loader's search path is its
  // normal home. Nothing of it is linked, so the kit runs without it.
  void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  using InitFn = int (*)(unsigned int);
  using CountFn = int (*)(int*);
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "cuInit"));
  auto count = reinterpret_cast<CountFn>(dlsym(lib, "cuDeviceGetCount"));
  int devices = 0;
  // The order matters: the null tests come before the calls, and devices are counted only after
  // cuInit has returned 0. A driver that reports no device counts as unavailable.
  const bool usable = init != nullptr && count != nullptr && init(0) == 0 &&
                      count(&devices) == 0 && devices > 0;
  // The driver stays loaded: unloading CUDA's driver after cuInit is unsafe.
  return usable;
}

}  // namespace

const fs::path& PROJ_DIR() {
  // Concurrent first calls run the search once. If it throws, the static stays uninitialised and
  // the next call searches again.
  static const fs::path root = findDataRoot();
  return root;
}

const fs::path& ORVO_DIR() {
  static const fs::path dir = PROJ_DIR() / "orvo";
  return dir;
}

const fs::path& BASE_DIR() {
  static const fs::path dir = PROJ_DIR() / "vistane";
  return dir;
}

const std::string& SYSTEM() {
  static const std::string system = [] {
    utsname name{};
    if (uname(&name) != 0) return std::string();
    // Lower case, as the kit's platform tables name systems ("linux").
    return lower(name.sysname);
  }();
  return system;
}

const std::string& MACHINE() {
  static const std::string machine = [] {
    utsname name{};
    if (uname(&name) != 0) return std::string();
    return std::string(name.machine);
  }();
  return machine;
}

std::filesystem::path LIB_DIR() {
  const std::string& machine = MACHINE();
  // Both spellings of 64-bit ARM select arm_64; any other name, including the empty one left by a
  // failed uname, selects linux_64.
  return PROJ_DIR() / "lib" / (machine == "aarch64" || machine == "arm64" ? "arm_64" : "linux_64");
}

bool CUDA_AVAILABLE() {
  static const bool available = probeCuda();
  return available;
}

bool strtobool(std::string_view word) {
  // Case is ignored but blanks are not: "YES" is true, while " yes" throws.
  const std::string w = lower(word);
  if (w == "y" || w == "yes" || w == "t" || w == "true" || w == "on" || w == "1") return true;
  if (w == "n" || w == "no" || w == "f" || w == "false" || w == "off" || w == "0") return false;
  throw std::invalid_argument("invalid truth value '" + std::string(word) + "'");
}

void setEnvironmentVariable(const std::string& name, const std::string& value) {
  // The final 1 makes setenv replace an existing value.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot set the environment variable '" + name + "'");
  }
}

bool getEnvBool(const std::string& name, bool default_value) {
  const char* value = std::getenv(name.c_str());
  // An empty variable counts as unset here, whereas kitSetting takes it as the value.
  if (value == nullptr || *value == '\0') return default_value;
  try {
    return strtobool(value);
  } catch (const std::invalid_argument&) {
    // An unrecognised word such as "maybe" gives the default instead of an error.
    return default_value;
  }
}

namespace detail {

std::string readSettingsFile(const fs::path& path) {
  const auto fail = [&](int error) {
    throw std::runtime_error("Cannot read the kit settings file " + path.string() + ": " +
                             std::strerror(error));
  };
  // O_NONBLOCK: a pipe put in the file's place is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // No file: every setting must come from the environment.
    if (errno == ENOENT) return {};
    fail(errno);
  }
  std::string text;
  // Errors are stored, not thrown on the spot, so that the descriptor is closed first and close
  // cannot overwrite the errno being reported.
  int error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before it delivered data, so it is repeated; a result of 0
      // is the end of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (error != 0) fail(error);
  // The shipped file always holds settings: an empty one was cut short.
  if (text.empty()) throw std::runtime_error("The kit settings file " + path.string() + " is empty");
  return text;
}

// The scan continues after a match, so the last of several equal keys wins, and a malformed line
// throws wherever it stands.
std::string lookupSetting(std::string_view file_text, std::string_view key, bool* found,
                          std::string_view source) {
  *found = false;
  std::string value;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos <= file_text.size()) {
    // Without a final newline find returns npos, which min turns into the text's size. For "a=1"
    // end is 3 and pos becomes 4, which ends the loop.
    const std::size_t end = std::min(file_text.find('\n', pos), file_text.size());
    const std::string_view line = trim(file_text.substr(pos, end - pos));
    ++line_no;
    pos = end + 1;
    // Only a leading '#' marks a comment; after a value it is part of that value.
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so "k = a=b" yields "a=b".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw std::runtime_error(std::string(source) + " line " + std::to_string(line_no) +
                               ": expected 'key = value'");
    }
    if (trim(line.substr(0, eq)) == key) {
      value = std::string(trim(line.substr(eq + 1)));
      *found = true;
    }
  }
  return value;
}

fs::path layerLibrary(std::string_view layer) {
  const fs::path core = binaryHoldingKit();
  // An executable containing the core has no sibling layers to offer. The empty path tells
  // loadLayer to throw and layerPresent to return false.
  if (!core.filename().string().starts_with("libtavixsdk.so")) return {};
  return core.parent_path() / ("libtavixsdk_" + std::string(layer) + ".so." TAVIX_SOVERSION);
}

void loadLayer(std::string_view layer, std::string_view needed_for) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> loaded;  // guarded by mutex
  // Held across dlopen so that threads asking for one layer load it once. The mutex is not
  // recursive: initialisers run by that dlopen must not call loadLayer on this thread.
  std::scoped_lock lock(mutex);
  if (loaded.contains(layer)) return;
  const fs::path file = layerLibrary(layer);
  const auto failure = [&](const std::string& library, std::string_view reason) {
    return std::runtime_error(needed_for.empty()
                                  ? library + " cannot be loaded: " + std::string(reason)
                                  : std::string(needed_for) + " needs " + library +
                                        ", which cannot be loaded: " + std::string(reason));
  };
  if (file.empty()) {
    throw failure("libtavixsdk_" + std::string(layer) + ".so",
                  "this program holds the kit's core itself (its static archives)");
  }
  // By absolute path: the file beside this core, never another on the
  // loader's search path. Kept loaded: what it registered lives as long.
  if (dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* reason = dlerror();
    throw failure(file.string(), reason != nullptr ? reason : "unknown error");
  }
  // Recorded only after success, so a layer that failed to load is tried again on the next
  // request.
  loaded.emplace(layer);
}

bool layerPresent(std::string_view layer) {
  const fs::path file = layerLibrary(layer);
  std::error_code ec;
  // With the error_code overload, a file system failure reads as "not present" instead of
  // throwing.
  return !file.empty() && fs::exists(file, ec);
}

}  // namespace detail

std::string kitSetting(std::string_view key) {
  // Only null is tested: a variable set to nothing overrides the file with an empty value, and a
  // key the file lacks can still be supplied this way.
  if (const char* env = std::getenv(envNameFor(key).c_str()); env != nullptr) return env;
  static const fs::path path = PROJ_DIR() / "kit_settings.conf";
  static std::once_flag once;
  static std::string text;
  // A failed read is not remembered: the next call tries again.
  std::call_once(once, [] { text = detail::readSettingsFile(path); });
  bool found = false;
  // No lock is needed: text is not written again once call_once has succeeded.
  std::string value = detail::lookupSetting(text, key, &found, path.string());
  // The flag separates "key =", a valid empty value, from a key that is absent.
  if (!found) throw std::out_of_range("Unknown kit setting: " + std::string(key));
  return value;
}

}  // namespace tavixsdk
