#pragma once

// Taking built-in samples through a read condition, loans returned on every
// path.

#include <dds/dds.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/relayon/detail/dds.h"

namespace tavixsdk::relayon::cli::detail {

/// Samples lent by a take or read, returned when it goes.
struct Loan {
  dds_entity_t condition;
  void** samples;
  int count;
  ~Loan() {
    if (count > 0) dds_return_loan(condition, samples, count);
  }
};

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
  const Loan loan{condition, samples.data(), n};
  for (int i = 0; i < n; ++i) {
    if (infos[i].valid_data) visit(*static_cast<const Sample*>(samples[i]));
  }
  return n;
}

/// Reads (without taking) every valid publication or subscription sample
/// that `condition` admits, `batch` more each round until DDS returns fewer
/// than asked, and shows them to `visit` until it returns true. Returns
/// whether it did. The samples are copied into buffers of our own: Cyclone
/// cannot grow a built-in reader's loan.
/// \throws relayon::detail::DdsError when the read fails.
template <typename F>
bool readEndpointsUntil(dds_entity_t condition, std::uint32_t batch, F&& visit) {
  for (std::uint32_t max = batch;; max += batch) {
    // Each sample is Cyclone's to fill and to free, the sample included.
    std::vector<void*> samples(max);
    struct Samples {
      std::vector<void*>& s;
      ~Samples() {
        for (void* e : s) {
          if (e) dds_builtintopic_free_endpoint(static_cast<dds_builtintopic_endpoint_t*>(e));
        }
      }
    } const owned{samples};
    for (auto& sample : samples) sample = dds_alloc(sizeof(dds_builtintopic_endpoint_t));
    std::vector<dds_sample_info_t> infos(max);
    const dds_return_t n = relayon::detail::checkDds(
        dds_read(condition, samples.data(), infos.data(), max, max),
        "Occurred when reading built-in samples");
    // A later round returns these again: stop at the first match only.
    for (int i = 0; i < n; ++i) {
      if (infos[i].valid_data &&
          visit(*static_cast<const dds_builtintopic_endpoint_t*>(samples[static_cast<std::size_t>(i)]))) {
        return true;
      }
    }
    if (static_cast<std::uint32_t>(n) < max) return false;
  }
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
