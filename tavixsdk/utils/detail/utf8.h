#pragma once

// UTF-8 as the value codecs need it. Text values may hold lone surrogates
// (Python str can, and pickle carries them with "surrogatepass"); they are
// stored as their 3-byte forms. Strict decoding (JSON input) refuses them.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavixsdk::utils::detail {

/// Decodes the code point at `pos` and advances `pos`. Returns false (and
/// leaves `pos`) for an invalid sequence; `reason` then holds Python's
/// wording ("invalid start byte", "invalid continuation byte", "unexpected
/// end of data") and `bad_length` how many bytes Python's error names.
bool decodeUtf8(std::string_view s, std::size_t& pos, char32_t& cp, bool allow_surrogates,
                const char** reason = nullptr, std::size_t* bad_length = nullptr);

/// Appends the UTF-8 form of `cp` (surrogates as 3 bytes).
void appendUtf8(std::string& out, char32_t cp);

/// Throws std::invalid_argument with Python's UnicodeDecodeError text
/// ("'utf-8' codec can't decode byte 0xff in position 0: invalid start
/// byte") unless `s` is strict UTF-8.
void checkUtf8(std::string_view s);

/// Whether `s` is UTF-8, lone surrogates allowed.
bool isUtf8WithSurrogates(std::string_view s);

/// Whether Python's str.isprintable() holds for the code point.
bool isPrintable(char32_t cp);

}  // namespace tavixsdk::utils::detail
