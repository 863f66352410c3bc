// Raw baselines: what the kernel, SQLite and jansson allow for the work the
// plug-in does, without the plug-in. Each repeats the hops, writes and JSON
// bodies of the recorded course (course_profile) as directly as it can.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "course_profile.h"
#include "json_util.h"
#include "outcome.h"
#include "raw_work.h"
#include "zel/log.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace zchbench {
namespace {

using zch::JsonPtr;
using zch::TextPtr;
using zel::setMgmt::testing::Op;

// The course's 14 worker wake-ups: 1 from the admitting thread, 4 round
// trips through a second thread standing for the agent, 9 self-notifications.
void BM_Raw_WakeupChain(benchmark::State& state) {
  std::atomic<bool> done{false};
  int step = 0;  // the worker's own
  Waiter agent;
  Waiter worker;
  agent.start([&] { notify(worker.event_fd()); });
  worker.start([&] {
    const Hop hop = kCourseHops[step];
    step = step + 1 == kCourseWakeups ? 0 : step + 1;
    if (hop == Hop::kAgent) {
      notify(agent.event_fd());
    } else if (hop == Hop::kSelf) {
      notify(worker.event_fd());
    } else {
      done.store(true, std::memory_order_release);
    }
  });
  const CpuMeter worker_cpu({worker.tid()});
  const CpuMeter agent_cpu({agent.tid()});
  Outcome outcome(state);
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    done.store(false, std::memory_order_relaxed);
    notify(worker.event_fd());
    if (!spin_until([&] { return done.load(std::memory_order_acquire); })) {
      outcome.fail("the chain stopped");
    }
  }
  state.counters["worker_cpu_us"] = worker_cpu.per_iteration_us(state.iterations());
  state.counters["agent_cpu_us"] = agent_cpu.per_iteration_us(state.iterations());
}
BENCHMARK(BM_Raw_WakeupChain)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A direct command's hops (RawDirect): a runner thread that builds and dumps
// the "complete" body and wakes the agent's thread, whose answer wakes the
// caller; then the join.
void BM_Raw_DirectHops(benchmark::State& state) {
  RawDirect direct;
  for (auto _ : state) {
    direct.run_once();
  }
}
BENCHMARK(BM_Raw_DirectHops)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The course's writes, as recorded from the plug-in, replayed in order.
void BM_Raw_SqliteWrites(benchmark::State& state, StoreKind kind) {
  const CourseProfile& profile = course_profile();
  TempDir dir;
  RawStore store(kind, dir.file("raw.db"));
  Outcome outcome(state, {"writes"});
  if (!profile.ok || !dir.ok() || !store.ok()) {
    outcome.fail_before_loop("no profile or no store");
    return;
  }
  for (auto _ : state) {
    for (const auto& w : profile.writes) {
      const bool good = w.op == Op::kSet ? store.upsert(w.key, w.value) : store.remove(w.key);
      if (!good) {
        outcome.fail("write failed");
      }
    }
  }
  state.counters["writes"] = static_cast<double>(profile.writes.size());
}
BENCHMARK_CAPTURE(BM_Raw_SqliteWrites, memory, StoreKind::kMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw_SqliteWrites, wal, StoreKind::kWal)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same writes through the settings store's own interface: what the
// store adds to raw SQLite (its lock, its record of writes, the range delete).
void BM_Store_Writes(benchmark::State& state, StoreKind kind) {
  const CourseProfile& profile = course_profile();
  TempDir dir;
  const std::string file = dir.file("settings.db");
  Outcome outcome(state);
  if (!profile.ok || !dir.ok() || !reset_platform(kind, file)) {
    outcome.fail_before_loop("no profile or no store");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    for (const auto& w : profile.writes) {
      const int result =
          w.op == Op::kSet ? zel::setMgmt::setKey(w.key, w.value) : zel::setMgmt::deleteKey(w.key);
      if (result != 0) {
        outcome.fail("write failed");
      }
    }
    if (++n % 256 == 0) {
      state.PauseTiming();
      trim_records(kind, file);
      state.ResumeTiming();
    }
  }
  zel::setMgmt::testing::reset();
}
BENCHMARK_CAPTURE(BM_Store_Writes, memory, StoreKind::kMemory)->Unit(benchmark::kMicrosecond);

// What a task's own descriptors cost: an eventfd and a timerfd made, each
// put in the set (a MOD that fails, then an ADD, as epoll_set_fd does),
// taken out and closed again.
void BM_Raw_TaskDescriptors(benchmark::State& state) {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  for (auto _ : state) {
    const int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    for (int fd : {event_fd, timer_fd}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
      }
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, event_fd, nullptr);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, timer_fd, nullptr);
    close(event_fd);
    close(timer_fd);
  }
  close(epoll_fd);
}
BENCHMARK(BM_Raw_TaskDescriptors)->Unit(benchmark::kMicrosecond);

// The course's JSON: the 4 request bodies built and dumped as the agent
// dumps them, the parameters copied and dumped once, the detailed status
// dumped once per write of it, and the setter's result parsed once.
void BM_Raw_JsonBodies(benchmark::State& state) {
  const CourseProfile& profile = course_profile();
  Outcome outcome(state, {"bodies", "status_dumps"});
  if (!profile.ok) {
    outcome.fail_before_loop(profile.error);
    return;
  }
  std::vector<JsonPtr> bodies;
  for (const auto& request : profile.requests) {
    bodies.emplace_back(json_loads(request.body.c_str(), 0, nullptr));
  }
  int status_dumps = 0;
  for (const auto& w : profile.writes) {
    const std::string suffix = "/detailed_status";
    if (w.key.size() > suffix.size() &&
        w.key.compare(w.key.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++status_dumps;
    }
  }
  JsonPtr params(json_loads(profile.params_text.c_str(), 0, nullptr));
  for (auto _ : state) {
    for (const JsonPtr& model : bodies) {
      JsonPtr body(build_like(model.get()));
      TextPtr text(json_dumps(body.get(), 0));
      benchmark::DoNotOptimize(text.get());
    }
    JsonPtr copy(json_deep_copy(params.get()));
    TextPtr params_text(json_dumps(copy.get(), 0));
    benchmark::DoNotOptimize(params_text.get());
    JsonPtr status(json_loads(profile.setter_result.c_str(), 0, nullptr));
    for (int i = 0; i < status_dumps; ++i) {
      TextPtr text(json_dumps(status.get(), 0));
      benchmark::DoNotOptimize(text.get());
    }
  }
  state.counters["bodies"] = static_cast<double>(bodies.size());
  state.counters["status_dumps"] = status_dumps;
}
BENCHMARK(BM_Raw_JsonBodies)->Unit(benchmark::kMicrosecond);

void BM_Raw_TaskCourse(benchmark::State& state, StoreKind kind) {
  TempDir dir;
  RawCourse course(course_profile(), kind, dir.file("raw.db"));
  Outcome outcome(state, {"worker_cpu_us", "agent_cpu_us"});
  if (!dir.ok() || !course.ok()) {
    outcome.fail_before_loop(course.error());
    return;
  }
  const CpuMeter worker_cpu({course.worker_tid()});
  const CpuMeter agent_cpu({course.agent_tid()});
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    if (!course.run_once()) {
      outcome.fail("the course stopped or a write failed");
    }
  }
  state.counters["worker_cpu_us"] = worker_cpu.per_iteration_us(state.iterations());
  state.counters["agent_cpu_us"] = agent_cpu.per_iteration_us(state.iterations());
}
BENCHMARK_CAPTURE(BM_Raw_TaskCourse, memory, StoreKind::kMemory)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw_TaskCourse, wal, StoreKind::kWal)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The cheapest call the platform's can_log could be: a function of another
// shared library that reads an atomic threshold.
void BM_Raw_CrossLibraryCall(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zel::log::threshold());
  }
}
BENCHMARK(BM_Raw_CrossLibraryCall);

// Recovery of count records by hand (RawRecovery).
void BM_Raw_Recovery(benchmark::State& state) {
  RawRecovery recovery(static_cast<int>(state.range(0)));
  Outcome outcome(state);
  if (!recovery.ok()) {
    outcome.fail_before_loop("no store");
    return;
  }
  for (auto _ : state) {
    if (outcome.failed()) {
      continue;
    }
    state.PauseTiming();
    recovery.prepare();
    state.ResumeTiming();

    const bool good = recovery.run_once();

    state.PauseTiming();
    recovery.finish();
    if (!good) {
      outcome.fail("a read failed");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Raw_Recovery)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The least a disabled statement can cost: one load of the threshold and a
// compare, inlined.
std::atomic<int> g_threshold{2};

void BM_Raw_ThresholdLoad(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(3 <= g_threshold.load(std::memory_order_relaxed));
  }
}
BENCHMARK(BM_Raw_ThresholdLoad);

}  // namespace
}  // namespace zchbench
