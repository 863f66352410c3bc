// Raw baselines: what the kernel, SQLite and jansson allow for the work the
// plug-in does, without the plug-in. Each repeats the hops, writes and JSON
// bodies of the recorded course (course_profile) as directly as it can.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "course_profile.h"
#include "json_util.h"
#include "zel/log.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace zchbench {
namespace {

using zch::JsonPtr;
using zch::TextPtr;
using zel::setMgmt::testing::Op;

void notify(int fd) {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

int add_to(int epoll_fd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

// One thread blocked in epoll_wait on its eventfd; each wake-up reads the
// eventfd and calls the step given to start.
class Waiter {
 public:
  Waiter()
      : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
        event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        stop_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    // Like the tasks thread's set: a stop eventfd and an unarmed retry timer too.
    add_to(epoll_fd_, event_fd_);
    add_to(epoll_fd_, stop_fd_);
    add_to(epoll_fd_, timer_fd_);
  }
  ~Waiter() {
    if (thread_.joinable()) {
      notify(stop_fd_);
      thread_.join();
    }
    close(timer_fd_);
    close(stop_fd_);
    close(event_fd_);
    close(epoll_fd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void start(std::function<void()> step) {
    thread_ = std::thread([this, step = std::move(step)] {
      tid_.store(current_tid());
      epoll_event events[3];
      for (;;) {
        const int n = epoll_wait(epoll_fd_, events, 3, -1);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == stop_fd_) {
            return;
          }
          drain(events[i].data.fd);
          step();
        }
      }
    });
  }
  int event_fd() const { return event_fd_; }
  // The thread's id, once it runs.
  pid_t tid() const {
    spin_until([this] { return tid_.load() != 0; });
    return tid_.load();
  }

 private:
  std::atomic<pid_t> tid_{0};
  int epoll_fd_;
  int event_fd_;
  int stop_fd_;
  int timer_fd_;
  std::thread thread_;
};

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
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    notify(worker.event_fd());
    if (!spin_until([&] { return done.load(std::memory_order_acquire); })) {
      state.SkipWithError("the chain stopped");
      break;
    }
  }
  state.counters["worker_cpu_us"] = worker_cpu.per_iteration_us(state.iterations());
  state.counters["agent_cpu_us"] = agent_cpu.per_iteration_us(state.iterations());
}
BENCHMARK(BM_Raw_WakeupChain)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A direct command's hops: a thread started for the runner, which builds and
// dumps the "complete" body and wakes the agent's thread, whose answer wakes
// the caller; then the runner thread is joined.
void BM_Raw_DirectHops(benchmark::State& state) {
  const int answered = eventfd(0, EFD_CLOEXEC);
  Waiter agent;
  agent.start([&] { notify(answered); });
  for (auto _ : state) {
    std::thread runner([&] {
      JsonPtr body(json_object());
      json_object_set_new(body.get(), "command_id", json_string("direct-1"));
      json_object_set_new(body.get(), "command_status", json_string("done"));
      TextPtr text(json_dumps(body.get(), 0));
      benchmark::DoNotOptimize(text.get());
      notify(agent.event_fd());
    });
    drain(answered);
    runner.join();
  }
  close(answered);
}
BENCHMARK(BM_Raw_DirectHops)->UseRealTime()->Unit(benchmark::kMicrosecond);

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// A bare SQLite table of (key, value) in memory or in a WAL file with
// synchronous=FULL, as the store keeps it.
class RawStore {
 public:
  RawStore(StoreKind kind, const std::string& file) {
    const char* name = kind == StoreKind::kMemory ? ":memory:" : file.c_str();
    if (sqlite3_open_v2(name, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      return;
    }
    if (kind == StoreKind::kWal &&
        (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL"))) {
      return;
    }
    ok_ = exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value TEXT)") &&
          prepare(upsert_,
                  "INSERT INTO settings(key, value) VALUES(?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value") &&
          prepare(remove_, "DELETE FROM settings WHERE key = ?1 OR (key >= ?2 AND key < ?3)") &&
          prepare(get_, "SELECT value FROM settings WHERE key = ?1") &&
          prepare(range_, "SELECT key FROM settings WHERE key >= ?1 AND key < ?2 ORDER BY key");
  }
  ~RawStore() {
    upsert_.reset();
    remove_.reset();
    get_.reset();
    range_.reset();
    sqlite3_close(db_);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  bool ok() const { return ok_; }

  bool upsert(const std::string& key, const std::string& value) {
    sqlite3_stmt* s = upsert_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool good = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return good;
  }
  bool remove(const std::string& key) {
    const std::string low = key + "/";
    const std::string high = key + "0";
    sqlite3_stmt* s = remove_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
    const bool good = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return good;
  }
  bool get(const std::string& key, std::string& value) {
    sqlite3_stmt* s = get_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found) {
      value.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_reset(s);
    return found;
  }
  // Names of the keys directly below prefix ("/tasks").
  std::vector<std::string> children(const std::string& prefix) {
    const std::string low = prefix + "/";
    const std::string high = prefix + "0";
    sqlite3_stmt* s = range_.get();
    sqlite3_bind_text(s, 1, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
    std::vector<std::string> names;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string key(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      const std::string name = key.substr(low.size(), key.find('/', low.size()) - low.size());
      if (names.empty() || names.back() != name) {
        names.push_back(name);
      }
    }
    sqlite3_reset(s);
    return names;
  }

 private:
  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool prepare(Statement& statement, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const bool good = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) == SQLITE_OK;
    statement.reset(raw);
    return good;
  }

  sqlite3* db_ = nullptr;
  bool ok_ = false;
  Statement upsert_;
  Statement remove_;
  Statement get_;
  Statement range_;
};

// The course's writes, as recorded from the plug-in, replayed in order.
void BM_Raw_SqliteWrites(benchmark::State& state, StoreKind kind) {
  const CourseProfile& profile = course_profile();
  TempDir dir;
  RawStore store(kind, dir.file("raw.db"));
  if (!profile.ok || !dir.ok() || !store.ok()) {
    state.SkipWithError("no profile or no store");
    return;
  }
  for (auto _ : state) {
    for (const auto& w : profile.writes) {
      const bool good = w.op == Op::kSet ? store.upsert(w.key, w.value) : store.remove(w.key);
      if (!good) {
        state.SkipWithError("write failed");
        return;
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
  if (!profile.ok || !dir.ok() || !reset_platform(kind, file)) {
    state.SkipWithError("no profile or no store");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    for (const auto& w : profile.writes) {
      const int result =
          w.op == Op::kSet ? zel::setMgmt::setKey(w.key, w.value) : zel::setMgmt::deleteKey(w.key);
      if (result != 0) {
        state.SkipWithError("write failed");
        return;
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

// A fresh value with the shape of model, built member by member.
json_t* build_like(const json_t* model) {
  if (json_is_object(model)) {
    json_t* object = json_object();
    const char* key = nullptr;
    json_t* member = nullptr;
    json_object_foreach(const_cast<json_t*>(model), key, member) {
      json_object_set_new(object, key, build_like(member));
    }
    return object;
  }
  if (json_is_string(model)) {
    return json_string(json_string_value(model));
  }
  return json_deep_copy(model);
}

// The course's JSON: the 4 request bodies built and dumped as the agent
// dumps them, the parameters copied and dumped once, the detailed status
// dumped once per write of it, and the setter's result parsed once.
void BM_Raw_JsonBodies(benchmark::State& state) {
  const CourseProfile& profile = course_profile();
  if (!profile.ok) {
    state.SkipWithError(profile.error.c_str());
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

// The whole course done by hand, each piece of work at the wake-up where the
// plug-in does it: the admitting thread copies the parameters and writes the
// first 3 values; the worker then makes its 14 wake-ups, writing the state
// (and the dumped detailed status) after each answer, building and dumping
// each request's body before it wakes the agent's thread, and deleting the
// record at the end.
struct CourseStep {
  int writes;        // store writes made at this wake-up, in the recorded order
  int body;          // request body built and dumped here, -1: none
  bool status_dump;  // the detailed status dumped for a write
  bool setter;       // the setter's result parsed
};
constexpr int kAdmissionWrites = 3;
constexpr CourseStep kCourseSteps[kCourseWakeups] = {
    {0, 0, false, false},   // report "running"
    {1, -1, false, false},  // advance to 1: state
    {0, -1, false, true},   // config
    {2, -1, true, false},   // advance to 2: state, detailed status
    {0, -1, false, false},  // run
    {2, -1, true, false},   // advance to 3
    {0, 1, false, false},   // complete
    {2, -1, true, false},   // advance to 4
    {0, 2, false, false},   // report summary
    {2, -1, true, false},   // advance to 5
    {0, 3, false, false},   // report "idle"
    {2, -1, true, false},   // advance to 6
    {0, -1, false, false},  // finish
    {1, -1, false, false},  // drop: delete the record
};

void BM_Raw_TaskCourse(benchmark::State& state, StoreKind kind) {
  const CourseProfile& profile = course_profile();
  TempDir dir;
  RawStore store(kind, dir.file("raw.db"));
  if (!profile.ok || !dir.ok() || !store.ok()) {
    state.SkipWithError("no profile or no store");
    return;
  }
  int planned = kAdmissionWrites;
  for (const CourseStep& step : kCourseSteps) {
    planned += step.writes;
  }
  if (planned != static_cast<int>(profile.writes.size()) || profile.requests.size() != 4) {
    state.SkipWithError("the recorded course no longer matches the plan of steps");
    return;
  }
  std::vector<JsonPtr> bodies;
  for (const auto& request : profile.requests) {
    bodies.emplace_back(json_loads(request.body.c_str(), 0, nullptr));
  }
  JsonPtr params(json_loads(profile.params_text.c_str(), 0, nullptr));
  const auto write = [&store](const zel::setMgmt::testing::Write& w) {
    return w.op == Op::kSet ? store.upsert(w.key, w.value) : store.remove(w.key);
  };

  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  int step = 0;          // the worker's own, like the rest below
  std::size_t next = 0;  // next recorded write
  JsonPtr status;        // the detailed status
  Waiter agent;
  Waiter worker;
  agent.start([&] { notify(worker.event_fd()); });
  worker.start([&] {
    if (step == 0) {
      next = kAdmissionWrites;
    }
    const CourseStep& plan = kCourseSteps[step];
    if (plan.setter) {
      status.reset(json_loads(profile.setter_result.c_str(), 0, nullptr));
    }
    for (int i = 0; i < plan.writes; ++i) {
      if (plan.status_dump && i == 1) {
        TextPtr text(json_dumps(status.get(), 0));
        benchmark::DoNotOptimize(text.get());
      }
      if (!write(profile.writes[next++])) {
        failed.store(true);
      }
    }
    if (plan.body >= 0) {
      JsonPtr body(build_like(bodies[static_cast<std::size_t>(plan.body)].get()));
      TextPtr text(json_dumps(body.get(), 0));
      benchmark::DoNotOptimize(text.get());
    }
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
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    JsonPtr copy(json_deep_copy(params.get()));
    TextPtr params_text(json_dumps(copy.get(), 0));
    benchmark::DoNotOptimize(params_text.get());
    for (int i = 0; i < kAdmissionWrites; ++i) {
      write(profile.writes[static_cast<std::size_t>(i)]);
    }
    notify(worker.event_fd());
    if (!spin_until([&] { return done.load(std::memory_order_acquire); }) || failed.load()) {
      state.SkipWithError("the course stopped or a write failed");
      break;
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

// Recovery of count records by hand: a thread started on an epoll set, the
// subtree listed, each record's 4 values read and its 2 JSON values parsed,
// the parameters copied, the record written back, and an eventfd and a
// timerfd made, added to the set and the eventfd notified.
void BM_Raw_Recovery(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RawStore store(StoreKind::kMemory, std::string());
  if (!store.ok()) {
    state.SkipWithError("no store");
    return;
  }
  std::vector<int> fds;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < count; ++i) {
      const std::string key = "/tasks/task_" + std::to_string(1000 + i) + "/";
      store.upsert(key + "command_id", "id-" + std::to_string(i));
      store.upsert(key + "state", "0");
      store.upsert(key + "params", kTaskParams);
      store.upsert(key + "detailed_status", kSetterResult);
    }
    state.ResumeTiming();

    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    const int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    add_to(epoll_fd, stop_fd);
    std::thread worker([epoll_fd] {
      epoll_event event{};
      while (epoll_wait(epoll_fd, &event, 1, -1) < 0 && errno == EINTR) {
      }
    });
    for (const std::string& name : store.children("/tasks")) {
      const std::string key = "/tasks/" + name + "/";
      std::string state_text;
      std::string command_id;
      std::string params_text;
      std::string status_text;
      store.get(key + "state", state_text);
      store.get(key + "command_id", command_id);
      store.get(key + "params", params_text);
      store.get(key + "detailed_status", status_text);
      JsonPtr params(json_loads(params_text.c_str(), 0, nullptr));
      JsonPtr status(json_loads(status_text.c_str(), 0, nullptr));
      JsonPtr copy(json_deep_copy(params.get()));
      TextPtr params_dump(json_dumps(copy.get(), 0));
      TextPtr status_dump(json_dumps(status.get(), 0));
      store.upsert(key + "command_id", command_id);
      store.upsert(key + "state", state_text);
      store.upsert(key + "params", params_dump.get());
      store.upsert(key + "detailed_status", status_dump.get());
      const int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      add_to(epoll_fd, event_fd);
      add_to(epoll_fd, timer_fd);
      notify(event_fd);
      fds.push_back(event_fd);
      fds.push_back(timer_fd);
    }

    state.PauseTiming();
    notify(stop_fd);
    worker.join();
    for (int fd : fds) {
      close(fd);
    }
    fds.clear();
    close(stop_fd);
    close(epoll_fd);
    store.remove("/tasks");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Raw_Recovery)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
