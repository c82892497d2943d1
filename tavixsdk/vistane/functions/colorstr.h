#pragma once

// Console colours: text wrapped in ANSI escape sequences.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/functions/pytext.h"

namespace tavixsdk::vistane {

/// The style names and their escape codes. Names match exactly, case included.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> colors{{
    {"black", "\x1b[30m"},        {"red", "\x1b[31m"},
    {"green", "\x1b[32m"},        {"yellow", "\x1b[33m"},
    {"blue", "\x1b[34m"},         {"magenta", "\x1b[35m"},
    {"cyan", "\x1b[36m"},         {"white", "\x1b[37m"},
    {"bright_black", "\x1b[90m"}, {"bright_red", "\x1b[91m"},
    {"bright_green", "\x1b[92m"}, {"bright_yellow", "\x1b[93m"},
    {"bright_blue", "\x1b[94m"},  {"bright_magenta", "\x1b[95m"},
    {"bright_cyan", "\x1b[96m"},  {"bright_white", "\x1b[97m"},
    {"end", "\x1b[0m"},           {"bold", "\x1b[1m"},
    {"underline", "\x1b[4m"},
}};

/// colorstr of values already in their text form: `input` holds the style
/// names followed by the text (at least the text).
TAVIX_EXPORT std::string colorstrJoin(std::span<const std::string> input);

/// Wraps text in style escape codes: colorstr("red", "bold", text) gives the
/// codes of the names in the order given, the text, then the code of "end".
/// A single value is the text, styled "blue" then "bold". The text may be any
/// value with a text form (numbers print as Python prints them: 2.5, 0.1, 42).
/// \throws std::out_of_range whose message is the first style name that is not
/// in `colors`; nothing is returned then.
template <typename... Args>
std::string colorstr(const Args&... input) {
  static_assert(sizeof...(Args) >= 1, "colorstr needs the text to colour");
  const std::array<std::string, sizeof...(Args)> parts{detail::pyStr(input)...};
  return colorstrJoin(parts);
}

}  // namespace tavixsdk::vistane
