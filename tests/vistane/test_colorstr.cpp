/*
 * Checks the text that colorstr builds and the way numbers and tuples are printed. Style names
 * come first and the last argument is the text, so the result is one escape code per style, the
 * text and a closing reset. A lone argument gets blue and bold instead, and a style missing from
 * the table raises an error naming it. The number tests compare floatRepr, float32Repr and
 * tupleText with the text Python gives.
 */
#include "tavixsdk/vistane/functions/colorstr.h"

#include <stdexcept>
#include <string>

#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/vistane/detail/pyrepr.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

// A std::string rather than a literal, because E + "[31m" must concatenate and two literals cannot
// be added.
const std::string E = "\x1b";

TEST(Colorstr, StylesInGivenOrderThenTextThenReset) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {colorstr("hello"), E + "[34m" + E + "[1mhello" + E + "[0m"},
      // A single value is always the text, even a style name.
      {colorstr("bold"), E + "[34m" + E + "[1mbold" + E + "[0m"},
      {colorstr("red", "x"), E + "[31mx" + E + "[0m"},
      {colorstr("red", "bold", "underline", "x"), E + "[31m" + E + "[1m" + E + "[4mx" + E + "[0m"},
      {colorstr("bold", "red", "x"), E + "[1m" + E + "[31mx" + E + "[0m"},
      {colorstr("red", "red", "x"), E + "[31m" + E + "[31mx" + E + "[0m"},
      {colorstr("end", "x"), E + "[0mx" + E + "[0m"},
      {colorstr("red", ""), E + "[31m" + E + "[0m"},
      {colorstr(42), E + "[34m" + E + "[1m42" + E + "[0m"},
      {colorstr("green", 2.5), E + "[32m2.5" + E + "[0m"},
      {colorstr("green", 0.1), E + "[32m0.1" + E + "[0m"},
      {colorstr("bright_white", std::string("t")), E + "[97mt" + E + "[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Colorstr, TableHoldsTheNineteenCodes) {
  ASSERT_EQ(colors.size(), 19u);
  // Codes are written in argument order, so 30, 90 and 35 all appear although the last colour
  // overrides the others on a terminal.
  EXPECT_EQ(colorstr("black", "bright_black", "magenta", "x"),
            E + "[30m" + E + "[90m" + E + "[35mx" + E + "[0m");
}

TEST(Colorstr, UnknownStyleFailsNamingIt) {
  // Lookup is case-sensitive: "Red" fails although "red" is in the table.
  EXPECT_THROW_MSG(colorstr("Red", "x"), std::out_of_range, "Red");
  EXPECT_THROW_MSG(colorstr("grey", "x"), std::out_of_range, "grey");
  // With two values the first is always a style name.
  EXPECT_THROW_MSG(colorstr("x", "y"), std::out_of_range, "x");
  EXPECT_THROW_MSG(colorstr("red", "grey", "x"), std::out_of_range, "grey");
}

TEST(PyRepr, FloatsAsPythonPrintsThem) {
  struct Case {
    double value;
    const char* text;
  };
  // The form changes at the same limits as in Python: 0.0001 stays positional while 1e-05 takes an
  // exponent, and 1e15 is written out with ".0" while 1e16 becomes "1e+16". Exponents have at
  // least two digits, and negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {1.5e300, "1.5e+300"},
      {-2.5e-7, "-2.5e-07"},
      {0.10000000149011612, "0.10000000149011612"},
      {9.999999747378752e-06, "9.999999747378752e-06"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::floatRepr(c.value), c.text) << c.text;
  EXPECT_EQ(utils::floatRepr(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(utils::floatRepr(-std::numeric_limits<double>::infinity()), "-inf");
  // The shortest text is chosen for single precision; the same value widened to double would print
  // as 0.10000000149011612.
  EXPECT_EQ(utils::float32Repr(0.1f), "0.1");
  EXPECT_EQ(detail::tupleText({5}), "(5,)");
  EXPECT_EQ(detail::tupleText({30, 20, 3}), "(30, 20, 3)");
}

}  // namespace
}  // namespace tavixsdk::vistane
