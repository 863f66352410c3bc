// How many descriptors the process holds: a leak shows as a count that grows.
#pragma once

#include <dirent.h>

namespace zel_test {

// Counts the entries of /proc/self/fd, the directory's own descriptor included.
inline int open_fd_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) {
      ++n;
    }
    closedir(dir);
  }
  return n;
}

}  // namespace zel_test
