// The plug-in object the host drives, and the entry points it looks up.
//
// The plug-in's locks, in the only order in which one is taken under another:
//   TasksThread::tasks_mutex (every task step and admission runs under it)
//   -> TasksThread::ticker_mutex_ (the deadline ticker)
//   -> PendingRequests' mutex (requests out; an agent callback's last act
//      unlocks it, see process_state.h)
//   -> RunningCommands' mutex (running ids: a leaf).
// The ledger's mutex comes under tasks_mutex only (a task's completion
// step) and takes none of these. start_mutex_ below and the marked threads'
// mutex (process_state.cpp) are taken alone. The platform's own locks (the
// settings store, the log, the agent, the commands library) come after any
// of these, never before.
#pragma once

#include <jansson.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // task side has started; until then it is held, never waited for.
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
  // Recovers the stored tasks; the names of the records kept for the next start.
  std::vector<std::string> recover_tasks();
  // Claims the handler's command id and hands it to the tasks thread.
  void admit_task(std::shared_ptr<TaskHandler> handler);

  // Task commands can arrive as soon as the first registration returns,
  // even on init's own thread inside it, before the task side runs: they
  // are held until it runs, after the stored tasks are admitted.
  std::mutex start_mutex_;
  TaskSide task_side_ = TaskSide::kNotStarted;
  std::vector<std::shared_ptr<TaskHandler>> held_;
  // Records this start could not read: no new task of their names is
  // admitted over them until the next start.
  std::vector<std::string> kept_records_;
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
  // The id's length in the JSON text: past a NUL in it, unlike its C text.
  std::size_t command_id_size = 0;
  std::size_t command_size = 0;
  json_t* command_params = nullptr;
};
bool extract_command(json_t* object, CommandFields& out);

void on_command_event(json_t* event);
void do_handle_command(const char* command, const char* command_id, json_t* params);
// The claim, when held, keeps the command's id running until the report's end.
void on_complete(zel::basic_string_view<char> command_id, zel::basic_string_view<char> status,
                 std::function<void(std::string)> done,
                 zch::RunningClaim claim = zch::RunningClaim());
void zelnc_callback(zel::zelnc::Response* response, void* user);
