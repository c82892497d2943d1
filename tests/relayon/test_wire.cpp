// The records on the wire: the bytes DDS carries for them (as a peer's
// serialiser sees them, through dds_takecdr) and values that survive the
// trip whole.

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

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
// and deep enough that nothing is dropped.
class Loop {
 public:
  Loop(const MessageType& type, int domain)
      : participant_(detail::createParticipant(domain, test::uniqueName("wire"))) {
    topic_ = Entity(dds_create_topic(participant_->get(), &detail::descriptorOf(type),
                                     test::uniqueName("wire_" + type.name()).c_str(), nullptr,
                                     nullptr),
                    "topic");
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    writer_ = Entity(dds_create_writer(participant_->get(), topic_.get(), qos, nullptr), "writer");
    reader_ = Entity(dds_create_reader(participant_->get(), topic_.get(), qos, nullptr), "reader");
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

}  // namespace
}  // namespace tavixsdk::relayon
