#include "tavixsdk/utils/console.h"

#include <iostream>
#include <mutex>

namespace tavixsdk::utils {

namespace {
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void printLine(std::string_view line) {
  std::scoped_lock lock(consoleMutex());
  std::cout << line << '\n';
  std::cout.flush();
}

void printText(std::string_view text) {
  std::scoped_lock lock(consoleMutex());
  std::cout << text;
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
