// The command ids running now, and their claims.
#include "running_commands.h"

#include <functional>
#include <utility>

#include "command_ledger.h"

namespace zch {

RunningClaim::RunningClaim(RunningClaim&& other) noexcept
    : key_(std::exchange(other.key_, Key{0, 0})) {}

RunningClaim& RunningClaim::operator=(RunningClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, Key{0, 0});
  }
  return *this;
}

void RunningClaim::release() noexcept {
  if (held()) {
    running_commands().release(std::exchange(key_, Key{0, 0}));
  }
}

void RunningClaim::hand_over() noexcept {
  if (held()) {
    running_commands().hand_over(std::exchange(key_, Key{0, 0}));
  }
}

RunningCommands::Entries::iterator RunningCommands::find_locked(const std::string& id) {
  const std::size_t hash = std::hash<std::string>()(id);
  for (auto it = entries_.lower_bound(RunningClaim::Key{hash, 0});
       it != entries_.end() && it->first.first == hash; ++it) {
    if (it->second.id == id) {
      return it;
    }
  }
  return entries_.end();
}

RunningCommands::Claim RunningCommands::claim(const std::string& id, RunningClaim& out,
                                              std::string* status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find_locked(id) != entries_.end()) {
      return Claim::kRunning;
    }
    // Each claim has its own number, so that a claim let go late (at exit,
    // after a reset) never lets go another run of the same id.
    const RunningClaim::Key key{std::hash<std::string>()(id), ++last_serial_};
    entries_.emplace(key, Entry{id, false});
    out = RunningClaim(key);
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
  const auto entry = find_locked(id);
  if (entry == entries_.end() || !entry->second.handed_over) {
    return RunningClaim();
  }
  entry->second.handed_over = false;
  return RunningClaim(entry->first);
}

void RunningCommands::release(RunningClaim::Key key) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

void RunningCommands::hand_over(RunningClaim::Key key) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry != entries_.end()) {
    entry->second.handed_over = true;
  }
}

void RunningCommands::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace zch
