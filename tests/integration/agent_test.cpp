// Guards the PC cloud agent that zelhost and the plug-in's unit tests use as
// the host: which rule answers a request, what the callback receives and on
// which terms, manual answers, event delivery only to registered names, and
// that nothing reaches a callback after drop_pending, clear_registrations or
// the agent's end.
#include "zelagent/agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zel::sim::Agent;
using zel::sim::Rule;

constexpr auto kDeadline = std::chrono::seconds(10);

// Collects the answers a callback receives.
struct Answers {
  struct Got {
    std::uint32_t status;
    std::string text;
    bool json_empty;
    bool on_caller_thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  std::thread::id caller = std::this_thread::get_id();

  static void callback(zel::zelnc::Response* response, void* user) {
    auto* self = static_cast<Answers*>(user);
    Got got{response->status, std::string(response->text.data(), response->text.size()),
            !response->json, std::this_thread::get_id() == self->caller};
    delete response;  // the callback owns it
    // Notified under the lock: once the waiter sees the answer, this callback
    // no longer touches self, which the test may then destroy.
    std::lock_guard<std::mutex> lock(self->mu);
    self->got.push_back(std::move(got));
    self->cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return got.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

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
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].status, 0u);
  EXPECT_EQ(answers.got[0].text, "ok");
  EXPECT_TRUE(answers.got[0].json_empty);
  EXPECT_FALSE(answers.got[0].on_caller_thread);
}

// Each response is counted as made, handed back and destroyed, whichever way
// its callback disposes of it; one kept by the callback shows as not destroyed.
TEST(Agent, Agent_CountsEachResponseMadeReleasedAndDestroyed) {
  Agent agent("zelhost", "a", "b", "c");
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
  ASSERT_EQ(keep.kept.size(), 1u);
  delete keep.kept[0];
  EXPECT_EQ(agent.response_counts().destroyed, 3u);
}

struct RuleCase {
  const char* name;
  std::vector<Rule> rules;
  // (service, method) of each request and the status expected for it.
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> requests;
};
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

Rule rule(std::string service, std::string method, std::uint32_t status, int count = -1) {
  Rule r;
  r.service = std::move(service);
  r.method = std::move(method);
  r.status = status;
  r.count = count;
  return r;
}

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
  const auto given = agent.answers();
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[1].seq, records[1].seq);
}

// Answers come all the same; only the logs stay empty, and fill again once on.
TEST(Agent, Agent_AnswersWithoutLoggingWhileRecordsAreOff) {
  Agent agent("zelhost", "a", "b", "c");
  agent.set_keep_records(false);
  Answers answers;
  ASSERT_EQ(send(agent, "svc", "m", answers), 0);
  ASSERT_TRUE(answers.wait_for(1));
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
  auto request = agent.create_request();
  request->set_service("s").set_method("m");
  EXPECT_EQ(request->send(&Answers::callback, &answers), 0);
  EXPECT_EQ(request->send(&Answers::callback, &answers), -1);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(Agent, Agent_AnswersByDeadlineNotByArrival) {
  Agent agent("zelhost", "a", "b", "c");
  Rule slow = rule("s", "slow", 1);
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
  agent.set_latency_scale(1e-6);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  EXPECT_TRUE(answers.wait_for(1));
}

TEST(Agent, Agent_HoldsAnswersInManualModeUntilAnswerNext) {
  Agent agent("zelhost", "a", "b", "c");
  agent.add_rule(rule("s", "m", 9));
  agent.set_manual(true);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  ASSERT_EQ(send(agent, "s", "m", answers), 0);
  EXPECT_EQ(agent.held(), 2u);
  EXPECT_FALSE(agent.wait_idle(milliseconds(50)));  // held answers are pending work
  EXPECT_EQ(answers.size(), 0u);

  EXPECT_TRUE(agent.answer_next(4, "busy"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].status, 4u);
  EXPECT_EQ(answers.got[0].text, "busy");
  EXPECT_TRUE(agent.answer_next());  // the rule's answer
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.got[1].status, 9u);
  EXPECT_FALSE(agent.answer_next());
  EXPECT_TRUE(agent.wait_idle(kDeadline));
}

TEST(Agent, Agent_DropPendingCallsNothingAfterwards) {
  Answers answers;
  {
    Agent agent("zelhost", "a", "b", "c");
    Rule slow = rule("", "", 0);
    slow.latency_ms = 100;
    agent.add_rule(slow);
    ASSERT_EQ(send(agent, "s", "m", answers), 0);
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
  slow.latency_ms = 600000;
  agent.add_rule(slow);
  Rule refused = rule("s", "refused", 0, 1);
  refused.refuse_send = true;
  agent.add_rule(refused);
  Answers answers;
  ASSERT_EQ(send(agent, "s", "pending", answers), 0);
  agent.set_manual(true);
  ASSERT_EQ(send(agent, "s", "held", answers), 0);

  agent.set_flush(true, 7, "unloading");
  ASSERT_TRUE(answers.wait_for(2));
  ASSERT_EQ(send(agent, "s", "refused", answers), 0);  // no rule while flushing
  ASSERT_TRUE(answers.wait_for(3));
  for (const auto& got : answers.got) {
    EXPECT_EQ(got.status, 7u);
    EXPECT_EQ(got.text, "unloading");
  }
  const auto given = agent.answers();
  ASSERT_EQ(given.size(), 3u);
  EXPECT_TRUE(given[0].flushed && given[1].flushed && given[2].flushed);

  agent.set_flush(false);
  agent.set_manual(false);
  EXPECT_EQ(send(agent, "s", "refused", answers), -1);  // the rule kept its use
}

TEST(Agent, Agent_DestroyedWithPendingAnswersCallsNothing) {
  Answers answers;
  {
    Agent agent("zelhost", "a", "b", "c");
    Rule slow = rule("", "", 0);
    slow.latency_ms = 600000;
    agent.add_rule(slow);
    ASSERT_EQ(send(agent, "s", "m", answers), 0);
  }
  EXPECT_EQ(answers.size(), 0u);
}

// Event delivery: a registration's callback records the command names.
std::mutex g_events_mu;
std::vector<std::string> g_events;
void record_event(json_t* event) {
  json_t* params = json_object_get(json_object_get(event, "app_fields"), "event_params");
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_events.push_back(json_string_value(json_object_get(params, "command")));
}

json_t* make_event(const char* command) {
  return json_pack("{s:{s:{s:s, s:s}}}", "app_fields", "event_params", "command", command,
                   "command_id", "id");
}

class AgentEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_events_mu);
    g_events.clear();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(g_events_mu);
    return g_events;
  }
  const char* route[3] = {"a", "c", "b"};
  const char* event[2] = {"zelhost.update", "b"};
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
  EXPECT_EQ(regs[1].commands, &tasks);

  for (const char* name : {"reboot", "format_disk", "reset_wifi"}) {
    json_t* e = make_event(name);
    EXPECT_EQ(agent.deliver(e), std::string(name) != "format_disk") << name;
    json_decref(e);  // deliver borrowed it
  }
  json_t* no_command = json_pack("{s:{s:{}}}", "app_fields", "event_params");
  EXPECT_FALSE(agent.deliver(no_command));
  json_decref(no_command);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_EQ(events(), (std::vector<std::string>{"reboot", "reset_wifi"}));
}

TEST_F(AgentEvents, Agent_FailsRegistrationsAsToldThenRegisters) {
  Agent agent("zelhost", "a", "b", "c");
  agent.fail_register(2);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), -1);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), -1);
  EXPECT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), 0);
  EXPECT_EQ(agent.registrations().size(), 1u);
}

TEST_F(AgentEvents, Agent_ClearRegistrationsDropsQueuedEvents) {
  Agent agent("zelhost", "a", "b", "c");
  ASSERT_EQ(agent.connect_register(route, event, nullptr, &record_event, &direct), 0);
  agent.clear_registrations();
  json_t* e = make_event("reboot");
  EXPECT_FALSE(agent.deliver(e));
  json_decref(e);
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  EXPECT_TRUE(events().empty());
}

TEST(Agent, Agent_ObserversSeeRequestBeforeItsAnswer) {
  Agent agent("zelhost", "a", "b", "c");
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

}  // namespace
