#pragma once

// The records' DDS side: their topic descriptors (generated from wire.idl)
// and the conversion between the kit's records and DDS samples.

#include <dds/dds.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "tavixsdk/relayon/detail/dds.h"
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

/// Creates a writer of `topic` on `participant` with `qos`, which sends
/// each sample as it is written, or, with `batched`, gathers its samples into
/// datagrams until they are flushed (or fill one). Cyclone switches batching
/// for the whole process and copies the switch into a writer as it creates
/// it: the switch is on only while a batching writer is made, and every
/// writer the kit makes waits for that moment to pass, so the writers made
/// afterwards (the application's own too) send as before. Once a batching
/// writer exists, writeRecord also flushes each unbatched write, in case a
/// writer was made inside that moment by a thread outside the kit.
/// \throws DdsError (std::runtime_error) with `doing` when DDS refuses.
Entity createWriter(const Entity& participant, const Entity& topic, const dds_qos_t* qos, bool batched,
                    std::string_view doing);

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
/// With `writers`, the publication handle of each record's writer is
/// appended there, in step with `out`.
/// \returns how many samples were taken, with or without data: 0 only when
/// the reader was empty.
/// \throws DdsError when the take fails.
std::size_t takeBatch(dds_entity_t reader, const message::MessageType& type,
                      std::vector<message::AnyMessage>& out,
                      std::vector<dds_instance_handle_t>* writers = nullptr);

}  // namespace tavixsdk::relayon::detail
