// Guards the task record against a power cut, a lost write and a failed write
// at every settings-store operation of a task course: the course's writes and
// deletes are recorded once, then every prefix of them, every run with one
// write lost (whole, or cut just after it) and every live run with one write
// failing is started on a fresh plug-in object. Each must complete the command
// with the status its steps produced (a report may come twice), or drop an
// unusable record with its line; never a wrong summary, a wedge, a lost
// command or a record left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "handler_api_impl.h"
#include "json_util.h"
#include "matrix_support.h"
#include "running_commands.h"
#include "started_commands.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using matrix::Condition;
namespace store = zel::setMgmt::testing;

struct Variant {
  const char* name;
  bool run_fails;  // run_task fails: the true status is "error_system"
  bool restored;   // the course starts from a record interrupted once in config
  bool no_params;  // the command comes without parameters: its record has none
  const char* command_id;
  const char* status;  // what the steps really produce
};

const Variant kVariants[] = {
    {"Course", false, false, false, "c-1", "ok"},
    {"RunFails", true, false, false, "c-1", "error_system"},
    {"RestoredWithInterruptionCount", false, true, false, "r-1", "ok"},
    {"NoParams", false, false, true, "c-1", "ok"},
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

const char kRecord[] = "/tasks/reset_wifi";

// The record of a task that died once in config, and was started again.
const std::map<std::string, std::string> kInterruptedRecord = {
    {"/tasks/reset_wifi/command_id", "r-1"},
    {"/tasks/reset_wifi/state", "1"},
    {"/tasks/reset_wifi/params", R"({"password": "pw"})"},
    {"/tasks/reset_wifi/interrupted", "1"},
};

// A request of the recorded run and how many operations came before it.
struct Sent {
  std::size_t after_ops;
  zel::sim::RequestRecord request;
};

struct Result {
  std::string outcome;
  bool sound = true;
};

std::string op_text(const store::Write& w) {
  std::string key = w.key.substr(w.key.rfind('/') + 1);
  if (w.op == store::Op::kDelete) {
    return "delete " + (w.key == kRecord ? std::string("record") : key);
  }
  return "set " + key + "=" + w.value;
}

bool is_set_of(const store::Write& w, const char* member) {
  return w.op == store::Op::kSet && w.key.size() > std::strlen(member) &&
         w.key.compare(w.key.size() - std::strlen(member), std::string::npos, member) == 0 &&
         w.key[w.key.size() - std::strlen(member) - 1] == '/';
}

class CrashExplorer : public testsupport::PlatformTest,
                      public ::testing::WithParamInterface<Variant> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    zel::commands::testing::keep_calls(false);
  }
  void TearDown() override {
    agent.drop_pending();
    zel::commands::testing::keep_calls(true);
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  // Each case starts as a fresh process on its store: the ledger of
  // finished commands is read from the store, not kept from the case before.
  void initial_store() {
    store::reset();
    zch::command_ledger().reset();
    zch::running_commands().reset();
    if (GetParam().restored) {
      for (const auto& kv : kInterruptedRecord) {
        zel::setMgmt::setKey(kv.first, kv.second);
      }
    }
    if (GetParam().run_fails) {
      zel::commands::testing::set_run_task_result("reset_wifi", 1);
    }
  }

  static void apply(const std::vector<store::Write>& ops) {
    for (const auto& w : ops) {
      if (w.op == store::Op::kSet) {
        zel::setMgmt::setKey(w.key, w.value);
      } else {
        zel::setMgmt::deleteKey(w.key);
      }
    }
  }

  // One start: init, the new command if give_command, run until no task
  // runs, stop. False when a task wedged or waited for ever.
  bool start_once(bool give_command) {
    HandlerAPI_impl object;
    if (!object.init(&agent, cmds)) {
      return false;
    }
    if (give_command) {
      object.run_task_command("reset_wifi", GetParam().command_id,
                              GetParam().no_params ? nullptr : params.get());
    }
    Condition seen = Condition::kMoving;
    const bool ended = matrix::run_until_no_task(object, agent, seen);
    const bool idle = agent.wait_idle(testsupport::kDeadline);
    object.uninit();
    agent.clear_registrations();
    if (!ended) {
      agent.drop_pending();
    }
    return ended && idle;
  }

  void record_course() {
    initial_store();
    store::clear_writes();
    agent.clear_records();
    // Read on the thread that sends, as it sends: what it had stored by then.
    std::mutex mutex;
    agent.set_on_send([&](const zel::sim::RequestRecord& r) {
      const std::size_t done = store::writes().size();
      std::lock_guard<std::mutex> lock(mutex);
      timeline.push_back({done, r});
    });
    ASSERT_TRUE(start_once(!GetParam().restored)) << "the recorded course";
    agent.set_on_send({});
    ops = store::writes();
    ASSERT_TRUE(store::dump("/tasks").empty());
    ASSERT_GE(ops.size(), 10u);
  }

  // The requests of the recorded run made before a cut after `cut` operations.
  std::vector<zel::sim::RequestRecord> sent_before(std::size_t cut) const {
    std::vector<zel::sim::RequestRecord> out;
    for (const auto& s : timeline) {
      if (s.after_ops < cut) {
        out.push_back(s.request);
      }
    }
    return out;
  }

  // Whether the store holds every member a task record needs, in every
  // release's records: the command id, the state and the parameters ("null"
  // where the command had none). The status and the interruption count are
  // optional. Fixed here, not read from what this build writes.
  static bool usable_record_stored() {
    const auto rows = store::dump(kRecord);
    const std::string at = std::string(kRecord) + "/";
    for (const char* member : {"command_id", "state", "params"}) {
      if (rows.count(at + member) == 0) {
        return false;
      }
    }
    return true;
  }

  // The status the steps produce for a start from what the store holds now:
  // a restored start in config or run is an interrupted start of it, and the
  // third in a row gives the step up with "error_system". The count is
  // "<count>:<state>", or a bare count of the stored state.
  std::string status_of_next_start() const {
    const auto rows = store::dump(kRecord);
    const std::string at = std::string(kRecord) + "/";
    const auto state = rows.find(at + "state");
    const auto count = rows.find(at + "interrupted");
    if (state == rows.end() || (state->second != "1" && state->second != "2") ||
        count == rows.end()) {
      return GetParam().status;
    }
    const auto colon = count->second.find(':');
    const std::string of_state =
        colon == std::string::npos ? state->second : count->second.substr(colon + 1);
    const int before = std::atoi(count->second.substr(0, colon).c_str());
    return of_state == state->second && before + 1 >= 3 ? "error_system" : GetParam().status;
  }

  // The requests of one run, or of the recorded run before a cut, with the
  // status the steps produced in it.
  struct Segment {
    std::vector<zel::sim::RequestRecord> requests;
    std::string status;
  };

  // Judges one case from what reached the cloud. usable: the store held a
  // usable record at the start of the case.
  Result judge(bool ended, const std::vector<Segment>& segments, bool usable) {
    const Variant& v = GetParam();
    const auto messages = log.messages();
    auto logged = [&](const std::string& prefix) {
      for (const auto& m : messages) {
        if (m.compare(0, prefix.size(), prefix) == 0) {
          return true;
        }
      }
      return false;
    };
    const std::string completion =
        std::string(R"({"command_id": ")") + v.command_id + R"(", "command_status": "done"})";
    int completions = 0;
    int summaries = 0;
    int idles = 0;
    bool wrong = false;
    bool anything = false;
    for (const auto& segment : segments) {
      for (const auto& r : segment.requests) {
        anything = true;
        if (r.method == "complete") {
          // The task's completion carries the runner's status, whatever the steps gave.
          ++completions;
          wrong = wrong || r.body != completion;
        } else if (r.method == "report_summary") {
          ++summaries;
          wrong =
              wrong || r.body.find("\"status\": \"" + segment.status + "\"") == std::string::npos;
        } else if (r.method == "report_status" && r.body.find("idle") != std::string::npos) {
          ++idles;
        }
      }
    }
    if (!ended) {
      return {"WEDGE", false};
    }
    if (!store::dump("/tasks").empty()) {
      return {"RECORD LEFT", false};
    }
    if (wrong) {
      return {"WRONG SUMMARY", false};
    }
    if (logged("Dropping unreadable task record reset_wifi")) {
      return usable ? Result{"DROPPED A USABLE RECORD", false} : Result{"dropped", true};
    }
    if (completions > 2 || summaries > 2 || idles > 2) {
      return {"REPORTED " + std::to_string(std::max({completions, summaries, idles})) + " TIMES",
              false};
    }
    if (completions >= 1 && summaries >= 1 && idles >= 1) {
      return {completions > 1 ? "completes, twice" : "completes", true};
    }
    if (!anything) {
      // Sound only where nothing usable was stored: a usable record must
      // complete, or be dropped with its line.
      return usable ? Result{"DELETED A USABLE RECORD", false} : Result{"nothing", true};
    }
    return {"LOST", false};
  }

  // The store holds the first `cut` operations, without `lost` (if any).
  Result replay(std::size_t cut, int lost) {
    initial_store();
    std::vector<store::Write> kept;
    for (std::size_t i = 0; i < cut; ++i) {
      if (static_cast<int>(i) != lost) {
        kept.push_back(ops[i]);
      }
    }
    apply(kept);
    agent.clear_records();
    log.clear();
    const bool usable = usable_record_stored();
    const std::string status = status_of_next_start();
    const bool ended = start_once(false);
    return judge(ended, {{sent_before(cut), GetParam().status}, {agent.requests(), status}},
                 usable);
  }

  // A live run whose write number `index` fails, then one more start.
  // The write chosen failed, and every write before it held as recorded.
  Result fail_live(std::size_t index) {
    initial_store();
    agent.clear_records();
    log.clear();
    const bool usable_first = usable_record_stored();
    const std::string first_status = status_of_next_start();
    store::clear_writes();
    store::fail_write_at(static_cast<int>(index));
    bool ended = start_once(!GetParam().restored);
    const bool reached = !store::fail_write_pending();
    store::fail_write_at(-1);
    const auto live = store::writes();
    bool held = live.size() >= index;
    for (std::size_t i = 0; held && i < index; ++i) {
      held = live[i].op == ops[i].op && live[i].key == ops[i].key && live[i].value == ops[i].value;
    }
    if (!reached || !held) {
      return {reached ? "WRITES BEFORE IT DIFFER" : "WRITE NEVER FAILED", false};
    }
    const auto first = agent.requests();
    agent.clear_records();
    const bool usable = usable_record_stored();
    const std::string second_status = status_of_next_start();
    ended = start_once(false) && ended;
    return judge(ended, {{first, first_status}, {agent.requests(), second_status}},
                 usable || usable_first);
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  std::vector<std::string> cmds;
  zch::JsonPtr params{json_loads(R"({"password": "pw"})", 0, nullptr)};
  std::vector<store::Write> ops;
  std::vector<Sent> timeline;
};

TEST_P(CrashExplorer, EveryCutLostAndFailedWrite_EndsSoundly) {
  record_course();
  if (HasFatalFailure()) {
    return;
  }
  const std::size_t n = ops.size();
  std::vector<std::string> bad;
  std::ostringstream table;
  table << "| # | operation | cut after it | lost | lost, cut after the next | fails |\n"
        << "|---|---|---|---|---|---|\n";
  const Result empty = replay(0, -1);
  table << "| 0 | (none) | " << empty.outcome << " | | | |\n";
  if (!empty.sound) {
    bad.push_back("cut after 0: " + empty.outcome);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Result cut = replay(i + 1, -1);
    const Result lost = replay(n, static_cast<int>(i));
    Result lost_cut = i + 1 < n ? replay(i + 2, static_cast<int>(i)) : Result{"-", true};
    // The one case the record cannot guard: the store acknowledged a status
    // and lost it, yet kept the state written after it. Status and state are
    // two keys; only a record format that ties them in one key could tell.
    if (!lost_cut.sound && lost_cut.outcome == "WRONG SUMMARY" && i + 1 < n &&
        is_set_of(ops[i], "detailed_status") && is_set_of(ops[i + 1], "state")) {
      lost_cut = Result{"stale summary (known limit)", true};
    }
    const Result failed = fail_live(i);
    const std::string at = std::to_string(i + 1) + " (" + op_text(ops[i]) + ")";
    const std::pair<const char*, const Result*> cells[] = {{"cut after", &cut},
                                                           {"lost", &lost},
                                                           {"lost, cut after the next", &lost_cut},
                                                           {"fails", &failed}};
    for (const auto& c : cells) {
      if (!c.second->sound) {
        bad.push_back(std::string(c.first) + " " + at + ": " + c.second->outcome);
      }
    }
    table << "| " << i + 1 << " | `" << op_text(ops[i]) << "` | " << cut.outcome << " | "
          << lost.outcome << " | " << lost_cut.outcome << " | " << failed.outcome << " |\n";
  }
  std::cout << "Crash explorer, " << GetParam().name << " (" << n << " operations):\n"
            << table.str() << std::flush;
  for (const auto& b : bad) {
    ADD_FAILURE() << b;
  }
  // Every cell as it was chosen: a cell that moves, even to another sound
  // outcome, is a change of behaviour to look at.
  const std::string golden_path = std::string(ZCH_EXPLORER_TABLES) + "/" + GetParam().name + ".md";
  std::ifstream golden_file(golden_path);
  std::string golden((std::istreambuf_iterator<char>(golden_file)),
                     std::istreambuf_iterator<char>());
  ASSERT_FALSE(golden.empty()) << "cannot read " << golden_path;
  std::istringstream want(golden);
  std::istringstream got(table.str());
  std::string want_line;
  std::string got_line;
  int row = 0;
  while (std::getline(want, want_line)) {
    if (!std::getline(got, got_line)) {
      got_line = "(none)";
    }
    EXPECT_EQ(got_line, want_line) << "row " << row << " moved from " << golden_path;
    ++row;
  }
  EXPECT_FALSE(std::getline(got, got_line))
      << "a row more than " << golden_path << ": " << got_line;
}

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Explorer, CrashExplorer, ::testing::ValuesIn(kVariants), variant_name);

// The same for a reboot written ahead: its life is one start that runs it
// and stops before the runner ends, then a start after the device booted
// again, which reports it, and a redelivery. A power cut after each of its
// writes, then a start on a booted device and a redelivery: the reboot ran
// at most once in all, every "complete" of it carries one status, and no
// started entry is left. A failed write at each place: the same, the one
// fallback being a failed write-ahead, after which it runs again as before.
class WriteAheadExplorer : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    boot_path_ = ::testing::TempDir() + "zch_explorer_boot_" + std::to_string(getpid());
    zch::testing::set_boot_id_path(boot_path_.c_str());
  }
  void TearDown() override {
    agent.drop_pending();
    zch::testing::set_boot_id_path("/proc/sys/kernel/random/boot_id");
    std::remove(boot_path_.c_str());
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  // A start of a fresh process on the store, on a device with boot id boot:
  // the reboot delivered once, its runner ending or not.
  void life(const std::string& boot, bool runner_ends) {
    std::ofstream(boot_path_) << boot << "\n";
    zch::command_ledger().reset();
    zch::running_commands().reset();
    zch::started_commands().reset();
    zel::commands::testing::set_runner_completions(runner_ends ? 1 : 0);
    std::vector<std::string> cmds;
    ASSERT_TRUE(g_handler_api.init(&agent, cmds));
    auto event = zch::JsonPtr(json_loads(
        R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "wa-1"}}})", 0,
        nullptr));
    ASSERT_TRUE(agent.deliver(event.get()));
    ASSERT_TRUE(agent.wait_idle(testsupport::kDeadline));
    ASSERT_TRUE(zel::commands::testing::wait_runners(testsupport::kDeadline));
    g_handler_api.uninit();
    agent.clear_registrations();
  }
  int calls_of(const char* fn) const {
    int n = 0;
    for (const auto& c : zel::commands::testing::calls()) {
      n += c.fn == fn ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& r : agent.requests()) {
      if (r.method == "complete") {
        auto body = zch::JsonPtr(json_loads(r.body.c_str(), 0, nullptr));
        out.emplace_back(json_string_value(json_object_get(body.get(), "command_status")));
      }
    }
    return out;
  }
  // Whatever is left after the cut or the failure, checked once more stores
  // have been started on it.
  void expect_sound(int runs_allowed) {
    EXPECT_LE(calls_of("run_reboot_command"), runs_allowed);
    const auto all = statuses();
    ASSERT_FALSE(all.empty()) << "the cloud never heard of it";
    for (const auto& status : all) {
      EXPECT_EQ(status, all.back()) << "two statuses for one run";
    }
    EXPECT_TRUE(store::dump(zch::kStartedKey).empty()) << "a started entry is left";
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  std::string boot_path_;
};

TEST_F(WriteAheadExplorer, EveryCutAndFailedWrite_RunsTheRebootOnceAndReportsItOnce) {
  store::reset();
  life("boot-one", false);
  life("boot-two", true);
  const std::vector<store::Write> ops = store::writes();
  ASSERT_EQ(ops.size(), 3u) << "write-ahead, ledger, the entry gone";
  ASSERT_EQ(calls_of("run_reboot_command"), 1);
  EXPECT_EQ(statuses(), std::vector<std::string>(2, zch::kRebootedStatus));

  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    SCOPED_TRACE("power cut after write " + std::to_string(cut));
    store::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    for (std::size_t i = 0; i < cut; ++i) {
      if (ops[i].op == store::Op::kSet) {
        zel::setMgmt::setKey(ops[i].key, ops[i].value);
      } else {
        zel::setMgmt::deleteKey(ops[i].key);
      }
    }
    // Before the write-ahead nothing ran; from it on the reboot ran once.
    life("boot-three", true);
    life("boot-four", true);
    expect_sound(cut == 0 ? 1 : 0);
    if (cut != 0) {
      EXPECT_EQ(calls_of("done"), 0) << "a continuation of an earlier process's run";
    }
  }
  for (std::size_t failed = 0; failed < ops.size(); ++failed) {
    SCOPED_TRACE("write " + std::to_string(failed) + " fails");
    store::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    store::fail_write_at(static_cast<int>(failed));
    life("boot-one", false);
    life("boot-two", true);
    store::clear_failures();
    life("boot-three", true);
    // A failed write-ahead: not known at the next start, run again as before.
    expect_sound(failed == 0 ? 2 : 1);
  }
}

}  // namespace
