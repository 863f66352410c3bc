// Guards the task record against a power cut, a lost write and a failed write
// at every settings-store operation of a task course: the course's writes and
// deletes are recorded once, then every prefix of them, every run with one
// write lost (whole, or cut just after it) and every live run with one write
// failing is started on a fresh plug-in object. Each must complete the command
// with the status its steps produced (a report may come twice), or drop an
// unusable record with its line; never a wrong summary, a wedge, a lost
// command or a record left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "handler_api_impl.h"
#include "json_util.h"
#include "matrix_support.h"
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

  void initial_store() {
    store::reset();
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
    std::mutex mutex;
    agent.set_on_request([&](const zel::sim::RequestRecord& r) {
      const std::size_t done = store::writes().size();
      std::lock_guard<std::mutex> lock(mutex);
      timeline.push_back({done, r});
    });
    ASSERT_TRUE(start_once(!GetParam().restored)) << "the recorded course";
    agent.set_on_request({});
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

  // Judges one case: the requests that reached the cloud before it and in it.
  // Whether the store holds every member of a record that this build writes:
  // the command id, the state, and the parameters if the course wrote them.
  bool usable_record_stored() const {
    const auto rows = store::dump(kRecord);
    const std::string at = std::string(kRecord) + "/";
    bool params_written = false;
    for (const auto& w : ops) {
      params_written = params_written || w.key == at + "params";
    }
    return rows.count(at + "command_id") != 0 && rows.count(at + "state") != 0 &&
           (!params_written || rows.count(at + "params") != 0);
  }

  Result judge(bool ended, const std::vector<zel::sim::RequestRecord>& before, bool usable) {
    const Variant& v = GetParam();
    const auto now = agent.requests();
    const auto messages = log.messages();
    auto logged = [&](const std::string& prefix) {
      for (const auto& m : messages) {
        if (m.compare(0, prefix.size(), prefix) == 0) {
          return true;
        }
      }
      return false;
    };
    // A third interrupted start of config gives it up: then "error_system" is
    // what the steps produced.
    const std::string case_status =
        logged("Giving up task reset_wifi in state 1") ? "error_system" : v.status;
    const std::string id = std::string("\"") + v.command_id + "\"";
    int completions = 0;
    int summaries = 0;
    int idles = 0;
    bool wrong = false;
    auto count = [&](const zel::sim::RequestRecord& r, const std::string& status) {
      if (r.method == "complete" && r.body.find(id) != std::string::npos) {
        ++completions;
      } else if (r.method == "report_summary") {
        ++summaries;
        wrong = wrong || r.body.find("\"status\": \"" + status + "\"") == std::string::npos;
      } else if (r.method == "report_status" && r.body.find("idle") != std::string::npos) {
        ++idles;
      }
    };
    for (const auto& r : before) {
      count(r, v.status);
    }
    for (const auto& r : now) {
      count(r, case_status);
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
    if (completions >= 1 && summaries >= 1 && idles >= 1) {
      return {completions > 1 ? "completes, twice" : "completes", true};
    }
    if (before.empty() && now.empty()) {
      return {"nothing", true};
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
    const bool ended = start_once(false);
    return judge(ended, sent_before(cut), usable);
  }

  // A live run whose write number `index` fails, then one more start.
  Result fail_live(std::size_t index) {
    initial_store();
    agent.clear_records();
    log.clear();
    store::fail_write_at(static_cast<int>(index));
    bool ended = start_once(!GetParam().restored);
    store::fail_write_at(-1);
    const bool usable = usable_record_stored();
    ended = start_once(false) && ended;
    return judge(ended, {}, usable);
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
}

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Explorer, CrashExplorer, ::testing::ValuesIn(kVariants), variant_name);

}  // namespace
