// Shared fixtures of the plug-in's unit tests: captured log lines, a clean
// in-memory store and commands library, and waiting with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_ledger.h"
#include "commands/standin.h"
#include "open_fds.h"
#include "running_commands.h"
#include "started_commands.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace testsupport {

inline constexpr std::chrono::milliseconds kDeadline{5000};

// How late a timer of the scaled stand-in may come on this build, beyond the
// window the plug-in promises: a wake-up of a loaded machine, far more under
// a sanitizer's runtime, an emulator or valgrind. Never early: no allowance
// below. The tests that use it also count the ticks armed, which tells a
// deadline one tick late however loaded the machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__arm__)
inline constexpr std::chrono::milliseconds kBuildLateAllowance{250};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::chrono::milliseconds kBuildLateAllowance{250};
#else
inline constexpr std::chrono::milliseconds kBuildLateAllowance{100};
#endif
#else
inline constexpr std::chrono::milliseconds kBuildLateAllowance{100};
#endif

// Valgrind runs the process on a synthetic CPU, many times slower.
inline std::chrono::milliseconds late_allowance() {
  const char* preload = std::getenv("LD_PRELOAD");
  const bool valgrind = preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
  return valgrind ? std::chrono::milliseconds(2000) : kBuildLateAllowance;
}

struct LogLine {
  int level;
  std::string text;     // as handed to the log library
  std::string message;  // what follows "()]: ", without the final line end
};

class LogCapture {
 public:
  LogCapture() {
    zel::log::set_threshold(3);
    zel::log::testing::set_sink([this](int, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, text, message_of(text)});
    });
  }
  ~LogCapture() { zel::log::testing::set_sink({}); }

  static std::string message_of(const std::string& text) {
    const auto at = text.find("()]: ");
    std::string message = at == std::string::npos ? text : text.substr(at + 5);
    if (!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
    return message;
  }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      out.push_back(line.message);
    }
    return out;
  }
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& line : lines()) {
      n += line.message == message ? 1 : 0;
    }
    return n;
  }
  int count_level(const std::string& message, int level) const {
    int n = 0;
    for (const auto& line : lines()) {
      n += (line.message == message && line.level == level) ? 1 : 0;
    }
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// A clean platform for each test: empty store, default commands, real time
// scaled down so that a retry of 2 s fires after 2 ms.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    // As in a process that no init has started: no ledger, nothing running.
    zch::command_ledger().reset();
    zch::started_commands().reset();
    zch::running_commands().reset();
    zel::time::testing::clear_armed();
    zel::time::set_scale(0.001);
  }
  void TearDown() override {
    zel::commands::testing::wait_runners(kDeadline);
    zel::setMgmt::testing::clear_failures();
    zel::time::set_scale(1.0);
  }

  LogCapture log;
};

// Answers whatever the agent still holds, as a host does before it lets go
// of a plug-in, so that nothing tied to a request outlives the test.
inline void settle(zel::sim::Agent& agent) {
  agent.set_flush(true);
  EXPECT_TRUE(agent.wait_idle(kDeadline));
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True once fd is readable, within the deadline.
inline bool wait_readable(int fd, std::chrono::milliseconds deadline = kDeadline) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(deadline.count())) == 1 && (p.revents & POLLIN) != 0;
}

inline bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

using zel_test::open_fd_count;

// How many calls into the commands stand-in were of fn.
inline int calls_of(const std::string& fn) {
  int n = 0;
  for (const auto& c : zel::commands::testing::calls()) {
    n += c.fn == fn ? 1 : 0;
  }
  return n;
}

// The "complete" requests that reached the cloud, as "id status".
inline std::vector<std::string> completions_of(const zel::sim::Agent& agent) {
  std::vector<std::string> out;
  for (const auto& r : agent.requests()) {
    if (r.method != "complete") {
      continue;
    }
    json_t* body = json_loads(r.body.c_str(), 0, nullptr);
    out.push_back(std::string(json_string_value(json_object_get(body, "command_id"))) + " " +
                  json_string_value(json_object_get(body, "command_status")));
    json_decref(body);
  }
  return out;
}

}  // namespace testsupport
