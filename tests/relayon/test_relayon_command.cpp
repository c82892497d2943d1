// The `relayon` program as a user runs it: started by absolute path with its
// output on pipes, against peer programs on the loopback network. Whole
// standard output is compared, with what varies from run to run (the
// progress bar, the clock, the peers' ports) masked.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::relayon {
namespace {

using namespace std::chrono_literals;
using tavixsdk::test::Subprocess;
using test::DiscoveryProbe;
using test::uniqueName;

const char* kRelayon = TAVIX_RELAYON_PROGRAM;
const char* kScanNode = TAVIX_RELAYON_SCAN_NODE;
// Plays the other side of the tests: "graph" for the listing, "host" for sensor hosts, "tool" for
// service calls and topics.
const char* kPeer = TAVIX_RELAYON_PEER;

// Domains no test program takes as its own (those are 1 to 230): nothing
// runs there unless a test puts it there.
constexpr int kEmptyDomain = 231;

// The console writes no colour codes into a pipe (the headings' green is
// for terminals: tests/utils/test_console.cpp).
const std::string kGreen = "";
const std::string kEnd = "";

// A status of -1 stands for a program that did not end in time.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Folds both ways of ending into one number, as a shell does: a normal exit gives its code, death
// by a signal gives 128 plus the signal, so SIGINT (2) becomes 130. After 120 s without an end the
// status stays -1, which no case expects, so a hanging program fails its comparison with the
// output so far.
Outcome finish(Subprocess& p) {
  const auto exit = p.wait(120s);
  if (!exit) return {-1, p.out(), p.err()};
  return {exit->signal != 0 ? 128 + exit->signal : exit->code, p.out(), p.err()};
}

// Blocks until the program has ended. Tests that want several runs to overlap create the
// Subprocess objects themselves and call finish() on each later.
Outcome relayon(std::vector<std::string> args) {
  Subprocess p(kRelayon, std::move(args));
  return finish(p);
}

// The line break is part of the rule, so the text that follows in an expected output starts on a
// new line.
std::string rule(char c, int n) { return std::string(static_cast<std::size_t>(n), c) + "\n"; }

// The progress heading and the bar as one marker; the ports of peers.
std::string masked(std::string text) {
  // Each redraw of the bar starts with a carriage return, and the number of redraws depends on
  // timing. The outer group takes them all up to the line break, so "\r[█░] 50%\r[██] 100%\n"
  // becomes "<bar>\n". The two cells are an alternation, not a bracket class, because each takes
  // several bytes in UTF-8 and std::regex matches single chars.
  text = std::regex_replace(text, std::regex("(\r\\[(█|░)+\\] \\d+%)+\n"), "<bar>\n");
  text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:\\d+"), "127.0.0.1:<port>");
  // With multiline, ^ matches at the start of every line, so each echoed message loses its clock
  // and not just the first line of the text.
  text = std::regex_replace(text, std::regex("^\\[\\d\\d:\\d\\d:\\d\\d\\] ", std::regex::multiline), "[<clock>] ");
  return text;
}

class RelayonCommand : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
};

// ---- Frame -----------------------------------------------------------------

TEST_F(RelayonCommand, HelpPagesAndUsageErrors) {
  // out_has is looked at only when status is 0; for a usage error standard output must be empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
  };
  // Without an action the program prints its help and succeeds, even if -q or -d is given. The
  // last three are refused: a service without -c, a fractional -t for topic, and -d after the
  // subcommand. The same -d is accepted ahead of the subcommand, as the service calls further down
  // show.
  const std::vector<Case> cases = {
      {{}, 0, "Relayon CLI - 简单的网络工具"},
      {{"-q"}, 0, "Relayon CLI - 简单的网络工具"},
      {{"-d", "3"}, 0, "Relayon CLI - 简单的网络工具"},
      {{"service", "--help"}, 0, "调用格式: action_name:=arg1,arg2"},
      {{"service", "-n", "x"}, 2, ""},
      {{"topic", "-e", "x", "-t", "2.5"}, 2, ""},
      {{"service", "-n", "x", "-c", "y", "-d", "3"}, 2, ""},
  };
  std::vector<std::unique_ptr<Subprocess>> runs;
  // All programs are started before the first is waited for, so they run side by side. Results are
  // then collected by index, which keeps each one with its case.
  for (const auto& c : cases) runs.push_back(std::make_unique<Subprocess>(kRelayon, c.args));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome r = finish(*runs[i]);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << r.out;
      // The scan heading must be absent: asking for help may not start a scan.
      EXPECT_EQ(r.out.find("扫描网络中"), std::string::npos) << label;
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(r.err.starts_with("Usage: relayon")) << label << r.err;
      EXPECT_NE(r.err.find("\nrelayon: error: "), std::string::npos) << label << r.err;
    }
  }
}

// ---- Node listing ------------------------------------------------------------

class RelayonListing : public RelayonCommand {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before the peer and the probe open anything on DDS.
    RelayonCommand::SetUp();
    tag = uniqueName("ls");
    peer = std::make_unique<Subprocess>(kPeer, std::vector<std::string>{"graph", std::to_string(domain), tag});
    ASSERT_TRUE(peer->waitForOutput("READY")) << peer->out() << peer->err();
    // Three separate things have to be discoverable before a scan starts: the service with its
    // actions, the caller's topic, and a node that has neither. The scans below last only a few
    // seconds, so anything still on its way would be missing from the listing and fail the
    // comparison.
    DiscoveryProbe probe(domain);
    ASSERT_TRUE(probe.waitForPublication(tag + "_svc/response", [](const test::EndpointInfo& e) {
                       return e.user_data == "add|pid";
                     }).has_value());
    ASSERT_TRUE(probe.waitForPublication(tag + "/count").has_value());
    // The name holds a real tab and a real escape character. listing() expects them written out as
    // \t and \x1b, so a node's name cannot steer the terminal.
    ASSERT_TRUE(probe.waitForParticipant(tag + "_b\tell\x1b[31m"));
  }

  // The expected text for the peer's three nodes, already masked, so it has to be compared with
  // masked() output. The nodes stand in byte order of their names: 'b', then 'c', then the first
  // UTF-8 byte of 相, which is above all ASCII. A node with no topics or services is a heading and
  // a blank line, and a service without actions shows [None].
  std::string listing() const {
    const auto heading = [](const std::string& name) {
      return kGreen + "Node: " + name + kEnd + " (udp/127.0.0.1:<port>)\n";
    };
    return rule('=', 80) + "Relayon 网络节点信息\n" + rule('=', 80) + "1. " +
           heading(tag + "_b\\tell\\x1b[31m") + "\n" + "2. " + heading(tag + "_caller") +
           "  Topics:\n    - " + tag + "/count\n\n" + "3. " + heading(tag + "_相机") +
           "  Topics:\n    - " + tag + "/image\n    - " + tag + "/state\n  Services:\n    - " + tag +
           "_idle: [None]\n    - " + tag + "_svc: [add, pid]\n\n";
  }

  std::string tag;
  std::unique_ptr<Subprocess> peer;
};

TEST_F(RelayonListing, ListsTheDomainWithAndWithoutProgress) {
  // The four scans overlap to save time. They give the options in different orders, and one spells
  // out --domain-id, so the result may not depend on either.
  Subprocess bar(kRelayon, {"-a", "-d", std::to_string(domain), "-t", "3", "-f", tag});
  Subprocess quiet(kRelayon, {"-a", "-q", "-f", tag, "--domain-id", std::to_string(domain)});
  // The heading shows whole seconds, so 1.5 appears as 2 below. The longer filter leaves one of
  // the three nodes, and the numbering starts again at 1.
  Subprocess other(kRelayon, {"-d", std::to_string(domain), "-a", "-t", "1.5", "-f", tag + "_相"});
  Subprocess none(kRelayon, {"-a", "-d", std::to_string(domain), "-t", "1", "-f", "nobody_here"});

  const Outcome r = finish(bar);
  EXPECT_EQ(r.status, 0) << r.err;
  // The masked text is compared, but the raw output is printed on failure, since masking could
  // hide the cause.
  EXPECT_EQ(masked(r.out), "扫描网络中... (预计 3 秒)\n<bar>\n" + listing()) << r.out;
  EXPECT_EQ(r.err, "");

  const Outcome q = finish(quiet);
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(masked(q.out), listing());

  const Outcome o = finish(other);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(masked(o.out), "扫描网络中... (预计 2 秒)\n<bar>\n" + rule('=', 80) +
                               "Relayon 网络节点信息\n" + rule('=', 80) + "1. " + kGreen + "Node: " +
                               tag + "_相机" + kEnd + " (udp/127.0.0.1:<port>)\n  Topics:\n    - " +
                               tag + "/image\n    - " + tag + "/state\n  Services:\n    - " + tag +
                               "_idle: [None]\n    - " + tag + "_svc: [add, pid]\n\n");

  // A filter that matches nothing is still a successful scan: status 0 and the "no nodes" line.
  const Outcome n = finish(none);
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(masked(n.out), "扫描网络中... (预计 1 秒)\n<bar>\n" + rule('=', 80) +
                               "Relayon 网络节点信息\n" + rule('=', 80) + "未发现任何节点\n");
}

TEST_F(RelayonCommand, ListingOfAnEmptyDomainAndAFailedScan) {
  Subprocess empty(kRelayon, {"-a", "-q", "-d", std::to_string(kEmptyDomain), "-t", "0.5"});
  // A domain DDS has no ports for: refused before any scan, the id named.
  Subprocess failed(kRelayon, {"-a", "-q", "-d", "-1", "-t", "0.5"});
  // An empty domain is a result, with status 0 and a listing. The refused id is a usage error,
  // with status 2, nothing on standard output and the reason on standard error.
  const Outcome e = finish(empty);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, rule('=', 80) + "Relayon 网络节点信息\n" + rule('=', 80) + "未发现任何节点\n");
  const Outcome f = finish(failed);
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("relayon: error: --domain-id: domain id '-1' is out of range"), std::string::npos)
      << f.err;
}

// ---- Sensor-host information ---------------------------------------------------

std::string hostBlock(int number, const std::string& name, const std::string& kind) {
  // The heading is common to every kind of host. The port is already masked, so the block fits
  // only masked() output.
  std::string text = " " + std::to_string(number) + ". " + kGreen + name + kEnd +
                     " (udp/127.0.0.1:<port>)\n";
  // A host that does not answer gets its heading and nothing more, not even the closing rule, so
  // the next heading follows directly.
  if (kind == "failing") return text;
  const std::string dash = " " + std::string(48, '-') + "\n";
  if (kind == "full") {
    // Sensor names are padded to ten characters, counted after escaping: 相机1 has 3 and gets 7
    // spaces, b\tad is written with 5 and gets 5. The 12 of left_gripper are neither padded nor
    // cut. /dev/video2 stands before /dev/video10, which plain text order would turn round.
    return text + dash + "  版本信息:\n    - tavixsdk version: 1.4.2\n" +
           "    - tavixgripper version: 0.9\\x1b[2J\n" + dash + "  传感器列表:\n" +
           "    - 相机1       : GL-00017\n" + "    - left_gripper: {'fps': 30, 'ok': True}\n" +
           "    - b\\tad     : 2.5\n" + dash + "  其它设备状态:\n    - /dev/video2\n" +
           "    - /dev/video10\n" + rule('=', 50);
  }
  // Any other kind is a host with nothing attached: the gripper version reads None, and both lists
  // carry a placeholder line instead of being left out.
  return text + dash + "  版本信息:\n    - tavixsdk version: 1.4.2\n" +
         "    - tavixgripper version: None\n" + dash + "  传感器列表:\n    - 未检测到传感器\n" + dash +
         "  其它设备状态:\n    - 未检测到其它设备\n" + rule('=', 50);
}

TEST_F(RelayonCommand, SensorHostsInTheOrderSeen) {
  // Three hosts; one fails to answer. The order is the scan's: read it from
  // the headings and build the whole text in that order.
  const std::map<std::string, std::string> kinds = {
      {"master_10_0_0_1", "failing"}, {"master_10_0_0_2", "full"}, {"master_10_0_0_3", "empty"}};
  Subprocess hosts(kPeer, {"host", std::to_string(domain), "10_0_0_1:failing", "10_0_0_2:full",
                           "10_0_0_3:empty"});
  ASSERT_TRUE(hosts.waitForOutput("READY")) << hosts.out() << hosts.err();
  DiscoveryProbe probe(domain);
  // Every host must be visible before the scan, which lasts 2 s; one found too late would make the
  // count of headings below fall short.
  for (const auto& [name, kind] : kinds) {
    ASSERT_TRUE(probe.waitForPublication(name + "/response", [](const test::EndpointInfo& e) {
                       return e.user_data == "system_info";
                     }).has_value());
  }
  const Outcome r = relayon({"-i", "-d", std::to_string(domain), "-t", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = masked(r.out);
  std::vector<std::string> order;
  // A named object and not a temporary, because the iterator keeps a pointer to the regex; out has
  // to outlive the loop for the same reason. Group 1 is the bare name, which is the key into
  // kinds.
  const std::regex heading(" \\d\\. (master_[0-9_]+) ");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), heading); it != std::sregex_iterator(); ++it) {
    order.push_back((*it)[1]);
  }
  // Stops here if a heading is missing or doubled. Otherwise the expected text would be built from
  // the wrong set of hosts and the failure would be harder to read.
  ASSERT_EQ(order.size(), 3u) << out;
  std::string expected = "扫描网络中... (预计 2 秒)\n<bar>\n" + rule('=', 50);
  for (std::size_t i = 0; i < order.size(); ++i) {
    expected += hostBlock(static_cast<int>(i) + 1, order[i], kinds.at(order[i]));
  }
  EXPECT_EQ(out, expected);
}

TEST_F(RelayonCommand, SensorHostEndings) {
  // No host at all.
  const Outcome none = relayon({"-i", "-q", "-d", std::to_string(kEmptyDomain), "-t", "0.5"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, rule('=', 50) + "未发现任何节点\n");

  // A reply that is no dict stops the listing with the frame's error line.
  Subprocess host(kPeer, {"host", std::to_string(domain), "10_9_9_9:text"});
  ASSERT_TRUE(host.waitForOutput("READY"));
  DiscoveryProbe probe(domain);
  ASSERT_TRUE(probe.waitForPublication("master_10_9_9_9/response").has_value());
  const Outcome bad = relayon({"-i", "-q", "-d", std::to_string(domain), "-t", "1"});
  // Status 1 marks a failure while running, against 2 for a usage error. The host's heading is
  // already out when the reply is examined, so the error line follows it.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(masked(bad.out), rule('=', 50) + " 1. " + kGreen + "master_10_9_9_9" + kEnd +
                                 " (udp/127.0.0.1:<port>)\n" +
                                 "错误: system_info 的响应不是字典, 而是 str\n");
}

// ---- Service call ----------------------------------------------------------------

TEST_F(RelayonCommand, ServiceCalls) {
  // The call always works on domain 0; the names are this test's own.
  const std::string tag = uniqueName("svc");
  const std::string service = tag + "_svc";
  Subprocess tool(kPeer, {"tool", "0", tag});
  ASSERT_TRUE(tool.waitForOutput("READY")) << tool.out() << tool.err();
  DiscoveryProbe probe(0);
  ASSERT_TRUE(probe.waitForPublication(service + "/response").has_value());

  // arguments is the parsed list the program prints before calling, outcome the line after the
  // rule. The action "args" sends its arguments back, so there both show the same values and cover
  // the way to the server and back.
  struct Case {
    std::vector<std::string> args;
    std::string action;
    std::string arguments;
    std::string outcome;
    int status;
  };
  // Each comma-separated piece gets its own type: 1 is an int, 2.5 a float, true a bool, and the
  // rest stay text, including -1, 1e3 and a 1 with a leading space. 007 becomes 7, and an integer
  // too big for 64 bits keeps all its digits. "args" has no arguments while "args:=" has one empty
  // string, and a second ":=" leaves the list empty.
  const std::vector<Case> cases = {
      {{"-c", "args:=1,2.5,true,abc"}, "args", "[1, 2.5, True, 'abc']",
       "响应:  [1, 2.5, True, 'abc']", 0},
      {{"-c", "args"}, "args", "[]", "响应:  []", 0},
      {{"-c", "args:="}, "args", "['']", "响应:  ['']", 0},
      {{"-c", "args:=1,,2"}, "args", "[1, '', 2]", "响应:  [1, '', 2]", 0},
      {{"-c", "args:=x:=y"}, "args", "[]", "响应:  []", 0},
      {{"-c", "args:=-1,1e3, 1,007,123456789012345678901234567890,It's"}, "args",
       "['-1', '1e3', ' 1', 7, 123456789012345678901234567890, \"It's\"]",
       "响应:  ['-1', '1e3', ' 1', 7, 123456789012345678901234567890, \"It's\"]", 0},
      {{"-c", "none"}, "none", "[]", "响应:  None", 0},
      {{"-c", "text"}, "text", "[]", "响应:  第一行\\n\\x1b[31mred", 0},
      {{"-c", "map"}, "map", "[]", "响应:  {'名字': [\"it's\", 1, 0.1], 'ok': True}", 0},
      {{"-c", "fail"}, "fail", "[]", "调用失败: 无响应", 1},
      {{"-c", ":=1"}, "", "[1]", "调用失败: 无响应", 1},
      {{"-d", "3", "-c", "none"}, "none", "[]", "响应:  None", 0},
  };
  std::vector<std::unique_ptr<Subprocess>> runs;
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // -d belongs to the main program, so it has to go before "service". Only the last two entries
    // of a case, -c and its value, are copied behind the service name, so each case must end with
    // that pair. The -d 3 case still reaches the tool on domain 0.
    if (c.args.front() == "-d") args = {"-d", "3"};
    args.insert(args.end(), {"service", "-n", service});
    args.insert(args.end(), c.args.end() - 2, c.args.end());
    runs.push_back(std::make_unique<Subprocess>(kRelayon, args));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome r = finish(*runs[i]);
    // The whole output is compared, so the lines before the rule must be right even when the call
    // fails. For ":=1" the action line ends after its label.
    EXPECT_EQ(r.out, "调用服务: " + service + "\n动作: " + c.action + "\n参数: " + c.arguments +
                         "\n" + rule('-', 40) + c.outcome + "\n")
        << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
  }
}

TEST_F(RelayonCommand, ServiceCallWithoutServerOrAction) {
  const std::string missing = uniqueName("nobody");
  // The short limit keeps the wait for a missing service to half a second. The result reads the
  // same as for an action that fails: no response, status 1.
  Subprocess absent(kRelayon, {"service", "-n", missing, "-c", "a", "-t", "0.5"});
  // An empty -c ends after the first line with its own message: no action or argument lines and no
  // rule. ":=1" in the test above also has an empty action but does go on to the call.
  Subprocess empty(kRelayon, {"service", "-n", missing, "-c", ""});
  const Outcome a = finish(absent);
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.out, "调用服务: " + missing + "\n动作: a\n参数: []\n" + rule('-', 40) +
                       "调用失败: 无响应\n");
  const Outcome e = finish(empty);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "调用服务: " + missing + "\n错误: 缺少动作名称 (调用格式: action_name:=arg1,arg2)\n");
}

// ---- Topic echo -------------------------------------------------------------------

TEST_F(RelayonCommand, EchoOfEachType) {
  const std::string tag = uniqueName("echo");
  Subprocess tool(kPeer, {"tool", std::to_string(domain), tag});
  ASSERT_TRUE(tool.waitForOutput("READY")) << tool.out() << tool.err();
  DiscoveryProbe probe(domain);
  ASSERT_TRUE(probe.waitForPublication(tag + "/pure").has_value());

  struct Case {
    std::string topic;
    std::string type;  // empty: not echoed
    std::string value;
    std::string ending;
    int status;
  };
  // The first five are types the echo can print, with control characters escaped and BytesMessage
  // shown as the value it carries. The last two fail for different reasons: "pure" has a type that
  // is found but not supported, while "nothing" has no type to find. Both end with status 1.
  const std::vector<Case> cases = {
      {"string", "StringMessage", "你好\\x1b[31m", "", 0},
      {"bytes", "BytesMessage", "{'x': 1, '名': [1.5, 'a']}", "", 0},
      {"int", "IntMessage", "-42", "", 0},
      {"float", "FloatMessage", "0.1", "", 0},
      {"bool", "BoolMessage", "True", "", 0},
      {"pure", "", "",
       "不支持的话题类型: tavixsdk::relayon::message::PureBytesMessage\n"
       "支持的类型: StringMessage, BytesMessage, IntMessage, FloatMessage, BoolMessage\n",
       1},
      {"nothing", "", "", "未能检测到话题类型，话题可能不存在或无发布者/订阅者\n", 1},
  };
  std::vector<std::unique_ptr<Subprocess>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::make_unique<Subprocess>(
        kRelayon, std::vector<std::string>{"-d", std::to_string(domain), "topic", "-e",
                                           tag + "/" + c.topic, "-t", "1"}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string topic = tag + "/" + c.topic;
    const Outcome r = finish(*runs[i]);
    EXPECT_EQ(r.status, c.status) << c.topic << r.out << r.err;
    // Printed before the topic's type is looked up, so it opens the output of the failing cases as
    // well.
    const std::string header = "监听话题: " + topic + "\n持续时间: 1 秒\n按 Ctrl+C 停止\n" + rule('=', 60);
    const std::string out = masked(r.out);
    if (c.type.empty()) {
      EXPECT_EQ(out, header + c.ending) << c.topic;
      continue;
    }
    // Message lines may come before the subscription line and after the
    // end line; each is whole.
    const std::string line = "[<clock>] [" + topic + "]: " + c.value + "\n";
    std::string rest = out;
    int lines = 0;
    // Cuts out one whole message line per round and counts it; each round shortens the text, so
    // the loop ends. What is left must equal the fixed lines exactly, so a message torn apart by
    // another line would stay behind and fail the comparison.
    for (std::size_t at; (at = rest.find(line)) != std::string::npos; ++lines) rest.erase(at, line.size());
    // How many messages arrive within the second depends on timing, so only the first is required.
    EXPECT_GE(lines, 1) << out;
    EXPECT_EQ(rest, header + "成功订阅话题 " + topic + " (类型: " + c.type + ")\n开始监听话题 " + topic +
                        "...\n\n\n监听结束 (1 秒)\n")
        << out;
    EXPECT_EQ(r.err, "") << c.topic;
  }
}

// ---- Ctrl+C ---------------------------------------------------------------------

TEST_F(RelayonCommand, CtrlCAsATerminalSendsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string marker;  // in the output before Ctrl+C
    std::string ending;
    int status;
  };
  const std::string missing = uniqueName("nobody");
  const std::string empty_domain = std::to_string(kEmptyDomain);
  // Interrupting a scan or an echo is a normal way to end it, with status 0, while an interrupted
  // call ends with 130. The scans and the echo are given 60 s so that they are still running when
  // the signal comes.
  const std::vector<Case> cases = {
      // The bar: the scan stops, the listing is still printed.
      {{"-a", "-d", empty_domain, "-t", "60"}, "%",
       "\n扫描被中断\n" + rule('=', 80) + "Relayon 网络节点信息\n" + rule('=', 80) +
           "未发现任何节点\n",
       0},
      {{"-i", "-d", empty_domain, "-t", "60"}, "%",
       "\n扫描被中断\n" + rule('=', 50) + "未发现任何节点\n", 0},
      // The type lookup of the echo.
      {{"-d", empty_domain, "topic", "-e", "x", "-t", "60"}, rule('=', 60), "\n监听被用户中断\n", 0},
      // A call waiting for its service: the operation is aborted.
      {{"service", "-n", missing, "-c", "a"}, rule('-', 40), "\n操作被用户中断\n", 130},
  };
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    Subprocess p(kRelayon, c.args, {}, true);
    // The marker shows that the program has reached the stage to be interrupted: a drawn bar, or
    // the rule printed before the wait. A signal sent earlier could hit it while it is still
    // starting.
    ASSERT_TRUE(p.waitForOutput(c.marker)) << label << p.out() << p.err();
    // Taken before the signal, so the check below can tell that output already written is kept and
    // the closing text comes after it.
    const std::string before = p.out();
    // A terminal sends Ctrl+C to the whole foreground process group, so the group is signalled
    // here and not the single process.
    p.signalGroup(SIGINT);
    const Outcome r = finish(p);
    // finish() gives 130 both for an exit code of 130 and for death by SIGINT; the closing text
    // checked below tells a handled interrupt from a plain kill.
    EXPECT_EQ(r.status, c.status) << label << r.out << r.err;
    ASSERT_TRUE(r.out.starts_with(before)) << label;
    EXPECT_TRUE(r.out.ends_with(c.ending)) << label << "\n" << r.out;
    EXPECT_EQ(r.err, "") << label;
  }
}

// ---- The node scan's own program --------------------------------------------------

TEST_F(RelayonCommand, ScanNodeProgramPrintsTheMasters) {
  // It scans domain 0 with its defaults ("master*", 1 s); names unique to
  // this test are looked for in what it prints.
  const std::string address = uniqueName("10_1_1_1");
  Subprocess host(kPeer, {"host", "0", address + ":full"});
  ASSERT_TRUE(host.waitForOutput("READY"));
  DiscoveryProbe probe(0);
  // The participant is enough to wait for, because the scan prints nodes and not their services.
  ASSERT_TRUE(probe.waitForParticipant("master_" + address));
  Subprocess scan(kScanNode, {});
  const Outcome r = finish(scan);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{") && r.out.ends_with("}\n")) << r.out;
  // Other masters may be on domain 0 at the same time, so the entry is searched for instead of
  // comparing the whole dict. The address enters the pattern unescaped and so must not contain
  // characters special to a regex.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("'master_" + address + "': '127\\.0\\.0\\.1:\\d+'")))
      << r.out;
}

}  // namespace
}  // namespace tavixsdk::relayon
