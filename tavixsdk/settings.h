#pragma once

// Package settings: where the kit's data files lie, what it runs on, and the
// kit settings file (passwords and other values that must not live in code).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk {

/// The kit's data root, the directory of the top package: configuration,
/// model, asset and library files lie relative to it. Found once: the
/// environment variable TAVIX_ROOT when set, else "../share/tavixsdk" beside
/// the binary that holds the kit (library or executable), symbolic links
/// resolved.
/// \throws std::runtime_error when neither names an existing directory.
TAVIX_EXPORT const std::filesystem::path& PROJ_DIR();

/// The sensor package's directory, PROJ_DIR() / "orvo".
TAVIX_EXPORT const std::filesystem::path& ORVO_DIR();

/// The 3D toolkit's directory (its resources lie in "resources/"),
/// PROJ_DIR() / "vistane".
TAVIX_EXPORT const std::filesystem::path& BASE_DIR();

/// Operating system name in lower case, as the kit's platform tables name
/// it: "linux", "windows", "darwin".
TAVIX_EXPORT const std::string& SYSTEM();

/// Processor architecture as uname reports it ("x86_64", "aarch64").
TAVIX_EXPORT const std::string& MACHINE();

/// Where the kit's native libraries and helper programs lie:
/// PROJ_DIR() / "lib" / "linux_64" ("arm_64" on 64-bit Arm).
TAVIX_EXPORT std::filesystem::path LIB_DIR();

/// Whether a CUDA driver with at least one device is usable. Probed once.
TAVIX_EXPORT bool CUDA_AVAILABLE();

/// Reads a yes/no word the way the kit's environment flags are written: y,
/// yes, t, true, on, 1 are true; n, no, f, false, off, 0 are false; letter
/// case does not count.
/// \throws std::invalid_argument "invalid truth value '<word>'" otherwise.
TAVIX_EXPORT bool strtobool(std::string_view word);

/// Reads the environment variable `name` as a yes/no word. Unset, empty or
/// not a yes/no word: `default_value`.
TAVIX_EXPORT bool getEnvBool(const std::string& name, bool default_value = false);

/// Sets the environment variable `name` to `value` for this process and the
/// processes it starts. Call it before other threads run that read the
/// environment (the C library's environment has no lock).
/// \throws std::system_error when the variable cannot be set (an empty name
/// or one holding '=').
TAVIX_EXPORT void setEnvironmentVariable(const std::string& name, const std::string& value);

/// A value of the kit settings file (PROJ_DIR()/"kit_settings.conf"), or of
/// the environment variable TAVIX_<KEY> (key upper-cased), which wins.
/// Values are secrets as far as the kit knows: never print them.
/// \throws std::out_of_range "Unknown kit setting: <key>" when neither has it.
TAVIX_EXPORT std::string kitSetting(std::string_view key);

namespace detail {
/// The text of the settings file at `path`; empty when there is none.
/// \throws std::runtime_error naming the file when it exists but cannot be
/// read, is not a regular file, or is empty.
std::string readSettingsFile(const std::filesystem::path& path);
/// Parses the text of a settings file: "key = value" lines, '#' comments,
/// blank lines ignored, the last of duplicate keys wins. Exposed for tests.
/// \throws std::runtime_error "<source> line <n>: expected 'key = value'"
/// for a line without '='.
std::string lookupSetting(std::string_view file_text, std::string_view key, bool* found,
                          std::string_view source = "kit_settings.conf");

/// The file of the kit's layer library `layer` ("relayon", "video"):
/// libtavixsdk_<layer>.so.<major> beside the kit's core library. Empty in a
/// program that holds the core itself (one linking the kit's static
/// archives): a layer loaded there would bring a second core with it.
std::filesystem::path layerLibrary(std::string_view layer);

/// Loads the layer library `layer` for the life of the process, once; a
/// layer the program linked is the one already loaded. A layer registers what
/// it lends the core as it loads, so the caller looks its registration up
/// again afterwards. Safe to call from several threads.
/// \throws std::runtime_error "<needed_for> needs <file>, which cannot be
/// loaded: <reason>" ("<file> cannot be loaded: <reason>" without
/// `needed_for`); in a program that holds the core itself, the file is
/// "libtavixsdk_<layer>.so" and the reason says so.
void loadLayer(std::string_view layer, std::string_view needed_for = {});

/// Whether the layer library `layer` lies beside the kit's core library (so
/// loadLayer can try it): false in a program that holds the core itself.
bool layerPresent(std::string_view layer);

/// What `lookup` finds of the `what` that the layer `layer` registers
/// (anything that tests false when nothing is): looked up, and again after
/// loading the layer when nothing was there yet.
/// \throws loadLayer's errors (needed for "The <what>"), and
/// std::runtime_error "<file> registered no <what>" when the loaded layer
/// did not register it.
template <typename Lookup>
auto fromLayer(std::string_view layer, std::string_view what, Lookup lookup) -> decltype(lookup()) {
  if (auto found = lookup()) return found;
  loadLayer(layer, "The " + std::string(what));
  if (auto found = lookup()) return found;
  throw std::runtime_error(layerLibrary(layer).string() + " registered no " + std::string(what));
}

}  // namespace detail

}  // namespace tavixsdk
