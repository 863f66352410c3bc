// What a run shows: a stdout line per request and answer, a Chrome trace of
// every task's states, and the summary's counts.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "summary.h"
#include "zelagent/agent.h"

namespace zelhost {

class Recorder {
 public:
  explicit Recorder(std::FILE* out);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Streams trace events to file as they happen, so that a killed run still
  // leaves a trace that opens (the array format allows a missing end).
  bool open_trace(const std::string& file, std::string& error);
  void close_trace();

  // The agent's observers (its worker thread).
  void on_request(const zel::sim::RequestRecord& request);
  void on_answer(const zel::sim::AnswerRecord& answer);
  void on_refusal(const zel::sim::Refusal& refusal);

  // The host's thread. The time scale in force, for notes.
  void set_time_scale(double scale);
  // Real microseconds since the start of the run.
  std::int64_t now();
  // drop_reason: empty when the plug-in takes the event, else why it does not.
  // at: the time before the plug-in saw the command, whose first request may
  // be recorded before these calls are.
  void on_event(const std::string& command, const std::string& command_id, Summary::Kind kind,
                const std::string& drop_reason, std::int64_t at);
  // result: what handle_cmd returned (true: no report was started).
  // Before handle_cmd, so that its report, which the agent may see first,
  // finds the row; then the result.
  void on_expire_delivered(const std::string& command, const std::string& command_id,
                           std::int64_t at);
  void on_expire(const std::string& command, const std::string& command_id, bool result,
                 std::int64_t at);
  void on_plugin_loaded();
  void on_plugin_unloading(bool restart);
  // Reads every task's persisted state from the store and moves its span.
  // recovered: the records are an earlier run's or load's (before init's end).
  void poll_store(bool recovered = false);
  // The plug-in's lines for a delivery it does not run: "Command <command>
  // <id> is already running: ..." and "... finished with status <status>:
  // answering it again" (from_ledger).
  void on_redelivery(const std::string& command, const std::string& command_id, bool from_ledger,
                     const std::string& status);
  // The plug-in's line "Keeping task record <task>: <why>" (or "<task> for
  // the next start: ...").
  void on_record_kept(const std::string& task, const std::string& why);
  // The stand-in store's line that it moved a damaged file aside.
  void on_store_reset(const std::string& file, const std::string& aside,
                      const std::vector<std::string>& records, bool listed);
  // The plug-in's line "Dropping unreadable task record <task>".
  void on_record_dropped(const std::string& task);
  // A retry timer that task armed (any thread): seconds at full length, and
  // the scale it runs at (0.05 at --time-scale 20).
  void on_backoff(const std::string& task, std::int32_t seconds, double scale);
  // After the last unload, before the store closes: what it holds now is
  // what it keeps, if it outlives the run at all.
  void on_end(bool store_kept);

  // The plug-in's line "No answer from <service>/<method> ... in N s": it
  // gave up the oldest such request still out; its answer is awaited no more.
  void on_gave_up(const std::string& service, const std::string& method, std::int32_t seconds);
  // The requests given up so, while their answers are still to come.
  std::set<std::uint64_t> abandoned();
  void on_run_end(const Summary::RunEnd& end);
  // The run's name in the JSON and JUnit summaries: the suite's, and the
  // first part of each test case's classname.
  void set_name(const std::string& name);
  // Requests sent and not answered yet.
  struct Outstanding {
    std::uint64_t seq = 0;
    std::string service;
    std::string method;
    std::string command_id;  // empty: not known
    std::string task;        // empty: no task's
    bool abandoned = false;  // the plug-in gave it up at its deadline
  };
  std::vector<Outstanding> outstanding();
  // Whether the summary's closing line names anything.
  bool needs_attention();

  void print_summary(std::FILE* err);
  // The summary as one JSON object, and as JUnit XML: a test case per
  // delivery, failed when it needs attention, and one for the run itself.
  bool write_summary_json(const std::string& file, int exit_status, std::string& error);
  bool write_junit(const std::string& file, std::string& error);

 private:
  struct Track {
    int tid = 0;
    int group = -1;  // state group of the open span
    bool open = false;
    bool finished = false;
    bool in_store = false;  // its record was there at the last look
    std::string command_id;
  };
  struct Sent {
    int tid = 1;
    std::string task;  // empty: not a task's request
    int group = -1;
    std::string command_id;  // the command the request is for, if known
    Summary::RowId row = static_cast<Summary::RowId>(-1);
    std::string service;
    std::string method;
    bool abandoned = false;  // the plug-in gave it up at its deadline
  };

  std::int64_t now_us() const;
  void print_line(const std::string& line);
  void emit(const std::string& json);
  // Takes over args.
  void emit_instant(int tid, const std::string& name, const char* category, json_t* args,
                    bool global = false);
  Track& track(const std::string& name);
  void set_group(const std::string& name, int group);
  void close_span(Track& track);
  // The task a request or refusal body belongs to and the state it shows.
  Sent classify(const std::string& service, const std::string& method, const std::string& body);
  void poll_store_locked(bool recovered = false);
  // The summary's count of one request or refusal.
  void count_attempt(Sent& sent, bool refused, const std::string& body);

  std::mutex mu_;
  std::FILE* out_;
  std::FILE* trace_ = nullptr;
  bool first_event_ = true;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::system_clock::time_point wall_start_;
  std::string name_ = "zelhost";

  std::map<std::string, Track> tracks_;
  int next_tid_ = 2;
  std::map<std::uint64_t, Sent> sent_;

  double scale_ = 1.0;
  std::vector<std::string> dropped_;  // records the plug-in said it dropped
  // Ids the plug-in answers from its ledger: their next "complete" is that
  // answer, not a request of the task of that id.
  std::vector<std::string> ledger_answers_;

  Summary summary_;
  int requests_ = 0;
  std::map<std::string, int> requests_by_method_;
  int answers_ = 0;
  int failed_answers_ = 0;
  int unload_answers_ = 0;
  int refused_create_ = 0;
  int refused_send_ = 0;
  int restarts_ = 0;
  bool loaded_ = false;
};

}  // namespace zelhost
