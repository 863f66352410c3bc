// Requests started through the agent and not answered yet. A request's user
// data is its number in this table, never an address: an answer that comes
// twice, or after its task or command has gone, finds nothing here and is
// only disposed of.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TaskHandler;

namespace zch {

// One pending completion report of a direct command.
struct CompletionContext {
  std::function<void(std::string)> done;
  std::string status_text;
  // The direct command running until its answer; empty for a redelivery's.
  std::string command_id;
};

using RequestId = std::uintptr_t;

inline void* user_data(RequestId id) noexcept { return reinterpret_cast<void*>(id); }
inline RequestId request_id(void* user) noexcept { return reinterpret_cast<RequestId>(user); }

class PendingRequests {
 public:
  // A task's request; its answer goes to handler. May throw bad_alloc.
  RequestId add_task(TaskHandler* handler);
  // A direct command's completion report, made at deadline tick `tick`.
  RequestId add_completion(std::unique_ptr<CompletionContext> context, std::uint32_t tick);

  // The answer to a task request: stores its status in the handler and wakes
  // it. False when the request is not pending (answered already, abandoned).
  bool answer_task(RequestId id, std::int32_t status);
  // Takes a direct command's context out; empty when id is not pending.
  std::unique_ptr<CompletionContext> take_completion(RequestId id);

  bool contains(RequestId id);
  // The request is abandoned: its answer, if one comes, is only disposed of.
  void forget(RequestId id);
  void forget_handler(const TaskHandler* handler);
  // Direct completions made at or before tick: past their deadline.
  std::vector<std::unique_ptr<CompletionContext>> take_completions_until(std::uint32_t tick);
  bool has_completions();
  std::size_t size();

 private:
  struct Entry {
    RequestId id = 0;
    TaskHandler* handler = nullptr;
    std::unique_ptr<CompletionContext> context;
    std::uint32_t tick = 0;
  };

  RequestId add(Entry entry);
  std::vector<Entry>::iterator find(RequestId id);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  RequestId last_ = 0;
};

PendingRequests& pending_requests();

// Ticks of the deadline timer in one request deadline.
inline constexpr std::uint32_t kDeadlineTicks = 10;

// Calls the continuation of each completion whose deadline has passed.
void expire_completions(std::vector<std::unique_ptr<CompletionContext>> expired);

}  // namespace zch
