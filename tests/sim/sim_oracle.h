// The oracle: its own model of what must have happened in a life, read
// from the hosts' event logs, their exit statuses and stderr, and the store.
// Each invariant docs/TESTING.md lists is checked where it applies.
#pragma once

#include <jansson.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_common.h"

namespace zch_sim {

// What one start left: how its host ended, its stderr and its events in time order.
struct StartResult {
  int status = 0;
  bool killed = false;  // by the driver
  bool timed_out = false;
  std::string err;
  std::vector<JsonPtr> events;
};

struct Run {
  int start = 0;
  double t = 0;
  bool finished = false;        // its report went out, or done was called: the ledger has it
  std::size_t begin_index = 0;  // its place in the order of runs and finishes
  bool never_ends = false;      // its runner was set never to end
  bool task = false;            // a task's run_task, not a direct runner
  bool written_ahead = false;   // a reboot's or a restart's: its start is written ahead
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
  void check_nul_name_ignored(int index, const std::string& id);
  void new_run(int index, const std::string& id, double t, bool task, bool written_ahead = false);
  void finished(int index, const std::string& id);
  bool exempt(const std::string& id, const Run& prev, int index, std::string& why) const;
  bool torn_by_a_cut(int index, const std::string& text) const;
  void check_done_required(int index, const std::map<std::string, int>& awaiting,
                           int unsent_reports);
  void check_misuse(int index, const StartResult& r);
  void check_init(int index, json_t* e);
  void check_epoll_sets(int index, json_t* e);
  void check_summary(int index, json_t* e);
  void check_mapped_while_exits_held(int index, json_t* e);
  void check_kept_records(int index, json_t* e, std::set<std::string>& kept);
  void check_bad_record_not_run(int index, json_t* e);
  void check_ledger_dup_answer(int index, const std::string& id, const std::string& status);
  bool odd_name_dropped(const std::string& text) const;
  void check_task_side_ran(int index, const std::string& text);
  void check_heap_per_load(int index, json_t* e);
  void check_unload(int index, json_t* e);
  void check_backoff_order(int index, long fd, long s, std::map<long, long>& last);
  // Each task's back-offs in one state: 2 or 4 s first (4 after a refusal
  // asked again at once), then at least twice the last, up to 64 s. A
  // timer is a task's from the first record written on the thread that
  // made it; every write of the record may end a state.
  struct TaskTimers {
    std::map<long, long> made_on;         // thread: the timer it made last, not yet a task's
    std::map<long, std::string> task_of;  // timer: its task
    std::map<std::string, long> timer_of;
    std::map<long, long> in_state;  // timer: its last back-off in this state (0: none yet)
    void clear() { *this = TaskTimers(); }
  };
  TaskTimers task_timers_;
  void note_timer_made(long fd, long tid);
  void note_record_write(const std::string& task, long tid);
  void check_backoff_in_state(int index, long fd, long s);
  bool wedged(double armed_t, long s, double now) const;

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
  // Ids run by a command that ends the process (written ahead), and for
  // every id its delivery steps and its "complete"s over the life.
  std::set<std::string> disruptive_;
  std::map<std::string, int> delivery_steps_;
  std::map<std::string, int> completes_;
  std::map<std::string, std::set<std::string>> delivered_names_;  // every name an id came under
  bool disruptive_exempt(const std::string& id, const Run& prev, int index, std::string& why) const;
  void check_heard_once();
  void check_completes_per_id();
  // The deadline ticker's stalls of this start: from a failed arm to the
  // next arm (-1: none yet), in ms.
  std::vector<std::pair<double, double>> ticker_stalls_;
  void note_tick_arm(double t, bool failed);
  double stalled_ms(double from, double to) const;
  // Killed or aborted: cut between two writes, as a power cut cuts.
  std::set<int> cut_;
  // The starts in which a task's record was first written: its delivery was
  // taken (later writes change one key each, which a cut cannot tear).
  std::map<std::string, std::set<int>> record_written_in_;
  bool odd_records_ = false;
  bool bad_ledger_entry_ = false;    // an entry the plug-in never writes was put in the ledger
  std::set<std::string> odd_names_;  // records put by the life, not by the plug-in
  std::set<std::string> never_run_names_;  // of them, never to run
  // An id the stored ledger was made to list twice: the status a lookup
  // must answer with, and the start it was put in.
  std::map<std::string, std::pair<std::string, int>> dup_status_;
  // Tasks whose stored id an odd write made empty.
  // By task: the id an odd write left in its record, where it is not the
  // task's name (its run and "complete" are under that id).
  std::map<std::string, std::string> record_ids_;
  // By task: the starts that made its record's detailed status unparsable.
  std::map<std::string, std::set<int>> odd_status_;
  // How often a runner of the current process ends (0: never).
  int runner_completions_ = 1;
  // run_task outcomes configured in the current process.
  std::map<std::string, int> run_task_result_;
  std::set<std::string> run_task_throws_;
  std::set<std::string> run_task_aborts_;
};

}  // namespace zch_sim
