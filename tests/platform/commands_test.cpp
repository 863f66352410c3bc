// Guards the commands library stand-in: where init takes the map from (test
// map, commands file named by the setting, default) and that a bad file
// falls back with a level-0 line; that every runner records its call and
// ends on a thread of its own with the configured status and latency, with
// a continuation that records "done"; and the setters and run_task outcomes.
#include "zel/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/standin.h"
#include "temp_dir.h"
#include "zel/ptr_deleter.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace {

namespace cmd = zel::commands;
using cmd::Commands;
using cmd::CommandType;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// The longest a wait that should succeed may take. Such waits return as soon as their condition
// holds, so a passing test doesn't spend the ten seconds; waits that are expected to time out pass
// 20 ms instead.
constexpr milliseconds kDeadline{10000};

// What a runner handed to on_complete, collected across threads.
class Completions {
 public:
  // Holds copies of the strings, so a test can read an entry after the callback that made it has
  // returned.
  struct Entry {
    std::string command_id;
    std::string status;
    std::thread::id thread;
    // On the steady clock, so it can be subtracted from a start time taken in the test without
    // wall clock changes disturbing the result.
    std::chrono::steady_clock::time_point when;
  };

  // Must be spelled out, because declaring the copy constructor below suppresses the implicit
  // default one.
  Completions() = default;
  // The callbacks hold a pointer to this object, so it has to stay at one address while runners
  // use it.
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  // Runners may still be inside the callback: they must be done with us.
  ~Completions() { cmd::testing::wait_runners(kDeadline); }

  // Builds a callback that stores an entry, wakes wait_for() and then calls its continuation with
  // the status it was given. With call_done false the continuation goes into held_ instead, and
  // the runner counts as unfinished until take_held() hands it out and it is called or destroyed.
  // A test that leaves it in held_ makes the destructor wait out kDeadline, since the members die
  // only after that wait.
  cmd::OnComplete callback(bool call_done = true) {
    return [this, call_done](zel::basic_string_view<char> id, zel::basic_string_view<char> status,
                             cmd::Done done) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The entry and the held continuation go in under one lock. Once wait_for(2) has succeeded
        // for two held runners, take_held() is therefore sure to give two continuations.
        entries_.push_back(Entry{id.to_string(), status.to_string(), std::this_thread::get_id(),
                                 std::chrono::steady_clock::now()});
        if (!call_done) {
          held_.push_back(done);
        }
        changed_.notify_all();
      }
      // Called with the mutex released, so the continuation's own work never runs under our lock.
      // It also comes after the notify: wait_for(1) can return before "done" is recorded, and a
      // test that reads that record must call wait_runners() as well.
      if (call_done && done) {
        done(status.to_string());
      }
    };
  }
  // Waits for at least this many entries since construction, not for new ones. The condition is
  // checked before sleeping, so entries that came earlier count; false means kDeadline passed
  // first.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return entries_.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can index and loop over it while other
  // runners still append.
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Swaps the held continuations out, so ownership passes to the caller and held_ is left empty.
  // Destroying the returned vector drops whatever was not called.
  std::vector<cmd::Done> take_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<cmd::Done> held;
    held.swap(held_);
    return held;
  }

 private:
  // Guards entries_ and held_, and is the mutex that changed_ waits on.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::vector<cmd::Done> held_;
};

// The library's map, outcomes and recorded calls, the settings and the log sink are shared by the
// whole process, so they are reset both before and after a test.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel::setMgmt::testing::reset();
    cmd::testing::reset();
    // Runners work on threads of their own, so a line can arrive while the test body is busy;
    // hence the lock. The lambda captures this fixture and must be detached before the fixture
    // dies.
    zel::log::testing::set_sink([this](int, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.emplace_back(level, text);
    });
  }
  void TearDown() override {
    // Comes first, so that runners are finished before the sink and the state they use are taken
    // away. EXPECT rather than ASSERT, because ASSERT would return here and skip the cleanup
    // below.
    EXPECT_TRUE(cmd::testing::wait_runners(kDeadline));
    zel::log::testing::set_sink(nullptr);
    cmd::testing::reset();
    zel::setMgmt::testing::reset();
  }
  // Looks for the part anywhere in a line of exactly level 0. It searches what has been logged
  // since log_ was last cleared, so loops over cases clear it first.
  bool logged_at_zero(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto& line : log_) {
      if (line.first == 0 && line.second.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Writes the file and points the setting at it; nothing is loaded until init() runs. A failing
  // ASSERT here leaves this helper only, not the calling test.
  void use_file(const std::string& text) {
    zel_test::write_all(file_, text);
    ASSERT_EQ(zel::setMgmt::setKey(cmd::standin::kMapFileKey, file_), 0);
  }

  // Must stay declared above file_, whose initializer calls it: members are initialized in order
  // of declaration.
  zel_test::TempDir dir_;
  std::string file_ = dir_.file("commands.json");
  std::mutex log_mutex_;
  std::vector<std::pair<int, std::string>> log_;
};

TEST_F(CommandsTest, Init_FillsDefaultMapWhenNoFileIsSet) {
  cmd::commands_map.clear();
  ASSERT_EQ(cmd::init(), 0);
  const cmd::testing::Map expected_direct = {
      {"key_generation", {Commands::kKeyGeneration, CommandType::kDirect}},
      {"tunnel_initiate", {Commands::kTunnelInitiate, CommandType::kDirect}},
      {"tunnel_disband", {Commands::kTunnelDisband, CommandType::kDirect}},
      {"investigate_vant", {Commands::kInvestigateVant, CommandType::kDirect}},
      {"restart_services", {Commands::kRestartServices, CommandType::kDirect}},
      {"reboot", {Commands::kReboot, CommandType::kDirect}},
  };
  // The loop shows that each direct entry is an expected one, as at() throws for an unknown name.
  // Names are unique in the map, so a count of six then shows that none is missing.
  int direct = 0;
  for (const auto& entry : cmd::commands_map) {
    if (entry.second.second == CommandType::kDirect) {
      ++direct;
      EXPECT_EQ(expected_direct.at(entry.first), entry.second) << entry.first;
    }
  }
  EXPECT_EQ(direct, 6);
  for (const char* task : {"reset_wifi", "enable_wifi"}) {
    ASSERT_EQ(cmd::commands_map.count(task), 1u) << task;
    EXPECT_EQ(cmd::commands_map.at(task).second, CommandType::kTask);
    EXPECT_EQ(cmd::commands_map.at(task).first, Commands::kNone);
  }
  EXPECT_EQ(cmd::commands_map, cmd::testing::default_map());
  EXPECT_STREQ(cmd::kCommandsService, "connect/commands");
}

TEST_F(CommandsTest, Init_ReadsMapAndOutcomesFromFileNamedBySetting) {
  use_file(R"({"commands": {"go": {"type": 1, "id": 6}, "chore": {"type": 0, "id": 0},
                            "odd": {"type": 7, "id": 9}},
               "runners": {"go": {"status": "rebooted"}},
               "setters": {"config_enable_wifi": {"status": "enabled"},
                           "config_reset_password": null},
               "run_task": {"chore": 3},
               "unknown": [1, 2]})");
  ASSERT_EQ(cmd::init(), 0);
  // The numbers are kept as the file gives them: type 1 with id 6 becomes kDirect and kReboot,
  // while 7 and 9 of "odd" come through unchanged instead of failing the file.
  const cmd::testing::Map expected = {
      {"go", {Commands::kReboot, CommandType::kDirect}},
      {"chore", {Commands::kNone, CommandType::kTask}},
      {"odd", {static_cast<Commands>(9), static_cast<CommandType>(7)}},
  };
  EXPECT_EQ(cmd::commands_map, expected);

  Completions completions;
  // The file sets the status under "go", its own name for the command. It reaches the reboot
  // runner because "go" maps to id 6, kReboot.
  cmd::run_reboot_command("id-1", completions.callback());
  ASSERT_TRUE(completions.wait_for(1));
  EXPECT_EQ(completions.entries()[0].status, "rebooted");

  cmd::JsonPtr enabled = cmd::config_enable_wifi(nullptr);
  ASSERT_NE(enabled, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(enabled.get(), "status")), "enabled");
  // A JSON null in the file makes the setter return a null pointer. Likewise a task that
  // "run_task" doesn't list, such as "other" below, gives 0.
  EXPECT_EQ(cmd::config_reset_password(nullptr), nullptr);
  EXPECT_EQ(cmd::run_task("chore"), 3);
  EXPECT_EQ(cmd::run_task("other"), 0);
}

TEST_F(CommandsTest, Init_UsesDefaultMapAndLogsWhenFileIsBad) {
  const std::string cases[] = {
      "", "{not json", "[1, 2]", R"({"commands": [1]})", R"({"runners": "fast"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Otherwise a line logged for an earlier case, which names the same file, would satisfy the
    // check.
    log_.clear();
    use_file(text);
    // A leftover entry shows that init() really replaces the map: if it returned early on a bad
    // file, "stale" would still be there.
    cmd::commands_map = {{"stale", {Commands::kNone, CommandType::kTask}}};
    ASSERT_EQ(cmd::init(), 0);
    EXPECT_EQ(cmd::commands_map, cmd::testing::default_map());
    EXPECT_TRUE(logged_at_zero(file_));
  }
  ASSERT_EQ(zel::setMgmt::setKey(cmd::standin::kMapFileKey, dir_.file("missing.json")), 0);
  ASSERT_EQ(cmd::init(), 0);
  EXPECT_EQ(cmd::commands_map, cmd::testing::default_map());
  EXPECT_TRUE(logged_at_zero("missing.json"));
}

// An entry of a wrong type fails the whole file, names the entry and what is
// wrong, and changes nothing: a skipped entry would run other outcomes than
// the file asks for.
TEST_F(CommandsTest, LoadFile_RefusesAnEntryOfAWrongTypeAndSaysWhich) {
  // The file's text and a part that the error message must contain.
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"commands": {"reboot": {"type": "direct", "id": 6}}})", "commands.reboot"},
      {R"({"commands": {"reboot": 1}})", "commands.reboot"},
      {R"({"runners": {"reboot": "done"}})", "runners.reboot"},
      {R"({"runners": {"reboot": {"status": 0}}})", "runners.reboot"},
      {R"({"runners": {"reboot": {"delay_ms": -1}}})", "runners.reboot"},
      {R"({"run_task": {"reset_wifi": "0"}})", "run_task.reset_wifi must be an integer"},
      {R"({"run_task": {"reset_wifi": 5}, "setters": []})", "\"setters\" is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    zel_test::write_all(file_, c.text);
    std::string error;
    // The form with an error argument reports through it and logs nothing; the one without, called
    // below, logs the same message at level 0. The quiet one has to be checked first, as both
    // would write to the same log_.
    EXPECT_EQ(cmd::standin::load_file(file_, error), -1);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The last case matters most here: its "run_task" entry is valid and would give 5, but
    // "setters" is wrong. Getting 0 shows that the good section was not applied before the bad one
    // was found.
    EXPECT_EQ(cmd::run_task("reset_wifi"), 0) << "applied part of a bad file";
    EXPECT_FALSE(logged_at_zero(c.error)) << "the quiet form logged";
    EXPECT_EQ(cmd::standin::load_file(file_), -1);
    EXPECT_TRUE(logged_at_zero(c.error));
  }
}

TEST_F(CommandsTest, Init_KeepsDefaultMapWhenFileHasOnlyOutcomes) {
  use_file(R"({"run_task": {"reset_wifi": 5}})");
  ASSERT_EQ(cmd::init(), 0);
  EXPECT_EQ(cmd::commands_map, cmd::testing::default_map());
  EXPECT_EQ(cmd::run_task("reset_wifi"), 5);
}

// The test map wins over the file while both are set. Clearing commands_map between the calls
// shows that init() fills it each time and that the test map isn't used up by the first call.
TEST_F(CommandsTest, Init_PrefersTestMapAndRefillsWhenCalledAgain) {
  use_file(R"({"commands": {"from_file": {"type": 1, "id": 1}}})");
  const cmd::testing::Map mine = {{"mine", {Commands::kTunnelDisband, CommandType::kDirect}}};
  cmd::testing::set_map(mine);
  ASSERT_EQ(cmd::init(), 0);
  EXPECT_EQ(cmd::commands_map, mine);
  cmd::commands_map.clear();
  ASSERT_EQ(cmd::init(), 0);
  EXPECT_EQ(cmd::commands_map, mine);
  // Forgets the test map but leaves the setting in place, so the next init() falls through to the
  // file.
  cmd::testing::reset();
  ASSERT_EQ(cmd::init(), 0);
  EXPECT_EQ(cmd::commands_map.count("from_file"), 1u);
}

TEST_F(CommandsTest, LoadFile_ReadsExampleFile) {
  // Called without init(): load_file() fills commands_map by itself. The path is a macro that the
  // build has to define.
  ASSERT_EQ(cmd::standin::load_file(ZEL_EXAMPLE_COMMANDS), 0);
  EXPECT_EQ(cmd::commands_map.at("reboot"),
            std::make_pair(Commands::kReboot, CommandType::kDirect));
  EXPECT_EQ(cmd::commands_map.at("reset_wifi").second, CommandType::kTask);
  EXPECT_EQ(cmd::standin::load_file(dir_.file("missing.json")), -1);
}

// Gives the runners one call shape, so that one test body can drive them. fn is the name expected
// in the recorded calls.
struct RunnerCase {
  Commands which;
  const char* fn;
  std::function<int(const char*, cmd::OnComplete)> run;
};

// Two runners take an extra pointer between the id and the callback. Their lambdas pass null for
// it, so those runners must accept null.
std::vector<RunnerCase> runner_cases() {
  return {
      {Commands::kKeyGeneration, "run_key_generation_command", cmd::run_key_generation_command},
      {Commands::kTunnelInitiate, "run_tunnel_initiate_command",
       [](const char* id, cmd::OnComplete f) {
         return cmd::run_tunnel_initiate_command(id, nullptr, std::move(f));
       }},
      {Commands::kTunnelDisband, "run_tunnel_disband_command", cmd::run_tunnel_disband_command},
      {Commands::kInvestigateVant, "run_investigate_vant_command",
       [](const char* id, cmd::OnComplete f) {
         return cmd::run_investigate_vant_command(id, nullptr, std::move(f));
       }},
      {Commands::kRestartServices, "run_restart_services_command",
       cmd::run_restart_services_command},
      {Commands::kReboot, "run_reboot_command", cmd::run_reboot_command},
  };
}

TEST_F(CommandsTest, Runners_RecordCallAndCompleteOnOwnThreadWithTheirStatus) {
  for (const RunnerCase& c : runner_cases()) {
    SCOPED_TRACE(c.fn);
    // Drops the previous runner's calls and statuses, so that records 0 and 1 below belong to this
    // one.
    cmd::testing::reset();
    // One runner gets a status other than the default "done", which shows that the configured text
    // reaches both the callback and the continuation's record.
    if (c.which == Commands::kReboot) {
      cmd::testing::set_runner_status(Commands::kReboot, "rebooting");
    }
    Completions completions;
    const std::string id = std::string("id-") + c.fn;
    c.run(id.c_str(), completions.callback());
    ASSERT_TRUE(completions.wait_for(1));
    // The entry alone isn't enough: the continuation is called after the entry is announced, so
    // its record may still be on the way.
    ASSERT_TRUE(cmd::testing::wait_runners(kDeadline));
    const auto entries = completions.entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string status = c.which == Commands::kReboot ? "rebooting" : "done";
    EXPECT_EQ(entries[0].command_id, id);
    EXPECT_EQ(entries[0].status, status);
    EXPECT_NE(entries[0].thread, std::this_thread::get_id());
    const auto calls = cmd::testing::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fn, c.fn);
    EXPECT_EQ(calls[0].command_id, id);
    EXPECT_EQ(calls[1].fn, "done");
    EXPECT_EQ(calls[1].command_id, id);
    EXPECT_EQ(calls[1].arg, status);
  }
}

TEST_F(CommandsTest, SetRunnerStatus_ChangesOnlyThatRunner) {
  cmd::testing::set_runner_status(Commands::kTunnelDisband, "failed");
  Completions completions;
  cmd::run_tunnel_disband_command("a", completions.callback());
  cmd::run_restart_services_command("b", completions.callback());
  ASSERT_TRUE(completions.wait_for(2));
  // The two runners end on separate threads in no fixed order, so entries are matched by id and
  // not by position.
  for (const auto& entry : completions.entries()) {
    EXPECT_EQ(entry.status, entry.command_id == "a" ? "failed" : "done");
  }
}

TEST_F(CommandsTest, Runner_CopiesCommandIdAndRecordsParamsAndApi) {
  // Serves two purposes. It leaves time to overwrite the id and free the params before the first
  // runner completes, and it keeps that runner's "done" from being recorded ahead of the second
  // call, which is expected at index 1.
  cmd::testing::set_runner_delay(milliseconds(20));
  Completions completions;
  char id[] = "cmd-42";
  cmd::JsonPtr params(json_pack("{s:s, s:i}", "host", "example", "port", 22));
  cmd::run_tunnel_initiate_command(id, params.get(), completions.callback());
  // Overwrites the six characters of "cmd-42" and keeps the terminating zero. A runner that had
  // kept the pointer would report "xxxxxx".
  std::memset(id, 'x', sizeof(id) - 1);
  params.reset();
  // Any non-null pointer would do for the api: the test looks only at has_api, which tells whether
  // one was passed.
  cmd::run_investigate_vant_command("vant", reinterpret_cast<ZelCloudAPI*>(&completions),
                                    completions.callback());
  ASSERT_TRUE(completions.wait_for(2));
  ASSERT_TRUE(cmd::testing::wait_runners(kDeadline));
  bool found = false;
  for (const auto& entry : completions.entries()) {
    found = found || entry.command_id == "cmd-42";
  }
  EXPECT_TRUE(found);
  const auto calls = cmd::testing::calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].command_id, "cmd-42");
  EXPECT_EQ(calls[0].arg, R"({"host": "example", "port": 22})");
  EXPECT_FALSE(calls[0].has_api);
  EXPECT_EQ(calls[1].fn, "run_investigate_vant_command");
  EXPECT_TRUE(calls[1].has_api);
}

TEST_F(CommandsTest, SetRunnerDelay_DelaysCompletionAtLeastThatLong) {
  const milliseconds delay(40);
  cmd::testing::set_runner_delay(delay);
  Completions completions;
  // Taken before the runner is called, so the measured span covers the whole delay. There is no
  // upper limit, since a busy machine may finish much later.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cmd::run_key_generation_command("slow", completions.callback()), 0);
  ASSERT_TRUE(completions.wait_for(1));
  EXPECT_GE(completions.entries()[0].when - start, delay);
}

TEST_F(CommandsTest, WaitRunners_WaitsUntilHeldContinuationIsCalledOrDropped) {
  Completions completions;
  cmd::run_reboot_command("r1", completions.callback(false));
  cmd::run_reboot_command("r2", completions.callback(false));
  ASSERT_TRUE(completions.wait_for(2));
  // These two waits are meant to time out, so they are short. After the first, calling held[0]
  // ends one runner, and the second still fails because held[1] is outstanding.
  EXPECT_FALSE(cmd::testing::wait_runners(milliseconds(20)));
  std::vector<cmd::Done> held = completions.take_held();
  ASSERT_EQ(held.size(), 2u);
  held[0]("late");
  EXPECT_FALSE(cmd::testing::wait_runners(milliseconds(20)));
  held.clear();  // the second is dropped uncalled
  EXPECT_TRUE(cmd::testing::wait_runners(kDeadline));
  const auto calls = cmd::testing::calls();
  // Two runner calls and one "done": the dropped continuation ends its runner without leaving a
  // record.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].fn, "done");
  EXPECT_EQ(calls[2].arg, "late");
}

TEST_F(CommandsTest, Runner_SurvivesThrowingOrEmptyCallback) {
  // An exception that leaves a thread's function ends the process through std::terminate, so the
  // runner has to catch it, log it and still count as finished. The empty callback below must
  // finish as well.
  cmd::run_reboot_command("t", [](zel::basic_string_view<char>, zel::basic_string_view<char>,
                                  cmd::Done) { throw std::runtime_error("plug-in bug"); });
  cmd::run_reboot_command("e", cmd::OnComplete());
  EXPECT_TRUE(cmd::testing::wait_runners(kDeadline));
  EXPECT_TRUE(logged_at_zero("threw"));
}

TEST_F(CommandsTest, Runner_CompletesOnCallersThreadWhenThreadCannotStart) {
  // Affects one start only, which the "threaded" runner at the end of this test checks.
  cmd::testing::fail_next_thread_start();
  Completions completions;
  EXPECT_EQ(cmd::run_restart_services_command("inline", completions.callback()), 0);
  // Already complete when the runner returns, on this very thread.
  const auto entries = completions.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(entries[0].status, "done");
  EXPECT_TRUE(cmd::testing::wait_runners(kDeadline));
  EXPECT_TRUE(logged_at_zero("Cannot start a thread"));
  // The next one has its own thread again.
  cmd::run_restart_services_command("threaded", completions.callback());
  // The count includes the "inline" entry, so two means that the threaded runner has completed,
  // and its entry is at index 1.
  ASSERT_TRUE(completions.wait_for(2));
  EXPECT_NE(completions.entries()[1].thread, std::this_thread::get_id());
}

TEST_F(CommandsTest, Setters_RecordParamsAndReturnConfiguredResults) {
  cmd::JsonPtr params(json_pack("{s:s}", "ssid", "home"));
  cmd::JsonPtr result = cmd::config_enable_wifi(params.get());
  ASSERT_NE(result, nullptr);
  cmd::JsonPtr expected(json_pack("{s:s}", "status", "ok"));
  EXPECT_TRUE(json_equal(result.get(), expected.get()));
  // Each call gives a new value of its own.
  EXPECT_NE(cmd::config_enable_wifi(params.get()).get(), result.get());

  cmd::testing::set_setter_result("config_reset_password", R"({"status": "failed", "code": 3})");
  result = cmd::config_reset_password(nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(result.get(), "code")), 3);
  cmd::testing::set_setter_result("config_reset_password", "");
  EXPECT_EQ(cmd::config_reset_password(nullptr), nullptr);
  // Text that doesn't parse as JSON gives null from the setter.
  cmd::testing::set_setter_result("config_enable_wifi", "{broken");
  EXPECT_EQ(cmd::config_enable_wifi(nullptr), nullptr);

  const auto calls = cmd::testing::calls();
  // Calls 0 and 1 are config_enable_wifi, 2 and 3 config_reset_password, and 4 config_enable_wifi
  // again. The setters that returned null are recorded like the others.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].fn, "config_enable_wifi");
  EXPECT_EQ(calls[0].arg, R"({"ssid": "home"})");
  EXPECT_EQ(calls[2].fn, "config_reset_password");
  EXPECT_EQ(calls[2].arg, "");
}

TEST_F(CommandsTest, RunTask_RecordsNameAndReturnsConfiguredResult) {
  EXPECT_EQ(cmd::run_task("reset_wifi"), 0);
  // Results are kept by task name, so "enable_wifi" still returns 0 below.
  cmd::testing::set_run_task_result("reset_wifi", -1);
  EXPECT_EQ(cmd::run_task("reset_wifi"), -1);
  EXPECT_EQ(cmd::run_task("enable_wifi"), 0);
  const auto calls = cmd::testing::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].fn, "run_task");
  EXPECT_EQ(calls[0].arg, "reset_wifi");
  cmd::testing::reset();
  EXPECT_EQ(cmd::run_task("reset_wifi"), 0);
  // One call and not four: reset() cleared the three earlier records along with the configured -1.
  EXPECT_EQ(cmd::testing::calls().size(), 1u);
}

// Runners, setters and run_task work as before with calls unrecorded; off
// stays off across reset.
TEST_F(CommandsTest, KeepCalls_OffRunsEverythingWithoutRecordingUntilTurnedOnAgain) {
  cmd::testing::keep_calls(false);
  // Comes after keep_calls(false) on purpose, to show that reset() doesn't turn recording on
  // again.
  cmd::testing::reset();
  Completions completions;
  cmd::run_reboot_command("id-1", completions.callback());
  ASSERT_TRUE(completions.wait_for(1));
  ASSERT_TRUE(cmd::testing::wait_runners(kDeadline));
  EXPECT_EQ(completions.entries()[0].status, "done");
  EXPECT_NE(cmd::config_enable_wifi(nullptr), nullptr);
  EXPECT_EQ(cmd::run_task("reset_wifi"), 0);
  EXPECT_TRUE(cmd::testing::calls().empty());
  // Has to be undone here, because the fixture's resets leave it alone and the tests that read
  // calls() need recording on.
  cmd::testing::keep_calls(true);
  EXPECT_EQ(cmd::run_task("reset_wifi"), 0);
  // One record shows that the calls made while recording was off were not saved up and added
  // later.
  ASSERT_EQ(cmd::testing::calls().size(), 1u);
  EXPECT_EQ(cmd::testing::calls()[0].fn, "run_task");
}

TEST_F(CommandsTest, Reset_DropsLateDoneOfEarlierRun) {
  Completions completions;
  cmd::run_reboot_command("old", completions.callback(false));
  ASSERT_TRUE(completions.wait_for(1));
  // Returns with a continuation still outstanding, so reset() doesn't wait for runners.
  cmd::testing::reset();
  // The vector is a temporary that dies at the end of this statement, so the continuation is
  // called and released before the wait below. It ends its runner but must leave no record in the
  // new run.
  completions.take_held()[0]("done");
  EXPECT_TRUE(cmd::testing::wait_runners(kDeadline));
  EXPECT_TRUE(cmd::testing::calls().empty());
}

}  // namespace

namespace {

// Exit while a runner is still in its delay: no call back into a caller that
// may be gone, no hang on the delay, no std::terminate from a joinable
// thread destroyed with the library's state.
TEST(CommandsExitTest, Exit_EndsCleanlyWhenRunnerIsStillWaiting) {
#ifdef ZEL_TEST_UNDER_EMULATOR
  // "threadsafe" re-executes the test binary, which the host cannot run
  // without the emulator; "fast" forks it instead.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  // Runs the binary afresh for the child. A plain fork would copy only the calling thread of a
  // process in which earlier tests may have started others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  // The statement runs in a child process, so the ten-minute delay doesn't reach other tests. Each
  // failure shows differently: a callback run during exit ends the child with 3, std::terminate
  // kills it by a signal instead of an exit code, and waiting for the runner would hold the test
  // up for the delay.
  EXPECT_EXIT(
      {
        cmd::testing::set_runner_delay(std::chrono::minutes(10));
        cmd::run_reboot_command("late", [](zel::basic_string_view<char>,
                                           zel::basic_string_view<char>, cmd::Done) { _exit(3); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The hook sees every call in order, also with the record off.
TEST_F(CommandsTest, CallHook_SeesEveryCallAndDoneEvenWithoutRecord) {
  std::mutex mutex;
  std::vector<std::string> seen;
  cmd::testing::set_call_hook([&](const cmd::testing::Call& call) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(call.fn + ":" + call.command_id + ":" + call.arg);
  });
  cmd::testing::keep_calls(false);
  Completions completions;
  cmd::run_reboot_command("r1", completions.callback());
  ASSERT_TRUE(completions.wait_for(1));
  ASSERT_TRUE(cmd::testing::wait_runners(kDeadline));
  cmd::run_task("reset_wifi");
  cmd::config_enable_wifi(nullptr);
  cmd::testing::set_call_hook(nullptr);
  cmd::testing::keep_calls(true);
  EXPECT_TRUE(cmd::testing::calls().empty());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(seen, ::testing::ElementsAre("run_reboot_command:r1:", "done:r1:done",
                                           "run_task::reset_wifi", "config_enable_wifi::"));
}

TEST_F(CommandsTest, ThrowIn_SetterAndRunTaskThrowAfterRecordingTheCall) {
  cmd::testing::set_throw_in_setter("config_reset_password");
  cmd::testing::set_throw_in_run_task("reset_wifi");
  EXPECT_THROW(cmd::config_reset_password(nullptr), std::runtime_error);
  EXPECT_THROW(cmd::run_task("reset_wifi"), std::runtime_error);
  EXPECT_NE(cmd::config_enable_wifi(nullptr), nullptr);
  EXPECT_EQ(cmd::run_task("enable_wifi"), 0);
  const auto calls = cmd::testing::calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].fn, "config_reset_password");
  EXPECT_EQ(calls[1].arg, "reset_wifi");
  cmd::testing::reset();
  EXPECT_EQ(cmd::run_task("reset_wifi"), 0);
}

}  // namespace

// The simulation's runner behaviours: each run calls on_complete as often as
// set, none at all included, and the continuation is resolved either way.
TEST_F(CommandsTest, SetRunnerCompletions_CallsOnCompleteThatManyTimesPerRun) {
  for (const int count : {0, 1, 2}) {
    SCOPED_TRACE(count);
    cmd::testing::reset();
    cmd::testing::set_runner_completions(count);
    auto calls = std::make_shared<std::atomic<int>>(0);
    cmd::run_reboot_command(
        "n", [calls](zel::basic_string_view<char>, zel::basic_string_view<char>, cmd::Done done) {
          // The continuation once, as a caller that sees the second end must.
          if (calls->fetch_add(1) == 0) {
            done("done");
          }
        });
    ASSERT_TRUE(cmd::testing::wait_runners(kDeadline)) << "the run is left unresolved";
    EXPECT_EQ(calls->load(), count);
  }
}

// A runner that holds its exit has dropped the caller's callback already:
// nothing of the caller's is alive while it waits, and it ends when released.
TEST_F(CommandsTest, HoldRunnerExits_HoldsTheThreadAfterItDroppedTheCallback) {
  auto alive = std::make_shared<int>(0);
  cmd::testing::hold_runner_exits(true);
  {
    std::weak_ptr<int> watch = alive;
    cmd::OnComplete callback = [alive](zel::basic_string_view<char>, zel::basic_string_view<char>,
                                       cmd::Done done) { done("done"); };
    alive.reset();
    cmd::run_reboot_command("x", std::move(callback));
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (cmd::testing::runner_exits_held() != 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(cmd::testing::runner_exits_held(), 1u);
    EXPECT_TRUE(watch.expired()) << "the held runner still holds the callback";
    EXPECT_FALSE(cmd::testing::wait_runners(milliseconds(20))) << "a held runner counted as ended";
  }
  cmd::testing::hold_runner_exits(false);
  EXPECT_TRUE(cmd::testing::wait_runners(kDeadline));
  EXPECT_EQ(cmd::testing::runner_exits_held(), 0u);
}

// A continuation handed over with an end and dropped uncalled is counted;
// one called, and one of a runner that never ends, are not.
TEST_F(CommandsTest, Done_DroppedUncalledAfterItsEndIsCounted) {
  struct Case {
    const char* name;
    int completions;
    bool call;
    std::size_t counted;
  };
  const Case cases[] = {
      {"handed and called", 1, true, 0},
      {"handed and dropped", 1, false, 1},
      {"never handed (the runner never ends)", 0, false, 0},
  };
  for (const Case& c : cases) {
    cmd::testing::set_runner_completions(c.completions);
    Completions completions;
    const std::size_t before = cmd::testing::dropped_uncalled();
    cmd::run_reboot_command(c.name, completions.callback(false));
    if (c.completions > 0) {
      ASSERT_TRUE(completions.wait_for(1)) << c.name;
    }
    std::vector<cmd::Done> held = completions.take_held();
    if (c.call) {
      for (auto& done : held) done("ok");
    }
    held.clear();
    ASSERT_TRUE(cmd::testing::wait_runners(kDeadline)) << c.name;
    EXPECT_EQ(cmd::testing::dropped_uncalled(), before + c.counted) << c.name;
  }
  cmd::testing::set_runner_completions(1);
}

// A continuation called twice is a misuse the device's library would not
// survive: counted, said, and recorded once.
TEST_F(CommandsTest, Done_CalledTwiceIsCountedAsMisuseAndRecordedOnce) {
  Completions completions;
  const std::size_t before = cmd::testing::misuse();
  cmd::run_reboot_command("twice", completions.callback(false));
  ASSERT_TRUE(completions.wait_for(1));
  std::vector<cmd::Done> held = completions.take_held();
  ASSERT_EQ(held.size(), 1u);
  held[0]("first");
  held[0]("second");
  held.clear();
  ASSERT_TRUE(cmd::testing::wait_runners(kDeadline));
  EXPECT_EQ(cmd::testing::misuse(), before + 1);
  int dones = 0;
  for (const auto& call : cmd::testing::calls()) {
    dones += call.fn == "done" ? 1 : 0;
  }
  EXPECT_EQ(dones, 1);
}
