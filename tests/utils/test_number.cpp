#include "tavixsdk/utils/number.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pyoracle.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/value.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

// A numpy scalar of the given element type.
template <typename T>
Value scalar(DType dtype, T v) {
  return Value(NDArray::scalar(dtype, &v));
}

enum class Fails { No, WrongKind, Overflow, OutOfRange };

struct IntCase {
  const char* name;
  Value value;
  IntRules rules;
  int expected;
  Fails fails;
  const char* message;
};

// The caller's words come back verbatim; the range failure is Python's
// overflow unless the caller words it.
TEST(IntOf, TakesWhatTheRulesAllowAndWordsTheRestAsTheCallerSays) {
  const IntRules python;
  const IntRules no_bools{.bools = false, .out_of_range = "f: integer out of range"};
  const IntRules whole{.whole_reals = true};
  const std::vector<IntCase> cases = {
      {"int", Value(std::int64_t{-7}), python, -7, Fails::No, ""},
      {"true", Value(true), python, 1, Fails::No, ""},
      {"bool refused", Value(false), no_bools, 0, Fails::WrongKind, "f is wrong, got bool"},
      {"lowest int", Value(std::int64_t{std::numeric_limits<int>::min()}), python,
       std::numeric_limits<int>::min(), Fails::No, ""},
      {"past int", Value(std::int64_t{std::numeric_limits<int>::max()} + 1), python, 0,
       Fails::Overflow, "Python int too large to convert to C int"},
      {"past int, caller's words", Value(std::int64_t{1} << 40), no_bools, 0, Fails::OutOfRange,
       "f: integer out of range"},
      {"beyond 64 bits", Value::integer("18446744073709551616"), no_bools, 0, Fails::OutOfRange, "f: integer out of range"},
      {"whole float refused", Value(27.0), python, 0, Fails::WrongKind, "f is wrong, got float"},
      {"whole float", Value(27.0), whole, 27, Fails::No, ""},
      {"negative whole float", Value(-3.0), whole, -3, Fails::No, ""},
      {"fraction", Value(27.5), whole, 0, Fails::WrongKind, "f is wrong, got float"},
      {"nan", Value(std::nan("")), whole, 0, Fails::WrongKind, "f is wrong, got float"},
      {"infinity", Value(-HUGE_VAL), whole, 0, Fails::Overflow,
       "cannot convert float infinity to integer"},
      {"whole float past int", Value(3e9), whole, 0, Fails::Overflow,
       "Python int too large to convert to C int"},
      {"numpy int16 scalar", scalar(DType::Int16, std::int16_t{-12}), whole, -12, Fails::No, ""},
      {"numpy float32 scalar", scalar(DType::Float32, 2.5f), whole, 0, Fails::WrongKind,
       "f is wrong, got float32"},
      {"numpy scalar, ints only", scalar(DType::Int32, std::int32_t{4}), python, 0, Fails::WrongKind,
       "f is wrong, got int32"},
      {"text", Value("12"), whole, 0, Fails::WrongKind, "f is wrong, got str"},
      {"none", Value(), whole, 0, Fails::WrongKind, "f is wrong, got NoneType"},
  };
  const WrongKind wrong = gotType("f is wrong");
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.fails) {
      case Fails::No:
        EXPECT_EQ(intOf(c.value, wrong, c.rules), c.expected);
        break;
      case Fails::WrongKind:
        EXPECT_THROW_MSG(intOf(c.value, wrong, c.rules), std::invalid_argument, c.message);
        break;
      case Fails::Overflow:
        EXPECT_THROW_MSG(intOf(c.value, wrong, c.rules), std::overflow_error, c.message);
        break;
      case Fails::OutOfRange:
        EXPECT_THROW_MSG(intOf(c.value, wrong, c.rules), std::out_of_range, c.message);
        break;
    }
  }
}

// Ints stay ints and reals stay reals, whatever their value: a stored record
// writes back what it was given.
TEST(ExactNumberOf, KeepsTheKindItWasGiven) {
  struct Case {
    const char* name;
    Value value;
    bool is_int;
    double number;
  };
  const std::vector<Case> cases = {
      {"int", Value(std::int64_t{1}), true, 1.0},
      {"bool", Value(true), true, 1.0},
      {"whole float", Value(1.0), false, 1.0},
      {"negative zero", Value(-0.0), false, 0.0},
      {"numpy uint8", scalar(DType::UInt8, std::uint8_t{200}), true, 200.0},
      {"numpy float32", scalar(DType::Float32, 0.1f), false, static_cast<double>(0.1f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Number n = exactNumberOf(c.value, gotType("n"));
    EXPECT_EQ(n.is_int(), c.is_int);
    EXPECT_EQ(n.value(), c.number);
    const Value back = toValue(n);
    EXPECT_EQ(back.isInt(), c.is_int);
    EXPECT_EQ(back.toDouble(), c.number);
  }
  EXPECT_THROW_MSG(exactNumberOf(Value::list({}), gotType("n must be a number")),
                   std::invalid_argument, "n must be a number, got list");
  EXPECT_THROW_MSG(numberOf(Value("1.5"), gotType("rot must be a number")),
                   std::invalid_argument, "rot must be a number, got str");
  EXPECT_EQ(numberOf(scalar(DType::Float64, -2.25), gotType("x")), -2.25);
}

// Stored forms compare by kind and value; records that follow Python's ==
// compare by value.
TEST(Number, StoredFormAndValueEquality) {
  EXPECT_NE(Number(1), Number(1.0));
  EXPECT_TRUE(Number::sameValue(Number(1), Number(1.0)));
  EXPECT_EQ(Number(std::int64_t{3}), Number(3));
  EXPECT_EQ(std::get<double>(Number(0.5f)), 0.5);
  EXPECT_EQ(Number(7) * 2.0, 14.0);
}

TEST(ItemsOf, ListsAndTuplesOnly) {
  const WrongKind wrong = gotType("p: expected list");
  EXPECT_EQ(itemsOf(Value::tuple({Value(1), Value(2)}), wrong).size(), 2u);
  EXPECT_THROW_MSG(itemsOf(Value::dict({}), wrong), std::invalid_argument,
                   "p: expected list, got dict");
}

// A grid from nested lists reads as numpy's np.array(): ints give 32-bit
// ints, any real gives 64-bit floats; an array is copied, never shared.
TEST(GridOf, ReadsNestedListsAndArraysAsNumpyDoes) {
  const WrongKind wrong = [](const Value&) { return std::string("g must be a grid"); };
  // 3 x 5 points: an odd shape, with a bool among the ints.
  std::vector<Value> rows;
  for (int r = 0; r < 3; ++r) {
    std::vector<Value> row;
    for (int c = 0; c < 5; ++c) {
      row.push_back(Value::list({r == 1 && c == 2 ? Value(true) : Value(10 * r + c), Value(-r)}));
    }
    rows.push_back(Value::tuple(std::move(row)));
  }
  const cv::Mat ints = gridOf(Value::list(rows), wrong);
  ASSERT_EQ(ints.type(), CV_32SC2);
  ASSERT_EQ(ints.size(), cv::Size(5, 3));
  EXPECT_EQ(ints.at<cv::Vec2i>(1, 2), cv::Vec2i(1, -1));
  EXPECT_EQ(ints.at<cv::Vec2i>(2, 4), cv::Vec2i(24, -2));

  rows[2] = Value::list({Value::list({0.5, 1}), Value::list({2, 3}), Value::list({4, 5}),
                         Value::list({6, 7}), Value::list({8, 9})});
  const cv::Mat reals = gridOf(Value::list(rows), wrong);
  ASSERT_EQ(reals.type(), CV_64FC2);
  EXPECT_EQ(reals.at<cv::Vec2d>(2, 0), cv::Vec2d(0.5, 1.0));

  // numpy's (rows, cols, 2) one-channel layout becomes two channels.
  const int sizes[] = {3, 7, 2};
  cv::Mat planar(3, sizes, CV_16S);
  for (int i = 0; i < 3 * 7 * 2; ++i) planar.ptr<std::int16_t>()[i] = static_cast<std::int16_t>(i - 20);
  const cv::Mat pairs = gridOf(Value(planar), wrong);
  ASSERT_EQ(pairs.type(), CV_16SC2);
  EXPECT_EQ(pairs.at<cv::Vec2s>(2, 6), cv::Vec2s(20, 21));
  EXPECT_NE(pairs.data, planar.data);

  // Round trip through numpy's tolist().
  EXPECT_EQ(cv::norm(gridOf(gridToList(reals), wrong), reals, cv::NORM_INF), 0.0);
  EXPECT_EQ(gridToList(ints).items()[2].items()[4].items()[0].asInt(), 24);

  const std::vector<std::pair<const char*, Value>> refused = {
      {"empty", Value::list({})},
      {"ragged", Value::list({Value::list({Value::list({1, 2})}),
                              Value::list({Value::list({1, 2}), Value::list({3, 4})})})},
      {"three coordinates", Value::list({Value::list({Value::list({1, 2, 3})})})},
      {"text", Value::list({Value::list({Value::list({Value("1"), Value(2)})})})},
      {"flat", Value::list({1, 2})},
      {"array of triples", Value(cv::Mat(2, 2, CV_32FC3, cv::Scalar(1, 2, 3)))},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW_MSG(gridOf(value, wrong), std::invalid_argument, "g must be a grid");
  }
}

// Each text through `read` gives what CPython's `fn`(text) gives (its
// repr), or fails with the ValueError CPython raises.
template <typename Read>
void expectAsCPython(const std::string& fn, const std::vector<std::string>& texts, Read read) {
  test::PyOracle oracle;
  for (const std::string& t : texts) oracle.add("repr", {fn + "(" + pyRepr(Value(t)) + ")"});
  const std::vector<test::OracleAnswer> answers = oracle.run();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    if (answers[i].ok) {
      EXPECT_EQ(read(texts[i]), answers[i].bytes);
    } else {
      try {
        read(texts[i]);
        ADD_FAILURE() << "accepted what CPython refuses: " << answers[i].error;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ("ValueError: " + std::string(e.what()), answers[i].error);
      }
    }
  }
}

// Python's int() of text, against CPython itself.
TEST(PyInt, TextAsCPythonReadsIt) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<std::string> texts = {" 42 ", "\t-7\n", "+5",   "1_000", "1__0", "_1",
                                          "1_",   "0x10", "",       "  ",    "3.0",  "- 1",
                                          "007",  "-0",   "2147483647"};
  expectAsCPython("int", texts, [](const std::string& t) { return std::to_string(pyInt(Value(t))); });
  EXPECT_THROW_MSG(pyInt(Value("2147483648")), std::overflow_error,
                   "Python int too large to convert to C int");
  EXPECT_EQ(pyInt(Value(-2.9)), -2);
  EXPECT_THROW_MSG(pyInt(Value::list({})), std::invalid_argument,
                   "int() argument must be a string, a bytes-like object or a real number, not "
                   "'list'");
}

// Python's float() of text, against CPython itself (repr of the result).
TEST(PyFloat, TextAsCPythonReadsIt) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<std::string> texts = {
      "1",      " 2.5 ", "\t-0.125\n", "+3e2",   "1_000.5", "1__0",    "_1",     "1_",
      "1e",     "1e+",   ".5",         "5.",     ".",       "",        "  ",     "1 2",
      "0x10",   "inf",   "-Infinity",  "NaN",    "nan(1)",  "infinit", "1e400",  "-1e400",
      "1e-400", "2.2250738585072014e-308", "4.9e-324", "1" + std::string(400, '0'),
      "0." + std::string(400, '0') + "1", "1e99999999999999999999", "--1", "+-1", "1.5e1_0",
      "1_0e1_0", "1.2.3", "\x1c" "7\x1f"};
  expectAsCPython("float", texts, [](const std::string& t) { return floatRepr(pyFloat(t)); });
}

}  // namespace
}  // namespace tavixsdk::utils
