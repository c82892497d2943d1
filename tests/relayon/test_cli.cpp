// The command line's own pieces in this process: typed call arguments, the
// progress display and the option parser.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "tavixsdk/relayon/cli/cli_utils.h"
#include "tavixsdk/relayon/cli/commands.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon::cli {
namespace {

using tavixsdk::test::StdoutCapture;

// Comparing the repr checks type and value together: 42 without quotes is a number, while '-3' in
// quotes shows that the text was left a string.
TEST(CliValue, TypedArgumentsAsPythonReadsThem) {
  struct Case {
    std::string text;
    std::string repr;  // Python's repr of the result
  };
  // Only ASCII digits with at most one dot become numbers; a sign, an exponent, a second dot or a
  // space leaves the text as it is. A dot makes a float, so "5." gives 5.0, while "007" is the
  // integer 7. The 400-zero cases go past both ends of a double's range, to inf and to 0.0. Case
  // is ignored for true and false, and "1" stays an integer.
  const std::vector<Case> cases = {
      {"42", "42"},
      {"007", "7"},
      {"0", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"3.14", "3.14"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"00.50", "0.5"},
      {"0.1000000000000000055511151231257827", "0.1"},
      {"1" + std::string(400, '0') + ".5", "inf"},
      {"." + std::string(400, '0') + "1", "0.0"},
      {"-3", "'-3'"},
      {"+3", "'+3'"},
      {"1e3", "'1e3'"},
      {"1.2.3", "'1.2.3'"},
      {".", "'.'"},
      {"", "''"},
      {" 1", "' 1'"},
      {"1 ", "'1 '"},
      {"true", "True"},
      {"True", "True"},
      {"TRUE", "True"},
      {"TrUe", "True"},
      {"False", "False"},
      {"true ", "'true '"},
      {"yes", "'yes'"},
      {"1", "1"},
      // Digits of other scripts are text: only ASCII digits make numbers.
      {"١٢", "'١٢'"},
      {"²", "'²'"},
      {"１２", "'１２'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::pyRepr(validate_value(c.text)), c.repr) << "'" << c.text << "'";
  }
  // Small and big integers print alike, so the repr above cannot show which of the two forms was
  // chosen.
  EXPECT_TRUE(validate_value("1").isInt());
  EXPECT_TRUE(validate_value("123456789012345678901234567890").isBigInt());
}

// Python itself supplies the expected text. The halves matter most, since they round to the even
// neighbour: 0.5 gives 0, 1.5 gives 2, 2.5 gives 2 and 3.5 gives 4. Negative values that round to
// zero keep their sign, so -0.2 gives -0.
TEST(CliValue, NoDecimalsRoundsAsPythonFormat) {
  const std::vector<double> values = {0.0,  0.5,   1.5,  2.5,   3.5,    -0.5,    -0.2,  99.5,
                                      100.0, 12.49, 2.675, 1e16, 1e22, 123456.5, 0.4999999999999999,
                                      33.333333333333336, 66.66666666666667, 1.0 / 3 * 300};
  std::string args;
  std::string ours;
  for (const double v : values) {
    // The repr reads back as the same double, so both sides round the same number. Joining the
    // values with spaces lets one Python run handle the whole list.
    args += utils::floatRepr(v) + " ";
    ours += noDecimals(v) + "\n";
  }
  EXPECT_EQ(ours, tavixsdk::test::runPython("import sys\n"
                                            "for a in sys.argv[1].split():\n"
                                            "    print(format(float(a), '.0f'))\n",
                                            {args}));
}

// ---- Progress display --------------------------------------------------

TEST(CliProgress, QuietDrawsNothing) {
  LiveData live;
  StdoutCapture out;
  show_progress(0.3, live, true);
  EXPECT_EQ(out.text(), "");
  // Running out of time does not set the flag; it stands for a stop that was asked for.
  EXPECT_FALSE(live.terminate);

  live.terminate = true;
  StdoutCapture again;
  show_progress(60.0, live, true);  // returns at once: the scan was stopped
  EXPECT_EQ(again.text(), "");
}

TEST(CliProgress, HeadingAndLineBreakWithoutBar) {
  struct Case {
    double timeout;
    bool terminated;
    std::string heading_number;
  };
  // The heading rounds halves to even, so 2.5 shows 2 and 3.5 shows 4. Without time to wait, or
  // with the stop already requested, no bar appears and only a line break follows the heading.
  for (const Case c : {Case{0.0, false, "0"}, Case{-1.0, false, "-1"}, Case{2.5, true, "2"},
                       Case{3.5, true, "4"}}) {
    LiveData live;
    // Set before the call, so the cases of 2.5 and 3.5 seconds return without waiting.
    live.terminate = c.terminated;
    StdoutCapture out;
    show_progress(c.timeout, live, false);
    EXPECT_EQ(out.text(), "扫描网络中... (预计 " + c.heading_number + " 秒)\n\n") << c.timeout;
  }
}

// The bar is redrawn in place with growing percentages and left as it
// stands when the time is up.
TEST(CliProgress, BarRedrawnInPlace) {
  LiveData live;
  StdoutCapture out;
  show_progress(0.7, live, false);
  const std::string text = out.text();
  const std::string heading = "扫描网络中... (预计 1 秒)\n";
  ASSERT_TRUE(text.starts_with(heading)) << text;
  ASSERT_TRUE(text.ends_with("\n")) << text;
  // Cuts off the heading and the closing line break, which leaves nothing but the redraws.
  const std::string bars = text.substr(heading.size(), text.size() - heading.size() - 1);
  // Each redraw starts with a carriage return, which puts it over the last one. The groups hold
  // the filled cells, the empty cells and the percentage. The regex works on bytes, so each block
  // character needs its own group for the star to repeat it whole.
  const std::regex bar("\r\\[((?:█)*)((?:░)*)\\] (\\d+)%");
  int count = 0;
  int last = -1;
  for (auto it = std::sregex_iterator(bars.begin(), bars.end(), bar); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    // Match lengths count bytes and a block character takes three in UTF-8, so 27 bytes are 9
    // cells.
    const std::size_t filled = m[1].length() / std::string("█").size();
    const std::size_t empty = m[2].length() / std::string("░").size();
    EXPECT_EQ(filled + empty, 30u);
    const int percent = std::stoi(m[3]);
    // Equal percentages are allowed, since two redraws can fall within the same percent.
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 100);
    // Cells are truncated, the percentage rounded: they agree to a cell.
    EXPECT_LE(static_cast<int>(filled) * 100, percent * 30 + 15);
    // With p as the elapsed share, the cells are 30p cut down and the percentage is 100p rounded,
    // so it is off by at most a half; scaled by 30 that is the 15 in both bounds. At p = 0.33
    // there are 9 cells and 33%: 900 is at most 1005, and 1000 is above 975.
    EXPECT_GT(static_cast<int>(filled) * 100 + 100, percent * 30 - 15);
    last = percent;
    ++count;
  }
  EXPECT_GE(count, 1);
  // Removing every well-formed redraw must leave nothing, which rules out stray output between
  // them.
  EXPECT_TRUE(std::regex_replace(bars, bar, "").empty()) << bars;
  EXPECT_FALSE(live.terminate);
}

TEST(CliProgress, CtrlCStopsTheScanAndIsConsumed) {
  // Must exist before the signal is raised, because SIGINT ends the process by default.
  utils::InterruptHandler interrupts;
  for (const bool quiet : {false, true}) {
    LiveData live;
    StdoutCapture out;
    // raise returns only after the handler has run, so the interrupt is already pending when
    // show_progress starts and the 60 seconds are not waited out.
    std::raise(SIGINT);
    EXPECT_NO_THROW(show_progress(60.0, live, quiet));
    const std::string text = out.text();
    EXPECT_TRUE(live.terminate);
    if (quiet) {
      EXPECT_EQ(text, "");
    } else {
      // Exactly one bar, at 0%, comes before the message. The quiet pass prints neither but must
      // still set the flag.
      EXPECT_TRUE(std::regex_match(
          text, std::regex("扫描网络中\\.\\.\\. \\(预计 60 秒\\)\n\r\\[(░){30}\\] 0%\n扫描被中断\n")))
          << text;
    }
    EXPECT_NO_THROW(utils::checkInterrupt());  // nothing left pending
  }
}

TEST(CliProgress, StopRequestFromTheScanThread) {
  LiveData live;
  StdoutCapture out;
  // The flag may be set before the first bar or after several, so the test checks only the
  // heading. If the request were missed, the call would run for 600 seconds.
  std::thread stopper([&] { live.terminate = true; });
  show_progress(600.0, live, false);
  stopper.join();
  EXPECT_TRUE(out.text().starts_with("扫描网络中... (预计 600 秒)\n"));
}

// ---- Options -----------------------------------------------------------

struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// Gives the parser its own streams, so help and error texts can be checked apart. They are read
// only after the parser has returned.
Parsed parse(const std::vector<std::string>& argv) {
  std::ostringstream out;
  std::ostringstream err;
  auto outcome = parse_command_line(argv, out, err);
  return {std::move(outcome), out.str(), err.str()};
}

// The place of -t decides its meaning. Before a sub-command, or without one, it sets the scan
// timeout, 2 seconds by default. After "service" it sets the same field with a default of 5, so
// "-t 9 service" ends up with 5. After "topic" it sets the separate field time, 30 by default: "-t
// 7.5 topic" keeps timeout 7.5 and time 30.
TEST(CliOptions, FieldsDefaultsAndTheMeaningsOfT) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const Args&)> check;
  };
  const std::vector<Case> cases = {
      {{"-a"},
       [](const Args& a) {
         EXPECT_TRUE(a.all);
         EXPECT_FALSE(a.info || a.quiet || a.command || a.domain_id);
         EXPECT_EQ(a.timeout, 2.0);
         EXPECT_EQ(a.filter, "");
       }},
      {{"-t", "0", "-a"}, [](const Args& a) { EXPECT_EQ(a.timeout, 0.0); }},
      {{"--timeout", "0.5", "--all", "--quiet", "--filter", "相机", "--domain-id", "7"},
       [](const Args& a) {
         EXPECT_TRUE(a.all && a.quiet);
         EXPECT_EQ(a.timeout, 0.5);
         EXPECT_EQ(a.filter, "相机");
         EXPECT_EQ(a.domain_id, 7);
       }},
      // The "service" sub-command's -t default fills timeout, whatever came
      // before its name.
      {{"-t", "9", "service", "-n", "s", "-c", "a"},
       [](const Args& a) {
         EXPECT_EQ(a.command, "service");
         EXPECT_EQ(a.timeout, 5.0);
         EXPECT_EQ(a.name, "s");
         EXPECT_EQ(a.call, "a");
       }},
      {{"service", "-n", "s", "-c", "a", "-t", "9"}, [](const Args& a) { EXPECT_EQ(a.timeout, 9.0); }},
      {{"-a", "service", "-n", "x", "-c", "y"},
       [](const Args& a) {
         EXPECT_TRUE(a.all);
         EXPECT_EQ(a.timeout, 5.0);
       }},
      {{"-i", "service", "--name", "x", "--call", "m:=1,2"},
       [](const Args& a) {
         EXPECT_TRUE(a.info);
         EXPECT_EQ(a.call, "m:=1,2");
         EXPECT_EQ(a.timeout, 5.0);
       }},
      {{"-t", "7.5", "topic", "-e", "chatter"},
       [](const Args& a) {
         EXPECT_EQ(a.command, "topic");
         EXPECT_EQ(a.echo, "chatter");
         EXPECT_EQ(a.time, 30);
         EXPECT_EQ(a.timeout, 7.5);
       }},
      {{"-d", "5", "topic", "--echo", "x", "--time", "0"},
       [](const Args& a) {
         EXPECT_EQ(a.time, 0);
         EXPECT_EQ(a.domain_id, 5);
       }},
      // As Python's int() and float() read them.
      {{"-d", " 3 ", "-t", "+1.5", "-q"},
       [](const Args& a) {
         // Outer spaces and a plus sign are accepted here, whereas validate_value leaves " 1" and
         // "+3" as text.
         EXPECT_EQ(a.domain_id, 3);
         EXPECT_EQ(a.timeout, 1.5);
         EXPECT_TRUE(a.quiet);
         EXPECT_FALSE(a.all || a.info || a.command);
       }},
      {{"-d", "010", "-a"}, [](const Args& a) { EXPECT_EQ(a.domain_id, 10); }},
      {{"-f", "", "-a"}, [](const Args& a) { EXPECT_EQ(a.filter, ""); }},
      // The edges of what is taken.
      {{"-d", "232", "-t", "86400", "-a"},
       [](const Args& a) {
         // Both limits are inclusive; the error table below refuses 233 and 86400.5.
         EXPECT_EQ(a.domain_id, 232);
         EXPECT_EQ(a.timeout, 86400.0);
       }},
      {{"-d", "0", "service", "-n", "s", "-c", "a", "-t", "0"},
       [](const Args& a) {
         EXPECT_EQ(a.domain_id, 0);
         EXPECT_EQ(a.timeout, 0.0);
       }},
      {{"topic", "-e", "x", "-t", "86400"}, [](const Args& a) { EXPECT_EQ(a.time, 86400); }},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.argv);
    // An assertion that ends the test, because the check below dereferences args.
    ASSERT_TRUE(p.outcome.args.has_value()) << testing::PrintToString(c.argv) << p.err;
    EXPECT_EQ(p.out + p.err, "");
    c.check(*p.outcome.args);
  }
}

// Help and usage errors both leave args empty, and the status tells them apart: 0 with text on
// standard output only, 2 with text on standard error only.
TEST(CliOptions, HelpPagesAndUsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> out_has;  // on standard output
    std::vector<std::string> err_has;  // on standard error
    // Texts of another page that must not show up, so that a sub-command's help is its own and not
    // the main one.
    std::vector<std::string> out_lacks = {};
  };
  const std::vector<std::string> main_help = {
      "Relayon CLI - 简单的网络工具", "-d", "--domain-id", "DDS域ID", "静默模式", "service",
      "调用服务", "topic", "监听话题", "显示关于tavixsdk的信息", "显示所有节点信息",
      "扫描超时时间(秒)，默认2秒", "过滤包含指定字符串的节点名，默认匹配所有节点"};
  // An empty command line counts as a request for help, and -h wins over missing required options,
  // as in "service -h". The option -d is refused after "service" because it belongs before the
  // sub-command. A domain id too long for an int is reported as invalid, while 99999 can be read
  // and is reported as out of range.
  const std::vector<Case> cases = {
      {{}, 0, main_help, {}},
      {{"-h"}, 0, main_help, {}},
      {{"-a", "--help"}, 0, main_help, {}},
      {{"service", "-h"}, 0, {"服务名称", "调用格式: action_name:=arg1,arg2", "超时时间"}, {},
       {"扫描超时时间"}},
      {{"topic", "-e", "x", "-h"}, 0, {"话题名称", "监听时长(秒)，默认30秒"}, {}, {"服务名称"}},
      {{"service", "-n", "x"}, 2, {}, {"Usage", "relayon service", "relayon: error:", "--call"}},
      {{"topic", "-e", "x", "-t", "2.5"}, 2, {}, {"relayon: error:", "invalid int value: '2.5'"}},
      {{"service", "-n", "x", "-c", "y", "-d", "3"}, 2, {}, {"relayon: error:", "-d"}},
      {{"-t", "abc", "-a"}, 2, {}, {"Usage: relayon", "invalid float value: 'abc'"}},
      {{"-d", "1.5", "-a"}, 2, {}, {"invalid int value: '1.5'"}},
      {{"-x"}, 2, {}, {"relayon: error:"}},
      {{"-a", "stray"}, 2, {}, {"relayon: error:", "stray"}},
      {{"-d"}, 2, {}, {"relayon: error:"}},
      {{"topic"}, 2, {}, {"relayon: error:", "--echo"}},
      // Waits that would never end, or make no sense, and domain ids DDS
      // has no ports for: refused before anything starts, the value named.
      {{"-t", "inf", "-a"}, 2, {}, {"Usage: relayon", "'inf' is out of range", "0 to 86400"}},
      {{"-t", "1e308", "-a"}, 2, {}, {"'1e308' is out of range"}},
      {{"-t", "-1", "-a"}, 2, {}, {"'-1' is out of range"}},
      {{"-t", "nan", "-i"}, 2, {}, {"'nan' is out of range"}},
      {{"-t", "-inf", "-a"}, 2, {}, {"'-inf' is out of range"}},
      {{"-t", "86400.5", "-a"}, 2, {}, {"'86400.5' is out of range"}},
      {{"service", "-n", "x", "-c", "y", "-t", "nan"}, 2, {}, {"relayon service", "'nan' is out of range"}},
      {{"service", "-n", "x", "-c", "y", "-t", "-0.5"}, 2, {}, {"'-0.5' is out of range"}},
      {{"topic", "-e", "x", "-t", "-3"}, 2, {}, {"'-3' is out of range"}},
      {{"-d", "99999", "-a"}, 2, {}, {"domain id '99999' is out of range", "0 to 232"}},
      {{"-d", "-1", "-a"}, 2, {}, {"domain id '-1' is out of range"}},
      {{"-d", "233", "-i"}, 2, {}, {"domain id '233' is out of range"}},
      {{"-d", "99999999999999999999", "-a"}, 2, {}, {"invalid int value"}},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.argv);
    const std::string label = testing::PrintToString(c.argv);
    EXPECT_FALSE(p.outcome.args.has_value()) << label;
    EXPECT_EQ(p.outcome.status, c.status) << label;
    for (const auto& s : c.out_has) EXPECT_NE(p.out.find(s), std::string::npos) << label << ": " << s << "\n" << p.out;
    for (const auto& s : c.out_lacks) EXPECT_EQ(p.out.find(s), std::string::npos) << label << ": " << s;
    for (const auto& s : c.err_has) EXPECT_NE(p.err.find(s), std::string::npos) << label << ": " << s << "\n" << p.err;
    if (c.status == 0) EXPECT_EQ(p.err, "") << label;
    if (c.status == 2) EXPECT_EQ(p.out, "") << label;
  }
}

}  // namespace
}  // namespace tavixsdk::relayon::cli
