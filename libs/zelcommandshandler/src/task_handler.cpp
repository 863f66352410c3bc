#include "task_handler.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "command_utils.h"
#include "json_util.h"
#include "log.h"
#include "zel/commands.h"
#include "zel/eventfd.h"
#include "zel/time.h"

namespace {

constexpr std::int32_t kMaxDelay = 64;
// Starts in a row that may resume a step which killed the process each time.
constexpr int kMaxInterruptedStarts = 3;

// Two to the power attempts, in double precision so that it saturates
// instead of wrapping for large counts.
std::int32_t backoff_seconds(std::int32_t attempts) {
  const double power = std::pow(2.0, static_cast<double>(attempts));
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  return power >= kLimit ? std::numeric_limits<std::int32_t>::max()
                         : static_cast<std::int32_t>(power);
}

}  // namespace

TaskHandler::TaskHandler(ZelCloudAPI* api_in, std::string name, const char* command_id,
                         json_t* params)
    : TaskHandler(api_in, std::make_shared<Task>(std::move(name), command_id, params)) {}

TaskHandler::TaskHandler(ZelCloudAPI* api_in, std::shared_ptr<Task> task_in)
    : task(std::move(task_in)), api(api_in), link_(std::make_shared<ReplyLink>()) {
  link_->handler = this;
  build_states();
}

TaskHandler::~TaskHandler() { detach_replies(); }

void TaskHandler::build_states() {
  const std::pair<Task::State, StateHandler> rows[] = {
      {Task::kReportRunning, {[this] { return report("status", "running"); }, -1, Task::kConfig}},
      {Task::kConfig, {[this] { return config(); }, 2, Task::kRun}},
      {Task::kRun, {[this] { return run(); }, 2, Task::kCompleteCommand}},
      {Task::kCompleteCommand, {[this] { return complete_command(); }, 2, Task::kReportSummary}},
      {Task::kReportSummary,
       {[this] { return report("summary", nullptr); }, -1, Task::kReportIdle}},
      {Task::kReportIdle, {[this] { return report("status", "idle"); }, -1, Task::kFinish}},
      {Task::kFinish, {[this] { return finish(); }, -1, Task::kFinish}},
  };
  for (const auto& row : rows) {
    states.insert(row);
  }
}

void TaskHandler::next() {
  auto row = states.find(static_cast<Task::State>(task->state));
  if (row == states.end()) {
    LOG(0, "Unknown_state {:d}", task->state);
    return;
  }
  if (step_result.load() == 0) {
    advance(row->second);
  } else {
    do_work(row->second);
  }
}

void TaskHandler::do_work(StateHandler& row) {
  if (attempts < std::numeric_limits<std::int32_t>::max()) {
    ++attempts;
  }
  if (row.max_attempts != -1 && attempts > row.max_attempts) {
    advance(row);
    return;
  }
  if (gives_up_interrupted_step()) {
    return;
  }
  if (row.fn()) {
    return;
  }
  LOG(3, "fn failed in state {:d}", task->state);
  step_result.store(-1);
  std::int32_t delay = backoff_seconds(attempts);
  LOG(3, "Should retry in {:d}s", delay);
  if (delay >= kMaxDelay) {
    delay = kMaxDelay;
  }
  LOG(3, "Should retry in {:d}s", delay);
  zel::time::timer_start(timer_fd, delay, 0, false);
}

void TaskHandler::advance(StateHandler& row) {
  LOG(3, "Advancing task ({}) to state {:d}", task->name, static_cast<int>(row.next_state));
  // Cleared before the new state is stored: a kill in between can only
  // under-count.
  if (task->state == task->interrupted_state && row.next_state != task->state) {
    task->clear_interruptions();
  }
  task->state = row.next_state;
  task->setter_update();
  step_result.store(-1);
  attempts = 0;
  zel::eventfd_notify(event_fd);
}

// A restored task resumes the step it was stopped in. Each such resumption is
// counted before the step is called; at the third the step is given up as if
// it had finished with "error_system", so that a step which kills the host
// cannot do so for ever.
bool TaskHandler::gives_up_interrupted_step() {
  if (interruption_counted_ || task->state != task->interrupted_state) {
    return false;
  }
  interruption_counted_ = true;
  if (!task->count_interruption() || task->interrupted < kMaxInterruptedStarts) {
    return false;
  }
  LOG(0, "Giving up task {:s} in state {:d}: interrupted {:d} times in a row", task->name,
      task->state, task->interrupted);
  // Other members the setter returned stay; a status that is no object cannot hold one.
  if (!json_is_object(task->detailed_status.get())) {
    task->detailed_status.reset(json_object());
  }
  json_object_set_new(task->detailed_status.get(), "status", json_string("error_system"));
  step_result.store(0);
  zel::eventfd_notify(event_fd);
  return true;
}

bool TaskHandler::finish() {
  finished = true;
  zel::eventfd_notify(event_fd);
  // Nothing is awaited any more; the tasks thread closes the descriptors next.
  detach_replies();
  return true;
}

bool TaskHandler::config() {
  LOG(3, "Configuring setter {:s}", task->name);
  if (task->name == "reset_wifi") {
    task->detailed_status = zel::commands::config_reset_password(task->params.get());
  } else {
    task->detailed_status = zel::commands::config_enable_wifi(task->params.get());
  }
  LOG(3, "The detailed status of {} config is {}", task->name,
      zch::json_text_or(task->detailed_status.get(), "null"));
  step_result.store(0);
  zel::eventfd_notify(event_fd);
  return true;
}

bool TaskHandler::run() {
  LOG(3, "Running {:s}", task->name);
  std::string status = "error_system";
  if (!task->detailed_status) {
    task->detailed_status.reset(json_object());
  } else {
    json_t* member = json_object_get(task->detailed_status.get(), "status");
    if (json_is_string(member)) {
      status = json_string_value(member);
    }
    if (status == "ok" && zel::commands::run_task(task->name) != 0) {
      status = "error_system";
    }
  }
  // status is a copy, so replacing the member cannot pull the text away.
  json_object_set_new(task->detailed_status.get(), "status", json_string(status.c_str()));
  step_result.store(0);
  zel::eventfd_notify(event_fd);
  return true;
}

bool TaskHandler::report(const char* type, const char* value) {
  zch::JsonPtr member;
  if (std::strcmp(type, "status") == 0) {
    member.reset(json_string(value));
  } else if (task->detailed_status) {
    member.reset(json_incref(task->detailed_status.get()));
  }
  LOG(3, "Reporting {:s} for command {:s}", type, task->name);

  const std::string method = fmt::format("report_{}", type);
  std::unique_ptr<zel::CloudRequest> request = api != nullptr ? api->create_request() : nullptr;
  if (!request) {
    member.reset();
    LOG(0, "Error creating request to {:s}/{:s}", kTasksMgmtService, type);
    return false;
  }
  std::unique_ptr<ReplyToken> token = reply_token();
  const int sent = request->set_service(kTasksMgmtService)
                       .set_method(method)
                       .prepare()
                       .add_json(type, member.release())
                       .add_string("task_name", task->name.c_str())
                       .send(task_handler_zelnc_cb, token.get());
  if (sent == 0) {
    token.release();  // NOLINT(bugprone-unused-return-value): the answer frees it
    request.reset();
    return true;
  }
  // Not started: no answer will come, and token frees itself.
  LOG(0, "Error querying cloud {:s}/{:s} with response {:d}", kTasksMgmtService, type, sent);
  request.reset();
  return false;
}

bool TaskHandler::complete_command() {
  LOG(3, "Completing command {:s}", task->name);
  std::unique_ptr<ReplyToken> token = reply_token();
  if (set_command_done(api, task->command_id, "done", task_handler_zelnc_cb, token.get())) {
    return false;
  }
  token.release();  // NOLINT(bugprone-unused-return-value): the answer frees it
  return true;
}

std::unique_ptr<ReplyToken> TaskHandler::reply_token() {
  return std::make_unique<ReplyToken>(link_);
}

void TaskHandler::detach_replies() {
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->handler = nullptr;
}

void task_handler_zelnc_cb(zel::zelnc::Response* response, void* user) {
  // The callback owns both; they go whatever happens below.
  std::unique_ptr<zel::zelnc::Response> owned(response);
  std::unique_ptr<ReplyToken> token(static_cast<ReplyToken*>(user));
  if (!owned) {
    return;
  }
  LOG(3, "connect/commands->complete response : {}", *owned);
  if (!token || !*token) {
    return;
  }
  ReplyLink& link = **token;
  std::lock_guard<std::mutex> lock(link.mutex);
  if (link.handler == nullptr) {
    return;  // the handler is gone: the answer is only disposed of
  }
  link.handler->step_result.store(static_cast<std::int32_t>(owned->status));
  zel::eventfd_notify(link.handler->event_fd);
}
