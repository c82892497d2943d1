/*
 * Builds the coloured text by joining the code of each style name, the text and the reset code,
 * looking each name up by a linear search of the colour table.
 */
#include "tavixsdk/vistane/functions/colorstr.h"

#include <stdexcept>

namespace tavixsdk::vistane {
namespace {

std::string_view codeOf(std::string_view name) {
  for (const auto& [key, code] : colors) {
    if (key == name) return code;
  }
  throw std::out_of_range(std::string(name));
}

}  // namespace

std::string colorstrJoin(std::span<const std::string> input) {
  static const std::array<std::string, 2> kDefaultStyles{"blue", "bold"};
  // {"red", "hi"} uses the prefix {"red"}; {"hi"} alone takes the defaults.
  const std::span<const std::string> styles = input.size() == 1
                                                  ? std::span<const std::string>(kDefaultStyles)
                                                  : input.first(input.size() - 1);
  std::string out;
  for (const auto& name : styles) out += codeOf(name);
  out += input.back();
  out += codeOf("end");
  return out;
}

}  // namespace tavixsdk::vistane
