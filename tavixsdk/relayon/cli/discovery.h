#pragma once

// The node listing of the pub/sub network: what one scan of a domain's
// built-in topics finds, and the text the console prints of it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon::cli {

struct LiveData;

/// One node seen on the network. Its text form escapes the non-printable
/// characters of every name (peers choose them; they must not drive the
/// terminal).
struct TAVIX_EXPORT RelayonNode {
  RelayonNode(std::string name, std::int64_t domain_id, std::string address,
              std::map<std::string, std::string> topics = {},
              std::map<std::string, std::set<std::string>> services = {},
              std::set<std::string> clients = {});

  std::string name;
  std::int64_t domain_id;
  /// The node's network address, or "Unknown".
  std::string address;
  /// Topic name → type name of every plain topic the node publishes.
  std::map<std::string, std::string> topics;
  /// Service name → its action names.
  std::map<std::string, std::set<std::string>> services;
  /// Services the node calls.
  std::set<std::string> clients;

  /// The heading line (name in green, then the address), the topic names
  /// and the services with their actions; the domain and clients are not
  /// shown. No line break at the end.
  std::string str() const;

  bool operator==(const RelayonNode&) const = default;
};

/// The nodes one scan found, in the order it first accepted them.
struct TAVIX_EXPORT DiscoveryResult {
  std::vector<RelayonNode> nodes;

  /// "未发现任何节点" when empty; otherwise the nodes sorted by name (code
  /// points, stable), each as "<i>. <node>" followed by an empty line.
  std::string str() const;
};

/// Lists the nodes of a domain for `timeout` seconds (wall clock) or until
/// `live.terminate` is set, tested before each 10 ms cycle. Participants
/// without a name, "temp_call_service_node", "/" and names not containing
/// `node_filter` are skipped. The result is stored in `live.result`, then
/// `live.delivered` is set, and returned. `domain_id` nullopt is DDS's
/// default domain (recorded as 0).
/// \throws std::invalid_argument for a negative domain; DDS failures as
/// std::runtime_error (`live` is left without a result).
TAVIX_EXPORT DiscoveryResult discover_relayon_network(LiveData& live,
                                                      std::optional<std::int64_t> domain_id,
                                                      double timeout,
                                                      const std::string& node_filter = "");

}  // namespace tavixsdk::relayon::cli
