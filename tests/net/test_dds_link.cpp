// The pub/sub stack between two namespaces as between two machines: each
// side's kit programs run with the kit's own DDS set-up for that side (not
// the loopback override the test program itself runs under), which must
// choose the side's end of the link, and find the other side across it.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tavixsdk/relayon/dds_config.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/net/net_fixture.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

using namespace std::chrono_literals;

// The MAC of `iface` as `ip` shows it, in the kit's form (lower-case hex
// digits, no separators).
std::string macOf(const NetnsPair& net, const NetnsPair::End& end) {
  const std::string line = net.runIp({"-n", end.netns, "-br", "link", "show", "dev", end.iface});
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("([0-9a-f]{2}(:[0-9a-f]{2}){5})"))) return "?" + line;
  std::string mac = m[1];
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  return mac;
}

TEST_F(DdsOverTheLink, EachSideChoosesItsEndAndFindsTheOther) {
  for (const auto* end : {&net().a(), &net().b()}) {
    SCOPED_TRACE(end->netns);
    const auto r = net().runIn(*end, TAVIX_DDS_CHILD, {"--public-infos"}, kitDdsEnvironment(config(*end)));
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
    // The interface list: this side's end with its address and MAC, then
    // the fixed loopback entry; the other side's end is not here.
    EXPECT_EQ(r.out, "NET " + end->iface + " " + end->address + " " + macOf(net(), *end) +
                         "\nNET lo 127.0.0.1 000000000000\nURI=" + config(*end).string() + "\n");
    // The document names that end alone: not the loopback, not the other
    // side's end.
    const std::string doc = utils::readFileBytes(config(*end));
    EXPECT_EQ(doc, relayon::ddsInterfaceDocument({end->iface}));
    EXPECT_NE(doc.find("<NetworkInterface name=\"" + end->iface + "\"/>"), std::string::npos);
    EXPECT_EQ(doc.find("\"lo\""), std::string::npos);
    EXPECT_EQ(r.err.find("[WARNING]"), std::string::npos) << r.err;  // DDS took the document
  }
  // Discovery and calls across the link, with each side's document: a
  // service in A, callers on two threads in B.
  auto server = net().start(net().a(), TAVIX_RELAYON_PEER, {"serve", "0", "netns_server", "netns_add"},
                            sideEnvironment(net().a()));
  ASSERT_TRUE(server->waitForOutput("READY")) << server->out() << server->err();
  const auto calls = net().runIn(net().b(), TAVIX_RELAYON_PEER, {"call", "0", "netns_add", "2", "5"},
                                 sideEnvironment(net().b()), 120s);
  EXPECT_EQ(calls.exit.code, 0) << calls.out << calls.err;
  EXPECT_EQ(calls.out, "OK 10\n") << calls.err;
}

// Write batching as the wire shows it: a burst of small samples from a
// process's first batching publisher leaves in a few datagrams (Cyclone
// takes the batching setting into a writer only when it makes it), and a
// publisher that does not batch sends one datagram per sample. Counted in
// the sending side's own namespace, where nothing else runs.
TEST_F(DdsOverTheLink, BatchingPublisherPacksABurstIntoFewDatagrams) {
  prepareSide(net().a());
  prepareSide(net().b());
  const std::string topic = "netns_burst";
  auto echo = net().start(net().b(), TAVIX_RELAYON_PEER, {"echo", "0", topic, topic + "_back"},
                          sideEnvironment(net().b()));
  ASSERT_TRUE(echo->waitForOutput("READY")) << echo->out() << echo->err();
  constexpr long long kSamples = 2000;
  struct Case {
    bool batch;
    long long at_least, at_most;
  };
  // About three hundred of these samples fit in one of Cyclone's datagrams.
  for (const Case c : {Case{true, 1, kSamples / 10}, Case{false, kSamples, 2 * kSamples}}) {
    SCOPED_TRACE(c.batch ? "batching" : "not batching");
    const auto r = net().runIn(net().a(), TAVIX_RELAYON_PEER,
                               {"burst", "0", topic, std::to_string(kSamples), c.batch ? "1" : "0"},
                               sideEnvironment(net().a()));
    ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("DATAGRAMS (\\d+)"))) << r.out << r.err;
    const long long datagrams = std::stoll(m[1]);
    EXPECT_GE(datagrams, c.at_least);
    EXPECT_LE(datagrams, c.at_most);
  }
}

}  // namespace
}  // namespace tavixsdk::test
