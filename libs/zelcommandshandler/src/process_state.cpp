// The process-wide state of the library and the answer to "may it unload?".
#include "process_state.h"

#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "command_ledger.h"
#include "pending_requests.h"
#include "running_commands.h"
#include "task_handler.h"

// The exported agent pointer, read here only through the atomic accessors.
extern __attribute__((visibility("default"))) ZelCloudAPI* g_zelcloud_api;

// The C++ ABI's registration of a thread-exit destructor, and this library's
// handle, as the compiler uses them for thread_local objects.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) noexcept;
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace zch {
namespace {

// The process's count of objects loaded so far: every dlopen that maps an
// object adds one, so each load of this library reads its own number.
RequestId objects_loaded() {
  unsigned long long adds = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* out) {
        if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof(info->dlpi_adds)) {
          *static_cast<unsigned long long*>(out) = info->dlpi_adds;
        }
        return 1;  // the first object tells
      },
      &adds);
  return static_cast<RequestId>(adds);
}

struct State {
  State() : requests(objects_loaded()) {}
  PendingRequests requests;
  CommandLedger ledger;
  RunningCommands running;
};

State& state() {
  // In the library's own memory, built at first use and never destroyed:
  // it goes with the mapping at unload, and at exit nothing tears it down
  // under a thread that still answers.
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* const built = new (storage) State();
  return *built;
}

std::atomic<std::int32_t> g_request_deadline{0};
std::atomic<long> g_hooks_alive{0};

// The marked threads. No thread_local: a dynamic TLS block of an unloaded
// library stays behind in other threads' vectors, where a leak checker reads
// it after the unmap. Plain memory with nothing to destroy: a marked thread
// may end after the static destructors ran. It holds the marked threads
// alive now, and is given back when the last has ended, before any unload.
pthread_mutex_t g_marked_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t* g_marked = nullptr;
std::size_t g_marked_count = 0;
std::size_t g_marked_room = 0;

// Under the mutex: self's place among the marked threads, or the count.
std::size_t marked_place(pthread_t self) {
  std::size_t i = 0;
  while (i < g_marked_count && pthread_equal(g_marked[i], self) == 0) {
    ++i;
  }
  return i;
}

// Under the mutex: room for one more mark; false when memory is short.
bool room_for_one() {
  if (g_marked_count < g_marked_room) {
    return true;
  }
  const std::size_t room = g_marked_room == 0 ? 8 : 2 * g_marked_room;
  void* grown = std::realloc(g_marked, room * sizeof(pthread_t));
  if (grown == nullptr) {
    return false;
  }
  g_marked = static_cast<pthread_t*>(grown);
  g_marked_room = room;
  return true;
}

// Run by glibc at the thread's end; until then it keeps this library mapped.
void thread_ended(void* /*unused*/) {
  pthread_mutex_lock(&g_marked_mutex);
  const std::size_t place = marked_place(pthread_self());
  if (place < g_marked_count) {
    g_marked[place] = g_marked[--g_marked_count];
  }
  if (g_marked_count == 0) {
    std::free(g_marked);
    g_marked = nullptr;
    g_marked_room = 0;
  }
  pthread_mutex_unlock(&g_marked_mutex);
}

}  // namespace

PendingRequests& pending_requests() { return state().requests; }
CommandLedger& command_ledger() { return state().ledger; }
RunningCommands& running_commands() { return state().running; }

namespace testing {
void set_request_deadline(std::int32_t seconds) noexcept { g_request_deadline.store(seconds); }
}  // namespace testing

std::int32_t request_deadline() noexcept {
  const std::int32_t seconds = g_request_deadline.load();
  return seconds > 0 ? seconds : kRequestDeadlineSeconds;
}

ZelCloudAPI* cloud_api() noexcept { return __atomic_load_n(&g_zelcloud_api, __ATOMIC_ACQUIRE); }

void set_cloud_api(ZelCloudAPI* api) noexcept {
  __atomic_store_n(&g_zelcloud_api, api, __ATOMIC_RELEASE);
}

void hook_made() noexcept { g_hooks_alive.fetch_add(1); }

void hook_dropped(bool on_delivering_thread) noexcept {
  // The host unloads no library mid-delivery: the delivering thread needs
  // no mark.
  if (!on_delivering_thread) {
    keep_mapped_until_this_thread_ends();
  }
  g_hooks_alive.fetch_sub(1);
}

void keep_mapped_until_this_thread_ends() noexcept {
  const pthread_t self = pthread_self();
  pthread_mutex_lock(&g_marked_mutex);
  if (marked_place(self) == g_marked_count) {
    // Without room the thread is registered unmarked, again at its next
    // drop: more memory, never less safety.
    const bool room = room_for_one();
    if (__cxa_thread_atexit(thread_ended, nullptr, &__dso_handle) == 0 && room) {
      g_marked[g_marked_count++] = self;
    }
  }
  pthread_mutex_unlock(&g_marked_mutex);
}

long callbacks_out() {
  return g_hooks_alive.load() + static_cast<long>(pending_requests().callbacks_out());
}

pthread_mutex_t* callback_returning(void* user) noexcept {
  return pending_requests().called_locked(request_id(user));
}

}  // namespace zch
