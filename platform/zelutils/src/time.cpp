// Timers on timerfd. Every delay is multiplied by a scale so that tests can
// run seconds as milliseconds, and every arming is recorded.
#include "zel/time.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zelutils/bounded_record.h"
#include "zelutils/standin.h"

namespace zel {
namespace time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
// A timerfd armed with zero is disarmed, so a scaled-down delay of zero runs
// as one nanosecond: it still expires, at once.
constexpr std::int64_t kShortestNanos = 1;
// Far beyond any delay in use; keeps the arithmetic in range.
constexpr double kLongestNanos = 1e18;

std::atomic<double> g_scale{1.0};
std::atomic<bool> g_zero_disarms{false};

struct Record {
  std::mutex mutex;
  std::vector<testing::Armed> armed;
  // timerfd does not tell its clock; absolute times need it.
  std::map<int, clockid_t> clocks;
  int fail_init = 0;
  int fail_start = 0;
  std::int32_t fail_start_from = 0;
  std::int32_t fail_start_to = 0;
  bool keep = true;
  std::shared_ptr<const testing::StartHook> start_hook;
  std::shared_ptr<const testing::InitHook> init_hook;
};

Record& record() {
  static Record* state = new Record;
  return *state;
}

std::int64_t scaled_nanos(double seconds) {
  double nanos = seconds * g_scale.load(std::memory_order_relaxed) * 1e9;
  if (!(nanos >= 1.0)) {  // also NaN
    return kShortestNanos;
  }
  if (nanos > kLongestNanos) {
    nanos = kLongestNanos;
  }
  return static_cast<std::int64_t>(std::llround(nanos));
}

timespec to_timespec(std::int64_t nanos) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  value.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return value;
}

bool take_init_failure() {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fail_init <= 0) {
    return false;
  }
  --state.fail_init;
  return true;
}

bool take_start_failure(std::int32_t seconds) {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fail_start <= 0 || seconds < state.fail_start_from || seconds > state.fail_start_to) {
    return false;
  }
  --state.fail_start;
  return true;
}

clockid_t clock_of(int fd) {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = state.clocks.find(fd);
  return found != state.clocks.end() ? found->second : CLOCK_MONOTONIC;
}

}  // namespace

int timer_init(TimerType type) {
  if (take_init_failure()) {
    errno = EMFILE;
    return -1;
  }
  const clockid_t clock = type == TimerType::kRealtime ? CLOCK_REALTIME : CLOCK_MONOTONIC;
  const int fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
  std::shared_ptr<const testing::InitHook> hook;
  if (fd >= 0) {
    try {
      Record& state = record();
      std::lock_guard<std::mutex> lock(state.mutex);
      state.clocks[fd] = clock;
      hook = state.init_hook;
    } catch (...) {
      // Without the entry an absolute time is read on the monotonic clock.
    }
  }
  if (hook) {
    (*hook)(fd);
  }
  return fd;
}

int timer_start(int fd, std::int32_t seconds, std::int32_t interval, bool absolute) {
  const bool fails = take_start_failure(seconds);
  std::shared_ptr<const testing::StartHook> hook;
  try {
    Record& state = record();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.keep) {
      zel::standin::keep_record(state.armed,
                                testing::Armed{fd, seconds, interval, absolute, fails});
    }
    hook = state.start_hook;
  } catch (...) {
    // The record is for tests; a full one does not stop the timer.
  }
  if (fails) {
    if (hook != nullptr && *hook) {
      try {
        (*hook)(testing::Armed{fd, seconds, interval, absolute, true}, g_scale.load());
      } catch (...) {
        // A host's hook never fails the timer.
      }
    }
    errno = ENOMEM;
    return -1;
  }
  double delay = static_cast<double>(seconds);
  if (absolute) {
    // A point on the timer's clock: scale what is left until then, so that
    // a scaled delay and the real clock never have to agree.
    timespec now{};
    clock_gettime(clock_of(fd), &now);
    delay = static_cast<double>(seconds) - static_cast<double>(now.tv_sec) -
            static_cast<double>(now.tv_nsec) / 1e9;
  }
  itimerspec setting{};
  const bool disarm = !absolute && seconds == 0 && g_zero_disarms.load();
  setting.it_value = to_timespec(disarm ? 0 : scaled_nanos(delay));
  if (interval > 0) {
    setting.it_interval = to_timespec(scaled_nanos(static_cast<double>(interval)));
  }
  const int result = timerfd_settime(fd, 0, &setting, nullptr) == 0 ? 0 : -1;
  if (hook != nullptr && *hook) {
    try {
      (*hook)(testing::Armed{fd, seconds, interval, absolute}, g_scale.load());
    } catch (...) {
      // A host's hook never fails the timer.
    }
  }
  return result;
}

int timer_tick(int fd) {
  std::uint64_t expirations = 0;
  for (;;) {
    if (::read(fd, &expirations, sizeof(expirations)) ==
        static_cast<ssize_t>(sizeof(expirations))) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN ? 0 : -1;
  }
}

void set_scale(double scale) noexcept {
  if (scale >= 0.0 && std::isfinite(scale)) {
    g_scale.store(scale, std::memory_order_relaxed);
  }
}

double scale() noexcept { return g_scale.load(std::memory_order_relaxed); }

namespace testing {

std::vector<Armed> armed() {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.armed;
}

void clear_armed() {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed.clear();
}

void keep_armed(bool keep) {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.keep = keep;
}

void set_start_hook(StartHook hook) {
  std::shared_ptr<const StartHook> next;
  if (hook) {
    next = std::make_shared<const StartHook>(std::move(hook));
  }
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.start_hook = std::move(next);
}

void set_init_hook(InitHook hook) {
  std::shared_ptr<const InitHook> next;
  if (hook) {
    next = std::make_shared<const InitHook>(std::move(hook));
  }
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.init_hook = std::move(next);
}

void set_zero_disarms(bool disarms) { g_zero_disarms.store(disarms); }

void fail_next_init(int count) {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fail_init = count > 0 ? count : 0;
}

void fail_next_start(int count, std::int32_t from_seconds, std::int32_t to_seconds) {
  Record& state = record();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fail_start = count > 0 ? count : 0;
  state.fail_start_from = from_seconds;
  state.fail_start_to = to_seconds;
}

}  // namespace testing
}  // namespace time
}  // namespace zel
