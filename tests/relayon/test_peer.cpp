// Nodes in two processes on the loopback network, and the loopback
// override as a separate program sees it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/event.h"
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
using utils::Value;

// Its first argument picks the role the peer program plays: serve, call, publish or participant.
const char* kServicePeer = TAVIX_RELAYON_PEER;

class PeerTest : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
};

TEST_F(PeerTest, ServicesAndDiscoveryAcrossProcesses) {
  const std::string host = uniqueName("传感器");
  const std::string service = uniqueName("remote");
  Subprocess server(kServicePeer, {"serve", std::to_string(domain), host, service});
  ASSERT_TRUE(server.waitForOutput("READY")) << server.out() << server.err();

  DiscoveryProbe probe(domain);
  // READY only says that the server has finished its own setup. Discovery runs in the background,
  // so the probe waits for the participant and then for the response writer, whose user data lists
  // the actions joined by '|'.
  EXPECT_TRUE(probe.waitForParticipant(host));
  const auto advertised = probe.waitForPublication(
      service + "/response", [](const test::EndpointInfo& e) { return e.user_data == "add|pid"; });
  EXPECT_TRUE(advertised.has_value());

  // Two more processes and four threads here call at once.
  Subprocess caller_a(kServicePeer, {"call", std::to_string(domain), service, "3", "10"});
  // The numbers 3 and 10 correspond to the 30 calls each caller must report as "OK 30" below.
  Subprocess caller_b(kServicePeer, {"call", std::to_string(domain), service, "3", "10"});
  auto node = Node::create(uniqueName("local"), domain, "ERROR");
  auto client = node->create_client(service, 20.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto r = client->action("add")(Value::tuple({t, i}), {}, 20.0);
        // A missing reply counts as wrong instead of being dereferenced. With t = 3 and i = 9 the
        // sum must be 12; four threads of ten calls make the 40 expected below.
        if (r && r->asInt() == t + i) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 40);
  // The pid in the reply shows that the call ran in the server's process and not in this one.
  EXPECT_TRUE(identical(*client->call("pid"), Value(static_cast<std::int64_t>(server.pid()))));
  for (auto* caller : {&caller_a, &caller_b}) {
    const auto exit = caller->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0) << caller->out() << caller->err();
    EXPECT_EQ(caller->out(), "OK 30\n") << caller->err();
  }

  // The context shuts the node down on SIGTERM.
  server.signal(SIGTERM);
  // Waiting first means the output is complete before the closing line is searched for. Exit code
  // 0 shows an orderly end, not death by the signal.
  const auto exit = server.wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(server.out().find("正在关闭节点 '" + host + "'"), std::string::npos) << server.out();
  // Its service is gone with it.
  EXPECT_FALSE(node->service_is_ready(service));
}

TEST_F(PeerTest, FramesFromAnotherProcess) {
  const std::string topic = uniqueName("frames");
  Subprocess publisher(kServicePeer, {"publish", std::to_string(domain), uniqueName("pub"), topic});
  ASSERT_TRUE(publisher.waitForOutput("READY")) << publisher.err();
  auto node = Node::create(uniqueName("sub"), domain, "ERROR");
  utils::Event got;
  Value data;
  node->create_subscriber<message::BytesMessage>(topic, [&](const message::BytesMessage& m) {
    // Only the first frame is kept. data is filled before the event is set, and the early return
    // keeps later frames from overwriting it while the test thread compares it.
    if (got.isSet()) return;
    data = m.get_data();
    got.set();
  });
  ASSERT_TRUE(got.wait(30s));
  utils::NDArray image(utils::DType::UInt8, {37, 61, 3});
  // The peer must build the same pattern: 37 * 61 * 3 = 6771 bytes, wrapping to 0 at index 251 and
  // ending in 6770 % 251 = 244. A row has 183 bytes, so neighbouring rows differ and a shifted or
  // cut image shows up.
  for (std::size_t i = 0; i < image.size(); ++i) image.data()[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_TRUE(identical(data.at("image"), Value(image)));
  EXPECT_EQ(data.at("host"), Value("传感器"));
  publisher.signal(SIGTERM);
  EXPECT_TRUE(publisher.wait().has_value());
}

// The kit's participants honour the loopback override whatever
// CYCLONEDDS_URI says: here it names a card that does not exist, which
// Cyclone refuses unless the override is in force.
TEST_F(PeerTest, LoopbackOverrideWinsOverTheEnvironment) {
  tavixsdk::test::TempDir dir;
  const auto bogus = dir.write(
      "bogus.xml",
      "<CycloneDDS><Domain id=\"any\"><General><Interfaces>"
      "<NetworkInterface name=\"tavix-none0\"/></Interfaces></General></Domain></CycloneDDS>");
  const struct {
    const char* mode;
    const char* expect_prefix;
  } cases[] = {
      {"loopback", "OK"},
      {"auto", "ERROR [DDS_RETCODE_ERROR] Occurred when creating the domain participant"},
      {"", "ERROR [DDS_RETCODE_ERROR] Occurred when creating the domain participant"},
      {"bogus", "ERROR Unknown dds_interfaces setting 'bogus': use auto or loopback"},
  };
  for (const auto& c : cases) {
    // Each setting gets a fresh process with both variables in its environment, so this process
    // keeps its own DDS setup.
    Subprocess child(kServicePeer, {"participant", std::to_string(domain)},
                     {{"CYCLONEDDS_URI", bogus.string()}, {"TAVIX_DDS_INTERFACES", c.mode}});
    const auto exit = child.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(child.out().starts_with(c.expect_prefix)) << c.mode << ": " << child.out();
  }
}

}  // namespace
}  // namespace tavixsdk::relayon
