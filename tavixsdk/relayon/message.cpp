/*
 * Turns values into the byte members of the wire records and back, and builds the table of record
 * types that transport code looks up. Service payloads and return values go through the plain
 * pickle pair, while BytesMessage picks plain or LZ4 for each message and records the choice in
 * its compress flag. That flag and the bytes must change together, because reading trusts the flag
 * alone. PureBytesMessage skips pickling altogether.
 */
#include "tavixsdk/relayon/message.h"

#include <stdexcept>
#include <utility>

#include "tavixsdk/utils/lz4frame.h"
#include "tavixsdk/utils/pickle.h"

namespace tavixsdk::relayon::message {

using utils::Value;

std::string _lz4_compress(const Value& data) {
  return utils::lz4FrameCompress(utils::pickle::dumps(data));
}

Value _lz4_decompress(std::string_view data) {
  return utils::pickle::loads(utils::lz4FrameDecompress(data, kMaxDecompressedSize));
}

std::string _none_compress(const Value& data) { return utils::pickle::dumps(data); }

Value _none_decompress(std::string_view data) { return utils::pickle::loads(data); }

CompressionMethod make_compression_method(std::string_view compression) {
  if (compression == "lz4") return {_lz4_compress, _lz4_decompress};
  if (compression == "none") return {_none_compress, _none_decompress};
  throw std::invalid_argument("Unknown compression algorithm: " + std::string(compression));
}

void ServiceRequest::set_payload(const Value& args, const Value& kwargs) {
  if (!args.isNone() && !args.isTuple()) {
    throw std::invalid_argument("args must be a tuple or None, not " + args.typeName());
  }
  if (!kwargs.isNone() && !kwargs.isDict()) {
    throw std::invalid_argument("kwargs must be a dict or None, not " + kwargs.typeName());
  }
  payload = _none_compress(Value::dict({{"args", args.isNone() ? Value::list() : args},
                                        {"kwargs", kwargs.isNone() ? Value::dict() : kwargs}}));
}

Value ServiceRequest::get_payload() const {
  // Same shape as set_payload stores for two None arguments, so a reader can look up both keys. A
  // stored None passes the check below and comes back as None, so callers must test for it before
  // indexing.
  if (!payload) return Value::dict({{"args", Value::list()}, {"kwargs", Value::dict()}});
  Value decoded = _none_decompress(*payload);
  if (!decoded.isDict() && !decoded.isNone()) {
    throw std::invalid_argument("payload must be a dict or None, not " + decoded.typeName());
  }
  return decoded;
}

void ServiceResponse::set_ret(const Value& data) { ret = _none_compress(data); }

// An absent ret and a stored None both read as None here; only ret itself tells them apart.
Value ServiceResponse::get_ret() const { return ret ? _none_decompress(*ret) : Value(); }

BytesMessage::BytesMessage(const Value& value, bool compress) : compress(compress) {
  if (value.isBytes()) {
    // Not pickled here, yet get_data will unpickle these bytes, after LZ4 if the flag is set, so
    // the flag passed in must match how they were encoded.
    data = value.asBytes();
  } else if (!value.isNone()) {
    set_data(value, compress);
  }
}

BytesMessage::BytesMessage(std::string encoded, bool compress)
    : data(std::move(encoded)), compress(compress) {}

namespace {

// LZ4's default block: what the probe compresses of a large payload.
constexpr std::size_t kProbeBytes = 64 * 1024;

// Whether a payload of at least one block is worth compressing whole: its
// first block must shrink by a tenth. Camera frames shrink by about 2 % at
// about 1 ms for a 400 x 700 colour frame; they travel plain, flagged so.
bool worthCompressing(std::string_view plain) {
  if (plain.size() < kProbeBytes) return true;
  const std::string probe = utils::lz4FrameCompress(plain.substr(0, kProbeBytes));
  // Integer form of the 90 % test: 58982 bytes pass (589820 <= 589824), 58983 do not.
  return probe.size() * 10 <= kProbeBytes * 9;
}

}  // namespace

void BytesMessage::set_data(const Value& value, bool compress_) {
  std::string plain = _none_compress(value);
  compress_ = compress_ && worthCompressing(plain);
  // The probe's frame is thrown away and the whole pickle compressed afresh. Members are assigned
  // only after encoding has succeeded, so a throw leaves the old bytes with their old flag.
  data = compress_ ? utils::lz4FrameCompress(plain) : std::move(plain);
  compress = compress_;
}

Value BytesMessage::get_data() const {
  if (!data) return Value();
  return compress ? _lz4_decompress(*data) : _none_decompress(*data);
}

double BytesMessage::get_compression_ratio() const {
  if (!data || !compress) return 1.0;
  try {
    // Costs a full decode and a second encode. A 300-byte frame whose value pickles to 1000 bytes
    // gives 0.3; a result above 1 means the frame outgrew the pickle.
    const std::size_t uncompressed = _none_compress(get_data()).size();
    return static_cast<double>(data->size()) / static_cast<double>(uncompressed);
  } catch (const std::exception&) {
    return 1.0;
  }
}

Value PureBytesMessage::get_data() const { return data ? Value::bytes(*data) : Value(); }

// type_name_ is built from the member name_, as the parameter has been moved from; name_ must stay
// declared before it.
MessageType::MessageType(std::size_t index, std::string name)
    : index_(index), name_(std::move(name)), type_name_("tavixsdk::relayon::message::" + name_) {}

std::string MessageType::repr() const {
  return "<class 'tavixsdk.relayon.message." + name_ + "'>";
}

const std::vector<MessageType>& MessageType::all() {
  static const std::vector<MessageType> types = [] {
    // The order must follow AnyMessage, since of() and holds() go by index. The assertion below
    // checks only the count, so two swapped names would still compile.
    const char* names[] = {"ServiceRequest", "ServiceResponse", "BytesMessage", "PureBytesMessage",
                           "StringMessage",  "IntMessage",      "FloatMessage", "BoolMessage"};
    static_assert(std::size(names) == std::variant_size_v<AnyMessage>);
    std::vector<MessageType> out;
    for (std::size_t i = 0; i < std::size(names); ++i) out.emplace_back(i, names[i]);
    return out;
  }();
  // Built once and never changed, so references and pointers into it stay valid and
  // Publisher::publish can compare types by address.
  return types;
}

const MessageType* MessageType::fromTypeName(std::string_view type_name) {
  for (const auto& type : all()) {
    if (type.type_name() == type_name) return &type;
  }
  return nullptr;
}

}  // namespace tavixsdk::relayon::message
