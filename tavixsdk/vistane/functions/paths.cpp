#include "tavixsdk/vistane/functions/paths.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/log.h"

namespace tavixsdk::vistane {
namespace fs = std::filesystem;

namespace {

const utils::Logger& logger() {
  static const utils::Logger instance("vistane");
  return instance;
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i, or returns -1 and skips one byte for an invalid sequence.
std::int32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int length = 0;
  std::int32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + static_cast<std::size_t>(length) > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

// Stem and suffix as the kit splits a file name: the suffix starts at the last
// dot, unless that dot is the first or the last character.
std::pair<std::string, std::string> splitName(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

bool entryExists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot test whether the entry exists", path, ec);
  }
  return fs::exists(status);
}

// Copies the tree below `from` into the existing directory `to` without
// following any link.
void copyTree(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    const auto status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      fs::path link = fs::read_symlink(entry.path());
      // Relative to its original place, so the copy names the same file.
      if (link.is_relative()) link = (entry.path().parent_path() / link).lexically_normal();
      fs::create_symlink(link, target);
    } else if (fs::is_directory(status)) {
      // Default permissions: a read-only source directory must not make the
      // copy impossible to fill or to remove.
      fs::create_directory(target);
      copyTree(entry.path(), target);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry.path(), target);
    } else {
      throw std::runtime_error("cannot copy special file: " + entry.path().string());
    }
  }
}

}  // namespace

const fs::path& get_path() { return BASE_DIR(); }

bool has_chinese(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t cp = nextCodePoint(s, i);
    if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  }
  return false;
}

std::string now(std::string_view fmt) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  std::ostringstream out;
  out << std::put_time(&local, std::string(fmt).c_str());
  return out.str();
}

fs::path increment_path(const fs::path& path) {
  fs::path p = path;
  // A trailing separator or "." names the directory itself, as the kit
  // reads paths.
  while ((!p.has_filename() || p.filename() == ".") && p.has_relative_path() &&
         p != p.parent_path()) {
    p = p.parent_path();
  }
  if (!p.has_filename() || p.filename() == "." || p.filename() == "..") {
    throw std::invalid_argument(fmt::format("{} has an empty name", path.string()));
  }
  const fs::path parent = p.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  const auto [stem, suffix] = splitName(p.filename().string());
  for (int n = 0; n <= 9998; ++n) {
    const fs::path candidate = parent / fmt::format("{}_{:04d}{}", stem, n, suffix);
    if (!entryExists(candidate)) return candidate;
  }
  throw std::runtime_error("No free numbered name for " + path.string());
}

TempPathCopy::TempPathCopy(fs::path directory, fs::path path)
    : directory_(std::move(directory)), path_(std::move(path)) {}

TempPathCopy::TempPathCopy(TempPathCopy&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), path_(std::exchange(other.path_, {})) {}

TempPathCopy& TempPathCopy::operator=(TempPathCopy&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::exchange(other.directory_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempPathCopy::~TempPathCopy() { remove(); }

void TempPathCopy::remove() noexcept {
  if (directory_.empty()) return;
  std::error_code ec;
  fs::remove_all(directory_, ec);
  if (ec)
    logger().warning("cannot remove temporary copy {}: {}", directory_.string(), ec.message());
  directory_.clear();
  path_.clear();
}

TempPathCopy copy_to_temp_path(const fs::path& src_path) {
  const fs::path source = fs::weakly_canonical(fs::absolute(src_path));
  const auto status = fs::status(source);
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
    throw std::invalid_argument("路径无效或不存在: " + source.string());
  }
  std::string pattern = (fs::temp_directory_path() / "tavix-copy-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a temporary directory", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  // Owned from here on: a failing copy removes it on the way out.
  const fs::path directory(pattern);
  TempPathCopy copy(directory, directory / "dst_path");
  if (fs::is_regular_file(status)) {
    fs::copy_file(source, copy.path());
  } else {
    fs::create_directory(copy.path());
    copyTree(source, copy.path());
  }
  return copy;
}

}  // namespace tavixsdk::vistane
