#include "tavixsdk/relayon/message.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tavixsdk/relayon/detail/wire.h"
#include "tavixsdk/utils/lz4frame.h"
#include "tavixsdk/utils/pickle.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon::message {
namespace {

using test::fromHex;
using test::toHex;
using utils::DType;
using utils::NDArray;
using utils::Value;
using utils::ValueDict;
using utils::pickle::UnpicklingError;

constexpr std::string_view kLz4Magic = "\x04\x22\x4d\x18";

// An H x W x C uint8 image with every byte different from its neighbours.
Value image(int h, int w, int c) {
  NDArray a(DType::UInt8, {h, w, c});
  for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return Value(a);
}

TEST(WireRecords, TypeNamesAreTheContract) {
  const char* names[] = {"ServiceRequest", "ServiceResponse", "BytesMessage", "PureBytesMessage",
                         "StringMessage",  "IntMessage",      "FloatMessage", "BoolMessage"};
  ASSERT_EQ(MessageType::all().size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const MessageType& type = MessageType::all()[i];
    const std::string full = std::string("tavixsdk::relayon::message::") + names[i];
    EXPECT_EQ(type.name(), names[i]);
    EXPECT_EQ(type.type_name(), full);
    EXPECT_EQ(type.index(), i);
    // What idlc generated is what peers see in discovery.
    EXPECT_EQ(std::string(detail::descriptorOf(type).m_typename), full);
    EXPECT_EQ(MessageType::fromTypeName(full), &type);
    EXPECT_EQ(type.repr(), std::string("<class 'tavixsdk.relayon.message.") + names[i] + "'>");
  }
  EXPECT_EQ(&MessageType::of<BytesMessage>(), &MessageType::all()[2]);
  EXPECT_EQ(&MessageType::of(AnyMessage(IntMessage(5))), &MessageType::of<IntMessage>());
  // Message itself never travels, and short names are not DDS names.
  EXPECT_EQ(MessageType::fromTypeName("tavixsdk::relayon::message::Message"), nullptr);
  EXPECT_EQ(MessageType::fromTypeName("BytesMessage"), nullptr);
  static_assert(std::is_base_of_v<Message, BytesMessage> && std::is_base_of_v<Message, BoolMessage>);
  static_assert(!std::is_base_of_v<Message, ServiceRequest> &&
                !std::is_base_of_v<Message, ServiceResponse>);
}

TEST(WireRecords, DefaultsOfEveryRecord) {
  const ServiceRequest request;
  EXPECT_EQ(request.action, "");
  EXPECT_EQ(request.request_id, "");
  EXPECT_FALSE(request.payload.has_value());
  EXPECT_TRUE(identical(request.get_payload(),
                        Value::dict({{"args", Value::list()}, {"kwargs", Value::dict()}})));

  ServiceResponse response;
  EXPECT_TRUE(response.success);
  EXPECT_EQ(response.request_id, "");
  EXPECT_EQ(response.message, "");
  EXPECT_FALSE(response.ret.has_value());
  EXPECT_TRUE(response.get_ret().isNone());
  response.set_ret(Value());
  ASSERT_TRUE(response.ret.has_value());  // the encoding of None
  EXPECT_EQ(*response.ret, utils::pickle::dumps(Value()));
  EXPECT_TRUE(response.get_ret().isNone());

  const BytesMessage bytes;
  EXPECT_FALSE(bytes.data.has_value());
  EXPECT_TRUE(bytes.compress);
  EXPECT_TRUE(bytes.get_data().isNone());
  EXPECT_EQ(bytes.get_compression_ratio(), 1.0);
  EXPECT_TRUE(BytesMessage(Value()).get_data().isNone());

  EXPECT_TRUE(PureBytesMessage().get_data().isNone());
  EXPECT_TRUE(identical(PureBytesMessage(std::string("\0\xff", 2)).get_data(),
                        Value::bytes(std::string("\0\xff", 2))));
  EXPECT_EQ(StringMessage().data, "");
  EXPECT_EQ(IntMessage().data, 0);
  EXPECT_EQ(FloatMessage().data, 0.0);
  EXPECT_FALSE(BoolMessage().data);
}

// What CPython's pickle writes for each payload, byte for byte.
TEST(WireRecords, PayloadsAreWhatCPythonWrites) {
  struct Case {
    Value args;
    Value kwargs;
    const char* python;  // the dict CPython pickles
  };
  const Case cases[] = {
      {Value(), Value(), "{'args': [], 'kwargs': {}}"},
      {Value::tuple(), Value(), "{'args': (), 'kwargs': {}}"},
      {Value::tuple({1, 2.5, true, "abc"}), Value::dict({{"speed", 3}}),
       "{'args': (1, 2.5, True, 'abc'), 'kwargs': {'speed': 3}}"},
      {Value::tuple({"节点", Value::bytes(std::string("\0\x01", 2))}), Value::dict({{"ü", Value()}}),
       "{'args': ('节点', b'\\x00\\x01'), 'kwargs': {'ü': None}}"},
  };
  std::string script = "import pickle\n";
  for (const auto& c : cases) {
    script += std::string("print(pickle.dumps(") + c.python + ", protocol=4).hex())\n";
  }
  const std::string out = tavixsdk::test::runPython(script);
  std::istringstream lines(out);
  for (const auto& c : cases) {
    std::string hex;
    std::getline(lines, hex);
    ServiceRequest request;
    request.set_payload(c.args, c.kwargs);
    ASSERT_TRUE(request.payload.has_value());
    EXPECT_EQ(toHex(*request.payload), hex) << c.python;
  }
}

TEST(WireRecords, PayloadTypeFailuresLeaveThePayload) {
  ServiceRequest request;
  request.set_payload(Value::tuple({1}));
  const std::string before = *request.payload;
  EXPECT_THROW_MSG(request.set_payload(Value::list({1})), std::invalid_argument,
                   "args must be a tuple or None, not list");
  EXPECT_THROW_MSG(request.set_payload(Value(), Value::list()), std::invalid_argument,
                   "kwargs must be a dict or None, not list");
  EXPECT_EQ(*request.payload, before);

  // Decoding: a list is no payload, None is.
  request.payload = utils::pickle::dumps(Value::list({1}));
  EXPECT_THROW_MSG(request.get_payload(), std::invalid_argument,
                   "payload must be a dict or None, not list");
  request.payload = utils::pickle::dumps(Value());
  EXPECT_TRUE(request.get_payload().isNone());
}

TEST(WireRecords, BytesMessageEncodesByItsFlag) {
  const Value value = Value::dict({{"k", Value::list({1, 2, 3})}, {"名", "ü"}});

  const BytesMessage compressed(value);
  ASSERT_TRUE(compressed.data.has_value());
  EXPECT_TRUE(compressed.data->starts_with(kLz4Magic));
  EXPECT_TRUE(compressed.compress);
  EXPECT_TRUE(identical(compressed.get_data(), value));

  const BytesMessage plain(value, false);
  EXPECT_EQ(*plain.data, utils::pickle::dumps(value));
  EXPECT_FALSE(plain.compress);
  EXPECT_TRUE(identical(plain.get_data(), value));
  EXPECT_EQ(plain.get_compression_ratio(), 1.0);

  // A byte string is taken as already encoded, whatever compress says.
  const BytesMessage raw(Value::bytes("not a frame"));
  EXPECT_EQ(*raw.data, "not a frame");
  EXPECT_TRUE(raw.compress);
  EXPECT_THROW(raw.get_data(), std::invalid_argument);
  EXPECT_EQ(raw.get_compression_ratio(), 1.0);
  const BytesMessage framed(Value::bytes(*compressed.data), true);
  EXPECT_TRUE(identical(framed.get_data(), value));

  // set_data always encodes, byte strings too, and the flag follows.
  BytesMessage message(value);
  message.set_data(Value::bytes("xy"), false);
  EXPECT_FALSE(message.compress);
  EXPECT_EQ(*message.data, utils::pickle::dumps(Value::bytes("xy")));
  EXPECT_TRUE(identical(message.get_data(), Value::bytes("xy")));
  message.set_data(Value::bytes("xy"));
  EXPECT_TRUE(message.compress);
  EXPECT_TRUE(identical(message.get_data(), Value::bytes("xy")));

  // An encoding failure changes nothing.
  const Value unpicklable =
      Value::record({"tavixtest", "Rec"}, ValueDict{{Value(1), Value(2)}});
  const std::string kept = *message.data;
  EXPECT_THROW(message.set_data(unpicklable, false), utils::pickle::PicklingError);
  EXPECT_EQ(*message.data, kept);
  EXPECT_TRUE(message.compress);
}

TEST(WireRecords, PayloadsThatDoNotShrinkTravelPlainAndFlaggedSo) {
  // Odd sizes around LZ4's 64 KiB block; noise does not shrink, zeros do.
  const auto image = [](int rows, int cols, bool noise) {
    NDArray a(DType::UInt8, {rows, cols, 3});
    std::mt19937 rng(static_cast<unsigned>(rows * 131 + cols));
    if (noise) std::generate(a.data(), a.data() + a.nbytes(), [&] { return static_cast<std::uint8_t>(rng()); });
    return Value(a);
  };
  struct Case {
    const char* name;
    Value value;
    bool asked;
    bool compressed;
  };
  const Case cases[] = {
      {"noise frame", image(301, 217, true), true, false},
      {"noise just under a block", image(101, 215, true), true, true},
      {"zero frame", image(301, 217, false), true, true},
      {"zero frame sent plain", image(301, 217, false), false, false},
      {"noise frame sent plain", image(301, 217, true), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BytesMessage message(c.value, c.asked);
    EXPECT_EQ(message.compress, c.compressed);
    EXPECT_EQ(message.data->starts_with(kLz4Magic), c.compressed);
    if (!c.compressed) EXPECT_EQ(*message.data, utils::pickle::dumps(c.value));
    EXPECT_TRUE(identical(message.get_data(), c.value));
    // What a peer that always compresses sends still reads back here.
    const BytesMessage from_older_peer(_lz4_compress(c.value), true);
    EXPECT_TRUE(identical(from_older_peer.get_data(), c.value));
  }
}

TEST(WireRecords, CompressionRatioOfARepetitiveFrame) {
  const BytesMessage message{Value(NDArray(DType::UInt8, {48, 61, 3}))};
  const double ratio = message.get_compression_ratio();
  const double expected = static_cast<double>(message.data->size()) /
                          static_cast<double>(utils::pickle::dumps(message.get_data()).size());
  EXPECT_DOUBLE_EQ(ratio, expected);
  EXPECT_LT(ratio, 0.2);  // zeros compress well
}

TEST(WireRecords, CompressionPairsByName) {
  const Value value = Value::tuple({1, "a", Value::set({"x"})});
  for (const char* name : {"none", "lz4"}) {
    const CompressionMethod method = make_compression_method(name);
    const std::string encoded = method.compress(value);
    EXPECT_TRUE(identical(method.decompress(encoded), value)) << name;
    EXPECT_EQ(encoded.starts_with(kLz4Magic), std::string(name) == "lz4") << name;
  }
  EXPECT_EQ(_none_compress(value), utils::pickle::dumps(value));
  EXPECT_THROW(_lz4_decompress(_none_compress(value)), std::invalid_argument);
  for (const char* name : {"LZ4", "zlib", "", "lz4 "}) {
    EXPECT_THROW_MSG(make_compression_method(name), std::invalid_argument,
                     std::string("Unknown compression algorithm: ") + name);
  }
}

// A Python program's view of the frames, both ways. The numpy arrays come
// under numpy 1.x module names and, through a pickler that names them as
// numpy 2.x does, under "numpy._core".
constexpr const char* kPythonValue = R"(
import numpy as np
value = {
    'image': (np.arange(5 * 7 * 3, dtype=np.int64) * 7 + 3).astype(np.uint8).reshape(5, 7, 3),
    'depth': np.array([[-1.5, 0.25, 2.0], [0.5, -0.125, 3.0]], dtype=np.float32),
    'tags': {'ü', 'x'},
    'pair': (1, '节点'),
    'scalar': np.float64(0.25),
    'flags': [True, None, b'\x00\xff'],
}
)";

constexpr const char* kNumpy2Pickler = R"(
import io, pickle, sys, types
import numpy.core.multiarray as ma
fake = types.ModuleType('numpy._core.multiarray')
def _reconstruct(*a): return ma._reconstruct(*a)
def scalar(*a): return ma.scalar(*a)
for f in (_reconstruct, scalar):
    f.__module__ = 'numpy._core.multiarray'
    setattr(fake, f.__name__, f)
sys.modules['numpy._core.multiarray'] = fake
class Numpy2(pickle.Pickler):
    def reducer_override(self, obj):
        if isinstance(obj, (np.ndarray, np.generic)):
            r = obj.__reduce__()
            fn = {'_reconstruct': _reconstruct, 'scalar': scalar}[r[0].__name__]
            return (fn,) + tuple(r[1:])
        return NotImplemented
def dumps2(v):
    out = io.BytesIO()
    Numpy2(out, protocol=4).dump(v)
    return out.getvalue()
)";

Value expectedPythonValue() {
  NDArray depth(DType::Float32, {2, 3});
  const float values[] = {-1.5f, 0.25f, 2.0f, 0.5f, -0.125f, 3.0f};
  std::memcpy(depth.data(), values, sizeof values);
  const double quarter = 0.25;
  return Value::dict({
      {"image", image(5, 7, 3)},
      {"depth", Value(depth)},
      {"tags", Value::set({"ü", "x"})},
      {"pair", Value::tuple({1, "节点"})},
      {"scalar", Value(NDArray::scalar(DType::Float64, &quarter))},
      {"flags", Value::list({true, Value(), Value::bytes(std::string("\0\xff", 2))})},
  });
}

TEST(PythonPeers, FramesWrittenByPythonDecode) {
  std::string script = std::string("import pickle, lz4.frame\n") + kPythonValue + kNumpy2Pickler +
                       R"(
v1 = pickle.dumps(value, protocol=4)
v2 = dumps2(value)
assert b'numpy._core.multiarray' in v2 and b'numpy.core.multiarray' not in v2
print(lz4.frame.compress(v1).hex())
print(lz4.frame.compress(v2).hex())
print(v1.hex())
print(v2.hex())
)";
  std::istringstream out(tavixsdk::test::runPython(script));
  const Value expected = expectedPythonValue();
  for (bool compress : {true, true, false, false}) {
    std::string hex;
    std::getline(out, hex);
    const BytesMessage message(fromHex(hex), compress);
    const Value got = message.get_data();
    // Sets compare without order.
    EXPECT_TRUE(got == expected) << got;
    EXPECT_TRUE(identical(got.at("image"), expected.at("image")));
    EXPECT_TRUE(identical(got.at("pair"), expected.at("pair")));
  }
}

TEST(PythonPeers, OurFramesReadBackInCPython) {
  const BytesMessage compressed(expectedPythonValue());
  const BytesMessage plain(expectedPythonValue(), false);
  ServiceRequest request;
  request.set_payload(Value::tuple({1, 2.5, true, "abc"}), Value::dict({{"speed", 3}}));
  ServiceResponse response;
  response.set_ret(Value::set({"add", "mul"}));
  const std::string script = std::string("import pickle, sys, lz4.frame\n") + kPythonValue + R"(
def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and (a == b).all()
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b
got = pickle.loads(lz4.frame.decompress(bytes.fromhex(sys.argv[1])))
print(same(got, value))
print(same(pickle.loads(bytes.fromhex(sys.argv[2])), value))
print(repr(pickle.loads(bytes.fromhex(sys.argv[3]))))
print(sorted(pickle.loads(bytes.fromhex(sys.argv[4]))))
)";
  const std::string out = tavixsdk::test::runPython(
      script, {toHex(*compressed.data), toHex(*plain.data), toHex(*request.payload),
               toHex(*response.ret)});
  EXPECT_EQ(out,
            "True\nTrue\n{'args': (1, 2.5, True, 'abc'), 'kwargs': {'speed': 3}}\n"
            "['add', 'mul']\n");
}

// An LZ4 frame of `size` zero bytes, made in 1 MiB steps.
std::string zeroFrame(std::size_t size) {
  LZ4F_cctx* ctx = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION)));
  const std::string chunk(std::size_t{1} << 20, '\0');
  std::string out(LZ4F_compressBound(chunk.size(), nullptr) + 64, '\0');
  std::string frame;
  std::size_t n = LZ4F_compressBegin(ctx, out.data(), out.size(), nullptr);
  frame.append(out.data(), n);
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    n = LZ4F_compressUpdate(ctx, out.data(), out.size(), chunk.data(),
                            std::min(chunk.size(), size - done), nullptr);
    frame.append(out.data(), n);
  }
  n = LZ4F_compressEnd(ctx, out.data(), out.size(), nullptr);
  frame.append(out.data(), n);
  LZ4F_freeCompressionContext(ctx);
  return frame;
}

TEST(HostilePayloads, FailCleanlyWithoutRunningAnything) {
  // What CPython writes for a call of os.system, and a truncated encoding.
  const std::string evil = fromHex(tavixsdk::test::runPython(
      "import os, pickle\nprint(pickle.dumps({'args': (os.system, 'id'), 'kwargs': {}}, "
      "protocol=4).hex(), end='')"));
  ServiceRequest request;
  request.payload = evil;
  EXPECT_THROW_MSG(request.get_payload(), UnpicklingError, "global 'posix.system' is forbidden");
  ServiceResponse response;
  response.ret = evil;
  EXPECT_THROW_MSG(response.get_ret(), UnpicklingError, "global 'posix.system' is forbidden");
  const BytesMessage frame(utils::lz4FrameCompress(evil), true);
  EXPECT_THROW_MSG(frame.get_data(), UnpicklingError, "global 'posix.system' is forbidden");

  request.set_payload(Value::tuple({"x"}));
  request.payload->resize(request.payload->size() - 3);
  EXPECT_THROW_MSG(request.get_payload(), UnpicklingError, "pickle data was truncated");

  // A frame that would decompress past the cap: refused, the cap holds.
  const std::string bomb = zeroFrame(kMaxDecompressedSize + (std::size_t{1} << 20));
  EXPECT_LT(bomb.size(), std::size_t{4} << 20);
  const BytesMessage message(bomb, true);
  EXPECT_THROW(message.get_data(), std::invalid_argument);
  EXPECT_EQ(message.get_compression_ratio(), 1.0);
}

}  // namespace
}  // namespace tavixsdk::relayon::message
