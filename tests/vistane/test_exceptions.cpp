/*
 * Checks how a caught exception is turned into a Python-style report, printed as a warning and
 * kept from being reported repeatedly. formatException returns pieces: a header, the stack frames,
 * a marker and the exception. getExc joins and indents them, and printExc sends that text to the
 * warning handler between two rules on standard output. The tests read the pieces from the back,
 * because the number of stack frames depends on how the test is run. RepeatedFailure is checked
 * with a fixed sequence of failures.
 */
#include "tavixsdk/vistane/functions/exceptions.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/utils/warnings.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane {

// Functions with external linkage, so that the reports can name them.
namespace report_test {
// noinline gives the function a stack frame of its own; merged into its caller, its name could be
// missing from the report.
[[gnu::noinline]] std::vector<std::string> reportFromHandler(int skip) {
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    return formatException(std::current_exception(), skip);
  }
}

[[gnu::noinline]] void failingDraw() {
  try {
    throw std::runtime_error("draw failed");
  } catch (...) {
    // printExc is given no exception and reports the one being handled, so it has to be called
    // inside the handler.
    printExc("item 7");
  }
}

}  // namespace report_test

namespace {
using report_test::failingDraw;
using report_test::reportFromHandler;

// Splits at each newline without dropping anything: text that ends in a newline yields a final
// empty line, and empty text yields one empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Captures warnings for the lifetime of the guard.
struct WarningLog {
  struct Entry {
    utils::WarningCategory category;
    std::string text;
    std::string file;
    unsigned line;
  };
  std::vector<Entry> entries;
  utils::WarningHandler previous;
  WarningLog() {
    // The handler keeps a pointer to this guard, so the guard must stay in place while it is
    // installed. The destructor puts the previous handler back, which means that nested guards
    // must end in reverse order.
    previous = utils::setWarningHandler([this](utils::WarningCategory c, const std::string& text,
                                               const std::source_location& where) {
      entries.push_back({c, text, where.file_name(), where.line()});
    });
  }
  ~WarningLog() { utils::setWarningHandler(previous); }
};

TEST(FormatException, StackThenMarkerThenException) {
  const auto report = reportFromHandler(0);
  // Header, marker and exception take three pieces, so four or more means that at least one stack
  // frame was kept. The last frame is therefore third from the end.
  ASSERT_GE(report.size(), 4u);
  EXPECT_EQ(report.front(), "Traceback (most recent call last):\n");
  EXPECT_EQ(report[report.size() - 2], std::string(kExceptionCaughtHere));
  EXPECT_EQ(report.back(), "std::runtime_error: boom\n");
  for (const auto& piece : report) EXPECT_EQ(piece.back(), '\n');
  // The innermost kept frame is the function whose handler asked.
  EXPECT_NE(report[report.size() - 3].find("reportFromHandler"), std::string::npos)
      << report[report.size() - 3];

  // Each skipped frame drops one stack piece; skipping them all keeps none.
  EXPECT_EQ(reportFromHandler(1).size(), report.size() - 1);
  // A skip far above the real depth is no error: the header, marker and exception remain.
  const auto none = reportFromHandler(10000);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[1], std::string(kExceptionCaughtHere));
}

TEST(FormatException, OtherExceptionKinds) {
  // With no exception the last piece copies what Python prints in that case.
  EXPECT_EQ(formatException(nullptr).back(), "NoneType: None\n");
  try {
    throw 42;
  } catch (...) {
    // A thrown value that is not a std::exception carries no message, so only its type name is
    // shown.
    EXPECT_EQ(formatException(std::current_exception()).back(), "int\n");
  }
  try {
    throw std::out_of_range("index 3");
  } catch (...) {
    EXPECT_EQ(formatException(std::current_exception()).back(), "std::out_of_range: index 3\n");
  }
}

TEST(GetExc, IndentsEveryLine) {
  try {
    throw std::logic_error("first line\n\nthird line\n");
  } catch (...) {
    const auto text = lines(getExc(3, "> "));
    // Searching backwards from position 0 can match only at the very start of the line. The lead
    // is three spaces followed by the given prefix.
    for (const auto& line : text) EXPECT_EQ(line.rfind("   > ", 0), 0u) << line;
    ASSERT_GE(text.size(), 5u);
    // Line breaks inside a piece make lines; a blank line stays as the lead
    // alone; only the breaks at the piece's ends go.
    EXPECT_EQ(text[text.size() - 3], "   > std::logic_error: first line");
    EXPECT_EQ(text[text.size() - 2], "   > ");
    EXPECT_EQ(text.back(), "   > third line");
    EXPECT_EQ(text[text.size() - 4], "   >   --- exception caught here ---");

    const auto plain = lines(getExc(0, ""));
    EXPECT_EQ(plain.front(), "Traceback (most recent call last):");
  }
}

TEST(PrintExc, RulesAroundAWarning) {
  WarningLog warnings;
  // Two channels are watched separately: standard output gets only the two rules, while the report
  // itself reaches the warning handler.
  test::StdoutCapture out;
  failingDraw();
  EXPECT_EQ(out.text(), "  ==============================>>\n  ==============================<<\n");
  ASSERT_EQ(warnings.entries.size(), 1u);
  const auto& warning = warnings.entries[0];
  EXPECT_EQ(warning.category, utils::WarningCategory::Runtime);
  // The warning carries the place that called printExc, not a place inside the library.
  EXPECT_NE(warning.file.find("test_exceptions.cpp"), std::string::npos);
  const auto text = lines(warning.text);
  EXPECT_EQ(text.front(), "item 7");  // the message gets no indentation
  EXPECT_EQ(text[1], "  Traceback (most recent call last):");
  EXPECT_EQ(text.back(), "  std::runtime_error: draw failed");
  // The stack ends with the function whose handler called printExc.
  EXPECT_NE(text[text.size() - 3].find("failingDraw"), std::string::npos) << text[text.size() - 3];
}

TEST(PrintExc, EmptyMessageAndPrefix) {
  WarningLog warnings;
  test::StdoutCapture out;
  try {
    throw std::runtime_error("x");
  } catch (...) {
    printExc("", 0, "# ");
  }
  EXPECT_EQ(out.text(), "# ==============================>>\n# ==============================<<\n");
  ASSERT_EQ(warnings.entries.size(), 1u);
  // An empty message still takes up its line, so the text starts with a newline before the header.
  EXPECT_EQ(warnings.entries[0].text.rfind("\n# Traceback", 0), 0u);
}

TEST(RepeatedFailure, ReportsEachFailureOnceUntilCleared) {
  const auto boom = std::make_exception_ptr(std::runtime_error("boom"));
  const auto other = std::make_exception_ptr(std::runtime_error("other"));
  // A separate object with the same type and text as boom, so a match shows that failures are
  // compared by content and not by identity. logicBoom has the same text but another type and must
  // count as new.
  const auto sameText = std::make_exception_ptr(std::runtime_error("boom"));
  const auto logicBoom = std::make_exception_ptr(std::logic_error("boom"));
  RepeatedFailure failures;
  // Each step: the failure seen, whether it is new.
  const struct {
    std::exception_ptr seen;
    bool clearFirst;
    bool isNew;
  } steps[] = {
      {boom, false, true},       {sameText, false, false}, {boom, false, false},
      {other, false, true},      {boom, false, true},      {logicBoom, false, true},
      {logicBoom, true, true},   {logicBoom, false, false}, {nullptr, false, true},
  };
  int at = 0;
  // The steps share one RepeatedFailure, so their order matters. Only the latest failure is
  // remembered: boom counts as new again once other has come in between.
  for (const auto& step : steps) {
    // Clearing before the call makes even the failure just seen count as new.
    if (step.clearFirst) failures.clear();
    EXPECT_EQ(failures.remember(step.seen), step.isNew) << "step " << at;
    ++at;
  }
}

}  // namespace
}  // namespace tavixsdk::vistane
