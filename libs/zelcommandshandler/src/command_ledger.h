// The ledger of the last finished command ids with the status their
// "complete" carried, kept in the settings store below its own key. With the
// running ids (running_commands.h) it makes a command id run at most once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Whether another copy of this library is mapped in the process: copies
// loaded from other files (an upgrade, a reload of a replaced file) each
// have their own objects, and share the store's keys.
bool another_copy_mapped();

// Held while one copy reads and writes a key that other copies write too:
// their own locks do not exclude one another.
class CopiesLock {
 public:
  CopiesLock();
  ~CopiesLock();
  CopiesLock(const CopiesLock&) = delete;
  CopiesLock& operator=(const CopiesLock&) = delete;

 private:
  int fd_;
};

class CommandLedger {
 public:
  // Reads the ledger from the store, once per init; until the first load
  // nothing is looked up or written. After a failed read nothing is written
  // until a read succeeds: the next lookup or completion tries again. A copy
  // that finds another copy of this library mapped shares the ledger.
  void load();
  // The status that command_id finished with; false when it is not there.
  bool find(const char* command_id, std::string& status);
  // command_id finished with status: recorded as the newest, and the whole
  // ledger written, unless it holds exactly that already. Past kLedgerSize
  // the oldest goes. True when the store holds it.
  bool add(zel::basic_string_view<char> command_id, zel::basic_string_view<char> status);
  // Another copy of this library in the process may write the ledger from
  // now on (this one was let go, or one is kept loaded beside it): each
  // lookup reads the store first, and each write reads and writes it under a
  // lock that every copy takes. Until then the store holds what this copy
  // last read or wrote, and neither reads it again.
  void share();

  // Not loaded and empty, its memory given back: the state before any
  // init, and the state at unload.
  void reset();

 private:
  struct Entry {
    std::string id;
    std::string status;
    std::string text;  // ["id","status"], as the stored text holds it
    // When this load added it; 0 for an entry read from the store.
    std::uint64_t added;
  };
  enum class Stored { kRead, kAbsent, kUnreadable, kReplaced };

  // Reads the stored ledger and joins this load's unstored entries to it.
  Stored read_locked();
  // Reads where the store may hold what this copy does not know. False
  // while the store cannot tell.
  bool readable_locked();
  // The stored text: the entries' texts joined in a JSON array.
  bool write_locked();
  // The entry of id, or entries_.end().
  std::vector<std::unique_ptr<Entry>>::iterator find_locked(const char* id, std::size_t size);

  std::mutex mutex_;
  bool loaded_ = false;
  bool shared_ = false;
  // The last read failed: what is stored is not known, so it is not written over.
  bool unread_ = false;
  // joined_ is a text this load read or wrote: entries of the store that it
  // lacks came later than this load's unstored ones.
  bool known_ = false;
  std::string key_;
  // Oldest first, one per id, at most kLedgerSize. Each entry keeps its own
  // text, so that a write joins texts instead of dumping the whole ledger;
  // held by pointer, so that the oldest leaves without moving the others'
  // texts and lends its memory to the newest.
  std::vector<std::unique_ptr<Entry>> entries_;
  // Every entry added up to stored_upto_ is in the store (or was dropped
  // from it by a newer write); the ones added later are not yet.
  std::uint64_t added_ = 0;
  std::uint64_t stored_upto_ = 0;
  // The stored text as this load last read or wrote it.
  std::string joined_;
  // The text of a write, joined_ once stored; kept for its memory.
  std::string attempt_;
};

// The process-wide ledger (process_state.cpp): never destroyed (see
// pending_requests()).
CommandLedger& command_ledger();

}  // namespace zch
