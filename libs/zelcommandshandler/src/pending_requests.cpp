// The table of requests the agent holds, and their numbers.
#include "pending_requests.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include "task_handler.h"
#include "zel/eventfd.h"

namespace zch {
namespace {

// A request number is a load's base and a count within it: 32 and 32 bits,
// or on a 32-bit device 12 and 20.
constexpr unsigned kCountBits = sizeof(RequestId) * CHAR_BIT >= 64 ? 32 : 20;
constexpr RequestId kCountMask = (RequestId{1} << kCountBits) - 1;
// Past this many callbacks out, the oldest are only counted.
constexpr std::size_t kMaxTracked = 1024;

}  // namespace

PendingRequests::PendingRequests(RequestId load) noexcept : base_(load << kCountBits) {}

RequestId PendingRequests::next_number_locked() {
  // Zero is no request; a number still pending, or whose callback is still
  // out, is never handed out twice.
  RequestId id = 0;
  do {
    last_ = (last_ + 1) & kCountMask;
    id = base_ | last_;
  } while (last_ == 0 || find(id) != entries_.end() || is_out(id));
  return id;
}

void PendingRequests::track_out_locked(RequestId id) {
  if (out_.size() >= kMaxTracked) {
    // Numbers are handed out in turn: the oldest is the next one after id.
    auto oldest = std::upper_bound(out_.begin(), out_.end(), id);
    out_.erase(oldest != out_.end() ? oldest : out_.begin());
    untracked_out_ = true;
  }
  try {
    out_.insert(std::lower_bound(out_.begin(), out_.end(), id), id);
  } catch (...) {
    // Not told apart from now on, and so never unloaded.
    untracked_out_ = true;
  }
}

RequestId PendingRequests::add(Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const RequestId id = next_number_locked();
  entry.id = id;
  entries_.insert(std::lower_bound(entries_.begin(), entries_.end(), id, before), std::move(entry));
  track_out_locked(id);
  return id;
}

RequestId PendingRequests::add_expiry() {
  std::lock_guard<std::mutex> lock(mutex_);
  const RequestId id = next_number_locked();
  track_out_locked(id);
  return id;
}

bool PendingRequests::is_out(RequestId id) const {
  return std::binary_search(out_.begin(), out_.end(), id);
}

pthread_mutex_t* PendingRequests::called_locked(RequestId id) noexcept {
  pthread_mutex_t* const mutex = mutex_.native_handle();
  // A default mutex's lock does not fail.
  pthread_mutex_lock(mutex);
  const auto found = std::lower_bound(out_.begin(), out_.end(), id);
  if (found != out_.end() && *found == id) {
    out_.erase(found);
  }
  return mutex;
}

void PendingRequests::refused(RequestId id) {
  std::unique_ptr<CompletionContext> context;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::lower_bound(out_.begin(), out_.end(), id);
  if (found != out_.end() && *found == id) {
    out_.erase(found);
  }
  auto entry = find(id);
  if (entry != entries_.end()) {
    context = std::move(entry->context);
    entries_.erase(entry);
  }
}

std::size_t PendingRequests::callbacks_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_.size() + (untracked_out_ ? 1 : 0);
}

void PendingRequests::release_memory() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) {
    std::vector<Entry>().swap(entries_);
  }
  if (out_.empty()) {
    std::vector<RequestId>().swap(out_);
  }
}

std::vector<PendingRequests::Entry>::iterator PendingRequests::find(RequestId id) {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), id, before);
  return found != entries_.end() && found->id == id ? found : entries_.end();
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

bool PendingRequests::forget(RequestId id) {
  std::unique_ptr<CompletionContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = find(id);
    if (entry == entries_.end()) {
      return false;
    }
    context = std::move(entry->context);
    entries_.erase(entry);
  }
  // The library's continuation is destroyed outside the lock: it is its code.
  return true;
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

}  // namespace zch
