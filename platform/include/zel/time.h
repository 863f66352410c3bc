// One-shot and periodic timers on pollable descriptors.
#pragma once

#include <cstdint>

namespace zel {
namespace time {

enum class TimerType : int {
  kMonotonic = 0,
  kRealtime = 1,
};

// A new, unarmed timer descriptor (non-blocking, close-on-exec); -1 with errno set.
int timer_init(TimerType type);
// Arms fd to expire after seconds, then every interval seconds (0: once).
// absolute takes seconds as a point on the timer's clock. 0 or -1.
int timer_start(int fd, std::int32_t seconds, std::int32_t interval, bool absolute);
// Acknowledges an expiry so that fd is unreadable until the next one. 0 or -1.
int timer_tick(int fd);

}  // namespace time
}  // namespace zel
