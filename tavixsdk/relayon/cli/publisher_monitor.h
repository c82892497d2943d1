#pragma once

// Reading a domain's built-in topics: the type announced for a topic.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tavixsdk::relayon::cli
