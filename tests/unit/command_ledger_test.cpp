// Guards "a command id is carried out at most once, and every delivery of it
// gets its answer", through the plug-in object: a delivery while the first
// runs is not run and sends nothing; one after it finished, in this run or
// after a restart on the same store, is not run and gets the stored status
// again; the ledger keeps the last 32 ids; and its faults fall back to the
// old behaviour (running twice), never worse.
#include "command_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler_api_impl.h"
#include "json_util.h"
#include "pending_requests.h"
#include "running_commands.h"
#include "started_commands.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using testsupport::kDeadline;
using testsupport::wait_until;
using zel::commands::Commands;
namespace store = zel::setMgmt::testing;

std::string in_flight_line(const std::string& command, const std::string& id) {
  return "Command " + command + " " + id + " is already running: the first delivery answers it";
}
std::string ledger_line(const std::string& command, const std::string& id,
                        const std::string& status) {
  return "Command " + command + " " + id + " finished with status " + status +
         ": answering it again";
}

class CommandLedgerTest : public testsupport::PlatformTest {
 protected:
  void TearDown() override {
    stop();
    testsupport::settle(agent);
    const auto counts = agent.response_counts();
    EXPECT_EQ(counts.destroyed, counts.made) << "an answer was never disposed of";
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  // A start of the plug-in object that events reach; a restart is stop()
  // and start() again, with the process's memory of the ledger gone as
  // after a reboot, so that only the store can tell.
  void start() {
    object = &g_handler_api;
    std::vector<std::string> cmds;
    ASSERT_TRUE(object->init(&agent, cmds));
  }
  void stop() {
    if (object == nullptr) {
      return;
    }
    ASSERT_TRUE(settled());
    object->uninit();
    agent.clear_registrations();
    object = nullptr;
    zch::command_ledger().reset();
    zch::running_commands().reset();
  }
  // Events are queued by the agent: each is handled before its task is looked for.
  ::testing::AssertionResult settled() {
    if (!agent.wait_idle(kDeadline)) {
      return ::testing::AssertionFailure() << "an event or an answer is still out";
    }
    if (!wait_until([&] {
          std::lock_guard<std::mutex> lock(object->tasks_thread.tasks_mutex);
          return object->tasks_thread.running_tasks.empty();
        })) {
      return ::testing::AssertionFailure() << "a task still runs";
    }
    if (!zel::commands::testing::wait_runners(kDeadline) || !agent.wait_idle(kDeadline)) {
      return ::testing::AssertionFailure() << "a command or an answer is still out";
    }
    return ::testing::AssertionSuccess();
  }

  void deliver(const std::string& command, const std::string& id) {
    auto event = zch::JsonPtr(
        json_loads((R"({"app_fields": {"event_params": {"command": ")" + command +
                    R"(", "command_id": ")" + id + R"(", "command_params": {"password": "pw"}}}})")
                       .c_str(),
                   0, nullptr));
    ASSERT_TRUE(agent.deliver(event.get()));
  }

  int calls_of(const std::string& fn) const { return testsupport::calls_of(fn); }
  std::vector<std::string> completions() const { return testsupport::completions_of(agent); }
  int ledger_writes() const {
    int n = 0;
    for (const auto& w : store::writes()) {
      n += w.key == zch::kLedgerKey ? 1 : 0;
    }
    return n;
  }
  std::string stored_ledger() const {
    std::string text;
    zel::setMgmt::getKey(zch::kLedgerKey, text);
    return text;
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  HandlerAPI_impl* object = nullptr;
};

// A second delivery while the first runs: before its runner has ended, while
// its completion's answer is awaited, and for a task while its first report
// is awaited. Nothing runs for it and nothing is sent: the cloud sees one
// "complete", and the library's continuation is called once.
TEST_F(CommandLedgerTest, DeliveredTwiceInFlight_RunsOnceAndTheCloudSeesOneComplete) {
  const struct {
    const char* name;
    const char* command;
    const char* runner;  // the commands library's call that runs it
    bool hold_runner;    // the second delivery comes while the runner runs
  } cases[] = {
      {"reboot, runner running", "reboot", "run_reboot_command", true},
      {"reboot, answer awaited", "reboot", "run_reboot_command", false},
      {"task, first report awaited", "reset_wifi", "config_reset_password", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "twice-" + std::to_string(++n);
    zel::commands::testing::reset();
    start();
    agent.clear_records();
    agent.set_manual(true);
    zel::commands::testing::hold_runners(c.hold_runner);
    log.clear();
    deliver(c.command, id);
    if (c.hold_runner) {
      ASSERT_TRUE(wait_until([] { return zel::commands::testing::runners_held() == 1; }));
    } else {
      ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
    }
    deliver(c.command, id);
    EXPECT_TRUE(wait_until([&] { return log.count_level(in_flight_line(c.command, id), 1) == 1; }));
    // The second delivery came while the first's runner was still held.
    if (c.hold_runner) {
      EXPECT_EQ(zel::commands::testing::runners_held(), 1u);
      EXPECT_TRUE(agent.requests().empty()) << "the first delivery's report went before";
    }
    zel::commands::testing::hold_runners(false);
    // Every request of the first delivery answered until it is done.
    for (int i = 0; i < 4 && wait_until([&] { return agent.held() > 0; }); ++i) {
      ASSERT_TRUE(agent.answer_next(0, "ok"));
      if (std::string(c.command) == "reboot") {
        break;
      }
    }
    agent.set_manual(false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(calls_of(c.runner), 1);
    EXPECT_THAT(completions(), ::testing::ElementsAre(id + " done"));
    EXPECT_EQ(calls_of("done"), std::string(c.command) == "reboot" ? 1 : 0);
    stop();
  }
}

// A task delivered again after its course has sent its "complete", while the
// course still runs (its summary awaited): the course answers nothing more,
// so the ledger answers the delivery, and the task does not run again.
TEST_F(CommandLedgerTest, TaskRedeliveredAfterItsCompleteWentOut_IsAnsweredFromTheLedger) {
  start();
  agent.set_manual(true);
  deliver("reset_wifi", "late-1");
  bool summary_held = false;
  for (int i = 0; i < 8 && !summary_held; ++i) {
    ASSERT_TRUE(wait_until([&] { return agent.held() > 0; }));
    summary_held = agent.requests().back().method == "report_summary";
    if (!summary_held) {
      ASSERT_TRUE(agent.answer_next(0, "ok"));
    }
  }
  ASSERT_TRUE(summary_held);
  ASSERT_THAT(completions(), ::testing::ElementsAre("late-1 done"));
  deliver("reset_wifi", "late-1");
  EXPECT_TRUE(wait_until([&] { return agent.requests().back().method == "complete"; }))
      << "the delivery was not answered";
  agent.set_manual(false);
  while (agent.answer_next(0, "ok")) {
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(log.count_level(ledger_line("reset_wifi", "late-1", "done"), 1), 1);
  EXPECT_EQ(log.count(in_flight_line("reset_wifi", "late-1")), 0);
  EXPECT_EQ(calls_of("run_task"), 1);
  EXPECT_THAT(completions(), ::testing::ElementsAre("late-1 done", "late-1 done"));
}

// A reboot that finished before a restart, delivered again on the same store:
// the ledger, read at init, answers it with the status its "complete" carried;
// the reboot is not run and there is no continuation to call.
TEST_F(CommandLedgerTest, RebootRedeliveredAfterARestart_IsNotRunAndIsAnsweredWithItsStatus) {
  zel::commands::testing::set_runner_status(Commands::kReboot, "rebooted");
  start();
  deliver("reboot", "r-1");
  ASSERT_TRUE(wait_until([&] { return calls_of("done") == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(stored_ledger(), R"([["r-1","rebooted"]])");
  stop();

  zel::commands::testing::reset();
  agent.clear_records();
  start();
  deliver("reboot", "r-1");
  ASSERT_TRUE(settled());
  EXPECT_EQ(log.count_level(ledger_line("reboot", "r-1", "rebooted"), 1), 1);
  EXPECT_EQ(calls_of("run_reboot_command"), 0);
  EXPECT_EQ(calls_of("done"), 0);
  EXPECT_THAT(completions(), ::testing::ElementsAre("r-1 rebooted"));
  // Its answer went back to the agent like any completion's.
  EXPECT_TRUE(wait_until([&] {
    return log.count("connect/commands->complete response status: 0") == 2 &&
           agent.response_counts().released == agent.response_counts().made;
  }));
  EXPECT_EQ(zch::pending_requests().size(), 0u);
}

// A task that finished is not run again for a later delivery, in the same run
// or after a restart; each delivery gets "complete" with "done" again. The
// task's course wrote the ledger once, and a redelivery writes nothing.
TEST_F(CommandLedgerTest, TaskRedeliveredAfterItFinished_IsNotRunAgainAndIsAnswered) {
  start();
  deliver("reset_wifi", "t-1");
  ASSERT_TRUE(settled());
  EXPECT_EQ(ledger_writes(), 1);
  EXPECT_EQ(stored_ledger(), R"([["t-1","done"]])");
  deliver("reset_wifi", "t-1");
  ASSERT_TRUE(settled());
  stop();
  start();
  deliver("reset_wifi", "t-1");
  ASSERT_TRUE(settled());

  EXPECT_EQ(log.count_level(ledger_line("reset_wifi", "t-1", "done"), 1), 2);
  EXPECT_EQ(log.count("Started task reset_wifi"), 1);
  EXPECT_EQ(calls_of("config_reset_password"), 1);
  EXPECT_EQ(calls_of("run_task"), 1);
  EXPECT_THAT(completions(), ::testing::ElementsAre("t-1 done", "t-1 done", "t-1 done"));
  EXPECT_EQ(ledger_writes(), 1);
  EXPECT_TRUE(store::dump("/tasks").empty());
}

// 33 direct commands, one store write each: the ledger keeps the newest 32,
// so the first runs again when redelivered and the second is answered.
TEST_F(CommandLedgerTest, The33rdFinishedIdPushesOutTheOldest) {
  start();
  for (int i = 1; i <= 33; ++i) {
    deliver("tunnel_disband", "d-" + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return calls_of("done") == i; })) << i;
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(ledger_writes(), 33);
  auto ledger = zch::JsonPtr(json_loads(stored_ledger().c_str(), 0, nullptr));
  ASSERT_EQ(json_array_size(ledger.get()), zch::kLedgerSize);
  EXPECT_STREQ(json_string_value(json_array_get(json_array_get(ledger.get(), 0), 0)), "d-2");
  EXPECT_STREQ(json_string_value(json_array_get(json_array_get(ledger.get(), 31), 0)), "d-33");
  stop();

  start();
  agent.clear_records();
  // d-2 first: once d-1 has run again, its entry pushes d-2 out in turn.
  deliver("tunnel_disband", "d-2");
  deliver("tunnel_disband", "d-1");
  ASSERT_TRUE(settled());
  EXPECT_EQ(calls_of("run_tunnel_disband_command"), 34);
  EXPECT_THAT(completions(), ::testing::UnorderedElementsAre("d-1 done", "d-2 done"));
  EXPECT_EQ(log.count_level(ledger_line("tunnel_disband", "d-2", "done"), 1), 1);
  EXPECT_EQ(log.count(ledger_line("tunnel_disband", "d-1", "done")), 0);
}

// A direct command whose "complete" the agent would not take (no request,
// or a refused send): the delivery again is answered from the ledger, also
// when the ledger's write failed (this run still knows it). Its id is let go
// with the refused report: one still held would make the redelivery "already
// running", answered by nothing.
TEST_F(CommandLedgerTest, ADirectReportNotSent_IsAnsweredAgainWhenRedelivered) {
  const struct {
    const char* name;
    bool refuse_create;
    bool ledger_write_fails;
  } cases[] = {
      {"send refused", false, false},
      {"no request", true, false},
      {"send refused, ledger not saved", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    log.clear();
    if (c.ledger_write_fails) {
      store::fail_keys(store::Op::kSet, zch::kLedgerKey);
    }
    start();
    zel::sim::Rule refuse;
    refuse.method = c.refuse_create ? "" : "complete";
    refuse.refuse_create = c.refuse_create;
    refuse.refuse_send = !c.refuse_create;
    refuse.count = 1;
    agent.add_rule(refuse);
    deliver("tunnel_disband", "d-1");
    ASSERT_TRUE(wait_until([&] { return agent.refusals().size() == 1; }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(completions().empty());
    deliver("tunnel_disband", "d-1");
    ASSERT_TRUE(settled());
    EXPECT_EQ(calls_of("run_tunnel_disband_command"), 1);
    EXPECT_THAT(completions(), ::testing::ElementsAre("d-1 done"));
    EXPECT_EQ(log.count(in_flight_line("tunnel_disband", "d-1")), 0);
    EXPECT_EQ(log.count_level(ledger_line("tunnel_disband", "d-1", "done"), 1), 1);
    store::clear_failures();
    stop();
  }
}

// The ledger's faults: never worse than having none. A ledger that cannot be
// read at init is read again at the next lookup; one whose writes fail leaves
// a finished reboot to its started entry, reported at the next start; a text that does not parse is
// replaced by the next finished one, and one malformed entry costs only itself.
TEST_F(CommandLedgerTest, Faults_FallBackToRunningAgainAndNeverStopACompletion) {
  // Same boot: what the started entry's report says of it.
  const std::string after_failed_write =
      std::string(R"([["r-1",")") +
      (zch::boot_id().empty() ? zch::kUnknownBootStatus : zch::kNotRebootedStatus) + R"("]])";
  const struct {
    const char* name;
    std::function<void()> before_restart;  // between the two starts
    const char* line;                      // the level-0 line it writes
    bool answered_after_restart;
    const char* ledger;  // what is stored at the end
  } cases[] = {
      {"unreadable at init", [] { store::fail_keys(store::Op::kGet, zch::kLedgerKey); },
       "Cannot read the ledger of finished commands /commands/finished: starting with an empty "
       "one",
       true, R"([["r-1","rebooted"]])"},
      {"unparsable text", [] { zel::setMgmt::setKey(zch::kLedgerKey, R"([["r-1","rebo)"); },
       "Replacing the ledger of finished commands /commands/finished: its text does not parse",
       false, R"([["r-1","rebooted"]])"},
      {"nested deeper than parsed",
       [] {
         zel::setMgmt::setKey(zch::kLedgerKey, std::string(2000, '[') + std::string(2000, ']'));
       },
       "Dropping 1 malformed entries of the ledger of finished commands /commands/finished", false,
       R"([["r-1","rebooted"]])"},
      {"one malformed entry",
       [] {
         zel::setMgmt::setKey(zch::kLedgerKey, R"([["x-1","done"],["r-1"],["x-2","done",7]])");
       },
       "Dropping 1 malformed entries of the ledger of finished commands /commands/finished", false,
       R"([["x-1","done"],["x-2","done"],["r-1","rebooted"]])"},
      // The reboot's started entry outlives the failed write: the next start
      // reports the run from it, and answers the redelivery.
      {"failed write", [] { store::clear_failures(); },
       "Failed to save the ledger of finished commands /commands/finished", true,
       after_failed_write.c_str()},
      {"no fault", [] {}, nullptr, true, R"([["r-1","rebooted"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::reset();
    zel::commands::testing::reset();
    zel::commands::testing::set_runner_status(Commands::kReboot, "rebooted");
    agent.clear_records();
    log.clear();
    const bool write_fails = std::string(c.name) == "failed write";
    if (write_fails) {
      store::fail_keys(store::Op::kSet, zch::kLedgerKey);
    }
    start();
    deliver("reboot", "r-1");
    // The completion goes on whatever the ledger's store does.
    ASSERT_TRUE(wait_until([&] { return calls_of("done") == 1; }));
    ASSERT_TRUE(settled());
    if (write_fails) {
      // This run still knows it.
      deliver("reboot", "r-1");
      ASSERT_TRUE(settled());
      EXPECT_EQ(calls_of("run_reboot_command"), 1);
    }
    stop();
    c.before_restart();
    start();
    store::clear_failures();
    deliver("reboot", "r-1");
    ASSERT_TRUE(settled());
    EXPECT_EQ(calls_of("run_reboot_command"), c.answered_after_restart ? 1 : 2);
    int failures = 0;
    for (const auto& line : log.lines()) {
      if (line.level == 0) {
        ++failures;
        EXPECT_EQ(line.message, c.line != nullptr ? c.line : "") << "unexpected level-0 line";
      }
    }
    EXPECT_EQ(failures, c.line != nullptr ? 1 : 0);
    EXPECT_EQ(stored_ledger(), c.ledger);
    stop();
  }
}

// One failed read must not lose the ledger: start 1 runs A; start 2 cannot
// read the ledger, and B finishes while it still cannot (its write would
// replace A's entry, so none is made); start 3 is delivered A and B again
// and runs neither. While unread the ledger is never written; the first
// completion after the store recovers writes both generations together.
TEST_F(CommandLedgerTest, OneFailedRead_NeitherLosesTheStoredIdsNorWritesOverThem) {
  start();
  deliver("reboot", "a");
  ASSERT_TRUE(settled());
  stop();

  store::fail_keys(store::Op::kGet, zch::kLedgerKey);
  start();
  const int writes = ledger_writes();
  deliver("reboot", "b");
  ASSERT_TRUE(settled());
  EXPECT_EQ(ledger_writes(), writes);
  EXPECT_EQ(
      log.count_level(
          "Not saving the ledger of finished commands /commands/finished: it could not be read", 0),
      1);
  store::clear_failures();
  EXPECT_EQ(stored_ledger(), R"([["a","done"]])");
  // The store is back: the next completion reads, then writes the union.
  deliver("tunnel_disband", "c");
  ASSERT_TRUE(settled());
  EXPECT_EQ(stored_ledger(), R"([["a","done"],["b","done"],["c","done"]])");
  stop();

  start();
  deliver("reboot", "a");
  deliver("reboot", "b");
  ASSERT_TRUE(settled());
  EXPECT_EQ(calls_of("run_reboot_command"), 2);
  EXPECT_EQ(log.count_level(ledger_line("reboot", "a", "done"), 1), 1);
  EXPECT_EQ(log.count_level(ledger_line("reboot", "b", "done"), 1), 1);
}

// A commands library that ends one command twice: one "complete", one
// continuation, and a level-0 line for the second end.
TEST_F(CommandLedgerTest, ARunnerThatEndsTwice_GetsOneReportAndOneContinuation) {
  zel::commands::testing::set_runner_completions(2);
  start();
  deliver("reboot", "twice-1");
  ASSERT_TRUE(settled());
  EXPECT_THAT(completions(), ::testing::ElementsAre("twice-1 done"));
  EXPECT_EQ(calls_of("done"), 1);
  EXPECT_EQ(log.count_level("Command twice-1 ended twice: the second end is ignored", 0), 1);
}

// Ids and statuses up to 256 bytes are kept; a longer one completes all the
// same but is not kept, so that it runs again if delivered after it finished.
TEST_F(CommandLedgerTest, IdsLongerThanTheLimit_CompleteButAreNotKept) {
  const std::string kept(zch::kLedgerTextLimit, 'k');
  const std::string too_long(zch::kLedgerTextLimit + 1, 'x');
  start();
  for (const std::string& id : {kept, too_long}) {
    deliver("tunnel_disband", id);
    ASSERT_TRUE(settled());
  }
  EXPECT_EQ(calls_of("done"), 2);
  EXPECT_EQ(stored_ledger(), R"([[")" + kept + R"(","done"]])");
  EXPECT_EQ(log.count_level("Not keeping a command in the ledger of finished commands "
                            "/commands/finished: its id or status is longer than 256 bytes",
                            0),
            1);
  for (const std::string& id : {kept, too_long}) {
    deliver("tunnel_disband", id);
    ASSERT_TRUE(settled());
  }
  EXPECT_EQ(calls_of("run_tunnel_disband_command"), 3) << "only the long id runs again";
}

// The store is read at init, and again only where another copy of the
// library may have written it: one copy alone answers and writes from what
// it read, a copy let go by uninit (which a fresh copy may sit beside)
// reads before each lookup and each write.
TEST_F(CommandLedgerTest, TheLedgerIsReadAgainOnlyOnceThisCopyWasLetGo) {
  std::atomic<int> reads{0};
  store::set_read_hook(
      [&reads](const std::string& key) { reads += key == zch::kLedgerKey ? 1 : 0; });
  start();
  EXPECT_EQ(reads.load(), 1);
  deliver("tunnel_disband", "alone-1");
  ASSERT_TRUE(settled());
  deliver("tunnel_disband", "alone-1");
  deliver("reset_wifi", "alone-2");
  ASSERT_TRUE(settled());
  EXPECT_EQ(reads.load(), 1) << "a copy alone read the ledger again";
  EXPECT_EQ(stored_ledger(), R"([["alone-1","done"],["alone-2","done"]])");

  object->uninit();
  agent.clear_registrations();
  std::vector<std::string> cmds;
  ASSERT_TRUE(object->init(&agent, cmds));
  reads = 0;
  // Written meanwhile by another copy: read, answered, and kept.
  zel::setMgmt::setKey(zch::kLedgerKey,
                       R"([["alone-1","done"],["alone-2","done"],["other","rebooted"]])");
  deliver("reboot", "other");
  ASSERT_TRUE(settled());
  EXPECT_EQ(log.count_level(ledger_line("reboot", "other", "rebooted"), 1), 1);
  deliver("tunnel_disband", "after");
  ASSERT_TRUE(settled());
  EXPECT_GE(reads.load(), 3);
  EXPECT_EQ(stored_ledger(),
            R"([["alone-1","done"],["alone-2","done"],["other","rebooted"],["after","done"]])");
  EXPECT_EQ(calls_of("run_reboot_command"), 0);
  store::set_read_hook({});
}

}  // namespace

// The ring and the texts written without a JSON value: after the ring has
// wrapped, an id finished again with another status moved to the newest
// place, and texts that need escaping or are not ASCII, the stored text is
// byte for byte the dump of the model's entries, oldest first.
TEST(CommandLedgerRing, StoredText_IsTheDumpOfTheLast32EntriesOldestFirst) {
  store::reset();
  zch::CommandLedger ledger;
  ledger.load();
  std::vector<std::pair<std::string, std::string>> model;
  auto add = [&](const std::string& id, const std::string& status) {
    ledger.add(id, status);
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->first == id) {
        model.erase(it);
        break;
      }
    }
    model.emplace_back(id, status);
    if (model.size() > zch::kLedgerSize) {
      model.erase(model.begin());
    }
  };
  const std::string statuses[] = {"done",        "fail \"quoted\"", "back\\slash", "tab\there",
                                  "caf\xc3\xa9", "del\x7f",         "nl\n"};
  for (int i = 0; i < 45; ++i) {
    add("id-" + std::to_string(i), statuses[i % 7]);
  }
  add("id-20", "done again");
  add("id-44", "done");
  add("id-44", "done");
  zch::JsonPtr expected(json_array());
  for (const auto& entry : model) {
    json_t* pair = json_array();
    json_array_append_new(pair, json_string(entry.first.c_str()));
    json_array_append_new(pair, json_string(entry.second.c_str()));
    json_array_append_new(expected.get(), pair);
  }
  zch::TextPtr text(json_dumps(expected.get(), JSON_COMPACT));
  std::string stored;
  ASSERT_EQ(zel::setMgmt::getKey(zch::kLedgerKey, stored), 0);
  EXPECT_EQ(stored, text.get());
  std::string status;
  ASSERT_TRUE(ledger.find("id-20", status));
  EXPECT_EQ(status, "done again");
  EXPECT_FALSE(ledger.find("id-12", status));
  store::reset();
}

namespace {

// Two copies of the library in one process, as after a reload from another
// file: each has its own ledger object, and both share the store's key.
class LedgerCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    store::reset();
    kept.load();
    kept.share();
    fresh.load();
    fresh.share();
  }
  void TearDown() override {
    store::set_write_hook({});
    store::reset();
  }
  static std::string stored() {
    std::string text;
    zel::setMgmt::getKey(zch::kLedgerKey, text);
    return text;
  }
  // Whether a thread of this process waits for a file lock.
  static bool lock_awaited() {
    std::ifstream locks("/proc/locks");
    const std::string mine = " " + std::to_string(getpid()) + " ";
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos && line.find(mine) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  zch::CommandLedger kept;
  zch::CommandLedger fresh;
};

// The kept copy reads, the fresh copy writes its entry, the kept copy
// writes: the fresh copy's read and write wait for the kept copy's, then
// join its text, and neither entry is lost. Without the lock the kept
// copy's text, read before the fresh copy wrote, writes reboot-7 away.
TEST_F(LedgerCopies, ReadWriteOfOneAroundTheOthersWrite_LosesNoEntry) {
  zel::setMgmt::setKey(zch::kLedgerKey, R"([["old","done"]])");
  std::thread other;
  std::atomic<bool> other_done{false};
  std::atomic<bool> once{false};
  const auto kept_thread = std::this_thread::get_id();
  // Between the kept copy's read and its write.
  store::set_write_hook([&](const std::string& key) {
    if (key != zch::kLedgerKey || std::this_thread::get_id() != kept_thread ||
        once.exchange(true)) {
      return;
    }
    other = std::thread([&] {
      fresh.add(zel::basic_string_view<char>("reboot-7"), zel::basic_string_view<char>("done"));
      other_done = true;
    });
    // Either its write went through (the fault) or it waits for the lock.
    EXPECT_TRUE(wait_until([&] { return other_done.load() || lock_awaited(); }));
  });
  kept.add(zel::basic_string_view<char>("late"), zel::basic_string_view<char>("done"));
  ASSERT_TRUE(other.joinable());
  other.join();
  store::set_write_hook({});
  EXPECT_EQ(stored(), R"([["old","done"],["late","done"],["reboot-7","done"]])");
  zch::CommandLedger next_start;
  next_start.load();
  std::string status;
  EXPECT_TRUE(next_start.find("reboot-7", status));
  EXPECT_TRUE(next_start.find("late", status));
}

// The kept copy fails to save k-old; the fresh copy then finishes 32 ids.
// The 32 kept are the 32 that finished last: k-old goes first, then the
// oldest of the others, and each copy answers the same.
TEST_F(LedgerCopies, AnUnsavedEntryOlderThanTheStoredOnes_IsTheFirstToGo) {
  store::fail_next(store::Op::kSet);
  kept.add(zel::basic_string_view<char>("k-old"), zel::basic_string_view<char>("done"));
  ASSERT_EQ(stored(), "");
  for (int i = 0; i < static_cast<int>(zch::kLedgerSize); ++i) {
    const std::string id = "n" + std::to_string(i);
    fresh.add(zel::basic_string_view<char>(id.c_str()), zel::basic_string_view<char>("done"));
  }
  kept.add(zel::basic_string_view<char>("k-new"), zel::basic_string_view<char>("done"));
  auto ledger = zch::JsonPtr(json_loads(stored().c_str(), 0, nullptr));
  ASSERT_EQ(json_array_size(ledger.get()), zch::kLedgerSize);
  EXPECT_STREQ(json_string_value(json_array_get(json_array_get(ledger.get(), 0), 0)), "n1");
  EXPECT_STREQ(json_string_value(json_array_get(json_array_get(ledger.get(), 31), 0)), "k-new");
  std::string status;
  for (zch::CommandLedger* copy : {&kept, &fresh}) {
    EXPECT_FALSE(copy->find("k-old", status));
    EXPECT_FALSE(copy->find("n0", status));
    EXPECT_TRUE(copy->find("n1", status));
    EXPECT_TRUE(copy->find("k-new", status));
  }
}

// An id the kept copy could not save, finished again in the fresh copy with
// another status: the fresh copy's, which came later, is the one kept.
TEST_F(LedgerCopies, AnIdFinishedAgainInTheOtherCopy_KeepsTheLaterStatus) {
  kept.add(zel::basic_string_view<char>("a"), zel::basic_string_view<char>("first"));
  store::fail_next(store::Op::kSet);
  kept.add(zel::basic_string_view<char>("b"), zel::basic_string_view<char>("kept's"));
  fresh.add(zel::basic_string_view<char>("b"), zel::basic_string_view<char>("fresh's"));
  kept.add(zel::basic_string_view<char>("c"), zel::basic_string_view<char>("done"));
  EXPECT_EQ(stored(), R"([["a","first"],["b","fresh's"],["c","done"]])");
}

int replacements(const testsupport::LogCapture& log) {
  int n = 0;
  for (const auto& message : log.messages()) {
    n += message.rfind("Replacing the ledger", 0) == 0 ? 1 : 0;
  }
  return n;
}

// What a stored text holds is read entry by entry: one bad entry costs only
// itself, the limits of a write apply, an id listed twice keeps its later
// status, and whatever a write can store (a NUL in a status) reads back.
TEST(CommandLedgerRead, StoredTexts_AreReadEntryByEntry) {
  const std::string huge(1 << 20, 'h');
  const std::string at_limit(zch::kLedgerTextLimit, 's');
  const std::string past_limit(zch::kLedgerTextLimit + 1, 's');
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> entries;  // what a lookup finds
    int dropped;
  } cases[] = {
      {"an id listed twice",
       R"([["a","first"],["b","done"],["a","second"]])",
       {{"a", "second"}, {"b", "done"}},
       0},
      {"a NUL in a status",
       R"([["a","x\u0000y"],["b","done"]])",
       {{"a", std::string("x\0y", 3)}, {"b", "done"}},
       0},
      {"one entry not UTF-8",
       "[[\"a\",\"done\"],[\"b\",\"\xff\"],[\"c\",\"done\"]]",
       {{"a", "done"}, {"c", "done"}},
       1},
      {"an id of 1 MiB",
       R"([["a","done"],[")" + huge + R"(","done"],["c","done"]])",
       {{"a", "done"}, {"c", "done"}},
       1},
      {"statuses at and past the limit",
       R"([["a",")" + at_limit + R"("],["b",")" + past_limit + R"("]])",
       {{"a", at_limit}},
       1},
      {"an entry nested deep",
       R"([["a","done"],[)" + std::string(100, '[') + std::string(100, ']') + R"(]])",
       {{"a", "done"}},
       1},
      {"members after the status",
       R"([["a","done",{"at":1}],["b","done"]])",
       {{"a", "done"}, {"b", "done"}},
       0},
      {"an empty array", "[]", {}, 0},
      {"spaces around",
       " [ [\"a\" , \"done\"] ,\n[\"b\",\"done\"] ] ",
       {{"a", "done"}, {"b", "done"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::reset();
    testsupport::LogCapture log;
    zel::setMgmt::setKey(zch::kLedgerKey, c.text);
    zch::CommandLedger ledger;
    ledger.load();
    EXPECT_EQ(log.count_level("Dropping " + std::to_string(c.dropped) +
                                  " malformed entries of the ledger of finished commands "
                                  "/commands/finished",
                              0),
              c.dropped != 0 ? 1 : 0);
    EXPECT_EQ(replacements(log), 0);
    std::string status;
    for (const auto& entry : c.entries) {
      ASSERT_TRUE(ledger.find(entry.first.c_str(), status)) << entry.first;
      EXPECT_EQ(status, entry.second) << entry.first;
    }
    // The next write holds the entries read, once each, and nothing else.
    ledger.add(zel::basic_string_view<char>("z"), zel::basic_string_view<char>("done"));
    auto stored = zch::JsonPtr(json_loads(
        [] {
          std::string text;
          zel::setMgmt::getKey(zch::kLedgerKey, text);
          return text;
        }()
            .c_str(),
        JSON_ALLOW_NUL, nullptr));
    ASSERT_EQ(json_array_size(stored.get()), c.entries.size() + 1);
    zch::CommandLedger next;
    next.load();
    for (const auto& entry : c.entries) {
      ASSERT_TRUE(next.find(entry.first.c_str(), status)) << entry.first;
      EXPECT_EQ(status, entry.second) << entry.first;
    }
  }
  store::reset();
}

// A status with a NUL, as a runner may give it: written as \u0000, read back
// as it was at the next start, and the other ids stay.
TEST(CommandLedgerRead, AStatusWithANul_ReadsBackAtTheNextStart) {
  store::reset();
  testsupport::LogCapture log;
  {
    zch::CommandLedger ledger;
    ledger.load();
    ledger.add(zel::basic_string_view<char>("x"), zel::basic_string_view<char>("done"));
    ledger.add(zel::basic_string_view<char>("r"), zel::basic_string_view<char>("a\0b", 3));
  }
  zch::CommandLedger next;
  next.load();
  std::string status;
  ASSERT_TRUE(next.find("r", status));
  EXPECT_EQ(status, std::string("a\0b", 3));
  EXPECT_TRUE(next.find("x", status));
  EXPECT_EQ(replacements(log), 0);
  store::reset();
}

// An id finished again with another status: one entry, the newest status,
// in memory and in the store.
TEST(CommandLedgerRead, AnIdFinishedAgain_HasOneEntryWithItsNewestStatus) {
  store::reset();
  zel::setMgmt::setKey(zch::kLedgerKey, R"([["a","first"],["a","second"]])");
  zch::CommandLedger ledger;
  ledger.load();
  ledger.add(zel::basic_string_view<char>("a"), zel::basic_string_view<char>("third"));
  std::string status;
  ASSERT_TRUE(ledger.find("a", status));
  EXPECT_EQ(status, "third");
  std::string text;
  zel::setMgmt::getKey(zch::kLedgerKey, text);
  EXPECT_EQ(text, R"([["a","third"]])");
  store::reset();
}

}  // namespace

namespace {

int ledger_key_writes() {
  int n = 0;
  for (const auto& w : store::writes()) {
    n += w.key == zch::kLedgerKey ? 1 : 0;
  }
  return n;
}

std::string stored_text() {
  std::string text;
  zel::setMgmt::getKey(zch::kLedgerKey, text);
  return text;
}

// How often each id is listed in the stored text.
std::map<std::string, int> stored_ids() {
  std::map<std::string, int> ids;
  auto ledger = zch::JsonPtr(json_loads(stored_text().c_str(), 0, nullptr));
  for (std::size_t i = 0; i < json_array_size(ledger.get()); ++i) {
    ++ids[json_string_value(json_array_get(json_array_get(ledger.get(), i), 0))];
  }
  return ids;
}

// An older id reported again with its same status (a task resumed in its
// completion state): no write, and it keeps its place, so that it is still
// the first to go. Moved to the newest place, a resumed task would push out
// an id that finished after it.
TEST(CommandLedgerRead, AnOlderIdAddedAgainWithItsStatus_KeepsItsPlaceAndWritesNothing) {
  store::reset();
  zch::CommandLedger ledger;
  ledger.load();
  for (const char* id : {"a", "b", "c"}) {
    ledger.add(zel::basic_string_view<char>(id), zel::basic_string_view<char>("done"));
  }
  const int writes = ledger_key_writes();
  ledger.add(zel::basic_string_view<char>("a"), zel::basic_string_view<char>("done"));
  EXPECT_EQ(ledger_key_writes(), writes);
  EXPECT_EQ(stored_text(), R"([["a","done"],["b","done"],["c","done"]])");
  // 30 more fill the ledger's 32 places: one more pushes out a, the oldest.
  for (int i = 0; i < static_cast<int>(zch::kLedgerSize) - 3 + 1; ++i) {
    const std::string id = "n" + std::to_string(i);
    ledger.add(zel::basic_string_view<char>(id.c_str()), zel::basic_string_view<char>("done"));
  }
  std::string status;
  EXPECT_FALSE(ledger.find("a", status));
  EXPECT_TRUE(ledger.find("b", status));
  store::reset();
}

// A fresh copy finishes an id; then the kept copy, which had the same id out,
// ends it late (with the same or another status), looks an id up and
// finishes another one. Whatever the order of reads and joins, and when the
// late write failed (its entry unstored, the store's x older than it: taken
// for another copy's newer one, it won over the late status), each id is
// listed once in the stored text, and both copies find the late status.
TEST_F(LedgerCopies, ALateCompletionOfTheOtherCopysId_LeavesEachIdOnceInTheStore) {
  const struct {
    const char* name;
    const char* late_status;
    bool late_write_fails;
  } cases[] = {{"the same status", "done", false},
               {"another status", "failed", false},
               {"another status, its write failed", "failed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::reset();
    kept.reset();
    fresh.reset();
    kept.load();
    kept.share();
    fresh.load();
    fresh.share();
    kept.add(zel::basic_string_view<char>("before"), zel::basic_string_view<char>("done"));
    fresh.add(zel::basic_string_view<char>("x"), zel::basic_string_view<char>("done"));
    if (c.late_write_fails) {
      store::fail_next(store::Op::kSet);
    }
    kept.add(zel::basic_string_view<char>("x"), zel::basic_string_view<char>(c.late_status));
    std::string status;
    ASSERT_TRUE(kept.find("x", status));
    EXPECT_EQ(status, c.late_status);
    kept.add(zel::basic_string_view<char>("y"), zel::basic_string_view<char>("done"));
    fresh.add(zel::basic_string_view<char>("z"), zel::basic_string_view<char>("done"));
    const std::map<std::string, int> once{{"before", 1}, {"x", 1}, {"y", 1}, {"z", 1}};
    EXPECT_EQ(stored_ids(), once) << stored_text();
    for (zch::CommandLedger* copy : {&kept, &fresh}) {
      ASSERT_TRUE(copy->find("x", status));
      EXPECT_EQ(status, c.late_status);
    }
  }
}

}  // namespace
