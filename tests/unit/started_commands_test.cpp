// Guards "a reboot runs once, and the cloud hears that the device came
// back": a reboot or a restart of services whose process ends before its
// runner does is not run again at the next start, which sends its
// "complete" itself, with what it knows (booted again or not), keeps it in
// the ledger for a redelivery, and calls no continuation. A run that ends in
// its own process leaves nothing behind, and other commands write nothing
// more than before.
#include "started_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "command_ledger.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "running_commands.h"
#include "test_support.h"
#include "zel/set_mgmt.h"
#include "zelagent/agent.h"

namespace {

using testsupport::kDeadline;
using testsupport::wait_until;
namespace store = zel::setMgmt::testing;

class StartedCommandsTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    boot_path_ = ::testing::TempDir() + "zch_boot_id_" + std::to_string(getpid());
    set_boot("boot-one");
    zch::testing::set_boot_id_path(boot_path_.c_str());
  }
  void TearDown() override {
    stop();
    testsupport::settle(agent);
    zch::testing::set_boot_id_path("/proc/sys/kernel/random/boot_id");
    std::remove(boot_path_.c_str());
    PlatformTest::TearDown();
    g_zelcloud_api = nullptr;
  }

  void set_boot(const std::string& id) { std::ofstream(boot_path_) << id << "\n"; }
  void start() {
    object = &g_handler_api;
    std::vector<std::string> cmds;
    ASSERT_TRUE(object->init(&agent, cmds));
  }
  // The process ends: whatever it held in memory is gone, the store stays.
  void stop() {
    if (object == nullptr) {
      return;
    }
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
    object->uninit();
    agent.clear_registrations();
    object = nullptr;
    zch::command_ledger().reset();
    zch::running_commands().reset();
    zch::started_commands().reset();
  }
  void deliver(const std::string& command, const std::string& id) {
    auto event = zch::JsonPtr(json_loads((R"({"app_fields": {"event_params": {"command": ")" +
                                          command + R"(", "command_id": ")" + id + R"("}}})")
                                             .c_str(),
                                         0, nullptr));
    ASSERT_TRUE(agent.deliver(event.get()));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    ASSERT_TRUE(zel::commands::testing::wait_runners(kDeadline));
  }
  int calls_of(const std::string& fn) const { return testsupport::calls_of(fn); }
  std::vector<std::string> completions() const { return testsupport::completions_of(agent); }
  std::vector<std::string> keys_written() const {
    std::vector<std::string> out;
    for (const auto& w : store::writes()) {
      out.push_back(w.key);
    }
    return out;
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  HandlerAPI_impl* object = nullptr;
  std::string boot_path_;
};

// A reboot or a restart of services whose runner outlives its process: the
// next start runs it no more, reports it once with what it knows, and
// answers a redelivery the same way; no continuation is called.
TEST_F(StartedCommandsTest, ARunThatOutlivesItsProcess_RunsOnceAndIsReportedAtTheNextStart) {
  const struct {
    const char* name;
    const char* command;
    const char* runner;
    const char* next_boot;  // nullptr: no boot id to read at the next start
    const char* status;
  } cases[] = {
      {"reboot, booted again", "reboot", "run_reboot_command", "boot-two", zch::kRebootedStatus},
      {"reboot, same boot", "reboot", "run_reboot_command", "boot-one", zch::kNotRebootedStatus},
      {"restart, same boot", "restart_services", "run_restart_services_command", "boot-one",
       zch::kNotRebootedStatus},
      {"restart, booted again", "restart_services", "run_restart_services_command", "boot-two",
       zch::kRebootedStatus},
      {"reboot, no boot id", "reboot", "run_reboot_command", nullptr, zch::kUnknownBootStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::reset();
    zel::commands::testing::reset();
    agent.clear_records();
    set_boot("boot-one");
    zch::testing::set_boot_id_path(boot_path_.c_str());
    start();
    zel::commands::testing::set_runner_completions(0);
    deliver(c.command, "rb-1");
    ASSERT_EQ(calls_of(c.runner), 1);
    stop();

    zel::commands::testing::set_runner_completions(1);
    if (c.next_boot != nullptr) {
      set_boot(c.next_boot);
    } else {
      zch::testing::set_boot_id_path("/nonexistent/boot_id");
    }
    start();
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    const std::string reported = std::string("rb-1 ") + c.status;
    EXPECT_THAT(completions(), ::testing::ElementsAre(reported));
    EXPECT_EQ(log.count_level(std::string("Command ") + c.command +
                                  " rb-1 of an earlier start never ended: reporting " + c.status,
                              1),
              1);
    deliver(c.command, "rb-1");
    stop();
    // And at the start after that: nothing more is reported.
    start();
    deliver(c.command, "rb-1");
    EXPECT_EQ(calls_of(c.runner), 1) << "ran again";
    EXPECT_EQ(calls_of("done"), 0);
    EXPECT_THAT(completions(), ::testing::ElementsAre(reported, reported, reported));
    EXPECT_TRUE(store::dump(zch::kStartedKey).empty());
    stop();
  }
}

// A reboot whose runner ends in its own process: its entry is written
// before the runner, gone after its end, and the next start reports
// nothing. Another direct command writes the ledger alone, as before.
TEST_F(StartedCommandsTest, ARunThatEndsInItsProcess_LeavesNothingAndOthersWriteNoMore) {
  zel::commands::testing::set_runner_status(zel::commands::Commands::kReboot, "rebooted");
  std::vector<std::string> at_call;
  start();
  zel::commands::testing::set_call_hook([&at_call](const zel::commands::testing::Call& call) {
    if (call.fn == "run_reboot_command") {
      for (const auto& w : store::writes()) {
        at_call.push_back(w.key);
      }
    }
  });
  deliver("reboot", "ok-1");
  zel::commands::testing::set_call_hook({});
  EXPECT_THAT(at_call, ::testing::ElementsAre(zch::kStartedKey)) << "not written ahead";
  EXPECT_THAT(keys_written(),
              ::testing::ElementsAre(zch::kStartedKey, zch::kLedgerKey, zch::kStartedKey));
  EXPECT_TRUE(store::dump(zch::kStartedKey).empty());
  store::clear_writes();
  deliver("tunnel_disband", "other-1");
  EXPECT_THAT(keys_written(), ::testing::ElementsAre(zch::kLedgerKey));
  stop();
  set_boot("boot-two");
  agent.clear_records();
  start();
  deliver("reboot", "ok-1");
  EXPECT_THAT(completions(), ::testing::ElementsAre("ok-1 rebooted"));
  EXPECT_EQ(calls_of("run_reboot_command"), 1);
}

// A started entry that cannot be written: logged, and the reboot runs as
// before.
TEST_F(StartedCommandsTest, AFailedWriteAhead_IsLoggedAndTheCommandRuns) {
  store::fail_keys(store::Op::kSet, zch::kStartedKey);
  start();
  deliver("reboot", "wf-1");
  EXPECT_EQ(calls_of("run_reboot_command"), 1);
  EXPECT_EQ(calls_of("done"), 1);
  EXPECT_EQ(
      log.count_level("Failed to save the start of command reboot wf-1: it runs all the same", 0),
      1);
  EXPECT_THAT(completions(), ::testing::ElementsAre("wf-1 done"));
}

// A reboot whose end came but whose ledger entry could not be written: its
// started entry stays, so that the next start, which cannot find the id in
// the ledger, reports it rather than run it again at a redelivery.
TEST_F(StartedCommandsTest, AnEndTheLedgerFailedToKeep_LeavesItsEntryAndRunsNoMore) {
  zel::commands::testing::set_runner_status(zel::commands::Commands::kReboot, "rebooted");
  start();
  store::fail_keys(store::Op::kSet, zch::kLedgerKey);
  deliver("reboot", "lf-1");
  store::clear_failures();
  EXPECT_THAT(completions(), ::testing::ElementsAre("lf-1 rebooted"));
  EXPECT_FALSE(store::dump(zch::kStartedKey).empty()) << "the only trace of the run is gone";
  stop();

  set_boot("boot-two");
  start();
  ASSERT_TRUE(agent.wait_idle(kDeadline));
  deliver("reboot", "lf-1");
  EXPECT_EQ(calls_of("run_reboot_command"), 1) << "ran again";
  const std::string reported = std::string("lf-1 ") + zch::kRebootedStatus;
  EXPECT_THAT(completions(), ::testing::ElementsAre("lf-1 rebooted", reported, reported));
  EXPECT_TRUE(store::dump(zch::kStartedKey).empty());
}

// Past the bound the oldest started entry goes, with its line.
TEST_F(StartedCommandsTest, MoreStartedThanTheBound_ForgetsTheOldest) {
  start();
  zel::commands::testing::set_runner_completions(0);
  for (std::size_t i = 0; i <= zch::kStartedSize; ++i) {
    deliver("reboot", "b-" + std::to_string(i));
  }
  EXPECT_EQ(
      log.count_level("Forgetting the start of command reboot b-0: more than 8 are started", 0), 1);
  auto stored =
      zch::JsonPtr(json_loads(store::dump(zch::kStartedKey).begin()->second.c_str(), 0, nullptr));
  ASSERT_EQ(json_array_size(stored.get()), zch::kStartedSize);
  EXPECT_STREQ(json_string_value(json_array_get(json_array_get(stored.get(), 0), 0)), "b-1");
}

}  // namespace
