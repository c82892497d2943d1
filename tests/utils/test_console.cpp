/*
 * Checks console output by catching what was written and comparing it byte for byte. Printing and
 * redirection are read back through a capture of standard output or through string buffers. Colour
 * depends on the kind of device behind standard output, so TerminalStdout puts a pseudo-terminal
 * there. ProgressBar takes its own FILE, for which Written supplies a temporary file that is read
 * back after the updates.
 */
#include "tavixsdk/utils/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

TEST(Console, TextIsWrittenAsItIsAndLinesGetTheirNewline) {
  ::tavixsdk::test::StdoutCapture capture;
  printText("Converting: |  | 0.00%\r");
  printText("Converting: |##| 100.00%\r");
  printLine("done ✓");
  EXPECT_EQ(capture.text(), "Converting: |  | 0.00%\rConverting: |##| 100.00%\rdone ✓\n");
}

TEST(StdoutRedirect, NestedRedirectionsRestoreInReverseOrder) {
  ::tavixsdk::test::StdoutCapture capture;
  std::stringbuf outer_sink, inner_sink;
  printLine("a");
  {
    StdoutRedirect outer(&outer_sink);
    printLine("b");
    {
      StdoutRedirect inner(&inner_sink);
      printLine("c");
      // A direct write to std::cout must follow the redirection too, not just the print functions.
      std::cout << "d" << std::endl;
    }
    // With inner gone, output returns to outer; printText adds no newline, so outer ends up with
    // "b\ne".
    printText("e");
  }
  printLine("f");
  EXPECT_EQ(outer_sink.str(), "b\ne");
  EXPECT_EQ(inner_sink.str(), "c\nd\n");
  EXPECT_EQ(capture.text(), "a\nf\n");
}

TEST(StdoutRedirect, LinesOfOtherThreadsLandWholeOnEitherSide) {
  // Writers print numbered lines while the main thread redirects and
  // restores over and over: every line must arrive whole, in exactly one of
  // the two sinks.
  std::stringbuf kept, diverted;
  // Lines printed while no redirection is active collect here, so no line escapes the later count.
  std::streambuf* const original = std::cout.rdbuf(&kept);
  constexpr int kWriters = 3, kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) {
        printLine("writer " + std::to_string(w) + " line " + std::to_string(i));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    StdoutRedirect redirect(&diverted);
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  // Must come after the joins and before kept is destroyed, or std::cout would keep a pointer to a
  // dead buffer.
  std::cout.rdbuf(original);

  std::set<std::string> seen;
  for (const std::string& text : {kept.str(), diverted.str()}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // insert reports false for a line already seen, in the same sink or in the other.
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(seen.count("writer " + std::to_string(w) + " line " + std::to_string(i)))
          << w << " " << i;
    }
  }
  // 3 writers times 300 lines make 900. A torn line would add fragments as extra entries and push
  // the size above that.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
}

// Standard output on the slave side of a pseudo-terminal while it lives,
// raw (no newline translation); what reached the terminal is read from the
// master side.
class TerminalStdout {
 public:
  // saved_ is set last, so ready is true only if the terminal could be opened. An early return
  // leaves standard output alone, and the destructor closes whatever was opened. O_NOCTTY keeps
  // the terminal from becoming the process's controlling one.
  TerminalStdout() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    termios raw {};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    // Text still buffered belongs to the old output and would otherwise reach the terminal after
    // the switch.
    std::cout.flush();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
  }
  ~TerminalStdout() {
    restore();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  TerminalStdout(const TerminalStdout&) = delete;
  TerminalStdout& operator=(const TerminalStdout&) = delete;

  bool ready() const { return saved_ >= 0; }
  /// Puts standard output back and returns what the terminal got.
  std::string text() {
    restore();
    std::string out;
    char buffer[256];
    pollfd entry{master_, POLLIN, 0};
    // A timeout of 0 takes only what has already arrived, so read is not called on an empty
    // terminal, where it would block.
    while (master_ >= 0 && ::poll(&entry, 1, 0) > 0) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  // Both text and the destructor call this; saved_ at -1 makes the second call do nothing.
  void restore() {
    if (saved_ < 0) return;
    // Must run while the descriptor still points at the terminal, or the last output would go
    // elsewhere.
    std::cout.flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int master_ = -1, slave_ = -1, saved_ = -1;
};

// Colour reaches a terminal only, and not there with NO_COLOR set to
// anything but the empty text; other escape sequences are the text's own.
TEST(Console, ColourCodesReachATerminalOnly) {
  const std::string coloured = "\x1b[1;33mSensor config fail!\x1b[0m and \x1b[32mgrün\x1b[0m\x1b[2J";
  // The clear-screen code ending in J stays; the codes ending in m are removed.
  const std::string plain = "Sensor config fail! and grün\x1b[2J";
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    bool colours;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {true, "", true},  {true, "1", false},
      {false, std::nullopt, false}, {false, "", false}, {true, "no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.terminal ? "terminal" : "file") << ", NO_COLOR "
                                      << c.no_color.value_or("unset"));
    const test::EnvGuard env("NO_COLOR", c.no_color);
    std::string got;
    if (c.terminal) {
      TerminalStdout terminal;
      ASSERT_TRUE(terminal.ready()) << "no pseudo-terminal";
      // Kept in a variable and compared after text(), because a failure message printed now would
      // land in the terminal.
      const bool asked = consoleColours();
      printLine(coloured);
      printText(coloured);
      got = terminal.text();
      EXPECT_EQ(asked, c.colours);
    } else {
      test::StdoutCapture capture;
      EXPECT_EQ(consoleColours(), c.colours);
      printLine(coloured);
      printText(coloured);
      got = capture.text();
    }
    const std::string& text = c.colours ? coloured : plain;
    EXPECT_EQ(got, text + "\n" + text);
  }
}

TEST(Console, WithoutColoursDropsStyleCodesOnly) {
  // Empty parameters still count as a style code, as in "\x1b[;m". Unfinished sequences stay, and
  // so does a written-out backslash followed by x1b, which is no escape character.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[34m\x1b[1mtext\x1b[0m", "text"},
      {"\x1b[31mError at 4\n\x1b[0m", "Error at 4\n"},
      {"\x1b[mbare\x1b[;m", "bare"},
      {"\x1b[2Jclear \x1b[1A up \x1b", "\x1b[2Jclear \x1b[1A up \x1b"},
      {"\x1b[", "\x1b["},
      {"\x1b[12", "\x1b[12"},
      {"ü \\x1b[31m stays", "ü \\x1b[31m stays"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(withoutColours(in), out) << in;
}

// What a ProgressBar wrote into a temporary file.
class Written {
 public:
  Written() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* get() const { return file_.get(); }
  std::string text() const {
    // Buffered output has to reach the file before it is read from the start.
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string out;
    // c is an int so that the byte 0xff stays distinct from EOF.
    for (int c; (c = std::fgetc(file_.get())) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// Off a terminal: one whole line per tenth crossed, whatever the steps.
TEST(ProgressBar, LogsOneLinePerTenthOffATerminal) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> updates;
    std::string expected;
  };
  // Percentages are rounded down to a tenth: 66 of 120 is 55%, logged as 50%. Going back to 60 or
  // repeating 120 logs nothing, and a total of 0 counts as complete.
  const Case cases[] = {
      {120, {}, ""},
      {120, {1, 11, 12, 13}, "replay  10% 12/120\n"},
      {120, {66, 60, 119, 120, 120},
       "replay  50% 66/120\nreplay  90% 119/120\nreplay 100% 120/120\n"},
      {7, {3, 7, 9}, "replay  40% 3/7\nreplay 100% 7/7\n"},  // clamped to the total
      {0, {0}, "replay 100% 0/0\n"},
  };
  for (const Case& c : cases) {
    Written out;
    {
      ProgressBar bar("replay", c.total, out.get(), false);
      EXPECT_FALSE(bar.interactive());
      for (std::size_t u : c.updates) bar.update(u);
    }
    EXPECT_EQ(out.text(), c.expected) << c.total;
  }
  // Every step of 120 frames: ten lines, the last one complete.
  Written out;
  ProgressBar bar("replay", 120, out.get(), false);
  // One line falls due every 12 steps, at 12, 24 and so on up to 120.
  for (std::size_t i = 1; i <= 120; ++i) bar.update(i);
  bar.finish();
  bar.update(3);  // after finish: nothing
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  // The expected last line is 20 characters long, newline included.
  EXPECT_EQ(text.substr(text.size() - 20), "replay 100% 120/120\n");
}

// On a terminal: the line is redrawn in place and ended once.
TEST(ProgressBar, RedrawsInPlaceOnATerminal) {
  Written out;
  {
    // 3 of 7 is 42.8%, shown as 42%; of the 4 cells 1.7 would be filled, drawn as one full block.
    ProgressBar bar("Ersatz ä", 7, out.get(), true, 4);
    bar.update(3);
    bar.update(7);
  }
  EXPECT_EQ(out.text(),
            "\rErsatz ä |█░░░|  42% 3/7"
            "\rErsatz ä |████| 100% 7/7\n");
  Written none;
  { ProgressBar bar("x", 5, none.get(), true); }  // never drawn: nothing to end
  EXPECT_EQ(none.text(), "");
  // A file is no terminal.
  Written file;
  // Without the fourth argument the bar decides from the file itself.
  EXPECT_FALSE(ProgressBar("x", 5, file.get()).interactive());
}

}  // namespace
}  // namespace tavixsdk::utils
