// The rig itself: two namespaces joined by a veth pair, each seeing only
// its loopback and its end of the link, named per test process, and gone
// afterwards on every path: the end of the test, a failure inside it, and
// the death of the test process by SIGKILL.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>

#include "tests/support/netns.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> namespaces(const NetnsPair& net) {
  std::vector<std::string> names;
  std::istringstream in(net.runIp({"netns", "list"}));
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class NetnsRig : public NetnsTest {};

TEST_F(NetnsRig, EachSideSeesItsLoopbackAndItsEndOfTheLink) {
  const std::string pid = std::to_string(::getpid());
  for (const auto* end : {&net().a(), &net().b()}) {
    SCOPED_TRACE(end->netns);
    EXPECT_TRUE(std::regex_match(end->netns, std::regex("tvx" + pid + "_[0-9]+[ab]")));
    EXPECT_LE(end->iface.size(), 15u);  // the kernel's limit for interface names
    std::vector<std::string> seen = net().interfaces(*end);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = {"lo", end->iface};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    // The address, the link up, and no route but the link's own subnet.
    const std::string addr = net().runIp({"-n", end->netns, "-4", "-o", "addr", "show", "dev", end->iface});
    EXPECT_NE(addr.find("inet " + end->address + "/24"), std::string::npos) << addr;
    EXPECT_EQ(net().runIp({"-n", end->netns, "-4", "route", "show"}),
              "10.200.0.0/24 dev " + end->iface + " proto kernel scope link src " + end->address + " \n");
    const std::string link = net().runIp({"-n", end->netns, "-br", "link", "show", "dev", end->iface});
    EXPECT_NE(link.find(" UP "), std::string::npos) << link;
  }
  // The link is in neither namespace but its own two: this machine's own
  // namespace has no such interface.
  const std::string root = net().runIp({"-br", "link", "show"});
  EXPECT_EQ(root.find(net().a().iface), std::string::npos) << root;
  EXPECT_EQ(root.find(net().b().iface), std::string::npos) << root;

  // A program runs inside by absolute path and sees what the namespace has.
  const auto inside = net().runIn(net().b(), net().ip(), {"-br", "-4", "addr", "show"});
  EXPECT_EQ(inside.exit.code, 0) << inside.err;
  EXPECT_NE(inside.out.find(net().b().address), std::string::npos) << inside.out;
  EXPECT_EQ(inside.out.find(net().a().address), std::string::npos) << inside.out;
  EXPECT_THROW(net().start(net().a(), "ip", {}), std::invalid_argument);

  // Down and up again.
  net().setLink(false);
  EXPECT_NE(net().runIp({"-n", net().a().netns, "-br", "link", "show", "dev", net().a().iface}).find(" DOWN "),
            std::string::npos);
  net().setLink(true);
  EXPECT_NE(net().runIp({"-n", net().a().netns, "-br", "link", "show", "dev", net().a().iface}).find(" UP "),
            std::string::npos);
}

TEST(NetnsRigLifetime, RemovedAtTheEndWhenATestFailsAndWhenItsProcessIsKilled) {
  std::string why;
  std::unique_ptr<NetnsPair> first = NetnsPair::create(&why);
  if (!first) GTEST_SKIP() << "no network namespaces here: " << why;
  const NetnsPair::End a = first->a();
  const NetnsPair::End b = first->b();

  // Two rigs of one process have names of their own.
  {
    auto second = NetnsPair::create(&why);
    ASSERT_TRUE(second) << why;
    EXPECT_NE(second->a().netns, a.netns);
    EXPECT_NE(second->b().netns, b.netns);
    EXPECT_TRUE(listed(namespaces(*first), second->a().netns));
  }
  // An exception leaving a test body: the rig goes with the unwinding.
  std::string thrown_a;
  try {
    auto third = NetnsPair::create(&why);
    thrown_a = third->a().netns;
    throw std::runtime_error("a failing step");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(listed(namespaces(*first), thrown_a));

  // A process left inside a namespace does not keep it: the rig kills it.
  auto stray = first->start(a, "/bin/sleep", {"600"});
  first.reset();
  // (the namespaces are gone now; ask a fresh rig's ip)
  auto probe = NetnsPair::create(&why);
  ASSERT_TRUE(probe) << why;
  EXPECT_FALSE(listed(namespaces(*probe), a.netns));
  EXPECT_FALSE(listed(namespaces(*probe), b.netns));
  const auto stray_exit = stray->wait(30s);
  ASSERT_TRUE(stray_exit);
  EXPECT_EQ(stray_exit->signal, SIGKILL);

  // A test process killed outright: its watcher removes what it made,
  // with what runs inside.
  Subprocess child(TAVIX_NETNS_CHILD, {});
  ASSERT_TRUE(child.waitForOutput("READY", 60s)) << child.out() << child.err();
  std::smatch names;
  const std::string out = child.out();
  ASSERT_TRUE(std::regex_search(out, names, std::regex("NETNS (\\S+) (\\S+)\n"))) << out;
  const std::string killed_a = names[1];
  const std::string killed_b = names[2];
  EXPECT_TRUE(listed(namespaces(*probe), killed_a));
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait(30s));
  // The watcher works on its own time: wait for it with a generous limit.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         (listed(namespaces(*probe), killed_a) || listed(namespaces(*probe), killed_b))) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(listed(namespaces(*probe), killed_a));
  EXPECT_FALSE(listed(namespaces(*probe), killed_b));
}

}  // namespace
}  // namespace tavixsdk::test
