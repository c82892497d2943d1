// A sensor host on one machine and its client on another: the stand-in
// sensor host runs in namespace A; in B the `relayon` command finds it at
// A's address and a remote camera reads its outputs across the link.

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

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
  const auto client = net().runIn(net().b(), TAVIX_NET_REMOTE_CLIENT, {"check", kSerial, net().a().address, "12"},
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

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The numbers of the "FRAME n" lines of `text`, in order.
std::vector<std::int64_t> framesIn(const std::string& text) {
  std::vector<std::int64_t> frames;
  for (const auto& line : linesStarting(text, "FRAME ")) frames.push_back(std::stoll(line.substr(6)));
  return frames;
}

TEST_F(SensorHostOverTheLink, CutLinkIsReportedOnceAndFramesFlowAgain) {
  auto client = net().start(net().b(), TAVIX_NET_REMOTE_CLIENT, {"stream", kSerial, net().a().address, "10"},
                            sideEnvironment(net().b()));
  ASSERT_TRUE(client->waitForOutput("FRAME ", 120s)) << client->out() << client->err();
  net().setLink(false);
  const std::string disconnected = std::string("In SDK: [Network] Camera ") + kSerial + " disconnected\n";
  ASSERT_TRUE(client->waitForOutput(disconnected, 60s)) << client->out() << client->err();
  // The outage goes on for a while after it was noticed, as a real one
  // does; both processes keep running.
  std::this_thread::sleep_for(3s);
  net().setLink(true);
  const auto exit = client->wait(180s);
  ASSERT_TRUE(exit) << client->out();
  EXPECT_EQ(exit->code, 0) << client->out() << client->err();
  const std::string out = client->out();

  // One notice each way, each with one call of the callback, in order;
  // requests during the outage found nothing (none of them hung: the
  // stream went on), and no payload came twice or out of order.
  const std::string connected = std::string("In SDK: [Network] Camera ") + kSerial + " connected\n";
  const auto down = out.find(disconnected);
  const auto up = out.find(connected);
  ASSERT_NE(up, std::string::npos) << out;
  EXPECT_LT(down, up);
  EXPECT_EQ(out.find(disconnected, down + 1), std::string::npos) << out;
  EXPECT_EQ(out.find(connected, up + 1), std::string::npos) << out;
  const auto noticed = linesStarting(out, "CALLBACK disconnected");
  ASSERT_EQ(noticed.size(), 1u) << out;
  std::cout << "[ record ] cut link: " << noticed[0] << '\n';  // for the record, not checked
  EXPECT_EQ(linesStarting(out, "CALLBACK connected").size(), 1u) << out;
  EXPECT_NE(out.find("NONE\n", down), std::string::npos) << out;
  EXPECT_TRUE(linesStarting(out, "OLD ").empty()) << out;
  EXPECT_TRUE(linesStarting(out, "REQUEST FAILED").empty()) << out;
  const std::vector<std::int64_t> before = framesIn(out.substr(0, down));
  const std::vector<std::int64_t> after = framesIn(out.substr(up));
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(after.size(), 10u) << out;
  // The first payload after the outage is one the host published after it
  // (more than 3 s of 30 Hz frames later), not the last one from before
  // nor one held back during it.
  EXPECT_GT(after.front(), before.back() + 10) << out;
  // The host ran through the outage (it ends on SIGTERM as a node
  // program does, status 0) and was sent the set once.
  host->signal(SIGTERM);
  const auto host_exit = host->wait(60s);
  ASSERT_TRUE(host_exit);
  EXPECT_EQ(host_exit->code, 0) << host->err();
  EXPECT_EQ(linesStarting(host->out(), "CALL reset_fetch_types ").size(), 1u) << host->out();
}

TEST_F(SensorHostOverTheLink, KilledHostIsNoticedAndItsSuccessorUsedAfterInit) {
  auto client = net().start(net().b(), TAVIX_NET_REMOTE_CLIENT,
                            {"stream", kSerial, net().a().address, "10", "--reinit"}, sideEnvironment(net().b()));
  ASSERT_TRUE(client->waitForOutput("FRAME ", 120s)) << client->out() << client->err();
  host->signal(SIGKILL);
  ASSERT_TRUE(host->wait(30s));
  const std::string disconnected = std::string("In SDK: [Network] Camera ") + kSerial + " disconnected\n";
  ASSERT_TRUE(client->waitForOutput(disconnected, 60s)) << client->out() << client->err();
  // A new host in the old one's place, on the same machine.
  auto successor = net().start(net().a(), TAVIX_RELAYON_PEER, {"sensor", kSerial, net().a().address},
                               sideEnvironment(net().a()));
  ASSERT_TRUE(successor->waitForOutput("READY")) << successor->out() << successor->err();
  const auto exit = client->wait(180s);
  ASSERT_TRUE(exit) << client->out();
  EXPECT_EQ(exit->code, 0) << client->out() << client->err();
  const std::string out = client->out();
  const auto reinit = out.rfind("REINIT\n");
  ASSERT_NE(reinit, std::string::npos) << out;
  EXPECT_LT(out.find(disconnected), out.find("REINIT\n"));
  const auto noticed = linesStarting(out, "CALLBACK disconnected");
  ASSERT_EQ(noticed.size(), 1u) << out;
  std::cout << "[ record ] killed host: " << noticed[0] << '\n';  // for the record, not checked
  EXPECT_EQ(linesStarting(out, "CALLBACK connected").size(), 1u) << out;
  EXPECT_TRUE(linesStarting(out, "OLD ").empty()) << out;
  // The successor's payloads after the last re-initialisation, numbered by
  // the successor from its start.
  const std::vector<std::int64_t> after = framesIn(out.substr(reinit));
  ASSERT_EQ(after.size(), 10u) << out;
  // The old host sent the size asked at construction; the successor, which
  // init asks for no size, its own default.
  EXPECT_LT(out.find("SIZE 233x411\n"), out.find(disconnected)) << out;
  EXPECT_NE(out.find("SIZE 640x480\n", reinit), std::string::npos) << out;
  // The successor was sent the whole set, and neither a size nor a
  // reference request: init sends neither.
  ASSERT_TRUE(successor->waitForOutput("DONE reset_fetch_types 1"));
  const auto sets = linesStarting(successor->out(), "CALL reset_fetch_types ");
  ASSERT_EQ(sets.size(), 1u) << successor->out();
  for (const char* type : {"Depth", "Marker2DFlip", "Marker3D"}) {
    EXPECT_NE(sets[0].find(type), std::string::npos) << sets[0];
  }
  EXPECT_EQ(successor->out().find("CALL reset_sensor"), std::string::npos) << successor->out();
  EXPECT_EQ(successor->out().find("CALL calibrate"), std::string::npos) << successor->out();
}

}  // namespace
}  // namespace tavixsdk::test
