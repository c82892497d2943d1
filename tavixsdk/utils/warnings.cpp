/*
 * Sends each warning to one process-wide handler, or to standard error while none is set. The
 * mutex and the slot are function statics built on first use, so a warning raised during another
 * file's static initialisation finds them ready.
 */
#include "tavixsdk/utils/warnings.h"

#include <cstdio>
#include <mutex>

namespace tavixsdk::utils {

namespace {

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}

WarningHandler& handlerSlot() {
  static WarningHandler handler;
  return handler;
}

void defaultHandler(WarningCategory category, const std::string& text,
                    const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: %s: %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               warningCategoryName(category), text.c_str());
  std::fflush(stderr);
}

}  // namespace

const char* warningCategoryName(WarningCategory category) {
  switch (category) {
    case WarningCategory::User: return "UserWarning";
    case WarningCategory::Deprecation: return "DeprecationWarning";
    case WarningCategory::Runtime: return "RuntimeWarning";
  }
  return "Warning";
}

void warn(WarningCategory category, const std::string& text, const std::source_location& where) {
  // The handler is copied out and called unlocked, so it may itself call warn or
  // setWarningHandler; std::mutex is not recursive.
  WarningHandler handler;
  {
    std::scoped_lock lock(handlerMutex());
    handler = handlerSlot();
  }
  if (handler) {
    handler(category, text, where);
  } else {
    defaultHandler(category, text, where);
  }
}

WarningHandler setWarningHandler(WarningHandler handler) {
  std::scoped_lock lock(handlerMutex());
  // Empty if the default was active, so passing it back restores the default.
  WarningHandler previous = std::move(handlerSlot());
  handlerSlot() = std::move(handler);
  return previous;
}

}  // namespace tavixsdk::utils
