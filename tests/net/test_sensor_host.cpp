// A sensor host on one machine and its client on another: the stand-in
// sensor host runs in namespace A; in B the `relayon` command finds it at
// A's address and a remote camera reads its outputs across the link.

#include <gtest/gtest.h>

#include <regex>

#include "tavixsdk/orvo/remote/remoteCalibration.h"
#include "tests/net/net_fixture.h"

namespace tavixsdk::test {
namespace {

using namespace std::chrono_literals;

// The colour codes around a name, as regular expressions.
const std::string kGreen = "\x1b\\[32m";
const std::string kEnd = "\x1b\\[0m";
constexpr const char* kSerial = "NETSENSOR7";

class SensorHostOverTheLink : public DdsOverTheLink {
 protected:
  void SetUp() override {
    DdsOverTheLink::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(prepareSide(net().a()));
    ASSERT_NO_FATAL_FAILURE(prepareSide(net().b()));
    host = net().start(net().a(), TAVIX_RELAYON_PEER, {"sensor", kSerial, net().a().address},
                       sideEnvironment(net().a()));
    ASSERT_TRUE(host->waitForOutput("READY")) << host->out() << host->err();
  }

  NetnsPair::Result relayonInB(const std::vector<std::string>& args) {
    return net().runIn(net().b(), TAVIX_RELAYON_PROGRAM, args, sideEnvironment(net().b()), 120s);
  }

  std::unique_ptr<Subprocess> host;
};

TEST_F(SensorHostOverTheLink, RelayonFindsTheHostAtItsAddress) {
  const std::string master = orvo::masterServiceName(net().a().address);
  ASSERT_EQ(master, "master_10_200_0_1");

  // The listing: the host's two nodes, each at A's address.
  const auto all = relayonInB({"-a", "-q", "-t", "3"});
  EXPECT_EQ(all.exit.code, 0) << all.out << all.err;
  for (const std::string& node : {std::string("host_sensor_") + kSerial, master}) {
    EXPECT_TRUE(std::regex_search(all.out, std::regex("\\d+\\. " + kGreen + "Node: " + node + kEnd +
                                                       " \\(udp/10\\.200\\.0\\.1:\\d+\\)\n")))
        << node << " in\n"
        << all.out;
  }
  EXPECT_NE(all.out.find("    - " + std::string(kSerial) + "\n"), std::string::npos) << all.out;  // data topic
  EXPECT_EQ(all.out.find("127.0.0.1"), std::string::npos) << all.out;

  // The host's system information, from its master.
  const auto info = relayonInB({"-i", "-q", "-t", "3"});
  EXPECT_EQ(info.exit.code, 0) << info.out << info.err;
  EXPECT_TRUE(std::regex_search(info.out, std::regex(" 1\\. " + kGreen + master + kEnd +
                                                      " \\(udp/10\\.200\\.0\\.1:\\d+\\)\n")))
      << info.out;
}

TEST_F(SensorHostOverTheLink, RemoteCameraReadsWhatTheHostPublishes) {
  const auto client = net().runIn(net().b(), TAVIX_NET_REMOTE_CLIENT, {kSerial, net().a().address, "12"},
                                  sideEnvironment(net().b()), 180s);
  EXPECT_EQ(client.exit.code, 0) << client.out << client.err;
  EXPECT_NE(client.out.find("OK 12\n"), std::string::npos) << client.out << client.err;
  // Numbers only grow: no payload twice, none older than one seen.
  std::int64_t last = 0;
  int frames = 0;
  const std::regex line("FRAME (\\d+)\n");
  for (auto it = std::sregex_iterator(client.out.begin(), client.out.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::int64_t n = std::stoll((*it)[1]);
    EXPECT_GT(n, last);
    last = n;
    ++frames;
  }
  EXPECT_EQ(frames, 12);
  // The host heard the camera's requests across the link.
  EXPECT_TRUE(host->waitForOutput("DONE reset_fetch_types 1"));
  EXPECT_NE(host->out().find("CALL reset_sensor 233 411\n"), std::string::npos) << host->out();
  EXPECT_NE(host->out().find("CALL calibrate\n"), std::string::npos) << host->out();
}

}  // namespace
}  // namespace tavixsdk::test
