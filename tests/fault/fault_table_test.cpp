// Guards the plug-in against a failure of each platform call it makes (system
// calls, the timer, every settings-store operation, request creation and
// send): the failure takes its logged path, no descriptor stays open, and the
// next start on the same store completes every task. Under the asan preset
// LeakSanitizer also shows that no path leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "task.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using testsupport::kDeadline;
using testsupport::open_fd_count;
using testsupport::wait_until;
namespace store = zel::setMgmt::testing;
using store::Op;

// When the fault is armed, relative to what it must hit.
enum class When {
  kBeforeInit,     // hits init or the recovery of the stored task
  kBeforeAdmit,    // hits the admission or the first steps of a new task
  kOnFirstReport,  // armed as the new task's "running" report reaches the cloud
  kDirect,         // hits the completion report of a direct command
  kExpiry,         // hits the "expired" answer of handle_cmd
};

struct FaultCase {
  const char* name;
  When when;
  std::function<void(zel::sim::Agent&)> arm;
  // The first level-0 message after arming, as a regex; nullptr: none at all.
  const char* line;
  // Whether the new task command is admitted (and must then complete).
  bool admits;
  bool needs_thread_interpose = false;
  // Completions of the first start's direct command that reached the cloud;
  // -1: not checked.
  int direct_completions = -1;
};

// The system call a row armed and the calls it needs to have seen, so that a
// row whose failure never came (its call counted wrong) cannot pass.
struct Armed {
  bool set = false;
  faults::Call call = faults::Call::kEpollCtl;
  int needed = 0;
};
Armed g_armed;

void fail_call(faults::Call call, int error, int skip = 0, int count = 1) {
  faults::clear();  // counts start at the arming
  faults::fail(call, count, skip, error);
  g_armed = Armed{true, call, skip + count};
}

zel::sim::Rule refuse_create() {
  zel::sim::Rule rule;
  rule.refuse_create = true;
  rule.count = 1;
  return rule;
}

zel::sim::Rule refuse_send(const char* service, const char* method) {
  zel::sim::Rule rule;
  rule.service = service;
  rule.method = method;
  rule.refuse_send = true;
  rule.count = 1;
  return rule;
}

const FaultCase kCases[] = {
    {"EpollCreate1AtInit", When::kBeforeInit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEpollCreate1, EMFILE); },
     "epoll_create1\\[24\\] Too many open files", false},
    {"StopEventfdAtInit", When::kBeforeInit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEventfd, EMFILE); },
     "eventfd\\[24\\] Too many open files", false},
    {"StopFdRegistrationAtInit", When::kBeforeInit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEpollCtl, EINVAL); },
     "Error adding stop fd [0-9]+ to epoll_fd [0-9]+", false},
    {"ThreadStartAtInit", When::kBeforeInit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kThreadStart, EAGAIN); },
     "Failed to start the tasks thread: .+", false, true},
    {"TaskEventfdAtAdmission", When::kBeforeAdmit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEventfd, EMFILE); },
     "eventfd\\[24\\] Too many open files", false},
    {"TaskFdRegistrationAtAdmission", When::kBeforeAdmit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEpollCtl, EINVAL); },
     "Error adding task fd [0-9]+ to epoll_fd [0-9]+", false},
    {"RetryTimerAtAdmission", When::kBeforeAdmit,
     [](zel::sim::Agent&) { zel::time::testing::fail_next_init(1); },
     "eventfd\\[24\\] Too many open files", false},
    // The event fd's registration takes two calls (MOD, then ADD on ENOENT).
    {"RetryFdRegistrationAtAdmission", When::kBeforeAdmit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEpollCtl, EINVAL, 2); },
     "Error adding task retry fd [0-9]+ to epoll_fd [0-9]+", false},
    // The two deregistrations of the finished handler: results not examined,
    // the descriptors are closed all the same.
    {"DeregistrationOfAFinishedTask", When::kBeforeAdmit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEpollCtl, EBADF, 4, 2); }, nullptr, true},
    {"FirstRecordWriteAtAdmission", When::kBeforeAdmit,
     [](zel::sim::Agent&) { store::fail_next(Op::kSet, 1); }, "Failed to save task reset_wifi",
     true},
    {"EveryRecordWriteOfTheTask", When::kBeforeAdmit,
     [](zel::sim::Agent&) { store::fail_keys(Op::kSet, "/tasks/reset_wifi"); },
     "Failed to save task reset_wifi", true},
    {"RecordReadAtRecovery", When::kBeforeInit,
     [](zel::sim::Agent&) { store::fail_keys(Op::kGet, "/tasks/"); },
     "Keeping task record enable_wifi for the next start: the store cannot read it now", true},
    {"StateReadAtRecovery", When::kBeforeInit,
     [](zel::sim::Agent&) { store::fail_keys(Op::kGet, "/tasks/enable_wifi/state"); },
     "Keeping task record enable_wifi for the next start: the store cannot read it now", true},
    // The record gives no task and its own listing fails: the store cannot
    // tell, so the record is kept for the next start.
    {"RecordListingAtRecovery", When::kBeforeInit,
     [](zel::sim::Agent&) {
       store::fail_keys(Op::kEnum, "/tasks/enable_wifi");
       store::fail_keys(Op::kGet, "/tasks/enable_wifi/");
       store::fail_keys(Op::kGetValue, "/tasks/enable_wifi/");
     },
     "Keeping task record enable_wifi for the next start: the store cannot read it now", true},
    {"ListingAtRecovery", When::kBeforeInit,
     [](zel::sim::Agent&) { store::fail_keys(Op::kEnum, "/tasks"); }, nullptr, true},
    // The record outlives its task; the next start finishes it without a
    // second report.
    {"RecordRemovalOfAFinishedTask", When::kBeforeAdmit,
     [](zel::sim::Agent&) { store::fail_keys(Op::kDelete, "/tasks/reset_wifi"); }, nullptr, true},
    {"CreateOfAStatusReport", When::kBeforeAdmit,
     [](zel::sim::Agent& agent) { agent.add_rule(refuse_create()); },
     "Error creating request to connect/tasks_mgmt/status", true},
    {"SendOfAStatusReport", When::kBeforeAdmit,
     [](zel::sim::Agent& agent) {
       agent.add_rule(refuse_send("connect/tasks_mgmt", "report_status"));
     },
     "Error querying cloud connect/tasks_mgmt/status with response -1", true},
    {"CreateOfATaskCompletion", When::kOnFirstReport,
     [](zel::sim::Agent& agent) { agent.add_rule(refuse_create()); },
     "Failed to create request to connect/commands ", true},
    {"SendOfATaskCompletion", When::kBeforeAdmit,
     [](zel::sim::Agent& agent) { agent.add_rule(refuse_send("connect/commands", "complete")); },
     "Error querying cloud connect/commands/complete with response 1", true},
    {"CreateOfADirectCompletion", When::kDirect,
     [](zel::sim::Agent& agent) { agent.add_rule(refuse_create()); },
     "Failed to create request to connect/commands ", true},
    {"CreateOfAnExpiryAnswer", When::kExpiry,
     [](zel::sim::Agent& agent) { agent.add_rule(refuse_create()); },
     "Failed to create request to connect/commands ", true},
    // An interrupted wait is waited again, without a line.
    {"InterruptedWaitOfTheTasksThread", When::kBeforeAdmit,
     [](zel::sim::Agent&) { fail_call(faults::Call::kEpollWait, EINTR, 0, 3); }, nullptr, true},
    // The ledger of finished commands: unreadable at init, a write that
    // fails (the completion goes on), a text that does not parse.
    {"LedgerReadAtInit", When::kBeforeInit,
     [](zel::sim::Agent&) {
       zel::setMgmt::setKey("/commands/finished", "[]");
       store::fail_keys(Op::kGet, "/commands/finished");
     },
     "Cannot read the ledger of finished commands /commands/finished: starting with an empty one",
     true},
    {"UnparsableLedgerAtInit", When::kBeforeInit,
     [](zel::sim::Agent&) { zel::setMgmt::setKey("/commands/finished", "[[1, 2]"); },
     "Replacing the ledger of finished commands /commands/finished: its text does not parse", true},
    {"LedgerWriteOfADirectCompletion", When::kDirect,
     [](zel::sim::Agent&) { store::fail_keys(Op::kSet, "/commands/finished"); },
     "Failed to save the ledger of finished commands /commands/finished", true, false, 1},
    {"LedgerWriteOfATaskCompletion", When::kBeforeAdmit,
     [](zel::sim::Agent&) { store::fail_keys(Op::kSet, "/commands/finished"); },
     "Failed to save the ledger of finished commands /commands/finished", true},
    {"SendOfADirectCompletion", When::kDirect,
     [](zel::sim::Agent& agent) { agent.add_rule(refuse_send("connect/commands", "complete")); },
     "Error querying cloud connect/commands/complete with response 1", true},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

zch::JsonPtr parse(const std::string& text) {
  return zch::JsonPtr(json_loads(text.c_str(), 0, nullptr));
}

class FaultTableTest : public testsupport::PlatformTest,
                       public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    g_armed = Armed{};
    faults::clear();
    store::clear_failures();
  }
  void TearDown() override {
    disarm();
    agent.drop_pending();
    const auto counts = agent.response_counts();
    EXPECT_EQ(counts.destroyed, counts.made) << "an answer was never disposed of";
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  static void expect_armed_failure_came() {
    if (g_armed.set) {
      EXPECT_GE(faults::calls(g_armed.call), g_armed.needed) << "the armed failure never came";
      g_armed = Armed{};
    }
  }

  void disarm() {
    faults::clear();
    zel::time::testing::fail_next_init(0);
    store::clear_failures();
    agent.clear_rules();
    agent.set_on_request({});
  }

  // A task stopped before its completion report, as after a reboot.
  void store_task(const std::string& name, const std::string& command_id) {
    const std::string key = "/tasks/" + name + "/";
    zel::setMgmt::setKey(key + "command_id", command_id);
    zel::setMgmt::setKey(key + "state", std::to_string(Task::kCompleteCommand));
    zel::setMgmt::setKey(key + "params", "{}");
    zel::setMgmt::setKey(key + "detailed_status", R"({"status": "ok"})");
  }

  static bool no_task_runs(HandlerAPI_impl& object) {
    std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
    return object.tasks_thread.running_tasks.empty();
  }

  // Every task stepped to its end, every answer given, every runner done.
  ::testing::AssertionResult settled(HandlerAPI_impl& object) {
    if (!wait_until([&] { return no_task_runs(object); })) {
      return ::testing::AssertionFailure() << "a task still runs";
    }
    if (!agent.wait_idle(kDeadline)) {
      return ::testing::AssertionFailure() << "the agent is not idle";
    }
    if (!zel::commands::testing::wait_runners(kDeadline)) {
      return ::testing::AssertionFailure() << "a command runner still runs";
    }
    return ::testing::AssertionSuccess();
  }

  // The command a row sends to object: a task, a direct command or an expiry.
  // started: whether the plug-in says it started what the command needs.
  void send(When when, HandlerAPI_impl& object, const std::string& id, bool started) {
    if (when == When::kDirect) {
      auto event =
          parse(R"({"app_fields": {"event_params": {"command": "reboot", "command_id": ")" + id +
                R"("}}})");
      ASSERT_TRUE(agent.deliver(event.get()));
    } else if (when == When::kExpiry) {
      auto command = parse(R"({"command": "reboot", "command_id": ")" + id + R"("})");
      // handle_cmd returns true when the answer was not started.
      EXPECT_EQ(object.handle_cmd(command.get()), !started);
    } else {
      object.run_task_command("reset_wifi", id.c_str(), params.get());
    }
  }
  static std::string id_of(When when, int start) {
    const char* prefix = when == When::kDirect ? "d-" : when == When::kExpiry ? "x-" : "c-";
    return prefix + std::to_string(start);
  }

  // Completion reports that reached the cloud for command_id.
  int completions(const std::string& command_id) const {
    int n = 0;
    for (const auto& r : agent.requests()) {
      n += (r.method == "complete" &&
            r.body.find("\"command_id\": \"" + command_id + "\"") != std::string::npos)
               ? 1
               : 0;
    }
    return n;
  }

  std::vector<testsupport::LogLine> failures_since(std::size_t from) const {
    std::vector<testsupport::LogLine> out;
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].level == 0) {
        out.push_back(lines[i]);
      }
    }
    return out;
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  std::vector<std::string> cmds;
  zch::JsonPtr params = parse(R"({"password": "pw"})");
};

TEST_P(FaultTableTest, Failure_TakesItsPathClosesEverythingAndTheNextStartCompletes) {
  const FaultCase& c = GetParam();
  if (c.needs_thread_interpose && !faults::can_fail_thread_start()) {
    GTEST_SKIP() << "the sanitizer runtime owns pthread_create, so thread start cannot be failed "
                    "here; the plain builds run this row";
  }
  store_task("enable_wifi", "r-1");
  const int fds_before = open_fd_count();
  std::size_t armed_at = 0;

  // The start that meets the fault.
  {
    HandlerAPI_impl first;
    std::atomic<bool> armed{false};
    if (c.when == When::kBeforeInit) {
      armed_at = log.lines().size();
      c.arm(agent);
    }
    ASSERT_TRUE(first.init(&agent, cmds));
    if (c.when == When::kBeforeInit) {
      expect_armed_failure_came();
      disarm();  // the calls of init and recovery have been made
    } else {
      ASSERT_TRUE(settled(first)) << "the stored task before arming";
      armed_at = log.lines().size();
      if (c.when == When::kOnFirstReport) {
        agent.set_on_request([&](const zel::sim::RequestRecord& r) {
          if (r.method == "report_status" && r.body.find("running") != std::string::npos &&
              !armed.exchange(true)) {
            c.arm(agent);
          }
        });
      } else {
        c.arm(agent);
      }
    }
    send(c.when, first, id_of(c.when, 1), false);
    ASSERT_TRUE(settled(first));
    expect_armed_failure_came();
    disarm();

    const auto failures = failures_since(armed_at);
    if (c.line == nullptr) {
      for (const auto& line : failures) {
        ADD_FAILURE() << "unexpected level-0 line: " << line.message;
      }
    } else {
      ASSERT_FALSE(failures.empty()) << "no level-0 line";
      EXPECT_TRUE(std::regex_match(failures.front().message, std::regex(c.line)))
          << failures.front().message;
    }
    if (c.when != When::kDirect && c.when != When::kExpiry) {
      EXPECT_EQ(completions("c-1"), c.admits ? 1 : 0);
    }
    if (c.direct_completions >= 0) {
      EXPECT_EQ(completions(id_of(c.when, 1)), c.direct_completions);
    }
    first.uninit();
    agent.clear_registrations();
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "after the start that met the fault";

  // The next start on the same store: what was stored completes, and so does
  // a new command.
  {
    HandlerAPI_impl second;
    ASSERT_TRUE(second.init(&agent, cmds));
    ASSERT_TRUE(settled(second)) << "the stored tasks";
    send(c.when, second, id_of(c.when, 2), true);
    ASSERT_TRUE(settled(second));
    second.uninit();
    agent.clear_registrations();
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "after the next start";

  EXPECT_EQ(completions("r-1"), 1) << "the stored task";
  EXPECT_EQ(completions(id_of(c.when, 2)), 1) << "the later command";
  // A completion that reached the cloud is never repeated here: nothing was
  // interrupted, and a finished task's leftover record only finishes again.
  EXPECT_LE(completions("c-1"), 1);
  EXPECT_TRUE(store::dump("/tasks").empty()) << "a finished task left a record";
}

INSTANTIATE_TEST_SUITE_P(EveryPlatformCall, FaultTableTest, ::testing::ValuesIn(kCases), case_name);

}  // namespace
