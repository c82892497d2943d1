#include "tavixsdk/utils/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
      std::cout << "d" << std::endl;
    }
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
  std::cout.rdbuf(original);

  std::set<std::string> seen;
  for (const std::string& text : {kept.str(), diverted.str()}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(seen.count("writer " + std::to_string(w) + " line " + std::to_string(i)))
          << w << " " << i;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
}

// What a ProgressBar wrote into a temporary file.
class Written {
 public:
  Written() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* get() const { return file_.get(); }
  std::string text() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string out;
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
  for (std::size_t i = 1; i <= 120; ++i) bar.update(i);
  bar.finish();
  bar.update(3);  // after finish: nothing
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_EQ(text.substr(text.size() - 20), "replay 100% 120/120\n");
}

// On a terminal: the line is redrawn in place and ended once.
TEST(ProgressBar, RedrawsInPlaceOnATerminal) {
  Written out;
  {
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
  EXPECT_FALSE(ProgressBar("x", 5, file.get()).interactive());
}

}  // namespace
}  // namespace tavixsdk::utils
