/*
 * Replaces the malloc family for the whole binary: the wrappers call the C library's own entry
 * points and, while counting is on, add or subtract the block's size in two global atomics. What
 * counts is when the call happens, so a block allocated before counting began and freed during it
 * lowers the totals, which can go below zero. With ZCH_NO_HEAP_COUNTING the wrappers are left out
 * and the totals stay at zero.
 */
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>

// The C library's own entry points, which the ones below wrap.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace zchbench {
namespace heap {
namespace {

// Constant-initialised, so malloc may be called before any constructor has run.
std::atomic<bool> g_on{false};
std::atomic<std::int64_t> g_bytes{0};
std::atomic<std::int64_t> g_blocks{0};

bool on() noexcept { return g_on.load(std::memory_order_relaxed); }

std::int64_t usable(void* block) noexcept {
  // The usable size, not the requested one: free gets only the pointer and must subtract the
  // figure that was added.
  return block != nullptr ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0;
}

void adjust(std::int64_t bytes, std::int64_t blocks) noexcept {
  g_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_blocks.fetch_add(blocks, std::memory_order_relaxed);
}

}  // namespace

#ifdef ZCH_NO_HEAP_COUNTING
bool available() noexcept { return false; }
#else
bool available() noexcept { return true; }
#endif
void set_counting(bool on) noexcept { g_on.store(on, std::memory_order_relaxed); }
std::int64_t live_bytes() noexcept { return g_bytes.load(std::memory_order_relaxed); }
std::int64_t live_blocks() noexcept { return g_blocks.load(std::memory_order_relaxed); }

// Called by the wrappers below.
void* counted(void* block) noexcept {
  if (block != nullptr && on()) {
    adjust(usable(block), 1);
  }
  return block;
}

}  // namespace heap
}  // namespace zchbench

#ifndef ZCH_NO_HEAP_COUNTING
extern "C" {

void* malloc(std::size_t size) { return zchbench::heap::counted(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) {
  return zchbench::heap::counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) {
  using namespace zchbench::heap;
  const bool counting = on();
  // Measured now, since the old block may be gone after the call.
  const std::int64_t before = counting ? usable(block) : 0;
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr && size != 0) {
    return nullptr;  // failed: the old block stays as it was
  }
  if (counting) {
    // Resizing a block gives 0, realloc(nullptr, 100) gives 1, and a size of 0 that frees the
    // block and returns null gives -1.
    const std::int64_t blocks = (block == nullptr ? 1 : 0) - (moved == nullptr ? 1 : 0);
    adjust(usable(moved) - before, blocks);
  }
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  return zchbench::heap::counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return zchbench::heap::counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // A power of two shares no bit with itself minus one: 16 & 15 is 0, but 24 & 23 is 16, so 24 is
  // refused.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return 22;  // EINVAL
  }
  void* block = zchbench::heap::counted(__libc_memalign(alignment, size));
  if (block == nullptr) {
    return 12;  // ENOMEM
  }
  *out = block;
  return 0;
}

void free(void* block) {
  using namespace zchbench::heap;
  if (block != nullptr && on()) {
    // Must come before the release: the size cannot be read from a freed block.
    adjust(-usable(block), -1);
  }
  __libc_free(block);
}

}  // extern "C"
#endif  // ZCH_NO_HEAP_COUNTING
