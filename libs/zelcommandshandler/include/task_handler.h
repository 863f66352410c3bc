// The state machine that drives one task through its seven states, one step
// per wake-up of the tasks thread.
#pragma once

#include <jansson.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "task.h"
#include "zel_cloud_api.h"

inline constexpr const char kTasksMgmtService[] = "connect/tasks_mgmt";

// What a request's answer needs to find its handler: cleared when the handler
// stops wanting answers, so a late answer never reaches freed memory.
struct ReplyLink {
  std::mutex mutex;
  class TaskHandler* handler = nullptr;
};
// The user data of one request: the answer callback owns and frees it.
using ReplyToken = std::shared_ptr<ReplyLink>;

class TaskHandler {
 public:
  struct StateHandler {
    std::function<bool()> fn;
    std::int32_t max_attempts;  // calls of fn allowed in the state; -1: no limit
    Task::State next_state;
  };

  TaskHandler(ZelCloudAPI* api, std::string name, const char* command_id, json_t* params);
  TaskHandler(ZelCloudAPI* api, std::shared_ptr<Task> task);
  ~TaskHandler();
  TaskHandler(const TaskHandler&) = delete;
  TaskHandler& operator=(const TaskHandler&) = delete;

  void next();
  void do_work(StateHandler& row);
  void advance(StateHandler& row);
  bool finish();

  bool config();
  bool run();
  bool report(const char* type, const char* value);
  bool complete_command();

  std::shared_ptr<Task> task;
  ZelCloudAPI* api;
  // Written by answers on agent threads before they notify event_fd.
  std::atomic<std::int32_t> step_result{-1};
  std::int32_t attempts = 0;
  int event_fd = -1;
  int timer_fd = -1;
  bool finished = false;
  std::map<Task::State, StateHandler> states;

 private:
  void build_states();
  bool gives_up_interrupted_step();
  // User data for one request; once the request is started, its answer frees it.
  std::unique_ptr<ReplyToken> reply_token();
  void detach_replies();

  std::shared_ptr<ReplyLink> link_;
  bool interruption_counted_ = false;
};

void task_handler_zelnc_cb(zel::zelnc::Response* response, void* user);
