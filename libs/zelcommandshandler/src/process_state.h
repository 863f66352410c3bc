// What this library keeps for the whole process rather than for one plug-in
// object: the agent it was last initialised with, the table of requests the
// agent holds, the ledger, the request deadline, the copies of the runners'
// completion callback alive, and the threads marked to keep the library
// mapped, and the command ids running now. Built at first use and never destroyed, so that a
// callback at exit still finds it; one function answers whether the library may be unloaded.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "zel_cloud_api.h"

namespace zch {

// The agent the plug-in was last initialised with. Read and written
// atomically: completions on the library's and the agent's threads read it
// while a re-init may set another.
ZelCloudAPI* cloud_api() noexcept;
void set_cloud_api(ZelCloudAPI* api) noexcept;

// A copy of the runners' completion callback was made, or dropped. A copy
// dropped on another thread than the delivering one (which made the first,
// and returns into the delivery) marks that thread first: see
// keep_mapped_until_this_thread_ends.
void hook_made() noexcept;
void hook_dropped(bool on_delivering_thread) noexcept;

// A thread of another library that drops a callback of this one still runs
// this library's code after its count falls (the rest of the destructor, the
// free, the return). Marked, the library stays mapped until the thread has
// ended (glibc keeps a library whose thread-exit destructors are due). Each
// thread is marked once, however many threads there are.
void keep_mapped_until_this_thread_ends() noexcept;

// Callbacks into this library's code that are out: copies of the runners'
// callback alive, and callbacks the agent holds. The library may be unloaded
// only at zero; every caller that asks goes through here.
long callbacks_out();
inline bool may_unload() { return callbacks_out() == 0; }

// The agent's callback for user has done all its work: it is counted back,
// and the lock that guards the count is returned held. The callback's last
// statement unlocks it, and the compiler makes that a jump into the C
// library (a test checks the built binary): once the count has fallen, no
// instruction of this library runs, and a host that unloads on the count
// unmaps nothing under the agent's thread.
pthread_mutex_t* callback_returning(void* user) noexcept;

}  // namespace zch
