/*
 * Tests the pickle reader and writer in three ways: against a live Python interpreter, by round
 * trips inside C++, and with hand-made hostile streams. The comparison tests queue requests on a
 * PyOracle, run them in one batch, and match answers to cases by position, so the order of adding
 * and the indexing must stay in step. Tests that read the Color or Point class first register it
 * in the reader's table of permitted classes. The hostile streams are assembled opcode by opcode
 * from small string helpers and must end in an UnpicklingError with the listed message. In
 * AddressSanitizer builds, allocation hooks sharing global atomics also bound the largest request
 * made while those streams are read.
 */
#include "tavixsdk/utils/pickle.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships no header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
// Set only under GCC-style AddressSanitizer builds; without it the hooks compile out and
// AllocationProbe reports 0.
#define TAVIX_HAVE_MALLOC_HOOK 1
#endif

namespace tavixsdk::utils::pickle {
namespace {

using namespace std::string_literals;

// Module and class name travel inside the stream, so the classes the Python expressions use must
// carry exactly these names.
const ClassName kColor{"tavixtest.kit", "Color"};
const ClassName kPoint{"tavixtest.kit", "Point"};

// Several tests call this in one process, so registering the same classes again has to be
// harmless. Tests that expect a "forbidden" error use other names, such as Shape or app.Evil, and
// so do not depend on whether this ran earlier.
void registerTestClasses() {
  // One member has a string value, so lookup by value cannot assume integers.
  allowEnumClass(kColor, {{"Red", 1}, {"Blue", 2}, {"Named", "n"}});
  allowRecordClass(kPoint);
}

// An n-d array whose elements count up from `start`, as np.arange(...).reshape(...).astype(...)
// builds it in the Python expressions below.
template <typename T>
Value arange(DType dtype, std::vector<std::int64_t> shape, double start = 0, double step = 1) {
  // T must be the element type that dtype describes; nothing here checks the pair. An empty shape
  // means a zero-dimensional array, which the golden case for np.array(7) expects to hold one
  // element.
  NDArray a(dtype, std::move(shape));
  // Each element is computed by multiplication in double and then cast, rather than by repeated
  // addition, so rounding does not build up and the result matches expressions such as
  // np.arange(5) * 0.1 bit for bit. A step of 0 fills the array with start, which is how np.ones
  // is imitated.
  for (std::size_t i = 0; i < a.size(); ++i) a.ptr<T>()[i] = static_cast<T>(start + step * i);
  return Value(a);
}

// The sizes passed in sit around CPython's batch of 1000 items per append opcode: 1000 fills one
// batch, 1001 spills a single item into a second, and 2500 needs three.
std::vector<Value> ints(int n) {
  std::vector<Value> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

Value intDict(int n) {
  ValueDict d;
  // Entries are pickled in insertion order, so the keys must go in ascending to match Python's
  // range. Callers use 1000 and 2000, which both end exactly on a batch boundary.
  for (int i = 0; i < n; ++i) d.set(i, i);
  return Value::dict(std::move(d));
}

// One expected equivalence: the Python expression is evaluated by the oracle, and value must
// describe the same object, down to dict order and element types, because the two pickles are
// compared as bytes.
struct Golden {
  std::string python;
  Value value;
};

// Values whose CPython pickle our writer must reproduce byte for byte.
std::vector<Golden> goldenValues() {
  const double inf = std::numeric_limits<double>::infinity();
  // Both columns of an entry must change together. Integers straddle the points where the encoding
  // widens: 255/256, 65535/65536, and the signed 32-bit and 64-bit limits. integerFromBytes takes
  // little-endian bytes: 262 zero bytes are 2096 bits, and 0x10 sets bit 4 of the next byte,
  // giving 2**2100. The strings of 300 and 70000 characters pass the one-byte and two-byte
  // lengths. Repeated strings and bytes check which equal values become memo references. Bool and
  // float16 arrays are only placeholders here until fixGoldenDetails fills them in.
  return {
      {"None", Value()},
      {"[True, False]", Value::list({true, false})},
      {"[0, 255, 256, 65535, 65536, -1, 2**31-1, -2**31, 2**31, -2**31-1]",
       Value::list(
           {0, 255, 256, 65535, 65536, -1, INT32_MAX, INT32_MIN, 2147483648LL, -2147483649LL})},
      {"[2**63-1, -2**63, 2**64, -2**100, 10**300]",
       Value::list({INT64_MAX, INT64_MIN, Value::integer("18446744073709551616"),
                    Value::integer("-1267650600228229401496703205376"),
                    Value::integer("1" + std::string(300, '0'))})},
      {"2**2100", Value::integerFromBytes(std::string(262, '\0') + "\x10"s)},
      {"[1.5, -0.0, float('nan'), float('inf'), -float('inf'), 1e-310]",
       Value::list({1.5, -0.0, std::nan(""), inf, -inf, 1e-310})},
      {"['', 'abc', '\\u4e2d\\u6587\\U0001f600', '\\ud800', 'x' * 300]",
       Value::list({"", "abc", "\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80", "\xed\xa0\x80",
                    std::string(300, 'x')})},
      {"['ab', 'ab', '', '']", Value::list({"ab", "ab", "", ""})},
      {"'y' * 70000", Value(std::string(70000, 'y'))},
      {"[b'', b'', b'\\x00\\xff', b'a', b'a', b'z' * 300]",
       Value::list({Value::bytes(""), Value::bytes(""), Value::bytes("\x00\xff"s),
                    Value::bytes("a"), Value::bytes("a"), Value::bytes(std::string(300, 'z'))})},
      {"[b'head', b'q' * 70000, 'tail']",
       Value::list({Value::bytes("head"), Value::bytes(std::string(70000, 'q')), "tail"})},
      {"[[], [1], [1, 2]]", Value::list({Value::list(), Value::list({1}), Value::list({1, 2})})},
      {"list(range(1000))", Value::list(ints(1000))},
      {"list(range(1001))", Value::list(ints(1001))},
      {"list(range(2500))", Value::list(ints(2500))},
      {"[(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)]",
       Value::list({Value::tuple(), Value::tuple({1}), Value::tuple({1, 2}),
                    Value::tuple({1, 2, 3}), Value::tuple({1, 2, 3, 4})})},
      {"[{}, {'a': 1}, {'a': 1, 'b': (2,)}]",
       Value::list({Value::dict(), Value::dict({{"a", 1}}),
                    Value::dict({{"a", 1}, {"b", Value::tuple({2})}})})},
      {"{i: i for i in range(1000)}", intDict(1000)},
      {"{i: i for i in range(2000)}", intDict(2000)},
      {"{(1, 2): 'tuple key', 3.5: None, b'k': 1, None: 0}",
       Value::dict({{Value::tuple({1, 2}), "tuple key"},
                    {3.5, Value()},
                    {Value::bytes("k"), 1},
                    {Value(), 0}})},
      {"[set(), {1, 2, 3}, frozenset(), frozenset({4, 5})]",
       Value::list(
           {Value::set(), Value::set({1, 2, 3}), Value::frozenset(), Value::frozenset({4, 5})})},
      {"set(range(1000))", Value::set(ints(1000))},
      // A saved calibration's shape: dicts of settings, a grid of (x, y)
      // lists, keys shared between dicts (CPython memoizes them once),
      // non-ASCII text, a list past one batch of appends.
      {"{'SensorType': 'Orvo', 'MarkerConfig': {'x0': 31, 'dx': 26.4, 'theta': -0.012, 'width': 400}, "
       "'RectifyConfig': {'width': 400, 'rot': -0.4, 'base_grid': [[[12.5, 8.75], [43.75, -1e-300]], "
       "[[12.87, 38.25], [0.0, 2**40]]], 'padding': [10, 10, 12, 12]}, 'Extra\u00e9\u6587': "
       "[1.0, None, True, b'\\x00', ('t', 1)], 'grid': [float(i) / 7 for i in range(1003)]}",
       [] {
         std::vector<Value> grid;
         // The same IEEE division as Python's float(i) / 7, so the doubles agree in every bit;
         // 1003 items leave three for the second batch.
         for (int i = 0; i < 1003; ++i) grid.emplace_back(static_cast<double>(i) / 7);
         return Value::dict(
             {{"SensorType", "Orvo"},
              {"MarkerConfig", Value::dict({{"x0", 31}, {"dx", 26.4}, {"theta", -0.012}, {"width", 400}})},
              {"RectifyConfig",
               Value::dict({{"width", 400},
                            {"rot", -0.4},
                            {"base_grid", Value::list({Value::list({Value::list({12.5, 8.75}),
                                                                    Value::list({43.75, -1e-300})}),
                                                       Value::list({Value::list({12.87, 38.25}),
                                                                    Value::list({0.0, 1LL << 40})})})},
                            {"padding", Value::list({10, 10, 12, 12})}})},
              {"Extra\xc3\xa9\xe6\x96\x87",
               Value::list({1.0, Value(), true, Value::bytes("\x00"s), Value::tuple({"t", 1})})},
              {"grid", Value::list(std::move(grid))}});
       }()},
      {"{'args': (), 'kwargs': {}}",
       Value::dict({{"args", Value::tuple()}, {"kwargs", Value::dict()}})},
      {"[[], {}, (), [[[]]]]", Value::list({Value::list(), Value::dict(), Value::tuple(),
                                            Value::list({Value::list({Value::list()})})})},
      {"np.arange(6, dtype=np.uint8)", arange<std::uint8_t>(DType::UInt8, {6})},
      {"np.arange(12, dtype=np.int32).reshape(3, 4) - 5",
       arange<std::int32_t>(DType::Int32, {3, 4}, -5)},
      {"np.arange(24, dtype=np.float32).reshape(2, 3, 4) / 4",
       arange<float>(DType::Float32, {2, 3, 4}, 0, 0.25)},
      {"np.arange(5, dtype=np.float64) * 0.1", arange<double>(DType::Float64, {5}, 0, 0.1)},
      {"np.zeros((700, 400, 3), np.uint8)", Value(NDArray(DType::UInt8, {700, 400, 3}))},
      {"[np.zeros((2, 0), np.float64), np.array(7, dtype=np.int64)]",
       Value::list(
           {Value(NDArray(DType::Float64, {2, 0})), arange<std::int64_t>(DType::Int64, {}, 7)})},
      {"[np.array([0, 1, 2]).astype(t) for t in (np.bool_, np.int8, np.uint16, np.int16, "
       "np.uint32, np.int64, np.uint64, np.float16)]",
       Value::list(
           {arange<std::uint8_t>(DType::Bool, {3}, 0, 0) /* set below */,
            arange<std::int8_t>(DType::Int8, {3}), arange<std::uint16_t>(DType::UInt16, {3}),
            arange<std::int16_t>(DType::Int16, {3}), arange<std::uint32_t>(DType::UInt32, {3}),
            arange<std::int64_t>(DType::Int64, {3}), arange<std::uint64_t>(DType::UInt64, {3}),
            Value(NDArray(DType::Float16, {3}))})},
      {"{'a': np.zeros(2, np.float32), 'b': np.ones(2, np.float32)}",
       Value::dict({{"a", Value(NDArray(DType::Float32, {2}))},
                    {"b", arange<float>(DType::Float32, {2}, 1, 0)}})},
      {"[np.float64(1.5), np.int32(3), np.bool_(True)]",
       Value::list({Value(NDArray::scalar(DType::Float64, "\0\0\0\0\0\0\xf8\x3f")),
                    Value(NDArray::scalar(DType::Int32, "\3\0\0\0")),
                    Value(NDArray::scalar(DType::Bool, "\1"))})},
      // numpy's two boolean scalars are shared objects: CPython writes each
      // again as a memo reference.
      {"[np.True_, np.False_, np.True_, {'ü': np.False_, 'b': np.bool_(True)}, np.False_]",
       Value::list({Value(NDArray::scalar(DType::Bool, "\1")),
                    Value(NDArray::scalar(DType::Bool, "\0")),
                    Value(NDArray::scalar(DType::Bool, "\1")),
                    Value::dict({{"ü", Value(NDArray::scalar(DType::Bool, "\0"))},
                                 {"b", Value(NDArray::scalar(DType::Bool, "\1"))}}),
                    Value(NDArray::scalar(DType::Bool, "\0"))})},
      {"Point(x=1, y=[1, 'a'], z=Point())",
       Value::record(kPoint,
                     {{"x", 1}, {"y", Value::list({1, "a"})}, {"z", Value::record(kPoint, {})}})},
  };
}

// Patches the one golden case whose arrays arange cannot express. It must run after goldenValues
// and before the values are dumped.
void fixGoldenDetails(std::vector<Golden>& cases) {
  // [0, 1, 2] as bool is [False, True, True]; as float16 0x0000, 0x3c00,
  // 0x4000.
  for (auto& c : cases) {
    // The case is found by the start of its Python text, not by position, so cases may be
    // reordered. If that expression is reworded, the prefix must follow, or the placeholder arrays
    // stay in place and the comparison fails.
    if (!c.python.starts_with("[np.array([0, 1, 2]).astype(t)")) continue;
    // Taken by reference so that the writes below land in the stored case; indices 0 and 7 are the
    // positions of np.bool_ and np.float16 in the expression's type list.
    auto& items = c.value.listItems();
    std::uint8_t* b = items[0].asArray().data();
    b[0] = 0;
    b[1] = 1;
    b[2] = 1;
    // Half floats are written as raw 16-bit patterns. 0x3c00 has exponent field 15, equal to the
    // bias, so it is 1.0; 0x4000 has exponent field 16, so it is 2.0.
    auto* h = items[7].asArray().ptr<std::uint16_t>();
    h[0] = 0;
    h[1] = 0x3c00;
    h[2] = 0x4000;
  }
}

// Each case is checked in three directions: our bytes equal CPython's, Python reads our bytes back
// as the expected object, and our reader turns CPython's bytes into the expected value. The
// separate reading checks tell a harmless difference in encoding from a wrong value.
TEST(PickleGolden, WriterMatchesCPythonAndBothSidesReadEachOther) {
  TAVIX_REQUIRE_PYTHON();
  registerTestClasses();
  auto cases = goldenValues();
  fixGoldenDetails(cases);
  test::PyOracle oracle;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    // Dumped before the oracle runs because unpickle_check needs our bytes as an argument; they
    // are kept for the comparison afterwards.
    ours.push_back(dumps(c.value));
    oracle.add("pickle", {c.python});
    oracle.add("unpickle_check", {c.python, ours.back()});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two requests were added per case, so case i owns answers 2i and 2i + 1: case 3, for example,
    // reads 6 and 7.
    const auto& python = answers[2 * i];
    const auto& check = answers[2 * i + 1];
    // Fatal, unlike the checks after it: without CPython's pickle there is nothing to compare or
    // load.
    ASSERT_TRUE(python.ok) << cases[i].python << ": " << python.error;
    EXPECT_TRUE(check.ok) << cases[i].python << ": Python read ours as " << check.error;
    // Compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(test::toHex(ours[i]), test::toHex(python.bytes)) << cases[i].python;
    Value back = loads(python.bytes);
    // One case holds a NaN, which is unequal to itself under ordinary comparison, so identical()
    // has to accept matching NaNs.
    EXPECT_TRUE(identical(back, cases[i].value)) << cases[i].python << " read as " << back;
  }
}

// Covers input that our writer need not produce: other protocols, memory layouts and Python types
// that have to be mapped onto an existing kind of value. Only reading is checked.
TEST(PickleRead, OtherProtocolsAndNumpyLayouts) {
  TAVIX_REQUIRE_PYTHON();
  registerTestClasses();
  struct Case {
    int protocol;
    const char* python;
    Value value;
  };
  const Value colors =
      Value::list({Value::enumMember(kColor, "Red", 1), Value::enumMember(kColor, "Named", "n")});
  // Protocol 2 has no opcode for bytes, so Python stores them as a call that encodes text, and
  // sets gain their own opcodes only in protocol 4. The four-element tuple is one longer than the
  // short tuple opcodes cover.
  const Value mixed = Value::dict({{"s", Value::set({1, 2})},
                                   {"b", Value::bytes("\x00\xffz"s)},
                                   {"t", Value::tuple({1, 2, 3, 4})},
                                   {"e", Value::bytes("")}});
  // Native byte order, row by row. The Fortran-ordered and big-endian arrays below are expected to
  // be normalised to exactly this.
  const Value grid = arange<std::int16_t>(DType::Int16, {2, 3});
  std::vector<Case> cases;
  for (int protocol : {2, 3, 4, 5}) {
    cases.push_back({protocol, "[Color.Red, Color.Named]", colors});
    cases.push_back(
        {protocol, "{'s': {1, 2}, 'b': b'\\x00\\xffz', 't': (1, 2, 3, 4), 'e': b''}", mixed});
    cases.push_back({protocol, "np.arange(6, dtype=np.int16).reshape(2, 3)", grid});
    // The stream holds the elements column by column, 0 3 1 4 2 5, and the reader must reorder
    // them to 0 1 2 3 4 5.
    cases.push_back(
        {protocol, "np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3))", grid});
    // Big-endian input: the element 1 arrives as bytes 00 01 and must be swapped to 01 00.
    cases.push_back({protocol, "np.arange(6, dtype='>i2').reshape(2, 3)", grid});
    // The expected bytes 00 00 00 3f are 0x3f000000 in little-endian order, which is 0.5.
    cases.push_back({protocol, "np.float32(0.5).newbyteorder().newbyteorder()",
                     Value(NDArray::scalar(DType::Float32, "\0\0\0\x3f"))});
    cases.push_back(
        {protocol, "Point(a={'k': 1})", Value::record(kPoint, {{"a", Value::dict({{"k", 1}})}})});
    // An OrderedDict has no kind of its own here and reads as a plain dict; the keys z, a show
    // that insertion order is kept and not sorted.
    cases.push_back({protocol, "__import__('collections').OrderedDict([('z', 1), ('a', 2)])",
                     Value::dict({{"z", 1}, {"a", 2}})});
    // A bytearray likewise reads as a bytes value, so its mutability is not preserved.
    cases.push_back({protocol, "bytearray(b'xy')", Value::bytes("xy")});
  }
  test::PyOracle oracle;
  for (const auto& c : cases) oracle.add("pickle_proto", {std::to_string(c.protocol), c.python});
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << cases[i].python << ": " << answers[i].error;
    Value back = loads(answers[i].bytes);
    EXPECT_TRUE(identical(back, cases[i].value))
        << "protocol " << cases[i].protocol << " " << cases[i].python << " read as " << back;
  }
}

// Imitates a numpy 2 stream without needing numpy 2, by renaming the module inside a stream from
// our own writer.
TEST(PickleRead, AcceptsNumpyTwoModuleNames) {
  std::string data = dumps(Value::list(
      {arange<float>(DType::Float32, {2, 2}), Value(NDArray::scalar(DType::Int32, "\7\0\0\0"))}));
  // The byte after the 0x8c opcode is the text length: "numpy.core.multiarray" has 21 characters
  // (0x15) and the new name 22 (0x16), so the length must change along with the text.
  const std::string v1 = "\x8c\x15numpy.core.multiarray";
  const std::string v2 = "\x8c\x16numpy._core.multiarray";
  ASSERT_NE(data.find(v1), std::string::npos);
  // The stream grows by one byte while the length declared by its frame stays as it was, so this
  // test also relies on the reader accepting a frame that ends one byte early.
  data.replace(data.find(v1), v1.size(), v2);
  Value back = loads(data);
  EXPECT_TRUE(identical(back.items()[0], arange<float>(DType::Float32, {2, 2})));
  EXPECT_EQ(back.items()[1].toDouble(), 7.0);
}

TEST(PickleRoundTrip, EnumerationsAndRecordsKeepTheirClassAndValue) {
  registerTestClasses();
  Value v =
      Value::dict({{Value::enumMember(kColor, "Blue", 2), "key"},
                   {"point", Value::record(kPoint, {{"c", Value::enumMember(kColor, "Red", 1)}})}});
  EXPECT_TRUE(identical(loads(dumps(v)), v));
  // A value that is no member, and a class never registered.
  Value bogus = Value::enumMember(kColor, "Green", 3);
  // Writing succeeds and reading fails: the writer does not check membership, and the reader looks
  // the value up among the registered members.
  EXPECT_THROW_MSG(loads(dumps(bogus)), UnpicklingError, "3 is not a valid Color");
  Value stranger = Value::enumMember({"tavixtest.kit", "Shape"}, "Round", 1);
  EXPECT_THROW_MSG(loads(dumps(stranger)), UnpicklingError,
                   "global 'tavixtest.kit.Shape' is forbidden");
  // Lookup follows Python equality, where 1.0 == 1, and returns the registered member with its
  // integer value.
  EXPECT_TRUE(identical(enumMemberByValue(kColor, 1.0), Value::enumMember(kColor, "Red", 1)));
  EXPECT_THROW_MSG(enumMemberByValue(kColor, 9), std::invalid_argument, "9 is not a valid Color");
  // Non-string attribute names are refused while writing, so no such stream is produced.
  EXPECT_THROW_MSG(dumps(Value::record(kPoint, {{1, 2}})), PicklingError,
                   "attribute name must be string, not 'int'");
}

// What CPython wrote, read and written again, is byte for byte what CPython
// writes of what it reads back: text shared by object, not by its
// characters (an 'i2' read from the stream is not the 'i2' a numpy dtype is
// reduced to; equal text read twice is two objects, text read once and
// referred to again is one), '' and single characters always, the attribute
// names of records interned. Named cases first, then values drawn with
// seeds of their own (tests/utils/pyoracle.py, random_value).
TEST(PickleRoundTrip, RewritingWhatCPythonWroteMatchesCPythonsRewrite) {
  TAVIX_REQUIRE_PYTHON();
  registerTestClasses();
  // Here ''.join([...]) makes a fresh string object at run time, whereas equal literals in one
  // expression may be the same object. That difference decides between a memo reference and a
  // second copy of the text.
  const std::vector<std::string> named = {
      "[np.int16(3), 'i2']",
      "['i2', np.int16(3), 'i2', np.arange(2, dtype='i2'), ''.join(['i', '2'])]",
      "(lambda s: [s, s, ''.join(['a', 'b', 'c']), ''.join(['a', 'b', 'c'])])(''.join(['a', 'b', 'c']))",
      "['\u00e9', ''.join(['\u00e9']), '', ''.join([]), '<', np.float32(1), '\u0100', ''.join(['\u0100'])]",
      "[Point(name=1), Point(name=2), {''.join(['na', 'me']): 3}, 'numpy', 'dtype']",
      "{''.join(['k']): np.bool_(True), ''.join(['kk']): np.True_, 'kk': [np.False_, 'f8', np.float64(2)]}",
  };
  // Seeds run from 0 upwards and appear in the failure label, so a failing value can be generated
  // again by itself.
  constexpr int kSeeds = 3000;
  test::PyOracle oracle;
  std::vector<std::string> labels;
  for (const auto& expr : named) {
    oracle.add("redump", {expr});
    labels.push_back(expr);
  }
  for (int seed = 0; seed < kSeeds; ++seed) {
    oracle.add("redump_random", {std::to_string(seed)});
    labels.push_back("random_value(" + std::to_string(seed) + ")");
  }
  const auto answers = oracle.run();
  int differing = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << labels[i] << ": " << answers[i].error;
    const std::string& both = answers[i].bytes;
    // Each answer packs two pickles: a 4-byte count n, then n bytes that CPython wrote first, then
    // its rewrite of them. This check must come before the next one, because both.size() - 4 would
    // wrap around for a shorter answer.
    ASSERT_GE(both.size(), 4u);
    std::uint32_t n = 0;
    // The count is copied in host byte order.
    std::memcpy(&n, both.data(), 4);
    ASSERT_LE(n, both.size() - 4) << labels[i];
    const std::string data = both.substr(4, n), rewritten = both.substr(4 + n);
    const std::string ours = dumps(loads(data));
    // Every mismatch is counted, but only the first five are printed. The increment sits after &&
    // so that matching streams do not raise the count.
    if (ours != rewritten && ++differing <= 5) {
      ADD_FAILURE() << labels[i] << "\nours   " << test::toHex(ours) << "\nCPython " << test::toHex(rewritten);
    }
  }
  EXPECT_EQ(differing, 0) << "of " << answers.size();
}

TEST(PickleRoundTrip, ArraysSurviveLikeNumpyKeepsThem) {
  // An array read back owns its data: changing it changes nothing else.
  Value in = Value::dict({{"a", arange<double>(DType::Float64, {3, 2}, 1, 0.5)}});
  Value out = loads(dumps(in));
  EXPECT_TRUE(identical(out, in));
  // Overwrites the first element of the copy; the original must still hold its start value, 1.0.
  out.at("a").asArray().ptr<double>()[0] = 99;
  EXPECT_EQ(in.at("a").asArray().ptr<double>()[0], 1.0);
  cv::Mat m = out.at("a").toMat();
  // Plain CV_64F means a single channel: the last dimension of the 3x2 array became columns, not
  // channels.
  EXPECT_EQ(m.type(), CV_64F);
  // Row 2, column 1 is element 2 * 2 + 1 = 5, and 1 + 0.5 * 5 = 3.5.
  EXPECT_EQ(m.at<double>(2, 1), 3.5);
}

#if defined(TAVIX_HAVE_MALLOC_HOOK)
// The hooks are plain function pointers without a context argument, so their state has to be
// global; it is atomic because allocations may come from any thread.
std::atomic<bool> g_probe_armed{false};
std::atomic<std::size_t> g_largest{0};
// The runtime takes the two hooks as a pair, so a free hook is supplied although frees do not
// matter here.
void onFree(const volatile void*) {}
void onMalloc(const volatile void*, std::size_t size) {
  if (!g_probe_armed.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. A failed exchange reloads seen: if size is 100 and another
  // thread has just stored 120, seen becomes 120 and the loop ends without lowering it.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
#endif

// Watches the largest single allocation made while it lives (AddressSanitizer
// builds only; elsewhere it reports 0).
class AllocationProbe {
 public:
  AllocationProbe() {
#if defined(TAVIX_HAVE_MALLOC_HOOK)
    // The static makes registration happen once per process however many probes are created. The
    // hooks then stay installed, and the armed flag alone decides whether they record.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    (void)installed;
    // Cleared before arming, so that sizes from an earlier probe do not count. Probes share this
    // state, so only one should be alive at a time.
    g_largest = 0;
    g_probe_armed = true;
#endif
  }
  ~AllocationProbe() { stop(); }
  std::size_t largest() {
    // Disarmed before reading, so the caller's later assertions cannot change the result. The
    // probe does not start again afterwards.
    stop();
#if defined(TAVIX_HAVE_MALLOC_HOOK)
    return g_largest;
#else
    return 0;
#endif
  }

 private:
  // Called from both largest() and the destructor, so it must tolerate running twice.
  void stop() {
#if defined(TAVIX_HAVE_MALLOC_HOOK)
    g_probe_armed = false;
#endif
  }
};

// Pieces of hand-made streams.
std::string u32(std::uint32_t v) {
  std::string s;
  // Least significant byte first, as pickle stores integers: u32(3000), or 0x0bb8, gives b8 0b 00
  // 00.
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string u64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string op(unsigned char code) { return std::string(1, static_cast<char>(code)); }
// An opcode followed by a one-byte argument; op(0x80, 4) is the header that declares protocol 4.
std::string op(unsigned char code, unsigned char arg) { return op(code) + op(arg); }
const std::string kProto4 = op(0x80, 4);
// Stores the top of the stack under the next free memo index, so indices follow the order in which
// this opcode appears.
const std::string kMemoize = op(0x94);
// SHORT_BINUNICODE has a single length byte, so text must be at most 255 bytes.
std::string str(std::string_view text) {
  return op(0x8c, static_cast<unsigned char>(text.size())) + std::string(text);
}
// The same one-byte length limit applies to SHORT_BINBYTES.
std::string bytes(std::string_view b) {
  return op('C', static_cast<unsigned char>(b.size())) + std::string(b);
}
// Pushes module and name as strings, then STACK_GLOBAL replaces both with the object they name;
// this is where the reader's check of permitted names applies.
std::string global(std::string_view module, std::string_view name) {
  return str(module) + str(name) + op(0x93);
}
std::string small(unsigned char n) { return op('K', n); }
// BININT is signed: -1 becomes J followed by ff ff ff ff.
std::string int32(std::int32_t n) { return "J" + u32(static_cast<std::uint32_t>(n)); }
// Reads a memo entry through a one-byte index, so only entries 0 to 255 can be reached.
std::string get(unsigned char i) { return op('h', i); }
// numpy.dtype(code) with its state, as numpy pickles it.
std::string dtype(std::string_view code, std::string_view order) {
  // Calls dtype(code, False, True) with R, then builds the 8-element state (3, order, None, None,
  // None, -1, -1, 0) and applies it with b. There is no header and no STOP, so the fragment can be
  // embedded in a larger stream.
  return global("numpy", "dtype") + str(code) + op(0x89) + op(0x88) + op(0x87) + "R(" + small(3) +
         str(order) + "NNN" + int32(-1) + int32(-1) + small(0) + "tb";
}
// _reconstruct(ndarray, (0,), b'b') followed by BUILD with `state`.
std::string array(const std::string& state) {
  // The caller's state must bring its own closing BUILD opcode; an empty string leaves the array
  // unfinished, which one of the cases below uses.
  return global("numpy.core.multiarray", "_reconstruct") + global("numpy", "ndarray") + small(0) +
         op(0x85) + bytes("b") + op(0x87) + "R" + state;
}

// Lists nested through shared references, each level holding the previous
// one twice: a few bytes per level, 2^levels items once expanded.
std::string billionLaughs(int levels) {
  std::string s = kProto4 + "]" + kMemoize + small(0) + "a";  // memo 0: [0]
  for (int i = 0; i < levels; ++i) {
    // Memo entry i + 1 becomes a list holding entry i twice. With 7 bytes per level, 60 levels
    // make a stream of 428 bytes that would expand to 2^60 numbers. The one-byte index limits
    // levels to 256.
    s += "(" + get(static_cast<unsigned char>(i)) + get(static_cast<unsigned char>(i)) + "l" +
         kMemoize;
  }
  return s + ".";
}

// A chain of lists, each appended to the previous one after the previous one
// was itself appended: depth grows where no single container sees it.
std::string hiddenDepthChain(int length) {
  // Uses the memo opcodes with four-byte indices, because the chain is longer than the 256 entries
  // a one-byte index can reach.
  std::string s = kProto4 + "]r" + u32(0);  // list 0
  for (int i = 1; i < length; ++i) {
    s += "j" + u32(static_cast<std::uint32_t>(i - 1));  // the previous list
    s += "]r" + u32(static_cast<std::uint32_t>(i));     // a new list, remembered
    // The new list is still empty when it is appended, so measuring depth at that moment would see
    // a single level. Popping leaves list 0 alone on the stack, and it ends up as the root of a
    // chain as deep as length.
    s += "a0";                                          // appended to the previous; popped
  }
  return s + ".";
}

TEST(PickleMalicious, FailsCleanlyWithoutRunningOrAllocating) {
  struct Case {
    const char* what;
    std::string data;
    const char* message;
  };
  const std::string u1 = dtype("u1", "|");
  // Each message is tied to one particular check, so a stream must get past the earlier ones: the
  // wrong-size array is well formed except that it declares 100 one-byte elements and supplies
  // two. The overflow case multiplies three dimensions of 2^31 - 1 by 8 bytes, about 2^96, beyond
  // 64 bits. A LONG4 length of 0x80000000 is negative because that field is signed. The deep
  // nesting case opens 200000 lists and then closes them with 199999 appends.
  const std::vector<Case> cases = {
      {"os.system", "cos\nsystem\n(S'echo hi'\ntR.", "global 'os.system' is forbidden"},
      {"posix.system via STACK_GLOBAL",
       kProto4 + global("posix", "system") + str("id") + op(0x85) + "R.",
       "global 'posix.system' is forbidden"},
      {"builtins.eval", kProto4 + global("builtins", "eval") + ".",
       "global 'builtins.eval' is forbidden"},
      {"getattr on a module",
       kProto4 + global("builtins", "getattr") + global("builtins", "eval") + ".",
       "global 'builtins.eval' is forbidden"},
      {"getattr on ndarray",
       kProto4 + global("builtins", "getattr") + global("numpy", "ndarray") + str("view") +
           op(0x86) + "R.",
       "getattr is allowed on enumerations only"},
      {"numpy.load", kProto4 + global("numpy", "load") + ".", "global 'numpy.load' is forbidden"},
      {"reconstruct another class",
       kProto4 + global("numpy.core.multiarray", "_reconstruct") + global("numpy", "dtype") +
           small(0) + op(0x85) + bytes("b") + op(0x87) + "R.",
       "only numpy.ndarray can be reconstructed, not numpy.dtype"},
      {"calling ndarray", kProto4 + global("numpy", "ndarray") + small(3) + op(0x85) + "R.",
       "calling 'numpy.ndarray' is not allowed"},
      {"object dtype", kProto4 + dtype("O8", "|") + ".", "unsupported numpy dtype 'O8'"},
      {"unknown record class", kProto4 + global("app", "Evil") + ")" + op(0x81) + ".",
       "global 'app.Evil' is forbidden"},
      {"INST", "(i__main__\nEvil\n.", "building objects by calling their class is not supported"},
      {"OBJ", "(o.", "building objects by calling their class is not supported"},
      {"persistent id", kProto4 + str("x") + "Q.", "persistent IDs are not supported"},
      {"extension code", kProto4 + op(0x82, 1) + ".", "extension codes are not supported"},
      {"out-of-band buffer", op(0x80, 5) + op(0x97) + ".",
       "pickle stream refers to out-of-band data but no *buffers* argument was given"},
      {"protocol 6", op(0x80, 6) + "N.", "unsupported pickle protocol: 6"},
      {"unknown opcode", kProto4 + op(0xff) + ".", "invalid load key, '\\xff'."},
      {"empty", "", "Ran out of input"},
      {"no STOP", kProto4 + "N", "pickle data was truncated"},
      {"BINBYTES8 of 2^62", kProto4 + op(0x8e) + u64(1ull << 62) + "abc.",
       "pickle data was truncated"},
      {"BINBYTES8 of 2^64-1", kProto4 + op(0x8e) + u64(~0ull) + ".", "pickle data was truncated"},
      {"BINUNICODE of 4 GiB", kProto4 + "X" + u32(0xffffffffu) + "abc.",
       "pickle data was truncated"},
      {"LONG4 of 2 GiB", kProto4 + op(0x8b) + u32(0x7fffffffu) + ".", "pickle data was truncated"},
      {"negative LONG4", kProto4 + op(0x8b) + u32(0x80000000u) + ".",
       "LONG pickle has negative byte count"},
      {"FRAME of 2^63", kProto4 + op(0x95) + u64(1ull << 63) + "N.", "pickle data was truncated"},
      {"memo index 4G", kProto4 + "Nr" + u32(0xffffffffu) + ".", "memo index out of range"},
      {"memo miss", kProto4 + get(5) + ".", "Memo value not found at index 5"},
      {"empty stack at STOP", kProto4 + ".", "unpickling stack underflow"},
      {"append to nothing", kProto4 + "Na.", "unpickling stack underflow"},
      {"tuple without mark", kProto4 + "Nt.", "could not find MARK"},
      {"append to a tuple", kProto4 + ")Na.", "'tuple' object has no attribute 'append'"},
      {"setitem on a list", kProto4 + "]NNs.", "'list' object has no attribute '__setitem__'"},
      {"unhashable key", kProto4 + "}]Ns.", "unhashable type: 'list'"},
      {"recursive list", kProto4 + "]" + kMemoize + get(0) + "a.",
       "recursive structures are not supported"},
      {"deep nesting", kProto4 + std::string(200000, ']') + std::string(199999, 'a') + ".",
       "pickle data nested deeper than 1000 levels"},
      {"depth hidden by sharing", hiddenDepthChain(3000),
       "pickle data nested deeper than 1000 levels"},
      {"billion laughs", billionLaughs(60),
       "pickle data shares containers beyond the expansion limit"},
      {"array data of the wrong size",
       kProto4 +
           array("(" + small(1) + small(100) + op(0x85) + u1 + op(0x89) + bytes("ab") + "tb") + ".",
       "buffer size does not match array size"},
      {"array shape overflow",
       kProto4 +
           array("(" + small(1) + int32(INT32_MAX) + int32(INT32_MAX) + int32(INT32_MAX) +
                 op(0x87) + dtype("f8", "<") + op(0x89) + bytes("") + "tb") +
           ".",
       "array is too big"},
      {"negative dimension",
       kProto4 + array("(" + small(1) + int32(-1) + op(0x85) + u1 + op(0x89) + bytes("") + "tb") +
           ".",
       "array shape must hold non-negative ints"},
      {"array of Python objects",
       kProto4 + array("(" + small(1) + small(1) + op(0x85) + u1 + op(0x89) + "]tb") + ".",
       "numpy arrays of Python objects are not supported"},
      {"array without state", kProto4 + array("") + ".", "numpy array without its state"},
      {"structured dtype",
       kProto4 + global("numpy", "dtype") + str("f8") + op(0x89) + op(0x88) + op(0x87) + "R(" +
           small(3) + str("<") + "N" + str("x") + "N" + int32(-1) + int32(-1) + small(0) + "tb.",
       "structured numpy dtypes are not supported"},
      {"state of a dict", kProto4 + "}}b.", "'dict' object has no state to set"},
      {"class as data", kProto4 + global("numpy", "ndarray") + ".", "'numpy.ndarray' is not data"},
  };
  // Created after the table, so that building the streams themselves is not measured.
  AllocationProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW_MSG(loads(c.data), UnpicklingError, c.message);
  }
  // Nothing anywhere near the sizes the streams claim was requested.
  const std::size_t largest = probe.largest();
  // The limit is 64 MiB, while the false lengths start near 2 GiB, so reserving memory for a
  // claimed length before checking it against the input would show here. Without the hooks the
  // value is 0 and this check passes trivially.
  EXPECT_LT(largest, std::size_t{64} << 20);
#if defined(TAVIX_HAVE_MALLOC_HOOK)
  EXPECT_GT(largest, 0u);  // the probe saw the reader's own allocations
#endif
}

TEST(PickleMalicious, EveryTruncationOfAValidStreamFailsCleanly) {
  registerTestClasses();
  // Between them the two values cover arrays, enum members, records, big integers, sets and plain
  // nested lists, so that cuts fall inside many kinds of opcode and argument.
  const std::vector<Value> values = {
      Value::dict({{"a", arange<float>(DType::Float32, {3, 4})},
                   {"l", Value::list({1, 2.5, "x", Value::bytes("y"), Value::tuple({Value()})})},
                   {"s", Value::set({1})},
                   {"c", Value::enumMember(kColor, "Red", 1)},
                   {"p", Value::record(kPoint, {{"q", Value::integer("-99999999999999999999")}})}}),
      // Plain data only, lists of numbers of every width as a calibration's
      // grid holds them, one of them closed by text.
      Value::dict({{"grid", Value::list({Value::list({12.5, -8.75}), Value::list({1, 300, 70000, -1}),
                                         Value::list({true, false, Value(), 0.0})})},
                   {"mixed", Value::list({2.5, 7, "end"})},
                   {"one", Value::list({3.25})}})};
  for (const Value& v : values) {
    const std::string data = dumps(v);
    // Stops one short of the full length. The last byte is the STOP opcode, so every shorter
    // prefix, including the empty one, is incomplete and must be refused.
    for (std::size_t n = 0; n < data.size(); ++n) {
      EXPECT_THROW(loads(std::string_view(data).substr(0, n)), UnpicklingError) << n;
    }
    // Shows that the stream was valid as a whole, so the failures above came from the cut alone.
    EXPECT_TRUE(identical(loads(data), v));
  }
}

TEST(PickleRead, LimitsCanBeTightened) {
  // Four lists, one inside another; the innermost is empty and still counts as a level.
  std::string nested = dumps(Value::list({Value::list({Value::list({Value::list()})})}));
  EXPECT_NO_THROW(loads(nested, LoadLimits{.max_depth = 4}));
  EXPECT_THROW_MSG(loads(nested, LoadLimits{.max_depth = 3}), UnpicklingError,
                   "pickle data nested deeper than 3 levels");
  // Depth counts through dict values and keys alike.
  for (const auto& [value, depth] : std::vector<std::pair<Value, std::size_t>>{
           {Value::dict({{"a", Value::dict({{"b", Value::dict()}})}}), 3},
           {Value::dict({{Value::tuple({Value::tuple()}), 1}}), 3},
           {Value::tuple({Value::tuple({Value::list({1})})}), 3}}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    const std::string data = dumps(value);
    // The stated depth is the exact boundary: it loads at that limit and fails one below. Scalars
    // add no level, so a tuple in a tuple around [1] is 3, and a dict whose key is ((),) is also
    // 3.
    EXPECT_TRUE(identical(loads(data, LoadLimits{.max_depth = depth}), value));
    EXPECT_THROW_MSG(loads(data, LoadLimits{.max_depth = depth - 1}), UnpicklingError,
                     "pickle data nested deeper than " + std::to_string(depth - 1) + " levels");
  }
  // A list referenced many times is copied into the value, within limits.
  std::string shared = kProto4 + "](" + small(1) + small(2) + "e" + kMemoize + "(";
  // Memo 0 is the list [1, 2], and each reference adds only two bytes to the stream. The list
  // opcode then gathers all 100 references above the mark.
  for (int i = 0; i < 100; ++i) shared += get(0);
  shared += "l.";
  EXPECT_EQ(loads(shared).size(), 100u);
  // Expanded, the value holds 100 inner lists with 200 numbers in total, so the numbers alone
  // exceed the 150 allowed here, although the stream stores the pair only once.
  EXPECT_THROW(loads(shared, LoadLimits{.items_per_byte = 0, .min_items = 150}), UnpicklingError);
}

}  // namespace
}  // namespace tavixsdk::utils::pickle
