#include "tavixsdk/utils/yamlDocument.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tests/utils/pyoracle.h"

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

// Documents built to break a reader: each is refused with a clear error,
// quickly and without exhausting the stack or memory.
TEST(YamlDocuments, HostileStructuresAreRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  std::string deep_alias = "base: &n0 [1]\n";
  for (int i = 1; i < 30; ++i) {
    deep_alias += "l" + std::to_string(i) + ": &n" + std::to_string(i) + " [*n" +
                  std::to_string(i - 1) + ", *n" + std::to_string(i - 1) + "]\n";
  }
  struct Case {
    std::string name, text, message;
  };
  const Case cases[] = {
      {"self-referencing list", "SensorType: &x [*x]\n", "recursive alias"},
      {"self-referencing map", "MarkerConfig: &m {a: *m}\n", "recursive alias"},
      {"nested self-reference", "a: &x {b: [1, {c: *x}]}\n", "recursive alias"},
      {"alias bomb", bomb, "beyond the limit"},
      {"doubling aliases", deep_alias, "beyond the limit"},
      {"second document", "a: 1\n---\nb: 2\n", "expected a single document"},
      {"empty second document", "a: 1\n---\n", "expected a single document"},
      {"duplicate anchor", "a: &x 1\nb: &x 2\nc: *x\n", "found duplicate anchor 'x'"},
      {"undefined alias", "a: *nowhere\n", "anchor"},
      {"python object", "!!python/object/apply:os.system ['true']\n", "could not determine"},
      {"unknown tag", "a: !custom 1\n", "could not determine a constructor for the tag '!custom'"},
      {"set tag", "a: !!set {x: null}\n", "could not determine"},
      {"bad boolean", "a: !!bool maybe\n", "invalid boolean"},
      {"digits beyond Python's limit", "a: " + std::string(300000, '7') + "\n",
       "Exceeds the limit (4300 digits) for integer string conversion: value has 300000 digits"},
      {"base 60 beyond the limit", "a: 1" + [] {
         std::string t;
         for (int i = 0; i < 3000; ++i) t += ":59";
         return t;
       }() + "\n", "Exceeds the limit (4300 digits)"},
      {"unclosed flow", "a: [1, 2\n", ""},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseYaml(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Shared, not recursive: an alias of a finished node is a copy.
  EXPECT_TRUE(identical(parseYaml("a: &x [1, {b: 2}]\nc: *x\n"),
                        Value::dict({{"a", Value::list({1, Value::dict({{"b", 2}})})},
                                     {"c", Value::list({1, Value::dict({{"b", 2}})})}})));
  // An empty stream and an explicit end marker hold no second document.
  EXPECT_TRUE(parseYaml("").isNone());
  EXPECT_TRUE(identical(parseYaml("---\na: 1\n...\n"), Value::dict({{"a", 1}})));
}

// Text that is not UTF-8 fails with Python's decode error before anything
// is parsed (as when Python opens the file).
TEST(YamlDocuments, TextMustBeUtf8) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"a: \xff\n", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
      {"name: caf\xc3", "'utf-8' codec can't decode byte 0xc3 in position 9: unexpected end of data"},
      {"[1, \xe2\x82x]", "'utf-8' codec can't decode bytes in position 4-5: invalid continuation byte"},
      {"\xed\xa0\x80: 1", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"a: \xe2\x82", "'utf-8' codec can't decode bytes in position 3-4: unexpected end of data"},
      // UTF-8, but characters PyYAML refuses (found by fuzzing: NUL bytes made
      // yaml-cpp read the text as UTF-32).
      {std::string("S\0\0\0Sm\0\0a: x", 12),
       "unacceptable character #x0000: special characters are not allowed (position 1)"},
      {"a: \x1b[0m", "unacceptable character #x001b: special characters are not allowed (position 3)"},
      {"a: \xc2\x80", "unacceptable character #x0080: special characters are not allowed (position 3)"},
  };
  for (const Case& c : cases) EXPECT_THROW_MSG(parseYaml(c.text), std::invalid_argument, c.message);
}

// Scalars and escapes as the safe loader reads them, Debian's PyYAML the
// reference: exact base-60 and big integers, "\_" and "\N" as UTF-8, and
// the standard tags of canonical dumps.
TEST(YamlDocuments, AgreesWithTheSafeLoader) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<std::string> texts = {
      "a: 9223372036854775807:59\nb: 1:0:0:0:0:0:0:0:0:0:0:0\nc: -1:30\nd: 190:20:30\n",
      "big: " + std::string(4300, '9') + "\nhex: 0x" + std::string(1000, 'f') +
          "\nbin: -0b1" + std::string(200, '0') + "\noct: 0777777777777777777777777\n",
      "f: 99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
      "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
      "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
      "9999999999999999999999999999999999999999999999999999999:30.5\n",
      "s: \"a\\_b\\Nc\\Ld\\Pe\"\nt: \"é\\_Å\\N…\"\nk: {\"\\_\": \"\\x41\\u00e9\"}\n",
      "n: !!null \"\"\nm: !!null ~\nb: !!bool \"tRuE\"\ni: !!int \"0x1F\"\n"
      "x: !!float \"1_0.5\"\ns: !!str 12\nq: !!str \"yes\"\n",
      "Ölkamera:\n  - {x0: 12, theta: 0.5, name: \"Kamera ä\"}\n  - [yes, No, ~, 010, 0o7]\n",
  };
  tavixsdk::test::PyOracle oracle;
  for (const std::string& text : texts) oracle.add("yaml_check", {text, pickle::dumps(parseYaml(text))});
  // Canonical dumps tag every scalar: "!!null", "!!bool", "!!int", "!!float".
  const auto canonical = tavixsdk::test::PyOracle::ask(
      "yaml_canonical",
      {"{'a': None, 'b': [True, False, 12, -3.5, 'x', '\\u00e9'], 'c': {'d': None}, "
       "'e': 2**70, 'f': float('inf')}"});
  ASSERT_TRUE(canonical.ok) << canonical.error;
  EXPECT_NE(canonical.bytes.find("!!null"), std::string::npos) << canonical.bytes;
  oracle.add("yaml_check", {canonical.bytes, pickle::dumps(parseYaml(canonical.bytes))});
  const auto answers = oracle.run();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].ok) << (i < texts.size() ? texts[i] : canonical.bytes) << "\n"
                               << answers[i].error;
  }
}

// Files: only regular files up to the kit's size limit are read; the size is
// checked before reading, so a huge file or a device never fills memory.
TEST(YamlFiles, OnlyRegularFilesWithinTheLimitAreRead) {
  tavixsdk::test::TempDir dir;
  const auto small = dir.write("calib.yaml", "ncol: 7\n");
  EXPECT_TRUE(identical(loadYamlFile(small), Value::dict({{"ncol", 7}})));
  const auto big = dir.path() / "big.yaml";
  {
    // Sparse: a size past the limit without writing it.
    std::ofstream out(big, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kMaxDataFileBytes));
    out.put('\n');
  }
  EXPECT_THROW_MSG(loadYamlFile(big), OSError, "[Errno 27] File too large: '" + big.string() + "'");
  EXPECT_THROW_MSG(loadYamlFile("/dev/zero"), OSError, "[Errno 22] Invalid argument: '/dev/zero'");
  EXPECT_THROW_MSG(loadYamlFile(dir.path()), OSError,
                   "[Errno 21] Is a directory: '" + dir.path().string() + "'");
}

}  // namespace
}  // namespace tavixsdk::utils
