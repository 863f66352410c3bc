// The seeded simulation of a device's whole life. From one seed it makes one
// life: which misbehaviours are on for it (swarm style: each seed switches on
// a random subset), and the starts of the device, each a list of steps. Each
// start runs in a zch_sim_host process of its own on the same store; the
// driver kills some with SIGKILL at a random moment. An oracle with its own
// model then reads the hosts' event logs, their exit statuses and stderr,
// and the store, and checks the invariants (docs/TESTING.md lists them and
// the limits it applies). A failing life is written as a replayable file and
// shrunk by dropping steps and starts while it still fails.
//
//   zch_sim [--seeds N] [--seconds S] [--seed K] [--first K] [--jobs J]
//           [--life FILE] [--out DIR] [--no-shrink] [--keep] [--stop] [--without KNOB]...
//           [--plugin SO]
#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sanitized.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using JsonPtr = std::unique_ptr<json_t, void (*)(json_t*)>;

using zel_test::kSanitized;

// Scaled time: one device second is this many real seconds.
constexpr double kScale = 0.001;
constexpr double kDeadlineLow = 300;   // device seconds after the send, never before
constexpr double kDeadlineHigh = 330;  // and never after
constexpr double kTickS = 30;          // the deadline's watch: a tenth of it
// Real milliseconds a task's step may take between its back-off's end and
// its next timer (a store write, a setter, a request made and sent).
constexpr double kStepMs = kSanitized ? 150 : 50;
constexpr std::size_t kLedgerSize = 32;
constexpr int kTaskNames = 64;
constexpr const char* kLedgerKey = "/commands/finished";
// The heap, less the store's own memory, may grow this much between two
// unloads: the stand-ins keep what they are given, and an agent that never
// answers keeps every such request (about 1.2 KB each: 84 and 107 KB were
// seen after some 70 unanswered commands). It catches a leak per load.
constexpr double kHeapSlack = 256 * 1024;
// A start that has not ended after this long has hung.
constexpr int kStartTimeoutS = kSanitized ? 120 : 40;

JsonPtr make(json_t* j) { return JsonPtr(j, json_decref); }

// A small, fully specified generator: the same seed makes the same life on
// every platform and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
  }

 private:
  std::uint64_t s_;
};

const std::vector<std::string> kDirect = {"key_generation",   "tunnel_initiate",  "tunnel_disband",
                                          "investigate_vant", "restart_services", "reboot"};

// The misbehaviours a life may switch on.
const std::vector<std::string> kKnobs = {
    "redeliver",     "tasks",         "unknown",        "bad_event",    "expire",
    "agent_late",    "agent_past",    "agent_never",    "agent_twice",  "agent_inline",
    "agent_null",    "agent_status",  "agent_create",   "agent_send",   "agent_throw",
    "release_throw", "runner_late",   "runner_never",   "runner_twice", "setter_fail",
    "setter_throw",  "run_task_fail", "run_task_throw", "abort",        "store_read",
    "store_write",   "store_lost",    "store_odd",      "reinit_same",  "reinit_new",
    "reload",        "exit",          "kill",           "idle",         "ledger_overflow"};

// Knobs no life switches on (--without), for a campaign that leaves one out.
std::set<std::string> g_knobs_off;

class LifeMaker {
 public:
  explicit LifeMaker(std::uint64_t seed) : seed_(seed), rng_(seed) {}

  JsonPtr make_life() {
    JsonPtr life = make(json_object());
    json_object_set_new(life.get(), "seed", json_integer(static_cast<json_int_t>(seed_)));
    json_object_set_new(life.get(), "scale", json_real(kScale));
    json_t* knobs = json_array();
    for (const std::string& knob : kKnobs) {
      // The draw is made whatever is left out, so that a seed keeps its life.
      if (rng_.chance(45) && g_knobs_off.count(knob) == 0) {
        on_.insert(knob);
        json_array_append_new(knobs, json_string(knob.c_str()));
      }
    }
    json_object_set_new(life.get(), "knobs", knobs);
    // The device's timer does not say what a delay of 0 does: either way.
    json_object_set_new(life.get(), "zero_disarms", json_boolean(on("zero_disarms")));
    json_t* starts = json_array();
    const int count = 2 + rng_.below(4);
    for (int i = 0; i < count; ++i) {
      json_array_append_new(starts, i + 1 == count ? final_start() : start());
    }
    json_object_set_new(life.get(), "starts", starts);
    return life;
  }

 private:
  bool on(const char* knob) const { return on_.count(knob) != 0; }

  static json_t* step(const char* op) { return json_pack("{s:s}", "op", op); }

  std::string new_direct_id() { return "d" + std::to_string(next_direct_++); }

  void deliver(json_t* steps, const std::string& cmd, const std::string& id) {
    json_array_append_new(
        steps, json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", cmd.c_str(), "id", id.c_str()));
    if (std::find(used_.begin(), used_.end(), std::make_pair(cmd, id)) == used_.end()) {
      used_.emplace_back(cmd, id);
    }
  }

  void deliver_new(json_t* steps) {
    if (on("tasks") && rng_.chance(35)) {
      const std::string name = "task_" + std::to_string(next_task_++ % kTaskNames);
      deliver(steps, name, name);
    } else {
      deliver(steps, rng_.pick(kDirect), new_direct_id());
    }
  }

  void agent_fault(json_t* steps) {
    std::vector<std::pair<std::string, std::string>> modes;
    if (on("agent_never")) {
      modes.push_back({"delivery", "never"});
      modes.push_back({"delivery", "after_uninit"});
    }
    if (on("agent_twice")) {
      modes.push_back({"delivery", "twice"});
      modes.push_back({"delivery", "again_later"});
    }
    if (on("agent_null")) modes.push_back({"delivery", "null"});
    if (on("agent_inline")) modes.push_back({"send", "inline"});
    if (on("agent_create")) {
      modes.push_back({"create", "fails"});
      modes.push_back({"create", "throws_before"});
      modes.push_back({"create", "throws_after"});
    }
    if (on("agent_send")) modes.push_back({"send", "fails"});
    if (on("agent_throw")) {
      modes.push_back({"send", "throws_before"});
      modes.push_back({"send", "throws_after"});
    }
    if (on("release_throw")) {
      modes.push_back({"release", "throws_before"});
      modes.push_back({"release", "throws_after"});
    }
    if (modes.empty()) {
      return;
    }
    const auto& m = rng_.pick(modes);
    json_array_append_new(
        steps, json_pack("{s:s,s:s,s:s,s:i}", "op", "agent_fault", "at", m.first.c_str(), "mode",
                         m.second.c_str(), "skip", rng_.below(3)));
  }

  void rule(json_t* steps) {
    std::vector<int> kinds;
    if (on("agent_late")) kinds.push_back(0);
    if (on("agent_past")) kinds.push_back(1);
    if (on("agent_status")) kinds.push_back(2);
    if (on("agent_send")) kinds.push_back(3);
    if (kinds.empty()) {
      return;
    }
    const int kind = rng_.pick(kinds);
    const char* method = rng_.chance(50) ? "complete" : "";
    json_t* r =
        json_pack("{s:s,s:s,s:i}", "op", "rule", "method", method, "count", 1 + rng_.below(4));
    // Latencies are device time, as every delay here: a late answer, and one
    // past the 300 s deadline.
    if (kind == 0) json_object_set_new(r, "latency_ms", json_integer(1000 * (1 + rng_.below(250))));
    if (kind == 1)
      json_object_set_new(r, "latency_ms", json_integer(1000 * (310 + rng_.below(400))));
    if (kind == 2) json_object_set_new(r, "status", json_integer(1 + rng_.below(500)));
    if (kind == 3) json_object_set_new(r, "refuse_send", json_true());
    json_array_append_new(steps, r);
  }

  void store_fault(json_t* steps) {
    std::vector<json_t*> options;
    if (on("store_write")) {
      options.push_back(json_pack("{s:s,s:s,s:s,s:s}", "op", "store_fault", "kind", "fail_keys",
                                  "store_op", "set", "prefix",
                                  rng_.chance(50) ? kLedgerKey : "/tasks"));
      options.push_back(json_pack("{s:s,s:s,s:s,s:i}", "op", "store_fault", "kind", "fail_next",
                                  "store_op", rng_.chance(70) ? "set" : "delete", "count",
                                  1 + rng_.below(3)));
      options.push_back(json_pack("{s:s,s:s,s:i}", "op", "store_fault", "kind", "fail_write_at",
                                  "index", rng_.below(6)));
    }
    if (on("store_lost")) {
      options.push_back(json_pack("{s:s,s:s,s:i}", "op", "store_fault", "kind", "lose_writes",
                                  "count", 1 + rng_.below(3)));
    }
    if (on("store_read")) {
      options.push_back(json_pack("{s:s,s:s,s:s,s:i}", "op", "store_fault", "kind", "fail_next",
                                  "store_op", rng_.chance(50) ? "get" : "getvalue", "count",
                                  1 + rng_.below(2)));
    }
    if (options.empty()) {
      return;
    }
    const std::size_t chosen =
        static_cast<std::size_t>(rng_.below(static_cast<int>(options.size())));
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i == chosen) {
        json_array_append_new(steps, options[i]);
      } else {
        json_decref(options[i]);
      }
    }
  }

  void outcome(json_t* steps) {
    const std::string task =
        "task_" + std::to_string(rng_.below(std::max(1, next_task_)) % kTaskNames);
    std::vector<int> kinds;
    if (on("runner_late")) kinds.push_back(0);
    if (on("runner_never")) kinds.push_back(1);
    if (on("runner_twice")) kinds.push_back(2);
    if (on("setter_fail")) kinds.push_back(3);
    if (on("run_task_fail")) kinds.push_back(4);
    if (on("setter_throw")) kinds.push_back(5);
    if (on("run_task_throw")) kinds.push_back(6);
    if (kinds.empty()) {
      return;
    }
    switch (rng_.pick(kinds)) {
      case 0:
        json_array_append_new(
            steps, json_pack("{s:s,s:i}", "op", "runner_delay", "scaled_s", 1 + rng_.below(400)));
        break;
      case 1:
        json_array_append_new(steps, json_pack("{s:s,s:s}", "op", "runner_end", "end", "never"));
        break;
      case 2:
        json_array_append_new(steps, json_pack("{s:s,s:s}", "op", "runner_end", "end", "twice"));
        break;
      case 3:
        json_array_append_new(
            steps, json_pack("{s:s,s:s,s:s}", "op", "setter_result", "setter", "config_enable_wifi",
                             "json", rng_.chance(50) ? "" : "{\"status\": \"error\"}"));
        break;
      case 4:
        json_array_append_new(steps, json_pack("{s:s,s:s,s:i}", "op", "run_task_result", "name",
                                               task.c_str(), "result", -1));
        break;
      case 5:
        json_array_append_new(
            steps, json_pack("{s:s,s:s}", "op", "throw_setter", "name", "config_enable_wifi"));
        break;
      default:
        json_array_append_new(steps,
                              json_pack("{s:s,s:s}", "op", "throw_run_task", "name", task.c_str()));
        break;
    }
  }

  // An answer given again after the library was unloaded and loaded again,
  // while the new load has a request of the same rank out: both loads'
  // first request, so that numbers that restart at every load would meet.
  void echo_after_reload(json_t* steps) {
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "reload", "gap_s", 0));
    json_array_append_new(steps, json_pack("{s:s,s:s,s:s,s:i}", "op", "agent_fault", "at",
                                           "delivery", "mode", "again_later", "skip", 0));
    deliver(steps, rng_.pick(kDirect), new_direct_id());
    json_array_append_new(steps, wait(50));
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "reload", "gap_s", 0));
    json_array_append_new(
        steps, json_pack("{s:s,s:s,s:i,s:i}", "op", "rule", "method", "complete", "latency_ms",
                         1000 * (100 + rng_.below(150)), "count", 1));
    deliver(steps, rng_.pick(kDirect), new_direct_id());
    json_array_append_new(steps, wait(20 + rng_.below(60)));
    json_array_append_new(steps, step("deliver_kept"));
  }

  // A callback still out at the unload, answered during the gap before the
  // next load: an "expired" answer, a completion whose send threw after
  // queueing, or one given up at its deadline. Its code must still be there.
  void answer_after_unload(json_t* steps) {
    const int latency = 20 + rng_.below(200);
    std::vector<int> kinds = {0};
    if (on("agent_throw")) kinds.push_back(1);
    if (on("agent_past")) kinds.push_back(2);
    const int kind = rng_.pick(kinds);
    const int answer_after = kind == 2 ? 310 + latency : latency;
    json_array_append_new(steps, json_pack("{s:s,s:s,s:i,s:i}", "op", "rule", "method", "complete",
                                           "latency_ms", 1000 * answer_after, "count", 1));
    if (kind == 0) {
      json_array_append_new(steps, json_pack("{s:s,s:s,s:s}", "op", "expire", "cmd", "reboot", "id",
                                             new_direct_id().c_str()));
    } else {
      if (kind == 1) {
        json_array_append_new(steps, json_pack("{s:s,s:s,s:s,s:i}", "op", "agent_fault", "at",
                                               "send", "mode", "throws_after", "skip", 0));
      }
      deliver(steps, rng_.pick(kDirect), new_direct_id());
    }
    // For a completion given up: past its deadline, then the unload.
    json_array_append_new(steps, wait(kind == 2 ? 340 : 5));
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "reload", "gap_s",
                                           answer_after + 30 - (kind == 2 ? 340 : 5)));
  }

  json_t* wait(double scaled_s) {
    return json_pack("{s:s,s:f}", "op", "wait", "scaled_s", scaled_s);
  }

  json_t* start() {
    json_t* pre = json_array();
    json_t* steps = json_array();
    if (on("store_read") && rng_.chance(60)) {
      json_array_append_new(
          pre, rng_.chance(50) ? json_pack("{s:s,s:s,s:s,s:i}", "op", "store_fault", "kind",
                                           "fail_next", "store_op", "get", "count", 1)
                               : json_pack("{s:s,s:s,s:s,s:s}", "op", "store_fault", "kind",
                                           "fail_keys", "store_op", "get", "prefix", kLedgerKey));
    }
    if (on("store_odd") && rng_.chance(40)) {
      const std::vector<std::string> values = {"garbage", "[[\"x\",\"done\"],5]", "{}", "[]"};
      json_array_append_new(pre, json_pack("{s:s,s:s,s:s}", "op", "odd", "key", kLedgerKey, "value",
                                           rng_.pick(values).c_str()));
    }
    const int n = 4 + rng_.below(12);
    for (int i = 0; i < n; ++i) {
      switch (rng_.below(16)) {
        case 0:
        case 1:
        case 2:
          deliver_new(steps);
          break;
        case 3:
          if (on("redeliver") && !used_.empty()) {
            const auto& u = rng_.pick(used_);
            deliver(steps, u.first, u.second);
          } else {
            deliver_new(steps);
          }
          break;
        case 4:
          if (on("unknown")) deliver(steps, "no_such_command", new_direct_id());
          if (on("bad_event")) {
            json_array_append_new(steps, json_pack("{s:s,s:s}", "op", "deliver", "cmd", "reboot"));
          }
          break;
        case 5:
          if (on("expire")) {
            const std::string id =
                used_.empty() || rng_.chance(50) ? new_direct_id() : rng_.pick(used_).second;
            json_array_append_new(steps, json_pack("{s:s,s:s,s:s}", "op", "expire", "cmd", "reboot",
                                                   "id", id.c_str()));
          }
          break;
        case 6:
          agent_fault(steps);
          break;
        case 7:
          rule(steps);
          break;
        case 8:
          outcome(steps);
          break;
        case 9:
          store_fault(steps);
          break;
        case 10:
          json_array_append_new(steps, wait(1 + rng_.below(400)));
          break;
        case 11:
          if (on("idle")) {
            json_array_append_new(
                steps, json_pack("{s:s,s:i}", "op", "idle", "scaled_s", 120 + rng_.below(480)));
          } else {
            json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "settle", "scaled_s", 1000));
          }
          break;
        case 12:
          if (on("reinit_same") || on("reinit_new")) {
            const bool fresh = on("reinit_new") && (!on("reinit_same") || rng_.chance(50));
            json_array_append_new(steps,
                                  json_pack("{s:s,s:b}", "op", "reinit", "new_agent", fresh));
          }
          break;
        case 13:
          if (on("reload") && on("agent_twice") && rng_.chance(40)) {
            echo_after_reload(steps);
          } else if (on("reload") && rng_.chance(40)) {
            answer_after_unload(steps);
          } else if (on("reload")) {
            json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "reload", "gap_s",
                                                   rng_.chance(50) ? 0 : 50 + rng_.below(400)));
          }
          break;
        case 14:
          if (on("agent_never")) {
            json_array_append_new(steps, step("deliver_kept"));
          } else if (on("abort") && rng_.chance(30)) {
            const std::string task = "task_" + std::to_string(next_task_ % kTaskNames);
            json_array_append_new(
                steps,
                json_pack("{s:s,s:s}", "op", rng_.chance(50) ? "abort_run_task" : "abort_setter",
                          "name", rng_.chance(50) ? task.c_str() : "config_enable_wifi"));
            deliver(steps, task, task);
            ++next_task_;
          }
          break;
        default:
          if (on("ledger_overflow") && rng_.chance(50)) {
            for (std::size_t k = 0; k <= kLedgerSize; ++k) {
              deliver(steps, rng_.pick(kDirect), new_direct_id());
            }
          } else {
            deliver_new(steps);
          }
          break;
      }
    }
    json_t* s = json_object();
    // How the start ends: killed, an exit with work outstanding, or an end.
    if (on("kill") && rng_.chance(50)) {
      json_object_set_new(s, "kill_after_ms", json_integer(5 + rng_.below(900)));
    }
    if (on("exit") && rng_.chance(40)) {
      json_array_append_new(steps, json_pack("{s:s,s:b}", "op", "exit", "uninit", rng_.chance(50)));
    } else if (rng_.chance(60)) {
      json_array_append_new(steps, step("clear_faults"));
      json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "settle", "scaled_s", 1000));
      if (on("idle")) {
        json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "idle", "scaled_s", 300));
      }
    }
    json_object_set_new(s, "pre", pre);
    json_object_set_new(s, "steps", steps);
    return s;
  }

  // The last start has no fault: every id is delivered again, everything
  // must finish within the bound, and the device must then stay idle.
  json_t* final_start() {
    json_t* steps = json_array();
    for (const auto& u : used_) {
      if (u.first != "no_such_command") {
        deliver(steps, u.first, u.second);
      }
    }
    deliver(steps, "reboot", new_direct_id());
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "settle", "scaled_s", 1500));
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "idle", "scaled_s", 600));
    return json_pack("{s:b,s:[],s:o}", "final", true, "pre", "steps", steps);
  }

  std::uint64_t seed_;
  Rng rng_;
  std::set<std::string> on_;
  int next_direct_ = 1;
  int next_task_ = 0;
  std::vector<std::pair<std::string, std::string>> used_;
};

// ---------------------------------------------------------------------------
// Running a life.

struct StartResult {
  int status = 0;
  bool killed = false;  // by the driver
  bool timed_out = false;
  std::string err;
  std::vector<JsonPtr> events;
};

struct Paths {
  std::string host;
  std::string plugin;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string dump(json_t* j, std::size_t flags = JSON_INDENT(1) | JSON_PRESERVE_ORDER) {
  char* text = json_dumps(j, flags);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

StartResult run_start(const Paths& paths, const std::string& dir, int index, json_t* start) {
  StartResult result;
  const std::string log = dir + "/start" + std::to_string(index) + ".jsonl";
  const std::string err = dir + "/start" + std::to_string(index) + ".err";
  unlink(log.c_str());
  std::vector<std::string> args = {paths.host,
                                   "--life",
                                   dir + "/life.json",
                                   "--start",
                                   std::to_string(index),
                                   "--store",
                                   dir + "/store.db",
                                   "--log",
                                   log,
                                   "--plugin",
                                   paths.plugin,
                                   "--work",
                                   dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, paths.host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.status = -1;
    result.err = std::string("spawn: ") + std::strerror(rc);
    return result;
  }
  const long long kill_after = json_integer_value(json_object_get(start, "kill_after_ms"));
  const bool will_kill = json_object_get(start, "kill_after_ms") != nullptr;
  const auto begun = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    if (will_kill && !result.killed && elapsed >= kill_after) {
      kill(pid, SIGKILL);
      result.killed = true;
    } else if (elapsed > kStartTimeoutS * 1000 && !result.timed_out) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  result.status = status;
  result.err = read_file(err);
  std::istringstream lines(read_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    json_t* j = json_loads(line.c_str(), 0, nullptr);
    if (j != nullptr) {
      result.events.push_back(make(j));
    }
  }
  // Lines are written from several threads: put them in time order.
  std::stable_sort(result.events.begin(), result.events.end(),
                   [](const JsonPtr& a, const JsonPtr& b) {
                     return json_number_value(json_object_get(a.get(), "t")) <
                            json_number_value(json_object_get(b.get(), "t"));
                   });
  return result;
}

// ---------------------------------------------------------------------------
// The oracle: its own model of what must have happened.

const char* str(json_t* e, const char* key) {
  const char* v = json_string_value(json_object_get(e, key));
  return v != nullptr ? v : "";
}
double num(json_t* e, const char* key) { return json_number_value(json_object_get(e, key)); }
bool flag(json_t* e, const char* key) { return json_is_true(json_object_get(e, key)); }

// The command id and status in a "complete" report's body.
bool complete_body(json_t* e, std::string& id, std::string& status) {
  JsonPtr body = make(json_loads(str(e, "body"), 0, nullptr));
  const char* i = json_string_value(json_object_get(body.get(), "command_id"));
  const char* s = json_string_value(json_object_get(body.get(), "command_status"));
  if (i == nullptr) return false;
  id = i;
  status = s != nullptr ? s : "";
  return true;
}

// A request's answer: its agent and its number there.
long long answer_key(json_t* e) {
  return json_integer_value(json_object_get(e, "agent")) * 1000000000LL +
         json_integer_value(json_object_get(e, "seq"));
}

bool covers(const std::string& prefix, const std::string& key) {
  return key.compare(0, prefix.size(), prefix) == 0;
}

struct Run {
  int start = 0;
  double t = 0;
  bool finished = false;        // its report went out, or done was called: the ledger has it
  std::size_t begin_index = 0;  // its place in the order of runs and finishes
};

class Oracle {
 public:
  explicit Oracle(json_t* life) : life_(life) {}

  std::vector<std::string> check(std::vector<StartResult>& results, const std::string& db);

 private:
  void fail(int start, const std::string& what) {
    problems_.push_back("start " + std::to_string(start) + ": " + what);
  }
  void check_start(int index, StartResult& r, bool final);
  void note_fault(int index, json_t* step);
  void new_run(int index, const std::string& id, double t);
  void finished(int index, const std::string& id);
  bool exempt(const std::string& id, const Run& prev, int index, std::string& why) const;
  bool torn_by_a_cut(int index, const std::string& text) const;

  json_t* life_;
  std::vector<std::string> problems_;
  std::map<std::string, std::vector<Run>> runs_;
  // Ids in the order they began to run or finished: what the ledger may have added.
  std::vector<std::string> finish_order_;
  std::set<int> write_faults_;
  std::set<int> odd_ledger_;
  std::set<int> read_faults_;
  std::map<std::string, std::set<int>> delivered_in_;  // the starts an id was taken in
  // A run begun while an earlier run of its id was in flight in the same start.
  struct Overlap {
    std::string id;
    std::size_t earlier;  // its place in runs_[id]
    double earlier_t;
    double t;
  };
  std::vector<Overlap> overlapping_;
  std::set<int> abnormal_;  // killed, exited, aborted or crashed
  // Killed or aborted: cut between two writes, as a power cut cuts.
  std::set<int> cut_;
  // The starts in which a task's record was first written: its delivery was
  // taken (later writes change one key each, which a cut cannot tear).
  std::map<std::string, std::set<int>> record_written_in_;
  bool odd_records_ = false;
  // run_task outcomes configured in the current process.
  std::map<std::string, int> run_task_result_;
  std::set<std::string> run_task_throws_;
  std::set<std::string> run_task_aborts_;
};

void Oracle::note_fault(int index, json_t* s) {
  const std::string op = str(s, "op");
  if (op == "store_fault") {
    const std::string kind = str(s, "kind");
    const std::string sop = str(s, "store_op");
    const bool write =
        kind == "fail_write_at" || kind == "lose_writes" || sop == "set" || sop == "delete";
    if (write) {
      write_faults_.insert(index);
    } else {
      const std::string prefix = str(s, "prefix");
      if (kind == "fail_next" || covers(prefix, kLedgerKey) || sop == "enum") {
        read_faults_.insert(index);
      }
    }
  } else if (op == "odd") {
    odd_records_ = true;
    if (std::string(str(s, "key")) == kLedgerKey) {
      odd_ledger_.insert(index);
    }
  } else if (op == "run_task_result") {
    run_task_result_[str(s, "name")] =
        static_cast<int>(json_integer_value(json_object_get(s, "result")));
  } else if (op == "throw_run_task") {
    run_task_throws_.insert(str(s, "name"));
  } else if (op == "abort_run_task") {
    run_task_aborts_.insert(str(s, "name"));
  }
}

// A second run of an id is allowed only where a documented limit applies.
bool Oracle::exempt(const std::string& id, const Run& prev, int index, std::string& why) const {
  if (!prev.finished) {
    why =
        "the earlier run never finished (a runner that never completed, or a process that "
        "died before the ledger was written)";
    return true;
  }
  // A failed or lost write leaves what was stored before: only the start
  // in which the id was written can have lost it, or contents put in the
  // store since.
  if (write_faults_.count(prev.start) != 0) {
    why = "the store could not keep the ledger (a write fault in the start it ran)";
    return true;
  }
  for (int s = prev.start; s <= index; ++s) {
    if (odd_ledger_.count(s) != 0) {
      why = "the ledger was replaced by odd contents in start " + std::to_string(s);
      return true;
    }
  }
  if (read_faults_.count(prev.start) != 0 || read_faults_.count(index) != 0) {
    why = "the ledger could not be read in that start";
    return true;
  }
  // A task admitted where the ledger could not be read runs on from its
  // record in the starts after.
  const auto delivered = delivered_in_.find(id);
  for (int s = prev.start + 1; delivered != delivered_in_.end() && s < index; ++s) {
    if (read_faults_.count(s) != 0 && delivered->second.count(s) != 0) {
      why = "delivered in start " + std::to_string(s) + ", where the ledger could not be read";
      return true;
    }
  }
  // Every id that ran or finished since the earlier run began may have been
  // added after it: the ledger's adds are not seen (its own comes at the
  // runner's end, before any report or done), so the count is an upper bound.
  std::set<std::string> later;
  for (std::size_t i = prev.begin_index + 1; i < finish_order_.size(); ++i) {
    if (finish_order_[i] != id) {
      later.insert(finish_order_[i]);
    }
  }
  if (later.size() >= kLedgerSize) {
    why = "evicted from the ledger by " + std::to_string(later.size()) + " later ids";
    return true;
  }
  return false;
}

void Oracle::new_run(int index, const std::string& id, double t) {
  auto& runs = runs_[id];
  if (!runs.empty()) {
    std::string why;
    // Still in flight in this start: told at the start's end, once it is
    // known whether that run finished.
    if (!runs.back().finished && runs.back().start == index) {
      overlapping_.push_back(Overlap{id, runs.size() - 1, runs.back().t, t});
    } else if (!exempt(id, runs.back(), index, why)) {
      fail(index, "command " + id + " ran again (first in start " +
                      std::to_string(runs.back().start) + "), and no limit applies");
    }
  }
  finish_order_.push_back(id);
  runs.push_back(Run{index, t, false, finish_order_.size() - 1});
}

// Every end the ledger records counts for its order, a run's or not: a task
// whose run_task failed still sends its "complete", and is added with it.
void Oracle::finished(int index, const std::string& id) {
  finish_order_.push_back(id);
  const auto found = runs_.find(id);
  if (found == runs_.end()) {
    return;
  }
  // The earliest run of this start still out: two may be in flight at once.
  for (Run& run : found->second) {
    if (run.start == index && !run.finished) {
      run.finished = true;
      return;
    }
  }
}

// A task record dropped as unreadable is one a cut left half written, as
// the crash explorer judges a power cut: the last start before this one that
// wrote the record was killed or aborted.
bool Oracle::torn_by_a_cut(int index, const std::string& text) const {
  const std::string dropping = "Dropping unreadable task record ";
  const auto at = text.find(dropping);
  if (at == std::string::npos) {
    return false;
  }
  std::string name = text.substr(at + dropping.size());
  name = name.substr(0, name.find_first_of(" \n"));
  const auto written = record_written_in_.find(name);
  if (written == record_written_in_.end()) {
    return false;
  }
  const auto before = written->second.lower_bound(index);
  return before != written->second.begin() && cut_.count(*std::prev(before)) != 0;
}

void Oracle::check_start(int index, StartResult& r, bool final) {
  run_task_result_.clear();
  run_task_throws_.clear();
  run_task_aborts_.clear();
  const bool aborted_on_purpose = r.err.find("commands stand-in: abort in") != std::string::npos;
  if (r.timed_out) {
    fail(index, "the host did not end within " + std::to_string(kStartTimeoutS) + " s (a hang)");
  } else if (WIFSIGNALED(r.status)) {
    const int sig = WTERMSIG(r.status);
    if (!(sig == SIGKILL && r.killed) && !(sig == SIGABRT && aborted_on_purpose)) {
      fail(index, std::string("the host died of signal ") + std::to_string(sig) + " (" +
                      strsignal(sig) + ")");
    }
  } else if (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0) {
    fail(index, "the host exited with status " + std::to_string(WEXITSTATUS(r.status)));
  }
  for (const char* marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:", "ERROR: LeakSanitizer"}) {
    if (r.err.find(marker) != std::string::npos) {
      const auto at = r.err.find(marker);
      fail(index, std::string("sanitizer: ") + r.err.substr(at, 300));
    }
  }
  bool ended = false;
  const double scale_ms = kScale * 1000;
  const double slack_ms = kSanitized ? 60 : 20;
  std::map<std::string, int> done_count;
  std::map<std::string, int> run_count;
  std::map<std::string, double> last_run_t;
  std::vector<json_t*> completes;    // "complete" requests of this start
  std::vector<double> thrown_sends;  // when a completion's send threw
  struct Backoff {
    double t;        // armed at
    long s;          // its delay
    long tid;        // the thread that armed it
    double wait_ms;  // that thread's run-queue wait so far
  };
  std::map<long, Backoff> backoffs;  // by timer
  std::vector<double> loads;         // when each copy was loaded
  std::map<long long, double> answer_t;
  for (auto& ev : r.events) {
    json_t* e = ev.get();
    if (std::string(str(e, "e")) == "ans" && !flag(e, "flushed")) {
      answer_t.emplace(answer_key(e), num(e, "t"));
    }
  }
  // The final start's deliveries taken (id, when the host began to hand it
  // over) and every "complete" of an id: the answer may be recorded on the
  // agent's thread before the host records the delivery it answers.
  std::vector<std::pair<std::string, double>> delivered_final;
  std::map<std::string, std::vector<double>> complete_t;
  double deliver_step_t = 0;
  bool inline_answers = false;
  for (auto& ev : r.events) {
    json_t* e = ev.get();
    const std::string kind = str(e, "e");
    const double t = num(e, "t");
    if (kind == "step") {
      note_fault(index, e);
      if (std::string(str(e, "op")) == "deliver") {
        deliver_step_t = t;
      }
      if (std::string(str(e, "mode")) == "inline") {
        inline_answers = true;
      }
    } else if (kind == "violation") {
      fail(index, str(e, "what"));
    } else if (kind == "uninit" || kind == "load") {
      // The tasks thread stops: its timers go, and their numbers may be reused.
      backoffs.clear();
      if (kind == "load") {
        loads.push_back(t);
      }
    } else if (kind == "end" || kind == "exit") {
      ended = kind == "end";
    } else if (kind == "call") {
      const std::string fn = str(e, "fn");
      const std::string id = str(e, "id");
      if (fn.compare(0, 4, "run_") == 0 && fn != "run_task") {
        ++run_count[id];
        last_run_t[id] = t;
        new_run(index, id, t);
      } else if (fn == "run_task") {
        const std::string name = str(e, "arg");
        const bool succeeds = run_task_result_[name] == 0 && run_task_throws_.count(name) == 0 &&
                              run_task_aborts_.count(name) == 0;
        if (succeeds) {
          new_run(index, name, t);
        }
      } else if (fn == "done") {
        if (++done_count[id] > run_count[id]) {
          fail(index, "done of " + id + " called " + std::to_string(done_count[id]) +
                          " times for " + std::to_string(run_count[id]) + " runs");
        }
        finished(index, id);
        // The deadline: done without an answer comes 300 to 330 s after the send.
        // Two runs of one id in flight together (two loaded copies) leave
        // which report a done follows unknown: not judged.
        const json_t* report = nullptr;
        for (std::size_t i = 0; run_count[id] <= 1 && i < completes.size(); ++i) {
          json_t* c = completes[i];
          std::string cid, status;
          if (complete_body(c, cid, status) && cid == id && status != "expired" &&
              num(c, "sent") >= last_run_t[id] && num(c, "sent") <= t) {
            report = c;
            break;
          }
        }
        if (report != nullptr) {
          const double sent = num(const_cast<json_t*>(report), "sent");
          const auto answered = answer_t.find(answer_key(const_cast<json_t*>(report)));
          const bool answer_first = answered != answer_t.end() && answered->second <= t + slack_ms;
          const double after_s = (t - sent) / scale_ms;
          // An answer given inside send reaches no observer: not judged.
          if (!answer_first && !inline_answers && t - sent < kDeadlineLow * scale_ms - 1) {
            fail(index, "done of " + id + " " + std::to_string(after_s) +
                            " s after its report, before the deadline, with no answer");
          } else if (!answer_first && t - sent > kDeadlineHigh * scale_ms + slack_ms) {
            fail(index, "done of " + id + " " + std::to_string(after_s) +
                            " s after its report, past the deadline's bound");
          }
        }
      }
    } else if (kind == "req" && std::string(str(e, "method")) == "complete") {
      std::string id, status;
      if (complete_body(e, id, status) && status != "expired") {
        completes.push_back(e);
        finished(index, id);
        complete_t[id].push_back(t);
      }
    } else if (kind == "refused" && std::string(str(e, "method")) == "complete") {
      std::string id, status;
      // An "expired" answer ends no run: the command's own end is its runner's.
      if (complete_body(e, id, status) && status != "expired") {
        finished(index, id);
      }
    } else if (kind == "delivered" && flag(e, "taken")) {
      delivered_in_[str(e, "id")].insert(index);
      record_written_in_[str(e, "id")].insert(index);
      if (final) {
        delivered_final.emplace_back(str(e, "id"), deliver_step_t);
      }
    } else if (kind == "timer") {
      // Every delay the plug-in arms is one it has: a tick (a tenth of the
      // deadline), a request's deadline, or a back-off of 2, 4 .. 64 s; 0 stops one.
      const long s = static_cast<long>(num(e, "s"));
      const bool backoff = s >= 2 && s <= 64 && (s & (s - 1)) == 0;
      const bool known = s == 0 || s == 30 || s == 300 || backoff;
      if (!known) {
        fail(index, "a timer armed for " + std::to_string(s) + " s, a delay the plug-in has not");
      }
      // A back-off lasts its delay: the task's next step arms its timer
      // again once it has run out, never before, and not much later.
      const long fd = static_cast<long>(num(e, "fd"));
      const auto running = backoffs.find(fd);
      const long tid = static_cast<long>(num(e, "tid"));
      const double wait_ms = num(e, "wait_ms");
      if (running != backoffs.end() && s != 0) {
        const Backoff& b = running->second;
        const double lasted = t - b.t;
        const double delay = static_cast<double>(b.s) * scale_ms;
        // The arming thread's own wait for a processor meanwhile is the
        // host's lateness, not the plug-in's: allowed on top.
        const double late =
            tid == b.tid && wait_ms >= 0 && b.wait_ms >= 0 ? wait_ms - b.wait_ms : 0;
        if (lasted < delay - 1 || lasted > delay + slack_ms + kStepMs + late) {
          fail(index, "a back-off of " + std::to_string(b.s) + " s lasted " +
                          std::to_string(lasted / scale_ms) + " s (the host waited " +
                          std::to_string(late) + " ms for a processor)");
        }
      }
      backoffs.erase(fd);
      if (backoff) {
        backoffs[fd] = Backoff{t, s, tid, wait_ms};
      }
    } else if (kind == "idle" && flag(e, "settled")) {
      const double hours = num(e, "scaled_s") / 3600;
      const long long timers = json_integer_value(json_object_get(e, "timer_calls"));
      const long long switches = json_integer_value(json_object_get(e, "switches"));
      // A completion whose send threw may have been queued: it is awaited
      // until its deadline, ticking every 30 s, with nothing the host sees.
      const double idle_from = num(e, "t") - num(e, "scaled_s") * scale_ms;
      long long awaited = 0;
      for (const double thrown : thrown_sends) {
        if (thrown + kDeadlineHigh * scale_ms + slack_ms > idle_from) {
          awaited += static_cast<long long>(kDeadlineHigh / kTickS) + 1;
        }
      }
      if (timers > 2 + awaited + static_cast<long long>(4 * hours)) {
        fail(index, "idle for " + std::to_string(num(e, "scaled_s")) +
                        " s: " + std::to_string(timers) + " timer calls");
      }
      if (flag(e, "count_switches") &&
          switches > 10 + awaited + static_cast<long long>(10 * hours)) {
        fail(index, "idle for " + std::to_string(num(e, "scaled_s")) +
                        " s: " + std::to_string(switches) + " context switches");
      }
    } else if (kind == "settled" && final && !flag(e, "ok")) {
      fail(index, "no fault left, and still not settled after " + std::to_string(num(e, "ms")) +
                      " ms (bound " + std::to_string(num(e, "bound_ms")) + " ms)");
    } else if (kind == "unload" && !flag(e, "ever_pinned")) {
      if (num(e, "fds") > num(e, "base_fds")) {
        fail(index, "after an unload " + std::to_string(static_cast<long>(num(e, "fds"))) +
                        " descriptors are open, " +
                        std::to_string(static_cast<long>(num(e, "base_fds"))) + " before the load");
      }
      if (flag(e, "check_heap") && num(e, "heap") - num(e, "base_heap") > kHeapSlack) {
        fail(index, "after an unload the heap holds " +
                        std::to_string(static_cast<long>(num(e, "heap") - num(e, "base_heap"))) +
                        " bytes more than after the first unload");
      }
    } else if (kind == "log") {
      const std::string text = str(e, "text");
      if (text.find("Failed to send command response: ") != std::string::npos) {
        thrown_sends.push_back(num(e, "t"));
      }
      if (!odd_records_ && write_faults_.empty() &&
          (text.find("Dropping unreadable task record") != std::string::npos ||
           text.find("does not parse") != std::string::npos) &&
          !torn_by_a_cut(index, text)) {
        fail(index, "a record the plug-in wrote is not readable: " + text);
      }
    }
  }
  // A second run while the first was in flight is allowed only where a
  // reload came between them: the copy kept loaded for the first runs it
  // alone, and the new copy cannot see it (a limit of the design). One whose
  // first never finished is the ordinary limit above.
  for (const Overlap& o : overlapping_) {
    if (!runs_[o.id][o.earlier].finished) {
      continue;
    }
    const bool reloaded = std::any_of(loads.begin(), loads.end(), [&o](double load_t) {
      return load_t > o.earlier_t && load_t < o.t;
    });
    if (!reloaded) {
      fail(index, "command " + o.id + " ran again while its first run was in flight");
    }
  }
  overlapping_.clear();
  const bool abnormal = r.killed || !ended;
  if (abnormal) {
    abnormal_.insert(index);
  }
  if (r.killed || aborted_on_purpose) {
    cut_.insert(index);
  }
  if (final && ended) {
    for (const auto& d : delivered_final) {
      const auto& answers = complete_t[d.first];
      const bool answered =
          std::any_of(answers.begin(), answers.end(), [&d](double at) { return at >= d.second; });
      // Answered in an earlier start by a run that was still going there.
      if (!answered && (runs_.count(d.first) == 0 || !runs_[d.first].back().finished)) {
        fail(index, "delivery of " + d.first + " never answered");
      }
    }
  }
}

std::mutex g_store_mutex;  // the store stand-in is one per process

std::vector<std::string> Oracle::check(std::vector<StartResult>& results, const std::string& db) {
  json_t* starts = json_object_get(life_, "starts");
  for (std::size_t i = 0; i < results.size(); ++i) {
    check_start(static_cast<int>(i), results[i], flag(json_array_get(starts, i), "final"));
  }
  std::lock_guard<std::mutex> lock(g_store_mutex);
  if (zel::setMgmt::standin::open(db) == 0) {
    std::string text;
    if (zel::setMgmt::getKey(kLedgerKey, text) == 0) {
      JsonPtr ledger = make(json_loads(text.c_str(), 0, nullptr));
      bool ok = json_is_array(ledger.get()) && json_array_size(ledger.get()) <= kLedgerSize;
      for (std::size_t i = 0; ok && i < json_array_size(ledger.get()); ++i) {
        json_t* entry = json_array_get(ledger.get(), i);
        ok = json_is_array(entry) && json_array_size(entry) >= 2 &&
             json_is_string(json_array_get(entry, 0)) && json_is_string(json_array_get(entry, 1));
      }
      if (!ok && !odd_records_) {
        problems_.push_back("end: the stored ledger is not readable: " + text.substr(0, 200));
      }
    }
    zel::setMgmt::standin::close();
  }
  return problems_;
}

// ---------------------------------------------------------------------------

struct Options {
  long seeds = -1;
  double seconds = 60;
  long first = 1;
  int jobs = 1;
  std::string life_file;
  std::string out = "sim-out";
  bool shrink = true;
  bool keep = false;
  bool stop = false;  // at the first failure
  std::string plugin = ZCH_PLUGIN_PATH;
};

std::string g_tmp_root;

std::string fresh_dir(const std::string& tag) {
  static std::atomic<long> counter{0};
  const std::string dir =
      g_tmp_root + "/" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  mkdir(dir.c_str(), 0700);
  return dir;
}

void remove_dir(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "zch_sim: cannot remove %s\n", dir.c_str());
  }
}

// Runs one life in a directory of its own; the problems the oracle found.
std::vector<std::string> run_life(const Paths& paths, json_t* life, bool keep) {
  const std::string dir = fresh_dir("life");
  write_file(dir + "/life.json", dump(life));
  std::vector<StartResult> results;
  json_t* starts = json_object_get(life, "starts");
  for (std::size_t i = 0; i < json_array_size(starts); ++i) {
    results.push_back(run_start(paths, dir, static_cast<int>(i), json_array_get(starts, i)));
  }
  Oracle oracle(life);
  std::vector<std::string> problems = oracle.check(results, dir + "/store.db");
  if (!keep && problems.empty()) {
    remove_dir(dir);
  } else if (!problems.empty()) {
    problems.push_back("(its logs: " + dir + ")");
  }
  return problems;
}

// What kind of problem: the text before its first number, so that a shrunk
// life must fail the same way.
std::string kind_of(const std::string& problem) {
  const auto colon = problem.find(": ");
  std::string rest = colon == std::string::npos ? problem : problem.substr(colon + 2);
  const auto digit = rest.find_first_of("0123456789");
  return rest.substr(0, std::min<std::size_t>(digit, 40));
}

bool fails_like(const Paths& paths, json_t* life, const std::string& kind, int tries) {
  for (int i = 0; i < tries; ++i) {
    for (const std::string& p : run_life(paths, life, false)) {
      if (kind_of(p) == kind) return true;
    }
  }
  return false;
}

// Drops starts, then steps, one at a time while the life still fails the same way.
// Stops after kShrinkSeconds with what it has: CI's budget is fixed.
constexpr double kShrinkSeconds = 90;

JsonPtr shrink(const Paths& paths, json_t* life, const std::string& kind) {
  JsonPtr best = make(json_deep_copy(life));
  const int tries = 3;
  const auto until = Clock::now() + std::chrono::duration<double>(kShrinkSeconds);
  auto fails_like = [&](const Paths& p, json_t* candidate, const std::string& k, int n) {
    return Clock::now() < until && ::fails_like(p, candidate, k, n);
  };
  bool progress = true;
  while (progress && Clock::now() < until) {
    progress = false;
    json_t* starts = json_object_get(best.get(), "starts");
    for (std::size_t i = 0; json_array_size(starts) > 1 && i + 1 < json_array_size(starts); ++i) {
      JsonPtr candidate = make(json_deep_copy(best.get()));
      json_array_remove(json_object_get(candidate.get(), "starts"), i);
      if (fails_like(paths, candidate.get(), kind, tries)) {
        best = std::move(candidate);
        starts = json_object_get(best.get(), "starts");
        progress = true;
        --i;
      }
    }
    for (std::size_t s = 0; s < json_array_size(starts); ++s) {
      for (const char* list : {"steps", "pre"}) {
        for (std::size_t i = 0;; ++i) {
          json_t* steps = json_object_get(json_array_get(starts, s), list);
          if (i >= json_array_size(steps)) break;
          JsonPtr candidate = make(json_deep_copy(best.get()));
          json_array_remove(
              json_object_get(json_array_get(json_object_get(candidate.get(), "starts"), s), list),
              i);
          if (fails_like(paths, candidate.get(), kind, tries)) {
            best = std::move(candidate);
            starts = json_object_get(best.get(), "starts");
            progress = true;
            --i;
          }
        }
      }
    }
  }
  return best;
}

std::mutex g_print_mutex;

// Prints a failure, writes its life and the shrunk one. Returns true on failure.
bool report(const Paths& paths, const Options& options, json_t* life, long seed,
            const std::vector<std::string>& problems) {
  if (problems.empty()) {
    return false;
  }
  mkdir(options.out.c_str(), 0700);
  const std::string name =
      options.out + "/" + (seed >= 0 ? "seed-" + std::to_string(seed) : std::string("life"));
  write_file(name + ".json", dump(life));
  {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::printf("FAIL seed %ld (replay: make sim SEED=%ld, or zch_sim --life %s.json)\n", seed,
                seed, name.c_str());
    for (const auto& p : problems) {
      std::printf("  %s\n", p.c_str());
    }
    std::fflush(stdout);
  }
  if (options.shrink) {
    JsonPtr small = shrink(paths, life, kind_of(problems.front()));
    write_file(name + ".shrunk.json", dump(small.get()));
    std::size_t steps = 0;
    json_t* starts = json_object_get(small.get(), "starts");
    for (std::size_t i = 0; i < json_array_size(starts); ++i) {
      steps += json_array_size(json_object_get(json_array_get(starts, i), "steps")) +
               json_array_size(json_object_get(json_array_get(starts, i), "pre"));
    }
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::printf("  shrunk to %zu starts, %zu steps: %s.shrunk.json\n", json_array_size(starts),
                steps, name.c_str());
    std::fflush(stdout);
  }
  return true;
}

std::string self_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.find_last_of('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  long single = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seeds")
      options.seeds = std::atol(value().c_str());
    else if (a == "--seconds")
      options.seconds = std::atof(value().c_str());
    else if (a == "--seed")
      single = std::atol(value().c_str());
    else if (a == "--first")
      options.first = std::atol(value().c_str());
    else if (a == "--jobs")
      options.jobs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--life")
      options.life_file = value();
    else if (a == "--out")
      options.out = value();
    else if (a == "--no-shrink")
      options.shrink = false;
    else if (a == "--keep")
      options.keep = true;
    else if (a == "--stop")
      options.stop = true;
    else if (a == "--plugin")
      options.plugin = value();
    else if (a == "--without")
      g_knobs_off.insert(value());
    else {
      std::fprintf(stderr,
                   "usage: zch_sim [--seeds N] [--seconds S] [--seed K] [--first K] [--jobs J]\n"
                   "               [--life FILE] [--out DIR] [--no-shrink] [--keep] [--stop]\n"
                   "               [--without KNOB]... [--plugin SO]\n");
      return 2;
    }
  }
  Paths paths{self_dir() + "zch_sim_host", options.plugin};
  const char* tmp = std::getenv("TMPDIR");
  g_tmp_root = std::string(tmp != nullptr ? tmp : "/tmp") + "/zch_sim";
  mkdir(g_tmp_root.c_str(), 0700);
  zel::log::set_threshold(0);

  if (!options.life_file.empty() || single >= 0) {
    JsonPtr life = make(nullptr);
    if (!options.life_file.empty()) {
      life = make(json_load_file(options.life_file.c_str(), 0, nullptr));
      if (!life) {
        std::fprintf(stderr, "zch_sim: cannot read %s\n", options.life_file.c_str());
        return 2;
      }
    } else {
      life = LifeMaker(static_cast<std::uint64_t>(single)).make_life();
    }
    const auto problems = run_life(paths, life.get(), options.keep);
    const long seed =
        single >= 0 ? single
                    : static_cast<long>(json_integer_value(json_object_get(life.get(), "seed")));
    if (report(paths, options, life.get(), seed, problems)) {
      return 1;
    }
    std::printf("PASS seed %ld\n", seed);
    return 0;
  }

  const auto begun = Clock::now();
  std::atomic<long> next{options.first};
  std::atomic<long> lives{0};
  std::atomic<long> failed{0};
  std::atomic<long> first_failure{-1};
  std::atomic<long> found_ms{-1};
  auto worker = [&] {
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
      if (options.seeds < 0 && elapsed >= options.seconds) return;
      if (options.stop && failed.load() > 0) return;
      const long seed = next.fetch_add(1);
      if (options.seeds >= 0 && seed >= options.first + options.seeds) return;
      JsonPtr life = LifeMaker(static_cast<std::uint64_t>(seed)).make_life();
      const auto problems = run_life(paths, life.get(), options.keep);
      lives.fetch_add(1);
      if (!problems.empty()) {
        // Counted before the shrinking, so that --stop stops the other jobs
        // now; the lowest seed, whichever job found it.
        if (failed.fetch_add(1) == 0) {
          found_ms.store(static_cast<long>(
              std::chrono::duration<double, std::milli>(Clock::now() - begun).count()));
        }
        long lowest = first_failure.load();
        while ((lowest < 0 || seed < lowest) &&
               !first_failure.compare_exchange_weak(lowest, seed)) {
        }
      }
      report(paths, options, life.get(), seed, problems);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < options.jobs; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
  std::printf("zch_sim: %ld lives (seeds from %ld) in %.1f s on %d jobs: %ld failed\n",
              lives.load(), options.first, elapsed, options.jobs, failed.load());
  if (first_failure.load() >= 0) {
    std::printf(
        "zch_sim: the lowest failing seed is %ld; the first failure was found after %.1f s\n",
        first_failure.load(), static_cast<double>(found_ms.load()) / 1000);
  }
  return failed.load() == 0 ? 0 : 1;
}
