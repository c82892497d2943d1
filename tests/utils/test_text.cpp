#include "tavixsdk/utils/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

TEST(Utf8CodePoints, DecodesEveryLengthOfSequence) {
  struct Case {
    const char* text;
    std::u32string points;
  };
  const std::vector<Case> cases = {
      {"", U""},
      {"Ag", U"Ag"},
      {"Gr\xC3\xB6\xC3\x9F" "e \xC3\x84", U"Gr\u00F6\u00DFe \u00C4"},
      {"\xE4\xB8\xAD\xE6\x96\x87", U"\u4E2D\u6587"},
      {"\xF0\x9F\x99\x82!", U"\U0001F642!"},
      {"\xEF\xBF\xBD", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8CodePoints(c.text), c.points);
  }
}

TEST(Utf8CodePoints, RefusesWhatIsNotStrictUtf8WithPythonsWords) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"\xFF", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\xC3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
      // A lone surrogate, which Python's str may hold but UTF-8 may not.
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MSG(utf8CodePoints(c.bytes), std::invalid_argument, c.message);
  }
}

}  // namespace
}  // namespace tavixsdk::utils
