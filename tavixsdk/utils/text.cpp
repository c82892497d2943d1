/*
 * Decodes UTF-8 through one shared decoder, either replacing bad input or refusing it, and lowers
 * ASCII letters without the locale.
 */
#include "tavixsdk/utils/text.h"

#include "tavixsdk/utils/detail/utf8.h"

namespace tavixsdk::utils {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utf8Replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    char32_t cp;
    std::size_t bad = 1;
    if (detail::decodeUtf8(bytes, pos, cp, false, nullptr, &bad)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";
      // A reported length of 0 still skips one byte, or the loop would never end.
      pos += bad == 0 ? 1 : bad;
    }
  }
  return out;
}

std::u32string utf8CodePoints(std::string_view text) {
  // Throws before any decoding, so the loop below can assume valid text.
  detail::checkUtf8(text);
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size() && detail::decodeUtf8(text, pos, cp, false)) out.push_back(cp);
  return out;
}

}  // namespace tavixsdk::utils
