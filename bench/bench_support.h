// Helpers shared by the benchmarks and the idle test: scratch directories,
// readings from /proc, and waiting on a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace zchbench {

inline constexpr std::chrono::milliseconds kDeadline{5000};

// A scratch directory, removed with the files in it (one level deep).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A numeric field ("VmRSS", "voluntary_ctxt_switches") of a /proc status
// file; the first number after the colon, -1 when absent.
long status_field(const std::string& status_file, const std::string& field);

// The ids of the threads of this process.
std::set<pid_t> thread_ids();

// Voluntary context switches of thread tid (times it blocked); -1 when gone.
long voluntary_switches(pid_t tid);

// Voluntary plus involuntary context switches of thread tid; -1 when gone.
long context_switches(pid_t tid);

// Time thread tid has run on a CPU, in ns (from schedstat); -1 when gone.
long long thread_cpu_ns(pid_t tid);

// The threads that appeared in this process since before was taken.
std::set<pid_t> new_threads(const std::set<pid_t>& before);

// The calling thread's id.
pid_t current_tid();

// Checks done until it is true or the deadline passes; yields in between, so
// that a waiter costs little on a small machine and adds no fixed latency.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline);

// The same for long waits: sleeps step between checks.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step);

}  // namespace zchbench
