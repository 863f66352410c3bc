/*
 * Keeps a table of unanswered requests under one mutex, where an entry with a handler belongs to a
 * task and one without to a direct command's completion report. An answer, a forget or a passed
 * deadline removes the entry, so whichever comes later finds nothing to act on. The private find
 * takes no lock itself: its callers must hold mutex_ already.
 */
#include "pending_requests.h"

#include <algorithm>
#include <utility>

#include "task_handler.h"
#include "zel/eventfd.h"

namespace zch {

RequestId PendingRequests::add(Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero is no request; a number still pending is never handed out twice.
  do {
    // After the largest id the unsigned counter wraps to 0, and the loop steps on to 1, or further
    // while 1 is still pending.
    ++last_;
  } while (last_ == 0 || find(last_) != entries_.end());
  entry.id = last_;
  entries_.push_back(std::move(entry));
  return last_;
}

std::vector<PendingRequests::Entry>::iterator PendingRequests::find(RequestId id) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [id](const Entry& entry) { return entry.id == id; });
}

RequestId PendingRequests::add_task(TaskHandler* handler) {
  Entry entry;
  entry.handler = handler;
  return add(std::move(entry));
}

RequestId PendingRequests::add_completion(std::unique_ptr<CompletionContext> context,
                                          std::uint32_t tick) {
  Entry entry;
  entry.context = std::move(context);
  entry.tick = tick;
  return add(std::move(entry));
}

bool PendingRequests::answer_task(RequestId id, std::int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = find(id);
  // A completion's id is refused too, as its entry has no handler; take_completion makes the
  // opposite check.
  if (entry == entries_.end() || entry->handler == nullptr) {
    return false;
  }
  // Under the lock: the handler cannot forget its requests, and so cannot
  // go, while its answer is stored.
  entry->handler->step_result.store(status);
  // Notified only after the store, so that the thread woken by event_fd finds this status in
  // step_result.
  zel::eventfd_notify(entry->handler->event_fd);
  entries_.erase(entry);
  return true;
}

std::unique_ptr<CompletionContext> PendingRequests::take_completion(RequestId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = find(id);
  if (entry == entries_.end() || entry->handler != nullptr) {
    return nullptr;
  }
  std::unique_ptr<CompletionContext> context = std::move(entry->context);
  entries_.erase(entry);
  return context;
}

bool PendingRequests::contains(RequestId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(id) != entries_.end();
}

void PendingRequests::forget(RequestId id) {
  // Declared outside the locked block so that it outlives the lock; it stays null for a task's
  // entry.
  std::unique_ptr<CompletionContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = find(id);
    if (entry == entries_.end()) {
      return;
    }
    context = std::move(entry->context);
    entries_.erase(entry);
  }
  // The library's continuation is destroyed outside the lock: it is its code.
}

void PendingRequests::forget_handler(const TaskHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null handler would match the completions, whose handler is null, and drop them unanswered.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [handler](const Entry& entry) { return entry.handler == handler; }),
                 entries_.end());
}

std::vector<std::unique_ptr<CompletionContext>> PendingRequests::take_completions_until(
    std::uint32_t tick) {
  // Handed back instead of called here, so that a continuation runs without the lock and may use
  // this table again.
  std::vector<std::unique_ptr<CompletionContext>> expired;
  std::lock_guard<std::mutex> lock(mutex_);
  // With tick 2 and an entry made at 4294967295 the difference is 3, so the entry is taken; the
  // other way round it is -3 and the entry stays. This holds while the two are less than 2^31
  // ticks apart.
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Ticks wrap; the difference is what counts.
    if (entry->handler == nullptr && static_cast<std::int32_t>(tick - entry->tick) >= 0) {
      expired.push_back(std::move(entry->context));
      entry = entries_.erase(entry);
    } else {
      ++entry;
    }
  }
  return expired;
}

bool PendingRequests::has_completions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& entry) { return entry.handler == nullptr; });
}

std::size_t PendingRequests::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

PendingRequests& pending_requests() {
  static PendingRequests table;
  return table;
}

}  // namespace zch
