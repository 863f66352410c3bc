// Guards the idle cost of the tasks thread: while every task waits, on a
// back-off timer or for an answer, the worker makes no wake-ups at all. A
// loop that polls (an epoll_wait with a time-out, a periodic timer) fails it.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commands/standin.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace {

using zchbench::context_switches;
using zchbench::kDeadline;
using zchbench::poll_until;

constexpr std::chrono::milliseconds kWindow{2000};
constexpr std::chrono::milliseconds kSample{20};
// Going back to sleep after the last step may still show as one switch.
constexpr long kAllowance = 2;

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel::log::set_threshold(-1);
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    zel::commands::init();
    zel::time::testing::clear_armed();
    // Real time, stretched: the 2 s back-offs last a minute, so no retry
    // falls inside the window however slow the machine.
    zel::time::set_scale(30.0);
  }
  void TearDown() override {
    zel::time::set_scale(1.0);
    zel::log::set_threshold(3);
  }
};

std::size_t armed_count() { return zel::time::testing::armed().size(); }

// A thread that polls every 100 ms: the measurement must see it.
class PollingThread {
 public:
  PollingThread() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    thread_ = std::thread([this] {
      tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
      epoll_event event{};
      while (!stop_.load()) {
        epoll_wait(epoll_fd_, &event, 1, 100);
      }
    });
  }
  ~PollingThread() {
    stop_.store(true);
    thread_.join();
    close(epoll_fd_);
  }
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;
  pid_t tid() const { return tid_.load(); }

 private:
  int epoll_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST_F(IdleTest, Worker_MakesNoWakeupsWhileItsTasksWaitForATimerOrAnAnswer) {
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  agent.set_manual(true);
  // The first two requests cannot be created: those tasks back off.
  zel::sim::Rule refuse;
  refuse.refuse_create = true;
  refuse.count = 2;
  agent.add_rule(refuse);

  HandlerAPI_impl impl;
  std::vector<std::string> cmds;
  const std::set<pid_t> before = zchbench::thread_ids();
  ASSERT_TRUE(impl.init(&agent, cmds));
  std::vector<pid_t> started;
  for (pid_t tid : zchbench::thread_ids()) {
    if (before.count(tid) == 0) {
      started.push_back(tid);
    }
  }
  ASSERT_EQ(started.size(), 1u) << "init starts exactly one thread";
  const pid_t worker = started[0];

  zch::JsonPtr params(json_loads(R"({"password": "pw"})", 0, nullptr));
  impl.run_task_command("reset_wifi", "idle-1", params.get());
  ASSERT_TRUE(poll_until([] { return armed_count() == 1; }, kDeadline, kSample));
  impl.run_task_command("enable_wifi", "idle-2", nullptr);
  ASSERT_TRUE(poll_until([] { return armed_count() == 2; }, kDeadline, kSample));
  impl.run_task_command("reset_password", "idle-3", nullptr);
  ASSERT_TRUE(poll_until([&] { return agent.held() == 1; }, kDeadline, kSample));
  // Two first back-offs, and the deadline of the request held.
  ASSERT_TRUE(poll_until([] { return armed_count() == 3; }, kDeadline, kSample));
  int backoffs = 0;
  for (const auto& armed : zel::time::testing::armed()) {
    backoffs += armed.seconds == 2 ? 1 : 0;
    EXPECT_TRUE(armed.seconds == 2 || armed.seconds == kRequestDeadlineSeconds) << armed.seconds;
    EXPECT_EQ(armed.interval, 0) << "a one-shot timer, not a periodic one";
  }
  EXPECT_EQ(backoffs, 2);

  PollingThread control;
  ASSERT_TRUE(poll_until([&] { return control.tid() != 0; }, kDeadline, kSample));
  const long worker_start = context_switches(worker);
  const long control_start = context_switches(control.tid());
  ASSERT_GE(worker_start, 0);
  ASSERT_GE(control_start, 0);
  // The window is the measurement: it ends early only if the worker wakes.
  const bool woke = poll_until([&] { return context_switches(worker) - worker_start > kAllowance; },
                               kWindow, kSample);
  const long worker_growth = context_switches(worker) - worker_start;
  const long control_growth = context_switches(control.tid()) - control_start;

  EXPECT_FALSE(woke) << "the worker woke " << worker_growth << " times while idle";
  EXPECT_LE(worker_growth, kAllowance);
  if (!woke) {
    // Over the whole window: the reading does see a thread that polls.
    EXPECT_GE(control_growth, 10) << "a thread polling every 100 ms must show";
  }
  EXPECT_EQ(armed_count(), 3u) << "no retry ran meanwhile";
  EXPECT_EQ(agent.held(), 1u);

  impl.uninit();
  // The held answer frees what the task tied to its request.
  agent.set_manual(false);
  EXPECT_TRUE(agent.wait_idle(kDeadline));
}

}  // namespace
