// The plug-in object the host drives, and the entry points it looks up.
#pragma once

#include <jansson.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "monotonic_condition.h"
#include "tasks_thread.h"
#include "zel/basic_string_view.h"
#include "zel/commands.h"
#include "zel_cloud_api.h"
#include "zel_handler_api.h"

#define ZCH_EXPORT __attribute__((visibility("default")))

class HandlerAPI_impl final : public ZelHandlerAPI {
 public:
  HandlerAPI_impl() = default;
  // The tasks thread first; then the process-wide ledger and request table
  // give back their memory, though they themselves are never destroyed.
  ~HandlerAPI_impl() override;
  HandlerAPI_impl(const HandlerAPI_impl&) = delete;
  HandlerAPI_impl& operator=(const HandlerAPI_impl&) = delete;

  bool init(ZelCloudAPI* api, std::vector<std::string>& cmds) override;
  void subscribe_for_cmds(std::vector<std::string>& out) override;
  void uninit() override;
  void handle(const Message* msg) override;
  bool handle_cmd(json_t* cmd) override;

  // Task intake: makes a handler for a task command and admits it once the
  // task side has started.
  void run_task_command(const std::string& key, const char* command_id, json_t* params);

  std::string name;
  const char* route[3] = {nullptr, nullptr, nullptr};
  const char* direct_event[2] = {nullptr, nullptr};
  const char* task_event[2] = {nullptr, nullptr};
  std::vector<std::string> direct_commands;
  std::vector<std::string> task_commands;
  TasksThread tasks_thread;

 private:
  enum class TaskSide { kNotStarted, kStarted, kFailed };

  void start_task_side();
  void keep_loaded_while_callbacks_are_out();
  void set_task_side(TaskSide side);

  // Task commands can arrive as soon as the first registration returns,
  // before the task side runs: they wait here for it.
  std::mutex start_mutex_;
  MonotonicCondition start_cv_;
  TaskSide task_side_ = TaskSide::kNotStarted;
  // How long an early task command waits for init to start the task side.
  static constexpr std::chrono::milliseconds kStartWait{30000};
  // The agent the names and descriptors above were made for.
  ZelCloudAPI* described_for_ = nullptr;
  bool pinned_ = false;
};

extern "C" ZCH_EXPORT ZelHandlerAPI* get_handler_api();
extern ZCH_EXPORT HandlerAPI_impl g_handler_api;
extern ZCH_EXPORT ZelCloudAPI* g_zelcloud_api;

// The command of a command object: "command" and "command_id" must be strings;
// "command_params" may be absent (null).
struct CommandFields {
  const char* command = nullptr;
  const char* command_id = nullptr;
  json_t* command_params = nullptr;
};
bool extract_command(json_t* object, CommandFields& out);

void on_command_event(json_t* event);
void do_handle_command(const char* command, const char* command_id, json_t* params);
void on_complete(zel::basic_string_view<char> command_id, zel::basic_string_view<char> status,
                 std::function<void(std::string)> done);
void zelnc_callback(zel::zelnc::Response* response, void* user);
