// The life generator (see sim_life.h).
#include "sim_life.h"

#include <jansson.h>

#include <algorithm>
#include <utility>

namespace zch_sim {

namespace {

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

}  // namespace

const std::vector<std::string> kKnobs = {
    "redeliver",     "tasks",         "unknown",        "bad_event",    "expire",
    "agent_late",    "agent_past",    "agent_never",    "agent_twice",  "agent_inline",
    "agent_null",    "agent_status",  "agent_create",   "agent_send",   "agent_throw",
    "release_throw", "runner_late",   "runner_never",   "runner_twice", "setter_fail",
    "setter_throw",  "run_task_fail", "run_task_throw", "abort",        "store_read",
    "store_write",   "store_lost",    "store_odd",      "reinit_same",  "reinit_new",
    "reload",        "exit",          "kill",           "idle",         "ledger_overflow"};

// Drawn from a stream of their own, after the first two lists: a seed keeps
// the life it had before these came, with their steps added between its own.
const std::vector<std::string> kMoreKnobs = {
    "two_names",      "run_throw_after", "init_delivery",  "timer_fail", "exit_held",
    "record_odd_all", "init_twice",      "uninit_twice",   "two_copies", "odd_ids",
    "odd_status",     "reboot_kill",     "uninit_on_agent"};

// The outside findings' fault classes, drawn from a stream of their own
// after the three lists above: a seed keeps its life, with these steps added.
const std::vector<std::string> kFindingsKnobs = {"setter_odd", "ledger_bad_entry", "kept_record",
                                                 "record_bad", "record_gone",      "ledger_dup",
                                                 "status_nul", "return_held"};

// The host's misuse and its edges, from a stream of their own after all the
// others: an unload without uninit (with nothing out: the plug-in then
// destroys itself, documented), an unload as an answer is being given.
const std::vector<std::string> kHostKnobs = {"unload_no_uninit", "unload_at_answer"};

// The later vocabulary. Those in kExtraKnobsOff stay off unless --with asks
// for them: a fault class whose fix is not in yet would fail CI's fixed seeds.
// None is off now: "backoff_arm_fail" (its steps are among kMoreKnobs'
// "timer_fail"), a back-off whose timer cannot be armed, wedged its task
// until the plug-in armed it again at the next tick.
const std::vector<std::string> kExtraKnobs = {"register_fail",   "run_throw",    "thread_fail",
                                              "timer_init_fail", "params_odd",   "id_two_names",
                                              "store_list",      "store_record", "record_odd"};
const std::set<std::string> kExtraKnobsOff = {};

std::set<std::string>& knobs_on() {
  static std::set<std::string> on;
  return on;
}

std::set<std::string>& knobs_off() {
  static std::set<std::string> off;
  return off;
}

namespace {

class LifeMaker {
 public:
  explicit LifeMaker(std::uint64_t seed)
      : seed_(seed),
        rng_(seed),
        extra_(seed ^ 0xE47A5EEDull),
        more_(seed ^ 0x0DD5EEDull),
        found_(seed ^ 0xF1AD5EEDull),
        host_(seed ^ 0x4057ED5Eull) {}

  JsonPtr make_life() {
    JsonPtr life = make(json_object());
    json_object_set_new(life.get(), "seed", json_integer(static_cast<json_int_t>(seed_)));
    json_object_set_new(life.get(), "scale", json_real(kScale));
    json_t* knobs = json_array();
    for (const std::string& knob : kKnobs) {
      // The draw is made whatever is left out, so that a seed keeps its life.
      if (rng_.chance(45) && knobs_off().count(knob) == 0) {
        on_.insert(knob);
        json_array_append_new(knobs, json_string(knob.c_str()));
      }
    }
    // The later vocabulary draws from a generator of its own: a seed keeps
    // the life it had, with these steps added.
    for (const std::string& knob : kExtraKnobs) {
      const bool allowed = knobs_on().count(knob) != 0 ||
                           (kExtraKnobsOff.count(knob) == 0 && knobs_off().count(knob) == 0);
      if (extra_.chance(45) && allowed) {
        on_.insert(knob);
        json_array_append_new(knobs, json_string(knob.c_str()));
      }
    }
    for (const std::string& knob : kMoreKnobs) {
      if (more_.chance(30) && knobs_off().count(knob) == 0) {
        on_.insert(knob);
        more_on_.push_back(knob);
        json_array_append_new(knobs, json_string(knob.c_str()));
      }
    }
    for (const std::string& knob : kFindingsKnobs) {
      if (found_.chance(30) && knobs_off().count(knob) == 0) {
        on_.insert(knob);
        json_array_append_new(knobs, json_string(knob.c_str()));
      }
    }
    for (const std::string& knob : kHostKnobs) {
      if (host_.chance(30) && knobs_off().count(knob) == 0) {
        on_.insert(knob);
        host_on_.push_back(knob);
        json_array_append_new(knobs, json_string(knob.c_str()));
      }
    }
    json_object_set_new(life.get(), "knobs", knobs);
    // The device's timer does not say what a delay of 0 does: either way,
    // drawn apart so that the other draws of a seed stay as they were.
    json_object_set_new(life.get(), "zero_disarms",
                        json_boolean(Rng(seed_ ^ 0x5A17D15Aull).chance(50)));
    json_t* starts = json_array();
    const int count = 2 + rng_.below(4);
    for (int i = 0; i < count; ++i) {
      json_array_append_new(starts, i + 1 == count ? final_start() : start(i + 2 == count));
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
                             "json",
                             rng_.chance(50) ? "{\"status\": \"error\", \"reason\": \"setter\"}"
                                             : "{\"status\": \"error\"}"));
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

  json_t* start(bool next_is_final) {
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
    more_pre(pre);
    const int n = 4 + rng_.below(12);
    for (int i = 0; i < n; ++i) {
      if (!more_on_.empty() && more_.chance(15)) {
        more_step(steps);
      }
      if (!host_on_.empty() && host_.chance(8)) {
        host_step(steps);
      }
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
    extras(pre, steps);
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
    if (on("reboot_kill") && more_.chance(50)) {
      reboot_kill(steps);
    }
    findings(pre, steps, next_is_final);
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
    json_t* pre = json_array();
    more_final(pre, steps);
    for (const auto& u : found_used_) {
      deliver(steps, u.first, u.second);
    }
    deliver(steps, "reboot", new_direct_id());
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "settle", "scaled_s", 1500));
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "idle", "scaled_s", 600));
    return json_pack("{s:b,s:o,s:o}", "final", true, "pre", pre, "steps", steps);
  }

  // The second vocabulary: faults of the agent, the library, the store, the
  // timers and the host that the first never makes.
  std::string more_id() { return "x" + std::to_string(next_more_++); }
  std::string more_task() { return "task_" + std::to_string(48 + more_.below(16)); }
  const std::string& more_direct() { return more_.pick(kDirect); }
  void more_deliver(json_t* steps, const std::string& cmd, const std::string& id) {
    json_array_append_new(
        steps, json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", cmd.c_str(), "id", id.c_str()));
    if (std::find(more_used_.begin(), more_used_.end(), std::make_pair(cmd, id)) ==
        more_used_.end()) {
      more_used_.emplace_back(cmd, id);
    }
  }
  void runner_delay(json_t* steps, int scaled_s) {
    json_array_append_new(steps,
                          json_pack("{s:s,s:i}", "op", "runner_delay", "scaled_s", scaled_s));
  }

  // One id under two command names, the second while the first runs:
  // direct and direct, task and direct, direct and task.
  void two_names(json_t* steps) {
    const int form = more_.below(3);
    const std::string task = more_task();
    if (form == 0) {
      const std::string id = more_id();
      const std::string first = more_direct();
      std::string second = more_direct();
      while (second == first) second = more_direct();
      runner_delay(steps, 50 + more_.below(200));
      more_deliver(steps, first, id);
      more_deliver(steps, second, id);
    } else if (form == 1) {
      more_deliver(steps, task, task);
      more_deliver(steps, more_direct(), task);
    } else {
      runner_delay(steps, 50 + more_.below(200));
      more_deliver(steps, more_direct(), task);
      more_deliver(steps, task, task);
    }
    json_array_append_new(steps, wait(5));
    runner_delay(steps, 0);
  }

  // Two copies in one process finishing commands together: the one kept
  // loaded for its runner and the new one, each reading the ledger and
  // writing it, over a slow store: one reads while the other writes.
  void two_copies(json_t* steps) {
    const int delay = 60 + more_.below(120);
    json_array_append_new(steps,
                          json_pack("{s:s,s:i}", "op", "slow_ledger", "ms", 5 + more_.below(30)));
    runner_delay(steps, delay);
    more_deliver(steps, more_direct(), more_id());
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "reload", "gap_s", 0));
    for (int i = 0, n = 1 + more_.below(3); i < n; ++i) {
      more_deliver(steps, more_direct(), more_id());
    }
    json_array_append_new(steps, wait(delay + 40));
    runner_delay(steps, 0);
    json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "slow_ledger", "ms", 0));
  }

  // The process killed while a command that ends it runs: its runner has
  // it, and has not ended it yet.
  void reboot_kill(json_t* steps) {
    runner_delay(steps, 100 + more_.below(300));
    more_deliver(steps, more_.chance(50) ? "reboot" : "restart_services", more_id());
    json_array_append_new(steps, wait(5 + more_.below(40)));
    json_array_append_new(steps, step("die"));
  }

  // The host's misuse: a direct command, then the copy unloaded without
  // uninit (the host waits until nothing is out, and unloads as usual where
  // it cannot: with a callback out that would be the host's own crash), or
  // unloaded as the command's answer is being given.
  void host_step(json_t* steps) {
    const std::string& kind = host_.pick(host_on_);
    const std::string id = "h" + std::to_string(next_host_++);
    if (kind == "unload_no_uninit") {
      more_deliver(steps, host_.pick(kDirect), id);
      json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "unload_no_uninit", "gap_s",
                                             host_.chance(50) ? 0 : 20 + host_.below(200)));
    } else {
      // The command's "complete" is answered late; the host unloads as that
      // answer is due.
      const int latency_s = 20 + host_.below(100);
      json_array_append_new(
          steps, json_pack("{s:s,s:s,s:i,s:i}", "op", "rule", "method", "complete", "latency_ms",
                           1000 * latency_s, "count", 1));
      more_deliver(steps, host_.pick(kDirect), id);
      json_array_append_new(steps, step("unload_at_answer"));
    }
  }

  void more_step(json_t* steps) {
    const std::string& kind = more_.pick(more_on_);
    if (kind == "two_names") {
      two_names(steps);
    } else if (kind == "run_throw_after") {
      static const std::vector<std::string> whens = {"before", "before_odd", "after"};
      json_array_append_new(
          steps, json_pack("{s:s,s:s}", "op", "run_throw", "when", more_.pick(whens).c_str()));
      more_deliver(steps, more_direct(), more_id());
    } else if (kind == "timer_fail" && more_.chance(25)) {
      // The next init's tasks thread cannot make its timers; the init after
      // it works again.
      json_array_append_new(steps, json_pack("{s:s,s:s,s:i}", "op", "timer_fault", "kind", "init",
                                             "count", 1 + more_.below(3)));
      json_array_append_new(steps, json_pack("{s:s,s:b}", "op", "reinit", "new_agent", false));
      more_deliver(steps, more_direct(), more_id());
      json_array_append_new(steps, json_pack("{s:s,s:b}", "op", "reinit", "new_agent", false));
      more_deliver(steps, more_direct(), more_id());
    } else if (kind == "timer_fail" && more_.chance(60)) {
      // One arm (or more) of the deadline ticker fails while a completion
      // waits for an answer that comes past its deadline.
      json_array_append_new(
          steps, json_pack("{s:s,s:s,s:i,s:i,s:i}", "op", "timer_fault", "kind", "start", "from",
                           30, "to", 30, "count", 1 + more_.below(3)));
      json_array_append_new(
          steps, json_pack("{s:s,s:s,s:i,s:i}", "op", "rule", "method", "complete", "latency_ms",
                           1000 * (340 + more_.below(200)), "count", 1));
      more_deliver(steps, more_direct(), more_id());
      json_array_append_new(steps, wait(360 + more_.below(60)));
    } else if (kind == "timer_fail") {
      // One back-off's arm fails: a task's request refused once.
      json_array_append_new(steps, json_pack("{s:s,s:s,s:i,s:i,s:i}", "op", "timer_fault", "kind",
                                             "start", "from", 2, "to", 64, "count", 1));
      json_array_append_new(steps, json_pack("{s:s,s:s,s:b,s:i}", "op", "rule", "method", "",
                                             "refuse_send", true, "count", 1));
      const std::string task = more_task();
      more_deliver(steps, task, task);
      json_array_append_new(steps, wait(20));
    } else if (kind == "exit_held") {
      // Runner threads still running after their last call, at an unload.
      json_array_append_new(steps, json_pack("{s:s,s:b}", "op", "hold_exits", "on", true));
      more_deliver(steps, more_direct(), more_id());
      json_array_append_new(steps, wait(10));
      json_array_append_new(steps, json_pack("{s:s,s:i}", "op", "reload", "gap_s", 0));
      json_array_append_new(steps, json_pack("{s:s,s:b}", "op", "hold_exits", "on", false));
    } else if (kind == "odd_ids") {
      // An empty id, twice: it can name no command, and must not stay
      // "running" for good either.
      for (int i = 0; i < 2; ++i) {
        json_array_append_new(steps, json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd",
                                               more_direct().c_str(), "id", ""));
      }
      // A command name with a NUL after a real one's text: no command.
      // Drawn from nothing, so the lives of earlier seeds stay as they were.
      json_array_append_new(steps, json_pack("{s:s,s:s,s:s,s:b}", "op", "deliver", "cmd", "reboot",
                                             "id", kNulNameId, "cmd_nul", true));
    } else if (kind == "odd_status") {
      // A runner's status that is not UTF-8 (or is, or holds a NUL, which
      // the ledger stores as \u0000), for one direct name.
      static const std::vector<std::string> hexes = {"ff", "646f6e65c3", "6f6b", "e282ac",
                                                     "610062"};
      const std::string which = more_direct();
      json_array_append_new(steps, json_pack("{s:s,s:s,s:s}", "op", "runner_status", "cmd",
                                             which.c_str(), "hex", more_.pick(hexes).c_str()));
      more_deliver(steps, which, more_id());
    } else if (kind == "two_copies") {
      two_copies(steps);
    } else if (kind == "uninit_on_agent") {
      // uninit on the agent's answering thread, with a command out.
      more_deliver(steps, more_direct(), more_id());
      json_array_append_new(steps, step("uninit_on_agent"));
      more_deliver(steps, more_direct(), more_id());
    } else if (kind == "init_twice") {
      json_array_append_new(steps, step("init_again"));
      more_deliver(steps, more_direct(), more_id());
    } else if (kind == "uninit_twice") {
      json_array_append_new(steps, step("uninit_again"));
      more_deliver(steps, more_direct(), more_id());
    }
  }

  // Before the start's init: the store's faults at recovery, odd records,
  // a command handed over inside init.
  void more_pre(json_t* pre) {
    for (const std::string& kind : more_on_) {
      if (!more_.chance(40)) {
        continue;
      }
      if (kind == "record_odd_all") {
        odd_record(pre);
      } else if (kind == "init_delivery") {
        init_delivery(pre);
      }
    }
  }

  // A record as a cut, an older version or another writer may leave it:
  // each member odd or missing; an id that is not UTF-8.
  void odd_record(json_t* pre) {
    static const std::vector<std::string> states = {"1", "2", "3", "4", "0", "9", "x", ""};
    static const std::vector<std::string> ids = {"", "6f6464", "ff", "c328", "61ed9fbf62"};
    static const std::vector<std::string> texts = {"", "{", "[]", "{\"status\": 5}",
                                                   "{\"status\": \"ok\"}"};
    json_t* r = json_pack("{s:s,s:s}", "op", "odd_record", "name",
                          more_.chance(80) ? more_task().c_str() : "no_task_here");
    json_object_set_new(r, "state", json_string(more_.pick(states).c_str()));
    // A readable id is one of its own: two records of one id are another case.
    std::string id = more_.pick(ids);
    if (id == "6f6464") {
      static const char kHex[] = "0123456789abcdef";
      for (const char c : more_id()) {
        id += kHex[(c >> 4) & 0xf];
        id += kHex[c & 0xf];
      }
    }
    json_object_set_new(r, "id_hex", json_string(id.c_str()));
    json_object_set_new(r, "params", json_string(more_.pick(texts).c_str()));
    json_object_set_new(r, "detailed_status", json_string(more_.pick(texts).c_str()));
    json_array_append_new(pre, r);
  }

  void init_delivery(json_t* pre) {
    const bool task = more_.chance(60);
    const std::string cmd = task ? more_task() : more_direct();
    const std::string id = task ? cmd : more_id();
    json_array_append_new(pre, json_pack("{s:s,s:s,s:s}", "op", "init_delivery", "cmd", cmd.c_str(),
                                         "id", id.c_str()));
    if (std::find(more_used_.begin(), more_used_.end(), std::make_pair(cmd, id)) ==
        more_used_.end()) {
      more_used_.emplace_back(cmd, id);
    }
  }

  // The last start: every id of the second vocabulary delivered again, and
  // perhaps one inside init, which is no fault.
  void more_final(json_t* pre, json_t* steps) {
    if (on("init_delivery") && more_.chance(60)) {
      init_delivery(pre);
    }
    const auto used = more_used_;
    for (const auto& u : used) {
      more_deliver(steps, u.first, u.second);
    }
  }

  // Steps of the later vocabulary, each at a random place among the start's.
  void extras(json_t* pre, json_t* steps) {
    auto put = [&](json_t* step) {
      const auto at =
          static_cast<std::size_t>(extra_.below(static_cast<int>(json_array_size(steps)) + 1));
      json_array_insert_new(steps, at, step);
    };
    const std::string task =
        "task_" + std::to_string(extra_.below(std::max(1, next_task_)) % kTaskNames);
    if (on("register_fail") && extra_.chance(50)) {
      // The next init fails at its registration: a re-init, then the steps after.
      json_t* two = json_pack("[{s:s,s:i},{s:s,s:b}]", "op", "fail_register", "count", 1, "op",
                              "reinit", "new_agent", false);
      const auto at =
          static_cast<std::size_t>(extra_.below(static_cast<int>(json_array_size(steps)) + 1));
      json_array_insert(steps, at, json_array_get(two, 1));
      json_array_insert(steps, at, json_array_get(two, 0));
      json_decref(two);
    }
    if (on("run_throw") && extra_.chance(60)) {
      put(json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", extra_.pick(kDirect).c_str(), "id",
                    new_direct_id().c_str()));
      put(json_pack("{s:s,s:b}", "op", "run_throws", "std", extra_.chance(50)));
    }
    if (on("thread_fail") && extra_.chance(60)) {
      put(json_pack("{s:s,s:i}", "op", "thread_fail", "count", 1 + extra_.below(2)));
    }
    if (on("timer_init_fail") && extra_.chance(60)) {
      put(json_pack("{s:s,s:i}", "op", "timer_init_fail", "count", 1));
    }
    if (on("params_odd") && extra_.chance(70)) {
      const std::vector<std::string> shapes = {
          "null", "\"text\"", "[1,2]", "{}", "{\"a\":{\"b\":[{}]}}", "7"};
      json_t* d = json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", extra_.pick(kDirect).c_str(),
                            "id", new_direct_id().c_str());
      if (extra_.chance(20)) {
        json_object_set_new(d, "no_params", json_true());
      } else {
        json_object_set_new(d, "params", json_string(extra_.pick(shapes).c_str()));
      }
      used_.emplace_back(str(d, "cmd"), str(d, "id"));
      put(d);
    }
    if (on("id_two_names") && extra_.chance(70)) {
      // A direct id given again under another direct command's name.
      std::vector<std::pair<std::string, std::string>> direct;
      for (const auto& u : used_) {
        if (std::find(kDirect.begin(), kDirect.end(), u.first) != kDirect.end())
          direct.push_back(u);
      }
      if (!direct.empty()) {
        const auto& u = extra_.pick(direct);
        std::string other = extra_.pick(kDirect);
        if (other == u.first) other = other == "reboot" ? "tunnel_disband" : "reboot";
        const std::string id = u.second;
        used_.emplace_back(other, id);
        put(json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", other.c_str(), "id", id.c_str()));
      }
    }
    if (on("store_list") && extra_.chance(50)) {
      json_array_append_new(pre, json_pack("{s:s,s:s,s:s,s:i}", "op", "store_fault", "kind",
                                           "fail_next", "store_op", "enum", "count", 1));
    }
    if (on("store_record") && extra_.chance(50)) {
      json_array_append_new(
          pre,
          json_pack("{s:s,s:s,s:s,s:s}", "op", "store_fault", "kind", "fail_keys", "store_op",
                    extra_.chance(50) ? "get" : "getvalue", "prefix", ("/tasks/" + task).c_str()));
    }
    if (on("record_odd") && extra_.chance(50)) {
      const std::vector<std::pair<std::string, std::string>> odd = {{"state", "9"},
                                                                    {"state", "x"},
                                                                    {"state", "-1"},
                                                                    {"params", "{{"},
                                                                    {"params", "[1,2]"},
                                                                    {"command_id", ""},
                                                                    {"detailed_status", "[["},
                                                                    {"command_id", "ff80"}};
      const auto& o = extra_.pick(odd);
      json_t* step =
          json_pack("{s:s,s:s,s:s}", "op", "odd", "key", ("/tasks/" + task + "/" + o.first).c_str(),
                    "value", o.second.c_str());
      if (o.second == "ff80") {
        json_object_set_new(step, "hex", json_true());  // bytes that are not UTF-8
      }
      json_array_append_new(pre, step);
    }
  }

  // The outside findings' fault classes. Task names 32 to 43 are theirs;
  // 44 to 46 are records of their own.
  std::string found_task() { return "task_" + std::to_string(32 + found_.below(12)); }
  void found_deliver(json_t* steps, const std::string& cmd, const std::string& id) {
    json_array_append_new(
        steps, json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", cmd.c_str(), "id", id.c_str()));
    if (std::find(found_used_.begin(), found_used_.end(), std::make_pair(cmd, id)) ==
        found_used_.end()) {
      found_used_.emplace_back(cmd, id);
    }
  }

  void findings(json_t* pre, json_t* steps, bool next_is_final) {
    if (!kept_task_.empty()) {
      // The record the last start left cannot be read now: kept for the
      // next start, while its name is delivered again.
      json_array_append_new(
          pre, json_pack("{s:s,s:s,s:s,s:s}", "op", "store_fault", "kind", "fail_keys", "store_op",
                         "get", "prefix", ("/tasks/" + kept_task_).c_str()));
      json_array_insert_new(steps, 0,
                            json_pack("{s:s,s:s,s:s}", "op", "deliver", "cmd", kept_task_.c_str(),
                                      "id", kept_task_.c_str()));
      kept_task_.clear();
    }
    if (on("setter_odd") && found_.chance(60)) {
      // A setter's result that is no object, or one nested deeper than a
      // record is read back: the task's summary must still be one it keeps.
      std::string deep;
      for (int i = 0; i < 40; ++i) deep += "{\"a\":";
      deep += "1";
      for (int i = 0; i < 40; ++i) deep += "}";
      const std::vector<std::string> results = {"[1,2]", "\"text\"", deep};
      json_t* two = json_array();
      json_array_append_new(
          two, json_pack("{s:s,s:s,s:s}", "op", "setter_result", "setter", "config_enable_wifi",
                         "json", found_.pick(results).c_str()));
      const std::string task = found_task();
      found_deliver(two, task, task);
      const auto at =
          static_cast<std::size_t>(found_.below(static_cast<int>(json_array_size(steps)) + 1));
      json_array_insert(steps, at, json_array_get(two, 1));
      json_array_insert(steps, at, json_array_get(two, 0));
      json_decref(two);
    }
    if (on("ledger_bad_entry") && found_.chance(60)) {
      // One entry the plug-in never writes among those it did: it alone goes.
      static const std::vector<std::string> kinds = {"not_utf8", "deep", "long_id"};
      json_array_append_new(
          pre, json_pack("{s:s,s:s}", "op", "ledger_entry", "kind", found_.pick(kinds).c_str()));
    }
    if (on("record_bad") && found_.chance(50)) {
      // A record the plug-in never writes and cannot report: parameters
      // nested deeper than 32 levels (an older build took any depth), or an
      // id that is not UTF-8. Dropped at the start that reads it, never run.
      std::string deep;
      for (int i = 0; i < 40; ++i) deep += "{\"a\":";
      deep += "1";
      for (int i = 0; i < 40; ++i) deep += "}";
      static const char kHex[] = "0123456789abcdef";
      std::string id_hex;
      for (const char c : "r" + std::to_string(next_found_++)) {
        id_hex += kHex[(c >> 4) & 0xf];
        id_hex += kHex[c & 0xf];
      }
      const bool deep_params = found_.chance(50);
      json_t* r = json_pack("{s:s,s:s,s:s,s:s,s:s,s:s}", "op", "bad_record", "name", "task_44",
                            "state", found_.chance(50) ? "0" : "3", "params",
                            deep_params ? deep.c_str() : "{\"a\": 1}", "detailed_status",
                            "{\"status\": \"ok\"}", "id_hex",
                            deep_params ? id_hex.c_str() : (id_hex + "ff").c_str());
      json_array_append_new(pre, r);
    }
    if (on("status_nul") && found_.chance(90)) {
      // A runner's status with a NUL, which the ledger stores as \u0000 and
      // must read back.
      const std::string which = found_.pick(kDirect);
      json_array_append_new(steps, json_pack("{s:s,s:s,s:s}", "op", "runner_status", "cmd",
                                             which.c_str(), "hex", "610062"));
      found_deliver(steps, which, "n" + std::to_string(next_found_++));
    }
    if (on("record_gone") && found_.chance(50)) {
      // A task kept across a re-init ends while init's recovery reads the
      // records listed before its own: its record is gone when its turn comes.
      json_t* steps_of = json_array();
      json_array_append_new(steps_of,
                            json_pack("{s:s,s:s,s:i,s:i}", "op", "rule", "method", "", "latency_ms",
                                      1000 * (20 + found_.below(40)), "count", 12));
      found_deliver(steps_of, "task_46", "task_46");
      json_array_append_new(steps_of, wait(20 + found_.below(100)));
      json_array_append_new(steps_of, json_pack("{s:s,s:s,s:s}", "op", "gone_watch", "held",
                                                "task_45", "awaited", "task_46"));
      json_array_append_new(steps_of, json_pack("{s:s,s:b}", "op", "reinit", "new_agent", false));
      const auto at =
          static_cast<std::size_t>(found_.below(static_cast<int>(json_array_size(steps)) + 1));
      for (std::size_t i = json_array_size(steps_of); i-- > 0;) {
        json_array_insert(steps, at, json_array_get(steps_of, i));
      }
      json_decref(steps_of);
    }
    if (on("ledger_dup") && found_.chance(60)) {
      // The stored ledger lists its newest id twice: the later status answers.
      json_array_append_new(pre, json_pack("{s:s,s:s}", "op", "ledger_dup", "suffix", " again"));
    }
    if (on("return_held") && found_.chance(60)) {
      // A reload while an agent's thread returns from an unlock into the
      // plug-in: its completion's answer, late enough to be awaited.
      json_t* steps_of = json_array();
      json_array_append_new(
          steps_of, json_pack("{s:s,s:s,s:i,s:i}", "op", "rule", "method", "complete", "latency_ms",
                              1000 * (20 + found_.below(60)), "count", 1));
      found_deliver(steps_of, found_.pick(kDirect), "q" + std::to_string(next_found_++));
      json_array_append_new(
          steps_of, json_pack("{s:s,s:i}", "op", "reload_returning", "skip", found_.below(4)));
      const auto at =
          static_cast<std::size_t>(found_.below(static_cast<int>(json_array_size(steps)) + 1));
      for (std::size_t i = json_array_size(steps_of); i-- > 0;) {
        json_array_insert(steps, at, json_array_get(steps_of, i));
      }
      json_decref(steps_of);
    }
    if (on("kept_record") && !next_is_final && found_.chance(60)) {
      // A task left in its course by an exit; the next start cannot read its
      // record and gets its name again.
      kept_task_ = found_task();
      found_deliver(steps, kept_task_, kept_task_);
      json_array_append_new(steps, json_pack("{s:s,s:b}", "op", "exit", "uninit", true));
    }
  }

  std::uint64_t seed_;
  Rng rng_;
  Rng extra_;
  Rng more_;
  Rng found_;
  std::vector<std::pair<std::string, std::string>> found_used_;
  std::string kept_task_;  // a task whose record the next start cannot read
  int next_found_ = 1;
  Rng host_;
  std::vector<std::string> more_on_;
  std::vector<std::string> host_on_;
  int next_host_ = 1;
  std::vector<std::pair<std::string, std::string>> more_used_;
  int next_more_ = 1;
  std::set<std::string> on_;
  int next_direct_ = 1;
  int next_task_ = 0;
  std::vector<std::pair<std::string, std::string>> used_;
};

}  // namespace

JsonPtr make_life(std::uint64_t seed) { return LifeMaker(seed).make_life(); }

}  // namespace zch_sim
