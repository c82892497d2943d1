#include "tavixsdk/utils/yamlDocument.h"

#include <cmath>
#include <limits>

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

// Expected values as Python's yaml.safe_load gives them for "v: <text>".
TEST(YamlScalars, PlainScalarsResolveAsYaml11) {
  struct Case {
    const char* text;
    Value expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"yes", true},      {"No", false},     {"on", true},       {"OFF", false},
      {"TRUE", true},     {"y", "y"},        {"n", "n"},         {"tRUE", "tRUE"},
      {"~", Value()},     {"null", Value()}, {"", Value()},      {"010", 8},
      {"0x1F", 31},       {"0b101", 5},      {"1_000", 1000},    {"1:30", 90},
      {"+12", 12},        {"-0", 0},         {"0_", 0},          {"08", "08"},
      {"0o7", "0o7"},     {"1.5", 1.5},      {".5", 0.5},        {"1.", 1.0},
      {"1.0e+5", 1e5},    {"1e5", "1e5"},    {"-1:30.5", -90.5}, {".inf", inf},
      {"-.Inf", -inf},    {"+.inf", inf},    {"._5", "._5"},     {"ORV123", "ORV123"},
      {"1e999", "1e999"}, {"1.0e+999", inf}, {"-2.5", -2.5},     {"27", 27},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(identical(resolvePlainScalar(c.text), c.expected))
        << "'" << c.text << "' gave " << resolvePlainScalar(c.text) << ", expected " << c.expected;
  }
  EXPECT_TRUE(std::isnan(resolvePlainScalar(".nan").asFloat()));
  EXPECT_TRUE(identical(resolvePlainScalar("123456789012345678901234567890"),
                        Value::integer("123456789012345678901234567890")));
}

TEST(YamlDocuments, MappingsSequencesAndQuoting) {
  const Value doc = parseYaml(
      "a: 1\n"
      "b: [1, 2.0, 'yes', yes]\n"
      "a: 3\n"  // a repeated key keeps its first place and takes the last value
      "c:\n"
      "  - {x: on, y: ~}\n"
      "d: \"010\"\n"
      "e: !!str 12\n"
      "f: !!float 1\n");
  const Value expected = Value::dict({
      {"a", 3},
      {"b", Value::list({1, 2.0, "yes", true})},
      {"c", Value::list({Value::dict({{"x", true}, {"y", Value()}})})},
      {"d", "010"},
      {"e", "12"},
      {"f", 1.0},
  });
  EXPECT_TRUE(identical(doc, expected)) << doc;
  EXPECT_TRUE(parseYaml("").isNone());
}

TEST(YamlDocuments, RefusesWhatTheSafeLoaderRefuses) {
  for (const char* text : {"!!python/object/apply:os.system ['true']\n", "a: !!int abc\n",
                           "a: !!int 0x_\n", "a: [1, 2\n", "a: !custom 1\n"}) {
    EXPECT_ANY_THROW(parseYaml(text)) << text;
  }
}

}  // namespace
}  // namespace tavixsdk::utils
