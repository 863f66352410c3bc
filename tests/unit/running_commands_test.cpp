// Guards "one command id, one run", whatever names and kinds it comes under:
// a delivery whose id runs under another command name, direct or task, runs
// nothing and sends nothing; and an id that ends while another delivery
// claims it is found running or finished, never free.
#include "running_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "command_ledger.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using testsupport::kDeadline;
using testsupport::wait_until;

class RunningCommandsTest : public testsupport::PlatformTest {
 protected:
  void TearDown() override {
    zel::commands::testing::hold_runners(false);
    agent.set_manual(false);
    testsupport::settle(agent);
    g_handler_api.uninit();
    agent.clear_registrations();
    g_zelcloud_api = nullptr;
    PlatformTest::TearDown();
  }

  void deliver(const std::string& command, const std::string& id) {
    auto event = zch::JsonPtr(
        json_loads((R"({"app_fields": {"event_params": {"command": ")" + command +
                    R"(", "command_id": ")" + id + R"(", "command_params": {"password": "pw"}}}})")
                       .c_str(),
                   0, nullptr));
    ASSERT_TRUE(agent.deliver(event.get()));
  }
  int calls_of(const std::string& fn) const { return testsupport::calls_of(fn); }
  std::vector<std::string> completions() const {
    std::vector<std::string> out;
    for (const auto& r : agent.requests()) {
      if (r.method == "complete") {
        out.push_back(r.body);
      }
    }
    return out;
  }
  bool tasks_done() {
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(g_handler_api.tasks_thread.tasks_mutex);
      return g_handler_api.tasks_thread.running_tasks.empty();
    });
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

bool is_task(const std::string& command) {
  return command == "reset_wifi" || command == "enable_wifi";
}

// The first delivery runs (a task awaiting its first report, a direct
// command whose runner is held); the second, of the same id under another
// name, is not run: one "complete" reaches the cloud, from the first.
TEST_F(RunningCommandsTest, AnIdRunningUnderOneName_DoesNotRunUnderAnother) {
  const struct {
    const char* first;
    const char* first_runner;
    const char* second;
    const char* second_runner;
  } cases[] = {
      {"reset_wifi", "config_reset_password", "restart_services", "run_restart_services_command"},
      {"reboot", "run_reboot_command", "reset_wifi", "config_reset_password"},
      {"reset_wifi", "config_reset_password", "enable_wifi", "config_enable_wifi"},
      {"reboot", "run_reboot_command", "restart_services", "run_restart_services_command"},
  };
  std::vector<std::string> none;
  ASSERT_TRUE(g_handler_api.init(&agent, none));
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "x" + std::to_string(++n);
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    log.clear();
    agent.clear_records();
    zel::commands::testing::clear_calls();
    if (is_task(c.first)) {
      agent.set_manual(true);
    } else {
      zel::commands::testing::hold_runners(true);
    }
    deliver(c.first, id);
    if (is_task(c.first)) {
      ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
    } else {
      ASSERT_TRUE(wait_until([] { return zel::commands::testing::runners_held() == 1; }));
    }
    deliver(c.second, id);
    EXPECT_TRUE(wait_until([&] {
      return log.count_level("Command " + std::string(c.second) + " " + id +
                                 " is already running: the first delivery answers it",
                             1) == 1;
    }));
    zel::commands::testing::hold_runners(false);
    agent.set_manual(false);
    while (agent.answer_next(0, "ok")) {
    }
    ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
    ASSERT_TRUE(tasks_done());
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    EXPECT_EQ(calls_of(c.first_runner), 1);
    EXPECT_EQ(calls_of(c.second_runner), 0);
    EXPECT_THAT(completions(), ::testing::ElementsAre(R"({"command_id": ")" + id +
                                                      R"(", "command_status": "done"})"));
    EXPECT_FALSE(zch::running_commands().running(id));
  }
}

// A run ends (its ledger entry, then its id let go) while another delivery
// of its id claims it: that delivery finds it running or finished, never
// free, in every interleaving the threads make.
TEST(RunningCommandsRace, AnIdThatEndsWhileClaimedIsRunningOrFinishedNeverFree) {
  zel::setMgmt::testing::reset();
  zch::command_ledger().reset();
  zch::running_commands().reset();
  zch::command_ledger().load();
  int finished = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "r-" + std::to_string(i);
    std::string status;
    zch::RunningClaim first;
    ASSERT_EQ(zch::running_commands().claim(id, first, &status),
              zch::RunningCommands::Claim::kClaimed);
    std::thread ends([&] {
      zch::command_ledger().add(id, "done");
      first.release();
    });
    zch::RunningCommands::Claim second = zch::RunningCommands::Claim::kRunning;
    while (second == zch::RunningCommands::Claim::kRunning) {
      zch::RunningClaim claim;
      second = zch::running_commands().claim(id, claim, &status);
      ASSERT_NE(second, zch::RunningCommands::Claim::kClaimed) << id << " ran twice";
    }
    ends.join();
    finished += second == zch::RunningCommands::Claim::kFinished ? 1 : 0;
  }
  EXPECT_EQ(finished, 300);
  zch::command_ledger().reset();
  zch::running_commands().reset();
}

// Two deliveries of a new id at once, under any names: one claims it, the
// other finds it running, however their checks and ledger lookups interleave.
TEST(RunningCommandsRace, TwoDeliveriesAtOnceClaimAnIdOnce) {
  zel::setMgmt::testing::reset();
  zch::command_ledger().reset();
  zch::running_commands().reset();
  zch::command_ledger().load();
  for (int i = 0; i < 300; ++i) {
    const std::string id = "n-" + std::to_string(i);
    std::atomic<int> ready{0};
    zch::RunningClaim claims[2];
    zch::RunningCommands::Claim results[2];
    auto deliver = [&](int k) {
      std::string status;
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      results[k] = zch::running_commands().claim(id, claims[k], &status);
    };
    std::thread other(deliver, 1);
    deliver(0);
    other.join();
    EXPECT_EQ(claims[0].held() + claims[1].held(), 1) << id;
    EXPECT_EQ((results[0] == zch::RunningCommands::Claim::kClaimed) +
                  (results[1] == zch::RunningCommands::Claim::kClaimed),
              1)
        << id;
  }
  zch::command_ledger().reset();
  zch::running_commands().reset();
}

// A second end of a run is not its end; a claim let go twice, or after a
// reset, lets go no other run of the same id.
TEST(RunningCommandsClaims, EndsAndReleasesTouchOnlyTheirOwnRun) {
  zch::running_commands().reset();
  std::string status;
  zch::RunningClaim first;
  ASSERT_EQ(zch::running_commands().claim("a", first, &status),
            zch::RunningCommands::Claim::kClaimed);
  EXPECT_FALSE(zch::running_commands().end("a").held()) << "not handed over: no runner ends it";
  first.hand_over();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(zch::running_commands().running("a"));
  zch::RunningClaim ended = zch::running_commands().end("a");
  EXPECT_TRUE(ended.held());
  EXPECT_FALSE(zch::running_commands().end("a").held()) << "a second end";
  zch::running_commands().reset();
  zch::RunningClaim again;
  ASSERT_EQ(zch::running_commands().claim("a", again, nullptr),
            zch::RunningCommands::Claim::kClaimed);
  ended.release();  // the claim of before the reset
  EXPECT_TRUE(zch::running_commands().running("a"));
  again.release();
  EXPECT_FALSE(zch::running_commands().running("a"));
}

// Many ids at once, let go out of the order they came in: each release moves
// another entry into the freed place, and every id still held is found
// running, each let go one free, and each hand-over and end reaches its own.
TEST(RunningCommandsClaims, ManyIdsLetGoInAnyOrder_AreEachFoundUntilTheirOwnRelease) {
  zch::running_commands().reset();
  constexpr std::size_t kIds = 200;
  std::vector<zch::RunningClaim> claims(kIds);
  for (std::size_t i = 0; i < kIds; ++i) {
    ASSERT_EQ(zch::running_commands().claim("id-" + std::to_string(i), claims[i], nullptr),
              zch::RunningCommands::Claim::kClaimed);
  }
  // Every third from the middle on, then every other one from the front.
  std::vector<bool> held(kIds, true);
  auto let_go = [&](std::size_t i) {
    claims[i].release();
    held[i] = false;
  };
  for (std::size_t i = kIds / 2; i < kIds; i += 3) {
    let_go(i);
  }
  for (std::size_t i = 0; i < kIds; i += 2) {
    if (held[i]) {
      let_go(i);
    }
  }
  for (std::size_t i = 0; i < kIds; ++i) {
    const std::string id = "id-" + std::to_string(i);
    EXPECT_EQ(zch::running_commands().running(id), held[i]) << id;
    zch::RunningClaim again;
    EXPECT_EQ(
        zch::running_commands().claim(id, again, nullptr),
        held[i] ? zch::RunningCommands::Claim::kRunning : zch::RunningCommands::Claim::kClaimed)
        << id;
  }
  // Handed over and ended by id: the end finds the claim of that id alone.
  claims[1].hand_over();
  zch::RunningClaim ended = zch::running_commands().end("id-1");
  EXPECT_TRUE(ended.held());
  EXPECT_FALSE(zch::running_commands().end("id-3").held()) << "never handed over";
  ended.release();
  EXPECT_FALSE(zch::running_commands().running("id-1"));
  EXPECT_TRUE(zch::running_commands().running("id-3"));
  zch::running_commands().reset();
}

}  // namespace
