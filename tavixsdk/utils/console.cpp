#include "tavixsdk/utils/console.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

namespace tavixsdk::utils {

namespace {
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

// What reaches standard output of `text`: as it stands where colours may
// go, its codes left out elsewhere. Text without an escape character costs
// no system call.
std::string consoleText(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos || consoleColours()) return std::string(text);
  return withoutColours(text);
}

}  // namespace

bool consoleColours() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string withoutColours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void printLine(std::string_view line) {
  const std::string text = consoleText(line);
  std::scoped_lock lock(consoleMutex());
  std::cout << text << '\n';
  std::cout.flush();
}

ProgressBar::ProgressBar(std::string label, std::size_t total, std::FILE* out,
                         std::optional<bool> interactive, int bar_cells)
    : label_(std::move(label)),
      total_(total),
      out_(out),
      interactive_(interactive.value_or(::isatty(::fileno(out)) == 1)),
      bar_cells_(std::max(bar_cells, 1)) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(std::size_t done) {
  if (finished_) return;
  done = std::min(done, total_);
  // Whole percent, rounded down: 100 % only when all is done.
  const std::size_t percent = total_ == 0 ? 100 : done * 100 / total_;
  std::string text;
  if (interactive_) {
    const std::size_t filled =
        total_ == 0 ? bar_cells_ : done * static_cast<std::size_t>(bar_cells_) / total_;
    std::string bar;
    for (int i = 0; i < bar_cells_; ++i) bar += static_cast<std::size_t>(i) < filled ? "█" : "░";
    text = fmt::format("\r{} |{}| {:3d}% {}/{}", label_, bar, percent, done, total_);
    drawn_ = true;
  } else {
    const int tenth = static_cast<int>(percent / 10);
    if (tenth <= last_tenth_) return;
    last_tenth_ = tenth;
    text = fmt::format("{} {:3d}% {}/{}\n", label_, tenth * 10, done, total_);
  }
  std::scoped_lock lock(consoleMutex());
  std::cout.flush();
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  if (!interactive_ || !drawn_) return;
  std::scoped_lock lock(consoleMutex());
  std::fputs("\n", out_);
  std::fflush(out_);
}

void printText(std::string_view text) {
  const std::string shown = consoleText(text);
  std::scoped_lock lock(consoleMutex());
  std::cout << shown;
  std::cout.flush();
}

StdoutRedirect::StdoutRedirect(std::streambuf* target) {
  std::scoped_lock lock(consoleMutex());
  std::cout.flush();
  saved_ = std::cout.rdbuf(target);
}

StdoutRedirect::~StdoutRedirect() {
  std::scoped_lock lock(consoleMutex());
  std::cout.flush();
  std::cout.rdbuf(saved_);
}

}  // namespace tavixsdk::utils
