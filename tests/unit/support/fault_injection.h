// Failures of the system calls the plug-in makes, injected by interposing
// them in the test executable. Only the calls armed here fail.
#pragma once

#include <cerrno>

namespace faults {

enum class Call { kEpollCreate1, kEventfd, kEpollCtl, kEpollWait, kThreadStart, kTimerSettime };

// Lets `skip` calls through, then fails the next `count` with `error`.
void fail(Call call, int count = 1, int skip = 0, int error = EMFILE);
void clear();
// Calls made (counted whether or not they failed) since the last clear().
int calls(Call call);
// The largest maxevents passed to epoll_wait since the last clear().
int max_events();
// False where thread start cannot be intercepted (sanitizers own pthread_create).
bool can_fail_thread_start();

}  // namespace faults
