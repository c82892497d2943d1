/*
 * Builds text reports that join the current call stack with the exception being handled. printExc
 * takes its text from getExc, which passes std::current_exception() to formatException and then
 * indents the returned pieces line by line. formatException walks the live stack into a Frames
 * buffer, names each kept address and ends with exceptionSummary. The skip counts rely on these
 * three functions calling one another directly: another frame in between would shift which frames
 * are dropped.
 */
#include "tavixsdk/vistane/functions/exceptions.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::vistane {
namespace {

constexpr std::size_t kMaxFrames = 256;
const std::string kRule(30, '=');

struct Frames {
  std::array<void*, kMaxFrames> addresses{};
  std::size_t count = 0;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<Frames*>(arg);
  // Ends the walk once the buffer is full; the innermost frames come first, so a stack deeper than
  // 256 loses its outermost ones.
  if (frames->count == kMaxFrames) return _URC_END_OF_STACK;
  const auto ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;  // past the outermost frame
  frames->addresses[frames->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

std::string frameText(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return fmt::format("  at {}\n", address);
  const std::string object =
      info.dli_fname ? std::filesystem::path(info.dli_fname).filename().string() : "??";
  // Relative to the object's load address, so the number stays the same between runs even when the
  // loader places the library elsewhere.
  const auto offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  const std::string function = info.dli_sname ? demangle(info.dli_sname) : "??";
  return fmt::format("  at {} ({}+{:#x})\n", function, object, offset);
}

}  // namespace

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string exceptionSummary(std::exception_ptr value) {
  if (!value) return "NoneType: None";
  try {
    // An exception_ptr does not expose its type, so it is thrown again to be caught by kind;
    // `throw 42` ends in the second handler and gives "int".
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", demangle(typeid(e).name()), e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "unknown exception";
  }
}

// Not inlined: each of the three report functions is one frame of the stack
// that `skip` counts.
[[gnu::noinline]] std::vector<std::string> formatException(std::exception_ptr value, int skip) {
  // The unwinder itself, unlike backtrace(), is not wrapped by the
  // sanitizers: its first frame is this function in every build.
  Frames frames;
  _Unwind_Backtrace(collectFrame, &frames);
  std::vector<std::string> report{"Traceback (most recent call last):\n"};
  // The outermost frame comes last.
  const auto first_kept = static_cast<std::size_t>(std::max(skip, 0)) + 1;
  // With printExc's skip of 2, first_kept is 3: indexes 0 to 2 (formatException, getExc, printExc)
  // are dropped and the last one pushed is index 3, printExc's caller. A stack with no more than
  // first_kept frames adds none.
  for (std::size_t i = frames.count; i > first_kept; --i) {
    report.push_back(frameText(frames.addresses[i - 1]));
  }
  report.emplace_back(kExceptionCaughtHere);
  report.push_back(exceptionSummary(value) + "\n");
  return report;
}

[[gnu::noinline]] std::string getExc(int indent, std::string_view prefix, int skip) {
  const std::vector<std::string> report = formatException(std::current_exception(), skip);
  const std::string lead =
      std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + std::string(prefix);
  std::string out;
  bool first = true;
  for (const std::string& piece : report) {
    std::string_view text = piece;
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
      const auto end = text.find('\n', start);
      // The break goes before every line but the first, which leaves none at the end; a piece that
      // is empty after trimming still yields a line holding just the lead.
      if (!first) out += '\n';
      first = false;
      out += lead;
      out +=
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return out;
}

[[gnu::noinline]] void printExc(std::string_view msg, int indent, std::string_view prefix,
                                const std::source_location& where) {
  const std::string report = getExc(indent, prefix, 2);
  const std::string lead =
      std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + std::string(prefix);
  utils::printLine(lead + kRule + ">>");
  utils::warn(utils::WarningCategory::Runtime, std::string(msg) + "\n" + report, where);
  utils::printLine(lead + kRule + "<<");
}

}  // namespace tavixsdk::vistane
