// What the agent fault matrix and the crash explorer share: reading a running
// plug-in object's condition, so that a test tells a task that advances or
// waits from one that is wedged without sleeping for either, and counting
// what reached the cloud.
#pragma once

#include <poll.h>
#include <sys/timerfd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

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
  for (const auto& entry : object.tasks_thread.running_tasks) {
    const TaskHandler& h = *entry.second;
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
