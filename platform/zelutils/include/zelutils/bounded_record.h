// The records the stand-ins keep for tests (requests, calls, writes, armed
// timers) hold the newest entries up to a bound, so that a long zelhost run
// does not grow without end. Tests see far fewer entries than the bound.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zel {
namespace standin {

inline constexpr std::size_t kMaxRecords = 100000;

// Appends entry; at the bound the older half goes first.
template <typename T>
void keep_record(std::vector<T>& record, T entry) {
  if (record.size() >= kMaxRecords) {
    record.erase(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(kMaxRecords / 2));
  }
  record.push_back(std::move(entry));
}

}  // namespace standin
}  // namespace zel
