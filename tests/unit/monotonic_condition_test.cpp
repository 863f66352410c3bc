// Guards the start gate's wait: a notify is never missed, whether it comes
// before or during the wait, and the timeout ends a wait that nobody ends,
// after its length and asleep, with a 32- or a 64-bit time_t. A timespec of
// the wrong layout reads as 0 s (every wait returns at once and the loop
// spins) or as years.
#include "monotonic_condition.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Where a wait outlives its timeout by this much, the timeout was misread.
constexpr milliseconds kSlack{10000};

// The futex calls made on one word, counted by the syscall() stand-in below
// where there is one: on a 32-bit target every argument is one word, so six
// words pass any call on unchanged.
std::atomic<const void*> g_counted_word{nullptr};
std::atomic<int> g_futex_calls{0};
std::atomic<int> g_futex_time64_calls{0};
// A kernel before 5.1: futex_time64 fails with ENOSYS.
std::atomic<bool> g_no_futex_time64{false};

#if __SIZEOF_LONG__ == 4 && defined(SYS_futex_time64)
constexpr bool kCountsCalls = true;
#else
constexpr bool kCountsCalls = false;
#endif

}  // namespace

#if __SIZEOF_LONG__ == 4 && defined(SYS_futex_time64)
extern "C" long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long arg[6];
  for (long& value : arg) {
    value = va_arg(args, long);
  }
  va_end(args);
  if (reinterpret_cast<const void*>(arg[0]) == g_counted_word.load()) {
    if (number == SYS_futex_time64) {
      ++g_futex_time64_calls;
      if (g_no_futex_time64) {
        errno = ENOSYS;
        return -1;
      }
    } else if (number == SYS_futex) {
      ++g_futex_calls;
    }
  }
  using Syscall = long (*)(long, ...);
  static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
}
#endif

namespace {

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

// Whether thread tid of this process sleeps in the kernel now.
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(MonotonicConditionTest, WaitFor_WakesEveryWaiterOnNotify) {
  Gate gate;
  bool results[3] = {false, false, false};
  std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i] = std::thread([&gate, &results, &tids, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      results[i] = gate.wait(milliseconds(20000));
    });
  }
  // Every waiter asleep in its wait before the gate opens: nobody else holds
  // the gate's mutex, so a waiter that sleeps waits on the condition, and
  // only the notify can wake it before its 20 s.
  const auto until = steady_clock::now() + milliseconds(5000);
  for (auto& tid : tids) {
    while ((tid == 0 || !sleeping(tid)) && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(tid != 0 && sleeping(tid)) << "a waiter never went to sleep";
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

// Whole milliseconds, for failure messages a reader can check.
std::int64_t ms(steady_clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// The thread's own CPU time: a wait that spins uses most of what it waits.
steady_clock::duration thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(MonotonicConditionTest, WaitFor_SleepsThroughTheTimeoutInsteadOfSpinning) {
  Gate gate;
  const milliseconds timeout(300);
  const auto start = steady_clock::now();
  const auto cpu_start = thread_cpu_time();
  EXPECT_FALSE(gate.wait(timeout));
  const auto took = steady_clock::now() - start;
  EXPECT_GE(ms(took), timeout.count());
  EXPECT_LT(ms(took), (timeout + kSlack).count());
  EXPECT_LT(ms(thread_cpu_time() - cpu_start), 30) << "of CPU time in a wait of " << ms(took);
}

struct FutexCase {
  milliseconds timeout;
  bool old_kernel;  // futex_time64 fails with ENOSYS
};

// Printed by its fields: the bytes of the struct include padding.
void PrintTo(const FutexCase& c, std::ostream* os) {
  *os << c.timeout.count() << " ms" << (c.old_kernel ? ", old kernel" : "");
}

class FutexWaitTest : public testing::TestWithParam<FutexCase> {
 protected:
  void TearDown() override {
    g_counted_word = nullptr;
    g_no_futex_time64 = false;
  }
};

// One wait on a word nobody changes ends by its timeout, neither at once nor
// years later. Both fields count: 50 ms is all nanoseconds, 1100 ms also a second.
TEST_P(FutexWaitTest, FutexWait_TimesOutAfterItsTimeout) {
  const FutexCase& c = GetParam();
  if (c.old_kernel && !zch::kFutexTime64) {
    GTEST_SKIP() << "time_t is as wide as long: SYS_futex is the only call";
  }
  std::atomic<std::uint32_t> word{0};
  g_counted_word = &word;
  g_futex_calls = 0;
  g_futex_time64_calls = 0;
  g_no_futex_time64 = c.old_kernel;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int error = 0;
  steady_clock::duration took{};
  std::thread waiter([&] {
    const auto start = steady_clock::now();
    const int result = zch::futex_wait(word, 0, c.timeout);
    std::lock_guard<std::mutex> lock(mutex);
    error = result;
    took = steady_clock::now() - start;
    done = true;
    finished.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  const bool in_time = finished.wait_for(lock, c.timeout + kSlack, [&done] { return done; });
  lock.unlock();
  if (!in_time) {
    word = 1;
    zch::futex_wake_all(word);
  }
  waiter.join();

  ASSERT_TRUE(in_time) << "a wait of " << c.timeout.count() << " ms went on past the bound";
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_GE(ms(took), c.timeout.count());
  if (kCountsCalls) {
    EXPECT_EQ(g_futex_time64_calls, zch::kFutexTime64 ? 1 : 0);
    EXPECT_EQ(g_futex_calls, !zch::kFutexTime64 || c.old_kernel ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, FutexWaitTest,
                         testing::Values(FutexCase{milliseconds(50), false},
                                         FutexCase{milliseconds(1100), false},
                                         FutexCase{milliseconds(50), true},
                                         FutexCase{milliseconds(1100), true}),
                         [](const testing::TestParamInfo<FutexCase>& row) {
                           return std::to_string(row.param.timeout.count()) + "ms" +
                                  (row.param.old_kernel ? "_OldKernel" : "");
                         });

}  // namespace
