#include "tavixsdk/relayon/ip_tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using Family = InterfaceAddress::Family;
using test::StdoutCapture;

InterfaceAddress link(std::string text) { return {Family::Link, std::move(text)}; }
InterfaceAddress ipv4(std::string text) { return {Family::IPv4, std::move(text)}; }
InterfaceAddress ipv6(std::string text) { return {Family::Other, std::move(text)}; }

// A platform answering from tables; `stats` may throw or change per call.
struct FakePlatform {
  InterfaceAddressTable addresses;
  std::function<InterfaceStatsTable()> stats;
  int stats_calls = 0;

  NetPlatform platform() {
    return NetPlatform{[this] { return addresses; },
                       [this] {
                         ++stats_calls;
                         return stats();
                       }};
  }
};

InterfaceStatsTable allUp(const InterfaceAddressTable& table) {
  InterfaceStatsTable stats;
  for (const auto& row : table) stats[row.first].isup = true;
  return stats;
}

// An up interface with a LAN address and a MAC: qualifies unless its name
// or something else rules it out.
std::pair<std::string, std::vector<InterfaceAddress>> lan(std::string name, std::string ip,
                                                          std::string mac) {
  return {std::move(name), {link(std::move(mac)), ipv4(std::move(ip))}};
}

TEST(NetInfos, FiltersInterfacesFromTables) {
  const struct {
    const char* what;
    InterfaceAddressTable table;
    std::vector<NetInfo> expected;  // before the loopback entry
  } cases[] = {
      {"nothing qualifies", {{"lo", {link("00:00:00:00:00:00"), ipv4("127.0.0.1")}}}, {}},
      {"names with docker or vEthernet anywhere, and lo itself",
       {lan("docker0", "172.17.0.1", "02:42:ac:11:00:01"),
        lan("br-docker", "172.18.0.1", "02:42:ac:11:00:02"),
        lan("mydockernet", "172.19.0.1", "02:42:ac:11:00:03"),
        lan("vEthernet (WSL)", "172.20.0.1", "02:42:ac:11:00:04"),
        lan("lo", "10.9.9.9", "02:42:ac:11:00:05"),
        lan("lo1", "10.1.1.1", "02:42:ac:11:00:06"),
        lan("Docker0", "10.2.2.2", "02:42:ac:11:00:07")},
       {{"lo1", "10.1.1.1", "0242ac110006"}, {"Docker0", "10.2.2.2", "0242ac110007"}}},
      {"the last IPv4 address is shown, any LAN one qualifies",
       {{"eth0", {link("aa:bb:cc:dd:ee:01"), ipv4("192.168.1.5"), ipv4("169.254.7.7")}},
        {"eth1", {link("aa:bb:cc:dd:ee:02"), ipv4("169.254.8.8"), ipv4("192.168.2.5")}}},
       {{"eth0", "169.254.7.7", "aabbccddee01"}, {"eth1", "192.168.2.5", "aabbccddee02"}}},
      {"loopback and link-local only, or IPv6 only",
       {{"eth0", {link("aa:bb:cc:dd:ee:01"), ipv4("127.0.1.1"), ipv4("169.254.1.1")}},
        {"eth1", {link("aa:bb:cc:dd:ee:02"), ipv6("fe80::1"), ipv6("2001:db8::2")}}},
       {}},
      {"no MAC, or all zeros, or empty",
       {{"tun0", {ipv4("10.8.0.2")}},
        {"eth0", {link("00:00:00:00:00:00"), ipv4("10.0.0.2")}},
        {"eth1", {link(""), ipv4("10.0.0.3")}}},
       {}},
      {"MACs with dashes and capitals; the last link address counts",
       {{"Ethernet 2", {link("AA-BB-CC-DD-EE-0F"), ipv4("10.0.0.2")}},
        {"eth1", {link("11:22:33:44:55:66"), ipv4("10.0.0.3"), link("66:55:44:33:22:11")}}},
       {{"Ethernet 2", "10.0.0.2", "aabbccddee0f"}, {"eth1", "10.0.0.3", "665544332211"}}},
      {"the platform's order, names beyond ASCII",
       {lan("wlan0", "10.0.0.9", "aa:00:00:00:00:09"), lan("网口1", "10.0.0.1", "aa:00:00:00:00:01"),
        lan("eth&\"0", "10.0.0.5", "aa:00:00:00:00:05")},
       {{"wlan0", "10.0.0.9", "aa0000000009"}, {"网口1", "10.0.0.1", "aa0000000001"},
        {"eth&\"0", "10.0.0.5", "aa0000000005"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake{c.table, [&] { return allUp(c.table); }};
    auto expected = c.expected;
    expected.push_back({"lo", "127.0.0.1", "000000000000"});
    StdoutCapture capture;
    EXPECT_EQ(get_net_infos(fake.platform()), expected);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(is_lan_connected(fake.platform()), !c.expected.empty());
  }
}

TEST(NetInfos, StatisticsDecideWhatIsUp) {
  const InterfaceAddressTable table{lan("eth0", "10.0.0.1", "aa:00:00:00:00:01"),
                                    lan("eth1", "10.0.0.2", "aa:00:00:00:00:02"),
                                    lan("eth2", "10.0.0.3", "aa:00:00:00:00:03")};
  // eth0 down, eth1 in no table (left out silently), eth2 only in the
  // second query's table.
  int call = 0;
  FakePlatform fake{table, [&] {
                      InterfaceStatsTable stats{{"eth0", {false}}};
                      if (call++ > 0) stats["eth2"] = {true};
                      return stats;
                    }};
  StdoutCapture capture;
  EXPECT_EQ(get_net_infos(fake.platform()),
            (std::vector<NetInfo>{{"eth2", "10.0.0.3", "aa0000000003"}, loopbackNetInfo()}));
  EXPECT_EQ(capture.text(), "");
  // One query for the table, one more for each interface it lacks.
  EXPECT_EQ(fake.stats_calls, 3);
}

TEST(NetInfos, FailingStatisticsWarnAndSkip) {
  const InterfaceAddressTable table{lan("eth0", "10.0.0.1", "aa:00:00:00:00:01"),
                                    lan("wlan0", "10.0.0.2", "aa:00:00:00:00:02")};
  FakePlatform fake{table, []() -> InterfaceStatsTable {
                      throw std::runtime_error("[Errno 16] Device or resource busy");
                    }};
  StdoutCapture capture;
  EXPECT_EQ(get_net_infos(fake.platform()), std::vector<NetInfo>{loopbackNetInfo()});
  EXPECT_EQ(capture.text(),
            "[WARN] net_if_stats() failed: [Errno 16] Device or resource busy\n"
            "[WARN] skip iface eth0 due to stat error: [Errno 16] Device or resource busy\n"
            "[WARN] skip iface wlan0 due to stat error: [Errno 16] Device or resource busy\n");

  // The address query is not guarded.
  NetPlatform broken{[]() -> InterfaceAddressTable { throw std::runtime_error("no table"); },
                     [] { return InterfaceStatsTable{}; }};
  EXPECT_THROW_MSG(get_net_infos(broken), std::runtime_error, "no table");
  EXPECT_FALSE(is_lan_connected(broken));
  EXPECT_THROW_MSG(get_mac_address("eth0", broken), std::runtime_error, "no table");
}

TEST(NetInfos, SelectsBySignatureOrEnvironment) {
  const std::vector<NetInfo> infos{{"eth0", "192.168.1.10", "aabbccdd0001"},
                                   {"eth10", "10.0.0.7", "aabbccdd4e2f"},
                                   loopbackNetInfo()};
  const struct {
    std::optional<std::string> signature;
    const char* expected;
  } cases[] = {
      {"eth10", "eth10"},
      {"  eth1\t", "eth10"},  // trimmed; only "eth10…" contains "eth1"
      {"   ", "eth0"},        // blanks only: the first entry
      {"4e2f", "eth10"},      // the end of a MAC
      {"0.7aabb", "eth10"},   // across the border of address and MAC
      {"no such", "eth0"},
      {"lo127", "lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature.value_or("<none>"));
    EXPECT_EQ(select_net_info(infos, c.signature).iface, c.expected);
  }
  {
    test::EnvGuard env("TAVIX_TEST_NIC", " 10.0.0.7 ");
    EXPECT_EQ(select_net_info(infos, std::nullopt, "TAVIX_TEST_NIC").iface, "eth10");
    // An explicit signature wins over the variable.
    EXPECT_EQ(select_net_info(infos, "eth0", "TAVIX_TEST_NIC").iface, "eth0");
  }
  {
    test::EnvGuard env("TAVIX_TEST_NIC", std::nullopt);
    EXPECT_EQ(select_net_info(infos, std::nullopt, "TAVIX_TEST_NIC").iface, "eth0");
  }
  EXPECT_THROW(select_net_info(infos), std::invalid_argument);
  EXPECT_THROW_MSG(select_net_info({}, "x"), std::out_of_range, "list index out of range");
  EXPECT_EQ(select_net_info({loopbackNetInfo()}, "eth0").iface, "lo");
}

TEST(NetInfos, MacAddressOfOneInterface) {
  FakePlatform fake{{{"lo", {link("00:00:00:00:00:00"), ipv4("127.0.0.1")}},
                     {"eth0", {ipv4("10.0.0.1"), link("AA-BB-CC-00-11-22"), link("ff:ff:ff:ff:ff:ff")}},
                     {"docker0", {link("02:42:00:00:00:01")}},
                     {"tun0", {ipv4("10.8.0.1")}}},
                    [] { return InterfaceStatsTable{}; }};  // nothing is up: no matter here
  const struct {
    const char* iface;
    const char* mac;
  } cases[] = {{"eth0", "aabbcc001122"},  // the first link address
               {"docker0", "024200000001"},
               {"lo", "000000000000"},
               {"tun0", "000000000000"},
               {"missing", "000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(get_mac_address(c.iface, fake.platform()), c.mac) << c.iface;
  EXPECT_EQ(fake.stats_calls, 0);
}

TEST(NetInfos, SameSubnetComparesText) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.168.1.10", "192.168.1.200", true},
      {"192.168.1.10", "192.168.2.10", false},
      {"192.168.1.10", "192.168.01.10", false},  // text, not numbers
      {"10.0", "10.0", true},
      {"10.0", "10.0.0", false},
      {"10.0.0", "10.0.0.5", true},
      {"", "", true},
      {"a.b.c.d", "a.b.c.e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_subnet(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(NetInfos, FreePortCanBeBoundAgain) {
  const int port = get_free_port();
  ASSERT_GE(port, 1);
  ASSERT_LE(port, 65535);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(NetInfos, ThisMachinesTables) {
  const auto table = NetPlatform::system().addresses();
  const auto lo = std::find_if(table.begin(), table.end(), [](const auto& row) { return row.first == "lo"; });
  ASSERT_NE(lo, table.end());
  bool has_127 = false;
  for (const auto& address : lo->second) has_127 |= address.address == "127.0.0.1";
  EXPECT_TRUE(has_127);
  const auto stats = NetPlatform::system().stats();
  ASSERT_TRUE(stats.contains("lo"));
  EXPECT_TRUE(stats.at("lo").isup);
  EXPECT_EQ(get_mac_address("lo"), "000000000000");
  const auto infos = get_net_infos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), loopbackNetInfo());
  for (std::size_t i = 0; i + 1 < infos.size(); ++i) EXPECT_NE(infos[i].iface, "lo");
}

}  // namespace
}  // namespace tavixsdk::relayon
