#include "tavixsdk/relayon/cli/publisher_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tavixsdk/relayon/cli/detail/builtin.h"
#include "tavixsdk/relayon/cli/detail/take.h"
#include "tavixsdk/relayon/cli/wildcard.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::relayon::cli {

namespace detail {

using relayon::detail::Entity;

BuiltinReader get_builtin_reader(dds_entity_t participant, BuiltinTopic topic,
                                 uint32_t sample_state) {
  dds_entity_t builtin = DDS_BUILTIN_TOPIC_DCPSPARTICIPANT;
  switch (topic) {
    case BuiltinTopic::Node:
      builtin = DDS_BUILTIN_TOPIC_DCPSPARTICIPANT;
      break;
    case BuiltinTopic::Publisher:
      builtin = DDS_BUILTIN_TOPIC_DCPSPUBLICATION;
      break;
    case BuiltinTopic::Subscriber:
      builtin = DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION;
      break;
  }
  BuiltinReader out;
  out.reader = Entity(dds_create_reader(participant, builtin, nullptr, nullptr),
                      "Occurred when creating a built-in topic reader");
  out.condition = Entity(dds_create_readcondition(out.reader.get(), sample_state |
                                                                        DDS_ANY_VIEW_STATE |
                                                                        DDS_ALIVE_INSTANCE_STATE),
                         "Occurred when creating a read condition");
  return out;
}

Entity createAnonymousParticipant(std::optional<std::int64_t> domain_id) {
  if (domain_id && (*domain_id < 0 || *domain_id > std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(
        fmt::format("domain_id must be between 0 and {}, got {}",
                    std::numeric_limits<std::int32_t>::max(), *domain_id));
  }
  relayon::detail::prepareDomain(domain_id ? static_cast<std::int32_t>(*domain_id) : 0);
  const dds_domainid_t id = domain_id ? static_cast<dds_domainid_t>(*domain_id) : DDS_DOMAIN_DEFAULT;
  return Entity(dds_create_participant(id, nullptr, nullptr),
                "Occurred when creating the domain participant");
}

double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

std::optional<std::string> get_topic_type(const std::string& topic_name, double timeout,
                                          std::int64_t domain_id) {
  // The deadline comes first: setting up the participant counts against it.
  const double end = detail::wallClock() + timeout;
  const auto participant = detail::createAnonymousParticipant(domain_id);
  const auto pubs = detail::get_builtin_reader(participant.get(), BuiltinTopic::Publisher,
                                               DDS_NOT_READ_SAMPLE_STATE);
  while (detail::wallClock() < end) {
    std::optional<std::string> found;
    detail::takeSamples<dds_builtintopic_endpoint_t>(
        pubs.condition.get(), 30, [&](const dds_builtintopic_endpoint_t& e) {
          if (found || e.topic_name == nullptr || e.type_name == nullptr) return;
          if (topic_name == e.topic_name) found = e.type_name;
        });
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

NodeAddresses scan_node(const std::string& pattern, double timeout, std::int64_t domain_id) {
  const double end = detail::wallClock() + timeout;
  const auto participant = detail::createAnonymousParticipant(domain_id);
  dds_guid_t own{};
  relayon::detail::checkDds(dds_get_guid(participant.get(), &own),
                            "Occurred when reading the participant's GUID");
  const auto nodes = detail::get_builtin_reader(participant.get(), BuiltinTopic::Node);
  NodeAddresses discovered;
  while (detail::wallClock() < end) {
    detail::takeSamples<dds_builtintopic_participant_t>(
        nodes.condition.get(), 30, [&](const dds_builtintopic_participant_t& p) {
          if (std::memcmp(p.key.v, own.v, sizeof own.v) == 0) return;
          const auto name = detail::qosEntityName(p.qos);
          if (!name) return;
          // Participants in this process announce "localprocess"; one
          // without addresses, or whose address has no transport, is left
          // out rather than failing the scan.
          const auto addresses = detail::qosProperty(p.qos, "__NetworkAddresses");
          if (!addresses || *addresses == "localprocess") return;
          const auto address = detail::firstUnicastEntry(*addresses);
          if (!address) return;
          const auto slash = address->find('/');
          if (slash == std::string::npos) return;
          std::string value = address->substr(slash + 1);
          value = value.substr(0, value.find('@'));
          const auto seen = std::find_if(discovered.begin(), discovered.end(),
                                         [&](const auto& e) { return e.first == *name; });
          if (seen != discovered.end()) {
            seen->second = std::move(value);
          } else {
            discovered.emplace_back(*name, std::move(value));
          }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  NodeAddresses matched;
  for (auto& entry : discovered) {
    if (wildcardMatch(entry.first, pattern)) matched.push_back(std::move(entry));
  }
  return matched;
}

std::string nodeAddressesRepr(const NodeAddresses& nodes) {
  std::string out = "{";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ", ";
    out += utils::strRepr(nodes[i].first) + ": " + utils::strRepr(nodes[i].second);
  }
  return out + "}";
}

}  // namespace tavixsdk::relayon::cli
