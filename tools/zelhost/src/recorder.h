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

  // The host's thread.
  void on_event(const std::string& command, const std::string& command_id, bool task,
                bool delivered);
  // result: what handle_cmd returned (true: no report was started).
  void on_expire(const std::string& command_id, bool result);
  void on_plugin_loaded();
  void on_plugin_unloading(bool restart);
  // Reads every task's persisted state from the store and moves its span.
  void poll_store();

  void print_summary(std::FILE* err);

 private:
  struct Track {
    int tid = 0;
    int group = -1;  // state group of the open span
    bool open = false;
    bool finished = false;
    std::string command_id;
  };
  struct Sent {
    int tid = 1;
    std::string task;  // empty: not a task's request
    int group = -1;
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
  void poll_store_locked();

  std::mutex mu_;
  std::FILE* out_;
  std::FILE* trace_ = nullptr;
  bool first_event_ = true;
  const std::chrono::steady_clock::time_point start_;

  std::map<std::string, Track> tracks_;
  int next_tid_ = 2;
  std::map<std::uint64_t, Sent> sent_;

  int events_direct_ = 0;
  int events_task_ = 0;
  int events_dropped_ = 0;
  int expired_ = 0;
  int expired_not_started_ = 0;
  int requests_ = 0;
  std::map<std::string, int> requests_by_method_;
  int answers_ = 0;
  int failed_answers_ = 0;
  int unload_answers_ = 0;
  int refused_create_ = 0;
  int refused_send_ = 0;
  int restarts_ = 0;
  std::set<std::string> completed_;
};

}  // namespace zelhost
