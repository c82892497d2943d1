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

}  // namespace tavixsdk::utils
