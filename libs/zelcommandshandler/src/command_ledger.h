// The ledger of the last finished command ids with the status their
// "complete" carried, kept in the settings store below its own key. With the
// running ids (running_commands.h) it makes a command id run at most once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "zel/basic_string_view.h"

namespace zch {

// Outside /tasks, so that task records and their readers never see it.
inline constexpr const char kLedgerKey[] = "/commands/finished";
inline constexpr std::size_t kLedgerSize = 32;
// Longer ids and statuses are not kept, so that one write stays within
// 32 times this (a cloud's ids are far shorter).
inline constexpr std::size_t kLedgerTextLimit = 256;

class CommandLedger {
 public:
  // Reads the ledger from the store, once per init; until the first load
  // nothing is looked up or written. After a failed read nothing is written
  // until a read succeeds: the next lookup or completion tries again.
  void load();
  // The status that command_id finished with; false when it is not there.
  bool find(const char* command_id, std::string& status);
  // command_id finished with status: recorded, and the whole ledger written,
  // unless it holds exactly that already. Past kLedgerSize the oldest goes.
  void add(zel::basic_string_view<char> command_id, zel::basic_string_view<char> status);

  // Not loaded and empty, its memory given back: the state before any
  // init, and the state at unload.
  void reset();

 private:
  struct Entry {
    std::string id;
    std::string status;
    std::string text;  // ["id","status"], as the stored text holds it
  };
  enum class Stored { kRead, kAbsent, kUnreadable, kReplaced };

  // Reads the stored ledger under the entries this load has added since.
  Stored read_locked();
  // Read again before each lookup and each write: another copy of this
  // library in the process (one kept loaded for a late completion) writes
  // the same key. False while the store cannot tell.
  bool readable_locked();
  // The stored text: the entries' texts joined in a JSON array.
  bool write_locked();
  // The entries oldest first from index 0, as the vector's own operations need.
  void in_order_locked();
  Entry* find_locked(const char* id, std::size_t size);

  std::mutex mutex_;
  bool loaded_ = false;
  // The last read failed: what is stored is not known, so it is not written over.
  bool unread_ = false;
  std::string key_;
  // A ring, oldest at first_: once full, the newest entry takes the
  // oldest's place and reuses its texts. Each entry keeps its own text, so
  // that a write joins texts instead of dumping the whole ledger again.
  std::vector<Entry> entries_;
  std::size_t first_ = 0;
  // The stored text as this load last read or wrote it (or failed to write),
  // and how many of the newest entries the store does not hold yet.
  std::string joined_;
  std::size_t unsynced_ = 0;
};

// The process-wide ledger (process_state.cpp): never destroyed (see
// pending_requests()).
CommandLedger& command_ledger();

}  // namespace zch
