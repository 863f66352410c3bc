// Guards the plug-in object: registration with the agent, event parsing,
// dispatch by command kind, the completion of direct commands and the
// continuation, expiry answers, task intake (early commands included) and the
// recovery of persisted tasks at init.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler_api_impl.h"
#include "json_util.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using ::testing::ElementsAre;
using testsupport::kDeadline;
using testsupport::wait_until;
using zel::commands::Commands;
using zel::commands::CommandType;

// Jansson hands back a new reference, which the JsonPtr then owns, or null when the text does not
// parse. Callers pass the raw pointer on with get(), so the result has to stay in a local for as
// long as the event or parameters are in use.
zch::JsonPtr parse(const std::string& text) {
  return zch::JsonPtr(json_loads(text.c_str(), 0, nullptr));
}

// Records registrations and answers them from a script; makes no requests.
class RegistrationAgent : public ZelCloudAPI {
 public:
  // Keeps both the raw pointers and copies of the texts. The pointers let a test compare identity,
  // so it can tell the object's own arrays from equal copies, while the texts stay readable
  // whatever happens to the arrays after the call.
  struct Call {
    const char* const* route;
    const char* const* event;
    std::vector<std::string> route_texts;
    std::vector<std::string> event_texts;
    ZelHandlerAPI* handler;
    ZelEventCallback callback;
    std::vector<std::string>* commands;
  };
  // The three routes get distinct one-letter texts so that a swapped order shows up in a
  // comparison. The agent name "dev" is what the expected handler name "dev.update" is built from.
  RegistrationAgent() {
    agent_name = "dev";
    route_a = "A";
    route_b = "B";
    route_c = "C";
  }
  virtual ~RegistrationAgent() = default;
  std::unique_ptr<zel::CloudRequest> create_request() override { return nullptr; }
  void release_response(zel::zelnc::Response* response) override { delete response; }
  int connect_register(const char* const* route, const char* const* event, ZelHandlerAPI* handler,
                       ZelEventCallback callback, std::vector<std::string>* commands) override {
    // The call is recorded before an answer is chosen, so a refused registration counts as well.
    // Exactly three route and two event entries are read, so shorter arrays would be read past
    // their end.
    calls.push_back({route,
                     event,
                     {route[0], route[1], route[2]},
                     {event[0], event[1]},
                     handler,
                     callback,
                     commands});
    // An exhausted script means success. With results {0, 5} the first registration succeeds and
    // the second fails; with no script at all they succeed without limit.
    if (results.empty()) {
      return 0;
    }
    const int result = results.front();
    results.pop_front();
    return result;
  }
  std::vector<Call> calls;
  std::deque<int> results;
};

// Takes every request and keeps its callback, so that a test can answer it
// by hand, with any response, even none.
class HeldAnswerAgent : public ZelCloudAPI {
 public:
  // The setters return the same object so that calls can be chained. The two that are handed JSON
  // drop that reference, because the request takes it over and the caller does not release it.
  class Request : public zel::CloudRequest {
   public:
    explicit Request(HeldAnswerAgent* owner) : owner_(owner) {}
    CloudRequest& prepare() override { return *this; }
    CloudRequest& set_method(const std::string&) override { return *this; }
    CloudRequest& set_body(json_t* body) override {
      json_decref(body);
      return *this;
    }
    CloudRequest& add_string(const char*, const char*) override { return *this; }
    CloudRequest& add_json(const char*, json_t* value) override {
      json_decref(value);
      return *this;
    }
    CloudRequest& set_service(const std::string&) override { return *this; }
    int send(zel::zelnc::Callback cb, void* user) override {
      // Callback and user pointer go to the agent and not into the request, so they are still
      // there once the request object is gone. Only the latest pair is kept: a second send
      // overwrites the first.
      owner_->held_callback = cb;
      owner_->held_user = user;
      // Zero tells the sender that the request is under way. From then on nothing happens until
      // the test calls the held callback itself.
      return 0;
    }

   private:
    HeldAnswerAgent* owner_;
  };
  std::unique_ptr<zel::CloudRequest> create_request() override {
    return std::make_unique<Request>(this);
  }
  void release_response(zel::zelnc::Response* response) override { delete response; }
  int connect_register(const char* const*, const char* const*, ZelHandlerAPI*, ZelEventCallback,
                       std::vector<std::string>*) override {
    return 0;
  }
  virtual ~HeldAnswerAgent() = default;
  zel::zelnc::Callback held_callback = nullptr;
  void* held_user = nullptr;
};

// Throws something that is no std::exception from every call.
class ThrowingAgent : public ZelCloudAPI {
 public:
  // An int is thrown because a handler for std::exception does not match it; only a catch-all
  // stops it at the entry point.
  std::unique_ptr<zel::CloudRequest> create_request() override { throw 7; }
  void release_response(zel::zelnc::Response* response) override { delete response; }
  int connect_register(const char* const*, const char* const*, ZelHandlerAPI*, ZelEventCallback,
                       std::vector<std::string>*) override {
    throw 7;
  }
  virtual ~ThrowingAgent() = default;
};

// Works on a copy, so a test can compare an object's live command list without reordering the list
// whose address the agent was given.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Shared ground for the tests: a simulated agent, helpers that turn its records into comparable
// text, and a teardown that balances the answers made against those destroyed.
class HandlerApiTest : public testsupport::PlatformTest {
 protected:
  void TearDown() override {
    // Settling comes first, because an answer still on its way would make the counts below differ
    // for no fault of the code under test.
    testsupport::settle(agent);
    // Every answer the agent handed out has been disposed of, none twice.
    const auto counts = agent.response_counts();
    // Equality catches both directions: fewer destroyed than made is a leak, more is a double
    // release.
    EXPECT_EQ(counts.destroyed, counts.made) << "an answer was never handed back";
    PlatformTest::TearDown();
    // Tests point this global at agents that live in the test body or in the fixture. Clearing it
    // keeps the next test from starting with a pointer to a destroyed one.
    g_zelcloud_api = nullptr;
  }
  // Each answer to a completion or expiry answer goes back through the agent.
  void expect_each_answer_handed_back() {
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    const auto counts = agent.response_counts();
    // The released count is compared besides the destroyed one, since an answer deleted directly
    // would still balance the latter without having gone back through the agent.
    EXPECT_EQ(counts.released, counts.made);
    EXPECT_EQ(counts.destroyed, counts.made);
  }
  // Gives one text per request, method first and then the JSON body, in the order the agent
  // recorded them. Expectations compare whole texts, so key order and spacing of the body matter.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : agent.requests()) {
      out.push_back(r.method + " " + r.body);
    }
    return out;
  }
  // Filters the commands library's call record by function name and keeps the order, so the size
  // of the result says how often that function ran.
  std::vector<zel::commands::testing::Call> calls_of(const std::string& fn) const {
    std::vector<zel::commands::testing::Call> out;
    for (const auto& c : zel::commands::testing::calls()) {
      if (c.fn == fn) {
        out.push_back(c);
      }
    }
    return out;
  }

  // Being a member of the base fixture, the agent is destroyed after the members of a derived
  // fixture, so a plug-in object declared there never outlives it.
  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

// Pins the exact descriptors handed to the agent: the route order A, C, B, the event pair of the
// direct commands and the different pair of the task commands. The entry whose type is cast from 2
// is expected among the tasks.
TEST_F(HandlerApiTest, Init_RegistersDirectThenTaskCommandsWithTheirDescriptors) {
  zel::commands::testing::set_map(
      {{"reboot", {Commands::kReboot, CommandType::kDirect}},
       {"key_generation", {Commands::kKeyGeneration, CommandType::kDirect}},
       {"reset_wifi", {Commands::kNone, CommandType::kTask}},
       {"odd", {Commands::kReboot, static_cast<CommandType>(2)}}});
  RegistrationAgent fake;
  HandlerAPI_impl impl;
  // Init leaves the caller's list alone. Task command names are given out only by
  // subscribe_for_cmds, which is checked at the end of this test.
  std::vector<std::string> cmds{"untouched"};
  ASSERT_TRUE(impl.init(&fake, cmds));
  EXPECT_THAT(cmds, ElementsAre("untouched"));
  EXPECT_EQ(g_zelcloud_api, &fake);
  EXPECT_EQ(impl.name, "dev.update");
  // Both lists are sorted before comparing, so the test does not depend on the order in which init
  // walks the command map.
  EXPECT_EQ(sorted(impl.direct_commands), (std::vector<std::string>{"key_generation", "reboot"}));
  EXPECT_EQ(sorted(impl.task_commands), (std::vector<std::string>{"odd", "reset_wifi"}));

  ASSERT_EQ(fake.calls.size(), 2u);
  const auto& direct = fake.calls[0];
  EXPECT_THAT(direct.route_texts, ElementsAre("A", "C", "B"));
  EXPECT_THAT(direct.event_texts, ElementsAre("dev.update", "B"));
  // Pointer equality, not equal text: the agent receives the object's own arrays, so these must
  // stay in place for as long as the registration is in force.
  EXPECT_EQ(direct.route, impl.route);
  EXPECT_EQ(direct.event, impl.direct_event);
  EXPECT_EQ(direct.handler, &impl);
  EXPECT_EQ(direct.callback, &on_command_event);
  // The agent gets the address of the member list and not a copy, which is why the list must not
  // be replaced or moved while registered.
  EXPECT_EQ(direct.commands, &impl.direct_commands);
  const auto& tasks = fake.calls[1];
  EXPECT_EQ(tasks.route, impl.route);
  EXPECT_THAT(tasks.event_texts, ElementsAre("C", "B"));
  EXPECT_EQ(tasks.event, impl.task_event);
  EXPECT_EQ(tasks.commands, &impl.task_commands);
  // The descriptors point into the agent's and the object's own texts.
  EXPECT_EQ(impl.route[0], fake.route_a.c_str());
  // Compares the character pointers. Giving the name a new value later could move its buffer and
  // leave the registered descriptor pointing at freed memory.
  EXPECT_EQ(impl.direct_event[0], impl.name.c_str());

  // The names are appended, not assigned: one entry that was there plus two task commands makes
  // three, with the old entry still in front.
  std::vector<std::string> out{"kept"};
  impl.subscribe_for_cmds(out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "kept");
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), impl.task_commands);
  // A successful init leaves a tasks thread behind, and uninit stops it before the local object
  // goes out of scope.
  impl.uninit();
}

// The direct registration is made even with an empty list; the one for tasks depends on there
// being a task command. Hence one call for a map with only a direct command, but two for a map
// with only a task.
TEST_F(HandlerApiTest, Init_MakesTheSecondRegistrationOnlyWithTaskCommands) {
  struct Case {
    const char* name;
    zel::commands::testing::Map map;
    size_t registrations;
    size_t direct;
  } cases[] = {
      {"only direct", {{"reboot", {Commands::kReboot, CommandType::kDirect}}}, 1, 1},
      {"only tasks", {{"reset_wifi", {Commands::kNone, CommandType::kTask}}}, 2, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::commands::testing::set_map(c.map);
    RegistrationAgent fake;
    HandlerAPI_impl impl;
    std::vector<std::string> cmds;
    ASSERT_TRUE(impl.init(&fake, cmds));
    ASSERT_EQ(fake.calls.size(), c.registrations);
    EXPECT_EQ(fake.calls[0].commands->size(), c.direct);
    std::vector<std::string> out;
    impl.subscribe_for_cmds(out);
    // With at most one task command per case, the number of registrations minus one is also the
    // number of names to expect: 1 - 1 = 0 for the direct case, 2 - 1 = 1 for the task case.
    EXPECT_EQ(out.size(), c.registrations - 1);
    impl.uninit();
  }
}

// A nonzero answer of either sign is a failure: -1 stops the first registration and 5 the second.
// In both cases the thread is not started and the store is not touched.
TEST_F(HandlerApiTest, Init_StopsAtAFailedRegistrationAndRecoversNothing) {
  struct Case {
    const char* name;
    std::deque<int> results;
    size_t registrations;
    const char* line;
  } cases[] = {
      {"direct", {-1}, 1, "connect_generic_register failed"},
      {"tasks", {0, 5}, 2, "connect_register for tasks failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The store is emptied in each round so that the single key written next is the only one
    // there, and the count of 1 after init shows that recovery did not run.
    zel::setMgmt::testing::reset();
    zel::setMgmt::setKey("/tasks/a/state", "x");  // would be dropped by a recovery
    RegistrationAgent fake;
    fake.results = c.results;
    HandlerAPI_impl impl;
    std::vector<std::string> cmds;
    EXPECT_FALSE(impl.init(&fake, cmds));
    EXPECT_EQ(fake.calls.size(), c.registrations);
    EXPECT_EQ(log.count_level(c.line, 1), 1);
    // The failure must be the last line logged, which also shows that init did nothing further
    // that logs after it.
    EXPECT_NE(log.lines().back().text.find("[zelcommandhandlers.cpp:"), std::string::npos);
    EXPECT_NE(log.lines().back().text.find("][init()]: "), std::string::npos);
    EXPECT_FALSE(impl.tasks_thread.thread.joinable());
    EXPECT_EQ(zel::setMgmt::testing::dump("/tasks").size(), 1u);
    EXPECT_EQ(impl.name, "dev.update");  // nothing before the failure is undone
    // A task command that comes anyway is refused cleanly.
    log.clear();
    // Null parameters are passed on purpose: the refusal comes from the task side not running,
    // before the parameters could matter.
    impl.run_task_command("reset_wifi", "c", nullptr);
    EXPECT_EQ(log.count_level("Task reset_wifi refused: the task side is not running", 0), 1);
  }
}

struct EventCase {
  const char* name;
  const char* event;
  bool dispatched;
};

// An event counts only if app_fields.event_params holds command and command_id as strings. The
// parameters may be missing, but a numeric id such as 17 is refused and not turned into text.
TEST_F(HandlerApiTest, EventCallback_DispatchesOnlyWellFormedEvents) {
  zel::commands::init();
  // The callback is called directly, without init, so the global agent has to be set by hand for
  // the completion to have somewhere to go.
  g_zelcloud_api = &agent;
  const EventCase cases[] = {
      {"complete",
       R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "c1", "command_params": {"a": 1}}}, "other": 1})",
       true},
      {"no params",
       R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "c1"}}})", true},
      {"no app_fields", R"({"event_params": {"command": "reboot", "command_id": "c1"}})", false},
      {"app_fields not an object", R"({"app_fields": "x"})", false},
      {"no event_params", R"({"app_fields": {"command": "reboot", "command_id": "c1"}})", false},
      {"no command", R"({"app_fields": {"event_params": {"command_id": "c1"}}})", false},
      {"command not a string",
       R"({"app_fields": {"event_params": {"command": 6, "command_id": "c1"}}})", false},
      {"no command id", R"({"app_fields": {"event_params": {"command": "reboot"}}})", false},
      {"numeric command id",
       R"({"app_fields": {"event_params": {"command": "reboot", "command_id": 17}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Calls recorded in the previous case would be counted again without this reset. The command
    // map is then set up anew by the init that follows.
    zel::commands::testing::reset();
    zel::commands::init();
    auto event = parse(c.event);
    ASSERT_NE(event, nullptr);
    on_command_event(event.get());
    // The log line and the runner go together: a malformed event leaves neither, so it is turned
    // away before dispatch begins.
    EXPECT_EQ(log.count_level("Command : reboot", 2), c.dispatched ? 1 : 0);
    const auto runs = calls_of("run_reboot_command");
    ASSERT_EQ(runs.size(), c.dispatched ? 1u : 0u);
    if (c.dispatched) {
      EXPECT_EQ(runs[0].command_id, "c1");
    }
    // Runners are awaited before the agent, because a runner may still be about to send its
    // completion. Without both waits, a late request could land in the next case.
    ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
  }
}

// A runner that throws may have taken its command first: the event is
// dropped with its line on the agent's event thread, never into the agent,
// and the id stays running, so a redelivery runs nothing. A runner that did
// take it ends it later, and that end is the run's first: one "complete",
// the continuation, and the ledger answers from then on.
TEST_F(HandlerApiTest, Runner_ThatThrowsKeepsItsIdRunningAndItsLaterEndCompletesTheRun) {
  const struct {
    const char* name;
    std::function<void()> arm;
    const char* line;
    bool taken;
  } cases[] = {
      {"bad_alloc before taking", [] { zel::commands::testing::throw_from_next_run(true); },
       "Command event dropped: std::bad_alloc", false},
      {"no exception type, before taking",
       [] { zel::commands::testing::throw_from_next_run(false); },
       "Command event dropped: unknown exception", false},
      {"after taking", [] { zel::commands::testing::throw_after_next_run(); },
       "Command event dropped: run_reboot_command failed after it took the command", true},
  };
  std::vector<std::string> none;
  agent.testing_catch_escapes();
  ASSERT_TRUE(g_handler_api.init(&agent, none));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "thrown-" + std::to_string(++n);
    log.clear();
    agent.clear_records();
    zel::commands::testing::clear_calls();
    auto event = parse(R"({"app_fields": {"event_params": {"command": "reboot", "command_id": ")" +
                       id + R"("}}})");
    // The taken run ends only after the throw and the redelivery.
    zel::commands::testing::hold_runners(true);
    c.arm();
    ASSERT_TRUE(agent.deliver(event.get()));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    EXPECT_EQ(log.count_level(c.line, 0), 1);
    EXPECT_EQ(agent.testing_escaped(), 0u) << "the exception left on_command_event";
    ASSERT_TRUE(agent.deliver(event.get()));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    EXPECT_EQ(log.count_level(
                  "Command reboot " + id + " is already running: the first delivery answers it", 1),
              1);
    zel::commands::testing::hold_runners(false);
    ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    EXPECT_EQ(calls_of("run_reboot_command").size(), c.taken ? 1u : 0u);
    EXPECT_EQ(calls_of("done").size(), c.taken ? 1u : 0u);
    EXPECT_EQ(log.count("ended twice"), 0);
    const auto sent = requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(),
                         R"(complete {"command_id": ")" + id + R"(", "command_status": "done"})"),
              c.taken ? 1 : 0);
    if (c.taken) {
      // Finished: answered from the ledger, not run.
      ASSERT_TRUE(agent.deliver(event.get()));
      ASSERT_TRUE(agent.wait_idle(kDeadline));
      EXPECT_EQ(log.count_level(
                    "Command reboot " + id + " finished with status done: answering it again", 1),
                1);
      EXPECT_EQ(calls_of("run_reboot_command").size(), 1u);
    }
  }
  g_handler_api.uninit();
  agent.clear_registrations();
}

// An empty id doubles as "none", and the C text of an id with a NUL in it is
// another id ("a\0b" would be answered as "a"): such ids are refused where
// they come in, with their line, and nothing runs or is sent for them.
TEST_F(HandlerApiTest, Intake_RefusesAnEmptyIdAndIdsWithANul) {
  const struct {
    const char* command;
    std::string id;  // as the JSON text writes it
  } cases[] = {
      {"reboot", ""},           {"reboot", R"(a\u0000b)"},
      {"reboot", R"(\u0000a)"}, {"reset_wifi", R"(a\u0000x)"},
      {"reset_wifi", ""},
  };
  std::vector<std::string> none;
  ASSERT_TRUE(g_handler_api.init(&agent, none));
  // "a" finished: its ledger entry must not answer "a\0b".
  do_handle_command("reboot", "a", nullptr);
  ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.id);
    log.clear();
    agent.clear_records();
    zel::commands::testing::clear_calls();
    const std::string object =
        R"({"command": ")" + std::string(c.command) + R"(", "command_id": ")" + c.id + R"("})";
    zch::JsonPtr event(json_loads((R"({"app_fields": {"event_params": )" + object + "}}").c_str(),
                                  JSON_ALLOW_NUL, nullptr));
    ASSERT_NE(event, nullptr);
    // Twice: an id left "running" would show as the second's line.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(agent.deliver(event.get()));
      ASSERT_TRUE(agent.wait_idle(kDeadline));
    }
    zch::JsonPtr cmd(json_loads(object.c_str(), JSON_ALLOW_NUL, nullptr));
    EXPECT_FALSE(g_handler_api.handle_cmd(cmd.get()));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    EXPECT_EQ(log.count_level(std::string("Command ") + c.command +
                                  " refused: its id is empty or holds a NUL byte",
                              0),
              3);
    EXPECT_EQ(log.lines().size(), 3u) << "a line other than the refusals";
    EXPECT_TRUE(zel::commands::testing::calls().empty());
    EXPECT_TRUE(agent.requests().empty());
  }
  g_handler_api.uninit();
  agent.clear_registrations();
}

// A command name with a NUL in it is no command: its C text would run the
// command it starts with.
TEST_F(HandlerApiTest, CommandEvent_WhoseNameHoldsANulIsNoCommand) {
  std::vector<std::string> none;
  ASSERT_TRUE(g_handler_api.init(&agent, none));
  for (const char* name : {R"(reboot\u0000x)", R"(reset_wifi\u0000)"}) {
    SCOPED_TRACE(name);
    zch::JsonPtr event(json_loads((std::string(R"({"app_fields": {"event_params": {"command": ")") +
                                   name + R"(", "command_id": "n-1"}}})")
                                      .c_str(),
                                  JSON_ALLOW_NUL, nullptr));
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(agent.deliver(event.get()));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
  }
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  EXPECT_TRUE(zel::commands::testing::calls().empty());
  EXPECT_TRUE(agent.requests().empty());
  g_handler_api.uninit();
  agent.clear_registrations();
}

// Maps one neutral name to each value in turn, which shows that the value selects the runner and
// the name plays no part. The values 0 and 7 frame the range 1 to 6 and run nothing.
TEST_F(HandlerApiTest, Dispatch_CallsTheRunnerOfEachCommandsValue) {
  g_zelcloud_api = &agent;
  const struct {
    int value;
    const char* runner;  // nullptr: nothing runs
  } cases[] = {
      {1, "run_key_generation_command"},
      {2, "run_tunnel_initiate_command"},
      {3, "run_tunnel_disband_command"},
      {4, "run_investigate_vant_command"},
      {5, "run_restart_services_command"},
      {6, "run_reboot_command"},
      {7, nullptr},
      {0, nullptr},
  };
  auto params = parse(R"({"p": "v"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    zel::commands::testing::reset();
    // The map has to be in place before the library's init, which is why the two calls stand in
    // this order after the reset.
    zel::commands::testing::set_map(
        {{"cmd", {static_cast<Commands>(c.value), CommandType::kDirect}}});
    zel::commands::init();
    agent.clear_records();
    do_handle_command("cmd", "id-7", params.get());
    ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    const auto calls = zel::commands::testing::calls();
    // A value without a runner is not reported to the cloud either: no completion is sent, so the
    // record of requests stays empty.
    if (c.runner == nullptr) {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(agent.requests().empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 2u);  // the runner, then its continuation
    EXPECT_EQ(calls[0].fn, c.runner);
    EXPECT_EQ(calls[0].command_id, "id-7");
    // Only value 4 is given access to the agent, so this comparison is true for that row and false
    // for the other five.
    EXPECT_EQ(calls[0].has_api, c.value == 4);
    // Value 2 is the runner that receives the command parameters; their dumped text is compared to
    // show that they arrive unchanged.
    if (c.value == 2) {
      EXPECT_EQ(calls[0].arg, R"({"p": "v"})");
    }
    EXPECT_EQ(calls[1].fn, "done");
    EXPECT_EQ(calls[1].arg, "done");
    EXPECT_THAT(requests(),
                ElementsAre(R"(complete {"command_id": "id-7", "command_status": "done"})"));
  }
}

// Absent parameters do not stop the command. The runner is still called once, and its recorded
// argument is an empty text instead of a JSON dump.
TEST_F(HandlerApiTest, Dispatch_GivesTunnelInitiateNullParamsWhenAbsent) {
  g_zelcloud_api = &agent;
  zel::commands::init();
  do_handle_command("tunnel_initiate", "id-8", nullptr);
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  const auto runs = calls_of("run_tunnel_initiate_command");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].arg, "");
}

TEST_F(HandlerApiTest, Dispatch_IgnoresAnUnknownCommandAfterLoggingIt) {
  g_zelcloud_api = &agent;
  zel::commands::init();
  do_handle_command("no_such_command", "id", nullptr);
  // The whole log is compared, so the name is logged once and no further line, such as an error,
  // follows it.
  EXPECT_THAT(log.messages(), ElementsAre("Command : no_such_command"));
  EXPECT_TRUE(zel::commands::testing::calls().empty());
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_TRUE(agent.requests().empty());
}

// The order is runner, request, answer, then done. Status 0 and status 3 both let the command go
// on, so a refused report does not hold it back.
TEST_F(HandlerApiTest, Completion_CallsDoneOnlyAfterTheAgentAnswers) {
  for (std::uint32_t status : {0u, 3u}) {
    SCOPED_TRACE(status);
    log.clear();
    zel::commands::testing::reset();
    zel::commands::init();
    // A status other than the default makes the path visible: "rebooted" is given by the runner,
    // sent in the request body and handed to done.
    zel::commands::testing::set_runner_status(Commands::kReboot, "rebooted");
    agent.set_manual(true);
    g_zelcloud_api = &agent;
    do_handle_command("reboot", "id-6", nullptr);
    // In manual mode the agent keeps the request unanswered. One held request means the completion
    // is out, so an empty list of done calls at this point proves that done waits for the answer.
    ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
    EXPECT_TRUE(calls_of("done").empty()) << "done before the answer";
    EXPECT_THAT(requests(),
                ElementsAre(R"(complete {"command_id": "id-6", "command_status": "rebooted"})"));
    ASSERT_TRUE(agent.answer_next(status, "fine"));
    ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
    EXPECT_EQ(calls_of("done")[0].arg, "rebooted");
    // Both answer lines are level 2.
    ASSERT_TRUE(wait_until([&] {
      return log.count_level(
                 "connect/commands->complete response status: " + std::to_string(status), 2) == 1;
    }));
    // The answer's text is logged only for status 0; for status 3 the status line stands alone.
    EXPECT_EQ(log.count_level("connect/commands->complete response : status=0\n|fine|\n", 2),
              status == 0 ? 1 : 0);
    // Requests of this round are removed, since the next one expects to find exactly one in the
    // record.
    agent.clear_records();
    agent.set_manual(false);
  }
  expect_each_answer_handed_back();
  EXPECT_EQ(agent.response_counts().made, 2u);
}

// An id, a status or an answer from the cloud with a line break or an escape
// sequence would write lines of their own into the device's log: their
// control bytes are logged as \xHH, and the cloud still gets them as sent.
TEST_F(HandlerApiTest, Logs_EscapeControlBytesOfCloudTexts_TheCloudGetsThemAsTheyAre) {
  const std::string id = "id\x1b[2J\n2027-01-04 [forged.cpp:1][f()]: x";
  const std::string status = "done\r\nnext";
  zel::commands::testing::set_runner_status(Commands::kReboot, status);
  agent.set_manual(true);
  g_zelcloud_api = &agent;
  do_handle_command("reboot", id.c_str(), nullptr);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  ASSERT_TRUE(agent.answer_next(0, "ok\nforged"));
  ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
  EXPECT_EQ(calls_of("done")[0].arg, status);
  ASSERT_EQ(agent.requests().size(), 1u);
  zch::JsonPtr body(json_loads(agent.requests()[0].body.c_str(), 0, nullptr));
  ASSERT_TRUE(body);
  EXPECT_EQ(json_string_value(json_object_get(body.get(), "command_id")), id);
  EXPECT_EQ(json_string_value(json_object_get(body.get(), "command_status")), status);
  const std::string escaped_id = "id\\x1b[2J\\x0a2027-01-04 [forged.cpp:1][f()]: x";
  ASSERT_TRUE(wait_until([&] {
    return log.count("connect/commands->complete response : status=0\n|ok\\x0aforged|\n") == 1;
  }));
  EXPECT_EQ(log.count("Command : reboot"), 1);
  EXPECT_EQ(log.count("Completing command " + escaped_id), 1);
  for (const auto& line : log.lines()) {
    const std::string body_of_line = line.text.substr(0, line.text.size() - 1);
    const bool response = line.message.rfind("connect/commands->complete response : ", 0) == 0;
    EXPECT_EQ(line.text.find_first_of("\x1b\r"), std::string::npos) << line.text;
    if (!response) {
      EXPECT_EQ(body_of_line.find('\n'), std::string::npos) << line.text;
    }
  }
  agent.set_manual(false);
  expect_each_answer_handed_back();
}

TEST_F(HandlerApiTest, Completion_ThatCannotStartNeverCallsDone) {
  agent.add_rule({"", "", 0, "ok", 0, true, false, -1});
  g_zelcloud_api = &agent;
  zel::commands::init();
  do_handle_command("reboot", "id-6", nullptr);
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  EXPECT_EQ(log.count_level("Failed to send command response", 0), 1);
  EXPECT_TRUE(calls_of("done").empty());
  // Lines carry their function: this one is the runners' completion path's.
  for (const auto& line : log.lines()) {
    if (line.message == "Failed to send command response") {
      EXPECT_NE(line.text.find("][on_complete()]: "), std::string::npos) << line.text;
    }
  }
}

TEST_F(HandlerApiTest, Completion_WithoutAResponseStillCallsDone) {
  HeldAnswerAgent held;
  g_zelcloud_api = &held;
  std::vector<std::string> done;
  // Calls on_complete directly with a continuation that records its argument. The vector needs no
  // lock, because the test itself calls the held callback and the continuation runs inside that
  // call.
  on_complete("id-9", "rebooted", [&](std::string status) { done.push_back(status); });
  ASSERT_NE(held.held_callback, nullptr);
  held.held_callback(nullptr, held.held_user);
  EXPECT_THAT(done, ElementsAre("rebooted"));
  EXPECT_EQ(log.count_level("connect/commands->complete gave no response", 0), 1);
  // An expiry answer has no continuation: only the line.
  held.held_callback(nullptr, nullptr);
  EXPECT_EQ(log.count_level("connect/commands->complete gave no response", 0), 2);
}

// A runner's status that is not UTF-8 cannot be sent as it is: it is sent,
// recorded and continued with as error_system, so that a redelivery is
// answered from the ledger instead of run again.
TEST_F(HandlerApiTest, Completion_OfAStatusThatIsNotUtf8GoesAsErrorSystem) {
  g_zelcloud_api = &agent;
  zel::commands::init();
  zch::command_ledger().load();
  zel::commands::testing::set_runner_status(zel::commands::Commands::kReboot, "ok\xff");
  do_handle_command("reboot", "id-u", nullptr);
  ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
  EXPECT_EQ(calls_of("done")[0].arg, "error_system");
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  do_handle_command("reboot", "id-u", nullptr);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(calls_of("run_reboot_command").size(), 1u) << "the redelivery ran it again";
  const std::string sent = R"(complete {"command_id": "id-u", "command_status": "error_system"})";
  EXPECT_THAT(requests(), ElementsAre(sent, sent));
  EXPECT_EQ(log.count_level("Status of command id-u is not UTF-8: sent as error_system", 0), 1);
  EXPECT_EQ(log.count("Failed to send command response"), 0);
}

// The library may hand over empty views that carry no pointer at all.
TEST_F(HandlerApiTest, Completion_OfNullEmptyViewsReportsEmptyTextsAndCallsDone) {
  g_zelcloud_api = &agent;
  std::vector<std::string> done;
  // A default-constructed view has a null data pointer and size 0. Building a string from the
  // pointer alone would be undefined, so the length has to be respected.
  on_complete(zel::basic_string_view<char>(), zel::basic_string_view<char>(),
              [&](std::string status) { done.push_back(status); });
  // The continuation runs while the agent answers, on another thread. Waiting for idle comes first
  // so that the vector is not read while it is being written.
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_THAT(requests(), ElementsAre(R"(complete {"command_id": "", "command_status": ""})"));
  EXPECT_THAT(done, ElementsAre(""));
}

// A completion the cloud never answers still lets the library go on (a
// device told to reboot reboots), after the deadline and as for a refused
// answer; the late answer is only disposed of.
TEST_F(HandlerApiTest, Completion_NeverAnsweredCallsDoneAtTheDeadline) {
  HandlerAPI_impl& object = g_handler_api;
  std::vector<std::string> cmds;
  agent.set_manual(true);
  ASSERT_TRUE(object.init(&agent, cmds));
  std::chrono::steady_clock::time_point sent_at{};
  agent.set_on_send(
      [&](const zel::sim::RequestRecord&) { sent_at = std::chrono::steady_clock::now(); });
  zel::time::testing::clear_armed();
  auto event =
      parse(R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "dl-1"}}})");
  ASSERT_TRUE(agent.deliver(event.get()));
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  EXPECT_TRUE(calls_of("done").empty());
  // 300 s scaled to 0.3 s; the deadline is checked every tenth of it, so
  // done comes 300 to 330 ms after the send, never sooner.
  ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent_at);
  agent.set_on_send({});
  EXPECT_GE(waited.count(), 300) << "done before the deadline";
  EXPECT_LE(waited.count(), 330 + testsupport::late_allowance().count()) << "done long after it";
  // Only the deadline's ticks: 30 s each on the ticker's descriptor,
  // periodic or one-shot, nothing else; one-shot, ten or eleven of them up
  // to the deadline, however slow the machine.
  const auto armed = zel::time::testing::armed();
  for (const auto& a : armed) {
    EXPECT_EQ(a.fd, object.tasks_thread.deadline_fd);
    EXPECT_EQ(a.seconds, 30);
    EXPECT_TRUE(a.interval == 30 || a.interval == 0) << a.interval;
  }
  EXPECT_FALSE(armed.empty()) << "no ticker armed";
  EXPECT_TRUE(armed.size() == 1 ? armed[0].interval == 30
                                : armed.size() >= 10 && armed.size() <= 11)
      << armed.size() << " ticks armed";
  ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  ASSERT_EQ(calls_of("done").size(), 1u);
  EXPECT_EQ(calls_of("done")[0].arg, "done");
  EXPECT_EQ(
      log.count_level("No answer from connect/commands/complete in 300 s: continuing with done", 0),
      1);
  ASSERT_TRUE(agent.answer_next(0, "late"));
  agent.set_manual(false);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(calls_of("done").size(), 1u) << "the late answer called done again";
  object.uninit();
  agent.clear_registrations();
}

// What reaches an entry point must not cross into the host, whatever it is.
TEST_F(HandlerApiTest, EntryPoints_CatchExceptionsThatAreNoStdException) {
  ThrowingAgent throwing;
  HandlerAPI_impl impl;
  std::vector<std::string> cmds;
  EXPECT_FALSE(impl.init(&throwing, cmds));
  EXPECT_EQ(log.count_level("init failed: unknown exception", 0), 1);

  g_zelcloud_api = &throwing;
  auto cmd = parse(R"({"command": "reboot", "command_id": "x-1"})");
  // The agent throws as it makes the request: nothing reached it, so the
  // report is given up as one that could not be made.
  const std::string not_made = "Failed to create request to connect/commands: unknown exception";
  EXPECT_TRUE(impl.handle_cmd(cmd.get()));
  EXPECT_EQ(log.count_level(not_made, 0), 1);
  on_complete("d-1", "done", [](std::string) { ADD_FAILURE() << "done without a report"; });
  EXPECT_EQ(log.count_level(not_made, 0), 2);
  EXPECT_EQ(log.count_level("Failed to send command response", 0), 1);

  // A continuation that throws, on the agent's answering thread.
  g_zelcloud_api = &agent;
  on_complete("d-2", "done", [](std::string) { throw 7; });
  ASSERT_TRUE(wait_until(
      [&] { return log.count_level("Command continuation failed: unknown exception", 0) == 1; }));
}

// A command that reaches handle_cmd is answered with the status "expired" and not run: the
// library's call record stays empty although "reboot" is a known direct command.
TEST_F(HandlerApiTest, HandleCmd_AnswersExpiredWithoutRunningTheCommand) {
  HandlerAPI_impl impl;
  g_zelcloud_api = &agent;
  zel::commands::init();
  auto cmd = parse(R"({"command": "reboot", "command_id": "old-1", "command_params": {}})");
  // False is the result both for an answer that was sent and, below, for a command without an id.
  // True is kept for an answer that could not be sent.
  EXPECT_FALSE(impl.handle_cmd(cmd.get()));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_THAT(requests(),
              ElementsAre(R"(complete {"command_id": "old-1", "command_status": "expired"})"));
  EXPECT_TRUE(zel::commands::testing::calls().empty());
  ASSERT_TRUE(
      wait_until([&] { return log.count("connect/commands->complete response status: 0") == 1; }));
  expect_each_answer_handed_back();
  EXPECT_EQ(agent.response_counts().made, 1u);

  // Without a command id there is nothing the cloud could match an answer to, so no request is
  // made. The count stays at the single one sent above.
  auto incomplete = parse(R"({"command": "reboot"})");
  EXPECT_FALSE(impl.handle_cmd(incomplete.get()));
  impl.handle(nullptr);
  EXPECT_EQ(agent.requests().size(), 1u);
}

// The host may call in before init has set the agent. Each entry point has to check the global:
// handle_cmd returns true, on_complete logs and drops the continuation, and the subscription list
// stays empty.
TEST_F(HandlerApiTest, BeforeInit_ExpiryAndCompletionReportFailureWithoutCrashing) {
  HandlerAPI_impl impl;
  g_zelcloud_api = nullptr;
  auto cmd = parse(R"({"command": "reboot", "command_id": "early"})");
  EXPECT_TRUE(impl.handle_cmd(cmd.get()));
  on_complete("early", "done", [](std::string) { ADD_FAILURE() << "done without a report"; });
  EXPECT_EQ(log.count_level("Failed to send command response", 0), 1);
  std::vector<std::string> out;
  impl.subscribe_for_cmds(out);
  EXPECT_TRUE(out.empty());
}

// What the cloud sees of a reset_wifi course of command c-1.
const std::vector<std::string> kResetWifiCourse = {
    R"(report_status {"status": "running", "task_name": "reset_wifi"})",
    R"(complete {"command_id": "c-1", "command_status": "done"})",
    R"(report_summary {"summary": {"status": "ok"}, "task_name": "reset_wifi"})",
    R"(report_status {"status": "idle", "task_name": "reset_wifi"})",
};

// Task intake and recovery, through a local plug-in object.
class TaskIntakeTest : public HandlerApiTest {
 protected:
  void write_record(const std::string& name, int state,
                    const char* status = R"({"status": "ok"})") {
    const std::string k = "/tasks/" + name + "/";
    zel::setMgmt::setKey(k + "command_id", "id-" + name);
    zel::setMgmt::setKey(k + "state", std::to_string(state));
    zel::setMgmt::setKey(k + "params", "{}");
    if (status != nullptr) {
      zel::setMgmt::setKey(k + "detailed_status", status);
    }
  }
  bool tasks_done(HandlerAPI_impl& object) {
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
      return object.tasks_thread.running_tasks.empty();
    });
  }
  // Answers the n requests the agent holds one at a time, "ok", as each
  // comes; then waits for the tasks to end, stops the object and compares
  // what reached the cloud with course.
  void answer_held_then_expect(int n, const std::vector<std::string>& course) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(wait_until([&] { return agent.held() == 1; })) << "request " << i;
      ASSERT_TRUE(agent.answer_next(0, "ok"));
    }
    ASSERT_TRUE(tasks_done(impl));
    impl.uninit();
    EXPECT_EQ(requests(), course);
  }
  HandlerAPI_impl impl;
  std::vector<std::string> cmds;
};

// The stored state decides where a task resumes. From kReportSummary two reports are left, summary
// and idle; from kReportIdle only the idle one, so three requests are expected in all.
TEST_F(TaskIntakeTest, Init_RestoresEachRecordInListedOrderFromItsState) {
  write_record("enable_wifi", Task::kReportSummary);
  write_record("reset_password", Task::kReportIdle);
  ASSERT_TRUE(impl.init(&agent, cmds));
  ASSERT_TRUE(tasks_done(impl));
  // Stopping the thread first means that log and requests are complete when they are read.
  impl.uninit();
  const auto messages = log.messages();
  const auto started_a = std::find(messages.begin(), messages.end(), "Started task enable_wifi");
  const auto started_b = std::find(messages.begin(), messages.end(), "Started task reset_password");
  ASSERT_NE(started_a, messages.end());
  ASSERT_NE(started_b, messages.end());
  // Both iterators point into the same copy of the log, so comparing them compares the order of
  // the two start lines.
  EXPECT_LT(started_a, started_b);
  std::vector<std::string> got;
  for (const auto& r : agent.requests()) {
    got.push_back(r.method + " " + r.body);
  }
  // The two tasks progress independently and their requests may interleave, hence the sorted
  // comparison; only the starts have a fixed order.
  EXPECT_THAT(
      sorted(got),
      ElementsAre(R"(report_status {"status": "idle", "task_name": "enable_wifi"})",
                  R"(report_status {"status": "idle", "task_name": "reset_password"})",
                  R"(report_summary {"summary": {"status": "ok"}, "task_name": "enable_wifi"})"));
  // A finished task removes its own record, otherwise it would be run again at the next start.
  EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks").empty());
}

// One bad record must not stop recovery. The incomplete one is logged and deleted, and the other
// still sends its one remaining report.
TEST_F(TaskIntakeTest, Init_DropsAnUnreadableRecordAndRunsTheRest) {
  zel::setMgmt::setKey("/tasks/reset_wifi/command_id", "x");  // no state
  write_record("enable_wifi", Task::kReportIdle);
  ASSERT_TRUE(impl.init(&agent, cmds));
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  EXPECT_EQ(log.count_level("Dropping unreadable task record reset_wifi", 0), 1);
  EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks").empty());
  EXPECT_EQ(agent.requests().size(), 1u);
}

// No state a task can be in, so they can never make a task: dropped once, not
// kept with a failure line at every start. A state without a row (7, -2)
// would block the name for ever.
TEST_F(TaskIntakeTest, Init_DropsARecordWhoseStateTheStoreCannotReadAsANumber) {
  for (const char* state :
       {"+4", " 4", "4 ", "0x4", "x", "", "-1", "99999999999", "7", "-2", "2x"}) {
    SCOPED_TRACE(std::string("state \"") + state + "\"");
    log.clear();
    zel::setMgmt::testing::reset();
    // A complete record is written first and only its state is then replaced, so the state alone
    // can be the reason for the drop. Values such as "2x" check that a valid leading digit is not
    // enough.
    write_record("enable_wifi", 0);
    zel::setMgmt::setKey("/tasks/enable_wifi/state", state);
    HandlerAPI_impl object;
    ASSERT_TRUE(object.init(&agent, cmds));
    object.uninit();
    // Recovery takes place inside init, so its log line and the deletion can be checked right
    // after the stop without waiting for a task.
    EXPECT_EQ(log.count_level("Dropping unreadable task record enable_wifi", 0), 1);
    EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks").empty());
  }
}

// Only the members a task needs decide; a member added by a later version
// does not make a record that the store could not read now unusable.
TEST_F(TaskIntakeTest, Init_KeepsARecordWithAnExtraMemberThatTheStoreCannotReadNow) {
  write_record("enable_wifi", Task::kReportIdle);
  zel::setMgmt::setKey("/tasks/enable_wifi/extra", "1");
  // Makes reads under this record fail while the keys themselves stay. A failed read says nothing
  // about the content, so the record must be kept, unlike one that was read and found unusable.
  zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kGet, "/tasks/enable_wifi/");
  {
    HandlerAPI_impl object;
    ASSERT_TRUE(object.init(&agent, cmds));
    object.uninit();
  }
  EXPECT_EQ(
      log.count_level(
          "Keeping task record enable_wifi for the next start: the store cannot read it now", 0),
      1);
  // The four keys of write_record plus "extra" make five: nothing was deleted by the start that
  // could not read them.
  EXPECT_EQ(zel::setMgmt::testing::dump("/tasks/enable_wifi").size(), 5u);
  zel::setMgmt::testing::clear_failures();
  // With reads working again the same record is restored despite the unknown key. Only one request
  // exists at the end, so the first start sent nothing.
  ASSERT_TRUE(impl.init(&agent, cmds));
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  EXPECT_THAT(requests(),
              ElementsAre(R"(report_status {"status": "idle", "task_name": "enable_wifi"})"));
}

// A restart with another agent: the tasks the object kept ask the new one,
// never the old one, which the host may have destroyed.
TEST_F(TaskIntakeTest, Init_AfterUninitWithAnotherAgentPointsKeptTasksAtIt) {
  auto first = std::make_unique<zel::sim::Agent>("dev", "ra", "rb", "rc");
  // Creating a request fails on the first agent, so the task stays at its first step and none of
  // its reports is ever accepted there.
  zel::sim::Rule refuse;
  refuse.refuse_create = true;
  first->add_rule(refuse);
  ASSERT_TRUE(impl.init(first.get(), cmds));
  auto params = parse(R"({"password": "pw"})");
  impl.run_task_command("reset_wifi", "swap-1", params.get());
  // A recorded refusal proves that the task was admitted and has already tried the first agent, so
  // it is one that the object keeps over the stop.
  ASSERT_TRUE(wait_until([&] { return !first->refusals().empty(); }));
  impl.uninit();
  first->clear_registrations();
  // The old agent is really destroyed, so a task that still held its pointer would use freed
  // memory.
  first.reset();
  ASSERT_TRUE(impl.init(&agent, cmds));
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  // Four requests are the full course of a task: running, complete, summary and idle. The new
  // agent gets them all, since the first one took none.
  EXPECT_EQ(agent.requests().size(), 4u) << "the kept task went on with the new agent";
}

// Deeper parameters would be copied and dumped recursively on the agent's
// thread: refused at intake, with a line, and nothing reported.
TEST_F(TaskIntakeTest, TaskCommand_RefusesParametersNestedDeeperThan32Levels) {
  ASSERT_TRUE(impl.init(&agent, cmds));
  const struct {
    int depth;
    bool runs;
  } cases[] = {{1, true}, {32, true}, {33, false}, {2000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    log.clear();
    const std::string text = std::string(static_cast<std::size_t>(c.depth), '[') + "1" +
                             std::string(static_cast<std::size_t>(c.depth), ']');
    json_error_t error;
    zch::JsonPtr params(json_loads(text.c_str(), 0, &error));
    ASSERT_NE(params, nullptr) << error.text;
    // An id of its own: a finished one is answered from the ledger.
    const std::string id = "deep-" + std::to_string(c.depth);
    impl.run_task_command("enable_wifi", id.c_str(), params.get());
    EXPECT_EQ(log.count_level(
                  "Task enable_wifi refused: its parameters are nested deeper than 32 levels", 0),
              c.runs ? 0 : 1);
    EXPECT_EQ(log.count("Started task enable_wifi"), c.runs ? 1 : 0);
    ASSERT_TRUE(tasks_done(impl));
  }
  impl.uninit();
}

// A failed registration refuses a later task command at once: it does not
// wait for a task side that will never start.
TEST_F(TaskIntakeTest, TaskCommand_AfterAFailedRegistrationIsRefusedAtOnce) {
  agent.fail_register(1);
  ASSERT_FALSE(impl.init(&agent, cmds));
  auto params = parse(R"({"password": "pw"})");
  // The time is taken because a task command that arrives before init waits for the task side.
  // After a failed init that wait has to be over at once, and one second leaves ample room for a
  // slow machine.
  const auto start = std::chrono::steady_clock::now();
  impl.run_task_command("reset_wifi", "late-1", params.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(log.count_level("Task reset_wifi refused: the task side is not running", 0), 1);
  EXPECT_TRUE(agent.requests().empty());
}

// Parameters that are no JSON can never make a task: the record goes once,
// with its line, and the store holds nothing of it afterwards.
TEST_F(TaskIntakeTest, Init_DropsARecordWhoseParamsDoNotParse) {
  write_record("enable_wifi", Task::kReportIdle);
  // The text breaks off after the key, so it is a parse failure and not merely an unexpected type.
  // The other three keys stay valid.
  zel::setMgmt::setKey("/tasks/enable_wifi/params", "{\"a\": ");
  ASSERT_TRUE(impl.init(&agent, cmds));
  impl.uninit();
  EXPECT_EQ(log.count_level("Dropping unreadable task record enable_wifi", 0), 1);
  EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks").empty());
  EXPECT_TRUE(agent.requests().empty());
}

// Only the task commands of the commands library are run from a record; any
// other record stays, untouched, for a build that knows its name. However
// many there are, a start says so in one line: the count and the first names.
TEST_F(TaskIntakeTest, Init_KeepsRecordsOfNamesThatAreNoTaskCommandInOneLine) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back("t" + std::to_string(10000 + i));
  }
  const struct {
    const char* name;
    std::vector<std::string> records;
    const char* line;
  } cases[] = {
      {"one", {"reboot"}, "Keeping task record reboot: it is no task command here"},
      {"two",
       {"reboot", "unknown_task"},
       "Keeping 2 task records that are no task command here: reboot, unknown_task"},
      {"2,000", many,
       "Keeping 2000 task records that are no task command here: t10000, t10001, t10002, "
       "t10003, t10004, t10005, t10006, t10007, ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    log.clear();
    for (const std::string& name : c.records) {
      write_record(name, Task::kReportIdle);
    }
    const auto before = zel::setMgmt::testing::dump("/tasks");
    ASSERT_TRUE(impl.init(&agent, cmds));
    impl.uninit();
    EXPECT_EQ(log.count_level(c.line, 0), 1);
    int level0 = 0;
    for (const auto& line : log.lines()) {
      level0 += line.level == 0 ? 1 : 0;
    }
    EXPECT_EQ(level0, 1) << "one line for them all";
    EXPECT_TRUE(agent.requests().empty());
    EXPECT_TRUE(calls_of("run_task").empty());
    EXPECT_EQ(zel::setMgmt::testing::dump("/tasks"), before);
  }
}

// The thread is started even when there is nothing to recover, because later task commands depend
// on it.
TEST_F(TaskIntakeTest, Init_WithNothingStoredStartsTheThreadAndRecoversNothing) {
  ASSERT_TRUE(impl.init(&agent, cmds));
  EXPECT_TRUE(impl.tasks_thread.thread.joinable());
  EXPECT_TRUE(impl.tasks_thread.running_tasks.empty());
  impl.uninit();
  EXPECT_EQ(log.count("Tasks thread started"), 1);
}

TEST_F(TaskIntakeTest, EarlyTaskCommand_WaitsForTheTaskSideThenRuns) {
  auto params = parse(R"({"password": "pw"})");
  std::thread early([&] { impl.run_task_command("reset_wifi", "early-1", params.get()); });
  // It says it waits, and is not admitted into an unopened set meanwhile.
  ASSERT_TRUE(wait_until(
      [&] { return log.count("Task reset_wifi waits for the task side to start") == 1; }));
  EXPECT_EQ(log.count("Started task reset_wifi"), 0);
  ASSERT_TRUE(impl.init(&agent, cmds));
  early.join();
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  EXPECT_EQ(log.count("Error adding task fd"), 0);
  ASSERT_EQ(agent.requests().size(), 4u);
  EXPECT_EQ(agent.requests()[1].body, R"({"command_id": "early-1", "command_status": "done"})");
}

TEST_F(TaskIntakeTest, TaskCommand_RunsEndToEndAndADuplicateIsRefused) {
  agent.set_manual(true);
  ASSERT_TRUE(impl.init(&agent, cmds));
  auto params = parse(R"({"password": "pw"})");
  impl.run_task_command("reset_wifi", "c-1", params.get());
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  impl.run_task_command("reset_wifi", "c-2", params.get());
  EXPECT_EQ(log.count_level("Task is already running", 0), 1);
  EXPECT_EQ(
      zel::setMgmt::testing::dump("/tasks/reset_wifi/command_id")["/tasks/reset_wifi/command_id"],
      "c-1");
  answer_held_then_expect(4, kResetWifiCourse);
  EXPECT_EQ(calls_of("config_reset_password").size(), 1u);
  EXPECT_EQ(calls_of("run_task").size(), 1u);
  EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks").empty());
}

TEST_F(TaskIntakeTest, Init_AfterUninitGivesAWorkingTasksThread) {
  ASSERT_TRUE(impl.init(&agent, cmds));
  impl.uninit();
  // What the agent and completing commands may still read stays as it is.
  const char* name_text = impl.name.c_str();
  const auto map_before = zel::commands::commands_map;
  // Offers the library a different map. A second init that loaded the commands again would change
  // the map under commands that may still be reading it.
  zel::commands::testing::set_map({{"other", {Commands::kReboot, CommandType::kDirect}}});
  ASSERT_TRUE(impl.init(&agent, cmds));
  EXPECT_EQ(impl.name.c_str(), name_text);
  EXPECT_EQ(impl.direct_event[0], name_text);
  EXPECT_EQ(zel::commands::commands_map, map_before);
  impl.run_task_command("enable_wifi", "c-3", nullptr);
  ASSERT_TRUE(wait_until([&] { return agent.requests().size() == 4; }));
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  // Lists that were filled a second time would hold every name twice and exceed the size of the
  // map.
  EXPECT_EQ(impl.direct_commands.size() + impl.task_commands.size(),
            zel::commands::commands_map.size());
}

// Between uninit and the next init the agent may still deliver: a task
// command then is held for the next init, not put into the closed set.
TEST_F(TaskIntakeTest, TaskCommand_BetweenUninitAndInitIsHeldForTheNextInit) {
  ASSERT_TRUE(impl.init(&agent, cmds));
  impl.uninit();
  impl.run_task_command("enable_wifi", "between-1", nullptr);
  EXPECT_EQ(log.count("Task enable_wifi waits for the task side to start"), 1);
  ASSERT_TRUE(impl.init(&agent, cmds));
  ASSERT_TRUE(wait_until([&] { return agent.requests().size() == 4; }));
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  EXPECT_EQ(log.count_level("Task enable_wifi refused: the task side is not running", 0), 0);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level == 0, false) << line.text;
  }
  EXPECT_EQ(agent.requests()[1].body, R"({"command_id": "between-1", "command_status": "done"})");
}

// Held for an init that never comes: the object's end says what it drops.
TEST_F(TaskIntakeTest, TaskCommand_HeldWhenTheObjectEndsIsDroppedWithItsLine) {
  {
    HandlerAPI_impl other;
    ASSERT_TRUE(other.init(&agent, cmds));
    other.uninit();
    other.run_task_command("enable_wifi", "late-1", nullptr);
  }
  EXPECT_EQ(log.count_level(
                "Task enable_wifi late-1 dropped: the plug-in was let go before another init", 0),
            1);
  EXPECT_TRUE(calls_of("run_task").empty());
}

// A restart: the stopped thread's handlers go on, and their records are not
// read back as new tasks to be refused.
TEST_F(TaskIntakeTest, Init_AfterUninitDoesNotRestoreATaskThatStillRuns) {
  agent.set_manual(true);
  ASSERT_TRUE(impl.init(&agent, cmds));
  auto params = parse(R"({"password": "pw"})");
  impl.run_task_command("reset_wifi", "c-1", params.get());
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  impl.uninit();
  log.clear();
  ASSERT_TRUE(impl.init(&agent, cmds));
  EXPECT_EQ(log.count("Task is already running"), 0);
  answer_held_then_expect(4, kResetWifiCourse);
  EXPECT_EQ(log.count("Task is already running"), 0);
}

// The registrations stay in force after a refused init: completions and task
// commands still need the agent.
TEST_F(TaskIntakeTest, Init_WithoutAnAgentAfterAStartIsRefusedAndChangesNothing) {
  ASSERT_TRUE(impl.init(&agent, cmds));
  // The null agent has to be refused before anything is assigned, otherwise the working global
  // pointer would be lost, as the next checks show.
  EXPECT_FALSE(impl.init(nullptr, cmds));
  EXPECT_EQ(log.count_level("init refused: no cloud agent", 0), 1);
  EXPECT_EQ(g_zelcloud_api, &agent);
  do_handle_command("reboot", "d-1", nullptr);
  ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
  impl.run_task_command("enable_wifi", "c-1", nullptr);
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  const auto sent = requests();
  // Counted and not compared as a list, because the direct command and the task send their
  // requests independently; what matters is that each id is completed once.
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       R"(complete {"command_id": "d-1", "command_status": "done"})"),
            1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       R"(complete {"command_id": "c-1", "command_status": "done"})"),
            1);
}

// A command of a restored task's name that arrives while recovery reads the
// store waits for recovery and is then refused: the restored one completes.
TEST_F(TaskIntakeTest, Recovery_ARestoredTaskWinsOverANewCommandOfTheSameName) {
  write_record("reset_wifi", Task::kCompleteCommand);
  agent.set_manual(true);
  auto params = parse(R"({"password": "pw"})");
  std::thread newcomer;
  bool held = false;
  zel::setMgmt::testing::set_read_hook([&](const std::string& key) {
    if (key != "/tasks/reset_wifi/state" || held) {
      return;
    }
    held = true;
    newcomer = std::thread([&] { impl.run_task_command("reset_wifi", "new-1", params.get()); });
    // Until recovery ends it waits, or, were it let through, it starts.
    EXPECT_TRUE(wait_until([&] {
      return log.count("Task reset_wifi waits for the task side to start") +
                 log.count("Started task reset_wifi") >
             0;
    }));
  });
  const bool started = impl.init(&agent, cmds);
  zel::setMgmt::testing::set_read_hook({});
  if (newcomer.joinable()) {
    newcomer.join();
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(held);
  EXPECT_EQ(log.count_level("Task is already running", 0), 1);
  answer_held_then_expect(3,
                          {R"(complete {"command_id": "id-reset_wifi", "command_status": "done"})",
                           kResetWifiCourse[2], kResetWifiCourse[3]});
}

// Restored tasks take their first step once every record is in: while the
// last record is read, the first one's task is admitted, but its wake-up
// has not been given and nothing has been sent (the tasks thread would
// otherwise hold the lock that each admission needs while it reports).
// Held under that lock, the check sees the wake-up either still pending or
// its report already sent, whichever thread came first.
TEST_F(TaskIntakeTest, Recovery_RestoredTasksStartOnceTheLastRecordIsIn) {
  write_record("enable_wifi", Task::kReportRunning);
  write_record("reset_wifi", Task::kReportRunning);
  bool checked = false;
  zel::setMgmt::testing::set_read_hook([&](const std::string& key) {
    if (key != "/tasks/reset_wifi/state" || checked) {
      return;
    }
    checked = true;
    std::lock_guard<std::mutex> lock(impl.tasks_thread.tasks_mutex);
    const auto& running = impl.tasks_thread.running_tasks;
    const auto first = std::find_if(running.begin(), running.end(), [](const TaskHandler* h) {
      return h->task->name == "enable_wifi";
    });
    if (first == running.end()) {
      ADD_FAILURE() << "the first record's task is not in";
      return;
    }
    pollfd woken{(*first)->event_fd, POLLIN, 0};
    EXPECT_EQ(poll(&woken, 1, 0), 0) << "woken before the last record was read";
    EXPECT_TRUE(requests().empty()) << "a step ran before the last record was read";
  });
  const bool started = impl.init(&agent, cmds);
  zel::setMgmt::testing::set_read_hook({});
  ASSERT_TRUE(started);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  const auto sent = requests();
  for (const char* name : {"enable_wifi", "reset_wifi"}) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(),
                         std::string(R"(report_status {"status": "running", "task_name": ")") +
                             name + R"("})"),
              1)
        << name;
  }
}

// A record stopped in its complete step after its report went out: the
// ledger holds its id, and a redelivery before the step runs again is
// answered from it, not refused as running (and then never answered). The
// step is held in its ledger write (the stored status differs) while the
// redelivery comes.
TEST_F(TaskIntakeTest, Recovery_InTheCompleteStepLeavesAnIdTheLedgerHoldsToTheLedger) {
  const std::string running =
      "Command reset_wifi id-reset_wifi is already running: the first delivery answers it";
  write_record("reset_wifi", Task::kCompleteCommand);
  zel::setMgmt::setKey(zch::kLedgerKey, R"([["id-reset_wifi", "failed"]])");
  std::atomic<bool> init_returned{false};
  // Set by the hook's thread once the thread object is made: the test's
  // thread reads the object only after it.
  std::atomic<bool> taken{false};
  std::atomic<bool> made{false};
  std::thread redelivery;
  auto params = parse("{}");
  zel::setMgmt::testing::set_write_hook([&](const std::string& key) {
    if (key != zch::kLedgerKey || taken.exchange(true)) {
      return;
    }
    // Past recovery, so that the redelivery is not held for it.
    wait_until([&] { return init_returned.load(); });
    redelivery =
        std::thread([&] { impl.run_task_command("reset_wifi", "id-reset_wifi", params.get()); });
    made = true;
    wait_until([&] { return log.count(running) > 0; }, std::chrono::seconds(1));
  });
  const bool started = impl.init(&agent, cmds);
  init_returned = true;
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_until([&] { return made.load(); }));
  redelivery.join();
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  ASSERT_TRUE(tasks_done(impl));
  zel::setMgmt::testing::set_write_hook({});
  impl.uninit();
  EXPECT_EQ(log.count(running), 0);
  EXPECT_EQ(log.count("Command reset_wifi id-reset_wifi finished with status done: "
                      "answering it again") +
                log.count("Command reset_wifi id-reset_wifi finished with status failed: "
                          "answering it again"),
            1);
}

TEST_F(TaskIntakeTest, Event_ForATaskCommandReachesTheGlobalObjectsTasks) {
  std::vector<std::string> none;
  // The event callback is a plain function without an object argument, so its task commands go to
  // the global object. That is the one to start here, not the fixture's.
  ASSERT_TRUE(g_handler_api.init(&agent, none));
  auto event = parse(
      R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "ev-1", "command_params": {"password": "pw"}}}})");
  ASSERT_TRUE(agent.deliver(event.get()));
  ASSERT_TRUE(wait_until([&] { return agent.requests().size() == 4; }));
  ASSERT_TRUE(tasks_done(g_handler_api));
  g_handler_api.uninit();
  EXPECT_EQ(agent.requests()[1].body, R"({"command_id": "ev-1", "command_status": "done"})");
  // No line carries the password.
  for (const auto& line : log.lines()) {
    // The search includes the quotes, as the value would appear in dumped JSON, so that the two
    // letters inside some other word do not count.
    EXPECT_EQ(line.text.find("\"pw\""), std::string::npos) << line.text;
  }
}

// An agent that delivers events as soon as a list is registered, on the
// thread that runs init, inside connect_register; otherwise the agent stand-in.
class DeliversInRegister : public ZelCloudAPI {
 public:
  explicit DeliversInRegister(zel::sim::Agent& inner) : inner_(inner) {
    agent_name = inner.agent_name;
    route_a = inner.route_a;
    route_b = inner.route_b;
    route_c = inner.route_c;
  }
  virtual ~DeliversInRegister() = default;
  std::unique_ptr<zel::CloudRequest> create_request() override { return inner_.create_request(); }
  void release_response(zel::zelnc::Response* response) override {
    inner_.release_response(response);
  }
  int connect_register(const char* const* route, const char* const* event, ZelHandlerAPI* handler,
                       ZelEventCallback callback, std::vector<std::string>* commands) override {
    const int result = inner_.connect_register(route, event, handler, callback, commands);
    for (const auto& e : events) {
      const char* command = json_string_value(json_object_get(
          json_object_get(json_object_get(e.get(), "app_fields"), "event_params"), "command"));
      if (result == 0 &&
          std::find(commands->begin(), commands->end(), command) != commands->end()) {
        callback(e.get());
      }
    }
    return result;
  }
  std::vector<zch::JsonPtr> events;

 private:
  zel::sim::Agent& inner_;
};

// Task commands delivered inside the registration, on init's thread: init
// does not wait for the task side it is about to start; each is held and
// admitted once the stored tasks are (a restored task of its name wins), and
// a direct command delivered there runs as usual.
TEST_F(TaskIntakeTest, TaskCommand_DeliveredInsideTheRegistrationIsHeldNotWaitedFor) {
  write_record("reset_wifi", Task::kReportRunning);
  DeliversInRegister early(agent);
  for (const char* text : {
           R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "new-1"}}})",
           R"({"app_fields": {"event_params": {"command": "enable_wifi", "command_id": "e-1"}}})",
           R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "d-1"}}})",
       }) {
    early.events.push_back(parse(text));
  }
  std::vector<std::string> none;
  // The restored task's answers wait until init has returned: it is still
  // running when the held new-1 comes in, however slow the machine.
  agent.set_manual(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(g_handler_api.init(&early, none));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "init waited for its own task side";
  agent.set_manual(false);
  ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
  ASSERT_TRUE(tasks_done(g_handler_api));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  g_handler_api.uninit();
  agent.clear_registrations();
  g_zelcloud_api = nullptr;
  EXPECT_EQ(log.count("Task reset_wifi refused: the task side is not running"), 0);
  EXPECT_EQ(log.count_level("Task is already running", 0), 1);
  const auto sent = requests();
  for (const char* id : {"id-reset_wifi", "e-1", "d-1"}) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(),
                         std::string(R"(complete {"command_id": ")") + id +
                             R"(", "command_status": "done"})"),
              1)
        << id;
  }
  EXPECT_EQ(
      std::count_if(sent.begin(), sent.end(),
                    [](const std::string& r) { return r.find("new-1") != std::string::npos; }),
      0);
}

// A record the store cannot read now is kept for the next start. A new
// command of its name in the same load would write over it and delete it
// when done: it is refused with its line, other names run, and the next
// start resumes the kept one.
TEST_F(TaskIntakeTest, KeptRecord_RefusesANewTaskOfItsNameUntilTheNextStart) {
  write_record("enable_wifi", Task::kReportRunning);
  zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kGet, "/tasks/enable_wifi/");
  ASSERT_TRUE(impl.init(&agent, cmds));
  zel::setMgmt::testing::clear_failures();
  ASSERT_EQ(
      log.count_level(
          "Keeping task record enable_wifi for the next start: the store cannot read it now", 0),
      1);
  const auto kept = zel::setMgmt::testing::dump("/tasks/enable_wifi");
  impl.run_task_command("enable_wifi", "new-1", nullptr);
  impl.run_task_command("reset_wifi", "r-1", nullptr);
  ASSERT_TRUE(tasks_done(impl));
  EXPECT_EQ(log.count_level("Command enable_wifi new-1 refused: the record of task enable_wifi "
                            "is kept for the next start",
                            1),
            1);
  EXPECT_EQ(zel::setMgmt::testing::dump("/tasks/enable_wifi"), kept);
  impl.uninit();
  ASSERT_TRUE(impl.init(&agent, cmds));
  ASSERT_TRUE(tasks_done(impl));
  impl.uninit();
  const auto sent = requests();
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       R"(complete {"command_id": "r-1", "command_status": "done"})"),
            1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       R"(complete {"command_id": "id-enable_wifi", "command_status": "done"})"),
            1);
  EXPECT_EQ(
      std::count_if(sent.begin(), sent.end(),
                    [](const std::string& r) { return r.find("new-1") != std::string::npos; }),
      0);
  EXPECT_TRUE(zel::setMgmt::testing::dump("/tasks").empty());
}

}  // namespace

namespace {

// Re-inits with another agent each, back and forth: each registration hands
// the agent lists as long as the first, with the same names. Filled again
// at each new agent, the lists would grow by the whole map each time, and an
// agent would be subscribed to each command twice.
TEST_F(HandlerApiTest, Init_WithAnotherAgentLeavesEachCommandListAsLongAsBefore) {
  RegistrationAgent first;
  RegistrationAgent second;
  second.agent_name = "other";
  HandlerAPI_impl impl;
  std::vector<std::string> cmds;
  ASSERT_TRUE(impl.init(&first, cmds));
  const auto direct = sorted(impl.direct_commands);
  const auto tasks = sorted(impl.task_commands);
  ASSERT_FALSE(direct.empty());
  ASSERT_FALSE(tasks.empty());
  for (RegistrationAgent* next : {&second, &first, &second}) {
    impl.uninit();
    const std::size_t before = next->calls.size();
    ASSERT_TRUE(impl.init(next, cmds));
    ASSERT_EQ(next->calls.size(), before + 2);
    EXPECT_EQ(sorted(*next->calls[before].commands), direct);
    EXPECT_EQ(sorted(*next->calls[before + 1].commands), tasks);
  }
  std::vector<std::string> out;
  impl.subscribe_for_cmds(out);
  EXPECT_EQ(sorted(out), tasks);
  impl.uninit();
}

// A second init without uninit between: harmless, never std::terminate (a
// thread started over a running one) nor a second tasks thread. The object
// works as before, with the agent of the later init; each command runs once
// and is completed once, and one uninit stops it.
TEST_F(TaskIntakeTest, Init_TwiceWithoutUninitIsHarmless) {
  zel::sim::Agent other{"dev", "ra", "rb", "rc"};
  for (zel::sim::Agent* again : {&agent, &other}) {
    SCOPED_TRACE(again == &agent ? "the same agent" : "another agent");
    agent.clear_records();
    other.clear_records();
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    log.clear();
    ASSERT_TRUE(impl.init(&agent, cmds));
    ASSERT_TRUE(impl.init(again, cmds));
    do_handle_command("reboot", "twice-d", nullptr);
    ASSERT_TRUE(wait_until([&] { return calls_of("done").size() == 1; }));
    impl.run_task_command("enable_wifi", "twice-t", nullptr);
    ASSERT_TRUE(wait_until([&] { return again->requests().size() == 5; }));
    ASSERT_TRUE(tasks_done(impl));
    ASSERT_TRUE(again->wait_idle(kDeadline));
    impl.uninit();
    EXPECT_EQ(calls_of("run_reboot_command").size(), 1u);
    EXPECT_EQ(calls_of("run_task").size(), 1u);
    std::vector<std::string> sent;
    for (const auto& r : again->requests()) {
      sent.push_back(r.method + " " + r.body);
    }
    for (const char* id : {"twice-d", "twice-t"}) {
      EXPECT_EQ(std::count(sent.begin(), sent.end(),
                           std::string(R"(complete {"command_id": ")") + id +
                               R"(", "command_status": "done"})"),
                1)
          << id;
    }
    EXPECT_FALSE(impl.tasks_thread.thread.joinable());
    EXPECT_EQ(log.count("Tasks thread started"), 1);
    agent.clear_registrations();
    other.clear_registrations();
    zch::running_commands().reset();
    zch::command_ledger().reset();
  }
  g_zelcloud_api = nullptr;
}

// The start gate at a re-init, after uninit or without one: a command of a
// stored task's name that comes while recovery reads the store waits for
// recovery and is then refused, as at the first init; the restored task
// completes. A gate left open by the earlier start would let the newcomer
// in first, and the stored task would be refused or run twice.
TEST_F(TaskIntakeTest, Recovery_AtAReInitKeepsTheStartGateClosed) {
  for (const bool uninit_between : {true, false}) {
    SCOPED_TRACE(uninit_between ? "after uninit" : "without uninit");
    zel::setMgmt::testing::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    log.clear();
    agent.set_manual(false);
    ASSERT_TRUE(impl.init(&agent, cmds));
    ASSERT_TRUE(wait_until([&] { return log.count("Tasks thread started") == 1; }));
    if (uninit_between) {
      impl.uninit();
    }
    write_record("reset_wifi", Task::kCompleteCommand);
    agent.set_manual(true);
    auto params = parse(R"({"password": "pw"})");
    std::thread newcomer;
    bool held = false;
    zel::setMgmt::testing::set_read_hook([&](const std::string& key) {
      if (key != "/tasks/reset_wifi/state" || held) {
        return;
      }
      held = true;
      newcomer = std::thread([&] { impl.run_task_command("reset_wifi", "new-1", params.get()); });
      EXPECT_TRUE(wait_until([&] {
        return log.count("Task reset_wifi waits for the task side to start") +
                   log.count("Started task reset_wifi") >
               0;
      }));
    });
    const bool started = impl.init(&agent, cmds);
    zel::setMgmt::testing::set_read_hook({});
    if (newcomer.joinable()) {
      newcomer.join();
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(held);
    EXPECT_EQ(log.count("Task reset_wifi waits for the task side to start"), 1);
    EXPECT_EQ(log.count_level("Task is already running", 0), 1);
    answer_held_then_expect(
        3, {R"(complete {"command_id": "id-reset_wifi", "command_status": "done"})",
            kResetWifiCourse[2], kResetWifiCourse[3]});
    agent.clear_registrations();
    zch::running_commands().reset();
    zch::command_ledger().reset();
  }
  g_zelcloud_api = nullptr;
}

}  // namespace
