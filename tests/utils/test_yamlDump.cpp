/*
 * Compares dumpYaml's text with what PyYAML's yaml.dump writes for the same values. One table of
 * awkward values is sent to a Python process as reprs, and its answers come back as a JSON list in
 * the same order, so the two sides are matched by index. Two further tests need no Python: one
 * feeds dumped text back through parseYaml, the other pins the error text for values that have no
 * dump.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/yamlDocument.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

using test::runPython;

// Python's yaml.dump of each value, the values crossing as their repr.
std::vector<std::string> pythonDumps(const std::vector<Value>& values) {
  std::string lines;
  // One repr per line works because a repr escapes line breaks inside strings. The trailing
  // newline of the last line yields an empty final piece, which the script cuts off with [:-1].
  for (const Value& v : values) lines += pyRepr(v) + "\n";
  // The repr of a non-finite float is the bare word nan or inf, so both names must be defined
  // before eval meets them. JSON carries the dumps back because they contain line breaks
  // themselves.
  const std::string script =
      "import json, sys, yaml\n"
      "nan = float('nan'); inf = float('inf')\n"
      "src = sys.argv[1].split('\\n')[:-1]\n"
      "print(json.dumps([yaml.dump(eval(line)) for line in src]))\n";
  const Value out = pyjson::loads(runPython(script, {lines}));
  std::vector<std::string> texts;
  for (const Value& t : out.items()) texts.push_back(t.asStr());
  return texts;
}

// Runs a bare import, so an exception from runPython turns into a skipped comparison instead of a
// failed one.
bool pyyamlAvailable() {
  try {
    runPython("import yaml\n");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Value list(std::vector<Value> items) { return Value::list(std::move(items)); }

std::vector<Value> awkwardValues() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values must have a repr that Python can evaluate back. The NUL text passes its length because
  // a plain C string would end at the NUL. Keys of 122 and 123 letters straddle PyYAML's limit for
  // a simple key: it counts the tag !!str too, so 122 + 5 = 127 is below 128 and 123 + 5 = 128 is
  // not, which calls for the explicit "? " form. The keys true, 0, 0.5 and -7 do sort in Python,
  // as numbers: -7, 0, 0.5, True.
  std::vector<Value> v = {
      // floats
      0.89, 1e-05, 1e16, -0.0, inf, -inf, nan, 1.0, 123456789.125, 2.5e-300, 1e300, -1.5,
      // other scalars
      Value(), true, false, 0, -20, Value::integer("123456789012345678901234567890"),
      // text that must be quoted, or must not
      "yes", "no", "null", "", "1", "a: b", "é", " leading", "trailing ", "On", "NO", "~",
      "1.5", "1e5", ".inf", "0x1F", "1:30", "2020-01-01", "2001-12-14t21:59:43.10-05:00", "<<", "=",
      "- x", "-x", "#c", "a #b", "a#b", "[x", "x]", "{", "&a", "*a", "!t", "|", ">", "%", "@", "`",
      "?", "? x", ":x", "---", "...x", "it's", "say \"hi\"", "back\\slash", "tab\tin", "cr\rx",
      "a\nb", "a\n\nb", "\nlead", "trail\n", "a\n b", "a \nb", "中文", "😀", "é and plain", "\x7f",
      "\u00a0", "\u2028", "\ufeff", std::string("nul\0x", 5), "a  b", " ",
      // long lines fold at 80 columns
      std::string(100, 'x'), std::string(85, 'a') + " b",
      "word word word word word word word word word word word word word word word word word word "
      "word word word word word word word word word word word word",
      "it's a long one with quotes ' and ' again and again and again and again and again and "
      "again",
      std::string(50, 'e') + " " + std::string(40, 'b'), "é" + std::string(90, ' ') + "x",
      // containers
      Value::dict(), Value::list(), Value::tuple(), Value::tuple({1, 2}), Value::tuple({1}),
      list({list({1, 2}), list({Value::dict({{"a", 1}, {"b", Value::list()}})})}),
      Value::dict({{"b", list({1, list({2, 3}), Value::dict({{"x", Value::dict()}})})},
                   {"a", Value::dict({{"c", Value::list()}})}}),
      list({Value::tuple(), Value::tuple({1})}),
      Value::dict({{"k", Value::tuple()}, {"t", Value::tuple({"a", Value::tuple({})})}}),
      list({Value(), true, list({}), Value::dict({{"deep", list({list({list({1})})})}})}),
      // keys: sorted, or kept when Python cannot sort them
      Value::dict({{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"", 5}, {"10", 6}, {"9", 7}}),
      Value::dict({{1, "a"}, {"b", 2}}),
      Value::dict({{true, 1}, {0, 2}, {0.5, 3}, {-7, 4}}),
      Value::dict({{Value(), 1}}),
      Value::dict({{Value(), 1}, {"a", 2}}),
      Value::dict({{"yes", 1}, {"a: b", 2}, {"a\nb", 3}, {std::string(122, 'k'), 4},
                   {std::string(123, 'k'), 5}, {"中", 6}}),
      Value::dict({{"k", std::string(200, 'v')}, {"long", "word " + std::string(90, 'w') + " end"}}),
      Value::dict({{1.5, Value::list()}, {2, Value::dict()}}),
  };
  return v;
}

TEST(YamlDump, MatchesPythonsYamlDumpOnAwkwardValues) {
  if (!pyyamlAvailable()) GTEST_SKIP() << "Debian's python3-yaml is not available";
  const std::vector<Value> values = awkwardValues();
  const std::vector<std::string> expected = pythonDumps(values);
  // Stops here on a count mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Comparing text rather than values lets NaN, which never equals itself, and the sign of -0.0
    // be checked like the rest.
    EXPECT_EQ(dumpYaml(values[i]), expected[i]) << "value " << pyRepr(values[i]);
  }
}

// The text "yes" and the empty text must come back as strings, not as a boolean and None, and
// 1e-05 must come back as a float although YAML 1.1 reads an exponent without a dot as text.
TEST(YamlDump, WhatTheKitWritesReadsBackAsWritten) {
  const Value doc = Value::dict({{"path", "a"},
                                 {"str", ""},
                                 {"int", -20},
                                 {"float", 0.89},
                                 {"Option", "yes"},
                                 {"CheckList", Value::list({0, 2})},
                                 {"small", 1e-05},
                                 {"名前", "値 with spaces "}});
  const Value back = parseYaml(dumpYaml(doc));
  ASSERT_TRUE(back.isDict());
  // Looks entries up by key because the dump sorts string keys, so the order read back differs
  // from the order written.
  for (const auto& [key, value] : doc.asDict()) EXPECT_TRUE(identical(back.at(key), value)) << key;
}

// The message shows the repr of the offending part, not of the whole value: the tuple key of the
// dict, the set inside the list. A tuple is refused here as a key, while the table above dumps
// tuples as values.
TEST(YamlDump, RefusesWhatItCannotWrite) {
  EXPECT_THROW_MSG(dumpYaml(Value::bytes("x")), std::invalid_argument,
                   "cannot represent an object: b'x'");
  EXPECT_THROW_MSG(dumpYaml(Value::dict({{Value::tuple({1}), 1}})), std::invalid_argument,
                   "cannot represent an object: (1,)");
  EXPECT_THROW_MSG(dumpYaml(Value::list({1, Value::set({2})})), std::invalid_argument,
                   "cannot represent an object: {2}");
}

}  // namespace
}  // namespace tavixsdk::utils
