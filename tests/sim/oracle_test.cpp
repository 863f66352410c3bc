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
  std::string err;  // the host's stderr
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
    r.err = s.err;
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
// The answer to request seq of agent 0.
std::string answer(double t, int seq = 1) {
  return R"({"e":"ans","agent":0,"seq":)" + std::to_string(seq) +
         R"(,"method":"complete","status":0,"flushed":false,"t":)" + std::to_string(t) + "}";
}
std::string call(double t, const std::string& fn, const std::string& id) {
  return R"({"e":"call","fn":")" + fn + R"(","id":")" + id + R"(","arg":"","t":)" +
         std::to_string(t) + "}";
}
std::string log0(double t, const std::string& text) {
  return R"({"e":"log","level":0,"text":"x [zelcommandhandlers.cpp] )" + text + R"(","t":)" +
         std::to_string(t) + "}";
}
std::string step(double t, const std::string& fields) {
  return R"({"e":"step",)" + fields + R"(,"t":)" + std::to_string(t) + "}";
}
std::string runners(double t, int completions) {
  return R"({"e":"runners","completions":)" + std::to_string(completions) + R"(,"t":)" +
         std::to_string(t) + "}";
}
bool has(const std::vector<std::string>& problems, const std::string& text) {
  return joined(problems).find(text) != std::string::npos;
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
      // The id still ran: the first delivery's report answers both.
      {"the first delivery's report, answered after this one came",
       {deliver_step(0.2, "reboot", "d1"), complete(0.5, "d1"), deliver_step(1, "reboot", "d1"),
        delivered(2, "reboot", "d1"), answer(3)},
       false},
      {"the first delivery's report, answered before this one came",
       {deliver_step(0.2, "reboot", "d1"), complete(0.5, "d1"), answer(0.8),
        deliver_step(1, "reboot", "d1"), delivered(2, "reboot", "d1")},
       true},
      // Its answer logged before this delivery came, but its callback (which
      // lets the id go, then calls done) ran after: still running.
      {"the first delivery's report, its done after this one came",
       {deliver_step(0.2, "reboot", "d1"), complete(0.5, "d1"), answer(0.8),
        deliver_step(1, "reboot", "d1"), delivered(2, "reboot", "d1"), call(2.5, "done", "d1")},
       false},
      // A task's delivery after its "complete" started is the ledger's to answer.
      {"a task's first report, answered after this one came",
       {deliver_step(0.2, "task_1", "d1"), complete(0.5, "d1"), deliver_step(1, "task_1", "d1"),
        delivered(2, "task_1", "d1"), answer(3)},
       true},
      // Refused because its name runs another id: not answered, as documented.
      {"refused while its name runs another id",
       {deliver_step(1, "task_1", "d1"), delivered(2, "task_1", "d1"),
        log0(2.5, "[run_task()]: Command task_1 d1 refused: task task_1 is running command r9")},
       false},
      {"refused while its name runs this id",
       {deliver_step(1, "task_1", "d1"), delivered(2, "task_1", "d1"),
        log0(2.5, "[run_task()]: Command task_1 d1 refused: task task_1 is running command d1")},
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
  // Late past the step's bound, which a sanitizer's build widens.
  const double late_t = zch_sim::kSanitized ? 400 : 150;
  const double host_wait = zch_sim::kSanitized ? 310 : 110;
  const std::vector<Case> cases = {
      {"on time", 12.5, 1, 10, false},
      {"early", 10.5, 1, 10, true},
      {"late, the host not", late_t, 1, 10, true},
      {"late by the host's wait", late_t, 1, host_wait, false},
      {"late by more than the host's wait", late_t, 1, 50, true},
      {"late, the wait of another thread", late_t, 2, host_wait + 400, true},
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

// A direct run handed an end gets its done before its start ends on its
// own; only a report that could not be sent, a runner that never ends, or a
// start cut short excuse it.
TEST(SimOracleTest, DoneIsRequired_UnlessAReportWasNotSentTheRunnerNeverEndsOrTheStartWasCut) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool killed;
    bool fails;
  };
  const std::string run = call(2, "run_reboot_command", "d1");
  const std::vector<Case> cases = {
      {"done", {run, call(3, "done", "d1")}, false, false},
      {"no done", {run}, false, true},
      {"no done, a report not sent",
       {run, log0(3, "Failed to send command response")},
       false,
       false},
      {"no done, a report that threw (it waits for its deadline)",
       {run, log0(3, "Failed to send command response: bad_alloc")},
       false,
       true},
      {"no done, the runner never ends",
       {step(1, R"("op":"runner_end","end":"never")"), run},
       false,
       false},
      {"runner never, then back to ending, the run before that is in force",
       {step(1, R"("op":"runner_end","end":"never")"), runners(1.1, 0),
        step(1.5, R"("op":"clear_faults")"), run},
       false,
       false},
      {"runner never, then back to ending, the run after",
       {step(1, R"("op":"runner_end","end":"never")"), runners(1.1, 0),
        step(1.5, R"("op":"clear_faults")"), runners(1.6, 1), run},
       false,
       true},
      {"no done, killed", {run}, true, false},
  };
  for (const Case& c : cases) {
    Start s;
    s.killed = c.killed;
    s.events = c.events;
    if (!c.killed) s.events.push_back(end(10));
    EXPECT_EQ(has(check({s}), "done never called"), c.fails) << c.name << ":\n"
                                                             << joined(check({s}));
  }
}

// A run that never finished allows a second run of its id only for a cause;
// a command that ends the process is written ahead, and a start that ended
// under it is no cause: only a write fault where it began is.
TEST(SimOracleTest, SecondRun_AfterOneThatNeverFinishedNeedsACause) {
  struct Case {
    const char* name;
    const char* fn;
    bool killed;
    bool never_ends;
    bool write_fault;
    bool fails;
    const char* then = nullptr;  // the second run's, when its id comes under another name
  };
  const char* const kDisband = "run_tunnel_disband_command";
  const char* const kReboot = "run_reboot_command";
  const char* const kRestart = "run_restart_services_command";
  const std::vector<Case> cases = {
      {"its start ended", kDisband, false, false, false, true},
      {"its start was killed", kDisband, true, false, false, false},
      {"its runner never ended", kDisband, false, true, false, false},
      {"a reboot whose start ended", kReboot, false, false, false, true},
      {"a reboot whose start was killed", kReboot, true, false, false, true},
      {"a restart whose start was killed", kRestart, true, false, false, true},
      {"a reboot whose runner never ended", kReboot, false, true, false, true},
      {"a reboot killed where a write failed", kReboot, true, false, true, false},
      // The earlier run's kind decides: this one was not written ahead.
      {"a disband killed, then its id as a reboot", kDisband, true, false, false, false, kReboot},
      {"a reboot killed, then its id as a disband", kReboot, true, false, false, true, kDisband},
  };
  for (const Case& c : cases) {
    Start first;
    first.killed = c.killed;
    if (c.never_ends) first.events.push_back(step(1, R"("op":"runner_end","end":"never")"));
    if (c.write_fault) {
      first.events.push_back(step(1, R"("op":"store_fault","kind":"fail_write_at","index":0)"));
    }
    first.events.push_back(call(2, c.fn, "d1"));
    if (!c.killed) first.events.push_back(end(10));
    Start second;
    second.events = {call(2, c.then != nullptr ? c.then : c.fn, "d1"), call(3, "done", "d1"),
                     end(10)};
    const auto problems = check({first, second});
    EXPECT_EQ(has(problems, "command d1 ran again"), c.fails) << c.name << ":\n"
                                                              << joined(problems);
  }
}

// Every "complete" of a reboot's id answers one of its deliveries.
TEST(SimOracleTest, Reboot_TheCloudHearsOfItOncePerDelivery) {
  Start first;
  first.killed = true;
  first.events = {deliver_step(1, "reboot", "d1"), call(2, "run_reboot_command", "d1")};
  Start second;
  second.events = {complete(1, "d1"), end(10)};
  EXPECT_FALSE(has(check({first, second}), "heard of d1"));
  second.events.insert(second.events.begin(), complete(1, "d1"));
  EXPECT_TRUE(has(check({first, second}), "the cloud heard of d1 2 times for 1 deliveries"));
}

// The last start has no fault: each delivery is answered there, even of an
// id an earlier start finished.
TEST(SimOracleTest, FinalDelivery_OfAnIdFinishedEarlier_IsStillAnsweredInTheFinalStart) {
  Start first;
  first.events = {call(2, "run_reboot_command", "d1"), complete(3, "d1"), call(4, "done", "d1"),
                  end(10)};
  Start final;
  final.final = true;
  final.events = {deliver_step(1, "reboot", "d1"), delivered(2, "reboot", "d1"), end(10)};
  EXPECT_TRUE(has(check({first, final}), "delivery of d1 never answered"));
  final.events.insert(final.events.begin() + 2, complete(3, "d1"));
  EXPECT_FALSE(has(check({first, final}), "never answered"));
}

// A stand-in's misuse line counts wherever it came, also after the last step.
TEST(SimOracleTest, Misuse_SaidOnStderrOrInALogLineFails) {
  Start quiet;
  quiet.events = {end(10)};
  EXPECT_FALSE(has(check({quiet}), "misuse"));
  Start on_stderr = quiet;
  on_stderr.err = "agent stand-in: misuse: release_response(nullptr)\n";
  EXPECT_TRUE(has(check({on_stderr}), "the stand-ins said misuse 1 times"));
  Start in_log = quiet;
  in_log.events.insert(
      in_log.events.begin(),
      log0(3, "[commands.cpp:1][call()]: misuse: done of command d1 called again"));
  EXPECT_TRUE(has(check({in_log}), "the stand-ins said misuse 1 times"));
}

// Back-offs on one task's timer: 2 or 4 s to begin a state, never shrinking
// within it; one that ran out with nothing after it on its timer is a wedge.
TEST(SimOracleTest, Backoffs_BeginAtTwoOrFourNeverShrinkWithinAStateAndNeverWedge) {
  auto timer = [](double t, int s) {
    return R"({"e":"timer","fd":9,"s":)" + std::to_string(s) + R"(,"tid":1,"wait_ms":0,"t":)" +
           std::to_string(t) + "}";
  };
  struct Case {
    const char* name;
    std::vector<int> delays;  // back-offs in a row, each followed by its retry's 300 s deadline
    bool fails;
  };
  const std::vector<Case> cases = {
      {"doubling", {2, 4, 8, 16, 32, 64, 64}, false},
      {"begun at 4, then a new state", {4, 8, 2, 4}, false},
      {"begun at 64", {64}, true},
      {"shrinking within a state", {2, 4, 8, 16, 8}, true},
      {"an odd delay", {2, 3}, true},
  };
  for (const Case& c : cases) {
    Start s;
    double t = 10;
    for (const int d : c.delays) {
      s.events.push_back(timer(t, d));
      t += d + 1;  // its retry, 1 ms after the back-off ran out
      s.events.push_back(timer(t, 300));
      t += 1;
    }
    s.events.push_back(end(t + 10));
    const auto problems = check({s});
    EXPECT_EQ(has(problems, "a back-off of") || has(problems, "a timer armed for"), c.fails)
        << c.name << ":\n"
        << joined(problems);
  }
  // A wedge is judged past an allowance that a sanitizer's build widens.
  for (const double gap : {20.0, zch_sim::kSanitized ? 5000.0 : 2000.0}) {
    Start s;
    s.events = {timer(10, 2), R"({"e":"uninit","t":)" + std::to_string(10 + gap) + "}", end(3000)};
    EXPECT_EQ(has(check({s}), "a wedge"), gap > 1000) << "uninit " << gap << " ms after";
  }
}

// On a timer known to be a task's, each state's back-offs are 2 or 4 s
// first, then at least twice the last (to 64 s): every back-off 2 s fails.
TEST(SimOracleTest, Backoffs_InOneStateOfATaskDoubleAndBeginAgainOnlyWhereTheStateEnds) {
  auto timer = [](double t, int s, bool failed = false) {
    return R"({"e":"timer","fd":9,"s":)" + std::to_string(s) + R"(,"tid":1,"wait_ms":0,"failed":)" +
           (failed ? "true" : "false") + R"(,"t":)" + std::to_string(t) + "}";
  };
  const std::string made = R"({"e":"timer_new","fd":9,"tid":5,"t":1})";
  auto write = [](double t, int tid) {
    return R"({"e":"write","task":"task_1","tid":)" + std::to_string(tid) + R"(,"t":)" +
           std::to_string(t) + "}";
  };
  // Each entry: a back-off's delay, 0 for a write of the record (a step's
  // end), -S for a back-off of S s whose arm failed (armed again next).
  struct Case {
    const char* name;
    std::vector<int> steps;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"doubling to the cap", {2, 4, 8, 16, 32, 64, 64}, false},
      {"every back-off 2 s in one state", {2, 2}, true},
      {"2 s again after the state ended", {2, 4, 0, 2, 4}, false},
      {"4 s first, after a refusal asked again at once", {0, 4, 8}, false},
      {"8 s first in a state", {0, 8}, true},
      {"the same after a doubling", {2, 4, 4}, true},
      {"a failed arm and its arm again", {2, -4, 4, 8}, false},
      {"a failed arm armed again with what is left", {2, -4, 3, 8}, false},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = {made, write(2, 5)};
    double t = 10;
    for (const int d : c.steps) {
      if (d == 0) {
        s.events.push_back(write(t, 1));
      } else {
        s.events.push_back(timer(t, d < 0 ? -d : d, d < 0));
        t += (d < 0 ? 0 : d) + 1;  // its retry, 1 ms after the back-off ran out
      }
      t += 1;
    }
    s.events.push_back(end(t + 10));
    const auto problems = check({s});
    EXPECT_EQ(has(problems, "on the timer of task_1"), c.fails) << c.name << ":\n"
                                                                << joined(problems);
  }
  // A timer made again is another task's, whose first back-off is 2 s.
  Start s;
  s.events = {
      made,         write(2, 5),  timer(10, 2), R"({"e":"timer_new","fd":9,"tid":5,"t":13})",
      write(14, 5), timer(15, 2), end(30)};
  EXPECT_FALSE(has(check({s}), "on the timer of")) << joined(check({s}));
}

// A copy that went closes its eventfd, timerfd and epoll descriptors, even
// where an earlier copy stays loaded; one that stays keeps its tasks' own.
TEST(SimOracleTest, Descriptors_AreJudgedPerLoadUnlessTheCopyStays) {
  for (const bool pinned : {false, true}) {
    Start s;
    s.events = {
        R"({"e":"unload","why":"end","pinned":)" + std::string(pinned ? "true" : "false") +
            R"(,"ever_pinned":true,"fds":14,"base_fds":12,"anon_fds":5,"load_anon_fds":4,"t":5})",
        end(10)};
    EXPECT_EQ(has(check({s}), "eventfd, timerfd and epoll descriptors are open"), !pinned)
        << "pinned " << pinned << ":\n"
        << joined(check({s}));
  }
}

// Ids are ids: a direct id is answered at most once per delivery, whatever
// names it came under; a task's id, or a reboot's, has documented causes
// for more and is judged elsewhere.
TEST(SimOracleTest, Completes_OfADirectIdAreAtMostOnePerDeliveryAcrossNames) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> deliveries;  // name, id
    int completes;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"one each", {{"tunnel_disband", "d1"}, {"tunnel_disband", "d1"}}, 2, false},
      {"one delivery answered twice", {{"tunnel_disband", "d1"}}, 2, true},
      {"two names, one id, three answers",
       {{"tunnel_disband", "d1"}, {"investigate_vant", "d1"}},
       3,
       true},
      {"a reboot's own report at init", {{"reboot", "d1"}}, 2, false},
      {"a task's asked again", {{"task_3", "task_3"}}, 2, false},
  };
  for (const Case& c : cases) {
    Start s;
    double t = 1;
    for (const auto& d : c.deliveries) {
      s.events.push_back(deliver_step(t++, d.first, d.second));
    }
    for (int i = 0; i < c.completes; ++i) {
      s.events.push_back(complete(t++, c.deliveries[0].second, i + 1));
    }
    s.events.push_back(end(t + 10));
    EXPECT_EQ(has(check({s}), "one delivery answered twice"), c.fails) << c.name << ":\n"
                                                                       << joined(check({s}));
  }
}

// A load's heap after its unload, less what the agents hold more: a leak of
// 32 KiB per init fails; what the agents keep for unanswered requests, or a
// copy that stays loaded, does not.
TEST(SimOracleTest, Heap_IsJudgedPerLoadLessWhatTheAgentsHold) {
  auto unload = [](int copy, long grown, long held, bool pinned) {
    return R"({"e":"unload","why":"end","pinned":)" + std::string(pinned ? "true" : "false") +
           R"(,"ever_pinned":true,"fds":3,"base_fds":3,"load_fds":3,"copy":)" +
           std::to_string(copy) + R"(,"heap":)" + std::to_string(100000 + grown) +
           R"(,"load_heap":100000,"held":)" + std::to_string(held) +
           R"(,"load_held":0,"check_load_heap":true,"t":5})";
  };
  struct Case {
    const char* name;
    int copy;
    long grown;
    long held;
    bool pinned;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a later load that gave everything back", 1, 2000, 0, false, false},
      {"a later load with 32 KiB leaked", 1, 34000, 0, false, true},
      {"the first load, with what lives as long as the process", 0, 13000, 0, false, false},
      {"the first load with 32 KiB leaked", 0, 45000, 0, false, true},
      {"requests the agent keeps unanswered", 1, 90000, 85000, false, false},
      {"a copy that stayed loaded", 1, 90000, 0, true, false},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = {unload(c.copy, c.grown, c.held, c.pinned), end(10)};
    EXPECT_EQ(has(check({s}), "a load left"), c.fails) << c.name << ":\n" << joined(check({s}));
  }
}

// A task timer whose arm failed is armed again at a tick for what is left
// of its delay: any delay up to the failed one, judged as the same back-off.
TEST(SimOracleTest, Backoff_WhoseArmFailed_MayBeArmedAgainForWhatIsLeft) {
  auto timer = [](double t, int s, bool failed) {
    return R"({"e":"timer","fd":12,"s":)" + std::to_string(s) + R"(,"failed":)" +
           (failed ? "true" : "false") + R"(,"tid":1,"wait_ms":0,"t":)" + std::to_string(t) + "}";
  };
  const struct {
    const char* name;
    std::vector<std::pair<int, bool>> arms;  // delay, failed
    bool fails;
  } cases[] = {
      {"16 s failed, 7 left", {{2, false}, {4, false}, {8, false}, {16, true}, {7, false}}, false},
      {"2 s failed, 1 left", {{2, true}, {1, false}}, false},
      {"the deadline failed, 290 left", {{300, true}, {290, false}}, false},
      {"more than was left", {{4, true}, {7, false}}, true},
      {"1 s with no failed arm", {{2, false}, {1, false}}, true},
  };
  for (const auto& c : cases) {
    Start s;
    double t = 10;
    for (const auto& arm : c.arms) {
      s.events.push_back(timer(t, arm.first, arm.second));
      t += arm.second ? 30 : arm.first + 1;
    }
    s.events.push_back(timer(t, 300, false));
    s.events.push_back(end(t + 10));
    const auto problems = check({s});
    EXPECT_EQ(has(problems, "a back-off of") || has(problems, "a timer armed for"), c.fails)
        << c.name << ":\n"
        << joined(problems);
  }
}

// An early done is judged per completion: an answer given inside send (the
// host logs it as it is given) excuses its own, never another's.
TEST(SimOracleTest, EarlyDone_IsJudgedPerCompletionWhenOneAnswerCameInsideSend) {
  const std::string inline_answer =
      R"({"e":"ans","agent":0,"seq":1,"method":"complete","status":0,"flushed":false,"inline":true,"t":1.1})";
  Start s;
  s.events = {step(0.1, R"("op":"agent_fault","at":"send","mode":"inline")"),
              call(0.5, "run_reboot_command", "d1"),
              complete(1, "d1", 1),
              inline_answer,
              call(1.2, "done", "d1"),
              call(1.5, "run_reboot_command", "d2"),
              complete(2, "d2", 2),
              call(3, "done", "d2"),
              end(10)};
  const auto problems = check({s});
  EXPECT_FALSE(has(problems, "done of d1")) << joined(problems);
  EXPECT_TRUE(has(problems, "done of d2")) << joined(problems);
}

// A task stopped in its run step by the start's end resumes the step from
// its record: its run_task runs again at the next start, by design.
TEST(SimOracleTest, SecondRunTask_AfterACourseStoppedInItsRunStepIsAllowed) {
  const std::string run_task = R"({"e":"call","fn":"run_task","id":"","arg":"task_1","t":2})";
  Start first;
  first.events = {run_task, end(10)};
  Start second;
  second.events = {run_task, complete(3, "task_1"), end(10)};
  EXPECT_FALSE(has(check({first, second}), "ran again")) << joined(check({first, second}));
  // Finished, it is not run again.
  first.events = {run_task, complete(3, "task_1"), end(10)};
  EXPECT_TRUE(has(check({first, second}), "command task_1 ran again"));
}

// A copy let go, kept loaded or not, holds no epoll set: uninit closed it.
TEST(SimOracleTest, EpollSets_AfterAnUnloadAreThoseBeforeTheFirstLoad) {
  struct Case {
    const char* name;
    std::string event;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"as before", R"({"e":"epoll_sets","open":0,"before":0,"pinned":false,"t":5})", false},
      {"pinned, as before", R"({"e":"epoll_sets","open":1,"before":1,"pinned":true,"t":5})", false},
      {"pinned, one more", R"({"e":"epoll_sets","open":1,"before":0,"pinned":true,"t":5})", true},
      {"gone, one more", R"({"e":"epoll_sets","open":2,"before":1,"pinned":false,"t":5})", true},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = {c.event, end(10)};
    EXPECT_EQ(has(check({s}), "epoll sets are open"), c.fails) << c.name;
  }
  // After the host let a copy go without uninit (its misuse), not judged.
  Start misuse;
  misuse.events = {R"({"e":"unload_no_uninit","settled":true,"t":4})", cases[2].event, end(10)};
  EXPECT_FALSE(has(check({misuse}), "epoll sets are open"));
}

// The last start has no fault: a task command refused for want of the task
// side (one handed over inside init and dropped) fails it; in another start
// a failed init explains it.
TEST(SimOracleTest, TaskCommand_IsNeverRefusedForTheTaskSideInTheLastStart) {
  const std::string refused = log0(2, "Task task_3 refused: the task side is not running");
  Start last;
  last.final = true;
  last.events = {refused, end(10)};
  EXPECT_TRUE(has(check({last}), "a task command refused in a start with no fault"));
  Start middle;
  middle.events = {refused, end(10)};
  Start quiet_last;
  quiet_last.final = true;
  quiet_last.events = {end(10)};
  EXPECT_FALSE(has(check({middle, quiet_last}), "a task command refused"));
}

// A direct id runs until its callback took the answer and called done: a
// redelivery after the agent logged the answer but before done is answered
// by the first delivery's "complete"; one after done is not.
TEST(SimOracleTest, FinalRedelivery_WhileTheAnswerIsBeingTaken_IsAnsweredByTheFirstComplete) {
  const std::string ans =
      R"({"e":"ans","agent":0,"seq":1,"method":"complete","status":0,"flushed":false,"t":2.5})";
  for (const double done_at : {4.0, 2.7}) {
    Start last;
    last.final = true;
    last.events = {deliver_step(1, "reboot", "d1"),
                   delivered(1.1, "reboot", "d1"),
                   call(1.5, "run_reboot_command", "d1"),
                   complete(2, "d1"),
                   ans,
                   call(done_at, "done", "d1"),
                   deliver_step(3, "tunnel_disband", "d1"),
                   delivered(3.1, "tunnel_disband", "d1"),
                   end(10)};
    EXPECT_EQ(has(check({last}), "delivery of d1 never answered"), done_at < 3)
        << "done at " << done_at << ":\n"
        << joined(check({last}));
  }
}

// A task's summary is what its record keeps: an object with a status,
// within 32 levels. A setter's odd result is its failure, sent as such.
TEST(SimOracleTest, Summary_IsAnObjectWithAStatusWithinThirtyTwoLevels) {
  auto summary = [](const std::string& json) {
    JsonPtr body =
        make(json_pack("{s:o,s:s}", "summary", json_loads(json.c_str(), JSON_DECODE_ANY, nullptr),
                       "task_name", "task_1"));
    JsonPtr e =
        make(json_pack("{s:s,s:i,s:i,s:s,s:s,s:s,s:f,s:f}", "e", "req", "agent", 0, "seq", 1,
                       "service", "s", "method", "report_summary", "body",
                       zch_sim::dump(body.get(), JSON_COMPACT).c_str(), "sent", 1.0, "t", 1.0));
    return zch_sim::dump(e.get(), JSON_COMPACT);
  };
  auto nested = [](int levels) {
    std::string text = R"({"status": "ok")";
    for (int i = 1; i < levels; ++i) text += R"(, "a": {"b": 1)";
    for (int i = 1; i < levels; ++i) text += "}";
    return text + "}";
  };
  struct Case {
    const char* name;
    std::string json;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"an object with a status", R"({"status": "error_system"})", false},
      {"32 levels", nested(32), false},
      {"33 levels", nested(33), true},
      {"an array", "[1, 2]", true},
      {"no status", R"({"reason": "x"})", true},
      {"a text", R"("text")", true},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = {summary(c.json), end(10)};
    EXPECT_EQ(has(check({s}), "a task's summary"), c.fails) << c.name << ": " << c.json;
  }
}

// A record kept for the next start is still listed at the next init and at
// the start's end; that init may restore it.
TEST(SimOracleTest, KeptRecord_IsStillThereAtTheNextInitAndTheEnd) {
  const std::string kept =
      log0(2, "Keeping task record task_3 for the next start: the store cannot read it now");
  auto records = [](double t, const char* when, const std::string& names) {
    return R"({"e":"records","when":")" + std::string(when) + R"(","names":[)" + names +
           R"(],"t":)" + std::to_string(t) + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"kept to the end",
       {records(1, "init", R"("task_3")"), kept, records(9, "end", R"("task_3")")},
       false},
      {"gone at the end", {records(1, "init", R"("task_3")"), kept, records(9, "end", "")}, true},
      {"gone at the next init",
       {records(1, "init", R"("task_3")"), kept, records(5, "init", "")},
       true},
      {"restored by the next init",
       {records(1, "init", R"("task_3")"), kept, records(5, "init", R"("task_3")"),
        records(9, "end", "")},
       false},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = c.events;
    s.events.push_back(end(10));
    EXPECT_EQ(has(check({s}), "the record of task_3, kept for the next start, is gone"), c.fails)
        << c.name;
  }
}

// A record nested too deep, or whose id is not UTF-8, is dropped, never
// run: no report names its task. Its drop is no fault of the plug-in.
TEST(SimOracleTest, DeepRecord_IsDroppedNeverRun) {
  const std::string deep = step(0.5, R"("op":"bad_record","name":"task_44")");
  const std::string report =
      R"({"e":"req","agent":0,"seq":1,"service":"s","method":"report_status","body":"{\"status\": \"running\", \"task_name\": \"task_44\"}","sent":2,"t":2})";
  Start dropped;
  dropped.events = {deep, log0(1, "Dropping unreadable task record task_44"), end(10)};
  EXPECT_TRUE(check({dropped}).empty()) << joined(check({dropped}));
  Start ran;
  ran.events = {deep, report, end(10)};
  EXPECT_TRUE(has(check({ran}), "task task_44 ran from a record nested too deep"));
}

// A ledger listing an id twice answers with the later status, unless a run
// of the id or an unreadable ledger came between.
TEST(SimOracleTest, LedgerListingAnIdTwice_AnswersWithTheLaterStatus) {
  const std::string dup = R"({"e":"ledger_dup","id":"d1","status":"done again","t":0.5})";
  auto answer = [](const std::string& status) {
    return R"({"e":"req","agent":0,"seq":1,"service":"s","method":"complete","body":"{\"command_id\": \"d1\", \"command_status\": \")" +
           status + R"(\"}","sent":3,"t":3})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"the later status", {dup, answer("done again")}, false},
      {"the older status", {dup, answer("done")}, true},
      {"after a run of it", {dup, call(2, "run_reboot_command", "d1"), answer("done")}, false},
      {"the ledger unread",
       {step(0.1, R"("op":"store_fault","kind":"fail_next","store_op":"get","count":1)"), dup,
        answer("done")},
       false},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = c.events;
    s.events.push_back(end(10));
    EXPECT_EQ(has(check({s}), "answered \"done\" from a ledger"), c.fails) << c.name << ":\n"
                                                                           << joined(check({s}));
  }
}

// A runner thread still running after it dropped a copy's callback keeps
// that copy mapped.
TEST(SimOracleTest, Unload_WhileARunnerThreadThatDroppedItsCallbackRuns_LeavesTheCopyMapped) {
  struct Case {
    const char* name;
    std::string event;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"held, mapped", R"({"e":"exits_held","count":1,"pinned":true,"t":2})", false},
      {"held, unmapped", R"({"e":"exits_held","count":2,"pinned":false,"t":2})", true},
      {"none held, unmapped", R"({"e":"exits_held","count":0,"pinned":false,"t":2})", false},
  };
  for (const Case& c : cases) {
    Start s;
    s.events = {c.event, end(10)};
    EXPECT_EQ(has(check({s}), "runner threads that dropped its callback still ran"), c.fails)
        << c.name;
  }
}

// A task kept across an uninit goes on with its back-offs where they were:
// 8 s after 2 and 4 is no first back-off; in a new copy it would be.
TEST(SimOracleTest, Backoffs_OfATaskKeptAcrossAnUninitGoOnWhereTheyWere) {
  auto timer = [](double t, int s) {
    return R"({"e":"timer","fd":12,"s":)" + std::to_string(s) + R"(,"tid":1,"wait_ms":0,"t":)" +
           std::to_string(t) + "}";
  };
  for (const char* between : {"uninit", "load"}) {
    Start s;
    s.events = {timer(10, 2),   timer(13, 4),
                timer(18, 300), std::string(R"({"e":")") + between + R"(","t":19})",
                timer(20, 8),   timer(29, 300),
                end(40)};
    EXPECT_EQ(has(check({s}), "the first on it"), std::string(between) == "load")
        << between << "\n"
        << joined(check({s}));
  }
}

// A task timer whose arm failed waits for the deadline ticker's next tick;
// while the ticker is stalled that tick is the tasks thread's own wait, in
// real time: no wedge then, but a wedge with the ticker running.
TEST(SimOracleTest, FailedBackoffArm_WhileTheTickerIsStalledIsNoWedge) {
  auto timer = [](double t, int fd, int s, bool failed) {
    return R"({"e":"timer","fd":)" + std::to_string(fd) + R"(,"s":)" + std::to_string(s) +
           R"(,"failed":)" + (failed ? "true" : "false") + R"(,"tid":1,"wait_ms":0,"t":)" +
           std::to_string(t) + "}";
  };
  for (const bool stalled : {true, false}) {
    Start s;
    s.events = {timer(5, 9, 30, stalled), timer(10, 12, 2, true), R"({"e":"uninit","t":8000})",
                end(8100)};
    EXPECT_EQ(has(check({s}), "a wedge"), !stalled)
        << (stalled ? "ticker stalled" : "ticker running") << "\n"
        << joined(check({s}));
  }
}

// From an uninit to the start of the next init that worked, no tasks thread
// watches a deadline: that init is logged as it returns, after a completion
// that expired during it (seed 518: a refused init, then one that worked).
TEST(SimOracleTest, DeadlineDone_LeavesOutTheTimeUntilAnInitThatWorkedBegan) {
  const double bound = 330 + (zch_sim::kSanitized ? 60 : 20) + 30;  // and one restarted tick
  for (const double done_at : {bound + 990, bound + 1060}) {
    Start s;
    s.events = {call(0.5, "run_reboot_command", "d1"),
                complete(1, "d1"),
                R"({"e":"uninit","t":100})",
                R"({"e":"init","ok":false,"fault":true,"ms":0.1,"t":101})",
                call(done_at, "done", "d1"),
                R"({"e":"init","ok":true,"fault":false,"ms":1000,"t":2100})",
                end(2500)};
    EXPECT_EQ(has(check({s}), "past the deadline's bound"), done_at > bound + 1000)
        << done_at << "\n"
        << joined(check({s}));
  }
}

// An uninit closes the deadline ticker; the init after it starts a whole
// tick again, so a completion across it may end up to one tick later.
TEST(SimOracleTest, DeadlineDone_AcrossAnUninitMayComeOneTickLater) {
  // Past the bound by half a tick, and by a tick and a half.
  const double bound = 330 + (zch_sim::kSanitized ? 60 : 20);
  const struct {
    double done_at;
    bool uninit;
    bool fails;
  } cases[] = {
      {320, false, false},
      {bound + 15, false, true},
      {bound + 15, true, false},
      {bound + 45, true, true},
  };
  for (const auto& c : cases) {
    Start s;
    s.events = {call(0.5, "run_reboot_command", "d1"), complete(1, "d1")};
    if (c.uninit) {
      s.events.push_back(R"({"e":"uninit","t":100})");
    }
    s.events.push_back(call(c.done_at, "done", "d1"));
    s.events.push_back(end(500));
    EXPECT_EQ(has(check({s}), "past the deadline's bound"), c.fails)
        << c.done_at << (c.uninit ? " across an uninit" : "") << "\n"
        << joined(check({s}));
  }
}

// An init whose tasks thread could not start goes on without the ticker:
// a completion then waits for its answer or the next init's ticker.
TEST(SimOracleTest, DeadlineDone_WhileTheTasksThreadIsDownWaitsForTheNextInit) {
  for (const bool down : {true, false}) {
    Start s;
    if (down) {
      s.events.push_back(
          log0(0.5, "[tasks_thread.cpp:114][init()]: eventfd[24] Too many open files"));
    }
    s.events.push_back(R"({"e":"init","ok":true,"fault":true,"ms":0.1,"t":1})");
    s.events.push_back(call(1.5, "run_investigate_vant_command", "x1"));
    s.events.push_back(complete(2, "x1"));
    s.events.push_back(R"({"e":"init","ok":true,"fault":false,"ms":0.1,"t":200})");
    s.events.push_back(call(520, "done", "x1"));
    s.events.push_back(end(600));
    EXPECT_EQ(has(check({s}), "past the deadline's bound"), !down)
        << (down ? "thread down" : "thread up") << "\n"
        << joined(check({s}));
  }
}

// A record whose id an odd write made empty runs under that empty id: its
// run and "complete" are not task_1's, which a later delivery then runs.
TEST(SimOracleTest, RecordWithItsIdMadeEmpty_RunsUnderNoIdNotUnderItsName) {
  auto run_task = [](double t) {
    return R"({"e":"call","fn":"run_task","id":"","arg":"task_1","t":)" + std::to_string(t) + "}";
  };
  Start first;
  first.events = {run_task(1), complete(2, "task_1"), end(10)};
  Start second;
  second.events = {step(0.1, R"("op":"odd","key":"/tasks/task_1/command_id","value":"")"),
                   R"({"e":"records","names":["task_1"],"when":"init","t":0.5})",
                   run_task(1),
                   complete(2, ""),
                   delivered(3, "task_1", "task_1"),
                   run_task(4),
                   complete(5, "task_1"),
                   end(10)};
  const auto problems = check({second});
  EXPECT_FALSE(has(problems, "ran again")) << joined(problems);
  // Without the odd write the second run_task is task_1 running again.
  second.events.erase(second.events.begin());
  second.events.erase(second.events.begin());
  EXPECT_TRUE(has(check({second}), "command task_1 ran again"));
  EXPECT_TRUE(has(check({first, second}), "command task_1 ran again"));
}

// A detailed status that does not parse restores its task from state 0, as
// the record's format says: the run comes again, in that start only.
TEST(SimOracleTest, RecordWhoseStatusWasMadeUnparsable_RunsItsTaskAgain) {
  const std::string run_task = R"({"e":"call","fn":"run_task","id":"","arg":"task_0","t":2})";
  Start first;
  first.events = {run_task, complete(3, "task_0"), end(10)};
  Start odd;
  odd.events = {step(0.1, R"("op":"odd","key":"/tasks/task_0/detailed_status","value":"[[")"),
                run_task, complete(3, "task_0"), end(10)};
  Start plain;
  plain.events = {run_task, complete(3, "task_0"), end(10)};
  EXPECT_FALSE(has(check({first, odd}), "ran again")) << joined(check({first, odd}));
  EXPECT_TRUE(has(check({first, plain}), "command task_0 ran again"));
  EXPECT_TRUE(has(check({first, odd, plain}), "command task_0 ran again"));
}

}  // namespace
