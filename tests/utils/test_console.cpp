#include "tavixsdk/utils/console.h"

#include <iostream>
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

}  // namespace
}  // namespace tavixsdk::utils
