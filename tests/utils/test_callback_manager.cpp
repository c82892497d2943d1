/*
 * Tests the order, error and lifetime rules of a callback list and of the tokens that tie an entry
 * to a scope. A plain registration stays in the list, while a scoped one ends when its token is
 * disconnected, overwritten or destroyed. The order tests let each callback append a character to
 * a trace string, so one comparison shows both which callbacks ran and in what order. The threaded
 * tests use events and atomics to make walks overlap registrations and disconnects.
 */
#include "tavixsdk/utils/callback_manager.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "tavixsdk/utils/event.h"

#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

TEST(CallbackManager, EmptyListDoesNothing) {
  CallbackManager manager;
  EXPECT_NO_THROW(manager._notify_callbacks());
}

TEST(CallbackManager, CallsInRegistrationOrderDuplicatesIncluded) {
  CallbackManager manager;
  std::string trace;
  auto a = [&] { trace += 'a'; };
  manager.register_callback(a);
  manager.register_callback([&] { trace += 'b'; });
  // The same callable registered twice makes two entries, so one walk gives "aba" rather than
  // "ab".
  manager.register_callback(a);
  manager._notify_callbacks();
  EXPECT_EQ(trace, "aba");
  manager._notify_callbacks();
  EXPECT_EQ(trace, "abaaba");
}

TEST(CallbackManager, FirstErrorEndsTheWalkAndTheNextWalkStartsAgain) {
  CallbackManager manager;
  std::string trace;
  manager.register_callback([&] { trace += '1'; });
  manager.register_callback([&] {
    trace += '2';
    throw std::runtime_error("second failed");
  });
  manager.register_callback([&] { trace += '3'; });
  EXPECT_THROW_MSG(manager._notify_callbacks(), std::runtime_error, "second failed");
  EXPECT_EQ(trace, "12");
  // The failing entry stays registered: the second walk begins at the first callback again and
  // adds another "12".
  EXPECT_THROW(manager._notify_callbacks(), std::runtime_error);
  EXPECT_EQ(trace, "1212");
  EXPECT_EQ(manager.size(), 3u);
}

TEST(CallbackManager, EmptyEntryFailsWhenCalled) {
  CallbackManager manager;
  // Registering accepts the null callable; the error comes only when a walk calls it.
  manager.register_callback(nullptr);
  EXPECT_THROW(manager._notify_callbacks(), std::bad_function_call);
}

TEST(CallbackManager, FunctionRegisteredDuringAWalkIsCalledByThatWalk) {
  CallbackManager manager;
  std::string trace;
  // The flag limits the growth to one entry; without it, each walk would append another callback.
  bool added = false;
  manager.register_callback([&] {
    trace += 'a';
    if (!added) {
      added = true;
      manager.register_callback([&] { trace += 'n'; });
    }
  });
  manager.register_callback([&] { trace += 'b'; });
  manager._notify_callbacks();
  EXPECT_EQ(trace, "abn");
}

TEST(CallbackManager, RegistrationFromAnotherThreadDuringWalks) {
  CallbackManager manager;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    // These registrations change the list while the main thread walks it, so the calls made
    // meanwhile vary with timing.
    for (int i = 0; i < 200; ++i) manager.register_callback([&] { ++calls; });
    done = true;
  });
  while (!done) manager._notify_callbacks();
  registrar.join();
  // Only a walk started after the join is sure to meet all 200 entries, so the count starts over
  // here.
  calls = 0;
  manager._notify_callbacks();
  EXPECT_EQ(calls.load(), 200);
}

// -- scoped registrations ---------------------------------------------------

static_assert(!std::is_copy_constructible_v<CallbackConnection>);
// With copying ruled out, one token at a time answers for a registration, and handing it on cannot
// fail halfway.
static_assert(std::is_nothrow_move_constructible_v<CallbackConnection>);

TEST(CallbackConnection, DroppingOrMovingTheTokenDecidesTheRegistration) {
  CallbackManager manager;
  std::string trace;
  manager.register_callback([&] { trace += 'p'; });
  {
    auto a = manager.register_callback([&] { trace += 'a'; }, CallbackManager::scoped);
    auto b = manager.register_callback([&] { trace += 'b'; }, CallbackManager::scoped);
    EXPECT_TRUE(a.connected());
    manager._notify_callbacks();
    EXPECT_EQ(trace, "pab");

    // Moving keeps the registration; assigning over a token drops the one
    // it held.
    CallbackConnection moved(std::move(a));
    EXPECT_FALSE(a.connected());
    EXPECT_TRUE(moved.connected());
    moved = std::move(b);
    // Left are the plain entry and b's: assigning over moved ended a's registration.
    EXPECT_EQ(manager.size(), 2u);
    trace.clear();
    manager._notify_callbacks();
    EXPECT_EQ(trace, "pb");

    moved.disconnect();
    // A second disconnect must do nothing, as an owner may call it before the destructor does.
    moved.disconnect();
    EXPECT_FALSE(moved.connected());
  }
  trace.clear();
  manager._notify_callbacks();
  EXPECT_EQ(trace, "p");
  // The tokens destroyed at the end of the block are already empty and must not take the plain
  // entry with them.
  EXPECT_EQ(manager.size(), 1u);

  // A token may outlive its manager.
  auto manager2 = std::make_unique<CallbackManager>();
  auto late = manager2->register_callback([] {}, CallbackManager::scoped);
  // The token now has to notice that its manager is gone instead of reaching into a destroyed
  // list.
  manager2.reset();
  EXPECT_FALSE(late.connected());
  late.disconnect();
}

TEST(CallbackConnection, RemovalDuringAWalkSkipsNothingElse) {
  // Each case: which token the first callback drops while the walk runs.
  struct Case {
    int drop;  // 0 = itself, 1 = the next one
    const char* first_walk;
    const char* second_walk;
  };
  // In the first case 'a' removes itself during its own call; a walk by bare index would then skip
  // 'b'. In the second, 'b' goes before the walk reaches it, so both walks give "ac".
  for (const auto& c : {Case{0, "abc", "bc"}, Case{1, "ac", "ac"}}) {
    CallbackManager manager;
    std::string trace;
    CallbackConnection tokens[3];
    tokens[0] = manager.register_callback(
        [&] {
          trace += 'a';
          // With drop 0 this runs inside the very call being removed, so disconnect must not wait
          // for that call to end, or it would wait forever.
          tokens[c.drop].disconnect();
        },
        CallbackManager::scoped);
    tokens[1] = manager.register_callback([&] { trace += 'b'; }, CallbackManager::scoped);
    tokens[2] = manager.register_callback([&] { trace += 'c'; }, CallbackManager::scoped);
    manager._notify_callbacks();
    EXPECT_EQ(trace, c.first_walk) << c.drop;
    trace.clear();
    manager._notify_callbacks();
    EXPECT_EQ(trace, c.second_walk) << c.drop;
  }
}

TEST(CallbackConnection, DisconnectWaitsForACallRunningOnAnotherThread) {
  CallbackManager manager;
  Event entered, release;
  std::atomic<bool> disconnected{false};
  std::atomic<bool> finished_before_disconnect{false};
  auto token = manager.register_callback(
      [&] {
        entered.set();
        release.wait(std::chrono::seconds(20));
        // Stays true only if disconnect has not returned while this call is still running.
        finished_before_disconnect = !disconnected.load();
      },
      CallbackManager::scoped);

  std::thread notifier([&] { manager._notify_callbacks(); });
  // The dropper may start only once the callback is running; otherwise the entry could go before
  // any call was made and there would be nothing to wait for.
  ASSERT_TRUE(entered.wait(std::chrono::seconds(20)));
  std::thread dropper([&] {
    token.disconnect();
    disconnected = true;
  });
  // The entry leaves the list before disconnect waits for the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (manager.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // By now the entry is gone while the call still blocks, so the dropper is inside disconnect. The
  // time limits turn a hang into a failed check.
  release.set();
  dropper.join();
  notifier.join();
  EXPECT_TRUE(disconnected.load());
  EXPECT_TRUE(finished_before_disconnect.load());
  EXPECT_EQ(manager.size(), 0u);
}

TEST(CallbackConnection, AThrowingCallEndsAndItsTokenStillDisconnects) {
  // The call that threw must count as ended, or a later disconnect from
  // another thread would wait for it forever.
  CallbackManager manager;
  std::atomic<int> calls{0};
  auto token = manager.register_callback(
      [&] {
        ++calls;
        throw std::runtime_error("listener failed");
      },
      CallbackManager::scoped);
  std::thread notifier([&] {
    EXPECT_THROW_MSG(manager._notify_callbacks(), std::runtime_error, "listener failed");
  });
  notifier.join();
  std::thread dropper([&] { token.disconnect(); });
  dropper.join();
  EXPECT_FALSE(token.connected());
  EXPECT_NO_THROW(manager._notify_callbacks());
  // Still 1: the walk after the disconnect found no entry to call.
  EXPECT_EQ(calls.load(), 1);
}

TEST(CallbackConnection, AListenerIsNeverCalledAfterItsOwnerIsGone) {
  // Listeners come and go on one thread while another walks the list without
  // pause. Each listener's callback touches its owner's memory; a call after
  // the owner died is a use after free (ASan) and a wrong flag here.
  struct Listener {
    explicit Listener(CallbackManager& manager)
        : token(manager.register_callback(
              [this] {
                // Long enough for the owner's thread to start dying meanwhile.
                for (int i = 0; i < 20; ++i) {
                  EXPECT_TRUE(alive.load());
                  std::this_thread::yield();
                }
                ++calls;
              },
              CallbackManager::scoped)) {}
    ~Listener() {
      // The order matters: disconnect first waits out a running call, so no call can see alive
      // turn false.
      token.disconnect();
      alive = false;
    }
    std::atomic<bool> alive{true};
    std::atomic<int> calls{0};
    // Declared last, so alive and calls exist before the constructor registers a callback that the
    // walker may run at once.
    CallbackConnection token;
  };

  CallbackManager manager;
  // Keeps one entry in the list throughout, which is why the final size is 1.
  manager.register_callback([] { std::this_thread::yield(); });
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread walker([&] {
    while (!stop.load()) {
      manager._notify_callbacks();
      ++walks;
    }
  });
  int called = 0;
  for (int i = 0; i < 300; ++i) {
    auto a = std::make_unique<Listener>(manager);
    auto b = std::make_unique<Listener>(manager);
    // Wait (bounded) for a walk to reach the first one, so removals meet
    // running calls rather than an idle list.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (a->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Counts listeners that were called at least once; the check for more than 0 keeps the test
    // from passing without any overlap.
    called += a->calls.load() > 0;
    // Dropped out of registration order on purpose.
    a.reset();
    b.reset();
  }
  stop = true;
  walker.join();
  EXPECT_EQ(manager.size(), 1u);
  EXPECT_GT(called, 0);
  EXPECT_GT(walks.load(), 0);
}

}  // namespace
}  // namespace tavixsdk::utils
