#pragma once

// The seams of the DDS interface set-up: where the interface list, the
// settings, the file system, the environment and the participant check come
// from. Tests replace them to reach every path without touching a real
// network card or the test process's environment.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/relayon/ip_tool.h"

namespace tavixsdk::relayon::detail {

struct DdsSetupSeams {
  /// get_net_infos().
  std::function<std::vector<NetInfo>()> net_infos;
  /// The `dds_interfaces` setting ("auto" when unset).
  std::function<std::string()> mode;
  /// CYCLONEDDS_CONFIG().
  std::function<std::filesystem::path()> config_path;
  /// utils::writeFileAtomic.
  std::function<void(const std::filesystem::path&, std::string_view)> write_file;
  /// The directory of the permission fallback's file.
  std::function<std::filesystem::path()> temp_dir;
  /// setenv / unsetenv of CYCLONEDDS_URI.
  std::function<void(const std::string&)> set_uri;
  std::function<void()> unset_uri;
  /// Creates and deletes one participant with the library's defaults;
  /// throws when it cannot be created.
  std::function<void()> check_participant;

  /// The real ones.
  static DdsSetupSeams system();
};

void setupMultiNetInterface(const std::vector<std::string>& nic_list, const DdsSetupSeams& seams);

/// Whether a `dds_interfaces` value asks for the loopback override: true for
/// "loopback", false for "auto" or empty.
/// \throws std::invalid_argument for any other value (a typo must not let
/// DDS onto a real card).
bool isLoopbackMode(const std::string& mode);

/// isLoopbackMode of the kit setting `dds_interfaces` ("auto" when unset).
bool loopbackOverride();

/// The real participant check.
void checkDdsParticipant();

}  // namespace tavixsdk::relayon::detail
