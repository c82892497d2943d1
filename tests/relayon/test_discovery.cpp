// Listing the pub/sub network from its built-in topics: the records' text
// forms, a scan of nodes in another process, and the topic type lookup.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tavixsdk/relayon/cli/cli_utils.h"
#include "tavixsdk/relayon/cli/discovery.h"
#include "tavixsdk/relayon/cli/publisher_monitor.h"
#include "tavixsdk/relayon/cli/wildcard.h"
#include "tavixsdk/relayon/detail/dds.h"
#include "tavixsdk/relayon/detail/wire.h"
#include "tavixsdk/relayon/message.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/text.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::relayon::cli {
namespace {

using namespace std::chrono_literals;
using tavixsdk::test::Subprocess;
using test::DiscoveryProbe;
using test::uniqueName;

const char* kDiscoveryPeer = TAVIX_RELAYON_PEER;
const std::string kGreen = "\x1b[32m";
const std::string kEnd = "\x1b[0m";

// Builds the expected first line of a node. The name must be passed in already escaped, because
// the colour codes around it are raw escape bytes and must be the only ones in the text; the
// address stays uncoloured.
std::string heading(const std::string& shown_name, const std::string& address) {
  return kGreen + "Node: " + shown_name + kEnd + " (" + address + ")";
}

// ---- Text forms -----------------------------------------------------------

TEST(DiscoveryText, NodeForms) {
  // The constructor takes name, domain, address, topics, services and clients. Code point order
  // puts Zeta (0x5A) before a (0x61) and zeta (0x7A), with é last. A service with one empty action
  // and a service with no actions both print as [], so the text alone cannot tell them apart.
  struct Case {
    const char* what;
    RelayonNode node;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"heading alone; domain and clients never shown",
       RelayonNode("cam", 7, "udp/127.0.0.1:7410", {}, {}, {"svc", "other"}),
       heading("cam", "udp/127.0.0.1:7410")},
      {"topics sorted by code point, types hidden",
       RelayonNode("n", 0, "Unknown", {{"zeta", "T1"}, {"Zeta", "T2"}, {"é/x", "T3"}, {"a", "T4"}}),
       heading("n", "Unknown") + "\n  Topics:\n    - Zeta\n    - a\n    - zeta\n    - é/x"},
      {"services: actions, None, the empty action and no action",
       RelayonNode("n", 0, "", {{"t", "T"}},
                   {{"svc", {"pid", "add"}}, {"idle", {"None"}}, {"blank", {""}}, {"none", {}}}),
       heading("n", "") +
           "\n  Topics:\n    - t\n  Services:\n    - blank: []\n    - idle: [None]\n"
           "    - none: []\n    - svc: [add, pid]"},
      {"peer text cannot drive the terminal",
       RelayonNode("a\tb\x1b[31m\u0085'\\", 0, "x\ny", {{"t\r", "T"}}, {{"s\x7f", {"a\x01"}}}),
       heading("a\\tb\\x1b[31m\\x85'\\", "x\\ny") +
           "\n  Topics:\n    - t\\r\n  Services:\n    - s\\x7f: [a\\x01]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.str(), c.text) << c.what;
}

// Filling one node must leave another, built with the same defaults, empty.
TEST(DiscoveryText, ContainersAreNotShared) {
  RelayonNode a("a", 0, "Unknown");
  RelayonNode b("b", 0, "Unknown");
  a.topics["t"] = "T";
  a.services["s"].insert("x");
  a.clients.insert("c");
  EXPECT_TRUE(b.topics.empty());
  EXPECT_TRUE(b.services.empty());
  EXPECT_TRUE(b.clients.empty());
  EXPECT_TRUE(DiscoveryResult{}.nodes.empty());
}

// Nodes are sorted by name and numbered after the sort. The two named b keep their order of
// discovery, first then second, which needs a stable sort. A blank line parts the entries, and the
// text ends in a single newline.
TEST(DiscoveryText, ResultSortedStableAndNumbered) {
  EXPECT_EQ(DiscoveryResult{}.str(), "未发现任何节点");
  DiscoveryResult result;
  result.nodes = {RelayonNode("传感器", 0, "A"), RelayonNode("b", 0, "first"),
                  RelayonNode("B", 0, "C", {{"t", "T"}}), RelayonNode("b", 0, "second")};
  EXPECT_EQ(result.str(), "1. " + heading("B", "C") + "\n  Topics:\n    - t\n\n" +
                              "2. " + heading("b", "first") + "\n\n" +
                              "3. " + heading("b", "second") + "\n\n" +
                              "4. " + heading("传感器", "A") + "\n");
  // The record itself keeps the order of discovery.
  EXPECT_EQ(result.nodes.front().name, "传感器");
}

// The escaping and the replacement decoding agree with CPython.
TEST(DiscoveryText, EscapingAndDecodingMatchPython) {
  // The last text holds a NUL, so its length is given; a plain literal would stop at "nul". None
  // of the texts has a quote or a backslash: repr would treat those specially, while the escaping
  // under test leaves a backslash single.
  const std::vector<std::string> texts = {
      "plain", "tab\there", "\x1b[2J", "\u0085\u200b\u2028", "中文 ü", "\U0001F600\U000E0001",
      "\x7f\x01", std::string("nul\0x", 5)};
  std::string hex;
  // Sent as hex because a NUL cannot pass through a command-line argument, and split() would break
  // a text at its spaces or tabs.
  for (const auto& t : texts) hex += test::toHex(t) + " ";
  // repr adds a quote at each end, and the slice [1:-1] takes them off again.
  const std::string expected = tavixsdk::test::runPython(
      "import sys\n"
      "for h in sys.argv[1].split():\n"
      "    print(repr(bytes.fromhex(h).decode())[1:-1])\n",
      {hex});
  std::string got;
  for (const auto& t : texts) got += utils::escapeNonPrintable(t) + "\n";
  EXPECT_EQ(got, expected);

  // Stray bytes, cut-off sequences, a surrogate and an overlong form. Decoders differ in how many
  // replacement characters they give: CPython makes one of the cut-off f0 9f 98 but three of the
  // surrogate ed a0 80.
  const std::vector<std::string> raw = {
      "add|pid", "\xff|ok", "a\xe4\xb8|b", "\xed\xa0\x80", "\xf0\x9f\x98", "\xc0\xaf", "中|\x80\x80",
      ""};
  hex.clear();
  // An empty text would vanish in split() and shift the output by a line, so it travels as "-",
  // which is never valid hex.
  for (const auto& r : raw) hex += (r.empty() ? "-" : test::toHex(r)) + " ";
  const std::string decoded = tavixsdk::test::runPython(
      "import sys\n"
      "for h in sys.argv[1].split():\n"
      "    b = b'' if h == '-' else bytes.fromhex(h)\n"
      "    print(b.decode('utf-8', 'replace').encode('utf-8').hex())\n",
      {hex});
  std::string ours;
  for (const auto& r : raw) ours += test::toHex(utils::utf8Replace(r)) + "\n";
  EXPECT_EQ(ours, decoded);
}

// ---- Node scan by pattern -------------------------------------------------

TEST(Wildcard, AgreesWithPythonFnmatch) {
  // Every name is tried against every pattern. The single characters are there for the bracket
  // patterns, the empty name for "*" against "?", and the name with a newline for wildcards that
  // must cross it.
  const std::vector<std::string> names = {"master", "master_1", "masterx", "Master", "a", "b",
                                          "-", "]", "!", "[", "^", "\\", "é", "中", "ab", "a-",
                                          "", "master_相机", "x\ny"};
  const std::vector<std::string> patterns = {
      "master*", "master?", "*", "?", "[!a]", "[]a]", "[!]a]", "[a-c]", "[c-a]", "[a-]",
      "[!-a]", "[", "[a", "a[b", "[!]", "[]", "[a-c-e]", "[b-a-z]", "[!b-a]", "[a--]", "[--a]",
      "M*", "[^a]", "[\\]", "\\", "[é-中]", "*[!a-z]*", "x?y", "?*?", "**a"};
  std::string hex;
  for (const auto& p : patterns) hex += test::toHex(p) + " ";
  std::string name_hex;
  for (const auto& n : names) name_hex += (n.empty() ? "-" : test::toHex(n)) + " ";
  const std::string expected = tavixsdk::test::runPython(
      "import fnmatch, sys\n"
      "dec = lambda h: '' if h == '-' else bytes.fromhex(h).decode()\n"
      "names = [dec(h) for h in sys.argv[2].split()]\n"
      "for p in sys.argv[1].split():\n"
      "    print(''.join('1' if fnmatch.fnmatchcase(n, dec(p)) else '0' for n in names))\n",
      {hex, name_hex});
  // One row per pattern, one digit per name, in list order. For "master?" the digits of master_1
  // and masterx are 0 and 1: the first has two characters after the stem, the second has one.
  std::string got;
  for (const auto& p : patterns) {
    for (const auto& n : names) got += wildcardMatch(n, p) ? '1' : '0';
    got += '\n';
  }
  EXPECT_EQ(got, expected);
}

// ---- Scans ----------------------------------------------------------------

// A network in another process (relayon_peer graph), started once.
class DiscoveryScan : public tavixsdk::test::DdsTest {
 protected:
  // Runs once before the first test. It only records the outcome in ready_, which SetUp then
  // checks, and each wait is skipped once an earlier one has failed.
  static void SetUpTestSuite() {
    domain_ = tavixsdk::test::ddsTestDomain();
    // A fresh tag for each run keeps the expected names apart from anything else on the domain;
    // the filters and patterns below build on it.
    tag_ = uniqueName("disc");
    peer_ = new Subprocess(kDiscoveryPeer, {"graph", std::to_string(domain_), tag_});
    ready_ = peer_->waitForOutput("READY");
    if (!ready_) return;
    // Everything the listing shows is known on the domain before a scan.
    DiscoveryProbe probe(domain_);
    // Waits for the actions in USER_DATA and not just for the topic, since the listing takes a
    // service's actions from there.
    ready_ = probe.waitForPublication(
                      tag_ + "_svc/response",
                      [](const test::EndpointInfo& e) { return e.user_data == "add|pid"; })
                 .has_value() &&
             probe.waitForPublication(tag_ + "_svc/request").has_value() &&
             probe.waitForPublication(tag_ + "/count").has_value() &&
             probe.waitForParticipant(tag_ + "_b\tell\x1b[31m");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no scan runs against a peer
  // that never came up.
  void SetUp() override {
    DdsTest::SetUp();
    ASSERT_TRUE(ready_) << (peer_ ? peer_->out() + peer_->err() : std::string());
  }

  // One scan of the suite's domain.
  static DiscoveryResult scan(const std::string& filter, double seconds = 3.0) {
    // A new LiveData for each scan, so no terminate flag or earlier result carries over.
    LiveData live;
    return discover_relayon_network(live, domain_, seconds, filter);
  }

  // Returns a pointer into r.nodes, or null when the name is absent. It is valid only while r
  // lives, so callers keep the result in a variable and don't pass a temporary.
  static const RelayonNode* find(const DiscoveryResult& r, const std::string& name) {
    for (const auto& n : r.nodes) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }

  // Static because GoogleTest makes a new fixture object for each test, while the peer and its
  // domain serve the whole suite.
  static inline int domain_ = 0;
  static inline std::string tag_;
  static inline Subprocess* peer_ = nullptr;
  static inline bool ready_ = false;
};

// The same scan is checked three ways: the copy left in live, the fields of each record, and the
// printed text.
TEST_F(DiscoveryScan, ListsNodesTopicsServicesAndClients) {
  LiveData live;
  const auto result = discover_relayon_network(live, domain_, 4.0, tag_);
  ASSERT_TRUE(live.delivered);
  ASSERT_TRUE(live.result.has_value());
  EXPECT_EQ(live.result->nodes, result.nodes);

  const std::string camera = tag_ + "_相机";
  const std::string caller = tag_ + "_caller";
  const std::string odd = tag_ + "_b\tell\x1b[31m";
  // Exactly three: the filter matches the tag, so an extra node would mean that a hidden one
  // slipped through.
  ASSERT_EQ(result.nodes.size(), 3u) << result.str();
  const auto* cam = find(result, camera);
  const auto* cal = find(result, caller);
  const auto* odd_node = find(result, odd);
  ASSERT_TRUE(cam && cal && odd_node) << result.str();

  // Another process announces "udp/127.0.0.1:<port>@<n>": shown without "@".
  const std::regex address(R"(udp/127\.0\.0\.1:\d+)");
  for (const auto* n : {cam, cal, odd_node}) {
    EXPECT_TRUE(std::regex_match(n->address, address)) << n->address;
    EXPECT_EQ(n->domain_id, domain_);
  }
  EXPECT_EQ(cam->topics, (std::map<std::string, std::string>{
                             {tag_ + "/image", "tavixsdk::relayon::message::BytesMessage"},
                             {tag_ + "/state", "tavixsdk::relayon::message::StringMessage"}}));
  // Response topics turn into services and are missing from topics above; "add|pid" has become a
  // set of two actions.
  EXPECT_EQ(cam->services, (std::map<std::string, std::set<std::string>>{
                               {tag_ + "_svc", {"add", "pid"}}, {tag_ + "_idle", {"None"}}}));
  EXPECT_TRUE(cam->clients.empty());
  EXPECT_EQ(cal->topics, (std::map<std::string, std::string>{
                             {tag_ + "/count", "tavixsdk::relayon::message::IntMessage"}}));
  EXPECT_TRUE(cal->services.empty());
  // The service a node calls is kept in the record only; the text compared below has no line for
  // it.
  EXPECT_EQ(cal->clients, std::set<std::string>{tag_ + "_svc"});
  EXPECT_TRUE(odd_node->topics.empty() && odd_node->services.empty() && odd_node->clients.empty());

  // After the shared prefix the names go on with b, c and 相, which gives this order by code point.
  EXPECT_EQ(result.str(),
            "1. " + heading(tag_ + "_b\\tell\\x1b[31m", odd_node->address) + "\n\n" +
                "2. " + heading(caller, cal->address) + "\n  Topics:\n    - " + tag_ +
                "/count\n\n" + "3. " + heading(camera, cam->address) + "\n  Topics:\n    - " +
                tag_ + "/image\n    - " + tag_ + "/state\n  Services:\n    - " + tag_ +
                "_idle: [None]\n    - " + tag_ + "_svc: [add, pid]\n");
}

// The filter is a case-sensitive part of the name: "_相" finds the camera, while the tag with
// "_CALLER" finds nothing. Asking for "temp_call" does not bring a hidden name back.
TEST_F(DiscoveryScan, HiddenNamesAndFilters) {
  // No filter: the peer's nodes are there, the hidden names never.
  const auto all = scan("");
  EXPECT_NE(find(all, tag_ + "_caller"), nullptr) << all.str();
  EXPECT_EQ(find(all, "temp_call_service_node"), nullptr);
  EXPECT_EQ(find(all, "/"), nullptr);
  for (const auto& n : all.nodes) EXPECT_EQ(n.topics.count(tag_ + "/hidden"), 0u) << n.name;

  struct Case {
    std::string filter;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"_相", {tag_ + "_相机"}},
      {tag_ + "_CALLER", {}},  // case matters
      {"caller", {tag_ + "_caller"}},
      {"temp_call", {}},
  };
  for (const auto& c : cases) {
    const auto r = scan(c.filter, 2.0);
    std::vector<std::string> names;
    for (const auto& n : r.nodes) names.push_back(n.name);
    // Compares the whole list, so an extra node fails the case just as a missing one does.
    EXPECT_EQ(names, c.names) << c.filter;
  }
}

TEST_F(DiscoveryScan, NoCycleWhenTimedOutOrTerminated) {
  for (const bool terminate : {false, true}) {
    LiveData live;
    live.terminate = terminate;
    // Two ways to get no cycle: a time limit of 0, or a limit of 5 seconds with terminate already
    // set.
    const auto r = discover_relayon_network(live, domain_, terminate ? 5.0 : 0.0, "");
    EXPECT_TRUE(r.nodes.empty());
    // Set even when nothing was scanned, so whoever watches live still gets a final, empty result.
    EXPECT_TRUE(live.delivered);
    ASSERT_TRUE(live.result.has_value());
    EXPECT_EQ(live.result->str(), "未发现任何节点");
  }
  // A scan stopped from another thread ends soon, with what it found.
  LiveData live;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    live.terminate = true;
  });
  // The limit is ten minutes, so it is the flag set after 300 ms that ends the call. What was
  // found by then depends on timing, so only the delivery is checked.
  discover_relayon_network(live, domain_, 600.0, "");
  // The thread holds live by reference, so it has to finish before live goes out of scope.
  stopper.join();
  EXPECT_TRUE(live.delivered);
}

// A negative domain is refused by exception, and the caller must not mistake it for a finished
// scan that found nothing.
TEST_F(DiscoveryScan, BadDomainLeavesNoResult) {
  LiveData live;
  EXPECT_THROW(discover_relayon_network(live, -1, 1.0, ""), std::invalid_argument);
  EXPECT_FALSE(live.delivered);
  EXPECT_FALSE(live.result.has_value());
}

// Writers made here with chosen USER_DATA: "localprocess" is this process's
// address; USER_DATA that is not UTF-8 is shown with replacement characters.
TEST_F(DiscoveryScan, ReplyTopicsUserDataAndLocalAddress) {
  const std::string name = uniqueName("本地");
  auto participant = relayon::detail::createParticipant(domain_, name);
  const auto& desc =
      relayon::detail::descriptorOf(message::MessageType::of<message::ServiceResponse>());
  // Holds the topics and writers open during the scan. It is declared after the participant, so it
  // is destroyed first.
  std::vector<relayon::detail::Entity> keep;
  struct Writer {
    std::string service;
    std::optional<std::string> user_data;
  };
  // USER_DATA is split at "|": the first value becomes "\xff" and "ok\xe4\xb8", and each bad part
  // then decodes to one replacement character.
  const std::vector<Writer> writers = {
      {"bad", std::string("\xff|ok\xe4\xb8")}, {"empty", std::string()}, {"pair", "a|b|a"}};
  for (const auto& w : writers) {
    keep.emplace_back(dds_create_topic(participant->get(), &desc, (w.service + "/response").c_str(),
                                       nullptr, nullptr),
                      "topic");
    dds_qos_t* qos = dds_create_qos();
    if (w.user_data) dds_qset_userdata(qos, w.user_data->data(), w.user_data->size());
    // back() is still the topic added just before. The writer is created while the arguments are
    // evaluated, before the vector grows, so the order of these two calls matters.
    keep.emplace_back(dds_create_writer(participant->get(), keep.back().get(), qos, nullptr),
                      "writer");
    // The writer keeps its own copy of the settings, so the caller frees this one in every round.
    dds_delete_qos(qos);
  }
  // A topic named "/request" alone adds the empty service name.
  keep.emplace_back(
      dds_create_topic(participant->get(), &desc, "/request", nullptr, nullptr), "topic");
  keep.emplace_back(dds_create_writer(participant->get(), keep.back().get(), nullptr, nullptr),
                    "writer");

  // Filtered by this participant's name, as the peer's nodes are on the same domain.
  const auto r = scan(name, 3.0);
  ASSERT_EQ(r.nodes.size(), 1u) << r.str();
  const auto& node = r.nodes[0];
  EXPECT_EQ(node.address, "localprocess");
  EXPECT_EQ(node.services.at("bad"), (std::set<std::string>{"\ufffd", "ok\ufffd"}));
  // Empty USER_DATA gives one empty action, not an empty set and not "None".
  EXPECT_EQ(node.services.at("empty"), std::set<std::string>{""});
  // The second "a" of "a|b|a" disappears, because actions are a set.
  EXPECT_EQ(node.services.at("pair"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(node.clients, std::set<std::string>{""});
}

// The lookup takes the full topic name, so a response topic that the listing turns into a service
// is found here under its own type. Without a match in time the answer is no value; only a
// negative domain throws.
TEST_F(DiscoveryScan, TopicTypeLookup) {
  struct Case {
    std::string topic;
    double timeout;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {tag_ + "/image", 5.0, "tavixsdk::relayon::message::BytesMessage"},
      {tag_ + "/count", 5.0, "tavixsdk::relayon::message::IntMessage"},
      {tag_ + "_svc/response", 5.0, "tavixsdk::relayon::message::ServiceResponse"},
      {tag_ + "/Image", 0.5, std::nullopt},  // case matters
      {tag_ + "/image", 0.0, std::nullopt},  // no pass at all
      {tag_ + "/image", -1.0, std::nullopt},
      {tag_ + "/nothing", 0.3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_topic_type(c.topic, c.timeout, domain_), c.type) << c.topic << " " << c.timeout;
  }
  EXPECT_THROW(get_topic_type("x", 1.0, -3), std::invalid_argument);
}

TEST_F(DiscoveryScan, NodeScanByPattern) {
  // Nodes of this process announce "localprocess" and are never listed.
  auto local = Node::create(tag_ + "_local", domain_, "ERROR");
  // Drops the addresses, so the names can be compared without regard to the order of discovery.
  const auto names = [](const NodeAddresses& nodes) {
    std::set<std::string> out;
    for (const auto& [name, address] : nodes) out.insert(name);
    return out;
  };
  const auto all = scan_node(tag_ + "_*", 3.0, domain_);
  EXPECT_EQ(names(all), (std::set<std::string>{tag_ + "_相机", tag_ + "_caller",
                                               tag_ + "_b\tell\x1b[31m"}))
      << nodeAddressesRepr(all);
  for (const auto& [name, address] : all) {
    // "udp/127.0.0.1:<port>@<n>" → "127.0.0.1:<port>".
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_EQ(address.find_first_not_of("0123456789", 10), std::string::npos) << address;
  }
  struct Case {
    std::string pattern;
    std::set<std::string> names;
  };
  // Here the pattern must cover the whole name: "_calle?" finds _caller, but "_caller?" wants one
  // more character and finds nothing. "[!c]" leaves out _caller and keeps the other two.
  const std::vector<Case> cases = {
      {tag_ + "_calle?", {tag_ + "_caller"}},
      {tag_ + "_caller?", {}},
      {tag_ + "_[!c]*", {tag_ + "_相机", tag_ + "_b\tell\x1b[31m"}},
      {tag_ + "_CALLER", {}},
      {"temp_call_service_node", {"temp_call_service_node"}},  // only the listing hides it
  };
  for (const auto& c : cases) EXPECT_EQ(names(scan_node(c.pattern, 2.0, domain_)), c.names) << c.pattern;
  // A limit of 0 makes no pass, so even "*" returns nothing.
  EXPECT_TRUE(scan_node("*", 0.0, domain_).empty());
  EXPECT_THROW(scan_node("*", 1.0, -1), std::invalid_argument);
}

TEST(DiscoveryText, NodeAddressesAsPythonDict) {
  EXPECT_EQ(nodeAddressesRepr({}), "{}");
  // The pairs keep the given order; sorting would put "it's" first. A text with a single quote is
  // put in double quotes, as repr does, and its tab is written as \t.
  EXPECT_EQ(nodeAddressesRepr({{"master_相机", "127.0.0.1:7410"}, {"it's\t", "x"}}),
            "{'master_相机': '127.0.0.1:7410', \"it's\\t\": 'x'}");
}

}  // namespace
}  // namespace tavixsdk::relayon::cli
