// zelhost's run: the agent, the plug-in loaded into it, and the scenario that
// drives both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugin.h"
#include "recorder.h"
#include "scenario.h"
#include "zelagent/agent.h"

namespace zelhost {

struct Options {
  std::string plugin;
  std::string agent_name = "zelhost";
  std::string route_a = "route/a";
  std::string route_b = "route/b";
  std::string route_c = "route/c";
  std::string store;     // empty: in memory
  std::string commands;  // empty: what the store names, else the built-in map
  std::vector<std::string> cloud;
  std::string scenario = "-";
  std::string trace;
  int log_level = 2;
  double time_scale = 1.0;
  int idle_timeout_ms = 30000;
  bool summary = false;
  bool fail_on_attention = false;
  std::string summary_json;  // empty: none
  std::string junit;         // empty: none
  std::string name;          // the run's name in those; empty: the scenario file's
};

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;    // plug-in, store or time-out
inline constexpr int kExitScenario = 2;   // a bad scenario line or option value
inline constexpr int kExitAttention = 3;  // --fail-on-attention and the summary names something
// A run stopped by a signal exits with 128 + the signal's number.

class Host {
 public:
  explicit Host(Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int run();
  // From any thread: stops the run as at the end of its scenario, without
  // the final wait, and makes run() return 128 + signal.
  void request_stop(int signal);

 private:
  struct Line {
    int number = 0;
    Action action;
  };

  // Notes text as what stopped the run; tool: zelhost's or its input's fault.
  void fail(const std::string& text, bool tool);
  int prepare();
  // The end of every run, started or not: the unload, the summaries, the store closed.
  int finish(int rc);
  std::string run_name() const;
  int load_commands();
  bool stopping() const { return stop_signal_.load() != 0; }
  // A file is checked whole before anything runs; a pipe or terminal line by line.
  int run_file(int fd);
  int run_stream(int fd);
  int finish_scenario();
  // The run stopped after line number; lines: the file's, else a stream.
  void stopped_at(int number, const std::vector<Line>* lines);
  int run_action(const Action& action, int number);
  // What follows an unload: a fresh load (a device's restart), a load of the
  // same file (the object a plug-in kept loaded, with its globals), or nothing.
  enum class Next { kRestart, kReload, kEnd };
  bool start_plugin(Next how = Next::kRestart);
  void stop_plugin(Next next);
  bool wait_idle(const std::string& where);
  bool wait_request(const zel::sim::Rule& which, const std::string& where);
  void add_rule(const zel::sim::Rule& rule, const std::string& where);
  void set_time_scale(double scale);
  void deliver(json_t* event, int number);
  // The plug-in's log lines, all of them: shown up to the log level, and
  // read for what zelhost cannot see otherwise (which task a step is of,
  // a record dropped as unreadable).
  void on_log_line(int level, const std::string& text);
  // Every timer the plug-in arms is a task's retry wait.
  void on_timer(std::int32_t seconds, double scale);
  // Whether a retry wait is under way, and a note of those that are.
  bool backoff_armed();
  std::string backoffs_text();
  std::string pending_text();

  Options opt_;
  // Declared in this order so that the plug-in goes first and the agent's
  // threads, which call the recorder, are joined before the recorder goes.
  Recorder recorder_;
  zel::sim::Agent agent_;
  Plugin plugin_;

  std::mutex seen_mu_;
  std::condition_variable seen_cv_;
  std::vector<zel::sim::RequestRecord> seen_;
  std::size_t seen_cursor_ = 0;

  std::atomic<int> log_level_{2};
  double current_scale_ = 1.0;  // --time-scale as it stands (the host's thread)
  // Reads of the ledger's key, so that a restart can say init read it again.
  std::atomic<int> ledger_reads_{0};
  struct Backoff {
    std::int32_t seconds = 0;
    std::chrono::steady_clock::time_point until;
  };
  // A damaged store the stand-in moved aside at open, for the summary.
  std::mutex reset_mu_;
  std::string reset_file_;
  std::string reset_aside_;
  // Records the plug-in said it keeps without running them: not waited for.
  std::mutex kept_mu_;
  std::set<std::string> kept_;
  std::mutex backoff_mu_;
  std::map<std::string, Backoff> backoffs_;  // by task name

  // How the scenario ended, for the summary: the line that stopped it and why.
  Summary::RunEnd run_end_;
  std::string failure_;      // why the last wait, or the start, failed
  bool started_ = false;     // the scenario's first line was reached
  bool tool_error_ = false;  // the last failure was zelhost's or its input's

  std::atomic<int> stop_signal_{0};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  int wake_fd_ = -1;  // readable once a stop is requested
};

}  // namespace zelhost
