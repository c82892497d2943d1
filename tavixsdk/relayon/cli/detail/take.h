#pragma once

// Taking built-in samples through a read condition, loans returned on every
// path.

#include <dds/dds.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tavixsdk/relayon/detail/dds.h"

namespace tavixsdk::relayon::cli::detail {

/// Takes at most `max` (≤ 32) valid samples through `condition` and shows
/// each to `visit` in the order DDS returned them. Returns how many samples
/// were taken.
/// \throws relayon::detail::DdsError when the take fails.
template <typename Sample, typename F>
int takeSamples(dds_entity_t condition, std::uint32_t max, F&& visit) {
  std::array<void*, 32> samples{};
  std::array<dds_sample_info_t, 32> infos{};
  const dds_return_t n = relayon::detail::checkDds(
      dds_take(condition, samples.data(), infos.data(), max, max),
      "Occurred when taking built-in samples");
  struct Loan {
    dds_entity_t c;
    void** s;
    int n;
    ~Loan() {
      if (n > 0) dds_return_loan(c, s, n);
    }
  } loan{condition, samples.data(), n};
  for (int i = 0; i < n; ++i) {
    if (infos[i].valid_data) visit(*static_cast<const Sample*>(samples[i]));
  }
  return n;
}

/// The text of a QoS property, or nullopt when absent (or no QoS).
std::optional<std::string> qosProperty(const dds_qos_t* qos, const char* name);

/// The entity name of a QoS, or nullopt.
std::optional<std::string> qosEntityName(const dds_qos_t* qos);

/// The first entry of a "__NetworkAddresses" value (entries split at ",")
/// that is not a multicast one (holds no "239.255"), or nullopt.
std::optional<std::string> firstUnicastEntry(const std::string& addresses);

/// The USER_DATA bytes of a QoS, or nullopt when it holds no such policy.
std::optional<std::string> qosUserData(const dds_qos_t* qos);

}  // namespace tavixsdk::relayon::cli::detail
