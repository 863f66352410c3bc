// Notify and read on an eventfd. The counter only says "something happened":
// a saturated counter is as good as a notification.
#include "zel/eventfd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zel {

int eventfd_notify(int fd) {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN ? 0 : -1;
  }
}

int eventfd_read_notification(int fd) {
  std::uint64_t count = 0;
  for (;;) {
    if (::read(fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN ? 0 : -1;
  }
}

}  // namespace zel
