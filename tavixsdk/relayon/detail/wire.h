#pragma once

// The records' DDS side: their topic descriptors (generated from wire.idl)
// and the conversion between the kit's records and DDS samples.

#include <dds/dds.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "tavixsdk/relayon/message.h"

namespace tavixsdk::relayon::detail {

/// The topic descriptor of a record type.
const dds_topic_descriptor_t& descriptorOf(const message::MessageType& type);

/// Writes `record` with `writer` (a writer of the record's own type). The
/// sample points into the record's memory: nothing is copied before DDS
/// serialises it. Unless `batched`, the sample is sent before this returns,
/// also once write batching is on for the process.
/// \throws std::invalid_argument for an absent byte member or text holding
/// a NUL character (a DDS string cannot carry it); DdsError when the write
/// fails.
template <message::WireRecord T>
void writeRecord(dds_entity_t writer, const T& record, bool batched = false);
void writeRecord(dds_entity_t writer, const message::AnyMessage& record, bool batched = false);

/// Turns Cyclone's write batching on for the writers of the process (it has
/// no other form); writeRecord flushes each unbatched write from then on.
/// Call it before creating a writer that is to batch: Cyclone copies the
/// setting into a writer when it creates it, and only into the domains that
/// exist at the call (a writer made before, or in a domain made after, sends
/// each sample at once).
void enableWriteBatching();

/// Reads a byte record from its serialised form (encapsulation header
/// first), as a take of its type does: the bytes are copied once, straight
/// from the sample Cyclone received.
/// \throws DdsError for bytes that are not the record in plain CDR or XCDR2,
/// or whose sizes do not fit in them.
void fromSerialized(std::string_view serialized, message::PureBytesMessage& record);
void fromSerialized(std::string_view serialized, message::BytesMessage& record);

/// The outcome of taking at most one sample.
struct Taken {
  /// A sample was taken.
  bool taken = false;
  /// It carried data (not only a change of instance state).
  bool valid = false;
  message::AnyMessage message;
  dds_sample_info_t info{};
};

/// Takes at most one sample of `type` from `reader`.
/// \throws DdsError when the take fails.
Taken takeOne(dds_entity_t reader, const message::MessageType& type);

/// The most samples one take borrows from the reader. A burst is drained this
/// many at a time, for one take and one lock each, instead of one per sample.
inline constexpr int kTakeBatch = 64;

/// Takes at most kTakeBatch samples of `type` from `reader` in one loan and
/// appends the records of those carrying data to `out`, oldest first (the
/// records' topics have no key, so the reader holds a single instance).
/// \returns how many samples were taken, with or without data: 0 only when
/// the reader was empty.
/// \throws DdsError when the take fails.
std::size_t takeBatch(dds_entity_t reader, const message::MessageType& type,
                      std::vector<message::AnyMessage>& out);

}  // namespace tavixsdk::relayon::detail
