// What the agent fault matrix and the crash explorer share: reading a running
// plug-in object's condition, so that a test tells a task that advances or
// waits from one that is wedged without sleeping for either, and counting
// what reached the cloud.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler_api_impl.h"
#include "test_support.h"
#include "zelagent/agent.h"

namespace matrix {

enum class Condition {
  kNoTask,   // no task runs
  kMoving,   // a step is due: a wake-up pending, a retry timer armed or fired, a task finishing
  kWaiting,  // nothing due in the plug-in, but the agent holds a request or an answer
  kWedged,   // a task runs, nothing will wake it, and the agent owes it nothing
};

inline const char* to_text(Condition c) {
  switch (c) {
    case Condition::kNoTask:
      return "no task";
    case Condition::kMoving:
      return "moving";
    case Condition::kWaiting:
      return "waiting";
    case Condition::kWedged:
      return "wedged";
  }
  return "?";
}

inline bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd != -1 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

inline bool timer_armed(int fd) {
  itimerspec setting{};
  return fd != -1 && timerfd_gettime(fd, &setting) == 0 &&
         (setting.it_value.tv_sec != 0 || setting.it_value.tv_nsec != 0);
}

// Read under the tasks mutex, so the tasks thread is between steps. An answer
// in flight shows in the agent; one already given has written its wake-up.
inline Condition condition(HandlerAPI_impl& object, zel::sim::Agent& agent) {
  std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
  if (object.tasks_thread.running_tasks.empty()) {
    return Condition::kNoTask;
  }
  for (const auto& running : object.tasks_thread.running_tasks) {
    const TaskHandler& h = *running;
    if (h.finished || fd_readable(h.event_fd) || fd_readable(h.timer_fd) ||
        timer_armed(h.timer_fd)) {
      return Condition::kMoving;
    }
  }
  if (!agent.wait_idle(std::chrono::milliseconds(0)) || agent.testing_kept() != 0) {
    return Condition::kWaiting;
  }
  return Condition::kWedged;
}

// Runs until no task runs (true), or until the object is wedged or waits on
// the agent with nothing else to do (false, with what was seen). A wedge must
// be seen three times in a row: the checks are instant, the rest is margin.
inline bool run_until_no_task(HandlerAPI_impl& object, zel::sim::Agent& agent, Condition& seen,
                              std::chrono::milliseconds deadline = testsupport::kDeadline * 4) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int stuck = 0;
  for (;;) {
    seen = condition(object, agent);
    if (seen == Condition::kNoTask) {
      return true;
    }
    const bool kept_back = seen == Condition::kWaiting && agent.testing_kept() != 0 &&
                           agent.wait_idle(std::chrono::milliseconds(0));
    stuck = (seen == Condition::kWedged || kept_back) ? stuck + 1 : 0;
    if (stuck >= 3 || std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The descriptors open now, one reading, without those that point into
// /proc: a sanitizer's runtime reads /proc/self/maps on other threads while
// the test runs, and the count's own directory is one of them.
inline int fds_outside_proc() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)).rfind("/proc/", 0) == 0) {
      continue;
    }
    ++n;
  }
  closedir(dir);
  return n;
}

using testsupport::late_allowance;

// A direct completion's deadline passes 300 to 330 s (scaled by 0.001) after
// it was made: the ticker ticks every tenth of the deadline, and a completion
// made at one tick expires at the eleventh after it.
inline constexpr std::chrono::milliseconds kDirectDeadlineEarliest{300};
inline constexpr std::chrono::milliseconds kDirectDeadlineLatest{330};

// Whether the timer stand-in's record shows the deadline ticker, and only it,
// on deadline_fd: 30 s ticks, either one periodic timer or one-shot ticks each
// armed again by the one before. Anything else (another delay, a 0, another
// descriptor, a mix) is said in why.
inline bool only_deadline_ticks(const std::vector<zel::time::testing::Armed>& armed,
                                int deadline_fd, std::string& why) {
  int periodic = 0;
  int one_shot = 0;
  for (const auto& a : armed) {
    if (a.fd != deadline_fd || a.seconds != 30 || a.absolute ||
        (a.interval != 30 && a.interval != 0)) {
      why = "armed fd " + std::to_string(a.fd) + " with (" + std::to_string(a.seconds) + ", " +
            std::to_string(a.interval) + ")";
      return false;
    }
    (a.interval == 30 ? periodic : one_shot) += 1;
  }
  if (periodic > 0 && one_shot > 0) {
    why = "periodic and one-shot ticks mixed";
    return false;
  }
  if (periodic > 1) {
    why = "a periodic ticker armed " + std::to_string(periodic) + " times";
    return false;
  }
  return true;
}

// Requests that reached the cloud with method whose body holds text.
inline int requests_with(const zel::sim::Agent& agent, const std::string& method,
                         const std::string& text) {
  int n = 0;
  for (const auto& r : agent.requests()) {
    n += (r.method == method && r.body.find(text) != std::string::npos) ? 1 : 0;
  }
  return n;
}

// Calls of a runner's continuation for command_id.
inline int done_calls(const std::string& command_id) {
  int n = 0;
  for (const auto& c : zel::commands::testing::calls()) {
    n += (c.fn == "done" && c.command_id == command_id) ? 1 : 0;
  }
  return n;
}

}  // namespace matrix
