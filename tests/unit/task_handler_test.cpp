// Guards the task state machine driven by hand: the whole course and its
// requests, the record after each state change, back-off and attempt limits,
// the work steps' outcomes, restored tasks, the guard against a step that
// kills the host at every resumption, and late answers.
#include "task_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "handler_driver.h"
#include "json_util.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using ::testing::ElementsAre;
using testsupport::HandlerDriver;
using testsupport::kDeadline;
using testsupport::Wake;

zch::JsonPtr parse(const char* text) { return zch::JsonPtr(json_loads(text, 0, nullptr)); }

// Reads the state from the store and not from the Task in memory, so the tests compare what a
// restart would find.
std::string state_key(const std::string& name) {
  return zel::setMgmt::testing::dump("/tasks/" + name + "/state")["/tasks/" + name + "/state"];
}

// One "service method" entry per request the agent has on record, in the order of
// agent.requests(). Bodies are left out, so the running and the idle report look the same here.
std::vector<std::string> methods(const zel::sim::Agent& agent) {
  std::vector<std::string> out;
  for (const auto& r : agent.requests()) {
    out.push_back(r.service + " " + r.method);
  }
  return out;
}

class TaskHandlerTest : public testsupport::PlatformTest {
 protected:
  // settle() comes first so that requests still held get their answers, late ones without a
  // handler included, and these are counted too. The base class then takes back the store failures
  // and the time scale.
  void TearDown() override {
    testsupport::settle(agent);
    const auto counts = agent.response_counts();
    EXPECT_EQ(counts.destroyed, counts.made) << "an answer was never disposed of";
    PlatformTest::TearDown();
  }
  std::shared_ptr<TaskHandler> make(const std::string& name = "reset_wifi",
                                    const char* params = R"({"password": "pw"})") {
    // value ends with this function, so the handler must not depend on the caller keeping the
    // parameters alive.
    auto value = parse(params);
    return std::make_shared<TaskHandler>(&agent, name, "cmd-1", value.get());
  }
  // A task read back from a record in the given state with an "ok" status.
  std::shared_ptr<TaskHandler> restored(int state, const std::string& name = "reset_wifi") {
    // Writes the record key by key and reads it back through Task::deserialize, so the test takes
    // the path of a restart. No interruption count is stored, so a step resumed in config or run
    // counts as interrupted for the first time.
    const std::string k = "/tasks/" + name + "/";
    zel::setMgmt::setKey(k + "command_id", "cmd-r");
    zel::setMgmt::setKey(k + "state", std::to_string(state));
    zel::setMgmt::setKey(k + "params", "{}");
    zel::setMgmt::setKey(k + "detailed_status", R"({"status": "ok"})");
    auto task = Task::deserialize(name);
    EXPECT_NE(task, nullptr);
    return std::make_shared<TaskHandler>(&agent, task);
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

TEST_F(TaskHandlerTest, Table_HasTheSevenRowsInOrder) {
  auto handler = make();
  struct Row {
    Task::State state;
    std::int32_t max_attempts;
    Task::State next;
  };
  const Row rows[] = {{Task::kReportRunning, -1, Task::kConfig},
                      {Task::kConfig, 2, Task::kRun},
                      {Task::kRun, 2, Task::kCompleteCommand},
                      {Task::kCompleteCommand, 2, Task::kReportSummary},
                      {Task::kReportSummary, -1, Task::kReportIdle},
                      {Task::kReportIdle, -1, Task::kFinish},
                      {Task::kFinish, -1, Task::kFinish}};
  ASSERT_EQ(handler->states.size(), 7u);
  for (const auto& row : rows) {
    const auto& got = handler->states.at(static_cast<std::size_t>(row.state));
    EXPECT_EQ(got.max_attempts, row.max_attempts) << row.state;
    EXPECT_EQ(got.next_state, row.next) << row.state;
    EXPECT_TRUE(static_cast<bool>(got.fn));
  }
  EXPECT_EQ(handler->step_result.load(), -1);
  EXPECT_EQ(handler->attempts, 0);
  EXPECT_EQ(handler->event_fd, -1);
  EXPECT_EQ(handler->timer_fd, -1);
  EXPECT_FALSE(handler->finished);
}

TEST_F(TaskHandlerTest, Course_ThirteenStepsWithRequestsAndRecordInOrder) {
  // Requests are held until answer_next(), so the test can look at the time between a request and
  // its answer.
  agent.set_manual(true);
  HandlerDriver driver(make());
  driver.admit();

  struct Step {
    bool answers;         // the step starts a request that the cloud answers
    const char* request;  // service and method of that request
    const char* body;
    const char* state_after;  // the persisted state after the step
    bool has_status;          // the record holds a detailed status
  };
  // A state takes two steps: one does its work, the next stores the following state and wakes the
  // handler for it. Six states make twelve steps, and finish, which has no successor to store, is
  // the thirteenth. The status set by config in step 3 reaches the store in step 4, together with
  // state 2.
  const Step steps[] = {
      {true, "connect/tasks_mgmt report_status",
       R"({"status": "running", "task_name": "reset_wifi"})", "0", false},
      {false, nullptr, nullptr, "1", false},
      {false, nullptr, nullptr, "1", false},  // config
      {false, nullptr, nullptr, "2", true},
      {false, nullptr, nullptr, "2", true},  // run
      {false, nullptr, nullptr, "3", true},
      {true, "connect/commands complete", R"({"command_id": "cmd-1", "command_status": "done"})",
       "3", true},
      {false, nullptr, nullptr, "4", true},
      {true, "connect/tasks_mgmt report_summary",
       R"({"summary": {"status": "ok"}, "task_name": "reset_wifi"})", "4", true},
      {false, nullptr, nullptr, "5", true},
      {true, "connect/tasks_mgmt report_status", R"({"status": "idle", "task_name": "reset_wifi"})",
       "5", true},
      {false, nullptr, nullptr, "6", true},
      {false, nullptr, nullptr, "6", true},  // finish
  };
  size_t requests = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    ASSERT_EQ(driver.step(), Wake::kEvent);
    const auto& s = steps[i];
    if (s.answers) {
      ASSERT_EQ(agent.requests().size(), ++requests);
      const auto r = agent.requests().back();
      EXPECT_EQ(r.service + " " + r.method, s.request);
      EXPECT_EQ(r.body, s.body);
      // The order of the builder calls is part of the check. The completion hands over a whole
      // body; the reports are put together from a JSON member and a string.
      EXPECT_EQ(r.calls, r.method == "complete"
                             ? "set_service set_method prepare set_body send"
                             : "set_service set_method prepare add_json add_string send");
      // idle_now() waits 20 ms for a wake-up. The handler must sleep here, since the state may
      // only advance on the answer.
      EXPECT_TRUE(driver.idle_now()) << "no wake-up before the answer";
      ASSERT_TRUE(agent.answer_next(0, "ok"));
    } else {
      EXPECT_EQ(agent.requests().size(), requests);
    }
    EXPECT_EQ(state_key("reset_wifi"), s.state_after);
    EXPECT_EQ(zel::setMgmt::testing::dump("/tasks/reset_wifi/detailed_status").size(),
              s.has_status ? 1u : 0u);
  }
  EXPECT_TRUE(driver.handler().finished);
  EXPECT_EQ(driver.wait(), Wake::kEvent) << "finish wakes the thread to drop it";
  EXPECT_EQ(log.count("Completing command reset_wifi"), 1);
  EXPECT_EQ(log.count("Completing command cmd-1"), 1);

  // Dropping the finished handler removes its record.
  driver.shared().reset();
  // An unfinished handler that is dropped leaves its record in the store, and a restart resumes
  // from that; the torn-record test below relies on it.
  EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks/reset_wifi").empty());
}

TEST_F(TaskHandlerTest, Backoff_DoublesFromTwoAndSaturatesAtSixtyFour) {
  // The rule refuses to create the report's request and, with a count of -1, does not run out, so
  // seven attempts fail in a row.
  agent.add_rule({"connect/tasks_mgmt", "report_status", 0, "ok", 0, true, false, -1});
  HandlerDriver driver(make());
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  // The first attempt came with the admission; these six are the retries, so seven delays are
  // armed and six are waited for. At the scale of 0.001 that is 2+4+8+16+32+64 = 126 ms.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(driver.step(), Wake::kTimer) << "retry " << i;
  }
  std::vector<std::int32_t> delays;
  for (const auto& armed : zel::time::testing::armed()) {
    EXPECT_EQ(armed.fd, driver.handler().timer_fd);
    EXPECT_EQ(armed.interval, 0);
    EXPECT_FALSE(armed.absolute);
    delays.push_back(armed.seconds);
  }
  EXPECT_THAT(delays, ElementsAre(2, 4, 8, 16, 32, 64, 64));
  // Both the uncapped and the capped delay are logged. Attempt 6 gives 64 and 64, attempt 7 gives
  // 128 and 64: one line with 128 and three with 64.
  EXPECT_EQ(log.count("Should retry in 128s"), 1);
  EXPECT_EQ(log.count("Should retry in 64s"), 3);
  EXPECT_EQ(log.count_level("Error creating request to connect/tasks_mgmt/status", 0), 7);
  EXPECT_EQ(log.count("fn failed in state 0"), 7);
  EXPECT_TRUE(agent.requests().empty());
}

TEST_F(TaskHandlerTest, Backoff_StaysAtSixtyFourForHugeAttemptCounts) {
  agent.add_rule({"", "", 0, "ok", 0, false, /*refuse_send=*/true, -1});
  HandlerDriver driver(make());
  // Far past the cap: two to such a power does not fit in 32 bits. The logged delay stops at
  // 2147483647, the largest int32, and the timer is still armed with 64.
  driver.handler().attempts = 40;
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  EXPECT_EQ(log.count("Should retry in 2147483647s"), 1);
  ASSERT_EQ(zel::time::testing::armed().size(), 1u);
  EXPECT_EQ(zel::time::testing::armed()[0].seconds, 64);
  EXPECT_EQ(log.count_level("Error querying cloud connect/tasks_mgmt/status with response -1", 0),
            1);
}

TEST_F(TaskHandlerTest, CompleteCommand_GivesUpAfterTwoFailedStarts) {
  // Two refusals and the rule is used up, so the summary request at the end can be created.
  agent.add_rule({"", "", 0, "ok", 0, /*refuse_create=*/true, false, /*count=*/2});
  HandlerDriver driver(restored(Task::kCompleteCommand));
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);  // attempt 1 fails: 2 s
  ASSERT_EQ(driver.step(), Wake::kTimer);  // attempt 2 fails: 4 s
  ASSERT_EQ(driver.step(), Wake::kTimer);  // attempt 3 is over the limit: advance
  EXPECT_EQ(driver.task().state, Task::kReportSummary);
  EXPECT_EQ(log.count("Completing command reset_wifi"), 2);
  std::vector<std::int32_t> delays;
  for (const auto& armed : zel::time::testing::armed()) {
    delays.push_back(armed.seconds);
  }
  EXPECT_THAT(delays, ElementsAre(2, 4));
  ASSERT_EQ(driver.step(), Wake::kEvent);  // the summary goes out without the command done
  EXPECT_THAT(methods(agent), ElementsAre("connect/tasks_mgmt report_summary"));
}

// A cloud that refuses for ever runs the count up: it stops at the largest
// int, and the back-off stays at 64 s.
TEST_F(TaskHandlerTest, Attempts_SaturateAtTheLargestInt) {
  // From one below the maximum the count reaches it and must stop there; from the maximum itself
  // one more increment would overflow a signed int, which C++ leaves undefined.
  for (const std::int32_t start :
       {std::numeric_limits<std::int32_t>::max() - 1, std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(start);
    zel::time::testing::clear_armed();
    agent.clear_records();
    agent.set_manual(true);
    HandlerDriver driver(make());
    driver.handler().attempts = start;
    driver.admit();
    ASSERT_EQ(driver.step(), Wake::kEvent);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(agent.answer_next(1, "no"));
      ASSERT_EQ(driver.step(), Wake::kEvent);
      // Nothing held means that the handler is backing off and makes its request after the timer.
      // After the first refusal the new request is already out, so there is no timer to wait for.
      if (agent.held() == 0) {
        ASSERT_EQ(driver.step(), Wake::kTimer);
      }
      EXPECT_EQ(driver.handler().attempts, std::numeric_limits<std::int32_t>::max());
    }
    for (const auto& armed : zel::time::testing::armed()) {
      // A started request arms the same timer with its deadline, so both values turn up in the
      // list.
      EXPECT_TRUE(armed.seconds == 64 || armed.seconds == kRequestDeadlineSeconds) << armed.seconds;
    }
    testsupport::settle(agent);
    agent.set_flush(false);
  }
}

// A run that fails is stored with its status before its new state: if the
// status cannot be written, the state stays and the next start runs the step
// again instead of reporting the configuration's "ok".
TEST_F(TaskHandlerTest, TornRecord_NeverReportsAnOlderStatusAfterARestart) {
  zel::commands::testing::set_run_task_result("reset_wifi", 3);
  {
    HandlerDriver driver(make());
    driver.admit();
    // Bounded, so that a handler that stops advancing fails the test and does not hang it.
    for (int steps = 0; driver.task().state < Task::kRun && steps < 10; ++steps) {
      ASSERT_NE(driver.step(), Wake::kNone);
    }
    ASSERT_EQ(driver.task().state, Task::kRun);
    zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kSet,
                                     "/tasks/reset_wifi/detailed_status");
    ASSERT_EQ(driver.step(), Wake::kEvent);  // run: error_system in memory
    ASSERT_EQ(driver.step(), Wake::kEvent);  // advance: the status write fails
    zel::setMgmt::testing::clear_failures();
    EXPECT_EQ(state_key("reset_wifi"), "2") << "the new state went out with an old status";
  }  // the host dies here: the record stays
  auto task = Task::deserialize("reset_wifi");
  ASSERT_NE(task, nullptr);
  // The record still holds state 2 with the "ok" of the configuration. The handler resumes there,
  // calls run_task again, gets 3 again and so reports error_system.
  HandlerDriver driver(std::make_shared<TaskHandler>(&agent, task));
  driver.admit();
  for (int steps = 0; !driver.handler().finished && steps < 20; ++steps) {
    ASSERT_NE(driver.step(), Wake::kNone);
  }
  std::string summary;
  for (const auto& r : agent.requests()) {
    if (r.method == "report_summary") {
      summary = r.body;
    }
  }
  EXPECT_EQ(summary, R"({"summary": {"status": "error_system"}, "task_name": "reset_wifi"})");
}

// An agent that keeps the values it is given until it is destroyed, as an
// agent that answers on another thread may.
class KeepingAgent final : public ZelCloudAPI {
 public:
  // The builder calls return *this and do nothing, except that both ways of passing JSON end in
  // add_json(), which keeps the value. In send() the callback and its data are stored and not
  // called, so the test chooses when the answer comes.
  class Request final : public zel::CloudRequest {
   public:
    explicit Request(KeepingAgent& owner) : agent_(owner) {}
    CloudRequest& prepare() override { return *this; }
    CloudRequest& set_method(const std::string&) override { return *this; }
    CloudRequest& set_body(json_t* body) override { return add_json("", body); }
    CloudRequest& add_string(const char*, const char*) override { return *this; }
    CloudRequest& add_json(const char*, json_t* value) override {
      agent_.kept.push_back(value);
      return *this;
    }
    CloudRequest& set_service(const std::string&) override { return *this; }
    int send(zel::zelnc::Callback cb, void* data) override {
      agent_.callback = cb;
      agent_.user = data;
      return 0;
    }

   private:
    KeepingAgent& agent_;
  };
  ~KeepingAgent() {
    // Each kept value is a reference the agent owns and gives up here. Handing over the task's own
    // value without a new reference would make this a second release.
    for (json_t* value : kept) {
      json_decref(value);
    }
  }
  std::unique_ptr<zel::CloudRequest> create_request() override {
    return std::make_unique<Request>(*this);
  }
  void release_response(zel::zelnc::Response* response) override { delete response; }
  int connect_register(const char* const*, const char* const*, ZelHandlerAPI*, ZelEventCallback,
                       std::vector<std::string>*) override {
    return 0;
  }

  std::vector<json_t*> kept;
  zel::zelnc::Callback callback = nullptr;
  void* user = nullptr;
};

// The agent releases the summary on its own thread; jansson's counts are
// not atomic before 2.12, so it gets a value of its own, never the task's.
TEST_F(TaskHandlerTest, Summary_HandsTheAgentItsOwnCopy) {
  // Declared before the driver and so destroyed after it: the handler still points to this agent
  // when it goes.
  KeepingAgent keeping;
  HandlerDriver driver(restored(Task::kReportSummary));
  driver.handler().api = &keeping;
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  ASSERT_EQ(keeping.kept.size(), 1u);
  // Another object with equal content. The task's value has a count of 1, so the agent holds no
  // reference to it.
  EXPECT_NE(keeping.kept[0], driver.task().detailed_status.get());
  EXPECT_TRUE(json_equal(keeping.kept[0], driver.task().detailed_status.get()));
  EXPECT_EQ(driver.task().detailed_status->refcount, 1u);
  ASSERT_NE(keeping.callback, nullptr);
  // The response must come from new, since release_response() deletes it. The call also ends the
  // request, so its user data is not left waiting.
  keeping.callback(new zel::zelnc::Response(), keeping.user);
}

// A request that is never answered ends its attempt at the deadline, counted
// as a failed start: back-off, a new request, the limit of its state. The
// late answer is only disposed of.
TEST_F(TaskHandlerTest, Deadline_EndsTheAttemptOfARequestNeverAnswered) {
  agent.set_manual(true);
  HandlerDriver driver(make());
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  ASSERT_EQ(agent.held(), 1u);
  EXPECT_EQ(zel::time::testing::armed().back().seconds, kRequestDeadlineSeconds);
  // No answer: the deadline (300 s, scaled to 0.3 s) wakes the task.
  ASSERT_EQ(driver.step(), Wake::kTimer);
  EXPECT_EQ(log.count_level(
                "No answer from connect/tasks_mgmt/report_status for task reset_wifi in 300 s", 0),
            1);
  EXPECT_EQ(zel::time::testing::armed().back().seconds, 2) << "the back-off of a failed start";
  ASSERT_EQ(driver.step(), Wake::kTimer);  // the next attempt
  ASSERT_EQ(agent.held(), 2u);
  // The first request's answer comes late: it moves nothing.
  ASSERT_TRUE(agent.answer_next(0, "late"));
  // The late answer carries status 0. If it counted for the second attempt, the task would advance
  // without an answer to the request now in flight.
  EXPECT_TRUE(driver.idle_now()) << "a late answer woke the task";
  EXPECT_EQ(driver.task().state, Task::kReportRunning);
  ASSERT_TRUE(agent.answer_next(0, "ok"));
  ASSERT_EQ(driver.step(), Wake::kEvent);
  EXPECT_EQ(driver.task().state, Task::kConfig);
}

TEST_F(TaskHandlerTest, Deadline_CountsTowardTheLimitOfTheCompletion) {
  agent.set_manual(true);
  // 10 s become 10 ms at the test's time scale. The value is global and would carry over to later
  // tests, so 0 is set before the checks.
  zch::testing::set_request_deadline(10);
  HandlerDriver driver(restored(Task::kCompleteCommand));
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);  // attempt 1
  ASSERT_EQ(driver.step(), Wake::kTimer);  // its deadline: 2 s back-off
  ASSERT_EQ(driver.step(), Wake::kTimer);  // attempt 2
  ASSERT_EQ(driver.step(), Wake::kTimer);  // its deadline: 4 s back-off
  ASSERT_EQ(driver.step(), Wake::kTimer);  // over the limit: advance
  zch::testing::set_request_deadline(0);
  EXPECT_EQ(driver.task().state, Task::kReportSummary);
  EXPECT_EQ(
      log.count_level("No answer from connect/commands/complete for task reset_wifi in 10 s", 0),
      2);
  EXPECT_EQ(agent.held(), 2u);
}

// The back-offs armed, without the deadlines that each started request arms.
std::vector<std::int32_t> backoffs() {
  std::vector<std::int32_t> out;
  for (const auto& armed : zel::time::testing::armed()) {
    // Works because the two kinds cannot be confused: a back-off is at most 64 s, the deadline 300
    // s.
    if (armed.seconds != kRequestDeadlineSeconds) {
      out.push_back(armed.seconds);
    }
  }
  return out;
}

TEST_F(TaskHandlerTest, CompleteCommand_RetriesAtOnceOnAFailureStatus) {
  agent.set_manual(true);
  HandlerDriver driver(restored(Task::kCompleteCommand));
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  // A refusal counts as an attempt: status 5 ends the first, status 7 the second, and the limit of
  // 2 is then reached.
  ASSERT_TRUE(agent.answer_next(5, "busy"));
  ASSERT_EQ(driver.step(), Wake::kEvent);  // a second, identical request at once
  ASSERT_EQ(agent.requests().size(), 2u);
  EXPECT_EQ(agent.requests()[0].body, agent.requests()[1].body);
  ASSERT_TRUE(agent.answer_next(7, "busy"));
  // Over the limit: no back-off before a step that only gives up.
  ASSERT_EQ(driver.step(), Wake::kEvent);
  EXPECT_EQ(driver.task().state, Task::kReportSummary);
  EXPECT_TRUE(backoffs().empty());
  EXPECT_EQ(log.count("connect/commands->complete response : status=5\n|busy|\n"), 1);
}

// The first refusal is asked again at once; from the second in a row on, the
// back-off of the attempt count comes first, so a refusing cloud is not
// flooded.
TEST_F(TaskHandlerTest, Report_BacksOffFromTheSecondRefusalInARow) {
  agent.set_manual(true);
  HandlerDriver driver(make());
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  // The wake-up that leads to each new request. Refusal 1 is followed by one at once; refusals 2
  // to 7 wait 4, 8, 16, 32, 64 and 64 s, the power of two of the attempt count with the cap. With
  // the first request that makes eight.
  const Wake wakes[] = {Wake::kEvent, Wake::kTimer, Wake::kTimer, Wake::kTimer,
                        Wake::kTimer, Wake::kTimer, Wake::kTimer};
  for (Wake wake : wakes) {
    ASSERT_TRUE(agent.answer_next(1, "no"));
    ASSERT_EQ(driver.step(), Wake::kEvent);  // the answer
    if (wake == Wake::kTimer) {
      EXPECT_EQ(agent.held(), 0u) << "no request before the back-off";
      ASSERT_EQ(driver.step(), Wake::kTimer);
    }
    ASSERT_EQ(agent.held(), 1u);
  }
  EXPECT_EQ(driver.task().state, Task::kReportRunning);
  EXPECT_EQ(agent.requests().size(), 8u);
  EXPECT_EQ(backoffs(), (std::vector<std::int32_t>{4, 8, 16, 32, 64, 64}));
  EXPECT_EQ(log.count("Should retry in 128s"), 1) << "the uncapped value, then the capped one";
  // An accepted answer ends the run of refusals: the next state starts fresh.
  ASSERT_TRUE(agent.answer_next(0, "ok"));
  ASSERT_EQ(driver.step(), Wake::kEvent);
  EXPECT_EQ(driver.task().state, Task::kConfig);
}

// One refusal in each state that sends a request: the first refusal of
// each state is asked again at once, however many came in earlier states.
// A count of refusals carried into the next state would hold a later
// state's first refusal back by a back-off.
TEST_F(TaskHandlerTest, Report_FirstRefusalOfALaterStateIsAskedAgainAtOnce) {
  agent.set_manual(true);
  HandlerDriver driver(make());
  driver.admit();
  const int requesting[] = {Task::kReportRunning, Task::kCompleteCommand, Task::kReportSummary,
                            Task::kReportIdle};
  for (const int state : requesting) {
    SCOPED_TRACE("state " + std::to_string(state));
    for (int steps = 0; agent.held() == 0 && steps < 10; ++steps) {
      ASSERT_EQ(driver.step(), Wake::kEvent);
    }
    ASSERT_EQ(agent.held(), 1u);
    ASSERT_EQ(driver.task().state, state);
    ASSERT_TRUE(agent.answer_next(1, "no"));
    ASSERT_EQ(driver.step(), Wake::kEvent);  // the answer
    EXPECT_EQ(agent.held(), 1u) << "not asked again at once";
    EXPECT_TRUE(backoffs().empty());
    ASSERT_TRUE(agent.answer_next(0, "ok"));
  }
  for (int steps = 0; !driver.handler().finished && steps < 10; ++steps) {
    ASSERT_NE(driver.step(), Wake::kNone);
  }
  EXPECT_TRUE(driver.handler().finished);
  EXPECT_EQ(agent.requests().size(), 8u);
}

struct WorkCase {
  const char* name;
  const char* task_name;
  const char* setter_result;  // "" : the setter returns nothing
  int run_task_result;
  // Chosen by the task's name: exactly reset_wifi leads to config_reset_password, the other names
  // here to config_enable_wifi.
  const char* setter;  // the setter that must be called
  int run_task_calls;
  const char* status_after;  // detailed status after run
};

// An object of depth levels, each holding the next as "a".
std::string nested_object(int depth) {
  std::string text = "{}";
  for (int i = 1; i < depth; ++i) {
    text = R"({"a": )" + text + "}";
  }
  return text;
}

TEST_F(TaskHandlerTest, ConfigAndRun_SetTheStatusAsTheTableSays) {
  // As deep as the next start reads, and one level more.
  const std::string deepest = nested_object(zch::kMaxParamsDepth);
  const std::string deepest_after =
      nested_object(zch::kMaxParamsDepth)
          .insert(deepest.size() - 1, R"(, "status": "error_system")");
  const std::string too_deep = nested_object(zch::kMaxParamsDepth + 1);
  const WorkCase cases[] = {
      {"ok and run succeeds", "reset_wifi", R"({"status": "ok"})", 0, "config_reset_password", 1,
       R"({"status": "ok"})"},
      {"ok and run fails", "reset_wifi", R"({"status": "ok", "x": 1})", 3, "config_reset_password",
       1, R"({"status": "error_system", "x": 1})"},
      {"ok and run fails below zero", "reset_wifi", R"({"status": "ok"})", -1,
       "config_reset_password", 1, R"({"status": "error_system"})"},
      {"setter failure passes through", "enable_wifi", R"({"status": "bad_ssid"})", 0,
       "config_enable_wifi", 0, R"({"status": "bad_ssid"})"},
      {"no status member", "enable_wifi", R"({"other": 1})", 0, "config_enable_wifi", 0,
       R"({"other": 1, "status": "error_system"})"},
      {"status not a string", "enable_wifi", R"({"status": 0})", 0, "config_enable_wifi", 0,
       R"({"status": "error_system"})"},
      {"no result", "enable_wifi", "", 0, "config_enable_wifi", 0, R"({"status": "error_system"})"},
      // What the next steps cannot use, or the next start cannot read, is the
      // setter's failure, and is sent as such.
      {"not an object", "enable_wifi", "[1, 2]", 0, "config_enable_wifi", 0,
       R"({"status": "error_system"})"},
      {"nested too deep", "reset_wifi", too_deep.c_str(), 0, "config_reset_password", 0,
       R"({"status": "error_system"})"},
      {"nested as deep as may be", "reset_wifi", deepest.c_str(), 0, "config_reset_password", 0,
       deepest_after.c_str()},
      {"name differs in case only", "Reset_wifi", R"({"status": "ok"})", 0, "config_enable_wifi", 1,
       R"({"status": "ok"})"},
      {"name only starts like it", "reset_wifi_5g", R"({"status": "ok"})", 0, "config_enable_wifi",
       1, R"({"status": "ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::commands::testing::reset();
    zel::setMgmt::testing::reset();
    zel::commands::testing::set_setter_result("config_enable_wifi", c.setter_result);
    zel::commands::testing::set_setter_result("config_reset_password", c.setter_result);
    zel::commands::testing::set_run_task_result(c.task_name, c.run_task_result);
    auto value = parse(R"({"password": "pw"})");
    HandlerDriver driver(std::make_shared<TaskHandler>(&agent, c.task_name, "id", value.get()));
    driver.task().state = Task::kConfig;
    driver.admit();
    for (int i = 0; i < 4; ++i) {  // config, advance, run, advance
      ASSERT_EQ(driver.step(), Wake::kEvent);
    }
    EXPECT_EQ(driver.task().state, Task::kCompleteCommand);
    int setter_calls = 0;
    int run_calls = 0;
    for (const auto& call : zel::commands::testing::calls()) {
      if (call.fn == "config_enable_wifi" || call.fn == "config_reset_password") {
        EXPECT_EQ(call.fn, c.setter);
        EXPECT_EQ(call.arg, R"({"password": "pw"})");
        ++setter_calls;
      }
      if (call.fn == "run_task") {
        EXPECT_EQ(call.arg, c.task_name);
        ++run_calls;
      }
    }
    EXPECT_EQ(setter_calls, 1);
    EXPECT_EQ(run_calls, c.run_task_calls);
    EXPECT_EQ(zch::json_text_or(driver.task().detailed_status.get(), "none"), c.status_after);
    // The next start reads the record back as it was written.
    std::shared_ptr<Task> read;
    ASSERT_EQ(Task::read(c.task_name, read), Task::Read::kTask);
    EXPECT_EQ(read->state, Task::kCompleteCommand);
    EXPECT_TRUE(json_equal(read->detailed_status.get(), driver.task().detailed_status.get()));
    driver.task().state = Task::kFinish;
  }
  EXPECT_EQ(log.count("The detailed status of enable_wifi config is null"), 1);
  EXPECT_EQ(
      log.count_level("Status of task reset_wifi replaced by error_system: the setter gave no "
                      "object, or one nested deeper than 32 levels",
                      0),
      1);
  EXPECT_EQ(
      log.count_level("Status of task enable_wifi replaced by error_system: the setter gave no "
                      "object, or one nested deeper than 32 levels",
                      0),
      1);
}

// A task resumed in its run step with a stored status that is no object (a
// record written by hand or by another build): the run step cannot read a
// status from it, so it runs nothing and goes on with error_system, in an
// object that the summary can carry.
TEST_F(TaskHandlerTest, Run_WithAStatusThatIsNoObject_GoesOnWithErrorSystem) {
  for (const char* stored : {"[]", "[1]", "7", R"("ok")"}) {
    SCOPED_TRACE(stored);
    zel::commands::testing::reset();
    zel::setMgmt::testing::reset();
    HandlerDriver driver(std::make_shared<TaskHandler>(&agent, "reset_wifi", "id", nullptr));
    driver.task().state = Task::kRun;
    driver.task().detailed_status.reset(json_loads(stored, JSON_DECODE_ANY, nullptr));
    driver.admit();
    ASSERT_EQ(driver.step(), Wake::kEvent);  // run
    EXPECT_EQ(zch::json_text_or(driver.task().detailed_status.get(), "none"),
              R"({"status": "error_system"})");
    EXPECT_EQ(testsupport::calls_of("run_task"), 0);
    driver.task().state = Task::kFinish;
  }
}

TEST_F(TaskHandlerTest, Next_LogsAnUnknownStateOnceAndStaysIdle) {
  // The numbers next to either end of the table, whose states run from 0 to 6.
  for (int state : {7, -1}) {
    SCOPED_TRACE(state);
    log.clear();
    zel::setMgmt::testing::reset();
    auto handler = make("enable_wifi");
    handler->task->state = state;
    HandlerDriver driver(handler);
    driver.admit();
    ASSERT_EQ(driver.step(), Wake::kEvent);
    EXPECT_EQ(log.count_level("Unknown_state " + std::to_string(state), 0), 1);
    // No wake-up, no timer and no finish: the step must not notify itself, or the handler would
    // loop on the unknown state and fill the log.
    EXPECT_TRUE(driver.idle_now());
    EXPECT_TRUE(zel::time::testing::armed().empty());
    EXPECT_FALSE(driver.handler().finished);
  }
}

struct ResumeCase {
  int state;
  std::vector<std::string> requests;
};

TEST_F(TaskHandlerTest, Restored_ResumesInItsPersistedStateAndFinishes) {
  const std::string running = "connect/tasks_mgmt report_status";
  const std::string complete = "connect/commands complete";
  const std::string summary = "connect/tasks_mgmt report_summary";
  // The last entry of a row is the idle report, which uses the same method as the running one;
  // state 0 therefore shows it twice. State 6 has only finish left and sends nothing.
  const ResumeCase cases[] = {
      {0, {running, complete, summary, running}},
      {1, {complete, summary, running}},
      {2, {complete, summary, running}},
      {3, {complete, summary, running}},
      {4, {summary, running}},
      {5, {running}},
      {6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    HandlerDriver driver(restored(c.state));
    EXPECT_EQ(driver.task().state, c.state);
    driver.admit();
    int steps = 0;
    while (!driver.handler().finished && steps < 40) {
      ASSERT_NE(driver.step(), Wake::kNone);
      ++steps;
    }
    EXPECT_TRUE(driver.handler().finished);
    EXPECT_EQ(methods(agent), c.requests);
    // A task resumed in config or run decides again from its own status.
    int run_calls = 0;
    for (const auto& call : zel::commands::testing::calls()) {
      run_calls += call.fn == "run_task" ? 1 : 0;
    }
    EXPECT_EQ(run_calls, c.state <= Task::kRun ? 1 : 0);
  }
}

TEST_F(TaskHandlerTest, Restored_WithoutDetailedStatusStartsFromTheRunningReport) {
  zel::setMgmt::setKey("/tasks/reset_wifi/command_id", "c");
  // The record says config and has no status yet, as it does before config's result is stored. The
  // task starts over at the running report, so the first request is that one.
  zel::setMgmt::setKey("/tasks/reset_wifi/state", "1");
  zel::setMgmt::setKey("/tasks/reset_wifi/params", "{}");
  HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
  driver.admit();
  ASSERT_EQ(driver.step(), Wake::kEvent);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_THAT(methods(agent), ElementsAre("connect/tasks_mgmt report_status"));
}

TEST_F(TaskHandlerTest, Notifications_SeveralBeforeAReadGiveOneStep) {
  agent.set_manual(true);
  HandlerDriver driver(make());
  driver.admit();
  // An eventfd without EFD_SEMAPHORE adds its writes up and one read takes the sum, so three
  // notifications are one wake-up.
  zel::eventfd_notify(driver.handler().event_fd);
  zel::eventfd_notify(driver.handler().event_fd);
  ASSERT_EQ(driver.step(), Wake::kEvent);
  EXPECT_TRUE(driver.idle_now());
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST_F(TaskHandlerTest, LateAnswer_AfterTheHandlerIsGoneIsOnlyDisposedOf) {
  agent.set_manual(true);
  // Held by pointer so that the test can destroy handler and descriptors in the middle. The answer
  // then finds neither, and a write to the closed event descriptor could hit one that has been
  // reused.
  auto driver = std::make_unique<HandlerDriver>(make());
  driver->admit();
  ASSERT_EQ(driver->step(), Wake::kEvent);
  ASSERT_EQ(agent.held(), 1u);
  driver.reset();  // the plug-in is stopped with the request in flight
  ASSERT_TRUE(agent.answer_next(0, "late"));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(log.count("connect/commands->complete response : status=0\n|late|\n"), 1);
}

// What the store saw of one key from write number from on: each setKey
// value, "-" for a delete.
std::vector<std::string> writes_of(const std::string& key, std::size_t from = 0) {
  // from counts all writes of the store, not those of this key, so an index taken from
  // writes().size() fits.
  std::vector<std::string> out;
  const auto writes = zel::setMgmt::testing::writes();
  for (std::size_t i = from; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.key == key) {
      out.push_back(w.op == zel::setMgmt::testing::Op::kDelete ? "-" : w.value);
    }
  }
  return out;
}

int calls_of(const std::string& fn) {
  int n = 0;
  for (const auto& call : zel::commands::testing::calls()) {
    n += call.fn == fn ? 1 : 0;
  }
  return n;
}

// One stored record and what the resumed task makes of it. A count reads "number:state", so "2:1"
// is two interruptions in state 1; "-" in count_writes is a delete.
struct GuardCase {
  const char* what;
  int state;           // stored in the record
  const char* status;  // stored detailed status; nullptr: none
  const char* count;   // stored "interrupted"; nullptr: none
  std::vector<std::string> count_writes;
  int setter_calls;
  int run_calls;
  const char* summary;  // the body of the summary report
  bool gives_up;
};

class InterruptionGuardTest : public TaskHandlerTest {
 protected:
  // Runs the restored task to its end, as the tasks thread would.
  void run_to_end(HandlerDriver& driver) {
    // admit() stores the record again and wakes the handler. The ASSERTs leave this helper and not
    // the test, which goes on to its own checks.
    driver.admit();
    for (int steps = 0; !driver.handler().finished && steps < 40; ++steps) {
      ASSERT_NE(driver.step(), Wake::kNone);
    }
    ASSERT_TRUE(driver.handler().finished);
  }
  std::string summary_body() const {
    for (const auto& r : agent.requests()) {
      if (r.method == "report_summary") {
        return r.body;
      }
    }
    return "none";
  }
  void store_record(int state, const char* status, const char* count) {
    const std::string k = "/tasks/reset_wifi/";
    zel::setMgmt::setKey(k + "command_id", "cmd-r");
    zel::setMgmt::setKey(k + "state", std::to_string(state));
    zel::setMgmt::setKey(k + "params", R"({"password": "pw"})");
    if (status != nullptr) {
      zel::setMgmt::setKey(k + "detailed_status", status);
    }
    if (count != nullptr) {
      zel::setMgmt::setKey(k + "interrupted", count);
    }
    // Marks the end of the set-up, so that count_writes() does not take the count stored here for
    // one written by the handler.
    first_write = zel::setMgmt::testing::writes().size();
  }
  std::vector<std::string> count_writes() const { return writes_of(count_key, first_write); }
  std::size_t first_write = 0;
  const std::string count_key = "/tasks/reset_wifi/interrupted";
  const std::string give_up_line =
      "Giving up task reset_wifi in state 2: interrupted 3 times in a row";
};

TEST_F(InterruptionGuardTest, Resumed_CountsEachStartAndGivesUpTheStepAtTheThird) {
  const char* ok = R"({"status": "ok", "ssid": "home"})";
  const char* ok_summary =
      R"({"summary": {"status": "ok", "ssid": "home"}, "task_name": "reset_wifi"})";
  const char* error_summary =
      R"({"summary": {"status": "error_system", "ssid": "home"}, "task_name": "reset_wifi"})";
  const char* error_only = R"({"summary": {"status": "error_system"}, "task_name": "reset_wifi"})";
  // Without ssid: this status comes from the setter of the resumed run, while ok_summary repeats
  // the stored one. The member tells which of the two was reported.
  const char* fresh_ok = R"({"summary": {"status": "ok"}, "task_name": "reset_wifi"})";
  // A start in config or run adds one to the count and stores it, and the step is given up when
  // the new count is 3 or more: "2:2" becomes "3:2", neither setter nor run_task is called, and
  // the status is error_system. With "1:2" it becomes "2:2" and the step runs. The count is
  // deleted when it has done its work, so a row of writes with a count ends in "-". A bare "2" in
  // state 2 is treated as "2:2".
  const GuardCase cases[] = {
      {"run, first interruption", 2, ok, nullptr, {"1:2", "-"}, 0, 1, ok_summary, false},
      {"run, second", 2, ok, "1:2", {"2:2", "-"}, 0, 1, ok_summary, false},
      {"run, a count as 0.2.0 wrote it", 2, ok, "1", {"2:2", "-"}, 0, 1, ok_summary, false},
      {"run, third: given up, other members kept",
       2,
       ok,
       "2:2",
       {"3:2", "-"},
       0,
       0,
       error_summary,
       true},
      {"run, third, from a count as 0.2.0 wrote it",
       2,
       ok,
       "2",
       {"3:2", "-"},
       0,
       0,
       error_summary,
       true},
      {"run, far past the limit", 2, ok, "9", {"10:2", "-"}, 0, 0, error_summary, true},
      {"run, a status that is no object", 2, "[1]", "2", {"3:2", "-"}, 0, 0, error_only, true},
      {"config, first (restarts at the running report)",
       1,
       nullptr,
       nullptr,
       {"1:1", "-"},
       1,
       1,
       fresh_ok,
       false},
      {"config, third: no setter, no run", 1, nullptr, "2:1", {"3:1", "-"}, 0, 0, error_only, true},
      {"a count that is no number counts from 0",
       2,
       ok,
       "x",
       {"1:2", "-"},
       0,
       1,
       ok_summary,
       false},
      {"a negative count counts from 0", 2, ok, "-1", {"1:2", "-"}, 0, 1, ok_summary, false},
      {"a count with trailing text counts from 0",
       2,
       ok,
       "2x",
       {"1:2", "-"},
       0,
       1,
       ok_summary,
       false},
      // A count belongs to the state that wrote it: found with another, it goes.
      {"a count of config found in run: dropped, no effect",
       2,
       ok,
       "2:1",
       {"-", "1:2", "-"},
       0,
       1,
       ok_summary,
       false},
      {"a count of run found in config: dropped",
       1,
       nullptr,
       "2:2",
       {"-", "1:1", "-"},
       1,
       1,
       fresh_ok,
       false},
      {"completion state: not counted, a stale count dropped",
       3,
       ok,
       "2",
       {"-"},
       0,
       0,
       ok_summary,
       false},
      {"summary state: not counted", 4, ok, nullptr, {}, 0, 0, ok_summary, false},
      {"state 0: not counted, a stale count dropped",
       0,
       nullptr,
       "2:1",
       {"-"},
       1,
       1,
       fresh_ok,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    log.clear();
    store_record(c.state, c.status, c.count);
    HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
    run_to_end(driver);
    EXPECT_EQ(count_writes(), c.count_writes);
    EXPECT_EQ(calls_of("config_reset_password"), c.setter_calls);
    EXPECT_EQ(calls_of("run_task"), c.run_calls);
    EXPECT_EQ(summary_body(), c.summary);
    int given_up = 0;
    for (const auto& line : log.lines()) {
      given_up += line.level == 0 && line.message.rfind("Giving up task reset_wifi", 0) == 0;
    }
    EXPECT_EQ(given_up, c.gives_up ? 1 : 0);
    int no_count = 0;
    for (const auto& line : log.lines()) {
      no_count += line.level == 0 &&
                  line.message.rfind("Interruption count of task reset_wifi is no count", 0) == 0;
    }
    // The three texts that are no count: letters, a negative number, a number with something after
    // it. They count from 0, so the handler writes "1:2".
    const bool bad_text =
        c.count != nullptr && (std::string(c.count) == "x" || std::string(c.count) == "-1" ||
                               std::string(c.count) == "2x");
    EXPECT_EQ(no_count, bad_text ? 1 : 0) << "a text that is no count is said once";
    EXPECT_TRUE(driver.handler().finished) << "the task completes in every case";
  }
  // The table checks the start of the line; this run checks the whole of it, with the state and
  // the number filled in.
  zel::setMgmt::testing::reset();
  store_record(2, ok, "2:2");
  HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
  run_to_end(driver);
  EXPECT_EQ(log.count_level(give_up_line, 0), 1) << "the line names task, state and count";
}

TEST_F(InterruptionGuardTest, NewTask_WritesExactlyTheFourMembersAsBefore) {
  HandlerDriver driver(make());
  run_to_end(driver);
  std::vector<std::string> keys;
  for (const auto& w : zel::setMgmt::testing::writes()) {
    // Cuts off "/tasks/reset_wifi/", 18 characters. The removal's key has 17, and substr would
    // throw for it, so the keys are gathered before the handler is dropped.
    keys.push_back(w.key.substr(std::string("/tasks/reset_wifi/").size()));
  }
  // The admission writes command_id, params and state, as there is no status yet. The advance to
  // config writes the state alone; the five after it write the status first and then the state,
  // the order the torn-record test depends on. No key named interrupted appears.
  EXPECT_THAT(keys, ElementsAre("command_id", "params", "state", "state", "detailed_status",
                                "state", "detailed_status", "state", "detailed_status", "state",
                                "detailed_status", "state", "detailed_status", "state"));
  driver.shared().reset();
  EXPECT_EQ(zel::setMgmt::testing::writes().back().key, "/tasks/reset_wifi") << "the removal";
}

TEST_F(InterruptionGuardTest, CountThatCannotBeRead_StepRunsAsBeforeAndTheCountIsCleared) {
  store_record(2, R"({"status": "ok"})", "2");
  // The failure covers deserialize() and the constructor, where the count is read, and is lifted
  // before the run so that the delete works. A readable "2" would have given the step up; unread,
  // it stops nothing and no new count is written.
  zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kGet, count_key);
  HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
  zel::setMgmt::testing::clear_failures();
  run_to_end(driver);
  EXPECT_EQ(log.count_level("Cannot read the interruption count of task reset_wifi", 0), 1);
  EXPECT_EQ(calls_of("run_task"), 1);
  EXPECT_EQ(count_writes(), std::vector<std::string>{"-"});
}

TEST_F(InterruptionGuardTest, StoreThatCannotListTheRecord_StepRunsAsBefore) {
  store_record(2, R"({"status": "ok"})", nullptr);
  // Here the listing of the record fails and not the read of one key. The log line is the same,
  // and the task must still load.
  zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kEnum, "/tasks/reset_wifi");
  HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
  zel::setMgmt::testing::clear_failures();
  run_to_end(driver);
  EXPECT_EQ(log.count_level("Cannot read the interruption count of task reset_wifi", 0), 1);
  EXPECT_EQ(calls_of("run_task"), 1);
}

TEST_F(InterruptionGuardTest, CountThatCannotBeWritten_StillDecidesThisStart) {
  // The decision uses the number in memory: a stored 1 becomes 2 and the step runs, a stored 2
  // becomes 3 and it is given up, though neither new count reaches the store.
  const struct {
    const char* count;
    int run_calls;
  } cases[] = {{"1", 1}, {"2", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    log.clear();
    store_record(2, R"({"status": "ok"})", c.count);
    zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kSet, count_key);
    HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
    run_to_end(driver);
    zel::setMgmt::testing::clear_failures();
    const std::string next = std::to_string(std::stoi(c.count) + 1);
    EXPECT_EQ(
        log.count_level("Failed to save the interruption count " + next + " of task reset_wifi", 0),
        1);
    EXPECT_EQ(calls_of("run_task"), c.run_calls);
    EXPECT_TRUE(driver.handler().finished);
  }
}

TEST_F(InterruptionGuardTest, CountThatCannotBeCleared_TaskGoesOnWithALine) {
  store_record(2, R"({"status": "ok"})", "1");
  // Only the delete fails, so the new count is saved but stays behind. One line is expected
  // although the task goes through four more states after run.
  zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kDelete, count_key);
  HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
  run_to_end(driver);
  zel::setMgmt::testing::clear_failures();
  EXPECT_EQ(log.count_level("Failed to clear the interruption count of task reset_wifi", 0), 1);
  EXPECT_EQ(calls_of("run_task"), 1);
}

// A resumed work step whose first attempt fails (its library call throws)
// and is retried after the back-off in the same start: one start, one
// count. Counted at each attempt, a step that fails twice in one start
// would be given up at its third attempt as if the host had died each time.
TEST_F(InterruptionGuardTest, StepRetriedInTheSameStart_WritesTheCountOnce) {
  const struct {
    const char* what;
    int state;
    const char* status;  // stored; nullptr: none (config starts over)
    const char* fn;      // the call that throws at the first attempt
    const char* count;   // stored before the start
    const char* written;
    int retry_calls;  // of fn in the retry: a run that threw has failed
  } cases[] = {
      {"config, first", 1, nullptr, "config_reset_password", nullptr, "1:1", 1},
      {"run, first", 2, R"({"status": "ok"})", "run_task", nullptr, "1:2", 0},
      {"run, second", 2, R"({"status": "ok"})", "run_task", "1:2", "2:2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    log.clear();
    store_record(c.state, c.status, c.count);
    if (c.state == Task::kConfig) {
      zel::commands::testing::set_throw_in_setter(c.fn);
    } else {
      zel::commands::testing::set_throw_in_run_task("reset_wifi");
    }
    HandlerDriver driver(std::make_shared<TaskHandler>(&agent, Task::deserialize("reset_wifi")));
    driver.admit();
    const std::string failed_line =
        "Step of task reset_wifi in state " + std::to_string(c.state) + " failed: ";
    auto step_failed = [&] {
      for (const auto& message : log.messages()) {
        if (message.rfind(failed_line, 0) == 0) {
          return true;
        }
      }
      return false;
    };
    for (int steps = 0; !step_failed() && steps < 20; ++steps) {
      ASSERT_NE(driver.step(), Wake::kNone);
    }
    ASSERT_TRUE(step_failed());
    // The library works again for the retry.
    zel::commands::testing::reset();
    for (int steps = 0; !driver.handler().finished && steps < 40; ++steps) {
      ASSERT_NE(driver.step(), Wake::kNone);
    }
    ASSERT_TRUE(driver.handler().finished);
    EXPECT_EQ(count_writes(), (std::vector<std::string>{c.written, "-"}));
    EXPECT_EQ(calls_of(c.fn), c.retry_calls);
    EXPECT_EQ(log.count_level(give_up_line, 0), 0);
  }
}

}  // namespace
