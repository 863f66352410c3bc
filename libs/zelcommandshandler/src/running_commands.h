// The command ids running now, of both kinds, apart from the ledger of
// finished ones: together they make a command id run at most once.
//
// The at-most-once rule, for every kind and every site:
// 1. A delivery claims its id, then looks in the ledger (claim() does both).
// 2. A run writes its ledger entry before its "complete" is started, and
//    before it lets its id go: a direct command when its report's answer or
//    deadline ends it, just before the library's continuation (which may be
//    a reboot that never returns); a task when its "complete" is started.
// So a delivery finds the id running, or finished, or free, never neither
// while a run ends. A run whose ledger entry could not be written runs
// again if delivered again, as before the ledger.
//
// The lock here is a leaf: nothing is called under it, and it may be taken
// under any other lock of the plug-in (their order: handler_api_impl.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zch {

// One run's hold on its id, moved from the delivery to what runs it; the id
// is let go when the claim is released or destroyed. Empty: no id is held
// (a redelivery's report, a claim already let go).
class RunningClaim {
 public:
  RunningClaim() noexcept = default;
  ~RunningClaim() { release(); }
  RunningClaim(RunningClaim&& other) noexcept;
  RunningClaim& operator=(RunningClaim&& other) noexcept;
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;

  bool held() const noexcept { return key_.second != 0; }
  // The id stops running; a later delivery finds it in the ledger, or runs it.
  void release() noexcept;
  // A runner of the commands library has the command, or may have it (it
  // threw): the id stays running until that runner ends it (see end()).
  void hand_over() noexcept;

 private:
  friend class RunningCommands;
  // The id's hash and the claim's own number (0: none). A word each: on a
  // 32-bit device a number comes again after 4 billion claims, far more
  // than any one claim outlives.
  using Key = std::pair<std::size_t, std::size_t>;
  explicit RunningClaim(Key key) noexcept : key_(key) {}
  Key key_{0, 0};
};

class RunningCommands {
 public:
  enum class Claim {
    kClaimed,   // the id was free: it runs under this claim
    kRunning,   // it runs already, under this name or another
    kFinished,  // it is in the ledger: status is what its "complete" carried
  };
  // Checks the running ids and then the ledger, claiming the id on the way.
  // Without status the ledger is not asked: a restored task's id, at a
  // start, whose task writes the ledger itself.
  Claim claim(const std::string& id, RunningClaim& out, std::string* status);
  // A runner ended the command it was handed: the claim of the run's first
  // end, empty for a second end or an id that was never handed over.
  RunningClaim end(const std::string& id);
  bool running(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_locked(id) != nullptr;
  }

  // Nothing running, its memory given back: the state at unload.
  void reset();

 private:
  friend class RunningClaim;
  using Key = RunningClaim::Key;
  struct Entry {
    std::string id;
    Key key;
    // Handed over to a runner and not ended yet: its end claims it again.
    bool handed_over;
  };
  // Where each entry is, ordered by the id's hash and then the claim's
  // number: a lookup among many running ids (a recovery of 1,000 tasks)
  // visits only those of its hash, a claim finds its own entry without a
  // text compared, and nothing is allocated per claim once both vectors
  // have grown.
  struct Place {
    Key key;
    std::size_t slot;
  };
  Entry* find_locked(const std::string& id, std::size_t hash);
  Entry* find_locked(const std::string& id);
  std::vector<Place>::iterator place_locked(Key key);
  void release(Key key) noexcept;
  void hand_over(Key key) noexcept;

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Place> places_;
  std::size_t last_serial_ = 0;
};

// The process-wide set (process_state.cpp): never destroyed.
RunningCommands& running_commands();

}  // namespace zch
