#include "tavixsdk/relayon/cli/discovery.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "tavixsdk/relayon/cli/cli_utils.h"
#include "tavixsdk/relayon/cli/detail/builtin.h"
#include "tavixsdk/relayon/cli/detail/take.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/text.h"
#include "tavixsdk/vistane/functions/colorstr.h"

namespace tavixsdk::relayon::cli {

namespace detail {

std::optional<std::string> qosProperty(const dds_qos_t* qos, const char* name) {
  char* value = nullptr;
  if (qos == nullptr || !dds_qget_prop(qos, name, &value) || value == nullptr) return std::nullopt;
  std::string out(value);
  dds_free(value);
  return out;
}

std::optional<std::string> qosEntityName(const dds_qos_t* qos) {
  char* value = nullptr;
  if (qos == nullptr || !dds_qget_entity_name(qos, &value) || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  dds_free(value);
  return out;
}

std::optional<std::string> qosUserData(const dds_qos_t* qos) {
  void* value = nullptr;
  size_t size = 0;
  if (qos == nullptr || !dds_qget_userdata(qos, &value, &size)) return std::nullopt;
  std::string out(static_cast<const char*>(value), value != nullptr ? size : 0);
  dds_free(value);
  return out;
}

std::optional<std::string> firstUnicastEntry(const std::string& addresses) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = addresses.find(',', start);
    std::string piece =
        addresses.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (piece.find("239.255") == std::string::npos) return piece;
    if (at == std::string::npos) return std::nullopt;
    start = at + 1;
  }
}

}  // namespace detail

namespace {

using utils::escapeNonPrintable;

// Python's str.split(sep): empty pieces count.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The first announced address that is not a multicast one, cut before its
// "@"; "Unknown" when there is none.
std::string addressOf(const dds_qos_t* qos) {
  const auto addresses = detail::qosProperty(qos, "__NetworkAddresses");
  const auto entry = addresses ? detail::firstUnicastEntry(*addresses) : std::nullopt;
  return entry ? entry->substr(0, entry->find('@')) : "Unknown";
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct GuidLess {
  bool operator()(const dds_guid_t& a, const dds_guid_t& b) const {
    return std::memcmp(a.v, b.v, sizeof a.v) < 0;
  }
};

bool sameGuid(const dds_guid_t& a, const dds_guid_t& b) {
  return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

}  // namespace

RelayonNode::RelayonNode(std::string name_, std::int64_t domain_id_, std::string address_,
                         std::map<std::string, std::string> topics_,
                         std::map<std::string, std::set<std::string>> services_,
                         std::set<std::string> clients_)
    : name(std::move(name_)),
      domain_id(domain_id_),
      address(std::move(address_)),
      topics(std::move(topics_)),
      services(std::move(services_)),
      clients(std::move(clients_)) {}

std::string RelayonNode::str() const {
  // std::map orders its keys by bytes, which for UTF-8 is code-point order.
  std::string out = vistane::colorstr("green", "Node: " + escapeNonPrintable(name)) + " (" +
                    escapeNonPrintable(address) + ")";
  if (!topics.empty()) {
    out += "\n  Topics:";
    for (const auto& [topic, type] : topics) out += "\n    - " + escapeNonPrintable(topic);
  }
  if (!services.empty()) {
    out += "\n  Services:";
    for (const auto& [service, actions] : services) {
      out += "\n    - " + escapeNonPrintable(service) + ": [";
      bool first = true;
      for (const auto& action : actions) {
        if (!first) out += ", ";
        out += escapeNonPrintable(action);
        first = false;
      }
      out += "]";
    }
  }
  return out;
}

std::string DiscoveryResult::str() const {
  if (nodes.empty()) return "未发现任何节点";
  std::vector<const RelayonNode*> sorted;
  for (const auto& node : nodes) sorted.push_back(&node);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RelayonNode* a, const RelayonNode* b) { return a->name < b->name; });
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out += std::to_string(i + 1) + ". " + sorted[i]->str() + "\n\n";
  }
  out.pop_back();  // entries and blank lines joined by "\n": one line break at the end
  return out;
}

DiscoveryResult discover_relayon_network(LiveData& live, std::optional<std::int64_t> domain_id,
                                         double timeout, const std::string& node_filter) {
  const auto participant = detail::createAnonymousParticipant(domain_id);
  dds_guid_t own{};
  relayon::detail::checkDds(dds_get_guid(participant.get(), &own),
                            "Occurred when reading the participant's GUID");
  const auto nodes_reader = detail::get_builtin_reader(participant.get(), BuiltinTopic::Node,
                                                       DDS_NOT_READ_SAMPLE_STATE);
  const auto pubs_reader = detail::get_builtin_reader(participant.get(), BuiltinTopic::Publisher,
                                                      DDS_NOT_READ_SAMPLE_STATE);
  const std::int64_t recorded_domain = domain_id.value_or(0);

  std::vector<dds_guid_t> order;
  std::map<dds_guid_t, RelayonNode, GuidLess> table;
  std::set<dds_guid_t, GuidLess> skipped;
  // Publications that came before their participant: kept until it is
  // accepted (then applied) or skipped (then dropped).
  struct Pending {
    dds_guid_t participant;
    std::string topic;
    std::optional<std::string> type;
    std::optional<std::string> user_data;
  };
  std::vector<Pending> waiting;

  const auto apply = [](RelayonNode& node, const std::string& topic,
                        const std::optional<std::string>& type,
                        const std::optional<std::string>& user_data) {
    if (endsWith(topic, "/request")) {
      node.clients.insert(topic.substr(0, topic.size() - 8));
    } else if (endsWith(topic, "/response")) {
      if (!user_data) return;
      const auto actions = split(utils::utf8Replace(*user_data), '|');
      node.services[topic.substr(0, topic.size() - 9)] =
          std::set<std::string>(actions.begin(), actions.end());
    } else if (type) {
      node.topics[topic] = *type;
    }
  };

  const double end = detail::wallClock() + timeout;
  while (detail::wallClock() < end && !live.terminate.load()) {
    detail::takeSamples<dds_builtintopic_participant_t>(
        nodes_reader.condition.get(), 30, [&](const dds_builtintopic_participant_t& p) {
          if (sameGuid(p.key, own)) return;
          const auto name = detail::qosEntityName(p.qos);
          if (!name) return;
          if (table.count(p.key) != 0 || skipped.count(p.key) != 0) return;
          if (*name == "temp_call_service_node" || *name == "/" ||
              name->find(node_filter) == std::string::npos) {
            skipped.insert(p.key);
            return;
          }
          table.emplace(p.key, RelayonNode(*name, recorded_domain, addressOf(p.qos)));
          order.push_back(p.key);
        });
    // Publications of participants decided by now: applied or dropped.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (auto node = table.find(it->participant); node != table.end()) {
        apply(node->second, it->topic, it->type, it->user_data);
        it = waiting.erase(it);
      } else if (skipped.count(it->participant) != 0) {
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    detail::takeSamples<dds_builtintopic_endpoint_t>(
        pubs_reader.condition.get(), 20, [&](const dds_builtintopic_endpoint_t& e) {
          if (sameGuid(e.participant_key, own) || skipped.count(e.participant_key) != 0) return;
          const std::string topic = e.topic_name != nullptr ? e.topic_name : "";
          std::optional<std::string> type;
          if (e.type_name != nullptr) type = e.type_name;
          const auto user_data = detail::qosUserData(e.qos);
          if (auto node = table.find(e.participant_key); node != table.end()) {
            apply(node->second, topic, type, user_data);
          } else {
            waiting.push_back({e.participant_key, topic, type, user_data});
          }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  DiscoveryResult result;
  for (const auto& key : order) result.nodes.push_back(table.at(key));
  live.result = result;
  live.delivered = true;
  return result;
}

}  // namespace tavixsdk::relayon::cli
