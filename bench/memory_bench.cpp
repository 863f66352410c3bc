// Heap bytes per running task: tasks admitted through the tasks thread that
// wait in a back-off, counted by the binary's malloc wrappers. The store's
// own share (SQLite, and the stand-in's record of writes) is told apart.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "course_profile.h"
#include "handler_api_impl.h"
#include "heap_counter.h"
#include "outcome.h"
#include "task_handler.h"
#include "zel/set_mgmt.h"

namespace zchbench {
namespace {

// An agent that takes registrations and refuses every request: each task's
// first report fails and it waits in a back-off, holding nothing of the
// agent's.
class RefusingAgent : public ZelCloudAPI {
 public:
  RefusingAgent() {
    agent_name = "dev";
    route_a = "ra";
    route_b = "rb";
    route_c = "rc";
  }
  virtual ~RefusingAgent() = default;
  std::unique_ptr<zel::CloudRequest> create_request() override { return nullptr; }
  void release_response(zel::zelnc::Response* response) override { delete response; }
  int connect_register(const char* const*, const char* const*, ZelHandlerAPI*, ZelEventCallback,
                       std::vector<std::string>*) override {
    return 0;
  }
};

struct Reading {
  std::int64_t heap = 0;
  std::int64_t sqlite = 0;
};

Reading read_now() { return Reading{heap::live_bytes(), sqlite3_memory_used()}; }

// Admits names [from, to) and waits until each has armed its back-off.
bool admit(TasksThread& thread, ZelCloudAPI* api, int from, int to, zch::JsonPtr& params) {
  for (int i = from; i < to; ++i) {
    auto handler = std::make_shared<TaskHandler>(api, fmt::format("task_{:04d}", i), "command-id-1",
                                                 params.get());
    if (thread.run_task(std::move(handler)) != 0) {
      return false;
    }
  }
  return poll_until(
      [to] { return zel::time::testing::armed().size() == static_cast<std::size_t>(to); },
      kDeadline, std::chrono::milliseconds(1));
}

// Bytes that a copy of the stand-ins' records takes: about what the records
// themselves hold.
std::int64_t record_bytes() {
  const std::int64_t before = heap::live_bytes();
  auto writes = zel::setMgmt::testing::writes();
  auto armed = zel::time::testing::armed();
  const std::int64_t after = heap::live_bytes();
  benchmark::DoNotOptimize(writes.data());
  benchmark::DoNotOptimize(armed.data());
  return after - before;
}

// The slope between 50 and 100 running tasks, so that one-off growth (the
// first map node, the store's first pages) is left out.
void BM_Memory_HeapPerRunningTask(benchmark::State& state) {
  constexpr int kHalf = 50;
  if (!heap::available()) {
    for (auto _ : state) {
    }
    state.SetLabel("no heap counting in a sanitizer build");
    return;
  }
  Outcome outcome(state, {"all_bytes_per_task", "sqlite_bytes_per_task",
                          "standin_record_bytes_per_task", "plugin_bytes_per_task"});
  for (auto _ : state) {
    if (!reset_platform(StoreKind::kMemory, std::string())) {
      outcome.fail("cannot reset the platform");
      continue;
    }
    // A back-off of 2 s becomes 2000 s: no timer fires during the reading.
    zel::time::set_scale(1000.0);
    RefusingAgent agent;
    auto object = std::make_unique<HandlerAPI_impl>();
    std::vector<std::string> none;
    zch::JsonPtr params(json_loads(kTaskParams, 0, nullptr));
    if (!object->init(&agent, none)) {
      outcome.fail("init failed");
      zel::time::set_scale(1.0);
      g_zelcloud_api = nullptr;
      continue;
    }
    heap::set_counting(true);
    bool ok = admit(object->tasks_thread, &agent, 0, kHalf, params);
    const Reading half = read_now();
    const std::int64_t half_records = record_bytes();
    ok = ok && admit(object->tasks_thread, &agent, kHalf, 2 * kHalf, params);
    const Reading full = read_now();
    const std::int64_t full_records = record_bytes();
    heap::set_counting(false);
    object->uninit();
    object.reset();
    zel::time::set_scale(1.0);
    g_zelcloud_api = nullptr;
    if (!ok) {
      outcome.fail("tasks were not admitted or armed no back-off");
      continue;
    }
    const double all = static_cast<double>(full.heap - half.heap) / kHalf;
    const double sqlite = static_cast<double>(full.sqlite - half.sqlite) / kHalf;
    const double records = static_cast<double>(full_records - half_records) / kHalf;
    state.counters["all_bytes_per_task"] = all;
    state.counters["sqlite_bytes_per_task"] = sqlite;
    state.counters["standin_record_bytes_per_task"] = records;
    state.counters["plugin_bytes_per_task"] = all - sqlite - records;
  }
  zel::setMgmt::testing::reset();
}
BENCHMARK(BM_Memory_HeapPerRunningTask)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zchbench
