#pragma once

// The records that travel on the pub/sub network, and how their byte members
// are encoded.
//
// Eight records cross the wire: the service protocol's ServiceRequest and
// ServiceResponse, and six data records derived from Message. Their DDS type
// names ("tavixsdk::relayon::message::BytesMessage", …), member order and
// member types are a contract with every peer, Python sensor hosts included.
//
// Byte members hold one contiguous byte string, or nothing yet
// (std::nullopt, Python's None); a received record keeps its bytes as they
// arrived (an empty sequence arrives as an empty string). Values travel in
// the pickle format, protocol 4 (utils/pickle.h), optionally inside one LZ4
// frame. Received payloads are untrusted: they are read with the data-only
// pickle reader and its limits, and LZ4 content is capped at
// kMaxDecompressedSize.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::relayon::message {

/// The most bytes an LZ4 frame of a peer may decompress to.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{256} << 20;

/// A pair of operations that are each other's inverse: a value to bytes and
/// back.
struct CompressionMethod {
  std::function<std::string(const utils::Value&)> compress;
  std::function<utils::Value(std::string_view)> decompress;
};

/// The pair for "lz4" (pickle, then one LZ4 frame) or "none" (pickle).
/// \throws std::invalid_argument "Unknown compression algorithm: <name>" for
/// any other name (the comparison is exact).
TAVIX_EXPORT CompressionMethod make_compression_method(std::string_view compression);

/// The encoding (protocol 4) of `data` in one LZ4 frame.
/// \throws utils::pickle::PicklingError for a value pickle cannot hold.
TAVIX_EXPORT std::string _lz4_compress(const utils::Value& data);
/// The value in one LZ4 frame of an encoding.
/// \throws std::invalid_argument for bytes that are not one valid frame or
/// decompress beyond kMaxDecompressedSize; utils::pickle::UnpicklingError for
/// an encoding the data-only reader refuses.
TAVIX_EXPORT utils::Value _lz4_decompress(std::string_view data);
/// The encoding (protocol 4) of `data`.
TAVIX_EXPORT std::string _none_compress(const utils::Value& data);
/// The value of an encoding.
/// \throws utils::pickle::UnpicklingError.
TAVIX_EXPORT utils::Value _none_decompress(std::string_view data);

/// Base of the six data records. It has no members and adds nothing to the
/// wire; no topic carries it.
struct TAVIX_EXPORT Message {};

/// A service call: which action, its arguments, and the id its answer will
/// carry ("async" for a call that wants none).
struct TAVIX_EXPORT ServiceRequest {
  std::string action;
  std::optional<std::string> payload;
  std::string request_id;

  /// Stores the encoding of {"args": args, "kwargs": kwargs}. None stands for
  /// an absent argument: an empty list under "args", an empty dict under
  /// "kwargs". An empty tuple stays a tuple.
  /// \throws std::invalid_argument "args must be a tuple or None, not list"
  /// (or "kwargs must be a dict or None, not …"); the payload is unchanged.
  void set_payload(const utils::Value& args = {}, const utils::Value& kwargs = {});
  /// {"args": [], "kwargs": {}} when no payload is set; otherwise the decoded
  /// payload: a dict, or None when it decodes to None.
  /// \throws std::invalid_argument "payload must be a dict or None, not list"
  /// for another value; utils::pickle::UnpicklingError when it does not
  /// decode.
  utils::Value get_payload() const;
};

/// The answer to a ServiceRequest.
struct TAVIX_EXPORT ServiceResponse {
  bool success = true;
  std::optional<std::string> ret;
  std::string request_id;
  std::string message;

  /// Stores the encoding of `data` (None too, so ret is then present).
  /// \throws utils::pickle::PicklingError; ret is unchanged.
  void set_ret(const utils::Value& data);
  /// None when ret is absent, else its decoded value.
  /// \throws utils::pickle::UnpicklingError.
  utils::Value get_ret() const;
};

/// Any value, pickled and, when `compress` is true, in one LZ4 frame.
struct TAVIX_EXPORT BytesMessage : Message {
  BytesMessage() = default;
  /// A byte string is taken as already encoded and kept as it is, whatever
  /// `compress` says; None leaves data absent; any other value is encoded
  /// at once as set_data(data, compress) does.
  /// \throws utils::pickle::PicklingError.
  explicit BytesMessage(const utils::Value& data, bool compress = true);
  /// Already encoded bytes, kept as they are.
  BytesMessage(std::string encoded, bool compress);

  std::optional<std::string> data;
  bool compress = true;

  /// Encodes `value` (byte strings too): one LZ4 frame of the pickle with
  /// `compress` true, the plain pickle otherwise; `compress` follows. A
  /// pickle of 64 KiB or more whose first 64 KiB LZ4 shrinks by less than a
  /// tenth (camera frames) is kept plain and `compress` set false, which
  /// every reader decodes by.
  /// \throws utils::pickle::PicklingError; nothing changes.
  void set_data(const utils::Value& value, bool compress = true);
  /// None when data is absent; otherwise the value, decoded by the compress
  /// flag (never by looking at the bytes).
  /// \throws what _lz4_decompress or _none_decompress throw.
  utils::Value get_data() const;
  /// Compressed size over the size of a fresh plain encoding of the decoded
  /// value; 1.0 when data is absent, compress is false or anything fails.
  double get_compression_ratio() const;
};

/// Application bytes carried unchanged.
struct TAVIX_EXPORT PureBytesMessage : Message {
  PureBytesMessage() = default;
  explicit PureBytesMessage(std::string data) : data(std::move(data)) {}
  std::optional<std::string> data;
  /// The bytes as a byte string, or None when absent.
  utils::Value get_data() const;
};

struct TAVIX_EXPORT StringMessage : Message {
  StringMessage() = default;
  explicit StringMessage(std::string data) : data(std::move(data)) {}
  /// UTF-8 text.
  std::string data;
};

struct TAVIX_EXPORT IntMessage : Message {
  IntMessage() = default;
  explicit IntMessage(std::int64_t data) : data(data) {}
  std::int64_t data = 0;
};

struct TAVIX_EXPORT FloatMessage : Message {
  FloatMessage() = default;
  explicit FloatMessage(double data) : data(data) {}
  double data = 0.0;
};

struct TAVIX_EXPORT BoolMessage : Message {
  BoolMessage() = default;
  explicit BoolMessage(bool data) : data(data) {}
  bool data = false;
};

/// Any one record, as a subscriber of a type picked at run time receives it.
using AnyMessage = std::variant<ServiceRequest, ServiceResponse, BytesMessage, PureBytesMessage,
                                StringMessage, IntMessage, FloatMessage, BoolMessage>;

template <typename T, typename Variant>
struct VariantIndex;
template <typename T, typename... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    ((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};

/// Whether T is one of the records.
template <typename T>
concept WireRecord = VariantIndex<T, AnyMessage>::value < std::variant_size_v<AnyMessage>;

/// One record type as the transport knows it: its names and its place in
/// AnyMessage. The DDS side (descriptor, sample conversion) is private to
/// the transport. There is one MessageType per record, so they compare by
/// address.
class TAVIX_EXPORT MessageType {
 public:
  /// "BytesMessage".
  const std::string& name() const { return name_; }
  /// The DDS type name, "tavixsdk::relayon::message::BytesMessage".
  const std::string& type_name() const { return type_name_; }
  /// Python's printable form of the class,
  /// "<class 'tavixsdk.relayon.message.BytesMessage'>".
  std::string repr() const;
  /// The record's position in AnyMessage.
  std::size_t index() const { return index_; }
  /// Whether `message` holds a record of this type.
  bool holds(const AnyMessage& message) const { return message.index() == index_; }

  /// The eight types, in AnyMessage order.
  static const std::vector<MessageType>& all();
  /// The type of a record.
  template <WireRecord T>
  static const MessageType& of() {
    return all()[VariantIndex<T, AnyMessage>::value];
  }
  /// The type of what `message` holds.
  static const MessageType& of(const AnyMessage& message) { return all()[message.index()]; }
  /// The type registered under a DDS type name, or nullptr.
  static const MessageType* fromTypeName(std::string_view type_name);

  MessageType(std::size_t index, std::string name);

 private:
  std::size_t index_;
  std::string name_;
  std::string type_name_;
};

}  // namespace tavixsdk::relayon::message
