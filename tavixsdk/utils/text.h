#pragma once

// Small text helpers the packages share.

#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// `text` with the ASCII letters A-Z in lower case; every other byte (UTF-8
/// included) unchanged, whatever the locale.
TAVIX_EXPORT std::string asciiLower(std::string_view text);

/// Python's bytes.decode("utf-8", "replace"): each invalid sequence, as
/// Python delimits it, becomes one U+FFFD; valid text comes back unchanged.
TAVIX_EXPORT std::string utf8Replace(std::string_view bytes);

/// The code points of strict UTF-8 text, in order.
/// \throws std::invalid_argument with Python's UnicodeDecodeError text
/// ("'utf-8' codec can't decode byte 0xff in position 0: invalid start
/// byte") for bytes that are not strict UTF-8 (lone surrogates included).
TAVIX_EXPORT std::u32string utf8CodePoints(std::string_view text);

}  // namespace tavixsdk::utils
