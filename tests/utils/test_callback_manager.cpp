#include "tavixsdk/utils/callback_manager.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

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
  EXPECT_THROW(manager._notify_callbacks(), std::runtime_error);
  EXPECT_EQ(trace, "1212");
  EXPECT_EQ(manager.size(), 3u);
}

TEST(CallbackManager, EmptyEntryFailsWhenCalled) {
  CallbackManager manager;
  manager.register_callback(nullptr);
  EXPECT_THROW(manager._notify_callbacks(), std::bad_function_call);
}

TEST(CallbackManager, FunctionRegisteredDuringAWalkIsCalledByThatWalk) {
  CallbackManager manager;
  std::string trace;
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
    for (int i = 0; i < 200; ++i) manager.register_callback([&] { ++calls; });
    done = true;
  });
  while (!done) manager._notify_callbacks();
  registrar.join();
  calls = 0;
  manager._notify_callbacks();
  EXPECT_EQ(calls.load(), 200);
}

}  // namespace
}  // namespace tavixsdk::utils
