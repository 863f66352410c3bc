// Requests started through the agent and not answered yet. A request's user
// data is its number in this table, never an address: an answer that comes
// twice, or after its task or command has gone, finds nothing here and is
// only disposed of. The table also counts every callback the agent holds,
// answered or not, so that the library is never unloaded under one.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "running_commands.h"

class TaskHandler;

namespace zch {

// One pending completion report of a direct command.
struct CompletionContext {
  std::function<void(std::string)> done;
  std::string status_text;
  // The direct command's id, running until its answer; empty for a
  // redelivery's report.
  RunningClaim claim;
};

using RequestId = std::uintptr_t;

inline void* user_data(RequestId id) noexcept { return reinterpret_cast<void*>(id); }
inline RequestId request_id(void* user) noexcept { return reinterpret_cast<RequestId>(user); }

class PendingRequests {
 public:
  // load: this load of the library among the process's loads; numbers of
  // two loads never meet (within 4,096 loads on a 32-bit device).
  explicit PendingRequests(RequestId load) noexcept;

  // A task's request; its answer goes to handler. May throw bad_alloc.
  RequestId add_task(TaskHandler* handler);
  // A direct command's completion report, made at deadline tick `tick`.
  RequestId add_completion(std::unique_ptr<CompletionContext> context, std::uint32_t tick);

  // The agent's callback for id is no longer out (a number called back
  // already changes nothing). Returns the table's lock held: the callback
  // unlocks it as its last act (see callback_returning).
  pthread_mutex_t* called_locked(RequestId id) noexcept;
  // The agent refused id (create or send failed): no callback is out.
  void refused(RequestId id);

  // The answer to a task request: stores its status in the handler and wakes
  // it. False when the request is not pending (answered already, abandoned).
  bool answer_task(RequestId id, std::int32_t status);
  // Takes a direct command's context out; empty when id is not pending.
  std::unique_ptr<CompletionContext> take_completion(RequestId id);

  bool contains(RequestId id);
  // The request is abandoned: its answer, if one comes, is only disposed of.
  // False when it was not pending (answered first).
  bool forget(RequestId id);
  void forget_handler(const TaskHandler* handler);
  // Direct completions made at or before tick: past their deadline.
  std::vector<std::unique_ptr<CompletionContext>> take_completions_until(std::uint32_t tick);
  bool has_completions();
  std::size_t size();

  // An "expired" answer's number: no entry, only a callback out until the
  // agent calls it once. A second answer to it finds nothing out.
  RequestId add_expiry();

  // Callbacks the agent holds: pending requests, abandoned ones and expiry
  // answers not called back yet.
  std::size_t callbacks_out();
  // Gives back the memory of an empty table (at unload).
  void release_memory();

 private:
  struct Entry {
    RequestId id = 0;
    TaskHandler* handler = nullptr;
    std::unique_ptr<CompletionContext> context;
    std::uint32_t tick = 0;
  };

  // Both tables are kept in the order of their numbers: a lookup is a
  // binary search, however many requests are out.
  static bool before(const Entry& entry, RequestId id) noexcept { return entry.id < id; }
  RequestId add(Entry entry);
  // Under mutex_: the next free number; its callback counted out.
  RequestId next_number_locked();
  void track_out_locked(RequestId id);
  std::vector<Entry>::iterator find(RequestId id);
  bool is_out(RequestId id) const;

  std::mutex mutex_;
  std::vector<Entry> entries_;
  const RequestId base_;
  RequestId last_ = 0;
  // Numbers whose callback the agent still holds. Past kMaxTracked the
  // oldest is no longer told apart: the library then stays loaded for good.
  std::vector<RequestId> out_;
  bool untracked_out_ = false;
};

// The process-wide table (process_state.cpp): never destroyed, so that a
// task handler or an answer at exit finds it whatever order the process
// tears down in.
PendingRequests& pending_requests();

// Ticks of the deadline timer in one request deadline.
inline constexpr std::uint32_t kDeadlineTicks = 10;

}  // namespace zch
