#include "tavixsdk/relayon/node.h"

#include <gtest/gtest.h>

#include "tavixsdk/utils/event.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using message::StringMessage;
using test::LogCapture;
using test::uniqueName;
using utils::Value;

class NodeTest : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
};

TEST_F(NodeTest, Smoke) {
  const std::string name = uniqueName("smoke");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  utils::Event got;
  std::string text;
  auto sub = node->create_subscriber<StringMessage>("chatter_" + name, [&](const StringMessage& m) {
    text = m.data;
    got.set();
  });
  auto pub = node->create_publisher<StringMessage>("chatter_" + name);
  for (int i = 0; i < 200 && !got.isSet(); ++i) {
    pub->publish(StringMessage("hello"));
    got.wait(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(got.isSet());
  EXPECT_EQ(text, "hello");
  auto server = node->create_service("svc_" + name);
  server->register_callback("add", [](const std::vector<Value>& a, const utils::ValueDict&) {
    return Value(a.at(0).asInt() + a.at(1).asInt());
  });
  auto client = node->create_client("svc_" + name, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  auto r = client->call("add", Value::tuple({1, 2}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->asInt(), 3);
  node->shutdown();
  for (const auto& l : log.lines()) std::cout << l << "\n";
}

}  // namespace
}  // namespace tavixsdk::relayon
