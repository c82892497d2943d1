// Services: the server loop, the clients and their shared response thread,
// the node's service operations and the one-shot call, on loopback.

#include <dds/dds.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tavixsdk/relayon/node.h"
#include "tavixsdk/relayon/remote_node.h"
#include "tavixsdk/utils/event.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/pickle.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using namespace std::chrono_literals;
using message::ServiceRequest;
using message::ServiceResponse;
using test::DiscoveryProbe;
using test::LogCapture;
using test::RawPeer;
using test::uniqueName;
using utils::Value;
using utils::ValueDict;
using Args = std::vector<Value>;

class ServiceTest : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
};

Value add(const Args& args, const ValueDict&) {
  return Value(args.at(0).asInt() + args.at(1).asInt());
}

// The names of this process's threads, as the OS keeps them.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// Whether no thread of this process is named `name` within `limit`. A
// stopped response thread has ended when its client goes, but the OS lists a
// detached thread a little longer, until it has unwound: on a loaded
// machine an earlier case's thread can still be listed when the next starts.
bool noThreadNamedWithin(const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (threadNames().count(name) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(ServiceTest, ServerRegistersItsPrivateActionsAndAdvertisesPublicOnes) {
  const std::string name = uniqueName("server");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO 节点 '" + name + "' 已创建在域 " + std::to_string(domain),
                             "INFO 注册服务动作: " + service + "/echo",
                             "INFO 注册服务动作: " + service + "/get_actions",
                             "INFO 服务 '" + service + "' 线程已启动",
                             "INFO 创建服务: " + service,
                         }));
  DiscoveryProbe probe(domain);
  // Both endpoints announce the same list; a peer reads it from the
  // response writer.
  const auto advertised = [&](const std::string& list) {
    const auto has = [&](const test::EndpointInfo& e) { return e.user_data == list; };
    return probe.waitForPublication(service + "/response", has).has_value() &&
           probe.waitForSubscription(service + "/request", has).has_value();
  };
  EXPECT_TRUE(advertised("None"));
  EXPECT_TRUE(identical(server->_get_actions(), Value::set()));

  server->register_callback("add", add);
  EXPECT_TRUE(advertised("add"));
  server->register_callback("mul", [](const Args& a, const ValueDict&) {
    return Value(a.at(0).asInt() * a.at(1).asInt());
  });
  EXPECT_TRUE(advertised("add|mul"));
  server->register_callback("add", add);  // replaced: same list, a second line
  EXPECT_TRUE(advertised("add|mul"));
  EXPECT_EQ(log.count("INFO 注册服务动作: " + service + "/add"), 2);
  server->register_callback("a|b", add);
  EXPECT_TRUE(advertised("add|mul|a|b"));
  EXPECT_TRUE(identical(server->_get_actions(), Value::set({"add", "mul", "a|b"})));
  // Made private: gone from get_actions at once, still advertised until the
  // next public registration.
  server->register_callback("mul", add, true);
  EXPECT_TRUE(identical(server->_get_actions(), Value::set({"add", "a|b"})));
  server->register_callback("div", add);
  EXPECT_TRUE(advertised("add|a|b|div"));

  server->start();
  EXPECT_EQ(log.count("WARNING Server thread already running."), 1);
  server->destroy();
  EXPECT_THROW_MSG(server->register_callback("late", add), std::runtime_error,
                   "ServiceServer 已被销毁");
}

TEST_F(ServiceTest, PrivateActionsAnswerEveryClient) {
  auto node = Node::create(uniqueName("echo"), domain, "ERROR");
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  auto client = node->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(identical(*client->call("echo", Value::tuple({1, "a"}), ValueDict{{"k", 2}}),
                        Value::tuple({Value::tuple({1, "a"}), Value::dict({{"k", 2}})})));
  EXPECT_TRUE(identical(*client->call("echo"),
                        Value::tuple({Value::tuple(), Value::dict()})));
  EXPECT_TRUE(identical(*client->call("get_actions", Value::tuple({1})), Value::set()));
  server->register_callback("add", add);
  server->register_callback("mul", add);
  EXPECT_TRUE(identical(*client->call("get_actions"), Value::set({"add", "mul"})));
  EXPECT_TRUE(client->is_connected());
}

TEST_F(ServiceTest, UnknownAndFailingActionsAreAnsweredAndLogged) {
  const std::string server_name = uniqueName("srv"), client_name = uniqueName("cli");
  LogCapture server_log(server_name), client_log(client_name);
  auto server_node = Node::create(server_name, domain, "DEBUG");
  auto client_node = Node::create(client_name, domain);
  const std::string service = uniqueName("svc");
  auto server = server_node->create_service(service);
  server->register_callback("boom", [](const Args&, const ValueDict&) -> Value {
    throw std::runtime_error("坏了");
  });
  server->register_callback("none", [](const Args&, const ValueDict&) { return Value(); });
  server->register_callback("odd", [](const Args&, const ValueDict&) -> Value { throw 7; });
  auto client = client_node->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  server_log.clear();

  EXPECT_FALSE(client->call("nope").has_value());
  EXPECT_EQ(client_log.count("ERROR 服务调用失败: No action: nope"), 1);
  EXPECT_EQ(server_log.count("WARNING 未知的服务动作: " + service + "/nope"), 1);
  EXPECT_EQ(server_log.countPrefix("DEBUG 处理服务请求: " + service + "/nope (ID: "), 1);

  EXPECT_FALSE(client->call("boom").has_value());
  EXPECT_EQ(client_log.count("ERROR 服务调用失败: Error in action: boom, 坏了"), 1);
  EXPECT_EQ(server_log.count("ERROR 服务 '" + service + "/boom' 处理请求时出错: 坏了"), 1);
  EXPECT_FALSE(client->call("odd").has_value());
  EXPECT_EQ(client_log.count("ERROR 服务调用失败: Error in action: odd, unknown error"), 1);

  // None is an answer: present, and no failure line.
  const auto none = client->call("none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isNone());
  EXPECT_EQ(client_log.countPrefix("ERROR"), 3);
  EXPECT_EQ(client->pending_requests() + client->pending_responses(), 0u);
}

TEST_F(ServiceTest, FireAndForgetGetsNoAnswer) {
  const std::string name = uniqueName("async");
  LogCapture log(name);
  auto node = Node::create(name, domain, "DEBUG");
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  utils::Event ran;
  ValueDict received;
  server->register_callback("note", [&](const Args&, const ValueDict& kwargs) {
    received = kwargs;
    ran.set();
    return Value(1);
  });
  server->register_callback("boom", [](const Args&, const ValueDict&) -> Value {
    throw std::runtime_error("async boom");
  });
  auto client = node->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  RawPeer watcher(domain, service, {.response_reader = true});
  log.clear();

  client->call_async("nope");
  client->call_async("boom");
  // A keyword named timeout_sec travels with call_async.
  client->call_async("note", Value::tuple(), ValueDict{{"timeout_sec", 9}});
  ASSERT_TRUE(ran.wait(20s));
  EXPECT_TRUE(identical(Value::dict(received), Value::dict({{"timeout_sec", 9}})));
  EXPECT_EQ(log.count("ERROR 服务 '" + service + "/boom' 处理请求时出错: async boom"), 1);
  EXPECT_EQ(log.countPrefix("WARNING"), 0);
  EXPECT_EQ(log.countPrefix("DEBUG 处理服务请求"), 0);
  EXPECT_EQ(client->pending_requests(), 0u);
  // An id that differs from "async" only in case is an ordinary id: the
  // first response anyone sees on the topic is its.
  RawPeer caller(domain, service, {.request_writer = true});
  ASSERT_TRUE(caller.waitForReaders(caller.requestWriter()));
  ServiceRequest request;
  request.action = "note";
  request.request_id = "Async";
  request.set_payload();
  caller.writeRequest(request);
  const auto response = watcher.takeResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request_id, "Async");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Success");
  EXPECT_TRUE(identical(response->get_ret(), Value(1)));
  // The server thread wrote `received` again for "Async": it ends before the
  // test's locals do.
  node->shutdown();
}

// Each side finds the other's endpoints on its own: on a busy machine a new
// caller's request can reach the server before the server knows the
// caller's response reader. The answer waits for that reader instead of
// being written to nobody.
TEST_F(ServiceTest, AnAnswerWaitsForTheCallersResponseReader) {
  auto node = Node::create(uniqueName("late"), domain);
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  server->register_callback("add", add);
  RawPeer caller(domain, service, {.request_writer = true});
  ASSERT_TRUE(caller.waitForReaders(caller.requestWriter()));
  ServiceRequest request;
  request.action = "add";
  request.request_id = "late-1";
  request.set_payload(Value::tuple({20, 22}));
  caller.writeRequest(request);
  std::this_thread::sleep_for(300ms);
  caller.openResponseReader();
  const auto response = caller.takeResponse(10s);
  ASSERT_TRUE(response.has_value()) << "the answer was written before the caller's reader was known";
  EXPECT_EQ(response->request_id, "late-1");
  EXPECT_TRUE(identical(response->get_ret(), Value(42)));
  node->shutdown();
}

TEST_F(ServiceTest, HostileRequestsRunNothingAndTheServerKeepsServing) {
  const std::string name = uniqueName("hostile");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  std::atomic<int> runs{0};
  server->register_callback("add", [&](const Args& a, const ValueDict& k) {
    ++runs;
    return add(a, k);
  });
  RawPeer peer(domain, service, {.request_writer = true, .response_reader = true});
  ASSERT_TRUE(peer.waitForReaders(peer.requestWriter()));
  const std::string evil = test::fromHex(tavixsdk::test::runPython(
      "import os, pickle\nprint(pickle.dumps({'args': (os.system, 'id'), 'kwargs': {}}, "
      "protocol=4).hex(), end='')"));
  const auto send = [&](const std::string& id, std::optional<std::string> payload) {
    ServiceRequest request;
    request.action = "add";
    request.request_id = id;
    request.payload = std::move(payload);
    if (!request.payload) request.payload = std::string();
    peer.writeRequest(request);
  };
  // Undecodable: no answer at all, one error line each.
  std::string truncated = utils::pickle::dumps(Value::dict({{"args", Value::tuple({1, 2})}}));
  truncated.pop_back();
  send("evil", evil);
  send("cut", truncated);
  send("list", utils::pickle::dumps(Value::list()));
  send("empty", std::string());
  // Decodable but unusable: answered with the failure.
  const struct {
    const char* id;
    Value payload;
    const char* message;
  } unusable[] = {
      {"none", Value(), "Error in action: add, 'NoneType' object is not subscriptable"},
      {"noargs", Value::dict({{"kwargs", Value::dict()}}), "Error in action: add, 'args'"},
      {"intargs", Value::dict({{"args", 5}, {"kwargs", Value::dict()}}),
       "Error in action: add, argument after * must be an iterable, not int"},
      {"listkw", Value::dict({{"args", Value::tuple()}, {"kwargs", Value::list()}}),
       "Error in action: add, argument after ** must be a mapping, not list"},
      {"intkey", Value::dict({{"args", Value::tuple()}, {"kwargs", Value::dict({{1, 2}})}}),
       "Error in action: add, keywords must be strings"},
  };
  for (const auto& c : unusable) send(c.id, utils::pickle::dumps(c.payload));
  // A list for "args" is accepted.
  send("listargs", utils::pickle::dumps(Value::dict(
                       {{"args", Value::list({40, 2})}, {"kwargs", Value::dict()}})));

  std::map<std::string, ServiceResponse> answers;
  while (answers.size() < std::size(unusable) + 1) {
    auto response = peer.takeResponse();
    ASSERT_TRUE(response.has_value()) << answers.size();
    answers[response->request_id] = *response;
  }
  for (const auto& c : unusable) {
    ASSERT_TRUE(answers.contains(c.id)) << c.id;
    EXPECT_FALSE(answers[c.id].success);
    EXPECT_EQ(answers[c.id].message, c.message);
    EXPECT_TRUE(answers[c.id].get_ret().isNone());
  }
  EXPECT_TRUE(identical(answers["listargs"].get_ret(), Value(42)));
  EXPECT_EQ(runs.load(), 1);
  for (const char* line :
       {"ERROR 处理服务请求时出错: global 'posix.system' is forbidden",
        "ERROR 处理服务请求时出错: pickle data was truncated",
        "ERROR 处理服务请求时出错: payload must be a dict or None, not list"}) {
    EXPECT_GE(log.count(line), 1) << line;
  }
  EXPECT_EQ(log.countPrefix("ERROR 处理服务请求时出错: "), 4);
  // And it still serves.
  auto client = node->create_client(service, 10.0, 0.1, true);
  EXPECT_TRUE(identical(*client->call("add", Value::tuple({2, 3})), Value(5)));
}

// A participant that writes responses but reads no requests cannot answer
// for the server, even with the right id.
TEST_F(ServiceTest, ForgedResponsesFromAnotherParticipantAreIgnored) {
  const std::string service = uniqueName("svc");
  auto server_node = Node::create(uniqueName("srv"), domain, "ERROR");
  auto client_node = Node::create(uniqueName("cli"), domain, "ERROR");
  utils::Event forged;
  auto server = server_node->create_service(service);
  server->register_callback("who", [&](const Args&, const ValueDict&) {
    forged.wait(30s);
    return Value("server");
  });
  auto client = client_node->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  RawPeer spy(domain, service, {.request_reader = true});
  RawPeer forger(domain, service, {.response_writer = true});
  ASSERT_TRUE(forger.waitForReaders(forger.responseWriter(), 1));

  std::optional<Value> result;
  std::thread caller([&] { result = client->call("who", Value::tuple(), {}, 30.0); });
  const auto request = spy.takeRequest();
  ASSERT_TRUE(request.has_value());
  ServiceResponse fake;
  fake.request_id = request->request_id;
  fake.set_ret(Value("forger"));
  fake.message = "Success";
  forger.writeResponse(fake);
  // Acknowledged: the forgery sits in the client's reader before the
  // server answers.
  EXPECT_EQ(dds_wait_for_acks(forger.responseWriter(), DDS_SECS(20)), DDS_RETCODE_OK);
  forged.set();
  caller.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(identical(*result, Value("server")));
}

// Two servers of one service (two hosts configured alike): both answer
// every call. Each call gets one answer, and the client counts the
// requests that a second server answered too, its own and other clients'.
TEST_F(ServiceTest, TwoServersOfOneServiceAreCountedAndAnswerOnce) {
  const std::string service = uniqueName("twin");
  auto node_a = Node::create(uniqueName("srv_a"), domain, "ERROR");
  auto node_b = Node::create(uniqueName("srv_b"), domain, "ERROR");
  for (auto* node : {&node_a, &node_b}) {
    auto server = (*node)->create_service(service);
    const std::string name = (*node)->name();
    server->register_callback("who", [name](const Args&, const ValueDict&) { return Value(name); });
  }
  auto client_node = Node::create(uniqueName("cli"), domain, "ERROR");
  auto other_node = Node::create(uniqueName("other"), domain, "ERROR");
  // Kept at once, without probing (a probe would be answered twice too).
  auto client = client_node->create_client(service, 0.0);
  auto other = other_node->create_client(service, 0.0);
  ASSERT_TRUE(client && other);
  std::vector<Peer> both{node_a->peer(), node_b->peer()};
  std::sort(both.begin(), both.end());
  const auto sorted = [](std::vector<Peer> peers) {
    std::sort(peers.begin(), peers.end());
    return peers;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sorted(client->servers()) != both && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sorted(client->servers()), both);

  // Each call is answered twice: one count each, the second answer never
  // handed to the caller. The next call waits for the second answer: a
  // client tells duplicates among the latest answers only, and under load
  // one server can fall far behind the other.
  std::uint64_t calls = 0;
  const auto call = [&] {
    const auto r = client->call("who", Value::tuple(), {}, 20.0);
    ++calls;
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->asStr() == node_a->name() || r->asStr() == node_b->name()) << r->asStr();
    const auto counted = std::chrono::steady_clock::now() + 20s;
    while (client->duplicate_answers().count < calls && std::chrono::steady_clock::now() < counted) {
      std::this_thread::sleep_for(1ms);
    }
  };
  for (int i = 0; i < 5; ++i) call();
  // The other client hears the answers to these calls as well, once its
  // reader is known to both servers.
  const auto heard = std::chrono::steady_clock::now() + 20s;
  while (other->duplicate_answers().count == 0 && std::chrono::steady_clock::now() < heard) call();
  EXPECT_GE(other->duplicate_answers().count, 1u);
  const auto seen = client->duplicate_answers();
  EXPECT_EQ(seen.count, calls);
  EXPECT_EQ(sorted({seen.first, seen.second}), both);
  EXPECT_EQ(client->pending_requests() + client->pending_responses(), 0u);

  // One server left: answers come from it alone, and nothing more counts.
  node_b->shutdown();
  const auto left = std::chrono::steady_clock::now() + 20s;
  while (client->servers().size() != 1 && std::chrono::steady_clock::now() < left) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(client->servers(), std::vector<Peer>{node_a->peer()});
  for (int i = 0; i < 3; ++i) {
    const auto r = client->call("who", Value::tuple(), {}, 20.0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->asStr(), node_a->name());
  }
  EXPECT_EQ(client->duplicate_answers().count, calls);
  client->destroy();
  EXPECT_TRUE(client->servers().empty());
}

// A server that changes what it advertises while its clients look at it:
// each change replaces the USER_DATA of its endpoints, and Cyclone frees
// the old one on the thread that makes the change (or, for a peer in
// another process, on its discovery thread). Cyclone 0.10's
// dds_get_matched_*_data copy that QoS without the lock the change holds:
// neither the listing of the servers nor a caller telling who answered
// may read what a change has freed (the sanitizer build reports it).
TEST_F(ServiceTest, ServersAndAnswerersAreKnownWhileAServerReadvertises) {
  const std::string service = uniqueName("readv");
  auto server_node = Node::create(uniqueName("srv"), domain, "ERROR");
  auto server = server_node->create_service(service);
  server->register_callback("add", add);
  auto client_node = Node::create(uniqueName("cli"), domain, "ERROR");
  auto client = client_node->create_client(service, 10.0, 0.1, true);
  ASSERT_TRUE(client);
  const std::vector<Peer> expected{server_node->peer()};

  // Two advertisements of different lengths, so every change frees one
  // and allocates the other.
  const std::string long_text(200, 'a');
  std::atomic<bool> advertising{true};
  std::thread advertiser([&] {
    for (int i = 0; i < 4000; ++i) server->update_user_data(i % 2 == 0 ? long_text : "add");
    advertising = false;
  });
  int listings = 0;
  int wrong = 0;
  std::thread lister([&] {
    while (advertising) {
      if (client->servers() != expected) ++wrong;
      ++listings;
    }
  });
  int calls = 0;
  int answered = 0;
  while (advertising) {
    // A new caller's first answer makes it look the server's writer up.
    auto caller = client_node->create_client(service, 0.0);
    ++calls;
    const auto sum = caller->call("add", Value::tuple({Value(calls), Value(1)}), {}, 20.0);
    if (sum && sum->asInt() == calls + 1) ++answered;
    caller->destroy();
  }
  advertiser.join();
  lister.join();
  EXPECT_EQ(wrong, 0) << "of " << listings;
  EXPECT_EQ(answered, calls);
}

// A server's "work" action that holds every call until the gate opens,
// and notes what each was given. Shared with the server's thread, which may
// outlive a failed case.
struct HeldAction {
  utils::Event entered;
  utils::Event open;
  std::mutex lock;
  std::vector<std::int64_t> given;  // guarded by lock
  test::Counter runs;

  static std::shared_ptr<HeldAction> on(ServiceServer& server) {
    auto held = std::make_shared<HeldAction>();
    server.register_callback("work", [held](const Args& args, const ValueDict&) {
      held->entered.set();
      held->open.wait(60s);
      {
        std::scoped_lock guard(held->lock);
        held->given.push_back(args.at(0).asInt());
      }
      held->runs.increment();
      return args.at(0);
    });
    return held;
  }

  // Opens the gate on every way out of a case, so the server's thread ends.
  struct Opener {
    HeldAction& held;
    ~Opener() { held.open.set(); }
  };
};

// A server held up in one action (a slow action, or a thread the machine
// does not run for a while) while calls keep coming keeps every call that
// arrives meanwhile and answers each in turn; so does a caller whose
// answers come in a burst. A history of the last few would drop the rest
// without a word, and their callers would wait in vain.
TEST_F(ServiceTest, AServerThatFallsBehindLosesNoCall) {
  constexpr int kBehind = 60;
  const std::string service = uniqueName("behind");
  auto server_node = Node::create(uniqueName("srv"), domain, "ERROR");
  auto server = server_node->create_service(service);
  const auto gate = HeldAction::on(*server);
  const HeldAction::Opener opener{*gate};
  auto client_node = Node::create(uniqueName("cli"), domain, "ERROR");
  auto client = client_node->create_client(service, 10.0, 0.1, true);
  ASSERT_TRUE(client);

  // Fire and forget: in one process a request is in the server's reader
  // when its write returns.
  client->call_async("work", Value::tuple({0}));
  ASSERT_TRUE(gate->entered.wait(20s));
  for (int i = 1; i <= kBehind; ++i) client->call_async("work", Value::tuple({i}));
  gate->open.set();
  EXPECT_TRUE(gate->runs.waitFor(kBehind + 1, 30s)) << "ran " << gate->runs.value();

  // Waiting calls: the answers come in a burst once the server moves on.
  gate->open.clear();
  gate->entered.clear();
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    if (client->call("work", Value::tuple({-1}), {}, 30.0) == Value(-1)) ++right;
  });
  EXPECT_TRUE(gate->entered.wait(20s));
  for (int i = 1; i <= kBehind; ++i) {
    callers.emplace_back([&, i] {
      if (client->call("work", Value::tuple({i}), {}, 30.0) == Value(i)) ++right;
    });
  }
  const auto registered = std::chrono::steady_clock::now() + 20s;
  while (client->pending_requests() < kBehind + 1 && std::chrono::steady_clock::now() < registered) {
    std::this_thread::sleep_for(1ms);
  }
  gate->open.set();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(right.load(), kBehind + 1);
  EXPECT_EQ(client->pending_requests() + client->pending_responses(), 0u);
}

// Far behind: more calls wait than a server keeps. However many come, it
// keeps the latest 1024 (a bounded history, never all: a full kept-all
// reader holds up every sample from the caller's process), runs each of
// them once and in order, and says in its log that older ones were lost.
TEST_F(ServiceTest, AServerFarBehindRunsTheLatestCallsAndSaysOlderOnesWereLost) {
  constexpr int kKept = 1024;
  constexpr int kSent = kKept + 301;
  const std::string server_name = uniqueName("srv");
  LogCapture server_log(server_name);
  auto server_node = Node::create(server_name, domain, "WARNING");
  const std::string service = uniqueName("far");
  auto server = server_node->create_service(service);
  const auto gate = HeldAction::on(*server);
  const HeldAction::Opener opener{*gate};
  auto client_node = Node::create(uniqueName("cli"), domain, "ERROR");
  auto client = client_node->create_client(service, 10.0);
  ASSERT_TRUE(client);

  client->call_async("work", Value::tuple({0}));
  ASSERT_TRUE(gate->entered.wait(20s));
  for (int i = 1; i <= kSent; ++i) client->call_async("work", Value::tuple({i}));
  gate->open.set();
  EXPECT_TRUE(gate->runs.waitFor(kKept + 1, 30s)) << "ran " << gate->runs.value();
  // Nothing more comes after the kept ones.
  std::this_thread::sleep_for(200ms);
  std::vector<std::int64_t> expected{0};
  for (int i = kSent - kKept + 1; i <= kSent; ++i) expected.push_back(i);
  {
    std::scoped_lock lock(gate->lock);
    EXPECT_EQ(gate->given, expected);
  }
  EXPECT_EQ(server_log.count("WARNING 服务 '" + service + "' 积压的请求达到上限 1024: " +
                             "更早的请求可能已被丢弃"),
            1);
}

TEST_F(ServiceTest, CallsFromManyThreadsAndClientsAreEachAnsweredTheirOwn) {
  const std::string service = uniqueName("svc");
  auto server_node = Node::create(uniqueName("srv"), domain, "ERROR");
  auto server = server_node->create_service(service);
  server->register_callback("mul", [](const Args& a, const ValueDict& k) {
    return Value::tuple({a.at(0).asInt() * k.at("by").asInt(), a.at(0)});
  });
  auto node_a = Node::create(uniqueName("a"), domain, "ERROR");
  auto node_b = Node::create(uniqueName("b"), domain, "ERROR");
  auto a = node_a->create_client(service, 10.0, 0.1, true);
  auto b = node_b->create_client(service, 10.0, 0.1, true);
  ASSERT_TRUE(a && b);
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto& client = t % 2 == 0 ? a : b;
      for (int i = 0; i < 15; ++i) {
        const int x = t * 1000 + i;
        const auto r = client->call("mul", Value::tuple({x}), ValueDict{{"by", 3}}, 20.0);
        if (r && identical(*r, Value::tuple({x * 3, x}))) {
          ++right;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 90);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(a->pending_requests() + a->pending_responses() + b->pending_requests() +
                b->pending_responses(),
            0u);
}

// Runs `call` on a thread of its own and says whether it came back before
// `bound` passed (it is joined either way). The bounds are generous against
// the wait asked for and still short of the client's default wait (2 s), so
// a call that waited its default instead of the time given fails.
template <typename Call>
bool returnsWithin(std::chrono::milliseconds bound, Call call) {
  utils::Event returned;
  std::thread caller([&] {
    call();
    returned.set();
  });
  const bool in_time = returned.wait(bound);
  caller.join();
  return in_time;
}

TEST_F(ServiceTest, TimeoutsLeaveNothingBehindAndLateAnswersAreDropped) {
  const std::string name = uniqueName("late");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  // No server at all.
  auto lonely = node->create_client(uniqueName("nobody"), 0);
  EXPECT_TRUE(returnsWithin(1500ms, [&] {
    EXPECT_FALSE(lonely->call("x", Value::tuple(), {}, 0.3).has_value());
  })) << "a 0.3 s call waits 0.3 s, not the default 2 s";
  EXPECT_TRUE(returnsWithin(1000ms, [&] {
    EXPECT_FALSE(lonely->call("x", Value::tuple(), {}, 0).has_value());
  })) << "a 0 s call does not wait";
  EXPECT_TRUE(returnsWithin(1000ms, [&] {
    EXPECT_FALSE(lonely->call("x", Value::tuple(), {}, -1).has_value());
  })) << "nor does a negative one";
  EXPECT_EQ(lonely->pending_requests() + lonely->pending_responses(), 0u);
  EXPECT_EQ(log.countPrefix("ERROR"), 0);

  // A server that answers after the caller gave up.
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  utils::Event gave_up, answered;
  server->register_callback("slow", [&](const Args&, const ValueDict&) {
    gave_up.wait(30s);
    return Value("late");
  });
  auto client = node->create_client(service, 10.0, 0.1, true);
  RawPeer watcher(domain, service, {.response_reader = true});
  // The server holds the answer until the caller gave up: only the call's
  // own time can end it.
  EXPECT_TRUE(returnsWithin(1500ms, [&] {
    EXPECT_FALSE(client->call("slow", Value::tuple(), {}, 0.3).has_value());
  }));
  gave_up.set();
  const auto late = watcher.takeResponse();
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(identical(late->get_ret(), Value("late")));
  EXPECT_TRUE(identical(*client->call("echo", Value::tuple({1})),
                        Value::tuple({Value::tuple({1}), Value::dict()})));
  EXPECT_EQ(client->pending_requests() + client->pending_responses(), 0u);
  EXPECT_EQ(log.countPrefix("ERROR"), 0);
}

TEST_F(ServiceTest, DestroyWakesWaitingCallsAndRefusesLaterOnes) {
  const std::string name = uniqueName("wake");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  utils::Event entered, release;
  server->register_callback("hold", [&](const Args&, const ValueDict&) {
    entered.set();
    release.wait(30s);
    return Value(1);
  });
  auto client = node->create_client(service, 10.0, 0.1, true);
  std::optional<Value> result = Value("unset");
  const auto start = std::chrono::steady_clock::now();
  std::thread caller([&] { result = client->call("hold", Value::tuple(), {}, 60.0); });
  ASSERT_TRUE(entered.wait(20s));
  client->destroy();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the call's own limit
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(log.count("ERROR 服务调用失败: No response"), 1);
  EXPECT_THROW_MSG(client->call("hold"), std::runtime_error, "ServiceClient 已被销毁");
  EXPECT_THROW_MSG(client->call_async("hold"), std::runtime_error, "ServiceClient 已被销毁");
  EXPECT_THROW_MSG(client->action("hold")(), std::runtime_error, "ServiceClient 已被销毁");
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(client->node(), nullptr);
  client->destroy();  // again: nothing
  release.set();
}

TEST_F(ServiceTest, ActionProxyCallsByName) {
  auto node = Node::create(uniqueName("proxy"), domain, "ERROR");
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  utils::Event reset;
  Args reset_args;
  server->register_callback("reset_sensor", [&](const Args& a, const ValueDict&) {
    reset_args = a;
    reset.set();
    return Value("reset");
  });
  server->register_callback("call", [](const Args&, const ValueDict&) { return Value("remote call"); });
  server->register_callback("add", add);
  auto client = node->create_client(service, 10.0, 0.1, true);
  EXPECT_TRUE(identical(*client->action("add")(Value::tuple({5, 3})), Value(8)));
  EXPECT_EQ(client->action("reset_sensor").name(), "reset_sensor");
  EXPECT_TRUE(identical(*client->action("reset_sensor")(Value::tuple({1, 2}), {}, 0.5 + 9.5),
                        Value("reset")));
  reset.clear();
  // Asynchronous: empty at once, the action still runs.
  EXPECT_FALSE(client->action("reset_sensor")(Value::tuple({3}), {}, 9, true).has_value());
  ASSERT_TRUE(reset.wait(20s));
  EXPECT_TRUE(identical(Value::list(reset_args), Value::list({3})));
  // A remote action named like a member of the client.
  EXPECT_TRUE(identical(*client->action("call")(), Value("remote call")));
  EXPECT_TRUE(identical(*client->call("call"), Value("remote call")));
  EXPECT_THROW_MSG(client->action("add")(Value::list({1, 2})), std::invalid_argument,
                   "args must be a tuple or None, not list");
}

TEST_F(ServiceTest, OneResponseThreadStartsWithTheFirstClientAndStopsWithTheLast) {
  EXPECT_FALSE(ServiceClient::polling_running());
  EXPECT_EQ(ServiceClient::registered_clients(), 0u);
  EXPECT_TRUE(noThreadNamedWithin("ClientResponseP", std::chrono::seconds(30)));
  auto node = Node::create(uniqueName("poll"), domain, "ERROR");
  auto first = node->create_client(uniqueName("s1"), 0);
  auto second = ServiceClient::create(*node, uniqueName("s2"));
  EXPECT_TRUE(ServiceClient::polling_running());
  EXPECT_EQ(ServiceClient::registered_clients(), 2u);
  EXPECT_EQ(threadNames().count("ClientResponseP"), 1u);
  second.reset();  // nobody holds it: destroyed, unregistered
  EXPECT_EQ(ServiceClient::registered_clients(), 1u);
  EXPECT_TRUE(ServiceClient::polling_running());
  node->shutdown();
  EXPECT_FALSE(ServiceClient::polling_running());
  EXPECT_EQ(ServiceClient::registered_clients(), 0u);
  EXPECT_TRUE(noThreadNamedWithin("ClientResponseP", std::chrono::seconds(30)));
  // The next client starts a new thread, which answers.
  auto again = Node::create(uniqueName("poll"), domain, "ERROR");
  const std::string service = uniqueName("svc");
  again->create_service(service);
  auto client = again->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->is_connected());
  EXPECT_GE(threadNames().count("ClientResponseP"), 1u);
}

TEST_F(ServiceTest, NodeServiceOperations) {
  const std::string name = uniqueName("ops");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string service = uniqueName("svc"), missing = uniqueName("missing");
  auto server = node->create_service(service);
  server->register_callback("add", add);
  server->register_callback("kw", [](const Args& a, const ValueDict& k) {
    return Value::tuple({Value::tuple(a), Value::dict(k)});
  });

  EXPECT_TRUE(node->service_is_ready(service));
  EXPECT_TRUE(node->service_is_ready(service, "add"));
  EXPECT_TRUE(node->service_is_ready(service, ""));
  EXPECT_FALSE(node->service_is_ready(service, "sub"));
  EXPECT_FALSE(node->service_is_ready(service, "echo"));
  EXPECT_FALSE(node->service_is_ready(service, "get_actions"));
  EXPECT_FALSE(node->service_is_ready(service, std::nullopt, nullptr, 0));
  EXPECT_FALSE(node->service_is_ready(missing));
  EXPECT_TRUE(node->service_clients().empty());  // temporary clients only

  // A client whose service never answers.
  EXPECT_EQ(node->create_client(missing, 0.3, 0.1, true), nullptr);
  EXPECT_EQ(log.count("ERROR 客户端 '" + missing + "' 创建失败"), 1);
  EXPECT_TRUE(node->service_clients().empty());
  // With no wait it is kept anyway; its calls time out.
  auto unwaited = node->create_client(missing, 0);
  ASSERT_EQ(node->service_clients().size(), 1u);
  EXPECT_FALSE(unwaited->call("x", Value::tuple(), {}, 0.2).has_value());
  EXPECT_EQ(log.count("INFO 创建客户端: " + missing), 2);

  // call_service: with a kept client, which stays; without, none is left.
  EXPECT_TRUE(identical(*node->call_service(service, "add", Value::tuple({1, 2})), Value(3)));
  EXPECT_EQ(node->service_clients().size(), 1u);
  auto kept = node->create_client(service, 10.0, 0.1, true);
  EXPECT_TRUE(identical(
      *node->call_service(service, "kw", Value::tuple({"ü"}), ValueDict{{"speed", 3}}),
      Value::tuple({Value::tuple({"ü"}), Value::dict({{"speed", 3}})})));
  EXPECT_EQ(node->service_clients().size(), 2u);
  EXPECT_EQ(node->service_clients()[1].second, kept);
  // A later create_client replaces the entry and leaves the old one open.
  auto replacement = node->create_client(service, 0);
  EXPECT_EQ(node->service_clients()[1].second, replacement);
  EXPECT_FALSE(kept->destroyed());
  EXPECT_FALSE(node->call_service(missing, "x", Value::tuple(), {}, 0.2).has_value());

  // wait_for_service draws its progress line unless quiet.
  tavixsdk::test::StdoutCapture capture;
  EXPECT_TRUE(node->wait_for_service(service, "add", 5.0, 0.1));
  const std::string shown = capture.text();
  EXPECT_NE(shown.find("Waiting for service " + service), std::string::npos) << shown;
  EXPECT_NE(shown.find(" -- done!"), std::string::npos) << shown;
  EXPECT_FALSE(node->wait_for_service(missing, std::nullopt, 0.2, 0.05, nullptr, true));
}

TEST_F(ServiceTest, WaitForServiceIsInterruptible) {
  auto node = Node::create(uniqueName("ctrl_c"), domain, "ERROR");
  utils::InterruptHandler handler;
  ::raise(SIGINT);
  EXPECT_THROW(node->wait_for_service(uniqueName("never"), std::nullopt, std::nullopt, 0.5,
                                      nullptr, true),
               utils::Interrupted);
  EXPECT_EQ(ServiceClient::registered_clients(), 0u);  // the temporary one is gone
}

TEST_F(ServiceTest, OneShotCallThroughATemporaryNode) {
  auto node = Node::create(uniqueName("host"), domain, "ERROR");
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  const std::string custom = uniqueName("custom_call_node");
  DiscoveryProbe probe(domain);
  server->register_callback("kw", [&](const Args& a, const ValueDict& k) {
    // The temporary node is on the network while the call lasts.
    const bool seen = probe.waitForParticipant(custom, 0ms);
    return Value::tuple({Value::tuple(a), Value::dict(k), seen});
  });
  const auto r = call_service(service, "kw", Value::tuple({1}), ValueDict{{"speed", 3}}, 5.0,
                              "temp_call_service_node", domain);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(identical(*r, Value::tuple({Value::tuple({1}), Value::dict({{"speed", 3}}), false})));
  const auto named = call_service(service, "kw", Value::tuple(), {}, 5.0, custom, domain);
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(identical(named->items()[2], Value(true)));
  // Only its own lines, which FATAL silences: nothing printed.
  tavixsdk::test::StdoutCapture capture;
  EXPECT_FALSE(call_service(service, "nope", Value::tuple(), {}, 5.0, custom, domain).has_value());
  EXPECT_EQ(capture.text(), "");
  EXPECT_THROW(call_service(service, "kw", Value::tuple(), {}, 5.0, custom, -3),
               std::invalid_argument);
}

TEST_F(ServiceTest, DestroyWhileAnActionRunsPastOneSecond) {
  const std::string name = uniqueName("long");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  utils::Event entered, release, returned;
  server->register_callback("long", [&](const Args&, const ValueDict&) {
    entered.set();
    release.wait(30s);
    returned.set();
    return Value("too late");
  });
  const std::string client_name = uniqueName("cli");
  LogCapture client_log(client_name);
  auto client_node = Node::create(client_name, domain, "ERROR");
  auto client = client_node->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  RawPeer watcher(domain, service, {.response_reader = true});
  std::optional<Value> result = Value("unset");
  std::thread caller([&] { result = client->call("long", Value::tuple(), {}, 30.0); });
  ASSERT_TRUE(entered.wait(20s));
  server->destroy();
  EXPECT_EQ(log.count("WARNING 服务线程 '" + service + "' 未能在超时时间内结束"), 1);
  EXPECT_TRUE(server->thread_alive());
  node->shutdown();
  release.set();
  ASSERT_TRUE(returned.wait(20s));
  client->destroy();  // wakes the caller; the answer never came
  caller.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(client_log.count("ERROR 服务调用失败: No response"), 1);
  // The answer was never written.
  EXPECT_FALSE(watcher.takeResponse(300ms).has_value());
}

TEST_F(ServiceTest, RemoteNodeOverARealServer) {
  // RemoteNodes live on domain 0, as sensor hosts do.
  auto host = Node::create(uniqueName("传感器"), 0, "ERROR");
  const std::string service = uniqueName("sensor");
  auto server = host->create_service(service);
  server->register_callback("add", add);
  const std::string name = uniqueName("TmpNode");
  LogCapture log(name);
  {
    auto remote = remoteNodeFactory()->create(name, "INFO");
    EXPECT_TRUE(remote->service_is_ready(service, 3));
    EXPECT_FALSE(remote->service_is_ready(uniqueName("absent"), 1));
    EXPECT_TRUE(identical(*remote->call_service(service, "add", {1, 2}, 5.0), Value(3)));
    auto client = remote->create_client(service, 10.0, 0.1, true);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(identical(*client->call("add", {20, 22}, 5.0), Value(42)));
    EXPECT_FALSE(client->call("nope", {}, 5.0).has_value());
    EXPECT_EQ(remote->create_client(uniqueName("absent"), 0.2, 0.1, true), nullptr);
    remote->logError("Error in TmpNode: boom");
    EXPECT_EQ(log.count("ERROR Error in TmpNode: boom"), 1);
  }
  EXPECT_EQ(log.count("INFO 正在关闭节点 '" + name + "'"), 1);
  EXPECT_EQ(ServiceClient::registered_clients(), 0u);
}

}  // namespace
}  // namespace tavixsdk::relayon
