/*
 * Sorts machines into board kinds by looking for known substrings in one file's lower-cased text,
 * with "x86" as the answer when nothing matches.
 */
#include "tavixsdk/utils/plat.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tavixsdk::utils {

std::string detectMachineType(const std::filesystem::path& compatible_path) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path whose status cannot be
  // determined also gives "x86".
  if (!std::filesystem::exists(compatible_path, ec)) return "x86";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(compatible_path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) throw std::runtime_error("Cannot read " + compatible_path.string());
  // The NUL separators between entries stay in the text.
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on failure, and only ferror tells them apart. Without this
  // check a partly read text would be matched as if it were complete.
  if (std::ferror(file.get())) throw std::runtime_error("Cannot read " + compatible_path.string());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Order matters: a text with both "tegra" and "3588" is an RK3588 board.
  static const std::pair<const char*, const char*> kTests[] = {
      {"3588", "rk3588"}, {"rdk x5", "rdk"}, {"3576", "rk3576"}, {"tegra", "jetson"}};
  for (const auto& [needle, result] : kTests) {
    if (text.find(needle) != std::string::npos) return result;
  }
  return "x86";
}

}  // namespace tavixsdk::utils
