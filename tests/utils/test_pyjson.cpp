#include "tavixsdk/utils/pyjson.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils::pyjson {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// A Python expression and the same value built here.
struct Case {
  const char* python;
  Value value;
};

std::vector<Case> writableValues() {
  return {
      {"{'b': 1, 'a': [1.0, 2.5, 1e-05, 1e+16, -0.0], 'c': None}",
       Value::dict({{"b", 1}, {"a", Value::list({1.0, 2.5, 1e-5, 1e16, -0.0})}, {"c", Value()}})},
      {"[float('nan'), float('inf'), float('-inf')]", Value::list({std::nan(""), kInf, -kInf})},
      {"{'\\u4e2d\\u6587': '\\u00e9\\x7f\\x01\\t\"\\\\/\\U0001f600'}",
       Value::dict({{"\xe4\xb8\xad\xe6\x96\x87", "\xc3\xa9\x7f\x01\t\"\\/\xf0\x9f\x98\x80"}})},
      {"{1: 'i', 2.5: 'f', True: 'b', None: 'n', float('nan'): 'x'}",
       Value::dict({{1, "i"}, {2.5, "f"}, {true, "b"}, {Value(), "n"}, {std::nan(""), "x"}})},
      {"(1, (2,), [])", Value::tuple({1, Value::tuple({2}), Value::list()})},
      {"[2**64, -2**70, 9223372036854775807]",
       Value::list({Value::integer("18446744073709551616"),
                    Value::integer("-1180591620717411303424"), INT64_MAX})},
      {"{}", Value::dict()},
      {"[]", Value::list()},
      {"{'nested': {'deeper': {'empty': {}, 'list': [[], {}]}}}",
       Value::dict(
           {{"nested",
             Value::dict({{"deeper", Value::dict({{"empty", Value::dict()},
                                                  {"list", Value::list({Value::list(),
                                                                        Value::dict()})}})}})}})},
      {"'\\ud800'", Value("\xed\xa0\x80")},  // a lone surrogate, escaped when ASCII
  };
}

TEST(PyJsonDumps, MatchesPythonsDefaultAndIndentedForms) {
  TAVIX_REQUIRE_PYTHON();
  auto cases = writableValues();
  test::PyOracle oracle;
  for (const auto& c : cases) {
    oracle.add("json_dumps", {c.python});
    oracle.add("json_dumps_indent", {c.python});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& compact = answers[2 * i];
    const auto& indented = answers[2 * i + 1];
    ASSERT_TRUE(compact.ok) << compact.error;
    EXPECT_EQ(dumps(cases[i].value), compact.bytes) << cases[i].python;
    if (indented.ok) {
      EXPECT_EQ(dumpsIndented(cases[i].value), indented.bytes) << cases[i].python;
    } else {
      EXPECT_THROW(dumpsIndented(cases[i].value), std::invalid_argument) << cases[i].python;
    }
  }
}

TEST(PyJsonDumps, CompactFormIsAsciiAndReadsBack) {
  Value v = Value::dict({{"名前", "値"}, {"x", 1.0}, {"y", 1}});
  std::string text = dumps(v);
  EXPECT_EQ(text, "{\"\\u540d\\u524d\": \"\\u5024\", \"x\": 1.0, \"y\": 1}");
  EXPECT_TRUE(identical(loads(text), v));
}

TEST(PyJsonDumps, ValuesWithoutJsonFormAreRefused) {
  const ClassName point{"tavixtest.kit", "Point"};
  struct Bad {
    Value value;
    const char* message;
  };
  const Bad cases[] = {
      {Value::bytes("x"), "Object of type bytes is not JSON serializable"},
      {Value::list({Value::set({1})}), "Object of type set is not JSON serializable"},
      {Value(NDArray(DType::UInt8, {2})), "Object of type ndarray is not JSON serializable"},
      {Value::record(point, {}), "Object of type Point is not JSON serializable"},
      {Value::dict({{Value::tuple({1}), 1}}),
       "keys must be str, int, float, bool or None, not tuple"},
      {Value::dict({{Value::bytes("k"), 1}}),
       "keys must be str, int, float, bool or None, not bytes"},
  };
  for (const auto& c : cases) EXPECT_THROW_MSG(dumps(c.value), std::invalid_argument, c.message);
}

TEST(PyJsonLoads, ReadsWhatPythonReads) {
  TAVIX_REQUIRE_PYTHON();
  struct Text {
    const char* json;
    const char* python;
    Value value;
  };
  const std::vector<Text> cases = {
      {"[1, 1.0, 1e5, -0, -0.0, 0.5E-3]", "[1, 1.0, 1e5, 0, -0.0, 0.0005]",
       Value::list({1, 1.0, 1e5, 0, -0.0, 0.0005})},
      {" NaN ", "float('nan')", Value(std::nan(""))},
      {"[Infinity,-Infinity]", "[float('inf'), float('-inf')]", Value::list({kInf, -kInf})},
      {"[1e400, -1e400, 1e-400, 5e-324, 2.2250738585072014e-308]",
       "[float('inf'), float('-inf'), 0.0, 5e-324, 2.2250738585072014e-308]",
       Value::list({kInf, -kInf, 0.0, 5e-324, 2.2250738585072014e-308})},
      {"123456789012345678901234567890", "123456789012345678901234567890",
       Value::integer("123456789012345678901234567890")},
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", "{'a': 3, 'b': 2}", Value::dict({{"a", 3}, {"b", 2}})},
      {"\"\\ud83d\\ude00 \\u00e9 \\ud800 \\/\\b\"", "'\\U0001f600 \\u00e9 \\ud800 /\\b'",
       Value("\xf0\x9f\x98\x80 \xc3\xa9 \xed\xa0\x80 /\b")},
      {"\"\xe4\xb8\xad\"", "'\\u4e2d'", Value("\xe4\xb8\xad")},
      {"\n\t{ \"k\" :\r[ ] }", "{'k': []}", Value::dict({{"k", Value::list()}})},
      {"true", "True", Value(true)},
      {"null", "None", Value()},
  };
  test::PyOracle oracle;
  for (const auto& c : cases) oracle.add("json_loads_check", {c.python, c.json});
  auto answers = oracle.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(answers[i].ok) << cases[i].json << ": " << answers[i].error;
    EXPECT_TRUE(identical(loads(cases[i].json), cases[i].value))
        << cases[i].json << " gave " << loads(cases[i].json);
  }
}

TEST(PyJsonLoads, FailsWithPythonsMessages) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "{'a': 1}",
      "[1 2]",
      "\"abc",
      "\"a\nb\"",
      "\"\\x\"",
      "\"\\u12\"",
      "01",
      "1.",
      "-",
      "nul",
      "[1]\n  x",
      "\xef\xbb\xbf{}",
      "{\"\xe4\xb8\xad\xe6\x96\x87\": tru}",
  };
  test::PyOracle oracle;
  for (const auto& text : bad) oracle.add("json_loads_check", {"None", text});
  auto answers = oracle.run();
  for (std::size_t i = 0; i < bad.size(); ++i) {
    ASSERT_FALSE(answers[i].ok) << bad[i];
    const std::string prefix = "JSONDecodeError: ";
    ASSERT_TRUE(answers[i].error.starts_with(prefix)) << answers[i].error;
    EXPECT_THROW_MSG(loads(bad[i]), JSONDecodeError, answers[i].error.substr(prefix.size()));
  }
}

TEST(PyJsonLoads, RefusesBytesThatAreNotUtf8AndAbsurdNesting) {
  EXPECT_THROW_MSG(loads("\"\xff\""), std::invalid_argument,
                   "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
  EXPECT_THROW_MSG(loads("\"\xed\xa0\x80\""), std::invalid_argument,
                   "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte");
  EXPECT_THROW(loads(std::string(5000, '[') + std::string(5000, ']')), JSONDecodeError);
  EXPECT_NO_THROW(loads(std::string(900, '[') + std::string(900, ']')));
  EXPECT_THROW(loads(std::string(4301, '7')), std::invalid_argument);
}

TEST(PyJson, WritableValuesRoundTrip) {
  // Tuples come back as lists and keys other than text as text, as in
  // Python; every other value comes back exactly.
  auto textKeysOnly = [](const Value& v) {
    return !v.isDict() || std::all_of(v.asDict().begin(), v.asDict().end(),
                                      [](const auto& e) { return e.first.isStr(); });
  };
  for (const auto& c : writableValues()) {
    if (c.value.isTuple() || !textKeysOnly(c.value)) continue;
    Value back = loads(dumps(c.value));
    EXPECT_TRUE(identical(back, c.value)) << c.python << " gave " << back;
    if (!c.value.isStr()) {  // the lone surrogate has no UTF-8 form
      EXPECT_TRUE(identical(loads(dumpsIndented(c.value)), c.value)) << c.python;
    }
  }
}

}  // namespace
}  // namespace tavixsdk::utils::pyjson
