// Guards a host that unloads the plug-in with dlclose: with a callback of
// the commands library or of the agent still out (a request pending, given
// up at its deadline, or sent by a send that threw, and an "expired"
// answer), the library stays mapped and the late call runs; with nothing
// out, it unloads and loads again, and an old answer that reaches the new
// load is never taken for one of its requests. A process that exits with a
// request out tears the plug-in down without touching freed memory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/standin.h"
#include "open_fds.h"
#include "zel/set_mgmt.h"
#include "zel_handler_api.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

// A host that holds the agent's thread right after a mutex of the plug-in is
// unlocked on it: the unlock is interposed here. Only an unsanitized,
// optimised build can be checked (the sanitizers own the call, and an
// unoptimised build makes no tail calls).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define ZCH_HOLD_UNLOCKS 1
#endif
#else
#define ZCH_HOLD_UNLOCKS 1
#endif
#endif

namespace unlock_hold {

// The plug-in's mapping, and the unlocks of its mutexes on other threads
// than the host's: counted, and the one numbered hold_at held after it.
std::atomic<bool> armed{false};
std::uintptr_t plugin_begin = 0;
std::uintptr_t plugin_end = 0;
// The agent's answering thread, once its first answer went out: the runner
// threads unlock the plug-in's mutexes too, as they let go of a callback,
// at moments of their own.
std::atomic<bool> have_agent_thread{false};
pthread_t agent_thread;
std::atomic<int> counted{0};
std::atomic<int> hold_at{-1};
std::mutex mutex;
std::condition_variable changed;
bool holding = false;
bool released = false;

void hold_if_chosen(const void* unlocked) {
  const auto at = reinterpret_cast<std::uintptr_t>(unlocked);
  if (!armed.load() || at < plugin_begin || at >= plugin_end || !have_agent_thread.load() ||
      pthread_equal(pthread_self(), agent_thread) == 0) {
    return;
  }
  if (counted.fetch_add(1) != hold_at.load()) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  holding = true;
  changed.notify_all();
  changed.wait_for(lock, std::chrono::seconds(10), [] { return released; });
}

}  // namespace unlock_hold

#ifdef ZCH_HOLD_UNLOCKS
extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) {
  using Real = int (*)(pthread_mutex_t*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
  const int result = real(m);
  unlock_hold::hold_if_chosen(m);
  return result;
}
#endif

namespace {

using namespace std::chrono_literals;

constexpr const char kPinnedLine[] = "Keeping the plug-in loaded: ";

class UnloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel::log::set_threshold(1);
    zel::log::testing::set_sink([this](int, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (level <= 1) {
        lines_.push_back(text);
      }
    });
    zel::commands::testing::reset();
    zel::setMgmt::testing::reset();
    // A copy an earlier case kept loaded keeps its state: each case loads its own.
    ASSERT_TRUE(copy_plugin());
  }
  void TearDown() override {
    for (const auto& copy : copies_) {
      unlink(copy.c_str());
    }
    zel::commands::testing::wait_runners(5s);
    zel::log::testing::set_sink({});
  }

  // A fresh copy of the library file, loaded from then on: a copy pinned
  // by an earlier case stays loaded and must not be the one loaded again.
  bool copy_plugin() {
    static int copies = 0;
    path_ = ::testing::TempDir() + "zch_unload_copy_" + std::to_string(getpid()) + "_" +
            std::to_string(++copies) + ".so";
    const std::string command = std::string("cp '") + ZCH_PLUGIN_PATH + "' '" + path_ + "'";
    copies_.push_back(path_);
    return std::system(command.c_str()) == 0;
  }

  ZelHandlerAPI* load() {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ == nullptr) {
      return nullptr;
    }
    using Get = ZelHandlerAPI* (*)();
    auto get = reinterpret_cast<Get>(dlsym(handle_, "get_handler_api"));
    return get != nullptr ? get() : nullptr;
  }
  // What a host does to let go of the plug-in, then whether it is still mapped.
  // Deliveries end first (a delivery in progress still holds a callback of
  // its own), then uninit.
  bool unload_and_check_mapped(ZelHandlerAPI* api) {
    agent.clear_registrations();
    api->uninit();
    dlclose(handle_);
    handle_ = nullptr;
    void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
      dlclose(still);
    }
    return still != nullptr;
  }
  void deliver(const char* command, const char* id) {
    const std::string text = std::string(R"({"app_fields": {"event_params": {"command": ")") +
                             command + R"(", "command_id": ")" + id + R"("}}})";
    json_t* event = json_loads(text.c_str(), 0, nullptr);
    ASSERT_TRUE(agent.deliver(event));
    json_decref(event);
  }
  void reboot(const char* id) {
    const std::string text =
        std::string(R"({"app_fields": {"event_params": {"command": "reboot", "command_id": ")") +
        id + R"("}}})";
    json_t* event = json_loads(text.c_str(), 0, nullptr);
    ASSERT_TRUE(agent.deliver(event));
    json_decref(event);
  }
  std::string lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) {
      all += line;
    }
    return all;
  }
  int pinned_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) {
      n += line.find(kPinnedLine) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  static int dones() {
    int n = 0;
    for (const auto& call : zel::commands::testing::calls()) {
      n += call.fn == "done" ? 1 : 0;
    }
    return n;
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
  void* handle_ = nullptr;
  std::string path_ = ZCH_PLUGIN_PATH;
  std::vector<std::string> copies_;
  std::vector<std::string> cmds;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(UnloadTest, Unload_WithNothingOutUnloadsAndLoadsAgain) {
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("u-1");
  // The event is delivered on the agent's thread: the runner starts later.
  ASSERT_TRUE(eventually([] { return dones() == 1; }));
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  EXPECT_FALSE(unload_and_check_mapped(api)) << "a library with nothing out must unload";
  EXPECT_EQ(pinned_lines(), 0) << lines();
  // A host may replace the file and load it again.
  api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  EXPECT_FALSE(unload_and_check_mapped(api));
}

// The runner ends the command after the unload: its callback lands in the
// plug-in's code, which must still be there.
TEST_F(UnloadTest, Unload_WithARunnerOutKeepsTheLibraryForItsCallback) {
  zel::commands::testing::hold_runners(true);
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  const int fds_before = zel_test::open_fd_count();
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("u-2");
  // The runner holds the completion callback once the event is delivered,
  // and is held until the library has been unloaded.
  ASSERT_TRUE(eventually([] { return zel::commands::testing::runners_held() == 1; }));
  EXPECT_TRUE(unload_and_check_mapped(api)) << "unmapped while a runner holds its callback";
  EXPECT_EQ(pinned_lines(), 1);
  EXPECT_EQ(zel::commands::testing::runners_held(), 1u) << "the runner ended before the unload";
  EXPECT_EQ(zel_test::open_fd_count(), fds_before) << "the kept copy still holds descriptors";
  EXPECT_EQ(dones(), 0);
  zel::commands::testing::hold_runners(false);
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  EXPECT_EQ(dones(), 1) << "the late completion ran in the kept library";
}

// A runner thread that has dropped its callback still runs the plug-in's
// code for a moment (the rest of the callback's destructor, its free, the
// return) after the count falls to zero. The host that unloads then must
// not unmap the library under that thread: it stays until the thread ends,
// and the next dlclose after that unloads it.
TEST_F(UnloadTest, Unload_WhileARunnerThatDroppedItsCallbackStillRuns_KeepsTheLibraryUntilItEnds) {
  for (const int completions : {1, 0}) {
    SCOPED_TRACE(completions == 1 ? "the runner ended its command" : "the runner never ended it");
    ASSERT_TRUE(copy_plugin());
    zel::commands::testing::set_runner_completions(completions);
    zel::commands::testing::hold_runner_exits(true);
    ZelHandlerAPI* api = load();
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(api->init(&agent, cmds));
    reboot(completions == 1 ? "u-tail-1" : "u-tail-0");
    ASSERT_TRUE(eventually([] { return zel::commands::testing::runner_exits_held() == 1; }));
    ASSERT_TRUE(agent.wait_idle(5s));
    EXPECT_TRUE(unload_and_check_mapped(api)) << "unmapped under a runner thread still running";
    EXPECT_EQ(pinned_lines(), 0) << "no callback was out: " << lines();
    zel::commands::testing::hold_runner_exits(false);
    ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
    // The thread has ended: the next dlclose takes the library away.
    EXPECT_TRUE(eventually([this] {
      void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (still != nullptr) {
        dlclose(still);
      }
      return still == nullptr;
    })) << "still mapped after the runner thread ended";
    zel::commands::testing::reset();
  }
}

// A copy kept loaded for its runner, then the new copy loaded in its place:
// the old one's late completion writes the ledger after the new one read it
// at init. Each writes the same key, and neither may write the other's
// entries away: the id that finished in the old copy is still answered from
// the ledger, and not run again.
TEST_F(UnloadTest, Reload_ALateCompletionOfTheKeptCopyStaysInTheLedger) {
  ASSERT_TRUE(copy_plugin());
  zel::commands::testing::hold_runners(true);
  ZelHandlerAPI* old_api = load();
  ASSERT_NE(old_api, nullptr);
  ASSERT_TRUE(old_api->init(&agent, cmds));
  reboot("ledger-old");
  ASSERT_TRUE(eventually([] { return zel::commands::testing::runners_held() == 1; }));
  ASSERT_TRUE(unload_and_check_mapped(old_api));
  ASSERT_TRUE(copy_plugin());
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  zel::commands::testing::hold_runners(false);
  ASSERT_TRUE(eventually([] { return dones() == 1; }));
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  reboot("ledger-new");
  ASSERT_TRUE(eventually([] { return dones() == 2; }));
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  std::string stored;
  ASSERT_EQ(zel::setMgmt::getKey("/commands/finished", stored), 0);
  EXPECT_EQ(stored, R"([["ledger-old","done"],["ledger-new","done"]])");
  reboot("ledger-old");
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  int runs = 0;
  for (const auto& call : zel::commands::testing::calls()) {
    runs += call.fn == "run_reboot_command" && call.command_id == "ledger-old" ? 1 : 0;
  }
  EXPECT_EQ(runs, 1) << "the id that finished in the kept copy ran again";
  EXPECT_FALSE(unload_and_check_mapped(api));
}

// The same, with the fresh copy's command (a task, which no held runner
// stops) finished first: the kept copy, let go by uninit, reads the store
// before it writes its late entry, and the fresh copy's entry stays.
TEST_F(UnloadTest, Reload_ALateCompletionOfTheKeptCopyKeepsTheFreshCopysEntries) {
  ASSERT_TRUE(copy_plugin());
  zel::commands::testing::hold_runners(true);
  ZelHandlerAPI* old_api = load();
  ASSERT_NE(old_api, nullptr);
  ASSERT_TRUE(old_api->init(&agent, cmds));
  reboot("kept-old");
  ASSERT_TRUE(eventually([] { return zel::commands::testing::runners_held() == 1; }));
  ASSERT_TRUE(unload_and_check_mapped(old_api));
  ASSERT_TRUE(copy_plugin());
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  deliver("reset_wifi", "fresh-task");
  std::string stored;
  ASSERT_TRUE(eventually([&stored] {
    return zel::setMgmt::getKey("/commands/finished", stored) == 0 &&
           stored == R"([["fresh-task","done"]])";
  }));
  zel::commands::testing::hold_runners(false);
  ASSERT_TRUE(eventually([] { return dones() == 1; }));
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  ASSERT_EQ(zel::setMgmt::getKey("/commands/finished", stored), 0);
  EXPECT_EQ(stored, R"([["fresh-task","done"],["kept-old","done"]])");
  ASSERT_TRUE(eventually([] { return zel::setMgmt::testing::dump("/tasks").empty(); }));
  EXPECT_FALSE(unload_and_check_mapped(api));
}

// A reboot started by a kept copy, whose runner is still out, and a fresh
// copy loaded beside it on the same boot: the fresh copy neither reports it
// at init nor runs its redelivery; the kept copy's end is the one
// "complete", and from then on the ledger answers.
TEST_F(UnloadTest, Reload_ARebootTheKeptCopyStillRunsIsNeitherReportedNorRunAgain) {
  ASSERT_TRUE(copy_plugin());
  zel::commands::testing::hold_runners(true);
  ZelHandlerAPI* old_api = load();
  ASSERT_NE(old_api, nullptr);
  ASSERT_TRUE(old_api->init(&agent, cmds));
  reboot("kept-rb");
  ASSERT_TRUE(eventually([] { return zel::commands::testing::runners_held() == 1; }));
  ASSERT_TRUE(unload_and_check_mapped(old_api));
  ASSERT_TRUE(copy_plugin());
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("kept-rb");
  ASSERT_TRUE(agent.wait_idle(5s));
  EXPECT_TRUE(agent.requests().empty()) << "reported or run while the kept copy runs it";
  zel::commands::testing::hold_runners(false);
  ASSERT_TRUE(eventually([] { return dones() == 1; }));
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  reboot("kept-rb");
  ASSERT_TRUE(agent.wait_idle(5s));
  int runs = 0;
  for (const auto& call : zel::commands::testing::calls()) {
    runs += call.fn == "run_reboot_command" ? 1 : 0;
  }
  EXPECT_EQ(runs, 1);
  int completes = 0;
  for (const auto& request : agent.requests()) {
    completes += request.method == "complete" ? 1 : 0;
  }
  EXPECT_EQ(completes, 2) << "the kept copy's, then the ledger's answer";
  EXPECT_NE(lines().find("Command reboot kept-rb is already running"), std::string::npos);
  EXPECT_FALSE(unload_and_check_mapped(api));
}

// The agent answers the completion after the unload.
TEST_F(UnloadTest, Unload_WithARequestOutKeepsTheLibraryForItsAnswer) {
  agent.set_manual(true);
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("u-3");
  ASSERT_TRUE(eventually([&] { return agent.held() == 1; }));
  EXPECT_TRUE(unload_and_check_mapped(api)) << "unmapped while the agent holds its callback";
  EXPECT_EQ(pinned_lines(), 1);
  ASSERT_TRUE(agent.answer_next());
  agent.set_manual(false);
  ASSERT_TRUE(agent.wait_idle(5s));
  EXPECT_EQ(dones(), 1);
}

// Callbacks the agent holds that no table entry stands for: each must keep
// the library loaded until the agent has called it.
TEST_F(UnloadTest, Unload_WithACallbackOutThatNoEntryStandsFor_KeepsTheLibrary) {
  const struct {
    const char* name;
    std::function<void(ZelHandlerAPI*, zel::sim::Agent&)> leave_out;
  } cases[] = {
      {"an expired answer",
       [](ZelHandlerAPI* api, zel::sim::Agent&) {
         json_t* cmd = json_loads(R"({"command": "reboot", "command_id": "x-1"})", 0, nullptr);
         EXPECT_FALSE(api->handle_cmd(cmd));
         json_decref(cmd);
       }},
      {"a completion past its deadline",
       [this](ZelHandlerAPI*, zel::sim::Agent&) {
         reboot("late-1");
         ASSERT_TRUE(eventually([] { return dones() == 1; })) << "the deadline never passed";
       }},
      {"a send that threw after queueing",
       [this](ZelHandlerAPI*, zel::sim::Agent& cloud) {
         cloud.testing_inject(
             {zel::sim::testing::FaultAt::kSend, zel::sim::testing::FaultMode::kThrowsAfter, 0});
         reboot("threw-1");
         ASSERT_TRUE(eventually([&] { return cloud.testing_fault_struck(); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case pins its own copy: a pinned library stays for good.
    ASSERT_TRUE(copy_plugin());
    zel::time::set_scale(1e-4);
    agent.set_manual(true);
    ZelHandlerAPI* api = load();
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(api->init(&agent, cmds));
    c.leave_out(api, agent);
    ASSERT_TRUE(eventually([&] { return agent.held() == 1; }));
    const bool mapped = unload_and_check_mapped(api);
    EXPECT_TRUE(mapped) << "unmapped while the agent holds a callback into it";
    if (mapped) {
      ASSERT_TRUE(agent.answer_next(0, "late"));
    } else {
      agent.drop_pending();
    }
    agent.set_manual(false);
    ASSERT_TRUE(agent.wait_idle(5s));
    agent.testing_clear_fault();
    zel::time::set_scale(1.0);
    const auto counts = agent.response_counts();
    EXPECT_EQ(counts.destroyed, counts.made) << "an answer was never disposed of";
  }
}

// Two expiries out, the first answered twice: the second answer must not be
// taken for the other's, which is still out and keeps the library loaded.
TEST_F(UnloadTest, Unload_AnExpiryAnsweredTwiceLeavesTheOtherCounted) {
  ASSERT_TRUE(copy_plugin());
  agent.set_manual(true);
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->init(&agent, cmds));
  agent.testing_inject(
      {zel::sim::testing::FaultAt::kDelivery, zel::sim::testing::FaultMode::kAnswersTwice, 0});
  for (const char* text : {R"({"command": "reboot", "command_id": "x-1"})",
                           R"({"command": "reboot", "command_id": "x-2"})"}) {
    json_t* cmd = json_loads(text, 0, nullptr);
    EXPECT_FALSE(api->handle_cmd(cmd));
    json_decref(cmd);
  }
  ASSERT_TRUE(eventually([&] { return agent.held() == 2; }));
  ASSERT_TRUE(agent.answer_next());
  ASSERT_TRUE(eventually([&] { return agent.response_counts().released == 2; }));
  const bool mapped = unload_and_check_mapped(api);
  EXPECT_TRUE(mapped) << "unmapped while the agent holds x-2's callback";
  if (mapped) {
    ASSERT_TRUE(agent.answer_next());
  } else {
    agent.drop_pending();
  }
  agent.set_manual(false);
  ASSERT_TRUE(agent.wait_idle(5s));
  agent.testing_clear_fault();
}

// The agent answers a completion twice, the second time after the library
// was unloaded and loaded again at the same place. The second answer must
// not be taken for the new load's own first completion.
TEST_F(UnloadTest, Reload_AnOldAnswerIsNeverTakenForARequestOfTheNewLoad) {
  ASSERT_TRUE(copy_plugin());
  ZelHandlerAPI* api = load();
  ASSERT_NE(api, nullptr);
  const void* first_place = reinterpret_cast<const void*>(dlsym(handle_, "get_handler_api"));
  agent.testing_inject(
      {zel::sim::testing::FaultAt::kDelivery, zel::sim::testing::FaultMode::kAnswersAgainLater, 0});
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("old-1");
  ASSERT_TRUE(eventually([] { return dones() == 1; }));
  // The runner lets go of its callback after done returns.
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  ASSERT_EQ(agent.testing_kept(), 1u);
  // Answered once: nothing is out, so the library goes.
  ASSERT_FALSE(unload_and_check_mapped(api));

  api = load();
  ASSERT_NE(api, nullptr);
  const bool same_place =
      reinterpret_cast<const void*>(dlsym(handle_, "get_handler_api")) == first_place;
  agent.set_manual(true);
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("new-1");
  ASSERT_TRUE(eventually([&] { return agent.held() == 1; }));
  // Wherever the library loaded, the two loads' numbers differ.
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].user, requests[1].user) << "both loads numbered their request alike";
  if (!same_place) {
    agent.drop_pending();
    agent.clear_registrations();
    api->uninit();
    GTEST_SKIP() << "the library loaded at another place: the old answer would land in nothing";
  }
  agent.testing_deliver_kept();
  // Handed back once the plug-in is done with it.
  ASSERT_TRUE(eventually([&] { return agent.response_counts().released == 2; }));
  EXPECT_EQ(dones(), 1) << "the old answer was taken for the new load's request";
  ASSERT_TRUE(agent.answer_next());
  agent.set_manual(false);
  ASSERT_TRUE(agent.wait_idle(5s));
  EXPECT_EQ(dones(), 2);
  agent.clear_registrations();
  api->uninit();
}

// The agent's thread held right after the plug-in's last unlock of its
// callback (the one that counts it back), while the host runs uninit and
// dlclose: with nothing out the library goes, and the thread must then
// return into the agent, not into unmapped code of the plug-in. Which unlock
// is the last is counted on two answers first. In a child process: a fault
// is a signal there.
TEST(CallbackReturnTest, Unload_WhileTheAgentReturnsFromItsLastCall_NeverRunsThePlugin) {
#ifndef ZCH_HOLD_UNLOCKS
  GTEST_SKIP() << "an optimised build without sanitizers only";
#else
  const std::string path =
      ::testing::TempDir() + "zch_unload_return_" + std::to_string(getpid()) + ".so";
  ASSERT_EQ(std::system((std::string("cp '") + ZCH_PLUGIN_PATH + "' '" + path + "'").c_str()), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    zel::log::testing::set_sink({});
    zel::log::set_threshold(-1);
    auto* cloud = new zel::sim::Agent("dev", "ra", "rb", "rc");
    cloud->set_manual(true);
    cloud->set_on_answer([](const zel::sim::AnswerRecord&) {
      if (!unlock_hold::have_agent_thread.load()) {
        unlock_hold::agent_thread = pthread_self();
        unlock_hold::have_agent_thread.store(true);
      }
    });
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = handle != nullptr
                   ? reinterpret_cast<ZelHandlerAPI* (*)()>(dlsym(handle, "get_handler_api"))
                   : nullptr;
    std::vector<std::string> none;
    if (get == nullptr || !get()->init(cloud, none)) {
      _exit(3);
    }
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* wanted) {
          if (info->dlpi_name == nullptr ||
              std::string(info->dlpi_name) != *static_cast<std::string*>(wanted)) {
            return 0;
          }
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) {
              continue;
            }
            const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t end = begin + segment.p_memsz;
            if (unlock_hold::plugin_begin == 0 || begin < unlock_hold::plugin_begin) {
              unlock_hold::plugin_begin = begin;
            }
            unlock_hold::plugin_end = std::max(unlock_hold::plugin_end, end);
          }
          return 1;
        },
        const_cast<std::string*>(&path));
    if (unlock_hold::plugin_end == 0) {
      _exit(4);
    }
    const auto until = [](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    // One answered completion: how many of the plug-in's unlocks its
    // callback makes on the agent's thread.
    auto answered_unlocks = [&](const char* id) {
      const std::string text =
          std::string(R"({"app_fields": {"event_params": {"command": "reboot", "command_id": ")") +
          id + R"("}}})";
      json_t* event = json_loads(text.c_str(), 0, nullptr);
      const bool delivered = cloud->deliver(event);
      json_decref(event);
      if (!delivered || !until([&] { return cloud->held() == 1; })) {
        _exit(5);
      }
      unlock_hold::counted = 0;
      unlock_hold::armed = true;
      cloud->answer_next();
    };
    // The first answer only finds the agent's thread.
    answered_unlocks("r-0");
    if (!cloud->wait_idle(5s) || !zel::commands::testing::wait_runners(5s) ||
        !unlock_hold::have_agent_thread.load()) {
      _exit(6);
    }
    unlock_hold::armed = false;
    answered_unlocks("r-1");
    if (!cloud->wait_idle(5s) || !zel::commands::testing::wait_runners(5s)) {
      _exit(6);
    }
    unlock_hold::armed = false;
    const int first = unlock_hold::counted.load();
    answered_unlocks("r-2");
    if (!cloud->wait_idle(5s) || !zel::commands::testing::wait_runners(5s)) {
      _exit(6);
    }
    unlock_hold::armed = false;
    if (first == 0 || unlock_hold::counted.load() != first) {
      _exit(7);
    }
    unlock_hold::hold_at = first - 1;
    answered_unlocks("r-3");
    {
      std::unique_lock<std::mutex> lock(unlock_hold::mutex);
      if (!unlock_hold::changed.wait_for(lock, 5s, [] { return unlock_hold::holding; })) {
        _exit(8);
      }
    }
    cloud->clear_registrations();
    get()->uninit();
    dlclose(handle);
    // Runner threads that dropped their callback keep it mapped until they end.
    const bool unmapped = until([&] {
      void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (still != nullptr) {
        dlclose(still);
      }
      return still == nullptr;
    });
    {
      std::lock_guard<std::mutex> lock(unlock_hold::mutex);
      unlock_hold::released = true;
    }
    unlock_hold::changed.notify_all();
    if (!unmapped) {
      _exit(9);
    }
    cloud->wait_idle(5s);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unlink(path.c_str());
  ASSERT_FALSE(WIFSIGNALED(status))
      << "the agent's thread ran unmapped code of the plug-in: signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child could not set the scene";
#endif
}

// A process that exits while a task awaits an answer, with or without
// uninit: the plug-in's objects go at exit, and the task handler that goes
// with them must find the process-wide table still there. The sanitizer
// builds see the use after free that the others may survive.
// No fixture: the fork is made while this process has one thread.
TEST(ExitTest, Exit_WithATaskAwaitingAnAnswer_TearsDownCleanly) {
  for (bool with_uninit : {false, true}) {
    SCOPED_TRACE(with_uninit ? "uninit, then exit" : "exit without uninit");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      zel::log::testing::set_sink({});
      zel::log::set_threshold(-1);
      // The host's agent outlives the plug-in, as a real host's does.
      auto* cloud = new zel::sim::Agent("dev", "ra", "rb", "rc");
      cloud->set_manual(true);
      void* handle = dlopen(ZCH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
      auto get = handle != nullptr
                     ? reinterpret_cast<ZelHandlerAPI* (*)()>(dlsym(handle, "get_handler_api"))
                     : nullptr;
      std::vector<std::string> none;
      if (get == nullptr || !get()->init(cloud, none)) {
        _exit(3);
      }
      json_t* event = json_loads(
          R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "e-1"}}})", 0,
          nullptr);
      cloud->deliver(event);
      json_decref(event);
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (cloud->held() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      if (cloud->held() == 0) {
        _exit(4);
      }
      if (with_uninit) {
        get()->uninit();
      }
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
