// The command ids running now, and their claims.
#include "running_commands.h"

#include <algorithm>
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

std::vector<RunningCommands::Place>::iterator RunningCommands::place_locked(Key key) {
  return std::lower_bound(places_.begin(), places_.end(), key,
                          [](const Place& place, Key wanted) { return place.key < wanted; });
}

RunningCommands::Entry* RunningCommands::find_locked(const std::string& id, std::size_t hash) {
  for (auto it = place_locked(Key{hash, 0}); it != places_.end() && it->key.first == hash; ++it) {
    Entry& entry = entries_[it->slot];
    if (entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

RunningCommands::Entry* RunningCommands::find_locked(const std::string& id) {
  return find_locked(id, std::hash<std::string>()(id));
}

RunningCommands::Claim RunningCommands::claim(const std::string& id, RunningClaim& out,
                                              std::string* status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t hash = std::hash<std::string>()(id);
    if (find_locked(id, hash) != nullptr) {
      return Claim::kRunning;
    }
    // Each claim has its own number, so that a claim let go late (at exit,
    // after a reset) never lets go another run of the same id.
    // Never 0, which is no claim.
    const Key key{hash, last_serial_ + 1 != 0 ? last_serial_ + 1 : 1};
    const auto at = place_locked(key) - places_.begin();
    const Place place{key, entries_.size()};
    entries_.push_back(Entry{id, key, false});
    // Out of memory: the entry goes again, and both are as they were.
    try {
      places_.push_back(place);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    std::move_backward(places_.begin() + at, places_.end() - 1, places_.end());
    places_[static_cast<std::size_t>(at)] = place;
    last_serial_ = key.second;
    // Empty: each caller's claim is new.
    out.key_ = key;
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
  return RunningClaim(entry->key);
}

void RunningCommands::release(Key key) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto place = place_locked(key);
  if (place == places_.end() || place->key != key) {
    return;
  }
  const std::size_t slot = place->slot;
  places_.erase(place);
  // The last entry takes the slot, its place is told so, and nothing allocates.
  if (slot + 1 != entries_.size()) {
    entries_[slot] = std::move(entries_.back());
    place_locked(entries_[slot].key)->slot = slot;
  }
  entries_.pop_back();
}

void RunningCommands::hand_over(Key key) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto place = place_locked(key);
  if (place != places_.end() && place->key == key) {
    entries_[place->slot].handed_over = true;
  }
}

void RunningCommands::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry>().swap(entries_);
  std::vector<Place>().swap(places_);
}

}  // namespace zch
