// The plug-in through its real code paths, with the in-process stand-ins:
// a direct command's round trip, a task's whole course (store in memory and
// in a WAL file), recovery at init, and a disabled log statement.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command_ledger.h"
#include "commands/standin.h"
#include "course_profile.h"
#include "handler_api_impl.h"
#include "log.h"
#include "outcome.h"
#include "raw_work.h"
#include "task_handler.h"
#include "zel/set_mgmt.h"

namespace zchbench {
namespace {

// The stand-ins record every call; emptied this often, outside the timing.
constexpr int kTrimEvery = 256;

// Every kTrimEvery iterations, with the clock stopped: the agent settles,
// its records and the stand-ins' are emptied.
void trim_now_and_then(benchmark::State& state, int& n, zel::sim::Agent& agent, StoreKind kind,
                       const std::string& file) {
  if (++n % kTrimEvery != 0) {
    return;
  }
  state.PauseTiming();
  agent.wait_idle(kDeadline);
  agent.clear_records();
  trim_records(kind, file);
  state.ResumeTiming();
}

// Voluntary and involuntary context switches of every thread of the
// process so far, ended threads included.
long process_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

using PairClock = std::chrono::steady_clock;

// Every counter a paired benchmark reports.
const std::initializer_list<const char*> kPairCounters = {"plugin_us", "raw_us", "ratio",
                                                          "plugin_switches", "raw_switches"};

// Why a recovery did not complete, with the numbers.
std::string recovery_failure(bool started, std::size_t restored, int count) {
  return started ? fmt::format("recovery restored {} of {} records", restored, count)
                 : std::string("init failed");
}

// The two halves of a paired benchmark, each timed on its own, with the
// context switches each made; per iteration into the counters.
struct PairTotals {
  PairClock::duration plugin{};
  PairClock::duration raw{};
  long plugin_switches = 0;
  long raw_switches = 0;

  void report(benchmark::State& state) const {
    const double iterations = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    const double plugin_us = std::chrono::duration<double, std::micro>(plugin).count() / iterations;
    const double raw_us = std::chrono::duration<double, std::micro>(raw).count() / iterations;
    state.counters["plugin_us"] = plugin_us;
    state.counters["raw_us"] = raw_us;
    state.counters["ratio"] = raw_us > 0 ? plugin_us / raw_us : 0;
    state.counters["plugin_switches"] = static_cast<double>(plugin_switches) / iterations;
    state.counters["raw_switches"] = static_cast<double>(raw_switches) / iterations;
  }
};

void BM_DirectCommand(benchmark::State& state) {
  Outcome outcome(state);
  if (!reset_platform(StoreKind::kMemory, std::string())) {
    outcome.fail_before_loop("cannot reset the platform");
    return;
  }
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  PluginSession session(agent);
  // A command that does not end the process: a reboot also writes its start
  // ahead (bench-instr's direct_reboot).
  zch::JsonPtr event = command_event("tunnel_disband", "direct-1", nullptr);
  unsigned long id = 0;
  int n = 0;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    // On this thread as on the agent's event thread; the runner ends on a
    // thread of its own, the report's answer comes on the agent's worker,
    // and wait_runners returns once done has been called.
    renumber(event.get(), "direct", ++id);
    on_command_event(event.get());
    if (!zel::commands::testing::wait_runners(kDeadline)) {
      outcome.fail("the command did not end");
      continue;
    }
    trim_now_and_then(state, n, agent, StoreKind::kMemory, std::string());
  }
  agent.wait_idle(kDeadline);
}
BENCHMARK(BM_DirectCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The direct command and its raw hops (RawDirect) taken in turns, by a fresh
// copy (as on a device) or by one started again after an uninit.
void BM_PairedDirect(benchmark::State& state, Copy copy) {
  Outcome outcome(state, kPairCounters);
  if (!reset_platform(StoreKind::kMemory, std::string())) {
    outcome.fail_before_loop("cannot reset the platform");
    return;
  }
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  PluginSession session(agent, copy);
  RawDirect raw;
  zch::JsonPtr event = command_event("tunnel_disband", "direct-1", nullptr);
  PairTotals totals;
  unsigned long id = 0;
  int n = 0;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    renumber(event.get(), "direct", ++id);
    const long switches_start = process_switches();
    const auto start = PairClock::now();
    on_command_event(event.get());
    const bool ended = zel::commands::testing::wait_runners(kDeadline);
    const auto middle = PairClock::now();
    const long switches_middle = process_switches();
    raw.run_once();
    const auto end = PairClock::now();
    const long switches_end = process_switches();
    if (!ended) {
      outcome.fail("the command did not end");
      continue;
    }
    totals.plugin += middle - start;
    totals.raw += end - middle;
    totals.plugin_switches += switches_middle - switches_start;
    totals.raw_switches += switches_end - switches_middle;
    trim_now_and_then(state, n, agent, StoreKind::kMemory, std::string());
  }
  agent.wait_idle(kDeadline);
  if (!outcome.failed()) {
    totals.report(state);
  }
}
BENCHMARK_CAPTURE(BM_PairedDirect, fresh, Copy::kFresh)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PairedDirect, reinitialised, Copy::kReinitialised)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TaskCourse(benchmark::State& state, StoreKind kind) {
  TempDir dir;
  const std::string file = dir.file("settings.db");
  Outcome outcome(state, {"worker_cpu_us", "agent_cpu_us"});
  if (!course_profile().ok) {
    outcome.fail_before_loop(course_profile().error);
    return;
  }
  if (!dir.ok() || !reset_platform(kind, file)) {
    outcome.fail_before_loop("cannot open the store");
    return;
  }
  const std::set<pid_t> before = thread_ids();
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  const std::set<pid_t> agent_threads = new_threads(before);
  PluginSession session(agent);
  zch::JsonPtr event = command_event(kTaskCommand, "task-1", kTaskParams);
  const CpuMeter worker_cpu({session.worker()});
  const CpuMeter agent_cpu(agent_threads);
  unsigned long id = 0;
  int n = 0;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    // Intake, admission and the seven states; the last wake-up drops the
    // handler and deletes the record, and the map is empty after it.
    renumber(event.get(), "task", ++id);
    on_command_event(event.get());
    if (!tasks_drained(g_handler_api.tasks_thread)) {
      outcome.fail("the task did not finish");
      continue;
    }
    trim_now_and_then(state, n, agent, kind, file);
  }
  agent.wait_idle(kDeadline);
  // CPU time of the tasks thread, and of the agent's two threads, per course.
  state.counters["worker_cpu_us"] = worker_cpu.per_iteration_us(state.iterations());
  state.counters["agent_cpu_us"] = agent_cpu.per_iteration_us(state.iterations());
}
BENCHMARK_CAPTURE(BM_TaskCourse, memory, StoreKind::kMemory)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TaskCourse, wal, StoreKind::kWal)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same course while other tasks wait in a back-off: the tasks thread
// looks each wake-up's descriptor up among all its tasks.
void BM_TaskCourseAmong(benchmark::State& state) {
  const auto waiting = static_cast<std::size_t>(state.range(0));
  Outcome outcome(state, {"worker_cpu_us"});
  if (!reset_platform(StoreKind::kMemory, std::string())) {
    outcome.fail_before_loop("cannot reset the platform");
    return;
  }
  // The waiting tasks' back-offs of 2 s become 2000 s.
  const TimeScale scale(1000.0);
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  zel::sim::Rule refuse;
  refuse.refuse_create = true;
  refuse.count = static_cast<int>(waiting);
  agent.add_rule(refuse);
  // Stops the plug-in and drops the waiting tasks on every way out.
  PluginSession session(agent);
  zch::JsonPtr params(json_loads(kTaskParams, 0, nullptr));
  for (std::size_t i = 0; i < waiting; ++i) {
    g_handler_api.tasks_thread.run_task(std::make_shared<TaskHandler>(
        &agent, fmt::format("waiting_{:04d}", i), "waiting-id", params.get()));
  }
  if (!poll_until([&] { return zel::time::testing::armed().size() >= waiting; }, kDeadline,
                  std::chrono::milliseconds(1))) {
    outcome.fail_before_loop("the waiting tasks armed no back-off");
    return;
  }
  zch::JsonPtr event = command_event(kTaskCommand, "task-1", kTaskParams);
  const CpuMeter worker_cpu({session.worker()});
  unsigned long id = 0;
  int n = 0;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    renumber(event.get(), "task", ++id);
    on_command_event(event.get());
    if (!tasks_drained(g_handler_api.tasks_thread, kDeadline, waiting)) {
      outcome.fail("the task did not finish");
      continue;
    }
    if (++n % kTrimEvery == 0) {
      state.PauseTiming();
      agent.wait_idle(kDeadline);
      agent.clear_records();
      zel::commands::testing::wait_runners(kDeadline);
      zel::commands::testing::reset();
      zel::commands::init();
      state.ResumeTiming();
    }
  }
  agent.wait_idle(kDeadline);
  state.counters["worker_cpu_us"] = worker_cpu.per_iteration_us(state.iterations());
}
BENCHMARK(BM_TaskCourseAmong)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The plug-in's course and the raw one taken in turns, each timed on its
// own: a ratio that a change of the machine's load during the run moves
// much less than two figures measured apart.
void BM_PairedCourse(benchmark::State& state, StoreKind kind) {
  TempDir dir;
  const std::string file = dir.file("settings.db");
  Outcome outcome(state, kPairCounters);
  if (!dir.ok() || !course_profile().ok || !reset_platform(kind, file)) {
    outcome.fail_before_loop("no profile or no store");
    return;
  }
  RawCourse raw(course_profile(), kind, dir.file("raw.db"));
  if (!raw.ok()) {
    outcome.fail_before_loop(raw.error());
    return;
  }
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  PluginSession session(agent);
  zch::JsonPtr event = command_event(kTaskCommand, "task-1", kTaskParams);
  PairTotals totals;
  unsigned long id = 0;
  int n = 0;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    renumber(event.get(), "task", ++id);
    const long switches_start = process_switches();
    const auto start = PairClock::now();
    on_command_event(event.get());
    const bool drained = tasks_drained(g_handler_api.tasks_thread);
    const auto middle = PairClock::now();
    const long switches_middle = process_switches();
    const bool ran = raw.run_once();
    const auto end = PairClock::now();
    const long switches_end = process_switches();
    if (!drained || !ran) {
      outcome.fail(!drained ? "the plug-in's course did not end" : "the raw course did not end");
      continue;
    }
    totals.plugin += middle - start;
    totals.raw += end - middle;
    totals.plugin_switches += switches_middle - switches_start;
    totals.raw_switches += switches_end - switches_middle;
    trim_now_and_then(state, n, agent, kind, file);
  }
  agent.wait_idle(kDeadline);
  if (!outcome.failed()) {
    totals.report(state);
  }
}
BENCHMARK_CAPTURE(BM_PairedCourse, memory, StoreKind::kMemory)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PairedCourse, wal, StoreKind::kWal)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Stops and destroys a plug-in object after a recovery; the number of tasks
// it had restored.
std::size_t stop_recovered(std::unique_ptr<HandlerAPI_impl>& object, zel::sim::Agent& agent) {
  object->uninit();
  const std::size_t restored = object->tasks_thread.running_tasks.size();
  // The held answers go out now: each frees what its task tied to the
  // request, and only reaches a stopped thread's eventfd.
  agent.set_manual(false);
  agent.wait_idle(kDeadline);
  agent.set_manual(true);
  object.reset();
  agent.clear_registrations();
  agent.clear_records();
  g_zelcloud_api = nullptr;
  return restored;
}

// init with count task records in the store: registration, the thread's
// start, and each record read, restored and admitted. The restored tasks
// report "running" and wait for answers that the agent holds back.
void BM_Recovery(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Outcome outcome(state);
  if (!reset_platform(StoreKind::kMemory, std::string(), count)) {
    outcome.fail_before_loop("cannot reset the platform");
    return;
  }
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  agent.set_manual(true);
  std::vector<std::string> none;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    state.PauseTiming();
    zel::setMgmt::testing::reset();
    for (int i = 0; i < count; ++i) {
      write_record(record_name(i));
    }
    // A fresh copy's ledger, whatever benchmark ran before.
    zch::command_ledger().reset();
    auto object = std::make_unique<HandlerAPI_impl>();
    state.ResumeTiming();

    const bool started = object->init(&agent, none);

    state.PauseTiming();
    const std::size_t restored = stop_recovered(object, agent);
    if (!started || restored != static_cast<std::size_t>(count)) {
      outcome.fail(recovery_failure(started, restored, count));
    }
    state.ResumeTiming();
  }
  zel::commands::testing::reset();
}
BENCHMARK(BM_Recovery)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Recovery at init and its raw baseline (RawRecovery) taken in turns; each
// timed until its caller has admitted every record.
void BM_PairedRecovery(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Outcome outcome(state, kPairCounters);
  if (!reset_platform(StoreKind::kMemory, std::string(), count)) {
    outcome.fail_before_loop("cannot reset the platform");
    return;
  }
  RawRecovery raw(count);
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  const NoRecords no_records(agent);
  agent.set_manual(true);
  std::vector<std::string> none;
  PairTotals totals;
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    state.PauseTiming();
    zel::setMgmt::testing::reset();
    for (int i = 0; i < count; ++i) {
      write_record(record_name(i));
    }
    // A fresh copy's ledger, whatever benchmark ran before.
    zch::command_ledger().reset();
    auto object = std::make_unique<HandlerAPI_impl>();
    raw.prepare();
    state.ResumeTiming();

    const long switches_start = process_switches();
    const auto start = PairClock::now();
    const bool started = object->init(&agent, none);
    const auto middle = PairClock::now();
    const long switches_middle = process_switches();
    const bool good = raw.run_once();
    const auto end = PairClock::now();
    const long switches_end = process_switches();

    state.PauseTiming();
    raw.finish();
    const std::size_t restored = stop_recovered(object, agent);
    if (!started || !good || restored != static_cast<std::size_t>(count)) {
      outcome.fail(good ? recovery_failure(started, restored, count) : "the raw recovery failed");
      state.ResumeTiming();
      continue;
    }
    totals.plugin += middle - start;
    totals.raw += end - middle;
    totals.plugin_switches += switches_middle - switches_start;
    totals.raw_switches += switches_end - switches_middle;
    state.ResumeTiming();
  }
  zel::commands::testing::reset();
  if (!outcome.failed()) {
    totals.report(state);
  }
}
BENCHMARK(BM_PairedRecovery)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A log argument that counts its evaluations, and a sink that counts the
// lines formatted: a disabled statement must do neither.
std::atomic<long> g_evaluated{0};
std::atomic<long> g_formatted{0};

std::string counted(int value) {
  g_evaluated.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(value);
}

void counting_sink(int, int, const std::string& text) {
  benchmark::DoNotOptimize(text.data());
  g_formatted.fetch_add(1, std::memory_order_relaxed);
}

void log_loop(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    LOG(3, "Advancing task ({}) to state {:d}", counted(i), i);
    ++i;
  }
  state.counters["evaluated"] = static_cast<double>(g_evaluated.load());
  state.counters["formatted"] = static_cast<double>(g_formatted.load());
}

void BM_LogDisabled(benchmark::State& state) {
  zel::log::set_threshold(2);
  zel::log::testing::set_sink(counting_sink);
  g_evaluated = 0;
  g_formatted = 0;
  Outcome outcome(state, {"evaluated", "formatted"});
  log_loop(state);
  zel::log::testing::set_sink({});
  if (g_evaluated.load() != 0 || g_formatted.load() != 0) {
    outcome.fail("a disabled log statement evaluated or formatted its arguments");
  }
  zel::log::set_threshold(-1);
}
BENCHMARK(BM_LogDisabled);

// The same statement enabled, into a sink that drops the line: shows that
// the counters do count, and what a line costs when it is written.
void BM_LogEnabled(benchmark::State& state) {
  zel::log::set_threshold(3);
  zel::log::testing::set_sink(counting_sink);
  g_evaluated = 0;
  g_formatted = 0;
  Outcome outcome(state, {"evaluated", "formatted"});
  log_loop(state);
  zel::log::testing::set_sink({});
  zel::log::set_threshold(-1);
  if (g_formatted.load() != static_cast<long>(state.iterations()) ||
      g_evaluated.load() != static_cast<long>(state.iterations())) {
    outcome.fail("the counting argument was not evaluated and formatted once per line");
  }
}
BENCHMARK(BM_LogEnabled);

}  // namespace
}  // namespace zchbench
