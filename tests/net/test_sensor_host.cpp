// A sensor host on one machine and its client on another: the stand-in
// sensor host runs in namespace A; in B the `relayon` command finds it at
// A's address and a remote camera reads its outputs across the link.

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tavixsdk/_version.h"
#include "tavixsdk/orvo/remote/remoteCalibration.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tests/net/net_fixture.h"
#include "tests/relayon/press_replay.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

using namespace std::chrono_literals;
using tavixInterface::OutputType;

// The console writes no colour codes into a pipe (the headings' green is
// for terminals: tests/utils/test_console.cpp).
const std::string kGreen = "";
const std::string kEnd = "";
constexpr const char* kSerial = "NETSENSOR7";
// relayon's scan window for the listings. Both of the host's nodes are up
// before it says READY, but a sanitized run on a loaded machine has seen
// the second node answer discovery later than 3 s; a scan lists only what
// answered within its window.
constexpr const char* kScanSeconds = "10";

class SensorHostOverTheLink : public DdsOverTheLink {
 protected:
  void SetUp() override {
    DdsOverTheLink::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(prepareSide(net().a()));
    ASSERT_NO_FATAL_FAILURE(prepareSide(net().b()));
    std::vector<std::string> args = {"sensor", kSerial, net().a().address};
    for (std::string& option : hostOptions()) args.push_back(std::move(option));
    host = net().start(net().a(), TAVIX_RELAYON_PEER, args, sideEnvironment(net().a()));
    // A replaying host opens its sensor first, engine and all.
    ASSERT_TRUE(host->waitForOutput("READY", 180s)) << host->out() << host->err();
  }

  // The host's options after its address.
  virtual std::vector<std::string> hostOptions() { return {}; }

  // The client's side, where a payload stays fresh for 10 s: a sanitized
  // host on a loaded machine may publish nothing for longer than the kit's
  // 2 s, and a starved host is no lost one. The outages here last until the
  // client noticed them, however long that takes.
  std::vector<std::pair<std::string, std::optional<std::string>>> clientEnvironment() {
    auto env = sideEnvironment(net().b());
    env.emplace_back("TAVIX_REMOTE_STALE_AFTER", "10");
    return env;
  }

  NetnsPair::Result relayonInB(const std::vector<std::string>& args) {
    return net().runIn(net().b(), TAVIX_RELAYON_PROGRAM, args, clientEnvironment(), 120s);
  }

  // Runs the client in B with `args`, takes the link down once its first
  // frame came, keeps it down until the client printed the disconnected
  // notice (and `also`, when given) and 3 s more, as a real outage goes on
  // after it was noticed, then up; the client's whole output once it ended
  // with status 0. Neither process is restarted.
  void streamThroughCut(const std::vector<std::string>& args, const std::string& also, std::string* out) {
    auto client = net().start(net().b(), TAVIX_NET_REMOTE_CLIENT, args, clientEnvironment());
    ASSERT_TRUE(client->waitForOutput("FRAME ", 120s)) << client->out() << client->err();
    net().setLink(false);
    ASSERT_TRUE(client->waitForOutput(notice(false), 60s)) << client->out() << client->err();
    if (!also.empty()) ASSERT_TRUE(client->waitForOutput(also, 60s)) << client->out() << client->err();
    std::this_thread::sleep_for(3s);
    net().setLink(true);
    const auto exit = client->wait(180s);
    ASSERT_TRUE(exit) << client->out();
    EXPECT_EQ(exit->code, 0) << client->out() << client->err();
    *out = client->out();
  }

  static std::string notice(bool connected) {
    return std::string("In SDK: [Network] Camera ") + kSerial + (connected ? " connected\n" : " disconnected\n");
  }

  // Where the one disconnected notice and the one connected notice after
  // it stand in `out`.
  static void findOneNoticeEachWay(const std::string& out, std::size_t* down, std::size_t* up) {
    *down = out.find(notice(false));
    *up = out.find(notice(true));
    ASSERT_NE(*down, std::string::npos) << out;
    ASSERT_NE(*up, std::string::npos) << out;
    ASSERT_LT(*down, *up) << out;
    EXPECT_EQ(out.find(notice(false), *down + 1), std::string::npos) << out;
    EXPECT_EQ(out.find(notice(true), *up + 1), std::string::npos) << out;
  }

  std::unique_ptr<Subprocess> host;
};

TEST_F(SensorHostOverTheLink, RelayonFindsTheHostAtItsAddress) {
  const std::string master = orvo::masterServiceName(net().a().address);
  ASSERT_EQ(master, "master_10_200_0_1");

  // The listing: the host's two nodes, each at A's address.
  const auto all = relayonInB({"-a", "-q", "-t", kScanSeconds});
  EXPECT_EQ(all.exit.code, 0) << all.out << all.err;
  for (const std::string& node : {std::string("host_sensor_") + kSerial, master}) {
    EXPECT_TRUE(std::regex_search(all.out, std::regex("\\d+\\. " + kGreen + "Node: " + node + kEnd +
                                                       " \\(udp/10\\.200\\.0\\.1:\\d+\\)\n")))
        << node << " in\n"
        << all.out;
  }
  EXPECT_NE(all.out.find("    - " + std::string(kSerial) + "\n"), std::string::npos) << all.out;  // data topic
  EXPECT_EQ(all.out.find("127.0.0.1"), std::string::npos) << all.out;

  // The host's system information, from its master across the link: the
  // kit's version and the one sensor it hosts, nothing else attached.
  const auto info = relayonInB({"-i", "-q", "-t", kScanSeconds});
  EXPECT_EQ(info.exit.code, 0) << info.out << info.err;
  const std::string rule = std::string(50, '=') + "\n";
  const std::string dash = " " + std::string(48, '-') + "\n";
  const std::string green = kGreen;
  const std::string end = kEnd;
  EXPECT_EQ(std::regex_replace(info.out, std::regex("udp/10\\.200\\.0\\.1:\\d+"), "udp/10.200.0.1:<port>"),
            rule + " 1. " + green + master + end + " (udp/10.200.0.1:<port>)\n" + dash + "  版本信息:\n" +
                "    - tavixsdk version: " + __version__ + "\n    - tavixgripper version: None\n" + dash +
                "  传感器列表:\n    - " + kSerial + ": Orvo\n" + dash + "  其它设备状态:\n    - 未检测到其它设备\n" +
                rule);
}

TEST_F(SensorHostOverTheLink, RemoteCameraReadsWhatTheHostPublishes) {
  const auto client = net().runIn(net().b(), TAVIX_NET_REMOTE_CLIENT, {"check", kSerial, net().a().address, "12"},
                                  clientEnvironment(), 180s);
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
  std::string out;
  ASSERT_NO_FATAL_FAILURE(streamThroughCut({"stream", kSerial, net().a().address, "10"}, "", &out));

  // One notice each way, each with one call of the callback, in order;
  // requests during the outage found nothing (none of them hung: the
  // stream went on), and no payload came twice or out of order.
  std::size_t down = 0;
  std::size_t up = 0;
  ASSERT_NO_FATAL_FAILURE(findOneNoticeEachWay(out, &down, &up));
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

// The host as on a robot: its own sensor replays the kit's press recording,
// and it keeps each map it sends, so the client can name the one it got.
class PressHostOverTheLink : public SensorHostOverTheLink {
 protected:
  std::vector<std::string> hostOptions() override {
    std::filesystem::create_directory(kept());
    return {"--replay", TAVIX_PRESS_DIR, "--keep", kept().string()};
  }

  std::filesystem::path kept() const { return dir.path() / "kept"; }
};

TEST_F(PressHostOverTheLink, RemoteSensorGivesTheHostsFramesAndItsOwnMarker3D) {
  // The client checks each payload: Depth and Marker2DFlip as the host
  // published them, Marker3D as the kit's FEM model makes it of those.
  const auto client =
      net().runIn(net().b(), TAVIX_NET_REMOTE_CLIENT, {"sensor", kSerial, net().a().address, "12", "--kept", kept().string()},
                  clientEnvironment(), 180s);
  EXPECT_EQ(client.exit.code, 0) << client.out << client.err;
  EXPECT_NE(client.out.find("OK 12\n"), std::string::npos) << client.out << client.err;
  const std::vector<std::int64_t> frames = framesIn(client.out);
  ASSERT_EQ(frames.size(), 12u) << client.out;
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]) << client.out;
  EXPECT_TRUE(linesStarting(client.out, "OLD ").empty()) << client.out;
  // The facade took the host's calibration across the link and asked the
  // host for the sensor's rectified size and a reference, then for the two
  // arrays it cannot make.
  EXPECT_NE(client.out.find("Remote sensor " + std::string(kSerial) + " initialized successfully."),
            std::string::npos)
      << client.out;
  const auto size = linesStarting(client.out, "SIZE ");
  ASSERT_EQ(size.size(), 1u) << client.out;
  ASSERT_TRUE(host->waitForOutput("DONE reset_fetch_types 1"));
  EXPECT_EQ(linesStarting(host->out(), "CALL reset_sensor "),
            std::vector<std::string>{"CALL reset_sensor " + std::regex_replace(size[0].substr(5), std::regex("x"), " ")})
      << host->out();
  EXPECT_EQ(linesStarting(host->out(), "CALL config").size(), 1u) << host->out();
  EXPECT_EQ(linesStarting(host->out(), "CALL calibrate").size(), 1u) << host->out();
  const auto sets = linesStarting(host->out(), "CALL reset_fetch_types ");
  ASSERT_EQ(sets.size(), 1u) << host->out();
  EXPECT_NE(sets[0].find("Depth"), std::string::npos) << sets[0];
  EXPECT_NE(sets[0].find("Marker2DFlip"), std::string::npos) << sets[0];
  EXPECT_EQ(sets[0].find("Marker3D"), std::string::npos) << sets[0];
  EXPECT_TRUE(linesStarting(host->out(), "PUBLISH FAILED").empty()) << host->out();

  // What the host sent is the recording as a sensor here replays it: the
  // same reference taken once, then one request per payload, up to the
  // last payload the client got.
  host->signal(SIGTERM);
  ASSERT_TRUE(host->wait(60s));
  auto local = press_replay::open(TAVIX_PRESS_DIR);
  local->resetReferenceImage();
  const OutputType request[] = {OutputType::Depth, OutputType::Marker2DFlip};
  cv::Mat previous_depth, previous_mine;
  int changes = 0;
  for (std::int64_t n = 1; n <= frames.back(); ++n) {
    const auto values = local->dagRunner().selectSensorInfoList(std::span<const OutputType>(request));
    const auto sent = press_replay::kept(kept(), n);
    ASSERT_TRUE(sent) << "payload " << n << " was not kept";
    // Each payload is the next frame, told apart by its depth wherever the
    // replay here changes from one frame to the next (at rest the depth is
    // all zeros, frame after frame): a payload sent twice or skipped shows
    // as a change where there is none, or none where there is one.
    const cv::Mat& depth = sent->at("Depth");
    const cv::Mat mine_depth = values.at(0).toMat().clone();
    if (!previous_depth.empty()) {
      const bool local_changed = !press_replay::sameBytes(mine_depth, previous_mine);
      EXPECT_EQ(!press_replay::sameBytes(depth, previous_depth), local_changed) << n;
      changes += local_changed ? 1 : 0;
    }
    previous_depth = depth;
    previous_mine = mine_depth;
    for (std::size_t i = 0; i < 2; ++i) {
      const cv::Mat mine = values.at(i).toMat();
      const cv::Mat& theirs = sent->at(std::string(tavixInterface::name(request[i])));
      ASSERT_EQ(mine.size, theirs.size) << n;
      ASSERT_EQ(mine.type(), theirs.type()) << n;
      EXPECT_TRUE(press_replay::sameBytes(mine, theirs))
          << tavixInterface::name(request[i]) << " of payload " << n << ": largest difference "
          << cv::norm(mine.reshape(1, 1), theirs.reshape(1, 1), cv::NORM_INF);
    }
  }
  // The payloads reach into the press, where every frame's depth differs.
  EXPECT_GT(changes, 0) << frames.back() << " payloads";
  local->release();
}

TEST_F(SensorHostOverTheLink, RemoteSensorRequestsFailDuringACutLink) {
  std::string out;
  ASSERT_NO_FATAL_FAILURE(streamThroughCut({"sensor", kSerial, net().a().address, "10", "--stream"},
                                           "REQUEST FAILED Remote data fetch failed\n", &out));

  // From the notice to the host's return every request failed with the
  // runner's error, none hung (the stream went on) and none was answered
  // with the old payload; the facade's network status followed the camera.
  std::size_t down = 0;
  std::size_t up = 0;
  ASSERT_NO_FATAL_FAILURE(findOneNoticeEachWay(out, &down, &up));
  const std::string outage = out.substr(down, up - down);
  EXPECT_TRUE(framesIn(outage).empty()) << outage;
  EXPECT_EQ(linesStarting(outage, "REQUEST FAILED "),
            std::vector<std::string>{"REQUEST FAILED Remote data fetch failed"})
      << outage;
  EXPECT_EQ(linesStarting(out, "STATUS "),
            (std::vector<std::string>{"STATUS disconnected", "STATUS connected"}))
      << out;
  EXPECT_TRUE(linesStarting(out, "OLD ").empty()) << out;
  const std::vector<std::int64_t> before = framesIn(out.substr(0, down));
  const std::vector<std::int64_t> after = framesIn(out.substr(up));
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(after.size(), 10u) << out;
  EXPECT_GT(after.front(), before.back() + 10) << out;
}

TEST_F(SensorHostOverTheLink, KilledHostIsNoticedAndItsSuccessorUsedAfterInit) {
  auto client = net().start(net().b(), TAVIX_NET_REMOTE_CLIENT,
                            {"stream", kSerial, net().a().address, "10", "--reinit"}, clientEnvironment());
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
