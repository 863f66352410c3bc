// Whether glibc's per-thread malloc caches are off (the tunables a host is
// started with): a small block freed into one stays counted as in use, one
// freed without one does not. Only then is a heap figure exact to the KiB.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace zel_test {

inline bool thread_cache_off() {
  static void* volatile block = nullptr;
  const std::size_t before = mallinfo2().uordblks;
  block = std::malloc(40);
  const std::size_t held = mallinfo2().uordblks;
  std::free(block);
  block = nullptr;
  return held > before && mallinfo2().uordblks < held;
}

}  // namespace zel_test
