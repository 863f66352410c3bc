// epoll helpers shared by the platform's users.
#pragma once

#include <sys/epoll.h>

#include <cerrno>

namespace zel {
namespace io {

// Puts fd into the set epfd with the mask events, or changes its mask when it
// is there already. 0 on success, -1 on failure.
inline int epoll_set_fd(int epfd, int fd, unsigned int events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = 0;  // the upper half of the data word stays zero
  event.data.fd = fd;
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &event) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return -1;
  }
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : -1;
}

}  // namespace io
}  // namespace zel
