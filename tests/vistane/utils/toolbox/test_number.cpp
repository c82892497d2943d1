/*
 * Tests for the toolbox numbers, which hold either a 64-bit integer or a double, and for their
 * path from typed text and QVariant to displayed text. Comparison, arithmetic and conversion are
 * checked against fixed tables placed around the limits of both kinds. Percent formatting is
 * checked against the answers of a Python interpreter, asked in one batch, and then against a
 * short readable table. The parsing tests switch the process-wide default locale and put it back
 * at the end.
 */
#include "tavixsdk/vistane/utils/toolbox/number.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDoubleValidator>
#include <QIntValidator>
#include <QLocale>

#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Kinds and comparisons

TEST(Number, ComparesByValueAcrossKindsExactly) {
  struct Case {
    Number a, b;
    std::partial_ordering expected;
  };
  const double two53 = 9007199254740992.0;
  // The fraction has to take part in the comparison: cutting -1.5 to -1 would make it equal to -1,
  // yet -1 is greater and -2 is less. Doubles such as -1e300 lie outside the integer range, so
  // they cannot simply be cast to long long.
  const Case cases[] = {
      {1LL, 1.0, std::partial_ordering::equivalent},
      {1LL, 1.5, std::partial_ordering::less},
      {-1LL, -1.5, std::partial_ordering::greater},
      {-2LL, -1.5, std::partial_ordering::less},
      // 2^53 + 1 has no double; converting it would round it to 2^53.
      {9007199254740993LL, two53, std::partial_ordering::greater},
      {two53, 9007199254740993LL, std::partial_ordering::less},
      {kMax, 9223372036854775807.0, std::partial_ordering::less},  // the double is 2^63
      {kMin, -9223372036854775808.0, std::partial_ordering::equivalent},
      {kMin, -1e300, std::partial_ordering::greater},
      {kMax, kInf, std::partial_ordering::less},
      {3LL, kNaN, std::partial_ordering::unordered},
      {kNaN, kNaN, std::partial_ordering::unordered},
      {0LL, -0.0, std::partial_ordering::equivalent},
      {2.5, 2.5, std::partial_ordering::equivalent},
      {4LL, 3LL, std::partial_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareNumbers(c.a, c.b), c.expected)
        << toDouble(c.a) << " vs " << toDouble(c.b);
  }
  EXPECT_TRUE(numberEquals(3LL, 3.0));
  // NaN is unordered with everything, itself included, so equality is false even for the same
  // value.
  EXPECT_FALSE(numberEquals(kNaN, kNaN));
}

TEST(Number, ArithmeticKeepsKindsAndChecksOverflow) {
  // Number is a std::variant, whose equality compares the kind before the value. These lines
  // therefore also check that two integers give an integer and that one double makes the result a
  // double.
  EXPECT_EQ(add(2LL, 3LL), Number(5LL));
  EXPECT_EQ(add(2LL, 0.5), Number(2.5));
  EXPECT_EQ(subtract(2LL, 3LL), Number(-1LL));
  EXPECT_EQ(multiply(7LL, 3LL), Number(21LL));
  EXPECT_EQ(multiply(7LL, 0.5), Number(3.5));
  EXPECT_EQ(multiply(2.0, 3LL), Number(6.0));
  EXPECT_THROW_MSG(add(kMax, 1LL), std::overflow_error, "integer overflow");
  EXPECT_THROW_MSG(subtract(kMin, 1LL), std::overflow_error, "integer overflow");
  // kMax / 2 + 1 is 2^62, and twice that is 2^63, just one more than kMax.
  EXPECT_THROW_MSG(multiply(kMax / 2 + 1, 2LL), std::overflow_error, "integer overflow");
  // As a double kMax rounds to 2^63, where neighbouring doubles lie much further apart than 1. The
  // sum stays 2^63, and double arithmetic throws no overflow here.
  EXPECT_EQ(add(static_cast<double>(kMax), 1LL), Number(9223372036854775808.0));
}

TEST(Number, TruncatesLikePythonInt) {
  EXPECT_EQ(truncateToInteger(2.7), Number(2LL));
  // Truncation goes towards zero, so -2.7 gives -2 and not -3; -0.5 gives the integer 0, which has
  // no sign.
  EXPECT_EQ(truncateToInteger(-2.7), Number(-2LL));
  EXPECT_EQ(truncateToInteger(-0.5), Number(0LL));
  EXPECT_EQ(truncateToInteger(5LL), Number(5LL));
  // Beyond 64 bits the whole float is kept rather than wrapped.
  EXPECT_EQ(truncateToInteger(1e20), Number(1e20));
  // -2^63 is exactly representable as a double and is also the smallest integer, so it still
  // becomes an integer.
  EXPECT_EQ(truncateToInteger(-9223372036854775808.0), Number(kMin));
  // NaN and infinity throw different types, and ours() below relies on that to choose the Python
  // exception name.
  EXPECT_THROW_MSG(truncateToInteger(kNaN), std::invalid_argument, "cannot convert float NaN to integer");
  EXPECT_THROW_MSG(truncateToInteger(-kInf), std::overflow_error, "cannot convert float infinity to integer");
}

TEST(Number, OneConversionToAndFromQVariant) {
  EXPECT_EQ(toVariant(5LL).metaType().id(), QMetaType::LongLong);
  EXPECT_EQ(toVariant(2.5).metaType().id(), QMetaType::Double);
  struct Case {
    QVariant in;
    Number out;
  };
  // Narrower integers, unsigned ones and bool all become the 64-bit kind, and float becomes
  // double. 2.5 is exact in a float, so widening it changes nothing.
  const Case cases[] = {
      {QVariant(7), 7LL},
      {QVariant(7u), 7LL},
      {QVariant(qlonglong(kMin)), kMin},
      {QVariant(qulonglong(kMax)), kMax},
      {QVariant(true), 1LL},
      {QVariant(2.5f), 2.5},
      {QVariant(-0.25), -0.25},
      {toVariant(kMax), kMax},
      {toVariant(1e300), 1e300},
  };
  for (const Case& c : cases) EXPECT_EQ(numberFromVariant(c.in), c.out) << c.in.typeName();
  // QVariant itself would convert the text "3" to a number; here text is refused by its type.
  EXPECT_THROW_MSG(numberFromVariant(QVariant(QStringLiteral("3"))), std::invalid_argument,
                   "value must be a number, not QString");
  // The second argument replaces "value" in the message, so a caller can say which parameter was
  // wrong. An invalid QVariant is reported as NoneType.
  EXPECT_THROW_MSG(numberFromVariant(QVariant(), "min_val"), std::invalid_argument,
                   "min_val must be a number, not NoneType");
  // One above kMax still fits the unsigned type but not the signed one, so it throws instead of
  // wrapping to a negative number.
  EXPECT_THROW_MSG(numberFromVariant(QVariant(qulonglong(kMax) + 1)), std::overflow_error, "integer overflow");

  const NumberTuple mixed{1LL, 2.5, -3LL};
  // The round trip must keep the kinds as well as the values, since the variants are compared as a
  // whole.
  EXPECT_EQ(numbersFromVariant(toVariantList(mixed)), mixed);
  // A single bad element refuses the whole list, and a bare number does not count as a list of
  // one.
  EXPECT_THROW(numbersFromVariant(QVariant(QVariantList{1, QStringLiteral("x")})), std::invalid_argument);
  EXPECT_THROW(numbersFromVariant(QVariant(3)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Display patterns

// The exact text of a double for Python's float.fromhex.
std::string pythonLiteral(const Number& n) {
  // Integers go over as decimal digits and stay integers in Python. This matters because a value
  // such as kMax would lose its last digits as a float.
  if (const auto* i = std::get_if<long long>(&n)) return std::to_string(*i);
  const double d = std::get<double>(n);
  // The sign of a NaN is dropped, so kNaN and -kNaN put the same question to Python.
  if (std::isnan(d)) return "float('nan')";
  if (std::isinf(d)) return d > 0 ? "float('inf')" : "float('-inf')";
  // The longest text, with a sign, 13 hex digits and a four-digit exponent, is about 41
  // characters, so 64 bytes are enough.
  char buf[64];
  std::snprintf(buf, sizeof buf, "float.fromhex('%a')", d);
  return buf;
}

// What our formatting gives, in the oracle's form: the text, or the Python
// exception name and message.
test::OracleAnswer ours(const QString& pattern, const Number& value) {
  // std::overflow_error stands for Python's OverflowError and std::invalid_argument for its
  // ValueError. Any other exception passes through and fails the test.
  try {
    return {true, formatNumber(pattern, value).toStdString(), {}};
  } catch (const std::overflow_error& e) {
    return {false, {}, std::string("OverflowError: ") + e.what()};
  } catch (const std::invalid_argument& e) {
    return {false, {}, std::string("ValueError: ") + e.what()};
  }
}

TEST(NumberFormat, MatchesCPythonOverFlagsWidthsPrecisionsAndValues) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<std::string> flags = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "+ ", "#0", "-+#"};
  const std::vector<std::string> widths = {"", "1", "12"};
  const std::vector<std::string> precisions = {"", ".", ".0", ".3", ".20"};
  const std::string conversions = "diefFEgG";
  // The values cover both integer limits, signed zero, ties such as 0.5 and 2.5, the smallest
  // positive double, doubles beyond 64 bits, and NaN and infinity.
  const std::vector<Number> values = {
      0LL, 7LL, -7LL, 123456789LL, kMin, kMax, 0.0, -0.0, 2.7, -2.7, 3.25, 0.5, 1.5, 2.5,
      1e-5, 123456.789, 1e16, 1e20, -1e300, 5e-324, kNaN, -kNaN, kInf, -kInf};
  struct Request {
    QString pattern;
    Number value;
  };
  std::vector<Request> requests;
  test::PyOracle oracle;
  for (const auto& f : flags) {
    for (const auto& w : widths) {
      for (const auto& p : precisions) {
        for (char c : conversions) {
          const std::string pattern = "%" + f + w + p + c;
          for (const Number& v : values) {
            // Each request is stored together with its question to the oracle, because answers are
            // matched by index alone. Adding to only one of the two would shift all later
            // comparisons.
            requests.push_back({QString::fromStdString(pattern), v});
            oracle.add("percent", {pattern, pythonLiteral(v)});
          }
        }
      }
    }
  }
  // Literal text, non-ASCII included, and "%%" around the conversion.
  for (const char* pattern : {"é %+.1e €", "%%%5.1f mm %%", "x=%-6d|", "[%08.3F]", "%#.0f.", "%.3d%%"}) {
    for (const Number& v : values) {
      requests.push_back({QString::fromUtf8(pattern), v});
      oracle.add("percent", {pattern, pythonLiteral(v)});
    }
  }
  // All questions run together: 12 flags, 3 widths, 5 precisions and 8 conversions give 1440
  // patterns for 24 values, and the 6 patterns above bring the total to 34704.
  const auto answers = oracle.run();
  // This has to stop the test, since the loop below indexes both vectors by the same i.
  ASSERT_EQ(answers.size(), requests.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const test::OracleAnswer mine = ours(requests[i].pattern, requests[i].value);
    // Both sides must succeed or both fail; then the full text, or the exception name with its
    // message, has to match.
    const bool same = mine.ok == answers[i].ok &&
                      (mine.ok ? mine.bytes == answers[i].bytes : mine.error == answers[i].error);
    // The count goes up only for a mismatch, because && skips the increment otherwise. All
    // mismatches are counted but only the first 20 are printed.
    if (!same && ++mismatches <= 20) {
      ADD_FAILURE() << requests[i].pattern.toStdString() << " % " << pythonLiteral(requests[i].value)
                    << ": ours " << (mine.ok ? "'" + mine.bytes + "'" : mine.error) << ", CPython "
                    << (answers[i].ok ? "'" + answers[i].bytes + "'" : answers[i].error);
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << requests.size();
}

TEST(NumberFormat, ReadableCases) {
  struct Case {
    const char* pattern;
    Number value;
    const char* text;
  };
  // Exact ties round to the even digit: 3.25 gives 3.2 and 2.5 gives 2. Some results differ from
  // C's printf: "%05.3d" turns 5 into 005 and then still fills with zeros to 00005, and "%05f"
  // pads infinity with zeros. "%d" cuts a double towards zero and writes 1e20 with all its digits.
  const Case cases[] = {
      {"%d", 2.7, "2"},
      {"%d", -2.7, "-2"},
      {"%i", -0.5, "0"},
      {"%5.1f mm", 3.25, "  3.2 mm"},
      {"%.2f", 3LL, "3.00"},
      {"%.0f", 2.5, "2"},
      {"%.2f%%", 42.5, "42.50%"},
      {"%05.3d", 5LL, "00005"},
      {"%05f", kInf, "00inf"},
      {"%f", -kNaN, "nan"},
      {"%d", 1e20, "100000000000000000000"},
      {"%d", kMin, "-9223372036854775808"},
      {"Temperatur: %.1f °C", 21.25, "Temperatur: 21.2 °C"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatNumber(QString::fromUtf8(c.pattern), c.value).toStdString(), c.text) << c.pattern;
  }
  // "%d" needs an integer, so NaN and infinity throw here, whereas "%f" writes them as words.
  EXPECT_THROW_MSG(formatNumber("%d", kNaN), std::invalid_argument, "cannot convert float NaN to integer");
  EXPECT_THROW_MSG(formatNumber("%d", kInf), std::overflow_error, "cannot convert float infinity to integer");
  EXPECT_EQ(decimalPattern(2), "%.2f");
  EXPECT_EQ(decimalPattern(0), "%.0f");
}

TEST(NumberFormat, RefusesEveryOtherPatternNamingIt) {
  // A pattern must hold exactly one complete conversion of a supported kind. "100%%" has only an
  // escaped sign, "%d %d" has two conversions, "%5" ends too early, and "%ld" carries a length
  // modifier. The very long width checks that a number too big for an integer is also refused.
  const char* refused[] = {
      "",          "mm",        "%%",        "100%%",     "%s",      "%n",       "%r",   "%c",
      "%x",        "%o",        "%u",        "%a",        "%ld",     "%hd",      "%Lf",  "%*d",
      "%.*f",      "%(x)d",     "%d %d",     "%f and %g", "%",       "%5",       "%.2",  "%-",
      "50%",       "%é",        "%1001d",    "%.1001f",   "%99999999999999999999d", "%-%", "%5%",
  };
  for (const char* pattern : refused) {
    try {
      NumberFormat format{QString::fromUtf8(pattern)};
      ADD_FAILURE() << pattern << " was accepted";
    } catch (const std::invalid_argument& e) {
      // Only the beginning, with the pattern quoted in it, is fixed; the reason after the colon
      // may be worded freely.
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid number format \"" + std::string(pattern) + "\": "))
          << e.what();
    }
  }
  // 1000 is the largest width and the largest precision accepted; 1001 is refused above for both.
  EXPECT_NO_THROW(NumberFormat("%1000d"));
  EXPECT_NO_THROW(NumberFormat("%.1000f"));
}

// ---------------------------------------------------------------------------
// Typed numbers

TEST(NumberText, OneGrammarWhateverTheDefaultLocale) {
  struct FloatCase {
    const char* text;
    std::optional<double> value;
  };
  // Typed numbers too large for a double become infinity and those too small become 0, yet the
  // words "inf" and "nan" are refused. Spaces are allowed around a number but not inside it.
  const FloatCase floats[] = {
      {"3.5", 3.5},      {" 3.5 ", 3.5},   {"+1e3", 1000.0},    {"-.5", -0.5},   {"5.", 5.0},
      {"1E-2", 0.01},    {"1e999", kInf},  {"-1e999", -kInf},   {"1e-999", 0.0}, {"0.1", 0.1},
      {"", std::nullopt},    {".", std::nullopt},   {"-", std::nullopt},     {"1e", std::nullopt},
      {"1,000", std::nullopt}, {"3,5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"0x10", std::nullopt},  {"1_0", std::nullopt}, {"٣", std::nullopt},   {"1 2", std::nullopt},
  };
  // A default-constructed QLocale copies the current default, which is kept here for the end of
  // the test.
  const QLocale saved;
  // German swaps the roles of point and comma: there "3,5" would be three and a half and "1.000"
  // one thousand. The results must be the same under both locales.
  for (const QLocale& locale : {QLocale(QLocale::C), QLocale(QLocale::German, QLocale::Germany)}) {
    QLocale::setDefault(locale);
    for (const FloatCase& c : floats) {
      EXPECT_EQ(parseFloatText(QString::fromUtf8(c.text)), c.value) << c.text << " " << locale.name().toStdString();
    }
    EXPECT_EQ(parseIntegerText("+7"), 7);
    EXPECT_EQ(parseIntegerText(" -12 "), -12);
    EXPECT_EQ(parseIntegerText("9223372036854775807"), kMax);
    // This is kMax plus one, which gives no value instead of a wrapped or clamped one.
    EXPECT_EQ(parseIntegerText("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseIntegerText("7.0"), std::nullopt);
    EXPECT_EQ(parseIntegerText("1.000"), std::nullopt);

    // Parent of the validators made in this pass; they are deleted with it at the end of the pass.
    QObject owner;
    QString text = QStringLiteral("3.5");
    int pos = 0;
    EXPECT_EQ(newDoubleValidator(&owner)->validate(text, pos), QValidator::Acceptable);
    text = QStringLiteral("3,5");
    // Invalid, unlike Intermediate, makes a line edit reject the keystroke, so a comma cannot even
    // be typed. This agrees with parseFloatText, which refuses the same text.
    EXPECT_EQ(newDoubleValidator(&owner)->validate(text, pos), QValidator::Invalid);
    text = QStringLiteral("1.000");
    EXPECT_EQ(newIntValidator(&owner)->validate(text, pos), QValidator::Invalid);
    text = QStringLiteral("1,000");
    EXPECT_EQ(newIntValidator(&owner)->validate(text, pos), QValidator::Invalid);
  }
  // The default locale is shared by the whole process, so later tests would see German without
  // this. The loop uses only EXPECT checks, which do not return early, so a failed check still
  // reaches this line.
  QLocale::setDefault(saved);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
