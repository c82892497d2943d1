#pragma once

// Reports of the exception being handled that also show the whole call stack
// above the catching point, for handlers that must keep a loop going.

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// The readable form of a mangled type name ("std::runtime_error"); the name
/// itself when it does not demangle.
TAVIX_EXPORT std::string demangle(const char* name);

/// "<type>: <message>" of an exception ("std::runtime_error: boom"); the type
/// alone for one that is no std::exception, "NoneType: None" for none.
TAVIX_EXPORT std::string exceptionSummary(std::exception_ptr value);

/// The report line between the call stack and the exception.
inline constexpr std::string_view kExceptionCaughtHere = "  --- exception caught here ---\n";

/// A report of `value` as a list of pieces, each ending with a line break:
/// the header line, the caller's call stack (outermost first) without its
/// innermost `skip` + 1 frames (this function's and `skip` of its callers'),
/// the marker kExceptionCaughtHere, then the line naming the exception's type
/// and message ("NoneType: None" for no exception). C++ keeps no trace of
/// the frames between the throw and the catch, so the report has none.
TAVIX_EXPORT std::vector<std::string> formatException(std::exception_ptr value, int skip = 0);

/// The report of the exception being handled as one text: every line of
/// every piece, line breaks at the pieces' ends removed, prefixed with
/// `indent` blanks and `prefix`, joined with line breaks (none at the end).
/// `skip` counts frames as in formatException, from getExc's caller.
TAVIX_EXPORT std::string getExc(int indent = 4, std::string_view prefix = "", int skip = 1);

/// Reports the exception being handled, for use inside a catch block: writes
/// the rule line "<indent><prefix>" + 30 "=" + ">>" to standard output, issues
/// a runtime warning "<msg>\n<report>" attributed to `where` (the caller),
/// then writes the closing rule line ending in "<<". The report's stack ends
/// with the function whose handler called printExc.
TAVIX_EXPORT void printExc(std::string_view msg = "", int indent = 2, std::string_view prefix = "",
                           const std::source_location& where = std::source_location::current());

/// The last failure of work that runs again and again (a timer's tick), so
/// a failure that repeats on every run is reported once, until a run
/// succeeds (`clear`) or the failure's text changes.
class RepeatedFailure {
 public:
  /// Remembers `value` (normally the exception being handled); true when its
  /// "<type>: <message>" differs from the failure remembered before.
  bool remember(std::exception_ptr value) noexcept {
    std::string text;
    try {
      text = exceptionSummary(value);
    } catch (...) {
      // Out of memory while naming it: an empty text still counts once.
    }
    if (last_ == text) return false;
    last_ = std::move(text);
    return true;
  }
  void clear() noexcept { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace tavixsdk::vistane
