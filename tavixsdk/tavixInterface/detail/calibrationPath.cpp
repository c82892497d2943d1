/*
 * Probes the disk for the calibration entry and reports a failed probe as "nothing found"; the
 * serial number is vetted before it is joined to the directory.
 */
#include "tavixsdk/tavixInterface/detail/calibrationPath.h"

#include <algorithm>
#include <system_error>

namespace tavixsdk::tavixInterface::detail {

namespace fs = std::filesystem;

bool isSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Explicit ranges keep the result independent of the locale, unlike std::isalnum.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::optional<fs::path> resolveCalibrationPath(const std::optional<fs::path>& config_path,
                                               const std::optional<std::string>& serial_number) {
  const fs::path path = config_path.value_or(fs::path("."));
  // Passed so the probes don't throw; its value is never read, since a probe that fails returns
  // false.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  // Without this check, an absolute serial number would replace `path` in the join below.
  if (!serial_number || !isSafePathComponent(*serial_number)) return std::nullopt;
  fs::path candidate = path / *serial_number;
  // Anything under that name counts, a directory too: reading it then fails
  // and says so.
  if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

bool hasYamlSuffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "cam.yaml" has its dot at 3 and goes on; ".yaml" has it at 0 and fails.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  return name.compare(dot, std::string::npos, ".yaml") == 0;
}

}  // namespace tavixsdk::tavixInterface::detail
