#pragma once

// Reading a domain's built-in topics: the type announced for a topic and
// the nodes whose names match a pattern.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon::cli {

/// The three built-in discovery topics by their role.
enum class BuiltinTopic {
  Node,        ///< DCPSParticipant: one sample per participant
  Publisher,   ///< DCPSPublication: one sample per data writer
  Subscriber,  ///< DCPSSubscription: one sample per data reader
};

/// The type name announced by the first live publication of `topic_name`
/// (exact, case-sensitive) seen within `timeout` seconds, or nullopt. Opens
/// a participant of its own for the call.
/// \throws std::invalid_argument for a negative domain; DDS failures as
/// std::runtime_error.
TAVIX_EXPORT std::optional<std::string> get_topic_type(const std::string& topic_name,
                                                       double timeout = 1.0,
                                                       std::int64_t domain_id = 0);

/// Node name → address, in the order the names were first seen.
using NodeAddresses = std::vector<std::pair<std::string, std::string>>;

/// The nodes seen within `timeout` seconds whose names match the wildcard
/// `pattern` (see wildcardMatch), each with the address its participant
/// announces ("127.0.0.1:7410": the first entry of "__NetworkAddresses"
/// that is not multicast, after its transport, before its "@"). Nodes of
/// this process ("localprocess") and participants without a usable address
/// are left out; a name seen again keeps its place and takes the newer
/// address.
/// \throws std::invalid_argument for a bad domain; DDS failures as
/// std::runtime_error.
TAVIX_EXPORT NodeAddresses scan_node(const std::string& pattern = "master*", double timeout = 1.0,
                                     std::int64_t domain_id = 0);

/// The result as Python prints a dict of texts: {'a': '1.2.3.4:7410'}.
TAVIX_EXPORT std::string nodeAddressesRepr(const NodeAddresses& nodes);

}  // namespace tavixsdk::relayon::cli
