// Guards the plug-in against a cloud agent that misbehaves once, at one call:
// every fault mode of the agent stand-in (fails, throws before or after
// acting, a null answer, two answers, an answer inside send, none, one after
// uninit) at every request the plug-in makes (a direct command's completion,
// the expiry answer, the four requests of a task). Each cell checks that no
// task wedges, each response is disposed of once, done runs at most once,
// descriptors come back, and the record still completes the task.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "handler_api_impl.h"
#include "json_util.h"
#include "matrix_support.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

// The descriptors open now, without the short-lived ones other threads may
// hold for a moment (a sanitizer's runtime reads /proc while it runs): the
// least of a few readings.
int settled_fd_count() {
  int least = testsupport::open_fd_count();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    least = std::min(least, testsupport::open_fd_count());
  }
  return least;
}

using matrix::Condition;
using testsupport::kDeadline;
using testsupport::open_fd_count;
using testsupport::wait_until;
using zel::sim::testing::FaultAt;
using zel::sim::testing::FaultMode;
namespace store = zel::setMgmt::testing;

struct ModeCase {
  const char* name;
  FaultAt at;
  FaultMode mode;
};

const ModeCase kModes[] = {
    {"CreateFails", FaultAt::kCreateRequest, FaultMode::kFails},
    {"CreateThrowsBeforeActing", FaultAt::kCreateRequest, FaultMode::kThrowsBefore},
    {"SendFails", FaultAt::kSend, FaultMode::kFails},
    {"SendThrowsBeforeActing", FaultAt::kSend, FaultMode::kThrowsBefore},
    {"SendThrowsAfterActing", FaultAt::kSend, FaultMode::kThrowsAfter},
    {"AnswersInsideSend", FaultAt::kSend, FaultMode::kAnswersInsideSend},
    {"NullAnswer", FaultAt::kDelivery, FaultMode::kNullAnswer},
    {"AnswersTwice", FaultAt::kDelivery, FaultMode::kAnswersTwice},
    {"NeverAnswers", FaultAt::kDelivery, FaultMode::kNeverAnswers},
    {"AnswersAfterUninit", FaultAt::kDelivery, FaultMode::kAnswersAfterUninit},
    {"ReleaseThrowsAfterActing", FaultAt::kReleaseResponse, FaultMode::kThrowsAfter},
};

enum class Path { kDirect, kExpiry, kTask };

struct PathCase {
  const char* name;
  Path path;
  int request;  // which request of the course the fault takes (0: the first)
  int state;    // the task's state while that request is out
};

const PathCase kPaths[] = {
    {"DirectCompletion", Path::kDirect, 0, -1}, {"ExpiryAnswer", Path::kExpiry, 0, -1},
    {"RunningReport", Path::kTask, 0, 0},       {"TaskCompletion", Path::kTask, 1, 3},
    {"SummaryReport", Path::kTask, 2, 4},       {"IdleReport", Path::kTask, 3, 5},
};

void PrintTo(const ModeCase& m, std::ostream* os) { *os << m.name; }
void PrintTo(const PathCase& p, std::ostream* os) { *os << p.name; }

using Cell = std::tuple<ModeCase, PathCase>;

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// What a cell must show, beyond what every cell must.
struct Expect {
  bool strikes = true;         // the fault is reached at all
  int min_reports = 1;         // task: completions of c-1 that reach the cloud, over both starts
  int max_reports = 1;         // direct: calls of done
  bool backoff = false;        // task: the retry waits on the 2 s timer
  const char* line = "";       // a level-0 line that must appear (regex); "": any; nullptr: none
  bool expiry_started = true;  // what handle_cmd reports (false return)
};

// The chosen sound outcome of each cell. Where the agent can make a report
// reach the cloud twice (its answer came, or it went out before the fault),
// two is allowed; everything else is exact.
Expect expected(const ModeCase& m, const PathCase& p) {
  Expect e;
  const bool task = p.path == Path::kTask;
  const bool completion_request = p.path != Path::kTask || p.request == 1;
  switch (m.mode) {
    case FaultMode::kFails:
      e.backoff = task;
      if (m.at == FaultAt::kCreateRequest) {
        e.line = completion_request ? "Failed to create request to connect/commands "
                                    : "Error creating request to connect/tasks_mgmt/.*";
      } else {
        e.line = completion_request
                     ? "Error querying cloud connect/commands/complete with response 1"
                     : "Error querying cloud connect/tasks_mgmt/.* with response -1";
      }
      // A direct report that was never made ends without its continuation.
      e.max_reports = p.path == Path::kDirect ? 0 : 1;
      e.min_reports = e.max_reports;
      e.expiry_started = false;
      break;
    case FaultMode::kThrowsBefore:
      // Task: a failed start (back-off, new attempt). Direct: as a refused
      // report, done is not called.
      e.backoff = task;
      e.line = p.path == Path::kDirect   ? "Failed to send command response: std::bad_alloc"
               : p.path == Path::kExpiry ? "Expiry answer not sent: std::bad_alloc"
                                         : "";
      // Direct: whether the agent took the request is unknown, so the context
      // waits for an answer and the deadline calls done.
      e.expiry_started = false;
      break;
    case FaultMode::kThrowsAfter:
      if (m.at == FaultAt::kReleaseResponse) {
        // Only the callbacks of direct completions give responses back.
        e.strikes = !task;
        e.line = task ? nullptr : "";
        break;
      }
      // The token is leaked, not freed, with a level-0 line; its answer comes
      // and is handled once. Task: the step may also be tried again.
      e.max_reports = task ? 2 : 1;
      e.expiry_started = false;  // the plug-in cannot tell the answer was queued
      break;
    case FaultMode::kAnswersInsideSend:
      e.line = nullptr;
      break;
    case FaultMode::kNullAnswer:
      // Task: a level-0 line and the failure path; a completion that went
      // out is sent again. Direct: done is still called.
      e.line = task ? "" : "connect/commands->complete gave no response";
      e.max_reports = task ? 2 : 1;
      break;
    case FaultMode::kAnswersTwice:
    case FaultMode::kAnswersAgainLater:
      e.line = nullptr;
      e.max_reports = task ? 2 : 1;
      break;
    case FaultMode::kNeverAnswers:
      // The request's deadline ends the attempt with a level-0 line: a task
      // backs off and tries again, a direct completion calls done. The late
      // answer is only disposed of.
      e.line = p.path == Path::kExpiry ? nullptr : "";
      e.max_reports = task ? 2 : 1;
      break;
    case FaultMode::kAnswersAfterUninit:
      // Given after the object is gone: only disposed of. A task resumes from
      // its record at the next start, so a completion already out is repeated.
      e.line = nullptr;
      e.max_reports = task ? 2 : 1;
      break;
  }
  return e;
}

zch::JsonPtr parse(const std::string& text) {
  return zch::JsonPtr(json_loads(text.c_str(), 0, nullptr));
}

class AgentFaultMatrix : public testsupport::PlatformTest,
                         public ::testing::WithParamInterface<Cell> {
 protected:
  void TearDown() override {
    agent.testing_clear_fault();
    agent.drop_pending();
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  std::vector<std::string> level0_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      // In-process the plug-in is part of the test executable, which no
      // dlopen can pin; that line says so and is no fault of the cell.
      if (lines[i].level == 0 &&
          lines[i].message.rfind("Cannot keep the plug-in loaded", 0) == std::string::npos) {
        out.push_back(lines[i].message);
      }
    }
    return out;
  }

  // The task's state and whether it runs, read under the tasks mutex.
  static int running_state(HandlerAPI_impl& object) {
    std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
    auto it = object.tasks_thread.running_tasks.find("reset_wifi");
    return it == object.tasks_thread.running_tasks.end() || it->second->finished
               ? -1
               : it->second->task->state;
  }

  static void stop(std::unique_ptr<HandlerAPI_impl>& object, zel::sim::Agent& agent) {
    object->uninit();
    agent.clear_registrations();
    object.reset();
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  std::vector<std::string> cmds;
  zch::JsonPtr params = parse(R"({"password": "pw"})");
};

TEST_P(AgentFaultMatrix, Cell_KeepsItsChosenSoundOutcome) {
  const ModeCase& m = std::get<0>(GetParam());
  const PathCase& p = std::get<1>(GetParam());
  const Expect e = expected(m, p);
  const bool task = p.path == Path::kTask;
  const bool kept_back =
      m.mode == FaultMode::kNeverAnswers || m.mode == FaultMode::kAnswersAfterUninit;
  int fds_before = settled_fd_count();

  // Direct completions belong to the global object (its tasks thread keeps
  // their deadlines); everything else runs on an object of its own.
  std::unique_ptr<HandlerAPI_impl> owned;
  if (p.path != Path::kDirect) {
    owned = std::make_unique<HandlerAPI_impl>();
  }
  HandlerAPI_impl* object = owned ? owned.get() : &g_handler_api;
  bool running = true;
  auto stop_object = [&] {
    if (running) {
      object->uninit();
      agent.clear_registrations();
      owned.reset();
      running = false;
    }
  };
  ASSERT_TRUE(object->init(&agent, cmds));
  // The global object keeps its epoll set after uninit, and the deadline
  // timer of direct completions once it has made one.
  const bool had_deadline_timer = object->tasks_thread.deadline_fd != -1;
  if (!owned) {
    fds_before = settled_fd_count();
  }
  zel::time::testing::clear_armed();
  const std::size_t from = log.lines().size();
  agent.testing_inject({m.at, m.mode, p.request});

  bool expiry_not_started = false;
  if (p.path == Path::kDirect) {
    auto event =
        parse(R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "d-1"}}})");
    ASSERT_TRUE(agent.deliver(event.get()));
  } else if (p.path == Path::kExpiry) {
    auto command = parse(R"({"command": "reboot", "command_id": "x-1"})");
    expiry_not_started = object->handle_cmd(command.get());
  } else {
    object->run_task_command("reset_wifi", "c-1", params.get());
  }

  if (kept_back) {
    ASSERT_TRUE(wait_until([&] { return agent.testing_kept() == 1; }))
        << "the answer was never kept back";
    if (m.mode == FaultMode::kAnswersAfterUninit) {
      stop_object();
      agent.testing_deliver_kept();  // after uninit and after the object is gone
    } else {
      if (task) {
        // Waiting, not wedged: the request is out and the task stays in its
        // state until the request's deadline ends the attempt.
        EXPECT_NE(matrix::condition(*object, agent), Condition::kWedged);
        EXPECT_EQ(running_state(*object), p.state);
        Condition seen = Condition::kMoving;
        EXPECT_TRUE(matrix::run_until_no_task(*object, agent, seen))
            << "the task is " << matrix::to_text(seen) << " in state " << running_state(*object);
      } else if (p.path == Path::kDirect) {
        // The deadline calls done, as for a non-zero answer.
        EXPECT_TRUE(wait_until([] { return matrix::done_calls("d-1") == 1; })) << "done never came";
      }
      agent.testing_deliver_kept();  // late, with the object alive: only disposed of
    }
    ASSERT_TRUE(agent.wait_idle(kDeadline));
  } else if (task) {
    Condition seen = Condition::kMoving;
    EXPECT_TRUE(matrix::run_until_no_task(*object, agent, seen))
        << "the task is " << matrix::to_text(seen) << " in state " << running_state(*object);
  }
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  if (p.path == Path::kDirect && e.min_reports > 0) {
    EXPECT_TRUE(wait_until([] { return matrix::done_calls("d-1") >= 1; })) << "done never came";
  }
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  // done comes before its answer is handed back: the agent settles after it.
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  // A line written as an answer ends (after done) may still be on its way.
  if (e.line != nullptr && e.strikes) {
    const std::regex wanted(*e.line != '\0' ? e.line : ".*");
    wait_until([&] {
      for (const auto& line : level0_since(from)) {
        if (std::regex_match(line, wanted)) {
          return true;
        }
      }
      return false;
    });
  }
  const auto lines = level0_since(from);
  stop_object();
  EXPECT_EQ(agent.testing_fault_struck(), e.strikes);

  // A task that was still out resumes from its record at the next start.
  if (task && !store::dump("/tasks").empty()) {
    auto second = std::make_unique<HandlerAPI_impl>();
    ASSERT_TRUE(second->init(&agent, cmds));
    Condition seen = Condition::kMoving;
    EXPECT_TRUE(matrix::run_until_no_task(*second, agent, seen))
        << "the restarted task is " << matrix::to_text(seen);
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    stop(second, agent);
  }

  const bool made_deadline_timer = p.path == Path::kDirect && !had_deadline_timer &&
                                   g_handler_api.tasks_thread.deadline_fd != -1;
  // A runner thread may still be closing what it used: waited for, not assumed.
  const int fds_expected = fds_before + (made_deadline_timer ? 1 : 0);
  wait_until([&] { return open_fd_count() == fds_expected; });
  EXPECT_EQ(open_fd_count(), fds_expected) << "descriptors";
  const auto counts = agent.response_counts();
  EXPECT_EQ(counts.destroyed, counts.made) << "a response was not disposed of exactly once";
  EXPECT_LE(counts.released, counts.made);
  EXPECT_EQ(agent.testing_escaped(), 0u) << "an exception escaped a callback into the agent";
  EXPECT_TRUE(store::dump("/tasks").empty()) << "a finished task left its record";

  if (e.line == nullptr) {
    for (const auto& line : lines) {
      ADD_FAILURE() << "unexpected level-0 line: " << line;
    }
  } else if (e.strikes) {
    bool found = false;
    for (const auto& line : lines) {
      found = found || std::regex_match(line, std::regex(*e.line != '\0' ? e.line : ".*"));
    }
    EXPECT_TRUE(found) << "no level-0 line " << (*e.line != '\0' ? e.line : "at all");
  }

  if (task) {
    const int completions = matrix::requests_with(agent, "complete", "\"c-1\"");
    EXPECT_GE(completions, e.min_reports) << "completions";
    EXPECT_LE(completions, e.max_reports) << "completions";
    const int summaries = matrix::requests_with(agent, "report_summary", "");
    EXPECT_GE(summaries, 1);
    EXPECT_EQ(matrix::requests_with(agent, "report_summary", R"({"status": "ok"})"), summaries)
        << "a wrong summary";
    EXPECT_GE(matrix::requests_with(agent, "report_status", "idle"), 1);
    if (e.backoff) {
      bool waited = false;
      for (const auto& armed : zel::time::testing::armed()) {
        waited = waited || armed.seconds == 2;
      }
      EXPECT_TRUE(waited) << "no retry on the 2 s back-off";
    }
  } else if (p.path == Path::kDirect) {
    const int done = matrix::done_calls("d-1");
    EXPECT_GE(done, e.min_reports) << "done";
    EXPECT_LE(done, e.max_reports) << "done";
  } else {
    EXPECT_EQ(expiry_not_started, !e.expiry_started) << "handle_cmd's result";
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, AgentFaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kPaths)),
                         cell_name);

}  // namespace
