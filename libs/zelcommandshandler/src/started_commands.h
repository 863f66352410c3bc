// The commands that end the process (reboot, restart of services), written
// ahead: started, with the kernel's boot id, before their runner gets them,
// so that a later start neither runs one again nor leaves the cloud without
// its "complete" when the process ended before the runner did.
//
// Each entry goes once its end is in the ledger: at the end in this process,
// or at the next start, which reports it itself. The ledger is written
// first each time, so that a power cut between the two writes leaves an
// entry whose id the ledger answers, and that the next start drops.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "direct_completion.h"
#include "zel/basic_string_view.h"
#include "zel_cloud_api.h"

namespace zch {

inline constexpr const char kStartedKey[] = "/commands/started";
// More than this many started and never ended: the oldest goes.
inline constexpr std::size_t kStartedSize = 8;

// What the next start reports for a run it never saw end.
inline constexpr const char kRebootedStatus[] =
    "restarted: the device booted again after the command started; its end was not seen";
inline constexpr const char kNotRebootedStatus[] =
    "not confirmed: the plug-in stopped before the command ended, and the device has not booted "
    "again since";
inline constexpr const char kUnknownBootStatus[] =
    "not confirmed: the plug-in stopped before the command ended; whether the device booted again "
    "is not known";

class StartedCommands {
 public:
  // Before a runner that ends the process gets command_id: its entry is
  // written. A failed write is logged, and the command runs all the same.
  void begin(const char* command, const char* command_id);
  // The run's end came in this process. Its stored entry goes only when
  // the ledger holds the end (recorded): else the next start, which would
  // not know the id, reports it from the entry instead of running it again.
  void end(zel::basic_string_view<char> command_id, bool recorded);
  // At init, once completions can be reported: each run of an earlier
  // process that never ended gets its "complete" with what is known, no
  // continuation (that belonged to the process that ran it), and its
  // ledger entry. A run that another copy of this library in the process
  // may still hold is left to it.
  void report_earlier(DeadlineTicker& ticker, zel::zelnc::Callback callback);
  // A delivery of command_id that a run of another copy may still hold.
  bool held(const char* command_id);

  // Empty, its memory given back: the state at unload.
  void reset();

 private:
  // False when out of memory.
  bool report_locked(DeadlineTicker& ticker, zel::zelnc::Callback callback);

  std::mutex mutex_;
  // The ids this copy began and has not seen end.
  std::vector<std::string> begun_;
  std::atomic<std::size_t> begun_count_{0};
  // The ids of earlier runs that another copy may still hold.
  std::vector<std::string> held_;
  std::atomic<bool> any_held_{false};
};

// The process-wide entries: never destroyed.
StartedCommands& started_commands();

// The kernel's boot id, changed by every boot; empty when it cannot be read.
std::string boot_id();

namespace testing {
// Where boot_id reads it (kept by the caller): a test "reboots" by writing
// another id there.
void set_boot_id_path(const char* path);
}  // namespace testing

}  // namespace zch
