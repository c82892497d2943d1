#include "tavixsdk/utils/pyrepr.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils {
namespace {

TEST(FloatRepr, MatchesPythonAtTheLayoutBoundaries) {
  struct Case {
    double value;
    const char* repr;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatRepr(c.value), c.repr) << c.repr;
}

TEST(FloatRepr, AgreesWithCPythonOnRandomBitPatterns) {
  TAVIX_REQUIRE_PYTHON();
  std::mt19937_64 rng(20240601);
  test::PyOracle oracle;
  std::vector<double> values;
  for (int i = 0; i < 2000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (i % 4 == 0)
      d = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 120) - 60);
    values.push_back(d);
    oracle.add("repr_float", {std::string(reinterpret_cast<const char*>(&d), sizeof d)});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    EXPECT_EQ(floatRepr(values[i]), answers[i].bytes);
  }
}

// numpy chooses the exponent form on the float32 value (below 1e-4, from
// 1e16 up), not on its rounded digits: the float32 nearest 1e-4 is below it.
TEST(Float32Repr, AgreesWithNumpyAroundEachSwitchPoint) {
  TAVIX_REQUIRE_PYTHON();
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 0.1f, 123456.79f, 1e-45f, 3.4028235e38f};
  for (const float centre : {1e-4f, 1e16f, 1e-5f, 1e15f}) {
    float below = centre, above = centre;
    values.push_back(centre);
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, 0.0f);
      above = std::nextafter(above, std::numeric_limits<float>::infinity());
      values.push_back(below);
      values.push_back(above);
    }
  }
  const std::size_t positive = values.size();
  for (std::size_t i = 0; i < positive; ++i) values.push_back(-values[i]);
  test::PyOracle oracle;
  for (const float f : values) {
    oracle.add("str_float32", {std::string(reinterpret_cast<const char*>(&f), sizeof f)});
  }
  const auto answers = oracle.run();
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    EXPECT_EQ(float32Repr(values[i]), answers[i].bytes)
        << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(values[i]);
  }
  EXPECT_EQ(float32Repr(std::bit_cast<float>(0x38d1b717u)), "1e-04");
}

TEST(StrRepr, ChoosesQuotesAndEscapesLikePython) {
  struct Case {
    std::string text;
    const char* repr;
  };
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\xc2\xa0", "'\\xa0'"},  // no-break space is not printable
      {"\xc2\xad", "'\\xad'"},  // soft hyphen (format character)
      {"\xe4\xb8\xad\xe6\x96\x87", "'\xe4\xb8\xad\xe6\x96\x87'"},  // 中文 as itself
      {"\xe2\x80\xa8", "'\\u2028'"},                               // line separator
      {"\xed\xa0\x80", "'\\ud800'"},                               // lone surrogate
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},                  // emoji is printable
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},                       // language tag (format)
  };
  for (const auto& c : cases) EXPECT_EQ(strRepr(c.text), c.repr) << c.repr;
}

TEST(BytesRepr, EscapesEverythingOutsidePrintableAscii) {
  EXPECT_EQ(bytesRepr(""), "b''");
  EXPECT_EQ(bytesRepr("a'b"), "b\"a'b\"");
  EXPECT_EQ(bytesRepr(std::string("\x00\t\xff\\", 4)), "b'\\x00\\t\\xff\\\\'");
}

TEST(PyRepr, ContainersAndConstantsLookLikePython) {
  const ClassName color{"tavixtest.kit", "Color"};
  struct Case {
    Value value;
    const char* repr;
    const char* str;
  };
  const Case cases[] = {
      {Value(), "None", "None"},
      {Value(true), "True", "True"},
      {Value(false), "False", "False"},
      {Value(-12), "-12", "-12"},
      {Value::integer("-123456789012345678901234567890"), "-123456789012345678901234567890",
       "-123456789012345678901234567890"},
      {Value(3.0), "3.0", "3.0"},
      {Value("s"), "'s'", "s"},
      {Value::list({1, "a", Value::list()}), "[1, 'a', []]", "[1, 'a', []]"},
      {Value::tuple({1}), "(1,)", "(1,)"},
      {Value::tuple(), "()", "()"},
      {Value::tuple({1, 2.5}), "(1, 2.5)", "(1, 2.5)"},
      {Value::dict({{"AB12CD", 0}}), "{'AB12CD': 0}", "{'AB12CD': 0}"},
      {Value::dict(), "{}", "{}"},
      {Value::set(), "set()", "set()"},
      {Value::set({1}), "{1}", "{1}"},
      {Value::frozenset(), "frozenset()", "frozenset()"},
      {Value::frozenset({"x"}), "frozenset({'x'})", "frozenset({'x'})"},
      {Value::enumMember(color, "Red", 1), "<Color.Red: 1>", "Color.Red"},
      {Value::record({"m", "Point"}, {{"x", 1}, {"y", "b"}}), "Point(x=1, y='b')",
       "Point(x=1, y='b')"},
      {Value(NDArray(DType::UInt8, {2, 3})), "<ndarray shape=(2, 3) dtype=uint8>",
       "<ndarray shape=(2, 3) dtype=uint8>"},
      {Value(NDArray(DType::Float32, {4})), "<ndarray shape=(4,) dtype=float32>",
       "<ndarray shape=(4,) dtype=float32>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyRepr(c.value), c.repr);
    EXPECT_EQ(pyStr(c.value), c.str);
  }
  EXPECT_THROW(pyRepr(Value::integerFromBytes(std::string(2000, '\x7f'))), std::invalid_argument);
}

TEST(PyRepr, AgreesWithCPythonOnMixedValues) {
  TAVIX_REQUIRE_PYTHON();
  // Python expression and the same value built here.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"[1, 2.5, 'x', None, True]", Value::list({1, 2.5, "x", Value(), true})},
      {"{'k': (1,), 2: [b'\\x00q']}",
       Value::dict(
           {{"k", Value::tuple({1})}, {2, Value::list({Value::bytes(std::string("\0q", 2))})}})},
      {"'\\u4e2d\\u00e9\\x07\\U0001f600'", Value("\xe4\xb8\xad\xc3\xa9\x07\xf0\x9f\x98\x80")},
      {"2**80", Value::integer("1208925819614629174706176")},
      {"[1e-05, 1e+16, -0.0, float('nan'), float('-inf')]",
       Value::list({1e-5, 1e16, -0.0, std::nan(""), -std::numeric_limits<double>::infinity()})},
      {"np.float32(0.1)", Value(NDArray::scalar(DType::Float32, "\xcd\xcc\xcc\x3d"))},
  };
  test::PyOracle oracle;
  for (const auto& [expr, value] : cases) oracle.add("repr", {expr});
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    EXPECT_EQ(pyRepr(cases[i].second), answers[i].bytes) << cases[i].first;
  }
}

}  // namespace
}  // namespace tavixsdk::utils
