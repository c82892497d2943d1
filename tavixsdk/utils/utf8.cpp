#include "tavixsdk/utils/detail/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace tavixsdk::utils::detail {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kNonPrintable[] = {
#include "tavixsdk/utils/detail/unicode_nonprintable.inc"
};

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool decodeUtf8(std::string_view s, std::size_t& pos, char32_t& cp, bool allow_surrogates,
                const char** reason, std::size_t* bad_length) {
  auto fail = [&](const char* why, std::size_t length = 1) {
    if (reason) *reason = why;
    if (bad_length) *bad_length = length;
    return false;
  };
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  int len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !allow_surrogates) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail("invalid start byte");
  }
  for (int i = 1; i < len; ++i) {
    const auto taken = static_cast<std::size_t>(i);
    if (pos + taken >= s.size()) return fail("unexpected end of data", taken);
    const auto b = static_cast<unsigned char>(s[pos + taken]);
    if (i == 1 ? (b < lo || b > hi) : !isCont(b)) return fail("invalid continuation byte", taken);
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  pos += static_cast<std::size_t>(len);
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void checkUtf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    const char* why = nullptr;
    std::size_t length = 1;
    if (!decodeUtf8(s, pos, cp, false, &why, &length)) {
      // Python names the bytes of a started sequence as a range.
      if (length > 1) {
        throw std::invalid_argument("'utf-8' codec can't decode bytes in position " +
                                    std::to_string(pos) + "-" + std::to_string(pos + length - 1) +
                                    ": " + why);
      }
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(s[pos]));
      throw std::invalid_argument(std::string("'utf-8' codec can't decode byte ") + hex +
                                  " in position " + std::to_string(pos) + ": " + why);
    }
  }
}

bool isUtf8WithSurrogates(std::string_view s) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    if (!decodeUtf8(s, pos, cp, true)) return false;
  }
  return true;
}

bool isPrintable(char32_t cp) {
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->last;
}

}  // namespace tavixsdk::utils::detail
