// Guards the PC cloud agent that zelhost and the plug-in's unit tests use as
// the host: which rule answers a request, what the callback receives and on
// which terms, manual answers, event delivery only to registered names, and
// that nothing reaches a callback after drop_pending, clear_registrations or
// the agent's end.
#include "zelagent/agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zel::sim::Agent;
using zel::sim::Rule;

// Drives a live agent through send, which issues a request whose answer lands in an Answers
// object, and compares what the callback got with the agent's own logs. Answers come on another
// thread, so a test first waits, with wait_for or wait_idle, and then reads got without its lock.
// Rules made by rule() shape the answers, and AgentRules runs a table of them. AgentEvents covers
// the other direction, events handed to registered callbacks. This deadline only bounds a hang;
// waits end as soon as their condition holds.
constexpr auto kDeadline = std::chrono::seconds(10);

// Collects the answers a callback receives.
struct Answers {
  // Holds copies, not pointers into the response, because the callback deletes the response before
  // the test looks.
  struct Got {
    std::uint32_t status;
    std::string text;
    bool json_empty;
    bool on_caller_thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  // Taken when the object is made, so Answers must be constructed on the thread that sends, or
  // on_caller_thread compares against the wrong one.
  std::thread::id caller = std::this_thread::get_id();

  static void callback(zel::zelnc::Response* response, void* user) {
    auto* self = static_cast<Answers*>(user);
    // Everything needed is copied out before the delete below. The text is built from pointer and
    // length, so it needs no terminating zero.
    Got got{response->status, std::string(response->text.data(), response->text.size()),
            !response->json, std::this_thread::get_id() == self->caller};
    delete response;  // the callback owns it
    // Notified under the lock: once the waiter sees the answer, this callback
    // no longer touches self, which the test may then destroy.
    std::lock_guard<std::mutex> lock(self->mu);
    self->got.push_back(std::move(got));
    self->cv.notify_all();
  }
  // Waits until at least n answers have come in total, not n more, and returns false at the
  // deadline. The predicate also covers answers that arrived before the call.
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return got.size() >= n; });
  }
  // Takes the lock, so a test may call it while answers can still arrive.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

// Returns -2 when the agent makes no request at all, which keeps that case apart from the -1 of a
// refused send. The request object is destroyed on return, usually before its answer comes, so
// answers must stay alive until then but the request need not.
int send(Agent& agent, const std::string& service, const std::string& method, Answers& answers) {
  auto request = agent.create_request();
  if (!request) {
    return -2;
  }
  return request->set_service(service).set_method(method).prepare().send(&Answers::callback,
                                                                         &answers);
}

TEST(Agent, Agent_AnswersOkOnItsOwnThreadWhenNoRuleMatches) {
  Agent agent("zelhost", "a", "b", "c");
  EXPECT_EQ(agent.agent_name, "zelhost");
  EXPECT_EQ(agent.route_a, "a");
  EXPECT_EQ(agent.route_b, "b");
  EXPECT_EQ(agent.route_c, "c");
  Answers answers;
  ASSERT_EQ(send(agent, "svc", "m", answers), 0);
  // Asserted rather than expected: after a timeout got would be empty and got[0] below out of
  // range.
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].status, 0u);
  EXPECT_EQ(answers.got[0].text, "ok");
  EXPECT_TRUE(answers.got[0].json_empty);
  EXPECT_FALSE(answers.got[0].on_caller_thread);
}

// Each response is counted as made, handed back and destroyed, whichever way
// its callback disposes of it; one kept by the callback shows as not destroyed,
// and as live until it is: the agent forgets one its callback destroyed, or
// its record of them would grow with every address the allocator hands out.
TEST(Agent, Agent_CountsEachResponseMadeReleasedAndDestroyed) {
  Agent agent("zelhost", "a", "b", "c");
  const std::size_t live = agent.response_counts().live;
  struct Keep {
    Agent* agent;
    std::mutex mu;
    std::vector<zel::zelnc::Response*> kept;
    static void release(zel::zelnc::Response* response, void* user) {
      static_cast<Keep*>(user)->agent->release_response(response);
    }
    static void keep(zel::zelnc::Response* response, void* user) {
      auto* self = static_cast<Keep*>(user);
      std::lock_guard<std::mutex> lock(self->mu);
      self->kept.push_back(response);
    }
  } keep{&agent, {}, {}};
  Answers answers;
  ASSERT_EQ(send(agent, "svc", "m", answers), 0);  // deletes its response
  for (auto cb : {&Keep::release, &Keep::keep}) {
    auto request = agent.create_request();
    ASSERT_EQ(request->set_service("svc").set_method("m").prepare().send(cb, &keep), 0);
  }
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  const auto counts = agent.response_counts();
  EXPECT_EQ(counts.made, 3u);
  EXPECT_EQ(counts.released, 1u);
  EXPECT_EQ(counts.destroyed, 2u);
  EXPECT_EQ(counts.live, live + 1);
  ASSERT_EQ(keep.kept.size(), 1u);
  delete keep.kept[0];
  EXPECT_EQ(agent.response_counts().destroyed, 3u);
  EXPECT_EQ(agent.response_counts().live, live);

  // Many destroyed by their callback while others are in flight, so that
  // addresses differ.
  constexpr int kMany = 200;
  for (int i = 0; i < kMany; ++i) {
    ASSERT_EQ(send(agent, "svc", "m", answers), 0);
  }
  ASSERT_TRUE(answers.wait_for(1 + kMany));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(agent.response_counts().live, live);
  EXPECT_EQ(agent.testing_misuse(), 0u);
}

// Rules are added in the order listed, so a later one takes precedence. Requests are sent in order
// as well, which matters once a rule has a limited count.
struct RuleCase {
  const char* name;
  std::vector<Rule> rules;
  // (service, method) of each request and the status expected for it.
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> requests;
};
// GoogleTest finds this overload by argument lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AgentRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AgentRules, Agent_AnswersWithTheLatestRuleThatMatchesWhileItHasUsesLeft) {
  Agent agent("zelhost", "a", "b", "c");
  for (const auto& rule : GetParam().rules) {
    agent.add_rule(rule);
  }
  Answers answers;
  std::size_t n = 0;
  for (const auto& request : GetParam().requests) {
    ASSERT_EQ(send(agent, std::get<0>(request), std::get<1>(request), answers), 0);
    // One at a time, so that the order of answers is the order of requests.
    ASSERT_TRUE(answers.wait_for(++n));
    EXPECT_EQ(answers.got.back().status, std::get<2>(request))
        << std::get<0>(request) << " " << std::get<1>(request) << " (request " << n << ")";
  }
}

// An empty service or method matches any value, and the default count of -1 sets no limit on uses.
Rule rule(std::string service, std::string method, std::uint32_t status, int count = -1) {
  Rule r;
  r.service = std::move(service);
  r.method = std::move(method);
  r.status = status;
  r.count = count;
  return r;
}

// In CountRunsOut the later rule has two uses, so three equal requests get 2, 2 and then 1 from
// the earlier rule. In LaterWins both rules match s/m and the later gives 2, while s/x matches
// just the first and gets 1. Where no rule applies, as with a count of 0, the status is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentRules,
    ::testing::Values(
        RuleCase{"ServiceAndMethod",
                 {rule("s", "m", 3)},
                 {{"s", "m", 3}, {"s", "other", 0}, {"other", "m", 0}}},
        RuleCase{"EmptyMatchesAny", {rule("", "m", 4)}, {{"s", "m", 4}, {"t", "m", 4}}},
        RuleCase{
            "LaterWins", {rule("s", "", 1), rule("s", "m", 2)}, {{"s", "m", 2}, {"s", "x", 1}}},
        RuleCase{"CountRunsOut",
                 {rule("s", "m", 1), rule("s", "m", 2, 2)},
                 {{"s", "m", 2}, {"s", "m", 2}, {"s", "m", 1}}},
        RuleCase{"ZeroCountNeverMatches", {rule("s", "m", 5, 0)}, {{"s", "m", 0}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Agent, Agent_RecordsBodyAsSentInMemberOrder) {
  Agent agent("zelhost", "a", "b", "c");
  Answers answers;
  auto request = agent.create_request();
  ASSERT_TRUE(request);
  // The member z is added before a, so a body with sorted keys would fail the comparison below.
  request->set_service("svc")
      .set_method("m")
      .prepare()
      .add_json("z", json_string("first"))
      .add_string("a", "second");
  ASSERT_EQ(request->send(&Answers::callback, &answers), 0);
  request.reset();  // the agent keeps what it needs
  ASSERT_TRUE(answers.wait_for(1));

  auto second = agent.create_request();
  json_t* body = json_object();
  json_object_set_new(body, "command_id", json_string("c1"));
  second->set_service("svc").set_method("complete").prepare().set_body(body);
  ASSERT_EQ(second->send(&Answers::callback, &answers), 0);
  ASSERT_TRUE(answers.wait_for(2));

  const auto records = agent.requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].body, R"({"z": "first", "a": "second"})");
  EXPECT_EQ(records[1].body, R"({"command_id": "c1"})");
  EXPECT_EQ(records[1].method, "complete");
  EXPECT_LT(records[0].seq, records[1].seq);
  // Read straight after the callback, without wait_idle, so the test relies on an answer being
  // logged before its callback runs.
  const auto given = agent.answers();
  ASSERT_EQ(given.size(), 2u);
  // An answer carries the seq of its request, which is how entries of the two logs are paired.
  EXPECT_EQ(given[1].seq, records[1].seq);
}

// Answers come all the same; only the logs stay empty, and fill again once on.
TEST(Agent, Agent_AnswersWithoutLoggingWhileRecordsAreOff) {
  Agent agent("zelhost", "a", "b", "c");
  agent.set_keep_records(false);
  Answers answers;
  ASSERT_EQ(send(agent, "svc", "m", answers), 0);
  ASSERT_TRUE(answers.wait_for(1));
  // The callback may return before the agent has finished with the answer. Waiting for idle
  // ensures that a stray log entry would be seen here, and that none is added after records are
  // switched on again.
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(answers.got[0].text, "ok");
  EXPECT_TRUE(agent.requests().empty());
  EXPECT_TRUE(agent.answers().empty());
  agent.set_keep_records(true);
  ASSERT_EQ(send(agent, "svc", "n", answers), 0);
  ASSERT_TRUE(answers.wait_for(2));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  ASSERT_EQ(agent.requests().size(), 1u);
  EXPECT_EQ(agent.requests()[0].method, "n");
  ASSERT_EQ(agent.answers().size(), 1u);
  EXPECT_EQ(agent.answers()[0].method, "n");
}

TEST(Agent, Agent_RefusesCreateAndSendWithoutCallingBack) {
  Agent agent("zelhost", "a", "b", "c");
  // create_request takes no service or method, so this rule names neither. Its single use is spent
  // on the first attempt, which lets the second reach the refusing send.
  Rule create;
  create.refuse_create = true;
  create.count = 1;
  Rule send_refused = rule("s", "m", 0, 1);
  send_refused.refuse_send = true;
  agent.add_rule(send_refused);
  agent.add_rule(create);
  Answers answers;
  EXPECT_EQ(send(agent, "s", "m", answers), -2);  // no request at all
  EXPECT_EQ(send(agent, "s", "m", answers), -1);  // made, but not sent
  EXPECT_EQ(send(agent, "s", "m", answers), 0);   // both rules used up
  ASSERT_TRUE(answers.wait_for(1));
  // One answer has come already; this wait gives a wrong callback for a refused request the time
  // to show up in the count.
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(agent.requests().size(), 1u);
  const auto refusals = agent.refusals();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_TRUE(refusals[0].at_create);
  EXPECT_FALSE(refusals[1].at_create);
  EXPECT_EQ(refusals[1].method, "m");
}

TEST(Agent, Agent_SendsEachRequestOnceAndIgnoresOneNeverSent) {
  Agent agent("zelhost", "a", "b", "c");
  Answers answers;
  {
    auto unsent = agent.create_request();
    unsent->set_service("s").set_method("m").add_string("k", "v");
  }
  // Sent without prepare, which the agent accepts.
  auto request = agent.create_request();
  request->set_service("s").set_method("m");
  EXPECT_EQ(request->send(&Answers::callback, &answers), 0);
  // A second send on the same object returns -1 and brings no second answer, as the counts after
  // the idle wait confirm.
  EXPECT_EQ(request->send(&Answers::callback, &answers), -1);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(Agent, Agent_AnswersByDeadlineNotByArrival) {
  Agent agent("zelhost", "a", "b", "c");
  Rule slow = rule("s", "slow", 1);
  // Leaves ample time to send the second request before this answer is due, so arrival order and
  // deadline order differ.
  slow.latency_ms = 200;
  agent.add_rule(slow);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "slow", answers), 0);
  ASSERT_EQ(send(agent, "s", "fast", answers), 0);
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.got[0].status, 0u);  // the fast one first
  EXPECT_EQ(answers.got[1].status, 1u);
}

TEST(Agent, Agent_ScalesLatency) {
  Agent agent("zelhost", "a", "b", "c");
  Rule slow = rule("", "", 0);
  slow.latency_ms = 600000;  // ten minutes, run 10^6 times faster
  agent.add_rule(slow);
  // 600000 ms times 1e-6 is 0.6 ms, far inside the ten-second wait; without scaling the wait would
  // time out.
  agent.set_latency_scale(1e-6);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  EXPECT_TRUE(answers.wait_for(1));
}

TEST(Agent, Agent_HoldsAnswersInManualModeUntilAnswerNext) {
  Agent agent("zelhost", "a", "b", "c");
  agent.add_rule(rule("s", "m", 9));
  // Set before the sends, so that both answers are held and neither is given on its own.
  agent.set_manual(true);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  EXPECT_EQ(agent.held(), 2u);
  EXPECT_FALSE(agent.wait_idle(milliseconds(50)));  // held answers are pending work
  EXPECT_EQ(answers.size(), 0u);

  // The status and text given here replace the rule's status of 9 for this one answer.
  EXPECT_TRUE(agent.answer_next(4, "busy"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].status, 4u);
  EXPECT_EQ(answers.got[0].text, "busy");
  EXPECT_TRUE(agent.answer_next());  // the rule's answer
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.got[1].status, 9u);
  // With nothing held, answer_next reports false.
  EXPECT_FALSE(agent.answer_next());
  EXPECT_TRUE(agent.wait_idle(kDeadline));
}

TEST(Agent, Agent_DropPendingCallsNothingAfterwards) {
  // Declared outside the block so that it outlives the agent and can be counted once the agent's
  // threads have ended.
  Answers answers;
  {
    Agent agent("zelhost", "a", "b", "c");
    Rule slow = rule("", "", 0);
    slow.latency_ms = 100;
    agent.add_rule(slow);
    ASSERT_EQ(send(agent, "s", "m", answers), 0);
    // Switching now leaves the first answer on its 100 ms delay and holds the second, so
    // drop_pending has to clear both kinds.
    agent.set_manual(true);
    ASSERT_EQ(send(agent, "s", "m", answers), 0);
    agent.drop_pending();
    EXPECT_EQ(agent.held(), 0u);
    EXPECT_EQ(agent.pending(), 0u);
    EXPECT_TRUE(agent.wait_idle(kDeadline));
  }
  // The agent's threads are joined: an answer merely delayed would have come.
  EXPECT_EQ(answers.size(), 0u);
}

TEST(Agent, Agent_FlushAnswersEverythingAtOnceWithoutConsultingRules) {
  Agent agent("zelhost", "a", "b", "c");
  Rule slow = rule("s", "", 0);
  // Ten minutes, so that an answer within the wait can come only from the flush.
  slow.latency_ms = 600000;
  agent.add_rule(slow);
  Rule refused = rule("s", "refused", 0, 1);
  refused.refuse_send = true;
  agent.add_rule(refused);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "pending", answers), 0);
  agent.set_manual(true);
  ASSERT_EQ(send(agent, "s", "held", answers), 0);

  // Releases the delayed answer and the held one alike, both with this status and text.
  agent.set_flush(true, 7, "unloading");
  ASSERT_TRUE(answers.wait_for(2));
  // Manual mode is still on, yet the request is answered at once: flushing overrides holding as
  // well as rules.
  ASSERT_EQ(send(agent, "s", "refused", answers), 0);  // no rule while flushing
  ASSERT_TRUE(answers.wait_for(3));
  for (const auto& got : answers.got) {
    EXPECT_EQ(got.status, 7u);
    EXPECT_EQ(got.text, "unloading");
  }
  const auto given = agent.answers();
  ASSERT_EQ(given.size(), 3u);
  EXPECT_TRUE(given[0].flushed && given[1].flushed && given[2].flushed);

  // Both modes are switched off so that the next send consults the rules again. The refusing rule
  // has a single use, so a result of -1 shows that the send during the flush did not spend it.
  agent.set_flush(false);
  agent.set_manual(false);
  EXPECT_EQ(send(agent, "s", "refused", answers), -1);  // the rule kept its use
}

TEST(Agent, Agent_DestroyedWithPendingAnswersCallsNothing) {
  Answers answers;
  {
    Agent agent("zelhost", "a", "b", "c");
    Rule slow = rule("", "", 0);
    // Too long to come due inside the block, so the answer is still pending when the agent is
    // destroyed.
    slow.latency_ms = 600000;
    agent.add_rule(slow);
    ASSERT_EQ(send(agent, "s", "m", answers), 0);
  }
  EXPECT_EQ(answers.size(), 0u);
}

// Event delivery: a registration's callback records the command names.
std::mutex g_events_mu;
// Global because the event callback receives just the event, with no user pointer to carry a
// test's own state.
std::vector<std::string> g_events;
// Reads the command from the nesting that make_event builds. The string belongs to the event, so
// push_back stores a copy that outlasts it.
void record_event(json_t* event) {
  json_t* params = json_object_get(json_object_get(event, "app_fields"), "event_params");
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_events.push_back(json_string_value(json_object_get(params, "command")));
}

// For "reboot" this builds {"app_fields": {"event_params": {"command": "reboot", "command_id":
// "id"}}}. The caller owns the result and must release it with json_decref.
json_t* make_event(const char* command) {
  return json_pack("{s:{s:{s:s, s:s}}}", "app_fields", "event_params", "command", command,
                   "command_id", "id");
}

class AgentEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is shared by every test of the fixture, so names left by an earlier one are
    // cleared before the next begins.
    std::lock_guard<std::mutex> lock(g_events_mu);
    g_events.clear();
  }
  // Returns a copy made under the lock, so the comparison does not race with the callback.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(g_events_mu);
    return g_events;
  }
  const char* route[3] = {"a", "c", "b"};
  const char* event[2] = {"zelhost.update", "b"};
  // The agent is given pointers to these lists. As fixture members they outlive the agent that
  // each test body creates.
  std::vector<std::string> direct{"reboot"};
  std::vector<std::string> tasks{"reset_wifi"};
};

TEST_F(AgentEvents, Agent_DeliversOnlyRegisteredNames) {
  Agent agent("zelhost", "a", "b", "c");
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), 0);
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &record_event, &tasks), 0);
  const auto regs = agent.registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].route, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(regs[0].event, (std::vector<std::string>{"zelhost.update", "b"}));
  // Compares addresses, not contents: the registration refers to the caller's own list.
  EXPECT_EQ(regs[1].commands, &tasks);

  for (const char* name : {"reboot", "format_disk", "reset_wifi"}) {
    json_t* e = make_event(name);
    // reboot is in the first list and reset_wifi in the second, so both are accepted; format_disk
    // is in neither and deliver returns false.
    EXPECT_EQ(agent.deliver(e), std::string(name) != "format_disk") << name;
    json_decref(e);  // deliver borrowed it
  }
  json_t* no_command = json_pack("{s:{s:{}}}", "app_fields", "event_params");
  EXPECT_FALSE(agent.deliver(no_command));
  json_decref(no_command);
  // The callback may still be running after deliver returns, so the names are read once the agent
  // is idle.
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(events(), (std::vector<std::string>{"reboot", "reset_wifi"}));
}

TEST_F(AgentEvents, Agent_FailsRegistrationsAsToldThenRegisters) {
  Agent agent("zelhost", "a", "b", "c");
  // The next two registrations fail with -1 and leave no entry; the third succeeds and is the one
  // counted below.
  agent.fail_register(2);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), -1);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), -1);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), 0);
  EXPECT_EQ(agent.registrations().size(), 1u);
}

// Told on the registering thread, after the registration is kept and
// before connect_register returns; not for a failed one.
TEST_F(AgentEvents, Agent_OnRegisterTellsEachRegistrationBeforeItReturns) {
  Agent agent("zelhost", "a", "b", "c");
  std::vector<std::thread::id> threads;
  std::vector<std::size_t> kept;
  agent.testing_on_register([&](const zel::sim::Registration& reg) {
    threads.push_back(std::this_thread::get_id());
    kept.push_back(agent.registrations().size());
    EXPECT_EQ(reg.commands, &direct);
  });
  agent.fail_register(1);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), -1);
  EXPECT_TRUE(threads.empty());
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), 0);
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(kept, std::vector<std::size_t>{1});
}

TEST_F(AgentEvents, Agent_ClearRegistrationsDropsQueuedEvents) {
  Agent agent("zelhost", "a", "b", "c");
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), 0);
  // With the registration gone before the event is offered, no name matches and deliver returns
  // false.
  agent.clear_registrations();
  json_t* e = make_event("reboot");
  EXPECT_FALSE(agent.deliver(e));
  json_decref(e);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_TRUE(events().empty());
}

TEST(Agent, Agent_ObserversSeeRequestBeforeItsAnswer) {
  Agent agent("zelhost", "a", "b", "c");
  // The lock and the list are used by observers that may run on the agent's threads. Both are
  // destroyed before the agent, so the test must let it go idle before it ends.
  std::mutex mu;
  std::vector<std::string> seen;
  agent.set_on_request([&](const zel::sim::RequestRecord& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("request " + r.method);
  });
  agent.set_on_answer([&](const zel::sim::AnswerRecord& a) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("answer " + a.method);
  });
  // Matches any service with method x, once, so the later request m goes through.
  Rule refused = rule("", "x", 0, 1);
  refused.refuse_send = true;
  agent.add_rule(refused);
  agent.set_on_refusal([&](const zel::sim::Refusal& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("refused " + r.method);
  });
  Answers answers;
  ASSERT_EQ(send(agent, "s", "x", answers), -1);
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  ASSERT_TRUE(answers.wait_for(1));
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  std::lock_guard<std::mutex> lock(mu);
  // The refused send appears as a refusal alone, with neither a request nor an answer entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"refused x", "request m", "answer m"}));
}

// A null response, one handed back twice and one never made here are counted
// and not deleted; a response of one agent may come back through another.
TEST(Agent, Agent_CountsMisuseOfReleaseResponse) {
  Agent agent("zelhost", "a", "b", "c");
  Agent other("zelhost", "a", "b", "c");
  struct Keep {
    std::mutex mu;
    std::vector<zel::zelnc::Response*> kept;
    static void keep(zel::zelnc::Response* response, void* user) {
      auto* self = static_cast<Keep*>(user);
      std::lock_guard<std::mutex> lock(self->mu);
      self->kept.push_back(response);
    }
  } keep;
  for (int i = 0; i < 2; ++i) {
    auto request = agent.create_request();
    ASSERT_EQ(request->set_service("s").set_method("m").prepare().send(&Keep::keep, &keep), 0);
  }
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  ASSERT_EQ(keep.kept.size(), 2u);
  EXPECT_EQ(agent.testing_misuse(), 0u);
  agent.release_response(nullptr);
  EXPECT_EQ(agent.testing_misuse(), 1u);
  agent.release_response(keep.kept[0]);
  other.release_response(keep.kept[1]);
  EXPECT_EQ(agent.testing_misuse() + other.testing_misuse(), 1u);
  agent.release_response(keep.kept[0]);
  zel::zelnc::Response stranger;
  agent.release_response(&stranger);
  EXPECT_EQ(agent.testing_misuse(), 3u);
  EXPECT_EQ(agent.response_counts().destroyed, 2u);
}

// Each request carries the time send took it, between the calls around it.
TEST(Agent, Agent_RecordsWhenSendTookEachRequest) {
  Agent agent("zelhost", "a", "b", "c");
  Answers answers;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GE(requests[0].sent_at, before);
  EXPECT_LE(requests[0].sent_at, after);
}

// The fault hooks that the matrix and the simulation rely on: each mode
// strikes the call it names once, after skip others of the same kind, and
// does exactly what it says. A hook that struck the wrong call, or did a
// little less than it says, would make every matrix cell test another fault.
using zel::sim::testing::FaultAt;
using zel::sim::testing::FaultMode;

// Records every callback, and gives back every response it gets (a null one
// too, so that the agent counts it) through the agent.
struct Probe {
  Agent* agent = nullptr;
  std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::string> got;  // "<method>" or "<method> null", "+caller" on the caller's thread
  std::string method;            // of the request being sent

  struct Tag {
    Probe* probe;
    std::string method;
  };
  std::vector<std::unique_ptr<Tag>> tags;

  static void callback(zel::zelnc::Response* response, void* user) {
    auto* tag = static_cast<Tag*>(user);
    Probe* self = tag->probe;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->got.push_back(tag->method + (response == nullptr ? " null" : "") +
                          (std::this_thread::get_id() == self->caller ? " +caller" : ""));
    }
    self->agent->release_response(response);  // may throw: the agent counts the escape
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

struct HookCase {
  const char* name;
  FaultAt at;
  FaultMode mode;
  const char* create;  // what create_request did for m1: "ok", "null", "throws"
  const char* send;    // what send did for m1: "0", "-1", "throws", "-" (not reached)
  std::vector<std::string> requests;   // methods recorded, in order
  std::vector<std::string> callbacks;  // as Probe records them, before kept answers go
  std::size_t kept;
  std::size_t made, released, destroyed, abandoned, null_released, escaped;
  const char* struck_method;  // "" where the fault strikes no request
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

// One row per mode, read as a table.
// clang-format off
const HookCase kHookCases[] = {
    {"CreateFails", FaultAt::kCreateRequest, FaultMode::kFails, "null", "-",
     {"m0", "m2"}, {"m0", "m2"}, 0, 2, 2, 2, 0, 0, 0, ""},
    {"CreateThrowsBefore", FaultAt::kCreateRequest, FaultMode::kThrowsBefore, "throws", "-",
     {"m0", "m2"}, {"m0", "m2"}, 0, 2, 2, 2, 0, 0, 0, ""},
    {"CreateThrowsAfter", FaultAt::kCreateRequest, FaultMode::kThrowsAfter, "throws", "-",
     {"m0", "m2"}, {"m0", "m2"}, 0, 2, 2, 2, 0, 0, 0, ""},
    {"SendFails", FaultAt::kSend, FaultMode::kFails, "ok", "-1",
     {"m0", "m2"}, {"m0", "m2"}, 0, 2, 2, 2, 0, 0, 0, "m1"},
    {"SendThrowsBefore", FaultAt::kSend, FaultMode::kThrowsBefore, "ok", "throws",
     {"m0", "m2"}, {"m0", "m2"}, 0, 2, 2, 2, 0, 0, 0, "m1"},
    {"SendThrowsAfter", FaultAt::kSend, FaultMode::kThrowsAfter, "ok", "throws",
     {"m0", "m1", "m2"}, {"m0", "m1", "m2"}, 0, 3, 3, 3, 0, 0, 0, "m1"},
    {"AnswersInsideSend", FaultAt::kSend, FaultMode::kAnswersInsideSend, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m1 +caller", "m2"}, 0, 3, 3, 3, 0, 0, 0, "m1"},
    {"ReleaseThrowsBefore", FaultAt::kReleaseResponse, FaultMode::kThrowsBefore, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m1", "m2"}, 0, 3, 2, 2, 1, 0, 1, ""},
    {"ReleaseThrowsAfter", FaultAt::kReleaseResponse, FaultMode::kThrowsAfter, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m1", "m2"}, 0, 3, 3, 3, 0, 0, 1, ""},
    {"NullAnswer", FaultAt::kDelivery, FaultMode::kNullAnswer, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m1 null", "m2"}, 0, 2, 2, 2, 0, 1, 0, "m1"},
    {"AnswersTwice", FaultAt::kDelivery, FaultMode::kAnswersTwice, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m1", "m1", "m2"}, 0, 4, 4, 4, 0, 0, 0, "m1"},
    {"NeverAnswers", FaultAt::kDelivery, FaultMode::kNeverAnswers, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m2"}, 1, 2, 2, 2, 0, 0, 0, "m1"},
    {"AnswersAfterUninit", FaultAt::kDelivery, FaultMode::kAnswersAfterUninit, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m2"}, 1, 2, 2, 2, 0, 0, 0, "m1"},
    {"AnswersAgainLater", FaultAt::kDelivery, FaultMode::kAnswersAgainLater, "ok", "0",
     {"m0", "m1", "m2"}, {"m0", "m1", "m2"}, 1, 3, 3, 3, 0, 0, 0, "m1"},
};
// clang-format on

class AgentFaultHooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(AgentFaultHooks, Fault_StrikesTheChosenCallOnceAndDoesWhatItSays) {
  const HookCase& c = GetParam();
  Agent agent("zelhost", "a", "b", "c");
  Probe probe;
  probe.agent = &agent;
  int strikes = 0;
  std::thread::id struck_on;
  agent.testing_on_strike([&] {
    ++strikes;
    struck_on = std::this_thread::get_id();
  });
  // The second call of its kind: calls of other kinds do not count.
  agent.testing_inject({c.at, c.mode, 1});
  std::string create = "ok";
  std::string send = "-";
  for (int i = 0; i < 3; ++i) {
    const std::string method = "m" + std::to_string(i);
    probe.tags.push_back(std::make_unique<Probe::Tag>(Probe::Tag{&probe, method}));
    std::unique_ptr<zel::CloudRequest> request;
    std::string created = "ok";
    try {
      request = agent.create_request();
      created = request ? "ok" : "null";
    } catch (const std::bad_alloc&) {
      created = "throws";
    }
    std::string sent = "-";
    if (request) {
      try {
        sent = std::to_string(request->set_service("svc").set_method(method).prepare().send(
            &Probe::callback, probe.tags.back().get()));
      } catch (const std::bad_alloc&) {
        sent = "throws";
      }
    }
    if (i == 1) {
      create = created;
      send = sent;
    } else {
      EXPECT_EQ(created, "ok") << method;
      EXPECT_EQ(sent, "0") << method;
    }
    // One at a time, so that each release and delivery is the i-th of its kind.
    ASSERT_TRUE(agent.wait_idle(kDeadline));
  }
  EXPECT_EQ(create, c.create);
  EXPECT_EQ(send, c.send);
  std::vector<std::string> methods;
  for (const auto& r : agent.requests()) {
    methods.push_back(r.method);
  }
  EXPECT_EQ(methods, c.requests);
  EXPECT_EQ(probe.calls(), c.callbacks);
  EXPECT_TRUE(agent.testing_fault_struck());
  EXPECT_EQ(strikes, 1);
  const auto struck = agent.testing_struck();
  EXPECT_TRUE(struck.struck);
  // A release strikes after its own request went out; anything else before.
  EXPECT_EQ(struck.requests_before, c.at == FaultAt::kReleaseResponse ? 2u : 1u)
      << "struck the wrong call";
  EXPECT_EQ(struck.method, c.struck_method);
  if (*c.struck_method != '\0') {
    EXPECT_EQ(struck.service, "svc");
  }
  // Where the plug-in's call is struck, on_strike runs on its thread.
  if (c.at != FaultAt::kDelivery && c.at != FaultAt::kReleaseResponse) {
    EXPECT_EQ(struck_on, std::this_thread::get_id());
  }
  EXPECT_EQ(agent.testing_kept(), c.kept);
  const auto counts = agent.response_counts();
  EXPECT_EQ(counts.made, c.made);
  EXPECT_EQ(counts.released, c.released);
  EXPECT_EQ(counts.destroyed, c.destroyed);
  EXPECT_EQ(counts.abandoned, c.abandoned);
  EXPECT_EQ(counts.null_released, c.null_released);
  EXPECT_EQ(agent.testing_escaped(), c.escaped);
  if (c.kept > 0) {
    // Kept answers go when told, on the agent's thread, once.
    agent.testing_deliver_kept();
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    EXPECT_EQ(agent.testing_kept(), 0u);
    auto after = c.callbacks;
    after.push_back("m1");
    EXPECT_EQ(probe.calls(), after);
    EXPECT_EQ(agent.response_counts().destroyed, c.destroyed + 1);
  }
  // Struck once: the same call again is left alone.
  Answers answers;
  ASSERT_EQ(::send(agent, "svc", "again", answers), 0);
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(strikes, 1);
}

INSTANTIATE_TEST_SUITE_P(Hooks, AgentFaultHooks, ::testing::ValuesIn(kHookCases),
                         [](const ::testing::TestParamInfo<HookCase>& c) {
                           return std::string(c.param.name);
                         });

// A kept answer is answered by set_flush and dropped by drop_pending, without
// a callback; testing_clear_fault disarms a fault that has not struck.
TEST(Agent, Fault_KeptAnswersFlushOrDropAndAClearedFaultNeverStrikes) {
  Agent agent("zelhost", "a", "b", "c");
  Probe probe;
  probe.agent = &agent;
  probe.tags.push_back(std::make_unique<Probe::Tag>(Probe::Tag{&probe, "m"}));
  void* tag = probe.tags.back().get();
  auto send_one = [&] {
    return agent.create_request()->set_service("s").set_method("m").send(&Probe::callback, tag);
  };
  agent.testing_inject({FaultAt::kDelivery, FaultMode::kNeverAnswers, 0});
  ASSERT_EQ(send_one(), 0);
  ASSERT_EQ(agent.testing_kept(), 1u);
  agent.set_flush(true, 7, "flushed");
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  agent.set_flush(false);
  EXPECT_EQ(probe.calls(), (std::vector<std::string>{"m"}));
  ASSERT_FALSE(agent.answers().empty());
  EXPECT_TRUE(agent.answers().back().flushed);

  agent.testing_inject({FaultAt::kDelivery, FaultMode::kAnswersAfterUninit, 0});
  ASSERT_EQ(send_one(), 0);
  ASSERT_EQ(agent.testing_kept(), 1u);
  agent.drop_pending();
  EXPECT_EQ(agent.testing_kept(), 0u);
  agent.testing_deliver_kept();
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(probe.calls().size(), 1u) << "a dropped answer called back";

  agent.testing_inject({FaultAt::kSend, FaultMode::kFails, 0});
  agent.testing_clear_fault();
  EXPECT_EQ(send_one(), 0);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_FALSE(agent.testing_fault_struck());
  EXPECT_EQ(probe.calls().size(), 2u);
}

// Kept answers carry the tag the keep tagger gave their callback at send:
// a host gives those of one tag and the others stay kept.
void other_callback(zel::zelnc::Response* response, void* user) { Probe::callback(response, user); }

TEST(Agent, Fault_KeptAnswersAreGivenByTheTagOfTheirCallback) {
  Agent agent("zelhost", "a", "b", "c");
  Probe probe;
  probe.agent = &agent;
  agent.testing_set_keep_tagger(
      [](zel::zelnc::Callback cb) -> std::uintptr_t { return cb == &Probe::callback ? 1 : 2; });
  for (const char* method : {"m1", "m2"}) {
    probe.tags.push_back(std::make_unique<Probe::Tag>(Probe::Tag{&probe, method}));
    agent.testing_inject({FaultAt::kDelivery, FaultMode::kAnswersAfterUninit, 0});
    ASSERT_EQ(agent.create_request()->set_service("s").set_method(method).send(
                  std::string(method) == "m1" ? &Probe::callback : &other_callback,
                  probe.tags.back().get()),
              0);
  }
  ASSERT_EQ(agent.testing_kept(), 2u);
  EXPECT_EQ(agent.testing_deliver_kept([](std::uintptr_t tag) { return tag == 2; }).size(), 1u);
  ASSERT_TRUE(agent.wait_idle(kDeadline, [&] { return probe.calls().size() == 1; }));
  EXPECT_EQ(probe.calls(), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(agent.testing_kept(), 1u);
  agent.testing_deliver_kept();
  ASSERT_TRUE(agent.wait_idle(kDeadline, [&] { return probe.calls().size() == 2; }));
  EXPECT_EQ(probe.calls(), (std::vector<std::string>{"m2", "m1"}));
}

// An exception that leaves a command event's callback is counted, once
// counting is on, and the next event is still delivered.
void throwing_event(json_t* /*event*/) { throw std::runtime_error("event"); }

TEST_F(AgentEvents, Agent_CountsAnExceptionThatEscapesAnEventCallback) {
  Agent agent("zelhost", "a", "b", "c");
  agent.testing_catch_escapes();
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &throwing_event, &direct), 0);
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &record_event, &tasks), 0);
  for (const char* name : {"reboot", "reset_wifi"}) {
    json_t* e = make_event(name);
    ASSERT_TRUE(agent.deliver(e));
    json_decref(e);
  }
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(agent.testing_escaped(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"reset_wifi"}));
}

// The agent's own send hook runs on the caller's thread before send returns,
// for a request it took, and not for one it refused.
TEST(Agent, Agent_SendHookRunsOnTheCallersThreadBeforeSendReturns) {
  Agent agent("zelhost", "a", "b", "c");
  std::vector<std::string> seen;
  bool on_caller = true;
  const auto caller = std::this_thread::get_id();
  agent.set_on_send([&](const zel::sim::RequestRecord& r) {
    on_caller = on_caller && std::this_thread::get_id() == caller;
    seen.push_back(std::to_string(r.seq) + " " + r.method);
  });
  Rule refused = rule("", "x", 0, 1);
  refused.refuse_send = true;
  agent.add_rule(refused);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "x", answers), -1);
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1 m"}));  // before any wait
  EXPECT_TRUE(on_caller);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
}

}  // namespace
