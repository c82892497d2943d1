#pragma once

#include <filesystem>
#include <string>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Where Linux boards publish their device-tree compatible text.
inline constexpr const char kDeviceTreeCompatible[] = "/sys/firmware/devicetree/base/compatible";

/// Which kind of board the kit runs on: "rk3588", "rdk", "rk3576", "jetson"
/// or "x86" (every machine without a device tree, and every board that
/// matches none of the others). Reads the file anew on every call.
/// \throws std::runtime_error when the file exists but cannot be read.
TAVIX_EXPORT std::string detectMachineType(
    const std::filesystem::path& compatible_path = kDeviceTreeCompatible);

}  // namespace tavixsdk::utils
