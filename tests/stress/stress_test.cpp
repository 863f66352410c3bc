// Guards the plug-in under concurrency: sender threads issue task and direct
// commands at random against a cloud with random latency, refusals and
// failure statuses, while the plug-in object is stopped, destroyed with tasks
// still running and started again on the same store (a device reboot). Every
// admitted task must end with its completion request at the cloud, no finished
// task may leave a record, and under the tsan and asan presets nothing races
// or leaks. ZCH_STRESS_SECONDS and ZCH_STRESS_SEED override the bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler_api_impl.h"
#include "json_util.h"
#include "task.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::wait_until;
namespace store = zel::setMgmt::testing;

constexpr int kSenders = 3;
const char* const kTaskNames[] = {"reset_wifi", "enable_wifi", "reset_password"};
const char* const kDirectNames[] = {"reboot", "key_generation", "restart_services",
                                    "tunnel_disband"};

long env_or(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// The command id named in a body as sent, or "".
std::string command_id_of(const std::string& body) {
  const std::string key = "\"command_id\": \"";
  const auto at = body.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const auto from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

// What the cloud saw of completion reports, per command id.
class CompletionLedger {
 public:
  void on_request(const zel::sim::RequestRecord& r) {
    if (r.method == "complete") {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reached_[command_id_of(r.body)];
    }
  }
  void on_refusal(const zel::sim::Refusal& r) {
    if (!r.at_create && r.method == "complete") {
      std::lock_guard<std::mutex> lock(mutex_);
      ++refused_[command_id_of(r.body)];
    }
  }
  int reached(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = reached_.find(id);
    return it == reached_.end() ? 0 : it->second;
  }
  int refused(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = refused_.find(id);
    return it == refused_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> reached_;
  std::map<std::string, int> refused_;
};

// A random cloud rule with a few uses. Creation is never refused here: a
// refused creation cannot be told apart per command, and two of them in a
// row would end a task without its report; the fault table covers it.
zel::sim::Rule random_rule(std::mt19937& rng) {
  zel::sim::Rule rule;
  rule.latency_ms = std::uniform_int_distribution<int>(0, 30)(rng);
  rule.count = std::uniform_int_distribution<int>(1, 4)(rng);
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
      rule.service = "connect/tasks_mgmt";
      rule.refuse_send = true;
      break;
    case 1:
      rule.service = "connect/commands";
      rule.method = "complete";
      rule.refuse_send = true;
      rule.count = 1;
      break;
    case 2:
      rule.status = std::uniform_int_distribution<std::uint32_t>(1, 500)(rng);
      rule.text = "failed";
      break;
    default:
      break;  // latency only
  }
  return rule;
}

// Where task commands enter and what a restart is.
enum class Mode {
  // Task commands through run_task_command of the current object; a restart
  // usually destroys it with its tasks running and starts a fresh one.
  kFreshObjects,
  // Task commands as events through the agent's registered callback, which
  // routes them to g_handler_api; a restart is its uninit and init.
  kGlobalObject,
};

class StressTest : public testsupport::PlatformTest {
 protected:
  void TearDown() override {
    agent.set_on_request({});
    agent.set_on_refusal({});
    agent.drop_pending();
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  static bool no_task_runs(HandlerAPI_impl& object) {
    std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
    return object.tasks_thread.running_tasks.empty();
  }

  void run(Mode mode, long default_seconds);

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

void StressTest::run(Mode mode, long default_seconds) {
  const long seconds = env_or("ZCH_STRESS_SECONDS", default_seconds);
  const auto seed = static_cast<std::uint32_t>(env_or("ZCH_STRESS_SEED", 20261222));
  std::printf("stress: seed %u, %ld s (ZCH_STRESS_SEED, ZCH_STRESS_SECONDS)\n", seed, seconds);
  std::fflush(stdout);
  // Failure lines are expected by the thousand; only the fatal ones matter.
  zel::log::set_threshold(0);

  CompletionLedger ledger;
  agent.set_on_request([&](const zel::sim::RequestRecord& r) { ledger.on_request(r); });
  agent.set_on_refusal([&](const zel::sim::Refusal& r) { ledger.on_refusal(r); });
  zel::commands::testing::set_runner_delay(std::chrono::milliseconds(2));

  // Senders hold it shared while they use the current object; the cycler
  // holds it alone while it swaps objects.
  std::shared_mutex object_mutex;
  std::unique_ptr<HandlerAPI_impl> owned;
  HandlerAPI_impl* object = &g_handler_api;
  if (mode == Mode::kFreshObjects) {
    owned = std::make_unique<HandlerAPI_impl>();
    object = owned.get();
  }
  std::vector<std::string> cmds;
  ASSERT_TRUE(object->init(&agent, cmds));

  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> task_commands{0};
  std::atomic<long> direct_commands{0};

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::mt19937 rng(seed + 1u + static_cast<std::uint32_t>(s));
      // A value of its own: reference counts are not shared across threads.
      zch::JsonPtr params(json_loads(R"({"password": "pw", "ssid": "home"})", 0, nullptr));
      for (long n = 0; !stop.load(); ++n) {
        const std::string id = "s" + std::to_string(s) + "-" + std::to_string(n);
        const bool task = std::uniform_int_distribution<int>(0, 2)(rng) != 0;
        const char* name = task ? kTaskNames[std::uniform_int_distribution<int>(0, 2)(rng)]
                                : kDirectNames[std::uniform_int_distribution<int>(0, 3)(rng)];
        std::shared_lock<std::shared_mutex> lock(object_mutex);
        if (task && mode == Mode::kFreshObjects) {
          object->run_task_command(name, id.c_str(), params.get());
          ++task_commands;
        } else {
          zch::JsonPtr event(json_pack("{s:{s:{s:s, s:s, s:O}}}", "app_fields", "event_params",
                                       "command", name, "command_id", id.c_str(), "command_params",
                                       params.get()));
          // Dropped while no registration takes it, as between a host's
          // unload and its next load.
          (task ? task_commands : direct_commands) += agent.deliver(event.get()) ? 1 : 0;
        }
        lock.unlock();
        // Pacing, so that tasks get to run between commands.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(200, 3000)(rng)));
      }
    });
  }

  std::thread chaos([&] {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      agent.add_rule(random_rule(rng));
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 20)(rng)));
    }
  });

  // Restarts: with fresh objects, usually a new one (the old one destroyed
  // with its tasks still running), sometimes uninit and init of the same one.
  std::mt19937 rng(seed + 100u);
  int cycles = 0;
  int reinits = 0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng)));
    const bool same_object =
        mode == Mode::kGlobalObject || std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    std::unique_lock<std::shared_mutex> lock(object_mutex);
    // A host keeps the registrations of an object it only stops; one it
    // destroys goes with its registrations.
    if (mode == Mode::kFreshObjects) {
      agent.clear_registrations();
    }
    object->uninit();
    if (same_object) {
      ++reinits;
    } else {
      owned.reset();
      ++cycles;
      // Nothing runs now: every record left must be of an unfinished task.
      for (const auto& entry : store::dump("/tasks")) {
        const auto cut = entry.first.rfind('/');
        if (entry.first.substr(cut + 1) == "state") {
          EXPECT_NE(entry.second, std::to_string(Task::kFinish)) << entry.first;
        }
      }
      owned = std::make_unique<HandlerAPI_impl>();
      object = owned.get();
    }
    ASSERT_TRUE(object->init(&agent, cmds));
  }
  stop.store(true);
  chaos.join();
  for (auto& t : senders) {
    t.join();
  }

  // A last start with a well-behaved cloud finishes what is left.
  {
    std::unique_lock<std::shared_mutex> lock(object_mutex);
    agent.clear_registrations();
    object->uninit();
    agent.clear_rules();
    if (mode == Mode::kFreshObjects) {
      owned = std::make_unique<HandlerAPI_impl>();
      object = owned.get();
    }
    ASSERT_TRUE(object->init(&agent, cmds));
    EXPECT_TRUE(wait_until([&] { return no_task_runs(*object); }, std::chrono::seconds(20)))
        << "tasks still running after the last start";
    EXPECT_TRUE(agent.wait_idle(std::chrono::seconds(20)));
    EXPECT_TRUE(zel::commands::testing::wait_runners(std::chrono::seconds(20)));
    agent.clear_registrations();
    object->uninit();
    owned.reset();
  }

  std::printf("stress: %ld task and %ld direct commands, %d restarts, %d re-inits\n",
              task_commands.load(), direct_commands.load(), cycles, reinits);
  EXPECT_GT(cycles + reinits, 0);

  // Every admitted task wrote its command id to its record when admitted.
  std::map<std::string, bool> admitted;
  for (const auto& w : store::writes()) {
    if (w.op == store::Op::kSet && w.key.size() > 11 &&
        w.key.compare(w.key.size() - 11, 11, "/command_id") == 0) {
      admitted[w.value] = true;
    }
  }
  std::printf("stress: %zu tasks admitted\n", admitted.size());
  EXPECT_GT(admitted.size(), 0u);
  int unreported = 0;
  for (const auto& entry : admitted) {
    const std::string& id = entry.first;
    // Two refused sends use up the completion's two attempts: the task then
    // goes on by design without its report.
    if (ledger.reached(id) == 0 && ledger.refused(id) < 2 && ++unreported <= 10) {
      ADD_FAILURE() << "task " << id << " never reported its completion";
    }
  }
  EXPECT_EQ(unreported, 0);
  EXPECT_TRUE(store::dump("/tasks").empty()) << "records left after every task finished";
}

TEST_F(StressTest, Commands_AllCompleteWhileFreshObjectsRestartUnderARandomCloud) {
  run(Mode::kFreshObjects, 12);
}

TEST_F(StressTest, Events_AllCompleteWhileTheGlobalObjectRestartsUnderARandomCloud) {
  run(Mode::kGlobalObject, 8);
}

}  // namespace
