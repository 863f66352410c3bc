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
#include "process_state.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using matrix::Condition;
using testsupport::kDeadline;
using testsupport::wait_until;
using zel::sim::testing::FaultAt;
using zel::sim::testing::FaultMode;
namespace store = zel::setMgmt::testing;
using Clock = std::chrono::steady_clock;

struct ModeCase {
  const char* name;
  FaultAt at;
  FaultMode mode;
};

const ModeCase kModes[] = {
    {"CreateFails", FaultAt::kCreateRequest, FaultMode::kFails},
    {"CreateThrowsBeforeActing", FaultAt::kCreateRequest, FaultMode::kThrowsBefore},
    {"CreateThrowsAfterActing", FaultAt::kCreateRequest, FaultMode::kThrowsAfter},
    {"SendFails", FaultAt::kSend, FaultMode::kFails},
    {"SendThrowsBeforeActing", FaultAt::kSend, FaultMode::kThrowsBefore},
    {"SendThrowsAfterActing", FaultAt::kSend, FaultMode::kThrowsAfter},
    {"AnswersInsideSend", FaultAt::kSend, FaultMode::kAnswersInsideSend},
    {"NullAnswer", FaultAt::kDelivery, FaultMode::kNullAnswer},
    {"AnswersTwice", FaultAt::kDelivery, FaultMode::kAnswersTwice},
    {"NeverAnswers", FaultAt::kDelivery, FaultMode::kNeverAnswers},
    {"AnswersAfterUninit", FaultAt::kDelivery, FaultMode::kAnswersAfterUninit},
    {"ReleaseThrowsBeforeActing", FaultAt::kReleaseResponse, FaultMode::kThrowsBefore},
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

// The requests of a task course, in order, as the cloud sees them.
const char* const kCourse[][2] = {
    {"report_status", R"({"status": "running", "task_name": "reset_wifi"})"},
    {"complete", R"({"command_id": "c-1", "command_status": "done"})"},
    {"report_summary", R"({"summary": {"status": "ok"}, "task_name": "reset_wifi"})"},
    {"report_status", R"({"status": "idle", "task_name": "reset_wifi"})"},
};
const char kDirectBody[] = R"({"command_id": "d-1", "command_status": "done"})";
const char kExpiryBody[] = R"({"command_id": "x-1", "command_status": "expired"})";

void PrintTo(const ModeCase& m, std::ostream* os) { *os << m.name; }
void PrintTo(const PathCase& p, std::ostream* os) { *os << p.name; }

using Cell = std::tuple<ModeCase, PathCase>;

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// How a task's struck request goes on.
enum class Retry {
  kNone,        // answered once; nothing repeats
  kBackoff,     // never went out (or its start failed): the 2 s back-off, then a new attempt
  kAtDeadline,  // went out, no answer: its 300 s deadline, the 2 s back-off, a new attempt
  kAtOnce,      // a failed answer: the step is made again at once
  kNextStart,   // still out when the object stopped: the next start sends it again
};

// What a cell must show, beyond what every cell must. Every count is exact.
struct Expect {
  bool strikes = true;             // the fault is reached at all
  std::vector<std::string> lines;  // the level-0 lines (regexes), each seen, no other
  Retry retry = Retry::kNone;      // task
  int completes = 1;               // direct, expiry: "complete" requests that reached the cloud
  int done = 1;                    // direct: calls of done
  bool at_deadline = false;        // direct: done comes at the completion's deadline
  bool expiry_started = true;      // expiry: handle_cmd returned false
  bool abandoned = false;          // the response stays with the agent, never freed twice
  // Callbacks the library counts out for good afterwards, keeping itself
  // loaded: only a send that threw before acting, which may have taken it.
  long left_out = 0;
};

// The "complete" line shows a refused send as a truth value: 1, whatever send returned.
const char kCompleteRefused[] = "Error querying cloud connect/commands/complete with response 1";

std::string task_line_type(int request) { return request == 2 ? "summary" : "status"; }

// The chosen sound outcome of each cell.
Expect expected(const ModeCase& m, const PathCase& p) {
  Expect e;
  e.left_out = m.at == FaultAt::kSend && m.mode == FaultMode::kThrowsBefore ? 1 : 0;
  const bool task = p.path == Path::kTask;
  const bool direct = p.path == Path::kDirect;
  const bool completion_request = !task || p.request == 1;
  const std::string state = std::to_string(p.state);
  const std::string step_failed =
      "Step of task reset_wifi in state " + state + " failed: std::bad_alloc";
  switch (m.mode) {
    case FaultMode::kFails:
      // Task: the 2 s back-off and a new attempt. Direct: a report never
      // made ends without its continuation.
      e.retry = Retry::kBackoff;
      e.completes = 0;
      e.done = 0;
      e.expiry_started = false;
      if (m.at == FaultAt::kCreateRequest) {
        e.lines = {completion_request ? "Failed to create request to connect/commands "
                                      : "Error creating request to connect/tasks_mgmt/" +
                                            task_line_type(p.request)};
      } else {
        e.lines = {completion_request ? kCompleteRefused
                                      : "Error querying cloud connect/tasks_mgmt/" +
                                            task_line_type(p.request) + " with response -1"};
      }
      if (direct) {
        e.lines.push_back("Failed to send command response");
      }
      break;
    case FaultMode::kThrowsBefore:
      if (m.at == FaultAt::kReleaseResponse) {
        // Only the callbacks of direct completions give responses back; one
        // whose release threw is left to the agent.
        e.strikes = !task;
        e.abandoned = !task;
        if (!task) {
          e.lines = {"connect/commands->complete response not handed back: the agent threw"};
        }
        break;
      }
      [[fallthrough]];
    case FaultMode::kThrowsAfter:
      if (m.at == FaultAt::kReleaseResponse) {
        e.strikes = !task;
        if (!task) {
          e.lines = {"connect/commands->complete response not handed back: the agent threw"};
        }
        break;
      }
      if (m.at == FaultAt::kCreateRequest && completion_request) {
        // No request was made, so no callback is out: as a creation that
        // fails, with the exception named.
        e.retry = Retry::kBackoff;
        e.completes = 0;
        e.done = 0;
        e.expiry_started = false;
        e.lines = {"Failed to create request to connect/commands: std::bad_alloc"};
        if (direct) {
          e.lines.push_back("Failed to send command response");
        }
        break;
      }
      // Task: a failed start, the back-off, a new attempt (after acting at
      // send, the first answer is only disposed of, so the cloud sees the
      // request twice). Direct: whether the agent took it is unknown, so
      // the context waits for an answer, or for the deadline.
      e.retry = Retry::kBackoff;
      e.expiry_started = false;
      {
        const bool went_out = m.at == FaultAt::kSend && m.mode == FaultMode::kThrowsAfter;
        e.completes = went_out ? 1 : 0;
        e.at_deadline = direct && !went_out;
      }
      e.lines = {task     ? step_failed
                 : direct ? "Failed to send command response: std::bad_alloc"
                          : "Expiry answer not sent: std::bad_alloc"};
      if (e.at_deadline) {
        e.lines.push_back(
            "No answer from connect/commands/complete in 300 s: continuing with done");
      }
      break;
    case FaultMode::kAnswersInsideSend:
    case FaultMode::kAnswersTwice:
    case FaultMode::kAnswersAgainLater:
      break;
    case FaultMode::kNullAnswer:
      // Counted as a failed answer: done still called; a task makes the step again.
      e.retry = Retry::kAtOnce;
      e.lines = {"connect/commands->complete gave no response"};
      break;
    case FaultMode::kNeverAnswers:
      e.retry = Retry::kAtDeadline;
      e.at_deadline = direct;
      if (direct) {
        e.lines = {"No answer from connect/commands/complete in 300 s: continuing with done"};
      } else if (task) {
        const std::string what = p.request == 1   ? "connect/commands/complete"
                                 : p.request == 2 ? "connect/tasks_mgmt/report_summary"
                                                  : "connect/tasks_mgmt/report_status";
        e.lines = {"No answer from " + what + " for task reset_wifi in 300 s"};
      }
      break;
    case FaultMode::kAnswersAfterUninit:
      // Given after the object is gone: only disposed of.
      e.retry = Retry::kNextStart;
      break;
  }
  return e;
}

// The delays armed on a task's own descriptor over the course: one request
// deadline (300 s) per request sent, the 2 s back-off where the cell backs off.
std::vector<int> expected_task_arms(Retry retry, int struck) {
  std::vector<int> arms;
  for (int i = 0; i < 4; ++i) {
    if (i == struck) {
      if (retry == Retry::kBackoff) {
        arms.push_back(2);
      } else if (retry == Retry::kAtDeadline) {
        arms.push_back(300);
        arms.push_back(2);
      } else if (retry == Retry::kAtOnce || retry == Retry::kNextStart) {
        arms.push_back(300);
      }
    }
    arms.push_back(300);
  }
  return arms;
}

zch::JsonPtr parse(const std::string& text) {
  return zch::JsonPtr(json_loads(text.c_str(), 0, nullptr));
}

class AgentFaultMatrix : public testsupport::PlatformTest,
                         public ::testing::WithParamInterface<Cell> {
 protected:
  void TearDown() override {
    agent.testing_clear_fault();
    agent.testing_on_strike({});
    agent.set_on_send({});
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
    const TaskHandler* h = object.tasks_thread.running_locked("reset_wifi");
    return h == nullptr || h->finished ? -1 : h->task->state;
  }

  // Whether the task waits on its own request deadline: its timer armed and
  // not yet fired, nothing else due. Read under the tasks mutex.
  static bool awaits_its_deadline(HandlerAPI_impl& object) {
    std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
    const TaskHandler* running = object.tasks_thread.running_locked("reset_wifi");
    if (running == nullptr || running->finished) {
      return false;
    }
    const TaskHandler& h = *running;
    return matrix::timer_armed(h.timer_fd) && !matrix::fd_readable(h.timer_fd) &&
           !matrix::fd_readable(h.event_fd);
  }

  static void stop(std::unique_ptr<HandlerAPI_impl>& object, zel::sim::Agent& agent) {
    object->uninit();
    agent.clear_registrations();
    object.reset();
  }

  // Sends as the cloud saw them, with the time each was taken.
  struct Sent {
    std::string method;
    std::string body;
    Clock::time_point at;
  };
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(sent_mutex);
    return sends;
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  std::vector<std::string> cmds;
  zch::JsonPtr params = parse(R"({"password": "pw"})");
  std::mutex sent_mutex;
  std::vector<Sent> sends;
};

TEST_P(AgentFaultMatrix, Cell_KeepsItsChosenSoundOutcome) {
  const ModeCase& m = std::get<0>(GetParam());
  const PathCase& p = std::get<1>(GetParam());
  const Expect e = expected(m, p);
  const bool task = p.path == Path::kTask;
  const bool kept_back =
      m.mode == FaultMode::kNeverAnswers || m.mode == FaultMode::kAnswersAfterUninit;

  // Direct completions belong to the global object (its tasks thread keeps
  // their deadlines); everything else runs on an object of its own.
  std::unique_ptr<HandlerAPI_impl> owned;
  if (p.path != Path::kDirect) {
    owned = std::make_unique<HandlerAPI_impl>();
  }
  HandlerAPI_impl* object = owned ? owned.get() : &g_handler_api;
  // The baseline leaves out what a sanitizer's runtime holds for a moment
  // as the process starts: the least of readings over 20 ms. The reading at
  // the end is one reading, exact.
  auto baseline = [] {
    int least = matrix::fds_outside_proc();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      least = std::min(least, matrix::fds_outside_proc());
    }
    return least;
  };
  int fds_before = baseline();
  const long out_before = zch::callbacks_out();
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
  // The global object too closes its set, stop signal and deadline timer at
  // uninit: the reading at the end is the one before init.
  const int deadline_fd = object->tasks_thread.deadline_fd;
  zel::time::testing::clear_armed();
  const std::size_t from = log.lines().size();
  std::string state_at_strike = "none";
  Clock::time_point struck_at{};
  agent.testing_on_strike([&] {
    struck_at = Clock::now();
    const auto rows = store::dump("/tasks/reset_wifi/state");
    state_at_strike = rows.empty() ? "none" : rows.begin()->second;
  });
  agent.set_on_send([&](const zel::sim::RequestRecord& r) {
    std::lock_guard<std::mutex> lock(sent_mutex);
    sends.push_back({r.method, r.body, Clock::now()});
  });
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

  Clock::time_point done_at{};
  if (kept_back) {
    ASSERT_TRUE(wait_until([&] { return agent.testing_kept() == 1; }))
        << "the answer was never kept back";
    if (task) {
      // Waiting, not wedged: the request is out, the task stays in its state,
      // and its own deadline is armed to end the attempt.
      EXPECT_TRUE(awaits_its_deadline(*object)) << "nothing will end the wait";
      EXPECT_EQ(running_state(*object), p.state);
    }
    if (m.mode == FaultMode::kAnswersAfterUninit) {
      stop_object();
      agent.testing_deliver_kept();  // after uninit and after the object is gone
    } else {
      if (task) {
        Condition seen = Condition::kMoving;
        EXPECT_TRUE(matrix::run_until_no_task(*object, agent, seen))
            << "the task is " << matrix::to_text(seen) << " in state " << running_state(*object);
      } else if (p.path == Path::kDirect) {
        EXPECT_TRUE(wait_until([] { return matrix::done_calls("d-1") == 1; })) << "done never came";
        done_at = Clock::now();
      }
      agent.testing_deliver_kept();  // late, with the object alive: only disposed of
    }
    ASSERT_TRUE(agent.wait_idle(kDeadline));
  } else if (task) {
    Condition seen = Condition::kMoving;
    EXPECT_TRUE(matrix::run_until_no_task(*object, agent, seen))
        << "the task is " << matrix::to_text(seen) << " in state " << running_state(*object);
  } else if (p.path == Path::kDirect && e.done > 0) {
    EXPECT_TRUE(wait_until([] { return matrix::done_calls("d-1") >= 1; })) << "done never came";
    done_at = Clock::now();
  }
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  // done comes before its answer is handed back: the agent settles after it.
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  // A line written as an answer ends (after done) may still be on its way.
  wait_until([&] { return level0_since(from).size() >= e.lines.size(); });
  const auto lines = level0_since(from);
  const auto first_start_arms = zel::time::testing::armed();
  stop_object();
  EXPECT_EQ(agent.testing_fault_struck(), e.strikes);

  // Which request the fault struck, and in which state.
  const auto struck = agent.testing_struck();
  if (e.strikes) {
    const bool at_release = m.at == FaultAt::kReleaseResponse;
    EXPECT_EQ(struck.requests_before, static_cast<std::uint64_t>(at_release ? 1 : p.request))
        << "the fault struck another request";
    if (m.at == FaultAt::kSend || m.at == FaultAt::kDelivery) {
      const std::string body = task                      ? kCourse[p.request][1]
                               : p.path == Path::kDirect ? kDirectBody
                                                         : kExpiryBody;
      EXPECT_EQ(struck.method, task ? kCourse[p.request][0] : "complete");
      EXPECT_EQ(struck.body, body);
    }
    if (task) {
      EXPECT_EQ(state_at_strike, std::to_string(p.state)) << "struck in another state";
    }
  }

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

  // One reading once everything has settled (runners, agent, object gone):
  // a descriptor held a few milliseconds too long shows.
  EXPECT_EQ(matrix::fds_outside_proc(), fds_before) << "descriptors";
  EXPECT_EQ(zch::callbacks_out() - out_before, e.left_out)
      << "callbacks counted out with nothing out: the library would stay loaded for good";

  const auto counts = agent.response_counts();
  const std::size_t abandoned = e.abandoned ? 1 : 0;
  EXPECT_EQ(counts.destroyed + counts.abandoned, counts.made)
      << "a response was not disposed of exactly once";
  EXPECT_EQ(counts.abandoned, abandoned);
  EXPECT_EQ(counts.null_released, 0u) << "a callback gave back a response it did not have";
  if (task) {
    EXPECT_EQ(counts.released, 0u) << "a task's callback deletes its response itself";
  } else {
    EXPECT_EQ(counts.released + counts.abandoned, counts.made)
        << "a completion's answer was not given back";
  }
  EXPECT_EQ(agent.testing_escaped(), 0u) << "an exception escaped a callback into the agent";
  EXPECT_TRUE(store::dump("/tasks").empty()) << "a finished task left its record";

  // The level-0 lines: each named one seen, and no other.
  std::vector<bool> seen(e.lines.size(), false);
  for (const auto& line : lines) {
    bool named = false;
    for (std::size_t i = 0; i < e.lines.size(); ++i) {
      if (std::regex_match(line, std::regex(e.lines[i]))) {
        seen[i] = true;
        named = true;
      }
    }
    EXPECT_TRUE(named) << "unexpected level-0 line: " << line;
  }
  for (std::size_t i = 0; i < e.lines.size(); ++i) {
    EXPECT_TRUE(seen[i]) << "no level-0 line " << e.lines[i];
  }

  const auto requests = agent.requests();
  const auto armed = zel::time::testing::armed();
  std::string why;
  if (task) {
    // The course's four requests in order, the struck one twice where it
    // went out and was made again.
    const bool twice = e.retry == Retry::kAtDeadline || e.retry == Retry::kAtOnce ||
                       e.retry == Retry::kNextStart ||
                       (m.at == FaultAt::kSend && m.mode == FaultMode::kThrowsAfter);
    std::vector<std::string> wanted;
    for (int i = 0; i < 4; ++i) {
      const int times = (i == p.request && twice) ? 2 : 1;
      for (int t = 0; t < times; ++t) {
        wanted.push_back(std::string(kCourse[i][0]) + " " + kCourse[i][1]);
      }
    }
    std::vector<std::string> got;
    for (const auto& r : requests) {
      got.push_back(r.method + " " + r.body);
    }
    EXPECT_EQ(got, wanted) << "the requests that reached the cloud";
    // The delays armed, on the task's own descriptor, in order; the first
    // start's all on one descriptor.
    std::vector<int> arms;
    for (const auto& a : armed) {
      EXPECT_EQ(a.interval, 0);
      EXPECT_FALSE(a.absolute);
      arms.push_back(a.seconds);
    }
    EXPECT_EQ(arms, expected_task_arms(e.retry, m.at == FaultAt::kReleaseResponse ? -1 : p.request))
        << "the delays armed";
    for (const auto& a : first_start_arms) {
      EXPECT_EQ(a.fd, first_start_arms.front().fd) << "a delay armed on another descriptor";
    }
    if (e.retry == Retry::kAtDeadline) {
      // The request's deadline ended the attempt, then the back-off: the
      // request goes again 302 ms (scaled) after it went, never sooner.
      const auto s = sent();
      std::vector<Clock::time_point> times;
      for (const auto& x : s) {
        if (x.method == kCourse[p.request][0] && x.body == kCourse[p.request][1]) {
          times.push_back(x.at);
        }
      }
      ASSERT_EQ(times.size(), 2u);
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - times[0]);
      EXPECT_GE(waited.count(), 302) << "the deadline passed early";
      EXPECT_LE(waited, std::chrono::milliseconds(302) + matrix::late_allowance())
          << "the deadline passed late";
    }
  } else {
    const std::string body = p.path == Path::kDirect ? kDirectBody : kExpiryBody;
    int completes = 0;
    for (const auto& r : requests) {
      EXPECT_EQ(r.method + " " + r.body, "complete " + body);
      ++completes;
    }
    EXPECT_EQ(completes, e.completes) << "\"complete\" requests";
    if (p.path == Path::kDirect) {
      std::vector<std::string> done;
      for (const auto& c : zel::commands::testing::calls()) {
        if (c.fn == "done") {
          EXPECT_EQ(c.command_id, "d-1");
          done.push_back(c.arg);
        }
      }
      EXPECT_EQ(done, std::vector<std::string>(static_cast<std::size_t>(e.done), "done"))
          << "done, with the runner's status";
      // The deadline ticker, and nothing else, whenever a completion waits.
      EXPECT_TRUE(matrix::only_deadline_ticks(armed, deadline_fd, why)) << why;
      // A ticker still running from an earlier completion needs no arming.
      if (e.done == 0) {
        EXPECT_TRUE(armed.empty()) << "the ticker armed for a completion never made";
      }
      if (e.at_deadline) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(done_at - struck_at);
        EXPECT_GE(waited, matrix::kDirectDeadlineEarliest) << "done before the deadline";
        EXPECT_LE(waited, matrix::kDirectDeadlineLatest + matrix::late_allowance())
            << "done long after the deadline";
        // One periodic tick, or one-shot ticks: ten or eleven of them.
        EXPECT_TRUE(armed.size() == 1 ? armed[0].interval == 30
                                      : armed.size() >= 10 && armed.size() <= 11)
            << armed.size() << " ticks armed";
      }
    } else {
      EXPECT_TRUE(armed.empty()) << "an expiry answer armed a timer";
      EXPECT_EQ(matrix::done_calls("x-1"), 0);
      EXPECT_EQ(expiry_not_started, !e.expiry_started) << "handle_cmd's result";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, AgentFaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kPaths)),
                         cell_name);

}  // namespace
