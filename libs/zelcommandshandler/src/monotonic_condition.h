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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace zch {

// SYS_futex reads a timespec of two longs. A 32-bit target built with
// _TIME_BITS=64 has a wider time_t: there futex_time64 (Linux 5.1) reads the
// native timespec, and SYS_futex, kept for older kernels, two 32-bit fields.
#ifdef SYS_futex_time64
inline constexpr bool kFutexTime64 = sizeof(time_t) > sizeof(long);
#else
inline constexpr bool kFutexTime64 = false;
#endif
static_assert(kFutexTime64 ? sizeof(timespec) == 16 : sizeof(timespec) == 2 * sizeof(long),
              "the native timespec is the layout its futex call reads");

struct FutexTimespec32 {
  std::int32_t tv_sec;
  std::int32_t tv_nsec;
};

template <typename Timespec>
Timespec futex_timeout(std::chrono::nanoseconds left) noexcept {
  // A longer wait ends early and the caller waits again: 32-bit seconds hold no more.
  left = std::min(left, std::chrono::nanoseconds(std::chrono::seconds(INT32_MAX)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  // The padding too: the time64 timespec pads tv_nsec to 64 bits.
  Timespec relative;
  std::memset(&relative, 0, sizeof(relative));
  relative.tv_sec = static_cast<decltype(relative.tv_sec)>(seconds.count());
  relative.tv_nsec = static_cast<decltype(relative.tv_nsec)>((left - seconds).count());
  return relative;
}

// Waits while `word` holds `seen`, at most `left` on the monotonic clock.
// Returns 0 when woken, else the errno (ETIMEDOUT, EAGAIN, EINTR).
inline int futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                      std::chrono::nanoseconds left) noexcept {
  long result = -1;
#ifdef SYS_futex_time64
  if constexpr (kFutexTime64) {
    const auto relative = futex_timeout<timespec>(left);
    result = syscall(SYS_futex_time64, &word, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
    if (result == 0 || errno != ENOSYS) {
      return result == 0 ? 0 : errno;
    }
  }
#endif
  using OldTimespec = std::conditional_t<kFutexTime64, FutexTimespec32, timespec>;
  const auto relative = futex_timeout<OldTimespec>(left);
  result = syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
  return result == 0 ? 0 : errno;
}

// A kernel built without 32-bit time has no SYS_futex at all, for a wake too.
inline void futex_wake_all(const std::atomic<std::uint32_t>& word) noexcept {
#ifdef SYS_futex_time64
  if constexpr (kFutexTime64) {
    if (syscall(SYS_futex_time64, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0) >= 0 ||
        errno != ENOSYS) {
      return;
    }
  }
#endif
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace zch

class MonotonicCondition {
 public:
  // Wakes every waiter. Call after changing what they wait for, under or
  // after the caller's lock.
  void notify_all() noexcept {
    generation_.fetch_add(1);
    zch::futex_wake_all(generation_);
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
      lock.unlock();
      // FUTEX_WAIT's relative timeout runs on the monotonic clock.
      zch::futex_wait(generation_, seen, left);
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
