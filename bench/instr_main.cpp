// Instruction counts of the plug-in's paths and of their raw baselines, for
// `make bench-instr`. Run under callgrind with --instr-atstart=no, one path
// per process: `zch_instr run <path> <iterations>` counts only the measured
// iterations (client requests START/STOP_INSTRUMENTATION), and the calling
// thread stops collecting while it waits for a path to end, so that its
// waiting is not counted. `zch_instr table <dir>` reads the callgrind files
// of every path and prints instructions per path and per object.
//
// The plug-in is the built shared library, loaded with dlopen as the host
// loads it, so its instructions are those of its own object; the agent
// stand-in comes from a shared library of its own for the same reason.
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_ledger.h"
#include "commands/standin.h"
#include "course_profile.h"
#include "handler_api_impl.h"
#include "instr_table.h"
#include "raw_work.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace zchbench {
namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's collection, off while it only waits.
void collect_off() { CALLGRIND_TOGGLE_COLLECT; }
void collect_on() { CALLGRIND_TOGGLE_COLLECT; }

// Yields until done, without reading the clock: callgrind counts the kernel
// calls of a thread that does not collect too, and sched_yield is not one
// it counts. The bound is far beyond any path's length under callgrind.
bool wait_for(const std::function<bool()>& done) {
  for (long i = 0; i < 100000000L; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

constexpr int kRecords = 10;
// The tasks that wait for an answer while one course runs, and the records of
// the large recovery: a wake-up or an answer must cost as much among them as
// alone.
constexpr int kMany = 1000;

void reset_platform(int task_names = kRecords) {
  zchbench::reset_platform(StoreKind::kMemory, std::string(), task_names);
}

// The plug-in loaded from its shared library and started with an agent.
class Plugin {
 public:
  explicit Plugin(zel::sim::Agent& agent) : agent_(agent) {
    handle_ = dlopen(ZCH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return;
    }
    using Get = ZelHandlerAPI* (*)();
    auto get = reinterpret_cast<Get>(dlsym(handle_, "get_handler_api"));
    // The host sees the interface only; the driver also looks at the tasks
    // thread's map to know when a course has ended.
    iface_ = get != nullptr ? get() : nullptr;
    api_ = static_cast<HandlerAPI_impl*>(iface_);
  }
  ~Plugin() {
    if (started_) {
      stop();
    }
    // Left loaded: the agent's late callers and the atexit order stay simple.
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  bool start() {
    std::vector<std::string> none;
    if (iface_ == nullptr || !iface_->init(&agent_, none)) {
      return false;
    }
    started_ = true;
    const auto registrations = agent_.registrations();
    if (registrations.empty()) {
      return false;
    }
    callback_ = registrations.front().callback;
    return true;
  }
  // Stopped, every answer given, the registrations gone.
  void stop() {
    iface_->uninit();
    agent_.set_manual(false);
    agent_.wait_idle(kDeadline);
    agent_.clear_registrations();
    started_ = false;
  }
  // After stop: the tasks still held are taken out as the thread would.
  void drop_tasks() { drop_held_tasks(api_->tasks_thread); }
  std::size_t tasks_held() {
    TasksThread& thread = api_->tasks_thread;
    std::lock_guard<std::mutex> lock(thread.tasks_mutex);
    return thread.running_tasks.size();
  }
  bool drained() {
    TasksThread& thread = api_->tasks_thread;
    std::unique_lock<std::mutex> lock(thread.tasks_mutex, std::try_to_lock);
    return lock.owns_lock() && thread.running_tasks.empty();
  }
  // No task of that name runs (others may wait).
  bool ended(const std::string& name) {
    TasksThread& thread = api_->tasks_thread;
    std::unique_lock<std::mutex> lock(thread.tasks_mutex, std::try_to_lock);
    return lock.owns_lock() &&
           std::none_of(
               thread.running_tasks.begin(), thread.running_tasks.end(),
               [&name](const TaskHandler* running) { return running->task->name == name; });
  }
  bool ok() const { return iface_ != nullptr; }
  HandlerAPI_impl& api() { return *api_; }
  ZelEventCallback callback() const { return callback_; }

 private:
  zel::sim::Agent& agent_;
  void* handle_ = nullptr;
  // Calls go through the interface, as the host's do; the object's own
  // functions are not exported.
  ZelHandlerAPI* iface_ = nullptr;
  HandlerAPI_impl* api_ = nullptr;
  ZelEventCallback callback_ = nullptr;
  bool started_ = false;
};

constexpr int kWarmUp = 3;
// Past the ledger's bound: each counted command drops the oldest entry, as
// at steady state.
constexpr int kDirectWarmUp = static_cast<int>(zch::kLedgerSize) + 8;

bool fail(const char* what) {
  std::fprintf(stderr, "zch_instr: %s\n", what);
  return false;
}

// One direct command: a command that does not end the process (a reboot
// also writes its start ahead: direct_reboot).
bool direct_command(const char* command, int iterations) {
  reset_platform();
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  Plugin plugin(agent);
  if (!plugin.ok() || !plugin.start()) {
    return fail("the plug-in did not start");
  }
  zch::JsonPtr event = command_event(command, "direct-1", nullptr);
  for (int i = 0; i < kDirectWarmUp + iterations; ++i) {
    if (i == kDirectWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    plugin.callback()(event.get());
    collect_off();
    const bool ended = zel::commands::testing::wait_runners(kDeadline);
    // Not counted: a command id runs once, so each delivery has its own.
    renumber(event.get(), "direct", static_cast<unsigned long>(i) + 2);
    collect_on();
    if (!ended) {
      return fail("the command did not end");
    }
  }
  collect_off();
  agent.wait_idle(kDeadline);
  collect_on();
  CALLGRIND_STOP_INSTRUMENTATION;
  return true;
}

bool direct(int iterations) { return direct_command("tunnel_disband", iterations); }
bool direct_reboot(int iterations) { return direct_command("reboot", iterations); }

bool direct_raw(int iterations) {
  RawDirect raw;
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    if (i == kWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    raw.start_once();
    collect_off();
    raw.wait_once();
    collect_on();
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  return true;
}

// The ledger's stored text after command n, in the same format: the last
// kLedgerSize ids, each with the status "done".
std::string ledger_text(int n) {
  std::string text = "[";
  for (int id = std::max(1, n - static_cast<int>(zch::kLedgerSize) + 1); id <= n; ++id) {
    text += text.size() > 1 ? "," : "";
    text += "[\"direct-" + std::to_string(id) + "\",\"done\"]";
  }
  return text + "]";
}

// The least a direct command that runs at most once can cost: the raw hops
// and one upsert of a full ledger's text through the settings store.
bool direct_fair_raw(int iterations) {
  reset_platform();
  zel::setMgmt::testing::keep_writes(false);
  RawDirect raw;
  for (int i = 0; i < kDirectWarmUp + iterations; ++i) {
    collect_off();
    const std::string text = ledger_text(i + 2);
    collect_on();
    if (i == kDirectWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    raw.start_once();
    collect_off();
    raw.wait_once();
    collect_on();
    if (zel::setMgmt::setKey(zch::kLedgerKey, text) == -1) {
      return fail("the store refused the ledger's text");
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  zel::setMgmt::testing::keep_writes(true);
  return true;
}

// The fair raw with its write where the plug-in must make it: on the runner's
// thread, new for every command, whose allocations take the allocator's slow
// path and whose exit flushes its cache. The direct command's goal is set
// against this one.
bool direct_runner_raw(int iterations) {
  reset_platform();
  zel::setMgmt::testing::keep_writes(false);
  RawDirect raw;
  bool written = true;
  for (int i = 0; i < kDirectWarmUp + iterations; ++i) {
    collect_off();
    const std::string text = ledger_text(i + 2);
    collect_on();
    if (i == kDirectWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    raw.start_once([&text, &written] {
      written = written && zel::setMgmt::setKey(zch::kLedgerKey, text) != -1;
    });
    collect_off();
    raw.wait_once();
    collect_on();
    if (!written) {
      return fail("the store refused the ledger's text");
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  zel::setMgmt::testing::keep_writes(true);
  return true;
}

// One course recorded from the plug-in, for the raw course to repeat.
bool record_profile(Plugin& plugin, zel::sim::Agent& agent, CourseProfile& profile) {
  zch::JsonPtr event = command_event(kTaskCommand, "profile-1", kTaskParams);
  plugin.callback()(event.get());
  if (!wait_for([&] { return plugin.drained(); }) || !agent.wait_idle(kDeadline)) {
    return false;
  }
  profile.writes = zel::setMgmt::testing::writes();
  profile.requests = agent.requests();
  profile.params_text = kTaskParams;
  profile.setter_result = kSetterResult;
  profile.ok = profile.requests.size() == 4 && !profile.writes.empty();
  return profile.ok;
}

bool course(int iterations) {
  reset_platform();
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  Plugin plugin(agent);
  if (!plugin.ok() || !plugin.start()) {
    return fail("the plug-in did not start");
  }
  zch::JsonPtr event = command_event(kTaskCommand, "task-1", kTaskParams);
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    if (i == kWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    plugin.callback()(event.get());
    collect_off();
    const bool ended = wait_for([&] { return plugin.drained(); });
    renumber(event.get(), "task", static_cast<unsigned long>(i) + 2);
    collect_on();
    if (!ended) {
      return fail("the course did not end");
    }
  }
  collect_off();
  agent.wait_idle(kDeadline);
  collect_on();
  CALLGRIND_STOP_INSTRUMENTATION;
  return true;
}

// The same course while kMany restored tasks wait for the answer to their
// first report, which the cloud never gives.
bool course_waiting(int iterations) {
  reset_platform(kMany);
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  zel::sim::Rule never;
  never.service = "connect/tasks_mgmt";
  never.method = "report_status";
  never.drop = true;
  never.count = kMany;
  agent.add_rule(never);
  for (int r = 0; r < kMany; ++r) {
    write_record(record_name(r));
  }
  Plugin plugin(agent);
  if (!plugin.ok() || !plugin.start()) {
    return fail("the plug-in did not start");
  }
  // Told by the agent's records, which are kept until then.
  if (!wait_for([&] { return agent.requests().size() >= static_cast<std::size_t>(kMany); })) {
    return fail("the restored tasks did not all wait");
  }
  agent.clear_records();
  const NoRecords no_records(agent);
  zch::JsonPtr event = command_event(kTaskCommand, "task-1", kTaskParams);
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    if (i == kWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    plugin.callback()(event.get());
    collect_off();
    const bool ended = wait_for([&] { return plugin.ended(kTaskCommand); });
    renumber(event.get(), "task", static_cast<unsigned long>(i) + 2);
    collect_on();
    if (!ended) {
      return fail("the course did not end");
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  plugin.stop();
  plugin.drop_tasks();
  return true;
}

bool course_raw(int iterations) {
  CourseProfile profile;
  {
    reset_platform();
    zel::sim::Agent agent("dev", "ra", "rb", "rc");
    Plugin plugin(agent);
    if (!plugin.ok() || !plugin.start() || !record_profile(plugin, agent, profile)) {
      return fail("no profile of a course");
    }
  }
  RawCourse raw(profile, StoreKind::kMemory, std::string());
  if (!raw.ok()) {
    return fail(raw.error().c_str());
  }
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    if (i == kWarmUp) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    const bool started = raw.start_once();
    collect_off();
    const bool ended = started && raw.wait_once();
    collect_on();
    if (!ended) {
      return fail("the raw course did not end");
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  return true;
}

// init with kRecords records; counted until each restored task has taken
// its first step (its "running" report is held by the agent).
bool recovery_of(int records, int iterations) {
  reset_platform(records);
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  Plugin plugin(agent);
  if (!plugin.ok()) {
    return fail("the plug-in did not load");
  }
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    zel::setMgmt::testing::reset();
    for (int r = 0; r < records; ++r) {
      write_record(record_name(r));
    }
    agent.set_manual(true);
    const bool counted = i >= kWarmUp;
    if (counted) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    const bool started = plugin.start();
    collect_off();
    const bool stepped =
        wait_for([&] { return agent.held() == static_cast<std::size_t>(records); });
    // The agent's worker takes each request's notice; let it finish them.
    for (int n = 0; n < 200; ++n) {
      std::this_thread::yield();
    }
    collect_on();
    if (counted) {
      CALLGRIND_STOP_INSTRUMENTATION;
    }
    const std::size_t restored = plugin.tasks_held();
    plugin.stop();
    plugin.drop_tasks();
    if (!started || !stepped || restored != static_cast<std::size_t>(records)) {
      return fail("recovery did not restore every record");
    }
  }
  return true;
}

bool recovery(int iterations) { return recovery_of(kRecords, iterations); }
bool recovery_many(int iterations) { return recovery_of(kMany, iterations); }

bool recovery_raw_of(int records, int iterations) {
  RawRecovery raw(records);
  if (!raw.ok()) {
    return fail("no raw store");
  }
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    raw.prepare();
    const bool counted = i >= kWarmUp;
    if (counted) {
      CALLGRIND_START_INSTRUMENTATION;
    }
    const bool good = raw.run_once();
    collect_off();
    raw.stop();
    collect_on();
    if (counted) {
      CALLGRIND_STOP_INSTRUMENTATION;
    }
    raw.finish();
    if (!good) {
      return fail("a raw read failed");
    }
  }
  return true;
}

bool recovery_raw(int iterations) { return recovery_raw_of(kRecords, iterations); }
bool recovery_many_raw(int iterations) { return recovery_raw_of(kMany, iterations); }

struct PathEntry {
  const char* name;
  bool (*run)(int);
};
constexpr PathEntry kPaths[] = {
    {"direct", direct},
    {"direct_reboot", direct_reboot},
    {"direct_raw", direct_raw},
    {"direct_fair_raw", direct_fair_raw},
    {"direct_runner_raw", direct_runner_raw},
    {"course", course},
    {"course_raw", course_raw},
    {"course_waiting", course_waiting},
    {"recovery", recovery},
    {"recovery_raw", recovery_raw},
    {"recovery_many", recovery_many},
    {"recovery_many_raw", recovery_many_raw},
};

int usage() {
  std::fprintf(stderr,
               "usage: zch_instr run <path> <iterations>   (under callgrind --instr-atstart=no)\n"
               "       zch_instr table <dir>   (the files callgrind.<path>.<n>.out in dir)\n"
               "paths:");
  for (const PathEntry& path : kPaths) {
    std::fprintf(stderr, " %s", path.name);
  }
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace
}  // namespace zchbench

int main(int argc, char** argv) {
  using namespace zchbench;
  if (argc == 3 && std::strcmp(argv[1], "table") == 0) {
    return print_instr_table(argv[2]) ? 0 : 1;
  }
  if (argc != 4 || std::strcmp(argv[1], "run") != 0) {
    return usage();
  }
  const int iterations = std::atoi(argv[3]);
  for (const PathEntry& path : kPaths) {
    if (std::strcmp(path.name, argv[2]) == 0 && iterations > 0) {
      return path.run(iterations) ? 0 : 1;
    }
  }
  return usage();
}
