// Guards the idle cost of the tasks thread: while every task waits, on a
// back-off timer or for an answer, the worker makes no wake-ups at all; and
// once the work is over (a direct command, a task course, a deadline that
// passed, an answer from the ledger), a scaled hour costs a handful of
// wake-ups and timer calls, whether the device's timer takes a delay of 0 as
// "now" or as "never". A loop that polls, or a ticker that spins, fails it.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "command_ledger.h"
#include "commands/standin.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "pending_requests.h"
#include "running_commands.h"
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

// What the plug-in did before it went idle.
enum class Activity { kDirect, kTaskCourse, kDeadlinePassed, kAnsweredFromLedger };

struct IdleCase {
  const char* name;
  Activity activity;
  bool zero_disarms;  // what the timer makes of a delay of 0
};

// Printed by its name: the struct's padding is no value.
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleAfterActivityTest : public IdleTest, public ::testing::WithParamInterface<IdleCase> {
 protected:
  void SetUp() override {
    IdleTest::SetUp();
    // A scaled hour in 0.36 s of real time; a deadline tick is 3 ms.
    zel::time::set_scale(kScale);
    zel::time::testing::set_zero_disarms(GetParam().zero_disarms);
    zch::command_ledger().reset();
    zch::running_commands().reset();
  }
  void TearDown() override {
    g_handler_api.uninit();
    agent.set_manual(false);
    EXPECT_TRUE(agent.wait_idle(kDeadline));
    agent.clear_registrations();
    zch::command_ledger().reset();
    zch::running_commands().reset();
    g_zelcloud_api = nullptr;
    zel::time::testing::set_zero_disarms(false);
    IdleTest::TearDown();
  }

  void deliver(const char* command, const char* id) {
    const std::string text = std::string(R"({"app_fields": {"event_params": {"command": ")") +
                             command + R"(", "command_id": ")" + id + R"("}}})";
    zch::JsonPtr event(json_loads(text.c_str(), 0, nullptr));
    ASSERT_TRUE(agent.deliver(event.get()));
  }
  static int dones() {
    int n = 0;
    for (const auto& call : zel::commands::testing::calls()) {
      n += call.fn == "done" ? 1 : 0;
    }
    return n;
  }
  // The deadline ticker's timer calls: every call on its descriptor.
  static std::vector<zel::time::testing::Armed> ticks() {
    std::vector<zel::time::testing::Armed> out;
    for (const auto& armed : zel::time::testing::armed()) {
      if (armed.fd == g_handler_api.tasks_thread.deadline_fd) {
        out.push_back(armed);
      }
    }
    return out;
  }

  static constexpr double kScale = 1e-4;
  // How late one wake-up of a loaded machine may come, under a sanitizer
  // too; valgrind runs every thread on one synthetic CPU, far slower.
  static std::chrono::milliseconds late_wakeup() {
    const char* preload = std::getenv("LD_PRELOAD");
    const bool valgrind = preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
    return std::chrono::milliseconds(valgrind ? 2000 : 250);
  }
  static constexpr std::chrono::milliseconds kHour{360};
  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

TEST_P(IdleAfterActivityTest, AnHourAfterTheWork_CostsAHandfulOfWakeupsAndTimerCalls) {
  std::vector<std::string> cmds;
  const std::set<pid_t> before = zchbench::thread_ids();
  ASSERT_TRUE(g_handler_api.init(&agent, cmds));
  const std::set<pid_t> started = zchbench::new_threads(before);
  ASSERT_EQ(started.size(), 1u);
  const pid_t worker = *started.begin();

  switch (GetParam().activity) {
    case Activity::kDirect:
      deliver("reboot", "idle-d");
      ASSERT_TRUE(poll_until([] { return dones() == 1; }, kDeadline, kSample));
      break;
    case Activity::kTaskCourse:
      deliver("reset_wifi", "idle-t");
      // Running, complete, summary, idle; then the record goes.
      ASSERT_TRUE(poll_until(
          [&] {
            return agent.requests().size() == 4 && zel::setMgmt::testing::dump("/tasks").empty();
          },
          kDeadline, kSample));
      break;
    case Activity::kDeadlinePassed:
      agent.set_manual(true);
      deliver("reboot", "idle-x");
      ASSERT_TRUE(poll_until([] { return dones() == 1; }, kDeadline, kSample));
      // The late answer finds nothing to wake.
      ASSERT_TRUE(agent.answer_next(0, "late"));
      agent.set_manual(false);
      break;
    case Activity::kAnsweredFromLedger:
      deliver("reboot", "idle-l");
      ASSERT_TRUE(poll_until([] { return dones() == 1; }, kDeadline, kSample));
      deliver("reboot", "idle-l");
      ASSERT_TRUE(poll_until([&] { return agent.requests().size() == 2; }, kDeadline, kSample));
      break;
  }
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  ASSERT_TRUE(poll_until([] { return zch::pending_requests().size() == 0; }, kDeadline, kSample));

  const std::size_t calls_start = zel::time::testing::armed().size();
  const long worker_start = context_switches(worker);
  ASSERT_GE(worker_start, 0);
  // The hour is the measurement: it ends early only if the worker spins.
  const bool spun = poll_until([&] { return zel::time::testing::armed().size() - calls_start > 4; },
                               kHour, kSample);
  const long wakeups = context_switches(worker) - worker_start;
  const std::size_t calls = zel::time::testing::armed().size() - calls_start;
  EXPECT_FALSE(spun) << calls << " timer calls in the idle hour";
  EXPECT_LE(calls, 2u) << "timer calls in the idle hour";
  EXPECT_LE(wakeups, 4 + kAllowance) << "wake-ups in the idle hour";

  // A completion after the idle hour still has its deadline: the ticker
  // starts again, and passes it no earlier than one deadline after the send.
  const int dones_before = dones();
  const std::size_t ticks_before = ticks().size();
  agent.set_manual(true);
  const auto sent = std::chrono::steady_clock::now();
  deliver("tunnel_disband", "idle-after");
  ASSERT_TRUE(poll_until([&] { return dones() == dones_before + 1; }, kDeadline,
                         std::chrono::milliseconds(1)));
  const double waited_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() / kScale;
  EXPECT_GE(waited_s, kRequestDeadlineSeconds) << "the deadline passed early";
  // At most the tick that passes it later (a tenth of the deadline), and
  // what a loaded machine adds to each of the eleven wake-ups in a row.
  const double late_s = static_cast<double>(late_wakeup().count()) / 1000.0 *
                        static_cast<double>(zch::kDeadlineTicks + 1) / kScale;
  EXPECT_LE(waited_s, kRequestDeadlineSeconds * 1.1 + late_s) << "the deadline passed late";
  // Counted in ticks, which no load stretches: the arm of the completion,
  // then one at each tick that still found it pending, the eleventh passing it.
  EXPECT_EQ(ticks().size() - ticks_before, zch::kDeadlineTicks + 1)
      << "arms of the deadline's timer for one completion";
  // Every tick is one one-shot tick of a tenth of the deadline: no 0, no period.
  for (const auto& tick : ticks()) {
    EXPECT_EQ(tick.seconds, kRequestDeadlineSeconds / 10);
    EXPECT_EQ(tick.interval, 0);
  }
  ASSERT_TRUE(agent.answer_next(0, "late"));
}

INSTANTIATE_TEST_SUITE_P(
    Idle, IdleAfterActivityTest,
    ::testing::Values(IdleCase{"DirectZeroFires", Activity::kDirect, false},
                      IdleCase{"DirectZeroDisarms", Activity::kDirect, true},
                      IdleCase{"TaskCourseZeroFires", Activity::kTaskCourse, false},
                      IdleCase{"TaskCourseZeroDisarms", Activity::kTaskCourse, true},
                      IdleCase{"DeadlinePassedZeroFires", Activity::kDeadlinePassed, false},
                      IdleCase{"DeadlinePassedZeroDisarms", Activity::kDeadlinePassed, true},
                      IdleCase{"LedgerAnswerZeroFires", Activity::kAnsweredFromLedger, false},
                      IdleCase{"LedgerAnswerZeroDisarms", Activity::kAnsweredFromLedger, true}),
    [](const ::testing::TestParamInfo<IdleCase>& param) { return std::string(param.param.name); });

}  // namespace
