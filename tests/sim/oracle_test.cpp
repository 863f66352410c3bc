// Guards the simulation's oracle: each check fails on the events of a fault
// and passes on the same events where a documented cause or the host's own
// timing explains them. Events are written by hand, as a host logs them.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "sim_oracle.h"
#include "temp_dir.h"

namespace {

using zch_sim::JsonPtr;
using zch_sim::make;
using zch_sim::Oracle;
using zch_sim::StartResult;

struct Start {
  std::vector<std::string> events;  // one JSON object each, with "e" and "t"
  bool killed = false;
  bool final = false;
};

// The oracle's problems for a life of these starts, each ended as given.
std::vector<std::string> check(const std::vector<Start>& starts) {
  JsonPtr life = make(json_pack("{s:[]}", "starts"));
  std::vector<StartResult> results;
  for (const Start& s : starts) {
    json_array_append_new(json_object_get(life.get(), "starts"),
                          json_pack("{s:b,s:[],s:[]}", "final", s.final, "pre", "steps"));
    StartResult r;
    r.killed = s.killed;
    r.status = s.killed ? SIGKILL : 0;  // WIFSIGNALED for SIGKILL, WIFEXITED(0) otherwise
    for (const std::string& text : s.events) {
      json_error_t error{};
      json_t* e = json_loads(text.c_str(), 0, &error);
      EXPECT_NE(e, nullptr) << text << ": " << error.text;
      r.events.push_back(make(e));
    }
    results.push_back(std::move(r));
  }
  zel_test::TempDir dir;
  Oracle oracle(life.get());
  return oracle.check(results, dir.path() + "/store.db");
}

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += p + "\n";
  return out;
}

std::string deliver_step(double t, const std::string& cmd, const std::string& id) {
  return R"({"e":"step","op":"deliver","cmd":")" + cmd + R"(","id":")" + id + R"(","t":)" +
         std::to_string(t) + "}";
}
std::string delivered(double t, const std::string& cmd, const std::string& id) {
  return R"({"e":"delivered","cmd":")" + cmd + R"(","id":")" + id + R"(","taken":true,"t":)" +
         std::to_string(t) + "}";
}
std::string complete(double t, const std::string& id, int seq = 1) {
  return R"({"e":"req","agent":0,"seq":)" + std::to_string(seq) +
         R"(,"service":"s","method":"complete","body":"{\"command_id\": \")" + id +
         R"(\", \"command_status\": \"done\"}","sent":)" + std::to_string(t) + R"(,"t":)" +
         std::to_string(t) + "}";
}
std::string end(double t) {
  return R"({"e":"end","runners_done":true,"t":)" + std::to_string(t) + "}";
}

// A ledger answer goes out inside the delivery: the agent's thread may log
// the request before the host logs the delivery it answers.
TEST(SimOracleTest, FinalDelivery_IsAnsweredByAReportInEitherOrderOfTheTwoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"report after the delivery line",
       {deliver_step(1, "reboot", "d1"), delivered(2, "reboot", "d1"), complete(3, "d1")},
       false},
      {"report before the delivery line",
       {deliver_step(1, "reboot", "d1"), complete(2, "d1"), delivered(3, "reboot", "d1")},
       false},
      {"no report", {deliver_step(1, "reboot", "d1"), delivered(2, "reboot", "d1")}, true},
      {"a report from before the delivery",
       {complete(0.5, "d1"), deliver_step(1, "reboot", "d1"), delivered(2, "reboot", "d1")},
       true},
  };
  for (const Case& c : cases) {
    Start final;
    final.final = true;
    final.events = c.events;
    final.events.push_back(end(10));
    const std::string problems = joined(check({final}));
    EXPECT_EQ(problems.find("delivery of d1 never answered") != std::string::npos, c.fails)
        << c.name << ":\n"
        << problems;
  }
}

// A kill between a task record's first writes leaves it unreadable, which
// the next start drops with its line: sound after a cut, a fault otherwise.
TEST(SimOracleTest, UnreadableRecord_IsAFaultUnlessTheStartThatWroteItWasCut) {
  const std::string drop =
      R"({"e":"log","level":0,"text":"x [zelcommandhandlers.cpp] Dropping unreadable task record task_1","t":5})";
  for (const bool killed : {true, false}) {
    Start first;
    first.killed = killed;
    first.events = {deliver_step(1, "task_1", "task_1"), delivered(2, "task_1", "task_1")};
    if (!killed) first.events.push_back(end(3));
    Start second;
    second.events = {drop, end(6)};
    const std::string problems = joined(check({first, second}));
    EXPECT_EQ(problems.find("a record the plug-in wrote is not readable") != std::string::npos,
              !killed)
        << "killed " << killed << ":\n"
        << problems;
  }
  // Cut in an earlier start, then written again by a start that ended: not the cut's.
  Start cut;
  cut.killed = true;
  cut.events = {deliver_step(1, "task_1", "task_1"), delivered(2, "task_1", "task_1")};
  Start rewrote;
  rewrote.events = {deliver_step(1, "task_1", "task_1"), delivered(2, "task_1", "task_1"), end(3)};
  Start dropped;
  dropped.events = {drop, end(6)};
  EXPECT_NE(joined(check({cut, rewrote, dropped})).find("is not readable"), std::string::npos);
}

// A back-off of 2 s (2 ms real) then the next timer: its real length may
// exceed the delay by the step's own bound, and by the time the arming thread
// waited for a processor meanwhile, never by more.
TEST(SimOracleTest, Backoff_MayRunLateByTheHostsOwnWaitAndNoMore) {
  auto timer = [](double t, int s, int tid, double wait_ms) {
    return R"({"e":"timer","fd":7,"s":)" + std::to_string(s) + R"(,"tid":)" + std::to_string(tid) +
           R"(,"wait_ms":)" + std::to_string(wait_ms) + R"(,"t":)" + std::to_string(t) + "}";
  };
  struct Case {
    const char* name;
    double next_t;
    int next_tid;
    double next_wait;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"on time", 12.5, 1, 10, false},
      {"early", 10.5, 1, 10, true},
      {"late, the host not", 150, 1, 10, true},
      {"late by the host's wait", 150, 1, 110, false},
      {"late by more than the host's wait", 150, 1, 50, true},
      {"late, the wait of another thread", 150, 2, 500, true},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = {timer(10, 2, 1, 10), timer(c.next_t, 300, c.next_tid, c.next_wait), end(200)};
    const std::string problems = joined(check({s}));
    EXPECT_EQ(problems.find("a back-off of 2 s lasted") != std::string::npos, c.fails)
        << c.name << ":\n"
        << problems;
  }
}

}  // namespace
