// Guards a host that unloads the plug-in with dlclose: with a callback of
// the commands library or of the agent still out, the library stays mapped
// and the late call runs; with nothing out, it unloads and loads again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/standin.h"
#include "zel_handler_api.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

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
  }
  void TearDown() override {
    zel::commands::testing::wait_runners(5s);
    zel::log::testing::set_sink({});
  }

  ZelHandlerAPI* load() {
    handle_ = dlopen(ZCH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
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
    void* still = dlopen(ZCH_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
      dlclose(still);
    }
    return still != nullptr;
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
  ASSERT_TRUE(api->init(&agent, cmds));
  reboot("u-2");
  // The runner holds the completion callback once the event is delivered,
  // and is held until the library has been unloaded.
  ASSERT_TRUE(eventually([] { return zel::commands::testing::runners_held() == 1; }));
  EXPECT_TRUE(unload_and_check_mapped(api)) << "unmapped while a runner holds its callback";
  EXPECT_EQ(pinned_lines(), 1);
  EXPECT_EQ(zel::commands::testing::runners_held(), 1u) << "the runner ended before the unload";
  EXPECT_EQ(dones(), 0);
  zel::commands::testing::hold_runners(false);
  ASSERT_TRUE(zel::commands::testing::wait_runners(5s));
  ASSERT_TRUE(agent.wait_idle(5s));
  EXPECT_EQ(dones(), 1) << "the late completion ran in the kept library";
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

}  // namespace
