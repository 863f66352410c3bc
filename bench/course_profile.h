// What one task course does, recorded once from the plug-in itself, so that
// the raw baselines repeat exactly the same writes and JSON bodies; and the
// helpers that drive the plug-in in-process.
#pragma once

#include <jansson.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/standin.h"
#include "json_util.h"
#include "tasks_thread.h"
#include "zel/commands.h"
#include "zel/log.h"
#include "zel/set_mgmt.h"
#include "zel/time.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace zchbench {

enum class StoreKind { kMemory, kWal };

// The wake-ups of one course as the tasks thread sees them (read from
// task_handler.cpp and tasks_thread.cpp): 14 returns from epoll_wait. The
// first comes from the admitting thread; after each of the 4 requests the
// agent's thread wakes and answers, and that answer wakes the worker again;
// every other step notifies the worker's own eventfd. The last wake-up only
// drops the finished handler.
enum class Hop { kSelf, kAgent, kEnd };
inline constexpr Hop kCourseHops[] = {
    Hop::kAgent,  // state 0: report "running"
    Hop::kSelf,   // answer stored: advance to 1
    Hop::kSelf,   // 1: config setter
    Hop::kSelf,   // advance to 2
    Hop::kSelf,   // 2: run
    Hop::kSelf,   // advance to 3
    Hop::kAgent,  // 3: complete the command
    Hop::kSelf,   // advance to 4
    Hop::kAgent,  // 4: report the summary
    Hop::kSelf,   // advance to 5
    Hop::kAgent,  // 5: report "idle"
    Hop::kSelf,   // advance to 6
    Hop::kSelf,   // 6: finish
    Hop::kEnd,    // handler dropped, record deleted
};
inline constexpr int kCourseWakeups = static_cast<int>(sizeof(kCourseHops) / sizeof(Hop));

struct CourseProfile {
  bool ok = false;
  std::string error;
  std::vector<zel::setMgmt::testing::Write> writes;  // in order
  std::vector<zel::sim::RequestRecord> requests;     // in order
  std::string params_text;                           // the command's parameters
  std::string setter_result;                         // what the config setter returns
  double worker_blocks_per_course = 0;               // voluntary switches of the worker
};

inline constexpr char kTaskCommand[] = "reset_wifi";
inline constexpr char kTaskParams[] = R"({"password": "pw"})";
inline constexpr char kSetterResult[] = R"({"status": "ok"})";

// Computed on first use from real courses with the store in memory.
const CourseProfile& course_profile();

// A command event as the agent delivers it.
inline zch::JsonPtr command_event(const char* command, const char* command_id, const char* params) {
  zch::JsonPtr event(json_object());
  zch::JsonPtr app_fields(json_object());
  zch::JsonPtr event_params(json_object());
  json_object_set_new(event_params.get(), "command", json_string(command));
  json_object_set_new(event_params.get(), "command_id", json_string(command_id));
  if (params != nullptr) {
    json_object_set_new(event_params.get(), "command_params", json_loads(params, 0, nullptr));
  }
  json_object_set_new(app_fields.get(), "event_params", event_params.release());
  json_object_set_new(event.get(), "app_fields", app_fields.release());
  return event;
}

// Gives event the command id "<prefix>-<n>": the plug-in runs a command id
// once, and answers a later delivery of it from its ledger.
inline void renumber(json_t* event, const char* prefix, unsigned long n) {
  json_t* params = json_object_get(json_object_get(event, "app_fields"), "event_params");
  const std::string id = std::string(prefix) + "-" + std::to_string(n);
  json_object_set_new(params, "command_id", json_string(id.c_str()));
}

// After the tasks thread has stopped: takes its waiting tasks out as the
// thread would, so that the next run finds no task and no descriptor open.
inline void drop_held_tasks(TasksThread& thread) {
  std::lock_guard<std::mutex> lock(thread.tasks_mutex);
  for (auto& running : thread.running_tasks) {
    for (int* fd : {&running->event_fd, &running->timer_fd}) {
      epoll_ctl(thread.epoll_fd, EPOLL_CTL_DEL, *fd, nullptr);
      close(*fd);
      *fd = -1;
    }
  }
  thread.running_tasks.clear();
  thread.tasks_by_fd.clear();
}

// The name of the i-th stored task of the recovery benchmarks.
inline std::string record_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "task_%04d", i);
  return name;
}

// The commands library's defaults, with the names of count stored tasks made
// task commands: only task commands are restored.
inline void set_task_names(int count) {
  zel::commands::testing::Map map = zel::commands::testing::default_map();
  for (int i = 0; i < count; ++i) {
    map[record_name(i)] = {zel::commands::Commands::kNone, zel::commands::CommandType::kTask};
  }
  zel::commands::testing::set_map(std::move(map));
  zel::commands::init();
}

// A clean platform: commands library defaults, log off, real time, and the
// store in memory or in a WAL file (file ignored for memory). task_names:
// how many stored tasks' names are task commands.
inline bool reset_platform(StoreKind kind, const std::string& file, int task_names = 0) {
  zel::log::set_threshold(-1);
  zel::log::testing::set_sink({});
  zel::time::set_scale(1.0);
  zel::time::testing::clear_armed();
  zel::commands::testing::wait_runners(kDeadline);
  zel::commands::testing::reset();
  set_task_names(task_names);
  zel::setMgmt::testing::reset();
  if (kind == StoreKind::kWal) {
    unlink(file.c_str());
    unlink((file + "-wal").c_str());
    unlink((file + "-shm").c_str());
    return zel::setMgmt::standin::open(file) == 0 &&
           zel::setMgmt::testing::pragma("journal_mode") == "wal";
  }
  return true;
}

// A stored task record in state 0, as the plug-in writes one at admission.
inline void write_record(const std::string& name) {
  const std::string key = "/tasks/" + name + "/";
  zel::setMgmt::setKey(key + "command_id", "id-" + name);
  zel::setMgmt::setKey(key + "state", "0");
  zel::setMgmt::setKey(key + "params", kTaskParams);
  zel::setMgmt::setKey(key + "detailed_status", kSetterResult);
}

// The timer stand-in's scale while it lives; real time again after.
class TimeScale {
 public:
  explicit TimeScale(double scale) { zel::time::set_scale(scale); }
  ~TimeScale() { zel::time::set_scale(1.0); }
  TimeScale(const TimeScale&) = delete;
  TimeScale& operator=(const TimeScale&) = delete;
};

// Empties the records the stand-ins keep of every call, which grow without
// bound; keeps a file store open.
bool trim_records(StoreKind kind, const std::string& file);

// True once the tasks thread holds no more than remaining tasks; checks
// without blocking the worker (try_lock), yielding in between.
bool tasks_drained(TasksThread& thread, std::chrono::milliseconds deadline = kDeadline,
                   std::size_t remaining = 0);

// The plug-in's global object started with agent; stopped, its waiting
// tasks dropped, and detached again when this goes.
// Which copy of the plug-in a session starts. A device loads it once and
// starts it once: a fresh copy. One process of benchmarks starts the same
// copy again and again, and a copy that has been through uninit shares the
// ledger with any copy that may be loaded beside it (a store read and a
// lock of every copy for each lookup and write) until its next start; a
// session of a fresh copy starts with the ledger as before any start, read
// from the store again at init.
enum class Copy { kFresh, kReinitialised };

class PluginSession {
 public:
  explicit PluginSession(zel::sim::Agent& agent, Copy copy = Copy::kFresh);
  ~PluginSession();
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;
  bool ok() const { return ok_; }
  // The tasks thread, the one thread init starts; 0 if not found.
  pid_t worker() const { return worker_; }

 private:
  zel::sim::Agent& agent_;
  bool ok_ = false;
  pid_t worker_ = 0;
};

// While it lives, the stand-ins keep no records for tests of the store's
// writes, the agent's requests and answers, and the commands library's
// calls: records that the device's libraries do not keep. A benchmark makes
// one after it has read what it needs from them.
class NoRecords {
 public:
  explicit NoRecords(zel::sim::Agent& agent) : agent_(agent) { keep(false); }
  ~NoRecords() { keep(true); }
  NoRecords(const NoRecords&) = delete;
  NoRecords& operator=(const NoRecords&) = delete;

 private:
  void keep(bool on) {
    zel::setMgmt::testing::keep_writes(on);
    zel::commands::testing::keep_calls(on);
    agent_.set_keep_records(on);
  }
  zel::sim::Agent& agent_;
};

// CPU time that threads spent per iteration, in µs, for the counters.
class CpuMeter {
 public:
  explicit CpuMeter(std::set<pid_t> threads);
  double per_iteration_us(std::int64_t iterations) const;

 private:
  long long total() const;
  std::set<pid_t> threads_;
  long long start_;
};

}  // namespace zchbench
