/*
 * Defines the epoll, eventfd, timerfd and thread-start functions inside the test executable, so
 * that calls bind here before they reach libc. Each wrapper asks should_fail() whether its plan
 * says to fail now, and otherwise forwards to the next definition. Tests arm the plans through
 * fail(); a mutex guards them, since a wrapper runs on whatever thread makes the call. Plans are
 * global and outlast a test until clear() resets them.
 */
#include "fault_injection.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <atomic>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZCH_NO_THREAD_INTERPOSE 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZCH_NO_THREAD_INTERPOSE 1
#endif

namespace {

struct Plan {
  int skip = 0;
  int count = 0;
  int error = 0;
  int calls = 0;
};

std::mutex g_mutex;
// Indexed by the value of faults::Call, so a new enumerator needs a larger array.
Plan g_plans[6];
std::atomic<int> g_max_events{0};

Plan& plan(faults::Call call) { return g_plans[static_cast<int>(call)]; }

// True when this call must fail; sets errno then.
bool should_fail(faults::Call call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Plan& p = plan(call);
  ++p.calls;
  // After fail(call, 2, 1) the first call passes, the second and third fail, and the fourth passes
  // again.
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  if (p.count > 0) {
    --p.count;
    errno = p.error;
    return true;
  }
  return false;
}

template <typename Fn>
Fn real(const char* name) {
  // RTLD_NEXT skips this executable's own definition; a plain lookup by name could find the
  // wrapper again and recurse without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace faults {

void fail(Call call, int count, int skip, int error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Plan& p = plan(call);
  // Replaces what is left of an earlier plan, but keeps the call count running.
  p.count = count;
  p.skip = skip;
  p.error = error;
}

void clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Plan& p : g_plans) {
    p = Plan{};
  }
  g_max_events = 0;
}

int calls(Call call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return plan(call).calls;
}

int max_events() { return g_max_events; }

bool can_fail_thread_start() {
#ifdef ZCH_NO_THREAD_INTERPOSE
  return false;
#else
  return true;
#endif
}

}  // namespace faults

extern "C" {

int epoll_create1(int flags) {
  // Resolved once, and before should_fail(), so the lookup cannot disturb the errno set there.
  static const auto fn = real<int (*)(int)>("epoll_create1");
  return should_fail(faults::Call::kEpollCreate1) ? -1 : fn(flags);
}

int eventfd(unsigned int count, int flags) {
  static const auto fn = real<int (*)(unsigned int, int)>("eventfd");
  return should_fail(faults::Call::kEventfd) ? -1 : fn(count, flags);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  static const auto fn = real<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
  return should_fail(faults::Call::kEpollCtl) ? -1 : fn(epfd, op, fd, event);
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  static const auto fn = real<int (*)(int, struct epoll_event*, int, int)>("epoll_wait");
  int seen = g_max_events.load();
  // A failed exchange reloads seen, so a larger value stored by another thread ends the loop and
  // is kept.
  while (maxevents > seen && !g_max_events.compare_exchange_weak(seen, maxevents)) {
  }
  return should_fail(faults::Call::kEpollWait) ? -1 : fn(epfd, events, maxevents, timeout);
}

// Every timer of the stand-in is armed through this call; a 64-bit time_t
// renames it.
#if defined(__USE_TIME_BITS64)
constexpr const char kTimerfdSettime[] = "__timerfd_settime64";
#else
constexpr const char kTimerfdSettime[] = "timerfd_settime";
#endif
int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  static const auto fn =
      real<int (*)(int, int, const struct itimerspec*, struct itimerspec*)>(kTimerfdSettime);
  return should_fail(faults::Call::kTimerSettime) ? -1 : fn(fd, flags, value, old);
}

#ifndef ZCH_NO_THREAD_INTERPOSE
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static const auto fn =
      real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (should_fail(faults::Call::kThreadStart)) {
    // pthread_create returns its error instead of setting errno, so the error given to fail() does
    // not show here.
    return EAGAIN;
  }
  return fn(thread, attr, start, arg);
}
#endif

}  // extern "C"
