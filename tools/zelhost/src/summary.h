// The run's summary: one row per delivery of a command (and per task found
// in the store), fed by the recorder under its lock. Rows are judged only
// when printed, so that a late request or store read can still correct an
// early guess. Times are real microseconds since the start of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zelhost {

// "1 request", "2 requests".
std::string plural(int n, const char* one, const char* many);

class Summary {
 public:
  enum class Kind { kDirect, kTask, kExpired, kUnknown };
  using RowId = std::size_t;

  // How the scenario ended. A run that stopped early names its line, why,
  // and the lines that did not run (blank and comment lines left out); from
  // a stream, whose end is not known, only that the lines after it did not.
  struct RunEnd {
    bool completed = true;
    int line = 0;
    std::string why;
    std::vector<int> not_run;
    bool stream = false;
    std::string signal;  // "SIGTERM", when one ended it
    bool idle = true;    // the final wait for idle ended idle
    // False: not even the first line ran (a bad line, a file that is not
    // there, a plug-in that would not load), and why says why.
    bool started = true;
    // What stopped it is zelhost's or its input's fault, not the plug-in's.
    bool tool_error = false;
  };
  // A row as the machine-readable summaries give it.
  struct Report {
    std::string id;
    std::string command;
    std::string kind;
    std::string outcome;
    int retries = 0;
    bool ended = false;                  // false: still under way at the end, or nothing ran
    std::int64_t took = -1;              // device microseconds; -1: nothing ran
    std::vector<std::string> attention;  // the closing line's words for it
    int delivery = 0;                    // of its command id: 1, 2 ...; 0: no delivery made it
    int deliveries = 0;                  // of its command id in the run
  };
  struct AttentionItem {
    std::string what;  // "never completed"
    std::vector<std::string> ids;
  };

  // A command event; drop_reason is empty when the plug-in takes it.
  // running_id: the command id of the task of that name in the store, if any.
  void on_event(const std::string& id, const std::string& command, Kind kind,
                const std::string& drop_reason, const std::string& running_id, std::int64_t at);
  // The plug-in said a delivery of id is not run: from_ledger, it finished
  // before and is answered with status again; else the first delivery runs.
  // Told after on_event of that delivery, or before it, when on_event claims the row.
  void on_redelivery(const std::string& id, const std::string& command, bool from_ledger,
                     const std::string& status, std::int64_t at);
  // An expired command handed to handle_cmd; started: a report was started.
  void on_expire(const std::string& id, const std::string& command, bool started, std::int64_t at);
  // handle_cmd said the expiry's report was not started (after on_expire).
  void on_expire_not_started(const std::string& id);
  // A task record seen in the store. recovered: seen before the plug-in had
  // a chance to admit a new command (left by an earlier run or load); else
  // the record of a command whose event may be told only after it.
  // state_text: the stored state as it stands, when it is not a number.
  void on_record(const std::string& id, const std::string& task, int state, bool recovered,
                 std::int64_t at, const std::string& state_text = "");
  // The plug-in keeps the record of task in the store without running it, why.
  void on_record_kept(const std::string& task, const std::string& why);
  // The record went: the task finished, or the plug-in dropped it as unreadable.
  void on_record_gone(const std::string& id, const std::string& task, bool dropped,
                      std::int64_t at);
  // A request of command id for a state group (0, 3, 4, 5), sent or refused.
  // task: the task it belongs to, empty for a direct or expired command's
  // completion. status: the completion's command_status, or the summary's
  // "status". Returns the row it was counted in, for its answer.
  RowId on_attempt(const std::string& id, const std::string& task, int group, bool refused,
                   const std::string& status);
  // The summary report counted in row carried text, no object: the setter's
  // result was none, so the plug-in did not call run_task.
  void on_summary_not_object(RowId row, const std::string& text);
  // The cloud's answer to the request counted in row. latency_us and
  // full_latency_us: how long the cloud held it, as run and at full length.
  void on_answer(RowId row, int group, std::uint32_t status, const std::string& text,
                 std::int64_t at, std::int64_t latency_us = 0, std::int64_t full_latency_us = 0);
  // A retry timer the task armed: seconds at full length, real_us as it runs.
  void on_backoff(const std::string& task, std::int32_t seconds, std::int64_t real_us,
                  std::int64_t at);
  // The end of the run: whether the store outlives it (a file) or not (memory).
  void on_end(bool store_kept) { store_kept_ = store_kept; }
  void on_run_end(const RunEnd& end) { run_end_ = end; }
  const RunEnd& run_end() const { return run_end_; }
  // The plug-in gave up the request counted in row at its deadline of
  // seconds, which ran real_us.
  void on_deadline(RowId row, std::int32_t seconds, std::int64_t real_us, std::int64_t at);

  // The store file was damaged, moved aside and started empty; records: the
  // task records the moved file holds (listed: whether it could be read).
  void on_store_reset(const std::string& file, const std::string& aside,
                      const std::vector<std::string>& records, bool listed);

  std::vector<Report> reports(std::int64_t now) const;
  std::vector<AttentionItem> attention_items() const;
  // The run's own trouble, for the closing line: empty when none.
  std::string run_attention() const;

  // The table, and what needs a look (the summary's last line).
  std::string table(std::int64_t now) const;
  void print(std::FILE* out, std::int64_t now) const;
  std::string attention() const;
  // "5 command events; command id x1 delivered 2 times".
  std::string deliveries() const;

 private:
  // A stretch in which scaled time ran: a back-off delay or a cloud latency.
  struct Wait {
    std::int64_t begin = 0;
    std::int64_t real = 0;
    std::int64_t full = 0;
  };
  struct Row {
    std::string id;
    std::string command;
    Kind kind = Kind::kUnknown;
    bool delivered = false;  // an event or an expiry made it
    bool awaiting_event = false;
    // Not run: answered by a running first delivery or from the ledger.
    enum class Redelivery { kNone, kInFlight, kLedger } redelivery = Redelivery::kNone;
    bool awaiting_redelivery_event = false;
    std::string ledger_status;
    int delivery = 0;  // 1 for the first delivery of its id, 2 for the next ...
    bool recovered = false;
    int first_state = -1;          // of a recovered task, when first seen
    std::string first_state_text;  // the same as stored, when not a number
    std::string kept;              // why the plug-in keeps the record unrun
    std::string drop_reason;
    std::string running_id;  // set when a task of that name ran another command
    bool expire_started = true;
    std::int64_t start = 0;
    std::int64_t end = -1;
    std::map<int, int> attempts;     // state group: requests sent or refused
    std::string command_status;      // of the last completion report
    std::string summary_status;      // of the last summary report; empty: none or no text
    std::string summary_not_object;  // the last summary report's value, when no object
    int complete_sent = 0;
    int complete_answers = 0;
    bool complete_accepted = false;
    std::uint32_t complete_status = 0;  // the cloud's status of the last answer
    std::string complete_text;
    bool admitted = false;  // its task's record was seen
    bool in_store = false;
    int state = -1;
    bool finished = false;
    bool record_dropped = false;
    int backoffs = 0;
    std::vector<Wait> waits;
    std::vector<std::int32_t> deadlines;  // seconds of each request given up
    bool ended_by_deadline = false;       // a late answer does not move its end
  };
  struct Verdict {
    std::string text;
    std::vector<int> attention;  // categories of the closing line; empty: none
  };

  RowId add_row(const std::string& id);
  RowId deliver(const std::string& id, const std::string& command, Kind kind, std::int64_t at);
  // The row of the task that holds name now; rows_.size() when none.
  RowId task_row(const std::string& id, const std::string& task) const;
  Verdict judge(const Row& row) const;
  std::int64_t took(const Row& row, std::int64_t now) const;
  // The row's verdict with its delivery count, and whether nothing ran.
  Verdict verdict(const Row& row, bool& none) const;
  static bool ran(const Row& row) { return !row.attempts.empty() || row.admitted || row.finished; }
  static std::string attempts_text(const Row& row);

  std::vector<Row> rows_;
  std::map<std::string, int> deliveries_;  // per command id
  std::map<std::string, RowId> holder_;    // task name: the row whose task holds it
  bool store_kept_ = true;
  RunEnd run_end_;
  std::string store_reset_;
};

}  // namespace zelhost
