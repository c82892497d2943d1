// The records on the wire: the bytes DDS carries for them (as a peer's
// serialiser sees them, through dds_takecdr), values that survive the trip
// whole, and the byte records read straight from the serialised sample.

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tavixsdk/relayon/detail/dds.h"
#include "tavixsdk/relayon/detail/wire.h"
#include "tavixsdk/relayon/message.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using namespace message;
using detail::Entity;

// A writer and a reader of one record type on one participant, reliable
// and deep enough that nothing is dropped. The writer may be told to use
// XCDR2, as a peer may; the reader takes either.
class Loop {
 public:
  Loop(const MessageType& type, int domain, bool xcdr2_writer = false)
      : participant_(detail::createParticipant(domain, test::uniqueName("wire"))) {
    topic_ = Entity(dds_create_topic(participant_->get(), &detail::descriptorOf(type),
                                     test::uniqueName("wire_" + type.name()).c_str(), nullptr,
                                     nullptr),
                    "topic");
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    reader_ = Entity(dds_create_reader(participant_->get(), topic_.get(), qos, nullptr), "reader");
    if (xcdr2_writer) {
      const dds_data_representation_id_t xcdr2 = DDS_DATA_REPRESENTATION_XCDR2;
      dds_qset_data_representation(qos, 1, &xcdr2);
    }
    writer_ = Entity(dds_create_writer(participant_->get(), topic_.get(), qos, nullptr), "writer");
    dds_delete_qos(qos);
    waitset_ = Entity(dds_create_waitset(participant_->get()), "waitset");
    const dds_entity_t condition = dds_create_readcondition(reader_.get(), DDS_ANY_STATE);
    dds_waitset_attach(waitset_.get(), condition, 0);
    // Local matching is immediate, but wait for it all the same.
    dds_publication_matched_status_t status{};
    for (int i = 0; i < 1000 && status.current_count == 0; ++i) {
      dds_get_publication_matched_status(writer_.get(), &status);
      if (status.current_count == 0) dds_sleepfor(DDS_MSECS(10));
    }
  }

  dds_entity_t writer() const { return writer_.get(); }
  dds_entity_t reader() const { return reader_.get(); }

  bool waitForData() const {
    return dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_SECS(20)) > 0;
  }

  // The serialised form of the next sample, with its 4-byte encapsulation
  // header.
  std::string takeCdr() const {
    if (!waitForData()) return "(no sample)";
    ddsi_serdata* data = nullptr;
    dds_sample_info_t info{};
    if (dds_takecdr(reader(), &data, 1, &info, DDS_ANY_STATE) != 1) return "(take failed)";
    const std::uint32_t size = ddsi_serdata_size(data);
    std::string bytes(size, '\0');
    ddsi_serdata_to_ser(data, 0, size, bytes.data());
    ddsi_serdata_unref(data);
    return bytes;
  }

  detail::Taken takeRecord(const MessageType& type) const {
    waitForData();
    return detail::takeOne(reader(), type);
  }

  // Every record the reader holds, by batch takes.
  std::vector<AnyMessage> takeAll(const MessageType& type) const {
    std::vector<AnyMessage> out;
    while (detail::takeBatch(reader(), type, out) > 0) {
    }
    return out;
  }

  // Writes a sample serialised by hand, as a peer's serialiser may write it;
  // false when Cyclone refuses the bytes. The sample's type is the reader's,
  // borrowed from `probe`, written and taken first.
  bool writeSerialized(const AnyMessage& probe, const std::string& serialized) const {
    detail::writeRecord(writer(), probe);
    if (!waitForData()) return false;
    ddsi_serdata* taken = nullptr;
    dds_sample_info_t info{};
    if (dds_takecdr(reader(), &taken, 1, &info, DDS_ANY_STATE) != 1) return false;
    ddsrt_iovec_t iov{};
    iov.iov_base = const_cast<char*>(serialized.data());
    iov.iov_len = static_cast<decltype(iov.iov_len)>(serialized.size());
    ddsi_serdata* data =
        ddsi_serdata_from_ser_iov(taken->type, SDK_DATA, 1, &iov, serialized.size());
    ddsi_serdata_unref(taken);
    if (data == nullptr) return false;
    // dds_writecdr takes the reference over.
    return dds_writecdr(writer(), data) == DDS_RETCODE_OK;
  }

 private:
  std::shared_ptr<Entity> participant_;
  Entity topic_;
  Entity writer_;
  Entity reader_;
  Entity waitset_;
};

class WireTest : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A serialised sample: plain CDR, little-endian (XCDR1, no size header),
// padded to a multiple of 4 with the number of padding bytes in the
// encapsulation options, as RTPS carries it.
std::string cdr(const std::string& body) {
  const int pad = static_cast<int>((4 - body.size() % 4) % 4);
  return bytes({0x00, 0x01, 0x00, pad}) + body + std::string(static_cast<std::size_t>(pad), '\0');
}

TEST_F(WireTest, MembersTravelInOrderWithCdrPadding) {
  // The IDL compiler's default extensibility (final) and the default data
  // representation give plain CDR.
  {
    Loop loop(MessageType::of<ServiceResponse>(), domain);
    ServiceResponse response;
    response.ret = "abcde";
    response.request_id = "r";
    response.message = "ok";
    detail::writeRecord(loop.writer(), response);
    // success, three padding bytes, the count, five bytes, three padding
    // bytes before request_id's length.
    EXPECT_EQ(test::toHex(loop.takeCdr()),
              test::toHex(cdr(bytes({1, 0, 0, 0, 5, 0, 0, 0}) + "abcde" + bytes({0, 0, 0}) +
                              bytes({2, 0, 0, 0}) + std::string("r\0", 2) + bytes({0, 0}) +
                              bytes({3, 0, 0, 0}) + std::string("ok\0", 3))));
  }
  {
    Loop loop(MessageType::of<ServiceRequest>(), domain);
    ServiceRequest request;
    request.action = "go";
    request.payload = std::string("\x80\x04N.", 4);
    request.request_id = "async";
    detail::writeRecord(loop.writer(), request);
    // "go\0" then one padding byte; four payload bytes need no padding.
    EXPECT_EQ(test::toHex(loop.takeCdr()),
              test::toHex(cdr(bytes({3, 0, 0, 0}) + std::string("go\0", 3) + bytes({0}) +
                              bytes({4, 0, 0, 0}) + std::string("\x80\x04N.", 4) +
                              bytes({6, 0, 0, 0}) + std::string("async\0", 6))));
    request.payload = "abc";
    detail::writeRecord(loop.writer(), request);
    // Three payload bytes: one padding byte before the id's length.
    EXPECT_EQ(test::toHex(loop.takeCdr()),
              test::toHex(cdr(bytes({3, 0, 0, 0}) + std::string("go\0", 3) + bytes({0}) +
                              bytes({3, 0, 0, 0}) + "abc" + bytes({0}) + bytes({6, 0, 0, 0}) +
                              std::string("async\0", 6))));
  }
  {
    // An empty byte string is a count of 0 and nothing else.
    Loop loop(MessageType::of<BytesMessage>(), domain);
    detail::writeRecord(loop.writer(), BytesMessage(std::string(), false));
    EXPECT_EQ(test::toHex(loop.takeCdr()),
              test::toHex(cdr(bytes({0, 0, 0, 0}) + bytes({0}))));
  }
}

TEST_F(WireTest, ValuesSurviveWhole) {
  {
    Loop loop(MessageType::of<IntMessage>(), domain);
    for (const std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                                 std::numeric_limits<std::int64_t>::max()}) {
      detail::writeRecord(loop.writer(), IntMessage(v));
      const auto taken = loop.takeRecord(MessageType::of<IntMessage>());
      ASSERT_TRUE(taken.taken && taken.valid);
      EXPECT_EQ(std::get<IntMessage>(taken.message).data, v);
    }
  }
  {
    Loop loop(MessageType::of<FloatMessage>(), domain);
    const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beefULL});
    for (const double v : {-0.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(), nan_with_payload, 0.1}) {
      detail::writeRecord(loop.writer(), FloatMessage(v));
      const auto taken = loop.takeRecord(MessageType::of<FloatMessage>());
      ASSERT_TRUE(taken.taken && taken.valid);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<FloatMessage>(taken.message).data),
                std::bit_cast<std::uint64_t>(v));
    }
  }
  {
    Loop loop(MessageType::of<StringMessage>(), domain);
    const std::string text = "节点 ü \xf0\x9f\x98\x80 end";
    detail::writeRecord(loop.writer(), StringMessage(text));
    const auto taken = loop.takeRecord(MessageType::of<StringMessage>());
    EXPECT_EQ(std::get<StringMessage>(taken.message).data, text);
  }
  {
    // Every byte value, and an odd length.
    Loop loop(MessageType::of<PureBytesMessage>(), domain);
    std::string all;
    for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i & 255);
    detail::writeRecord(loop.writer(), PureBytesMessage(all));
    const auto taken = loop.takeRecord(MessageType::of<PureBytesMessage>());
    EXPECT_EQ(*std::get<PureBytesMessage>(taken.message).data, all);
  }
}

TEST_F(WireTest, RecordsThatCannotTravelAreRefused) {
  Loop loop(MessageType::of<StringMessage>(), domain);
  EXPECT_THROW_MSG(
      detail::writeRecord(loop.writer(), StringMessage(std::string("a\0b", 3))),
      std::invalid_argument,
      "StringMessage.data holds a NUL character, which a DDS string cannot carry");
  EXPECT_THROW_MSG(detail::writeRecord(loop.writer(), BytesMessage()), std::invalid_argument,
                   "BytesMessage.data is not set: nothing to write");
  ServiceRequest request;
  request.action = "x";
  EXPECT_THROW_MSG(detail::writeRecord(loop.writer(), request), std::invalid_argument,
                   "ServiceRequest.payload is not set: nothing to write");
  // Nothing was written by the refused calls.
  dds_sample_info_t info{};
  void* samples[1] = {nullptr};
  EXPECT_EQ(dds_take(loop.reader(), samples, &info, 1, 1), 0);
}

// A frame's worth of bytes, every value, at an odd length.
std::string frameBytes() {
  std::string out(840001, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 255);
  return out;
}

TEST_F(WireTest, ByteRecordsAreReadFromTheSerializedSample) {
  const std::vector<std::string> payloads = {"", "a", "ab", "abc", "abcd", "\0\xff\x80\x01\x7f",
                                             frameBytes()};
  {
    // One by one, then all in one batch take, in order.
    Loop loop(MessageType::of<PureBytesMessage>(), domain);
    for (const auto& payload : payloads) {
      detail::writeRecord(loop.writer(), PureBytesMessage(payload));
      const auto taken = loop.takeRecord(MessageType::of<PureBytesMessage>());
      ASSERT_TRUE(taken.taken && taken.valid);
      EXPECT_EQ(*std::get<PureBytesMessage>(taken.message).data, payload) << payload.size();
    }
    for (const auto& payload : payloads) detail::writeRecord(loop.writer(), PureBytesMessage(payload));
    ASSERT_TRUE(loop.waitForData());
    const auto all = loop.takeAll(MessageType::of<PureBytesMessage>());
    ASSERT_EQ(all.size(), payloads.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(*std::get<PureBytesMessage>(all[i]).data, payloads[i]) << i;
    }
  }
  for (const bool xcdr2 : {false, true}) {
    // The flag after sequences of every padding, from a writer of either
    // encoding.
    Loop loop(MessageType::of<BytesMessage>(), domain, xcdr2);
    detail::writeRecord(loop.writer(), BytesMessage(std::string("abc"), true));
    // Plain CDR is "00 01", plain XCDR2 "00 07".
    EXPECT_EQ(test::toHex(loop.takeCdr().substr(0, 2)), xcdr2 ? "0007" : "0001");
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const bool compress = i % 2 == 1;
      detail::writeRecord(loop.writer(), BytesMessage(payloads[i], compress));
      const auto taken = loop.takeRecord(MessageType::of<BytesMessage>());
      ASSERT_TRUE(taken.taken && taken.valid);
      const auto& record = std::get<BytesMessage>(taken.message);
      EXPECT_EQ(*record.data, payloads[i]) << payloads[i].size() << (xcdr2 ? " XCDR2" : " CDR");
      EXPECT_EQ(record.compress, compress);
    }
  }
  {
    // A big-endian peer's sample.
    Loop loop(MessageType::of<BytesMessage>(), domain);
    ASSERT_TRUE(loop.writeSerialized(BytesMessage(std::string(), false),
                                     bytes({0, 0, 0, 3, 0, 0, 0, 5}) + "hello" + bytes({1, 0, 0})));
    const auto taken = loop.takeRecord(MessageType::of<BytesMessage>());
    ASSERT_TRUE(taken.taken && taken.valid);
    EXPECT_EQ(*std::get<BytesMessage>(taken.message).data, "hello");
    EXPECT_TRUE(std::get<BytesMessage>(taken.message).compress);
  }
}

TEST_F(WireTest, SerializedByteRecordsThatDoNotFitAreRefused) {
  const std::string prefix = "[DDS_RETCODE_BAD_PARAMETER] Occurred when reading a received ";
  struct Case {
    std::string serialized;
    std::string pure_error;   // empty: read
    std::string bytes_error;  // empty: read
  };
  const std::string count_past = "PureBytesMessage: its sequence runs past the sample";
  const Case cases[] = {
      {"", "PureBytesMessage: shorter than its header and count",
       "BytesMessage: shorter than its header and count"},
      {bytes({0, 1, 0, 0, 0, 0, 0}), "PureBytesMessage: shorter than its header and count",
       "BytesMessage: shorter than its header and count"},
      // Parameter lists and delimited XCDR2 are not these records' encodings.
      {bytes({0, 3, 0, 0, 0, 0, 0, 0, 0}), "PureBytesMessage: not in plain CDR or XCDR2",
       "BytesMessage: not in plain CDR or XCDR2"},
      {bytes({0, 9, 0, 0, 0, 0, 0, 0, 0}), "PureBytesMessage: not in plain CDR or XCDR2",
       "BytesMessage: not in plain CDR or XCDR2"},
      {bytes({1, 1, 0, 0, 0, 0, 0, 0, 0}), "PureBytesMessage: not in plain CDR or XCDR2",
       "BytesMessage: not in plain CDR or XCDR2"},
      // A count one past the bytes, and the largest count.
      {bytes({0, 1, 0, 0, 5, 0, 0, 0}) + "abcd", count_past,
       "BytesMessage: its sequence runs past the sample"},
      {bytes({0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff}) + "abcd", count_past,
       "BytesMessage: its sequence runs past the sample"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 5}) + "abcd", count_past,
       "BytesMessage: its sequence runs past the sample"},
      // The sequence fills the sample: no room for the flag.
      {bytes({0, 1, 0, 0, 4, 0, 0, 0}) + "abcd", "", "BytesMessage: no compress flag"},
      {bytes({0, 6, 0, 0, 0, 0, 0, 2}) + "ab" + bytes({0}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::toHex(c.serialized));
    PureBytesMessage pure;
    BytesMessage record;
    if (c.pure_error.empty()) {
      EXPECT_NO_THROW(detail::fromSerialized(c.serialized, pure));
    } else {
      EXPECT_THROW_MSG(detail::fromSerialized(c.serialized, pure), detail::DdsError,
                       prefix + c.pure_error);
    }
    if (c.bytes_error.empty()) {
      EXPECT_NO_THROW(detail::fromSerialized(c.serialized, record));
      EXPECT_EQ(*record.data, "ab");
      EXPECT_FALSE(record.compress);
    } else {
      EXPECT_THROW_MSG(detail::fromSerialized(c.serialized, record), detail::DdsError,
                       prefix + c.bytes_error);
    }
  }
}

}  // namespace
}  // namespace tavixsdk::relayon
