#pragma once

// Opening a built-in topic: the one way every inspection function does it.

#include <dds/dds.h>

#include "tavixsdk/relayon/cli/publisher_monitor.h"
#include "tavixsdk/relayon/detail/dds.h"

namespace tavixsdk::relayon::cli::detail {

/// A reader of a built-in topic and its read condition (the condition goes
/// first when the pair dies).
struct BuiltinReader {
  relayon::detail::Entity reader;
  relayon::detail::Entity condition;
};

/// A reader on `topic` in `participant` (default QoS) with a read condition
/// over `sample_state`, any view state and alive instances only.
/// \throws relayon::detail::DdsError when DDS refuses either.
BuiltinReader get_builtin_reader(dds_entity_t participant, BuiltinTopic topic,
                                 uint32_t sample_state = DDS_ANY_SAMPLE_STATE);

/// A participant without a name on `domain_id` (nullopt: DDS's default
/// domain), after the loopback override has had its say.
relayon::detail::Entity createAnonymousParticipant(std::optional<std::int64_t> domain_id);

/// Python's time.time().
double wallClock();

}  // namespace tavixsdk::relayon::cli::detail
