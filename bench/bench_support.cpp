/*
 * Gives the benchmarks a scratch directory, per-thread figures parsed from /proc, and two ways to
 * wait for a condition. The per-thread readers open their /proc file anew on each call and return
 * -1 when it cannot be read, so check for that before taking the difference of two readings. The
 * two waits differ only in what they do between checks: one yields, the other sleeps.
 */
#include "bench_support.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace zchbench {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zch-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy. On failure
  // path_ stays empty, and the destructor then has nothing to remove.
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) {
    path_ = buffer.data();
  }
}

TempDir::~TempDir() {
  if (path_.empty()) {
    return;
  }
  if (DIR* dir = opendir(path_.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        // unlink does not remove a directory, so a subdirectory would stay and make the rmdir
        // below fail.
        unlink((path_ + "/" + name).c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path_.c_str());
}

long status_field(const std::string& status_file, const std::string& field) {
  std::ifstream in(status_file);
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line)) {
    // Comparing from the start of the line keeps "voluntary_ctxt_switches" from matching the
    // "nonvoluntary_ctxt_switches" line.
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return -1;
}

std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      const long id = std::strtol(entry->d_name, nullptr, 10);
      // The entries "." and ".." parse to 0 and drop out here.
      if (id > 0) {
        ids.insert(static_cast<pid_t>(id));
      }
    }
    closedir(dir);
  }
  return ids;
}

long voluntary_switches(pid_t tid) {
  return status_field("/proc/self/task/" + std::to_string(tid) + "/status",
                      "voluntary_ctxt_switches");
}

long context_switches(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/status";
  const long voluntary = status_field(file, "voluntary_ctxt_switches");
  const long involuntary = status_field(file, "nonvoluntary_ctxt_switches");
  return voluntary < 0 || involuntary < 0 ? -1 : voluntary + involuntary;
}

long long thread_cpu_ns(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = -1;
  if (!(in >> ns)) {
    return -1;
  }
  return ns;
}

std::set<pid_t> new_threads(const std::set<pid_t>& before) {
  std::set<pid_t> found;
  for (pid_t tid : thread_ids()) {
    if (before.count(tid) == 0) {
      found.insert(tid);
    }
  }
  return found;
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The condition is checked before the clock, so it is tried at least once even with a deadline
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace zchbench
