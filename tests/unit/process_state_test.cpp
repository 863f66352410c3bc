// Guards the process-wide state: a thread that drops a runner's callback is
// marked to keep the library mapped once, whatever the number of threads
// alive (each mark is a thread-exit registration, memory until the thread
// ends), and marked again when a new thread takes its place; the copies of
// the callback alive and the agent's callbacks out both say the library may
// not unload.
#include "process_state.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pending_requests.h"

namespace {

std::atomic<int> g_registrations{0};

}  // namespace

// Every thread-exit registration the plug-in's objects make in this
// executable passes here.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) noexcept {
  using Real = int (*)(void (*)(void*), void*, void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  g_registrations.fetch_add(1);
  return real(destructor, object, dso);
}

namespace {

TEST(ProcessStateTest, HookDropped_MarksEachThreadOnceWhateverTheNumberOfThreads) {
  constexpr int kDrops = 3;
  for (const int threads : {1, 16, 17, 64}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    g_registrations = 0;
    std::mutex mutex;
    std::condition_variable all_marked;
    int marked = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < kDrops; ++i) {
          zch::hook_made();
          zch::hook_dropped(false);
        }
        // Every thread alive and marked at once before the next drops.
        std::unique_lock<std::mutex> lock(mutex);
        ++marked;
        all_marked.notify_all();
        all_marked.wait(lock, [&] { return marked == threads; });
        lock.unlock();
        for (int i = 0; i < kDrops; ++i) {
          zch::hook_made();
          zch::hook_dropped(false);
        }
      });
    }
    for (auto& thread : pool) {
      thread.join();
    }
    // Threads of the round before ended: their places are free, and a new
    // thread that reuses one's handle is marked again.
    EXPECT_EQ(g_registrations.load(), threads);
  }
}

TEST(ProcessStateTest, HookDropped_OnTheDeliveringThreadMarksNothing) {
  g_registrations = 0;
  std::thread([] {
    zch::hook_made();
    zch::hook_dropped(true);
  }).join();
  EXPECT_EQ(g_registrations.load(), 0);
}

TEST(ProcessStateTest, MayUnload_OnlyWithNoHookAliveAndNoCallbackOut) {
  ASSERT_TRUE(zch::may_unload());
  zch::hook_made();
  EXPECT_FALSE(zch::may_unload()) << "a runner's callback is alive";
  EXPECT_EQ(zch::callbacks_out(), 1);
  zch::hook_dropped(true);
  EXPECT_TRUE(zch::may_unload());
  const zch::RequestId id = zch::pending_requests().add_expiry();
  EXPECT_FALSE(zch::may_unload()) << "the agent holds a callback";
  // The callback's last act: its number is counted back under the lock.
  pthread_mutex_unlock(zch::callback_returning(zch::user_data(id)));
  EXPECT_TRUE(zch::may_unload());
  // Called back twice: nothing else is counted back.
  const zch::RequestId other = zch::pending_requests().add_expiry();
  pthread_mutex_unlock(zch::callback_returning(zch::user_data(id)));
  EXPECT_EQ(zch::callbacks_out(), 1);
  pthread_mutex_unlock(zch::callback_returning(zch::user_data(other)));
  EXPECT_TRUE(zch::may_unload());
}

// The table kept in the order of its numbers: among many requests each
// answer finds its own, in any order, and once a number has been answered
// nothing finds it. Past the bound of callbacks told apart, the oldest go.
TEST(PendingRequestsTest, ManyRequests_EachAnswerFindsItsOwnAndTheOldestGoPastTheBound) {
  constexpr int kRequests = 1500;
  constexpr int kTracked = 1024;
  zch::PendingRequests table(3);
  std::vector<zch::RequestId> ids;
  const auto id_of = [&ids](int i) { return ids[static_cast<std::size_t>(i)]; };
  for (int i = 0; i < kRequests; ++i) {
    auto context = std::make_unique<zch::CompletionContext>();
    context->status_text = std::to_string(i);
    ids.push_back(table.add_completion(std::move(context), 0));
    ASSERT_TRUE(i == 0 || id_of(i) > id_of(i - 1)) << "numbers out of turn";
  }
  // Every other one from the newest down, then the rest from the oldest up.
  std::vector<int> order;
  for (int i = kRequests - 1; i >= 0; i -= 2) {
    order.push_back(i);
  }
  for (int i = kRequests % 2 == 0 ? 0 : 1; i < kRequests; i += 2) {
    order.push_back(i);
  }
  for (const int i : order) {
    auto context = table.take_completion(id_of(i));
    ASSERT_NE(context, nullptr) << i;
    EXPECT_EQ(context->status_text, std::to_string(i));
    EXPECT_EQ(table.take_completion(id_of(i)), nullptr) << "answered twice: " << i;
  }
  EXPECT_EQ(table.size(), 0u);
  // The newest kTracked are told apart; the others are counted as one.
  EXPECT_EQ(table.callbacks_out(), static_cast<std::size_t>(kTracked + 1));
  for (int i = kRequests - kTracked; i < kRequests; ++i) {
    pthread_mutex_unlock(table.called_locked(id_of(i)));
  }
  EXPECT_EQ(table.callbacks_out(), 1u) << "an untold callback may still come: never unloaded";
  // A number still out is never handed out again.
  const zch::RequestId next = table.add_expiry();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), next), 0);
}

}  // namespace
