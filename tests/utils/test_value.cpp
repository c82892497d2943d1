/*
 * Pins Value, its dict and set containers and NDArray to the behaviour of Python's objects, and
 * NDArray also to cv::Mat. Several tests walk a table of cases in one loop and stream the value or
 * its text, so a failure names its case. Two comparisons run through the tests: == merges what
 * Python merges, such as 1 and 1.0, while identical() also looks at type, sign of zero and dict
 * order. Container tests lean on identical() and pyRepr() because == alone would miss a changed
 * key type.
 */
#include "tavixsdk/utils/value.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

const ClassName kColor{"tavixtest.kit", "Color"};
const ClassName kPoint{"tavixtest.kit", "Point"};

TEST(Value, TypeNamesArePythons) {
  struct Case {
    Value value;
    const char* name;
  };
  // The maximum of uint64 lies beyond int64 and must still be called int, since Python has one
  // integer type. A scalar made from a dtype goes by that dtype, float32, where an array with a
  // shape is an ndarray.
  const Case cases[] = {
      {Value(), "NoneType"},
      {Value(true), "bool"},
      {Value(3), "int"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "int"},
      {Value(2.5), "float"},
      {Value("x"), "str"},
      {Value::bytes("x"), "bytes"},
      {Value::list(), "list"},
      {Value::tuple(), "tuple"},
      {Value::dict(), "dict"},
      {Value::set(), "set"},
      {Value::frozenset(), "frozenset"},
      {Value(NDArray(DType::UInt8, {2, 2})), "ndarray"},
      {Value(NDArray::scalar(DType::Float32, "\0\0\xc0\x3f")), "float32"},
      {Value::enumMember(kColor, "Red", 1), "Color"},
      {Value::record(kPoint, {}), "Point"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.typeName(), c.name) << c.value;
}

// Python's bool() of each kind; arrays read as true whatever they hold.
TEST(Value, TruthValueIsPythons) {
  struct Case {
    Value value;
    bool truth;
  };
  // Containers and strings go by their length, so a dict holding 0 and a bytes of one NUL are
  // true. NaN is true because it is not equal to zero, and a plain enumeration member is true even
  // with the value 0.
  const Case cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-1), true},
      {Value::integer("-100000000000000000000000000"), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(1e-300), true},
      {Value(std::numeric_limits<double>::quiet_NaN()), true},
      {Value(""), false},
      {Value("0"), true},
      {Value::bytes(""), false},
      {Value::bytes(std::string(1, '\0')), true},
      {Value::list(), false},
      {Value::list({Value()}), true},
      {Value::tuple(), false},
      {Value::dict(), false},
      {Value::dict({{"k", 0}}), true},
      {Value::set(), false},
      {Value::frozenset({1}), true},
      {Value(NDArray(DType::UInt8, {0})), true},
      {Value::enumMember(kColor, "Red", 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.truth) << c.value;
}

TEST(Value, AccessorOfTheWrongKindNamesBothTypes) {
  EXPECT_THROW_MSG(Value("7").asInt(), std::invalid_argument, "expected int, got str");
  EXPECT_THROW_MSG(Value(1).asFloat(), std::invalid_argument, "expected float, got int");
  EXPECT_THROW_MSG(Value::tuple().listItems(), std::invalid_argument, "expected list, got tuple");
  EXPECT_THROW_MSG(Value::frozenset().asMutableSet(), std::invalid_argument,
                   "expected set, got frozenset");
  // 2**63 has the right kind but is one past the largest int64, hence another exception type than
  // above.
  EXPECT_THROW_MSG(Value::integer("9223372036854775808").asInt(), std::out_of_range,
                   "int too large to convert to int64");
}

TEST(Value, IntegersBeyondInt64KeepTheirExactValue) {
  // Minimal two's complement bytes, as pickle's LONG1 writes them.
  struct Case {
    const char* decimal;
    std::string bytes;
    bool big;
  };
  // The top bit of the last byte is the sign, so 255 needs a second byte 00, as ff alone would
  // read as -1. Zero takes no bytes. The strings with a NUL are given a length, since a plain
  // literal would end at it. -2**63 is the lowest value of eight bytes; one less takes a ninth and
  // counts as big.
  const Case cases[] = {
      {"0", std::string(), false},
      {"255", std::string("\xff\x00", 2), false},
      {"-128", "\x80", false},
      {"-256", std::string("\x00\xff", 2), false},
      {"-9223372036854775808", std::string("\0\0\0\0\0\0\0\x80", 8), false},
      {"9223372036854775808", std::string("\0\0\0\0\0\0\0\x80\0", 9), true},
      {"-9223372036854775809", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f\xff", 9), true},
      {"18446744073709551616", std::string("\0\0\0\0\0\0\0\0\x01", 9), true},
  };
  for (const auto& c : cases) {
    Value v = Value::integer(c.decimal);
    EXPECT_EQ(v.isBigInt(), c.big) << c.decimal;
    EXPECT_EQ(v.intBytes(), c.bytes) << c.decimal;
    EXPECT_EQ(v.intDecimal(), c.decimal);
    EXPECT_TRUE(identical(Value::integerFromBytes(c.bytes), v)) << c.decimal;
  }
  EXPECT_TRUE(identical(Value(std::uint64_t{1} << 63), Value::integer("9223372036854775808")));
  EXPECT_THROW(Value::integer("12a"), std::invalid_argument);
  // One digit more than the 4300 that Python's int() takes from text by default.
  EXPECT_THROW(Value::integer(std::string(4301, '9')), std::invalid_argument);
}

TEST(Value, EqualityAndHashFollowPython) {
  // Equal values must hash equally: they are the same dict key.
  const std::vector<std::pair<Value, Value>> equal = {
      {Value(1), Value(1.0)},
      {Value(true), Value(1)},
      {Value(0.0), Value(-0.0)},
      {Value(std::uint64_t{1} << 63), Value(9223372036854775808.0)},
      {Value::tuple({1, "a"}), Value::tuple({1.0, "a"})},
      {Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}})},
      {Value::set({1, 2}), Value::frozenset({2, 1})},
      {Value::enumMember(kColor, "Red", 1), Value::enumMember(kColor, "Red", 1)},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(a, b);
    // The dict pair and the set pair are equal but have no hash, like Python's mutable containers,
    // so hash() is not asked of them.
    if (a.hashable()) {
      EXPECT_EQ(a.hash(), b.hash()) << a;
    }
  }
  const std::vector<std::pair<Value, Value>> different = {
      {Value(9007199254740993), Value(9007199254740992.0)},  // 2**53 + 1 is no double
      {Value::list({1}), Value::tuple({1})},
      {Value("1"), Value::bytes("1")},
      {Value::enumMember(kColor, "Red", 1), Value(1)},  // plain enumerations
      {Value(std::nan("")), Value(std::nan(""))},
      {Value(), Value(0)},
  };
  for (const auto& [a, b] : different) EXPECT_NE(a, b) << a << " vs " << b;
}

TEST(Value, IdenticalTellsApartWhatPythonEqualityMerges) {
  EXPECT_FALSE(identical(Value(1), Value(1.0)));
  EXPECT_FALSE(identical(Value(true), Value(1)));
  EXPECT_FALSE(identical(Value(0.0), Value(-0.0)));
  // Unlike ==, so that data holding NaN can be compared after a round trip.
  EXPECT_TRUE(identical(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_FALSE(identical(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}})));
  EXPECT_TRUE(identical(Value::set({1, 2}), Value::set({2, 1})));
  EXPECT_FALSE(identical(Value::set({1}), Value::frozenset({1})));
}

TEST(ValueDict, KeepsInsertionOrderAndPythonsKeyIdentity) {
  ValueDict d;
  d.set("b", 1);
  d.set("a", 2);
  d.set(1, "int");
  d.set(true, "bool");  // True == 1: same key, first place kept, last value
  d.set(1.0, "float");
  d.set("b", 3);  // replaced in place
  ASSERT_EQ(d.size(), 3u);
  // The key prints as 1, not True or 1.0: storing under an equal key replaces the value and leaves
  // the first key.
  EXPECT_EQ(pyRepr(Value::dict(d)), "{'b': 3, 'a': 2, 1: 'float'}");
  EXPECT_EQ(d.pop("b"), Value(3));
  d.set("b", 4);  // a removed key comes back at the end
  EXPECT_EQ(pyRepr(Value::dict(d)), "{'a': 2, 1: 'float', 'b': 4}");
  EXPECT_THROW_MSG(d.at("missing"), std::out_of_range, "'missing'");
  EXPECT_THROW_MSG(d.pop(Value::tuple({1})), std::out_of_range, "(1,)");
  EXPECT_THROW_MSG(d.set(Value::list(), 1), std::invalid_argument, "unhashable type: 'list'");
  // A tuple is hashable only if its items are, and the message names the item's type, not the
  // tuple.
  EXPECT_THROW_MSG(d.set(Value::tuple({Value::dict()}), 1), std::invalid_argument,
                   "unhashable type: 'dict'");
  EXPECT_THROW_MSG(d.set(Value(NDArray()), 1), std::invalid_argument,
                   "unhashable type: 'numpy.ndarray'");
  // A lookup with an unhashable key answers false, where set() above throws.
  EXPECT_FALSE(d.contains(Value::list()));
}

// A small dict finds its keys by a scan, a large one by a hash table; a dict
// that grows past the switch and shrinks back again must find the same keys
// in the same order as a plain list of pairs searched one by one. The keys
// are ints above 2^60, which all fall on a few doubles and so share their
// hashes, among strings, with equal keys of another type (1 and 1.0) storing
// over an existing entry.
TEST(ValueDict, FindsTheSameKeysWhateverItsSizeAsAListOfPairs) {
  struct Case {
    int grow_to;
    int shrink_to;
  };
  // The sizes lie close around 16, with 3 and 90 as plainly small and plainly large dicts. The key
  // 1.0 added below makes the peak grow_to + 1 entries, so {16, 5} reaches 17.
  const Case cases[] = {{3, 0}, {16, 5}, {17, 16}, {18, 1}, {40, 15}, {40, 17}, {90, 0}};
  // Doubles are 256 apart just above 2^60, so the offsets used here, at most 94, round to 2^60
  // itself.
  constexpr std::int64_t kBig = std::int64_t{1} << 60;
  auto keyOf = [&](int i) { return i % 3 == 0 ? Value("键" + std::to_string(i)) : Value(kBig + i); };
  for (const Case& c : cases) {
    SCOPED_TRACE("grow to " + std::to_string(c.grow_to) + ", shrink to " + std::to_string(c.shrink_to));
    ValueDict d;
    std::vector<std::pair<Value, Value>> reference;
    // Python's == picks the entry, and the key first stored stays, which is the rule ValueDict has
    // to match.
    auto referenceSet = [&](const Value& k, const Value& v) {
      for (auto& [rk, rv] : reference) {
        if (rk == k) {
          rv = v;
          return;
        }
      }
      reference.emplace_back(k, v);
    };
    auto agree = [&] {
      ASSERT_EQ(d.size(), reference.size());
      for (std::size_t i = 0; i < reference.size(); ++i) {
        EXPECT_TRUE(identical(d.entry(i).first, reference[i].first)) << i;
        const Value* found = d.find(reference[i].first);
        ASSERT_NE(found, nullptr) << pyRepr(reference[i].first);
        EXPECT_TRUE(identical(*found, reference[i].second)) << pyRepr(reference[i].first);
      }
      // These keys were never stored, though the ints among them share their hash with keys that
      // were, so a match of hashes must not pass for the key.
      for (int i = c.grow_to; i < c.grow_to + 5; ++i) EXPECT_FALSE(d.contains(keyOf(i))) << i;
    };
    for (int i = 0; i < c.grow_to; ++i) {
      d.set(keyOf(i), i);
      referenceSet(keyOf(i), i);
      if (i % 4 == 1) {  // 1 == 1.0 == True: the entry stays, its value changes
        d.set(1.0, -i);
        referenceSet(Value(1.0), -i);
      }
    }
    agree();
    for (std::size_t i = 0; reference.size() > static_cast<std::size_t>(c.shrink_to); ++i) {
      // With 17 entries the first three picks are 0, 7 % 16 = 7 and 14 % 15 = 14, the last one.
      // The loop condition keeps the size above shrink_to, so the division is never by zero.
      const std::size_t at = (i * 7) % reference.size();  // from the front, middle and back
      EXPECT_TRUE(identical(d.pop(reference[at].first), reference[at].second));
      reference.erase(reference.begin() + static_cast<std::ptrdiff_t>(at));
    }
    agree();
    for (int i = 0; i < c.grow_to; ++i) {  // and back up: popped keys return at the end
      d.set(keyOf(i), Value::tuple({i}));
      referenceSet(keyOf(i), Value::tuple({i}));
    }
    agree();
  }
}

TEST(ValueSet, DropsDuplicatesAndKeepsFirstOrder) {
  Value s = Value::set({3, 1, 3.0, "x", 1});
  EXPECT_EQ(pyRepr(s), "{3, 1, 'x'}");
  EXPECT_TRUE(s.contains(1.0));
  EXPECT_TRUE(s.asMutableSet().discard(3));
  EXPECT_FALSE(s.contains(3));
  EXPECT_THROW(Value::set({Value::set()}), std::invalid_argument);
}

TEST(Value, CopiesContainersDeeplyAndSharesArrayData) {
  Value inner = Value::list({1});
  Value outer = Value::dict({{"l", inner}, {"a", NDArray(DType::UInt8, {4})}});
  Value copy = outer;
  // The list in the copy is its own, so outer still has one item; the array write below shows
  // through both.
  copy.at("l").listItems().push_back(2);
  copy.at("a").asArray().data()[0] = 7;
  EXPECT_EQ(outer.at("l").size(), 1u);
  EXPECT_EQ(outer.at("a").asArray().data()[0], 7);  // arrays alias like cv::Mat
  EXPECT_EQ(outer.at("a").asArray().clone().data()[0], 7);
}

TEST(NDArray, SharesDataWithMatInBothDirections) {
  cv::Mat image(4, 5, CV_8UC3, cv::Scalar(1, 2, 3));
  NDArray array = NDArray::fromMat(image);
  EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{4, 5, 3}));
  EXPECT_EQ(array.dtype(), DType::UInt8);
  EXPECT_EQ(array.data(), image.data);

  cv::Mat back = array.toMat();
  EXPECT_EQ(back.data, image.data);
  EXPECT_EQ(back.type(), CV_8UC3);
  EXPECT_EQ(back.size(), cv::Size(5, 4));

  // The Mat made from an array keeps the data alive on its own.
  cv::Mat survivor;
  {
    NDArray owned(DType::Float32, {2, 3});
    // Element 5 of a 2 x 3 array is row 1, column 2 (1 * 3 + 2), read back below after `owned` is
    // gone.
    owned.ptr<float>()[5] = 4.5f;
    survivor = owned.toMat();
  }
  EXPECT_EQ(survivor.at<float>(1, 2), 4.5f);
  // Re-creating such a Mat with another size gets ordinary memory.
  survivor.create(10, 10, CV_64F);
  survivor.setTo(1.0);
  EXPECT_EQ(survivor.at<double>(9, 9), 1.0);
}

TEST(NDArray, ShapesMapToMatsAsOpenCvsPythonBindingDoes) {
  struct Case {
    std::vector<std::int64_t> shape;
    int dims;
    std::vector<int> sizes;
    int channels;
  };
  // The last of three dimensions becomes the channels as long as a Mat can hold them, 512 at most;
  // otherwise, and with four dimensions, the Mat stays single-channel. A shape of one dimension
  // gives a column and one of none a 1 x 1 Mat.
  const Case cases[] = {
      {{}, 2, {1, 1}, 1},
      {{6}, 2, {6, 1}, 1},
      {{2, 3}, 2, {2, 3}, 1},
      {{2, 3, 4}, 2, {2, 3}, 4},
      {{2, 3, 600}, 3, {2, 3, 600}, 1},  // more channels than a Mat holds
      {{2, 3, 4, 5}, 4, {2, 3, 4, 5}, 1},
  };
  for (const auto& c : cases) {
    cv::Mat m = NDArray(DType::Int16, c.shape).toMat();
    EXPECT_EQ(m.dims, c.dims);
    EXPECT_EQ(m.channels(), c.channels);
    EXPECT_EQ(m.depth(), CV_16S);
    for (int i = 0; i < c.dims; ++i) EXPECT_EQ(m.size[i], c.sizes[i]);
  }
  EXPECT_THROW_MSG(NDArray(DType::Int64, {2}).toMat(), std::invalid_argument,
                   "cannot convert an array of dtype int64 to cv::Mat");
  EXPECT_THROW(NDArray(DType::UInt8, {-1}), std::invalid_argument);
  EXPECT_THROW(NDArray(DType::UInt8, std::vector<std::int64_t>(33, 1)), std::invalid_argument);
  // 2**80 elements would wrap to 0 in 64 bits and pass for an empty array if the product were not
  // checked.
  EXPECT_THROW(NDArray(DType::Float64, {1ll << 40, 1ll << 40}), std::invalid_argument);
}

TEST(NDArray, NonContinuousMatIsCopiedIntoRowMajorOrder) {
  cv::Mat big(6, 6, CV_32S);
  for (int i = 0; i < 36; ++i) big.at<int>(i / 6, i % 6) = i;
  // The rows of the cut lie 6 ints apart instead of 3, so its data cannot be shared as a packed
  // array.
  cv::Mat roi = big(cv::Rect(1, 2, 3, 2));  // rows 2..3, cols 1..3
  NDArray a = NDArray::fromMat(roi);
  EXPECT_EQ(a.shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_NE(a.data(), roi.data);
  // big holds 6 * row + column: row 2 starts at 12, which gives 13 to 15, and row 3 at 18, which
  // gives 19 to 21.
  const int want[] = {13, 14, 15, 19, 20, 21};
  EXPECT_EQ(std::memcmp(a.data(), want, sizeof want), 0);
}

TEST(Value, ToDoubleTakesEveryNumber) {
  EXPECT_EQ(Value(true).toDouble(), 1.0);
  EXPECT_EQ(Value(-3).toDouble(), -3.0);
  // 2**64 is past int64 but, as a power of two, exact as a double.
  EXPECT_EQ(Value::integer("18446744073709551616").toDouble(), 18446744073709551616.0);
  const float f = 1.5f;
  EXPECT_EQ(Value(NDArray::scalar(DType::Float32, &f)).toDouble(), 1.5);
  EXPECT_THROW_MSG(Value("1").toDouble(), std::invalid_argument, "expected a number, got str");
}

}  // namespace
}  // namespace tavixsdk::utils
