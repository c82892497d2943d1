#pragma once

// Turning a caller's calibration path and a serial number into the file to
// read. A serial number comes from a USB device or a caller, so it names a
// file only as one plain path component.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::tavixInterface::detail {

/// Letters, digits, "-", "_" and "." only, not empty, not "." or "..".
bool isSafePathComponent(std::string_view name);

/// An existing file as it is; in an existing directory the entry named by
/// the serial number, when the serial number is a safe component and the
/// entry exists; otherwise nothing. None stands for the working directory.
std::optional<std::filesystem::path> resolveCalibrationPath(
    const std::optional<std::filesystem::path>& config_path,
    const std::optional<std::string>& serial_number);

/// Whether the file's suffix (from the last dot of its name, when that dot
/// is neither the first nor the last character) is exactly ".yaml".
bool hasYamlSuffix(const std::filesystem::path& path);

}  // namespace tavixsdk::tavixInterface::detail
