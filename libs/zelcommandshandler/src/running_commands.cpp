// The command ids running now, and their claims.
#include "running_commands.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "command_ledger.h"

namespace zch {

RunningClaim::RunningClaim(RunningClaim&& other) noexcept
    : serial_(std::exchange(other.serial_, 0)) {}

RunningClaim& RunningClaim::operator=(RunningClaim&& other) noexcept {
  if (this != &other) {
    release();
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

void RunningClaim::release() noexcept {
  if (serial_ != 0) {
    running_commands().release(std::exchange(serial_, 0));
  }
}

void RunningClaim::hand_over() noexcept {
  if (serial_ != 0) {
    running_commands().hand_over(std::exchange(serial_, 0));
  }
}

RunningCommands::Entry* RunningCommands::find_locked(const std::string& id) {
  const std::size_t hash = std::hash<std::string>()(id);
  for (Entry& entry : entries_) {
    if (entry.hash == hash && entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

RunningCommands::Claim RunningCommands::claim(const std::string& id, RunningClaim& out,
                                              std::string* status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find_locked(id) != nullptr) {
      return Claim::kRunning;
    }
    // Each claim has its own number, so that a claim let go late (at exit,
    // after a reset) never lets go another run of the same id.
    entries_.push_back(Entry{id, std::hash<std::string>()(id), ++last_serial_, false});
    out = RunningClaim(last_serial_);
  }
  // Claimed first: a run that ends meanwhile wrote the ledger before it let
  // the id go, so the lookup sees its entry.
  if (status != nullptr && command_ledger().find(id.c_str(), *status)) {
    out.release();
    return Claim::kFinished;
  }
  return Claim::kClaimed;
}

RunningClaim RunningCommands::end(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* const entry = find_locked(id);
  if (entry == nullptr || !entry->handed_over) {
    return RunningClaim();
  }
  entry->handed_over = false;
  return RunningClaim(entry->serial);
}

void RunningCommands::release(std::uint64_t serial) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [serial](const Entry& entry) { return entry.serial == serial; });
  if (it != entries_.end()) {
    // Order does not matter: the last takes its place, and nothing allocates.
    std::swap(*it, entries_.back());
    entries_.pop_back();
  }
}

void RunningCommands::hand_over(std::uint64_t serial) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.serial == serial) {
      entry.handed_over = true;
    }
  }
}

void RunningCommands::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry>().swap(entries_);
}

}  // namespace zch
