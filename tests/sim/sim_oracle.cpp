// The oracle (see sim_oracle.h).
#include "sim_oracle.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace zch_sim {

namespace {

// The command id and status in a "complete" report's body.
bool complete_body(json_t* e, std::string& id, std::string& status) {
  // A status may hold a NUL, sent as \u0000.
  JsonPtr body = make(json_loads(str(e, "body"), JSON_ALLOW_NUL, nullptr));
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

// How long [from, to] overlaps the intervals (ms). An interval whose end is
// negative is still open: it runs to `to` when open_counts, else counts nothing.
double overlap_ms(const std::vector<std::pair<double, double>>& intervals, double from, double to,
                  bool open_counts = true) {
  double total = 0;
  for (const auto& interval : intervals) {
    if (interval.second < 0 && !open_counts) {
      continue;
    }
    const double end = interval.second < 0 ? to : interval.second;
    total += std::max(0.0, std::min(end, to) - std::max(interval.first, from));
  }
  return total;
}

// The task record a "Dropping unreadable task record" line names; empty in
// any other line.
std::string dropped_record(const std::string& text) {
  const std::string dropping = "Dropping unreadable task record ";
  const auto at = text.find(dropping);
  if (at == std::string::npos) {
    return std::string();
  }
  const std::string name = text.substr(at + dropping.size());
  return name.substr(0, name.find_first_of(" \n"));
}

bool covers(const std::string& prefix, const std::string& key) {
  return key.compare(0, prefix.size(), prefix) == 0;
}

std::mutex g_store_mutex;  // the store stand-in is one per process

// The run of a task record under an id an odd write left, by its task's name.
const std::string kBlankRun = "(no id) ";

}  // namespace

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
  } else if (op == "odd_record") {
    odd_records_ = true;
    const std::string hex = str(s, "id_hex");
    std::string id;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      id.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    if (id != str(s, "name")) {
      record_ids_[str(s, "name")] = id;
    }
  } else if (op == "ledger_entry") {
    bad_ledger_entry_ = true;
  } else if (op == "bad_record") {
    odd_names_.insert(str(s, "name"));
    never_run_names_.insert(str(s, "name"));
  } else if (op == "gone_watch") {
    odd_names_.insert(str(s, "held"));
  } else if (op == "odd") {
    odd_records_ = true;
    const std::string key = str(s, "key");
    if (key == kLedgerKey) {
      odd_ledger_.insert(index);
    }
    // A detailed status that does not parse restores the task from state
    // 0, as the record's format says: its run comes again.
    const std::string status_key = "/detailed_status";
    if (key.compare(0, 7, "/tasks/") == 0 && key.size() > 7 + status_key.size() &&
        key.compare(key.size() - status_key.size(), status_key.size(), status_key) == 0) {
      odd_status_[key.substr(7, key.size() - 7 - status_key.size())].insert(index);
    }
    // A record whose id was made empty runs on under it: its "complete"
    // carries no id, yet ends the run of its task.
    const std::string tasks = "/tasks/", id_key = "/command_id";
    if (key.compare(0, tasks.size(), tasks) == 0 && key.size() > tasks.size() + id_key.size() &&
        key.compare(key.size() - id_key.size(), id_key.size(), id_key) == 0 &&
        std::string(str(s, "value")).empty()) {
      record_ids_[key.substr(tasks.size(), key.size() - tasks.size() - id_key.size())] = "";
    }
  } else if (op == "runner_end" || op == "clear_faults") {
    // Until the host says it is in force, a run may have either setting.
    const std::string end = str(s, "end");
    const int next = end == "never" ? 0 : end == "twice" ? 2 : 1;
    runner_completions_ = std::min(runner_completions_, next);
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
  // A task stopped in its run step (uninit, the start's end) resumes that
  // step from its record at the next start: run_task runs again.
  if (!prev.finished && prev.task) {
    why = "the earlier run's task was stopped in its run step, which resumes from its record";
    return true;
  }
  const auto odd = odd_status_.find(id);
  if (prev.task && odd != odd_status_.end() &&
      odd->second.upper_bound(prev.start) != odd->second.end() &&
      *odd->second.upper_bound(prev.start) <= index) {
    why = "its record's detailed status was made unparsable: the task starts over from state 0";
    return true;
  }
  // A reboot or a restart of services is written ahead: a start after one
  // whose process ended under it reports it, and never runs it again; its
  // ledger entry is then what keeps it from running, with the ledger's limits.
  // The earlier run's own kind: one id may come as a reboot and as another command.
  const bool written_ahead = !prev.finished && prev.written_ahead;
  if (written_ahead && disruptive_exempt(id, prev, index, why)) {
    return true;
  }
  // Unfinished only for a cause: its process was killed, exited or aborted
  // before the ledger was written, or its runner never ended.
  if (!written_ahead && !prev.finished && abnormal_.count(prev.start) != 0) {
    why = "the earlier run's start ended abnormally before it finished";
    return true;
  }
  if (!written_ahead && !prev.finished && prev.never_ends) {
    why = "the earlier run's runner never ended";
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

// Where the written-ahead entry may be gone: its write failed or was lost,
// a later start could not read the store, or eight later such commands
// began since (the oldest entry goes).
bool Oracle::disruptive_exempt(const std::string& id, const Run& prev, int index,
                               std::string& why) const {
  if (write_faults_.count(prev.start) != 0) {
    why = "a write fault in the start it began in: its entry may not have been written";
    return true;
  }
  for (int s = prev.start + 1; s <= index; ++s) {
    if (read_faults_.count(s) != 0) {
      why = "start " + std::to_string(s) + " could not read the store";
      return true;
    }
  }
  std::set<std::string> later;
  for (std::size_t i = prev.begin_index + 1; i < finish_order_.size(); ++i) {
    if (finish_order_[i] != id && disruptive_.count(finish_order_[i]) != 0) {
      later.insert(finish_order_[i]);
    }
  }
  if (later.size() >= 8) {
    why = "its entry made way for " + std::to_string(later.size()) + " later ones";
    return true;
  }
  return false;
}

// A failed arm of the deadline ticker stalls it until its next arm: the
// tasks thread's own wait ticks in its place, but in real time, which the
// timer's scale does not shorten. So what it waits in the simulation is
// allowed on top of the deadline's bound.
void Oracle::note_tick_arm(double t, bool failed) {
  if (failed && (ticker_stalls_.empty() || ticker_stalls_.back().second >= 0)) {
    ticker_stalls_.emplace_back(t, -1);
  } else if (!failed && !ticker_stalls_.empty() && ticker_stalls_.back().second < 0) {
    ticker_stalls_.back().second = t;
  }
}

double Oracle::stalled_ms(double from, double to) const {
  return overlap_ms(ticker_stalls_, from, to);
}

// The cloud hears of each such command once: every "complete" of its id
// answers one delivery of it (the run's own, or a later one answered from
// the ledger), whatever process ended when.
void Oracle::check_heard_once() {
  for (const std::string& id : disruptive_) {
    // Where its entry or its ledger entry could not be written or read, a
    // later start reports it again: the store's limit, as for runs.
    // From the first start it was taken in: a run_* that threw before it
    // took the command leaves its entry with no run to show for it.
    std::set<int> starts = delivered_in_[id];
    for (const Run& run : runs_[id]) {
      starts.insert(run.start);
    }
    const int from = starts.empty() ? 0 : *starts.begin();
    bool store_fault = false;
    for (int s : starts) {
      store_fault = store_fault || write_faults_.count(s) != 0;
    }
    for (int s : read_faults_) store_fault = store_fault || s >= from;
    for (int s : odd_ledger_) store_fault = store_fault || s >= from;
    if (store_fault) {
      continue;
    }
    const int heard = completes_[id];
    const int asked = delivery_steps_[id];
    if (heard > asked) {
      problems_.push_back("end: the cloud heard of " + id + " " + std::to_string(heard) +
                          " times for " + std::to_string(asked) + " deliveries");
    }
  }
}

// Ids are ids: a direct command's "complete" goes out once per run, and a
// delivery of a finished id gets one from the ledger, whatever name either
// came under; so the cloud hears of an id at most once per delivery. Tasks
// (their ids are their names) ask again after a refusal or a deadline and
// resume their completion state at the next start, and a reboot's or
// restart's own report at init is told apart (check_heard_once): both are
// left out here.
void Oracle::check_completes_per_id() {
  for (const auto& heard : completes_) {
    const std::string& id = heard.first;
    // Ids of tasks restored from records the life wrote are never delivered.
    const auto names = delivered_names_.find(id);
    const bool judged =
        disruptive_.count(id) == 0 && names != delivered_names_.end() &&
        std::none_of(names->second.begin(), names->second.end(), [](const std::string& name) {
          return name.compare(0, 5, "task_") == 0 || name == "reboot" || name == "restart_services";
        });
    if (!judged) {
      continue;
    }
    const int asked = delivery_steps_[id];
    if (heard.second > asked) {
      problems_.push_back("end: " + std::to_string(heard.second) + " \"complete\"s of " + id +
                          " for " + std::to_string(asked) +
                          " deliveries: one delivery answered twice");
    }
  }
}

// A command name with a NUL in it is no command: nothing runs under its
// delivery's id, and nothing answers it.
void Oracle::check_nul_name_ignored(int index, const std::string& id) {
  if (id == kNulNameId) {
    fail(index, "a delivery whose command name holds a NUL ran or was answered");
  }
}

void Oracle::new_run(int index, const std::string& id, double t, bool task, bool written_ahead) {
  check_nul_name_ignored(index, id);
  auto& runs = runs_[id];
  if (!runs.empty()) {
    std::string why;
    // Still in flight in this start: told at the start's end, once it is
    // known whether that run finished.
    if (!runs.back().finished && runs.back().start == index) {
      overlapping_.push_back(Overlap{id, runs.size() - 1, runs.back().t, t});
    } else if (!exempt(id, runs.back(), index, why)) {
      fail(index, "command " + id + " ran again (first in start " +
                      std::to_string(runs.back().start) + "), and no limit applies" +
                      (runs.back().finished ? "" : ": it never finished in a start that ended"));
    }
  }
  finish_order_.push_back(id);
  runs.push_back(Run{index, t, false, finish_order_.size() - 1, runner_completions_ == 0, task,
                     written_ahead});
}

// Every end the ledger records counts for its order, a run's or not: a task
// whose run_task failed still sends its "complete", and is added with it.
void Oracle::finished(int index, const std::string& id) {
  for (const auto& record : record_ids_) {
    const auto found = runs_.find(kBlankRun + record.first);
    if (record.second == id && found != runs_.end() && !found->second.empty() &&
        !found->second.back().finished && found->second.back().start == index) {
      found->second.back().finished = true;
      record_ids_.erase(record.first);
      return;
    }
  }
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
  const std::string name = dropped_record(text);
  if (name.empty()) {
    return false;
  }
  const auto written = record_written_in_.find(name);
  if (written == record_written_in_.end()) {
    return false;
  }
  const auto before = written->second.lower_bound(index);
  return before != written->second.begin() && cut_.count(*std::prev(before)) != 0;
}

// A back-off's delay is 2 to the power of the attempts made in its state:
// within a state it never shrinks, and a task begins a state at 2 s (4 s
// where two refusals in a row came first). So each back-off on a task's
// timer is 2 or 4 s, or at least its last one.
void Oracle::check_backoff_order(int index, long fd, long s, std::map<long, long>& last) {
  const auto previous = last.find(fd);
  const long before = previous != last.end() ? previous->second : 0;
  if (s > 4 && (before == 0 || s < before)) {
    fail(index, "a back-off of " + std::to_string(s) + " s on timer " + std::to_string(fd) +
                    (before == 0 ? std::string(", the first on it")
                                 : " after one of " + std::to_string(before) + " s"));
  }
  last[fd] = s;
}

void Oracle::note_timer_made(long fd, long tid) {
  TaskTimers& t = task_timers_;
  const auto owner = t.task_of.find(fd);
  if (owner != t.task_of.end()) {
    t.timer_of.erase(owner->second);
    t.task_of.erase(owner);
  }
  t.in_state.erase(fd);
  if (fd >= 0) {
    t.made_on[tid] = fd;
  }
}

// A task's record is first written right after its timer is made, on that
// thread; later writes come at the end of a step, where its state may end.
void Oracle::note_record_write(const std::string& task, long tid) {
  TaskTimers& t = task_timers_;
  const auto made = t.made_on.find(tid);
  if (made != t.made_on.end()) {
    const long fd = made->second;
    t.made_on.erase(made);
    const auto before = t.timer_of.find(task);
    if (before != t.timer_of.end()) {
      t.task_of.erase(before->second);
    }
    t.task_of[fd] = task;
    t.timer_of[task] = fd;
  }
  const auto timer = t.timer_of.find(task);
  if (timer != t.timer_of.end()) {
    t.in_state[timer->second] = 0;
  }
}

// On a timer known to be a task's: the back-off's place in its state's
// sequence (every back-off 2 s is found here, never by the order alone).
void Oracle::check_backoff_in_state(int index, long fd, long s) {
  TaskTimers& t = task_timers_;
  const auto state = t.in_state.find(fd);
  if (state == t.in_state.end()) {
    return;
  }
  const long last = state->second;
  const bool first_ok = s == 2 || s == 4;
  const long least = std::min(2 * last, 64L);
  if (last == 0 ? !first_ok : s < least) {
    fail(index,
         "a back-off of " + std::to_string(s) + " s on the timer of " + t.task_of[fd] +
             (last == 0 ? std::string(", the first of its state")
                        : " after one of " + std::to_string(last) +
                              " s in the same state (at least " + std::to_string(least) + " s)"));
  }
  state->second = s;
}

// A back-off armed at armed_t for s device seconds, still with nothing after
// it at now: wedged once it ran out a second (of real time) ago or more.
bool Oracle::wedged(double armed_t, long s, double now) const {
  const double scale_ms = kScale * 1000;
  const double allowance = (kSanitized ? 3000 : 1000) + kStepMs;
  return now - armed_t > static_cast<double>(s) * scale_ms + allowance;
}

// Every direct run handed an end gets its done, in a start that ended on its
// own: the library waits for it. A report that could not be sent (the plain
// "Failed to send command response") is the one documented end without it.
void Oracle::check_done_required(int index, const std::map<std::string, int>& awaiting,
                                 int unsent_reports) {
  std::string missing;
  int count = 0;
  for (const auto& a : awaiting) {
    if (a.second > 0) {
      count += a.second;
      missing += (missing.empty() ? "" : ", ") + a.first;
    }
  }
  if (count > unsent_reports) {
    fail(index, "done never called for " + std::to_string(count) + " runs (" + missing + "), " +
                    std::to_string(unsent_reports) + " reports not sent");
  }
}

// Misuse that a stand-in said on stderr or in a log line: a null response
// handed back, a continuation called again. Counted wherever it came,
// after the last step too.
void Oracle::check_misuse(int index, const StartResult& r) {
  std::size_t from = 0;
  int lines = 0;
  while ((from = r.err.find("misuse: ", from)) != std::string::npos) {
    ++lines;
    from += 8;
  }
  for (const auto& ev : r.events) {
    json_t* e = ev.get();
    if (std::string(str(e, "e")) == "log" && std::strstr(str(e, "text"), "]: misuse: ")) {
      ++lines;
    }
  }
  if (lines > 0) {
    const auto at = r.err.find("misuse: ");
    fail(index, "the stand-ins said misuse " + std::to_string(lines) + " times" +
                    (at != std::string::npos ? ": " + r.err.substr(at, 120) : std::string()));
  }
}

// init returns soon, whatever the agent hands over inside it: nothing waits
// on init's thread for the tasks side. It is refused only for a fault armed
// for it (a failed registration, timers that cannot be made).
void Oracle::check_init(int index, json_t* e) {
  const double limit_ms = kSanitized ? 10000 : 3000;
  if (num(e, "ms") > limit_ms) {
    fail(index, "init took " + std::to_string(num(e, "ms")) + " ms: a wait on init's thread");
  }
  if (!flag(e, "ok") && !flag(e, "fault")) {
    fail(index, "init refused with no fault armed for it");
  }
}

// uninit closes the tasks thread's epoll set, its stop signal and its
// deadline timer, also in a copy kept loaded for a late callback: after an
// unload the process holds no more epoll sets than before the first load.
void Oracle::check_epoll_sets(int index, json_t* e) {
  const long open = static_cast<long>(num(e, "open"));
  const long before = static_cast<long>(num(e, "before"));
  if (open > before) {
    fail(index, "after an unload " + std::to_string(open) + " epoll sets are open, " +
                    std::to_string(before) + " before the first load" +
                    (flag(e, "pinned") ? " (the copy stayed loaded)" : ""));
  }
}

namespace {
// How deep arrays and objects nest in a value: 0 for a scalar.
int depth_of(json_t* value) {
  int deepest = 0;
  if (json_is_object(value)) {
    const char* key = nullptr;
    json_t* child = nullptr;
    json_object_foreach(value, key, child) { deepest = std::max(deepest, depth_of(child)); }
  } else if (json_is_array(value)) {
    for (std::size_t i = 0; i < json_array_size(value); ++i) {
      deepest = std::max(deepest, depth_of(json_array_get(value, i)));
    }
  } else {
    return 0;
  }
  return deepest + 1;
}
}  // namespace

// A task's summary is its detailed status, which its record keeps: an
// object with a status, nested no deeper than the next start reads back
// (32 levels, as parameters). A setter's result that is not is its failure.
void Oracle::check_summary(int index, json_t* e) {
  JsonPtr body = make(json_loads(str(e, "body"), JSON_ALLOW_NUL, nullptr));
  json_t* summary = json_object_get(body.get(), "summary");
  if (!json_is_object(summary) || !json_is_string(json_object_get(summary, "status"))) {
    fail(index, "a task's summary with no status: " + std::string(str(e, "body")).substr(0, 120));
  } else if (depth_of(summary) > 32) {
    fail(index, "a task's summary nested " + std::to_string(depth_of(summary)) +
                    " levels deep, deeper than its record is read back");
  }
}

// A record kept for the next start (the store could not read it, or its
// command runs already) is not written over or deleted by this load: it is
// still listed before the next init and at the start's end. An init may
// then restore it.
void Oracle::check_kept_records(int index, json_t* e, std::set<std::string>& kept) {
  json_t* names = json_object_get(e, "names");
  for (const std::string& name : kept) {
    bool listed = false;
    for (std::size_t i = 0; i < json_array_size(names) && !listed; ++i) {
      listed = name == json_string_value(json_array_get(names, i));
    }
    if (!listed) {
      fail(index, "the record of " + name + ", kept for the next start, is gone");
    }
  }
  if (std::string(str(e, "when")) == "init") {
    kept.clear();
  }
}

// A record nested deeper than 32 levels (told without parsing it), or whose
// id is not UTF-8 (its completion could never be sent), is dropped at the
// start that reads it: its task never runs, and reports nothing.
void Oracle::check_bad_record_not_run(int index, json_t* e) {
  JsonPtr body = make(json_loads(str(e, "body"), JSON_ALLOW_NUL, nullptr));
  const char* name = json_string_value(json_object_get(body.get(), "task_name"));
  if (name != nullptr && never_run_names_.count(name) != 0) {
    fail(index, "task " + std::string(name) +
                    " ran from a record nested too deep or with an id that is not UTF-8: " +
                    str(e, "method"));
  }
}

// A stored ledger listing an id twice answers with its later status: the
// first "complete" of that id after it, with no run of it between, carries
// it. Unless the ledger could not be read, or was replaced, since.
void Oracle::check_ledger_dup_answer(int index, const std::string& id, const std::string& status) {
  const auto dup = dup_status_.find(id);
  if (dup == dup_status_.end()) {
    return;
  }
  bool changed = false;
  for (int s = dup->second.second; s <= index; ++s) {
    changed = changed || read_faults_.count(s) != 0 || odd_ledger_.count(s) != 0;
  }
  if (!changed && status != dup->second.first) {
    fail(index, "command " + id + " answered \"" + status +
                    "\" from a ledger whose newest entry of it is \"" + dup->second.first + "\"");
  }
  dup_status_.erase(dup);
}

// The last start has no fault: its init starts the task side, so no task
// command is refused for want of it, one handed over inside init included
// (the same id's later delivery there would hide a lost one).
void Oracle::check_task_side_ran(int index, const std::string& text) {
  if (text.find("refused: the task side is not running") != std::string::npos) {
    fail(index, "a task command refused in a start with no fault: " +
                    text.substr(text.find("]: ") != std::string::npos ? text.find("]: ") + 3 : 0));
  }
}

// A record the life put in the store, not the plug-in: dropping it is no fault.
bool Oracle::odd_name_dropped(const std::string& text) const {
  const std::string name = dropped_record(text);
  return !name.empty() && odd_names_.count(name) != 0;
}

// A runner thread that dropped the copy's callback and still runs keeps the
// copy mapped until it ends (its thread-exit mark): its last instructions
// are the copy's.
void Oracle::check_mapped_while_exits_held(int index, json_t* e) {
  if (num(e, "count") > 0 && !flag(e, "pinned")) {
    fail(index, "a copy was unmapped while " + std::to_string(static_cast<long>(num(e, "count"))) +
                    " runner threads that dropped its callback still ran");
  }
}

// What one load left on the heap, from the heap before it to that after
// its unload, less what the agents hold more for requests they have not
// answered: a copy that stays loaded keeps what it holds, the others give
// everything back. Every load is judged, before and after a copy stayed.
void Oracle::check_heap_per_load(int index, json_t* e) {
  if (flag(e, "pinned") || !flag(e, "check_load_heap")) {
    return;
  }
  const double grown = num(e, "heap") - num(e, "load_heap");
  const double held = num(e, "held") - num(e, "load_held");
  // The process's first load also builds what lives as long as the process
  // (the stand-ins' state, the dynamic linker's tables): 8 to 13 KiB.
  const double bound = num(e, "copy") == 0 ? kHeapFirstLoad : kHeapPerLoad;
  if (grown - held > bound) {
    fail(index, "a load left " + std::to_string(static_cast<long>(grown - held)) +
                    " bytes on the heap after its unload (" +
                    std::to_string(static_cast<long>(held)) + " more held by the agents)");
  }
}

// After an unload: the descriptors and the heap where they were, for the
// process (once no copy stayed loaded) and for this load.
void Oracle::check_unload(int index, json_t* e) {
  check_heap_per_load(index, e);
  // A copy that went closed what it opened, whatever copies stay loaded
  // beside it (theirs stay as they were: their tasks no longer run).
  if (!flag(e, "pinned") && num(e, "anon_fds") > num(e, "load_anon_fds")) {
    fail(index, "after an unload " + std::to_string(static_cast<long>(num(e, "anon_fds"))) +
                    " eventfd, timerfd and epoll descriptors are open, " +
                    std::to_string(static_cast<long>(num(e, "load_anon_fds"))) +
                    " before its load");
  }
  if (flag(e, "ever_pinned")) {
    return;
  }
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
}

void Oracle::check_start(int index, StartResult& r, bool final) {
  runner_completions_ = 1;
  ticker_stalls_.clear();
  task_timers_.clear();
  run_task_result_.clear();
  run_task_throws_.clear();
  run_task_aborts_.clear();
  const bool aborted_on_purpose = r.err.find("commands stand-in: abort in") != std::string::npos;
  // Killed by its own step, as a power cut kills: judged as the driver's kill.
  const bool died = std::any_of(r.events.begin(), r.events.end(), [](const JsonPtr& ev) {
    return std::string(str(ev.get(), "e")) == "dying";
  });
  const bool killed = r.killed || died;
  if (r.timed_out) {
    fail(index, "the host did not end within " + std::to_string(kStartTimeoutS) + " s (a hang)");
  } else if (WIFSIGNALED(r.status)) {
    const int sig = WTERMSIG(r.status);
    if (!(sig == SIGKILL && killed) && !(sig == SIGABRT && aborted_on_purpose)) {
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
  bool runners_done = false;
  std::map<std::string, int> awaiting_done;  // direct runs handed an end, less their dones
  int unsent_reports = 0;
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
    bool failed;     // its arm failed: it lasts no time, but must not wedge
  };
  std::map<long, Backoff> backoffs;   // by timer
  std::map<long, long> last_backoff;  // by timer: the delay of its latest back-off
  std::map<long, long> failed_arms;   // by timer: the delay of an arm that failed
  // An uninit closes the deadline ticker, and the init after it starts a
  // whole tick again: each costs a completion up to one tick more.
  std::vector<double> uninits;
  // Names listed at an init whose record holds an id an odd write left.
  std::set<std::string> record_runs;
  // Task deliveries refused because their name ran another id.
  std::set<std::string> refused_by_name;
  // From an init whose tasks thread did not start to the next init: no
  // ticker, so a completion waits for its answer or that init.
  bool thread_failed = false;
  std::vector<std::pair<double, double>> ticker_down;
  auto down_ms = [&ticker_down](double from, double to) {
    return overlap_ms(ticker_down, from, to);
  };
  // From an uninit to the start of the next init that worked no tasks
  // thread watches a deadline either; that init is logged as it returns,
  // after what came during it, so the gaps are read ahead. Only a gap an
  // init has closed counts (seed 518: a refused init, then one that
  // worked, in which the completion expired).
  std::vector<std::pair<double, double>> stopped;  // end -1: still stopped
  for (auto& ev : r.events) {
    json_t* e = ev.get();
    const std::string kind = str(e, "e");
    if (kind == "uninit" && (stopped.empty() || stopped.back().second >= 0)) {
      stopped.emplace_back(num(e, "t"), -1);
    } else if (kind == "init" && flag(e, "ok") && !stopped.empty() && stopped.back().second < 0) {
      stopped.back().second = num(e, "t") - num(e, "ms");
    }
  }
  auto stopped_ms = [&stopped](double from, double to) {
    return overlap_ms(stopped, from, to, false);
  };
  auto restarted_ticks = [&uninits](double from, double to) {
    return static_cast<double>(std::count_if(uninits.begin(), uninits.end(),
                                             [&](double u) { return u > from && u < to; }));
  };
  // A back-off that ran out long ago with nothing after it on its timer.
  auto check_wedges = [&](double now, const std::map<long, Backoff>& running) {
    for (const auto& b : running) {
      // A timer whose arm failed is armed again at the deadline ticker's
      // next tick; while the ticker itself is stalled, that tick is the
      // tasks thread's own wait, in real time, which the scale does not
      // shorten.
      const double stalled = b.second.failed ? stalled_ms(b.second.t, now) : 0;
      if (wedged(b.second.t + stalled, b.second.s, now)) {
        fail(index, "a back-off of " + std::to_string(b.second.s) + " s on timer " +
                        std::to_string(b.first) + " had nothing after it for " +
                        std::to_string((now - b.second.t) / scale_ms) + " s: a wedge");
      }
    }
  };
  std::vector<double> loads;           // when each copy was loaded
  std::set<std::string> kept_records;  // kept for the next start since the last init
  bool unloaded_without_uninit = false;
  std::map<long long, double> answer_t;
  for (auto& ev : r.events) {
    json_t* e = ev.get();
    const std::string kind = str(e, "e");
    if (kind == "ans" && !flag(e, "flushed")) {
      answer_t.emplace(answer_key(e), num(e, "t"));
    }
  }
  // The final start's deliveries taken (id, when the host began to hand it
  // over) and every "complete" of an id: the answer may be recorded on the
  // agent's thread before the host records the delivery it answers.
  std::vector<std::pair<std::string, double>> delivered_final;
  // Each "complete": when it was logged, and when its answer came (never: infinity).
  std::map<std::string, std::vector<std::pair<double, double>>> complete_t;
  std::set<std::string> final_direct;  // ids the final start delivered under a direct name
  std::map<std::string, std::vector<double>> done_t;  // each id's dones in this start
  double deliver_step_t = 0;
  for (auto& ev : r.events) {
    json_t* e = ev.get();
    const std::string kind = str(e, "e");
    const double t = num(e, "t");
    if (kind == "step") {
      note_fault(index, e);
      if (std::string(str(e, "op")) == "deliver" || std::string(str(e, "op")) == "init_delivery") {
        deliver_step_t = t;
        ++delivery_steps_[str(e, "id")];
        delivered_names_[str(e, "id")].insert(str(e, "cmd"));
      }
    } else if (kind == "init") {
      check_init(index, e);
      if (!ticker_down.empty() && ticker_down.back().second < 0) {
        ticker_down.back().second = t;
      }
      if (thread_failed) {
        ticker_down.emplace_back(t, -1);
        thread_failed = false;
      }
    } else if (kind == "records") {
      check_kept_records(index, e, kept_records);
      // The first run of such a name in this start is its record's.
      const json_t* names = json_object_get(e, "names");
      for (std::size_t i = 0; i < json_array_size(names); ++i) {
        const char* name = json_string_value(json_array_get(names, i));
        if (name != nullptr && record_ids_.count(name) != 0) {
          record_runs.insert(name);
        }
      }
    } else if (kind == "ledger_dup" && std::string(str(e, "id")).compare(0, 5, "task_") != 0) {
      // A task's course restored past its ledger entry reports "done" itself.
      dup_status_[str(e, "id")] = {str(e, "status"), index};
    } else if (kind == "req" && std::string(str(e, "method")).compare(0, 7, "report_") == 0) {
      check_bad_record_not_run(index, e);
      if (std::string(str(e, "method")) == "report_summary") {
        check_summary(index, e);
      }
    } else if (kind == "violation") {
      fail(index, str(e, "what"));
    } else if (kind == "exits_held") {
      check_mapped_while_exits_held(index, e);
    } else if (kind == "unload_no_uninit") {
      // The host's misuse: a copy let go without uninit keeps its tasks
      // thread's set where it stays loaded, for the rest of the process.
      unloaded_without_uninit = true;
    } else if (kind == "epoll_sets" && !unloaded_without_uninit) {
      check_epoll_sets(index, e);
    } else if (kind == "timer_new") {
      note_timer_made(static_cast<long>(num(e, "fd")), static_cast<long>(num(e, "tid")));
    } else if (kind == "write") {
      note_record_write(str(e, "task"), static_cast<long>(num(e, "tid")));
    } else if (kind == "uninit" || kind == "load") {
      if (flag(e, "quiet") && flag(e, "pinned")) {
        fail(index, "the copy pinned itself at uninit with nothing out: it stays loaded for good");
      }
      if (kind == "uninit") {
        uninits.push_back(t);
      }
      // The tasks thread stops: its timers go, and their numbers may be reused.
      // A task kept across an uninit keeps its timer and goes on with its
      // back-offs where they were: their order is forgotten only with the copy.
      check_wedges(t, backoffs);
      backoffs.clear();
      if (kind == "load") {
        last_backoff.clear();
      }
      task_timers_.clear();
      if (kind == "load") {
        loads.push_back(t);
      }
    } else if (kind == "runners") {
      runner_completions_ = static_cast<int>(num(e, "completions"));
    } else if (kind == "end" || kind == "exit") {
      ended = kind == "end";
      runners_done = flag(e, "runners_done");
    } else if (kind == "call") {
      const std::string fn = str(e, "fn");
      const std::string id = str(e, "id");
      if (fn == "run_reboot_command" || fn == "run_restart_services_command") {
        disruptive_.insert(id);
      }
      if (fn.compare(0, 4, "run_") == 0 && fn != "run_task") {
        if (id.empty()) {
          fail(index, "command " + std::string(str(e, "fn")) + " ran under an empty id");
        }
        ++run_count[id];
        last_run_t[id] = t;
        dup_status_.erase(id);
        new_run(index, id, t, false,
                fn == "run_reboot_command" || fn == "run_restart_services_command");
        if (runner_completions_ > 0) {
          ++awaiting_done[id];
        }
      } else if (fn == "run_task") {
        const std::string name = str(e, "arg");
        const bool succeeds = run_task_result_[name] == 0 && run_task_throws_.count(name) == 0 &&
                              run_task_aborts_.count(name) == 0;
        // The record's run, under the id an odd write left there.
        const bool blank = record_runs.erase(name) != 0 && record_ids_.count(name) != 0;
        if (succeeds) {
          new_run(index, blank ? kBlankRun + name : name, t, true);
        }
      } else if (fn == "done") {
        done_t[id].push_back(t);
        --awaiting_done[id];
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
          // An answer given inside send is logged by the host as it is given.
          if (!answer_first && t - sent < kDeadlineLow * scale_ms - 1) {
            fail(index, "done of " + id + " " + std::to_string(after_s) +
                            " s after its report, before the deadline, with no answer");
          } else if (!answer_first &&
                     t - sent > kDeadlineHigh * scale_ms + slack_ms + stalled_ms(sent, t) +
                                    restarted_ticks(sent, t) * kTickS * scale_ms +
                                    std::max(down_ms(sent, t), stopped_ms(sent, t))) {
            fail(index, "done of " + id + " " + std::to_string(after_s) +
                            " s after its report, past the deadline's bound");
          }
        }
      }
    } else if (kind == "req" && std::string(str(e, "method")) == "complete") {
      std::string id, status;
      if (complete_body(e, id, status) && status != "expired") {
        check_nul_name_ignored(index, id);
        check_ledger_dup_answer(index, id, status);
        ++completes_[id];
        completes.push_back(e);
        finished(index, id);
        const auto answered = answer_t.find(answer_key(e));
        complete_t[id].emplace_back(t, answered != answer_t.end()
                                           ? answered->second
                                           : std::numeric_limits<double>::infinity());
      }
    } else if (kind == "refused" && std::string(str(e, "method")) == "complete") {
      std::string id, status;
      // An "expired" answer ends no run: the command's own end is its runner's.
      if (complete_body(e, id, status) && status != "expired") {
        finished(index, id);
      }
    } else if (kind == "delivered" && flag(e, "nul_name")) {
      // No command: nothing to answer (check_nul_name_ignored).
    } else if (kind == "delivered" && flag(e, "taken")) {
      delivered_in_[str(e, "id")].insert(index);
      record_written_in_[str(e, "id")].insert(index);
      if (final) {
        delivered_final.emplace_back(str(e, "id"), deliver_step_t);
        if (std::string(str(e, "cmd")).compare(0, 5, "task_") != 0) {
          final_direct.insert(str(e, "id"));
        }
      }
    } else if (kind == "timer") {
      // Every delay the plug-in arms is one it has: a tick (a tenth of the
      // deadline), a request's deadline, or a back-off of 2, 4 .. 64 s; 0 stops one.
      const long s = static_cast<long>(num(e, "s"));
      if (s == static_cast<long>(kTickS)) {
        note_tick_arm(t, flag(e, "failed"));
      }
      const long fd = static_cast<long>(num(e, "fd"));
      const auto running = backoffs.find(fd);
      // A task timer whose arm failed is armed again at a tick with what is
      // left of its delay (in whole seconds of the device's clock, which the
      // scale does not shorten): any delay up to the failed one.
      auto is_backoff = [](long d) { return d >= 2 && d <= 64 && (d & (d - 1)) == 0; };
      const auto unarmed = failed_arms.find(fd);
      const bool rest = unarmed != failed_arms.end() && s > 0 && s <= unarmed->second &&
                        s != static_cast<long>(kTickS);
      const bool backoff_rest = rest && is_backoff(unarmed->second);
      if (unarmed != failed_arms.end()) {
        failed_arms.erase(unarmed);
      }
      if (flag(e, "failed") && s > 0 && s != static_cast<long>(kTickS)) {
        failed_arms[fd] = s;
      }
      const bool backoff = !rest && is_backoff(s);
      const bool known = s == 0 || s == 30 || s == 300 || backoff || rest;
      if (!known) {
        fail(index, "a timer armed for " + std::to_string(s) + " s, a delay the plug-in has not");
      }
      // A back-off lasts its delay: the task's next step arms its timer
      // again once it has run out, never before, and not much later.
      const long tid = static_cast<long>(num(e, "tid"));
      const double wait_ms = num(e, "wait_ms");
      if (running != backoffs.end() && s == 0) {
        check_wedges(t, {*running});
      }
      if (running != backoffs.end() && s != 0 && !running->second.failed) {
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
        check_backoff_in_state(index, fd, s);
        check_backoff_order(index, fd, s, last_backoff);
        backoffs[fd] = Backoff{t, s, tid, wait_ms, flag(e, "failed")};
      } else if (backoff_rest) {
        // The rest of the same back-off: its order was judged at its arm.
        backoffs[fd] = Backoff{t, s, tid, wait_ms, flag(e, "failed")};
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
                      " ms (bound " + std::to_string(num(e, "bound_ms")) + " ms, the host waited " +
                      std::to_string(num(e, "host_wait_ms")) + " ms for a processor)");
    } else if (kind == "unload") {
      check_unload(index, e);
    } else if (kind == "log") {
      const std::string text = str(e, "text");
      // The tasks thread could not start (its descriptors): init goes on
      // without it, and without the ticker that ends a completion's wait.
      if (text.find("[tasks_thread.cpp:") != std::string::npos &&
          text.find("][init()]:") != std::string::npos) {
        thread_failed = true;
      }
      // Where the tasks thread could not start, that is the cause.
      if (final && !thread_failed) {
        check_task_side_ran(index, text);
      }
      const std::string keeping = "Keeping task record ";
      const auto kept_at = text.find(keeping);
      if (kept_at != std::string::npos &&
          text.find(" for the next start", kept_at) != std::string::npos) {
        const std::string rest = text.substr(kept_at + keeping.size());
        kept_records.insert(rest.substr(0, rest.find(' ')));
      }
      // A task command refused because its name runs another id: not run,
      // and not answered (the cloud delivers it again later).
      const std::string refused = " refused: task ", running = " is running command ";
      const auto refused_at = text.find(refused);
      const auto command_at = text.find("]: Command ");
      if (refused_at != std::string::npos && command_at != std::string::npos &&
          text.find(running, refused_at) != std::string::npos) {
        const std::string head = text.substr(command_at + 11, refused_at - command_at - 11);
        const std::string id = head.substr(head.find(' ') + 1);
        std::string other = text.substr(text.find(running, refused_at) + running.size());
        other = other.substr(0, other.find('\n'));
        if (other != id) {
          refused_by_name.insert(id);
        }
      }
      if (text.find("Failed to send command response: ") != std::string::npos) {
        thrown_sends.push_back(num(e, "t"));
      } else if (text.find("Failed to send command response") != std::string::npos) {
        ++unsent_reports;
      }
      if (!odd_records_ && write_faults_.empty() &&
          (text.find("Dropping unreadable task record") != std::string::npos ||
           text.find("does not parse") != std::string::npos) &&
          !torn_by_a_cut(index, text) && !odd_name_dropped(text)) {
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
  const bool abnormal = killed || !ended;
  if (abnormal) {
    abnormal_.insert(index);
  }
  if (killed || aborted_on_purpose) {
    cut_.insert(index);
  }
  check_misuse(index, r);
  if (ended && runners_done && !killed) {
    check_done_required(index, awaiting_done, unsent_reports);
  }
  if (final && ended) {
    for (const auto& d : delivered_final) {
      if (d.first.empty()) {
        continue;  // refused: an empty id names no command
      }
      if (refused_by_name.count(d.first) != 0) {
        continue;  // its name ran another id: refused, as documented
      }
      // A direct id still running (its "complete" sent, not yet answered)
      // is answered by that "complete": the first delivery answers both
      // (README). A task's delivery after its "complete" started gets one
      // from the ledger.
      // It runs until its callback has taken the answer and called done,
      // which comes after the agent logged the answer.
      const bool direct = final_direct.count(d.first) != 0;
      const auto& answers = complete_t[d.first];
      const auto& dones = done_t[d.first];
      const bool answered = std::any_of(
          answers.begin(), answers.end(), [&d, &dones, direct](const std::pair<double, double>& c) {
            double ends = c.second;
            for (const double at : dones) {
              if (at >= c.first && c.second < std::numeric_limits<double>::infinity()) {
                ends = std::max(ends, at);
                break;
              }
            }
            return c.first >= d.second || (direct && ends > d.second &&
                                           c.second < std::numeric_limits<double>::infinity());
          });
      if (!answered) {
        fail(index, "delivery of " + d.first + " never answered");
      }
    }
  }
}

std::vector<std::string> Oracle::check(std::vector<StartResult>& results, const std::string& db) {
  json_t* starts = json_object_get(life_, "starts");
  for (std::size_t i = 0; i < results.size(); ++i) {
    check_start(static_cast<int>(i), results[i], flag(json_array_get(starts, i), "final"));
  }
  check_heard_once();
  check_completes_per_id();
  std::lock_guard<std::mutex> lock(g_store_mutex);
  if (zel::setMgmt::standin::open(db) == 0) {
    std::string text;
    if (zel::setMgmt::getKey(kLedgerKey, text) == 0) {
      JsonPtr ledger = make(json_loads(text.c_str(), JSON_ALLOW_NUL, nullptr));
      bool ok = json_is_array(ledger.get()) && json_array_size(ledger.get()) <= kLedgerSize;
      for (std::size_t i = 0; ok && i < json_array_size(ledger.get()); ++i) {
        json_t* entry = json_array_get(ledger.get(), i);
        ok = json_is_array(entry) && json_array_size(entry) >= 2 &&
             json_is_string(json_array_get(entry, 0)) && json_is_string(json_array_get(entry, 1));
      }
      if (!ok && !odd_records_ && !bad_ledger_entry_) {
        problems_.push_back("end: the stored ledger is not readable: " + text.substr(0, 200));
      }
    }
    zel::setMgmt::standin::close();
  }
  return problems_;
}

}  // namespace zch_sim
