// A condition variable that waits on the monotonic clock with a bare futex.
// std::condition_variable::wait_for on libstdc++ 11 and later needs
// pthread_cond_clockwait, and a monotonic pthread condition needs
// pthread_condattr_setclock: both glibc 2.34 when linked on glibc 2.34 or
// later. syscall() is as old as glibc. A wall-clock wait would end early when
// the device sets its clock at boot, which is when early commands arrive.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

class MonotonicCondition {
 public:
  // Wakes every waiter. Call after changing what they wait for, under or
  // after the caller's lock.
  void notify_all() noexcept {
    generation_.fetch_add(1);
    syscall(SYS_futex, &generation_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  // As std::condition_variable::wait_for: pred is tested under lock; true
  // when it holds at the end.
  template <typename Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                Predicate pred) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      // Read under the lock: a notify after this changes the word, and the
      // futex wait then returns at once instead of missing it.
      const std::uint32_t seen = generation_.load();
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return false;
      }
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec relative{};
      relative.tv_sec = static_cast<time_t>(seconds.count());
      relative.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
      lock.unlock();
      // FUTEX_WAIT's relative timeout runs on the monotonic clock.
      syscall(SYS_futex, &generation_, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
      lock.lock();
    }
    return true;
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                    std::atomic<std::uint32_t>::is_always_lock_free,
                "the futex word is the atomic itself");
  std::atomic<std::uint32_t> generation_{0};
};
