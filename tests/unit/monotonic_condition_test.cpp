// Guards the start gate's wait: a notify is never missed, whether it comes
// before or during the wait, and the timeout ends a wait that nobody ends.
#include "monotonic_condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Gate {
  std::mutex mutex;
  MonotonicCondition condition;
  bool open = false;

  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    condition.notify_all();
  }
  bool wait(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, timeout, [this] { return open; });
  }
};

TEST(MonotonicConditionTest, WaitFor_ReturnsTrueAtOnceWhenAlreadyOpen) {
  Gate gate;
  gate.set();
  const auto start = steady_clock::now();
  EXPECT_TRUE(gate.wait(milliseconds(10000)));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(MonotonicConditionTest, WaitFor_WakesEveryWaiterOnNotify) {
  Gate gate;
  bool results[3] = {false, false, false};
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i] = std::thread([&gate, &results, i] { results[i] = gate.wait(milliseconds(20000)); });
  }
  const auto start = steady_clock::now();
  gate.set();
  for (auto& waiter : waiters) {
    waiter.join();
  }
  // Well under the 20 s deadline: the notify woke them, not the timeout.
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
  for (bool result : results) {
    EXPECT_TRUE(result);
  }
}

TEST(MonotonicConditionTest, WaitFor_GivesUpAfterTheTimeoutWithTheLockHeld) {
  Gate gate;
  const auto start = steady_clock::now();
  std::unique_lock<std::mutex> lock(gate.mutex);
  EXPECT_FALSE(gate.condition.wait_for(lock, milliseconds(50), [&gate] { return gate.open; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
}

}  // namespace
