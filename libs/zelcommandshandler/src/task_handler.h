// The state machine that drives one task through its seven states, one step
// per wake-up of the tasks thread.
#pragma once

#include <jansson.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "running_commands.h"
#include "task.h"
#include "zel_cloud_api.h"

inline constexpr const char kTasksMgmtService[] = "connect/tasks_mgmt";

// How long a request may go unanswered before its attempt counts as failed.
inline constexpr std::int32_t kRequestDeadlineSeconds = 300;

namespace zch {
namespace testing {
// The deadline of every request started from now on; 0 or less: the default.
void set_request_deadline(std::int32_t seconds) noexcept;
}  // namespace testing
std::int32_t request_deadline() noexcept;
}  // namespace zch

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

  // One step, for a wake-up of event_fd.
  void next();
  // One step, for an expiry of timer_fd: a back-off that ended, or the
  // deadline of the request awaited.
  void next_after_timer();
  // timer_fd could not be armed: the tasks thread calls arm_again at each
  // tick until it is, or takes the expiry once its time has passed.
  bool arm_failed() const { return arm_failed_; }
  void arm_again();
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
  // Admitted without its first wake-up, which TasksThread::wake_held gives.
  bool wake_held = false;
  // The task's command id runs until its "complete" is started (the ledger
  // answers it from then on), or until the handler goes.
  zch::RunningClaim claim;
  // The row of each state, at the state's own place.
  std::array<StateHandler, Task::kFinish + 1> states;

 private:
  bool work_of(Task::State state);
  // What the handler waits for between two steps.
  enum class Waiting {
    kStep,    // a notification that makes the next step
    kAnswer,  // the answer to awaited_, or its deadline on timer_fd
    kRetry,   // the back-off on timer_fd
  };

  void build_states();
  void step(bool by_timer);
  bool wake_is_due(bool by_timer);
  void back_off();
  void fail_step(const char* what);
  bool gives_up_interrupted_step();
  // The request numbered id has been started: its answer or deadline follows.
  void await(std::uintptr_t id, const char* service, const char* method);

  void arm(std::int32_t seconds);

  Waiting waiting_ = Waiting::kStep;
  bool arm_failed_ = false;
  std::int32_t armed_for_ = 0;
  std::int64_t armed_at_ = 0;  // CLOCK_MONOTONIC milliseconds
  std::uintptr_t awaited_ = 0;
  const char* awaited_service_ = "";
  const char* awaited_method_ = "";
  // The answer to the awaited request came (it may have been null).
  bool answered_ = false;
  // Answers in a row, in this state, that did not accept the request.
  std::int32_t refusals_ = 0;
  bool interruption_counted_ = false;
};

void task_handler_zelnc_cb(zel::zelnc::Response* response, void* user);
