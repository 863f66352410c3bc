// The task state machine: its table of seven states, its steps and retries.
#include "task_handler.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "command_ledger.h"
#include "command_utils.h"
#include "direct_completion.h"
#include "json_util.h"
#include "log.h"
#include "pending_requests.h"
#include "process_state.h"
#include "zel/commands.h"
#include "zel/eventfd.h"
#include "zel/time.h"

namespace {

constexpr std::int32_t kMaxDelay = 64;
// Starts in a row that may resume a step which killed the process each time.
constexpr int kMaxInterruptedStarts = 3;

// Two to the power attempts, saturating instead of wrapping for large counts.
std::int32_t backoff_seconds(std::int32_t attempts) {
  if (attempts < 0) {
    return 0;
  }
  return attempts >= 31 ? std::numeric_limits<std::int32_t>::max() : std::int32_t{1} << attempts;
}

// Forgets a request unless it was started: an exception or a refusal between
// registering it and the end of send leaves no entry behind, so an answer
// that still comes is only disposed of. After an exception the agent may
// hold its callback: it stays counted until it is called.
class Registered {
 public:
  explicit Registered(zch::RequestId id) noexcept : id_(id) {}
  ~Registered() {
    if (id_ != 0) {
      zch::pending_requests().forget(id_);
    }
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  zch::RequestId started() noexcept { return std::exchange(id_, 0); }
  // The agent did not take the request: no callback of it is out.
  void refused() { zch::pending_requests().refused(std::exchange(id_, 0)); }
  zch::RequestId id() const noexcept { return id_; }

 private:
  zch::RequestId id_;
};

const char* report_method(const char* type) {
  return std::strcmp(type, "status") == 0 ? "report_status" : "report_summary";
}

}  // namespace

TaskHandler::TaskHandler(ZelCloudAPI* api_in, std::string name, const char* command_id,
                         json_t* params)
    : TaskHandler(api_in, std::make_shared<Task>(std::move(name), command_id, params)) {}

TaskHandler::TaskHandler(ZelCloudAPI* api_in, std::shared_ptr<Task> task_in)
    : task(std::move(task_in)), api(api_in) {
  build_states();
}

// No answer may reach the handler once it is gone.
TaskHandler::~TaskHandler() { zch::pending_requests().forget_handler(this); }

// The work of each state, behind one callable type for every row: one
// instance of std::function's machinery, not one per state.
bool TaskHandler::work_of(Task::State state) {
  switch (state) {
    case Task::kReportRunning:
      return report("status", "running");
    case Task::kConfig:
      return config();
    case Task::kRun:
      return run();
    case Task::kCompleteCommand:
      return complete_command();
    case Task::kReportSummary:
      return report("summary", nullptr);
    case Task::kReportIdle:
      return report("status", "idle");
    case Task::kFinish:
      break;
  }
  return finish();
}

// One row per state, in the order of the states: the row's place is its
// state: no tree, and no node to allocate per row.
void TaskHandler::build_states() {
  struct Limits {
    std::int32_t max_attempts;
    Task::State next_state;
  };
  static constexpr Limits kLimits[] = {
      /* kReportRunning */ {-1, Task::kConfig},
      /* kConfig */ {2, Task::kRun},
      /* kRun */ {2, Task::kCompleteCommand},
      /* kCompleteCommand */ {2, Task::kReportSummary},
      /* kReportSummary */ {-1, Task::kReportIdle},
      /* kReportIdle */ {-1, Task::kFinish},
      /* kFinish */ {-1, Task::kFinish},
  };
  static_assert(sizeof(kLimits) / sizeof(kLimits[0]) == Task::kFinish + 1, "a row per state");
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto state = static_cast<Task::State>(i);
    states[i] = {[this, state] { return work_of(state); }, kLimits[i].max_attempts,
                 kLimits[i].next_state};
  }
}

void TaskHandler::next() { step(false); }

void TaskHandler::next_after_timer() { step(true); }

// An exception from anything a step calls counts as a failed start of the
// state's work: the back-off follows, never a task that waits for nothing.
void TaskHandler::step(bool by_timer) {
  try {
    if (!wake_is_due(by_timer)) {
      return;
    }
    if (task->state < 0 || static_cast<std::size_t>(task->state) >= states.size()) {
      LOG_AS(next, 0, "Unknown_state {:d}", task->state);
      return;
    }
    StateHandler* const row = &states[static_cast<std::size_t>(task->state)];
    if (step_result.load() == 0) {
      advance(*row);
      return;
    }
    if (std::exchange(answered_, false)) {
      // A refused (or empty) answer is asked again at once; from the second
      // in a row on, after the back-off, so that a cloud that refuses is not
      // flooded. At the limit the next attempt gives up at once.
      ++refusals_;
      const bool at_limit = row->max_attempts != -1 && attempts >= row->max_attempts;
      if (refusals_ >= 2 && !at_limit) {
        back_off();
        return;
      }
    }
    do_work(*row);
  } catch (...) {
    fail_step(zch::exception_text());
  }
}

// Wake-ups that nothing waits for are left alone: a notification while a
// request or a back-off is pending, a timer that is not armed for this wait.
bool TaskHandler::wake_is_due(bool by_timer) {
  switch (waiting_) {
    case Waiting::kStep:
      return !by_timer;
    case Waiting::kRetry:
      if (by_timer) {
        waiting_ = Waiting::kStep;
      }
      return by_timer;
    case Waiting::kAnswer:
      break;
  }
  if (by_timer) {
    // Abandoned in one step with the check: an answer that comes first is
    // kept, and its notification makes the step.
    if (!zch::pending_requests().forget(awaited_)) {
      return false;
    }
    LOG(0, "No answer from {:s}/{:s} for task {:s} in {:d} s", awaited_service_, awaited_method_,
        task->name, zch::request_deadline());
    waiting_ = Waiting::kStep;
    awaited_ = 0;
    step_result.store(-1);
    back_off();
    return false;
  }
  if (zch::pending_requests().contains(awaited_)) {
    return false;
  }
  // Answered: its notification makes the step.
  waiting_ = Waiting::kStep;
  awaited_ = 0;
  answered_ = true;
  return true;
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
  back_off();
}

void TaskHandler::back_off() {
  step_result.store(-1);
  std::int32_t delay = backoff_seconds(attempts);
  LOG_AS(do_work, 3, "Should retry in {:d}s", delay);
  if (delay >= kMaxDelay) {
    delay = kMaxDelay;
  }
  LOG_AS(do_work, 3, "Should retry in {:d}s", delay);
  waiting_ = Waiting::kRetry;
  arm(delay);
}

// A timer that failed to arm would leave the task waiting for nothing.
namespace {
std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

void TaskHandler::arm(std::int32_t seconds) {
  armed_for_ = seconds;
  armed_at_ = monotonic_ms();
  arm_failed_ = zel::time::timer_start(timer_fd, seconds, 0, false) != 0;
  if (arm_failed_) {
    LOG(0, "Timer of task {:s} not armed for {:d}s: tried again at each tick", task->name, seconds);
  }
}

void TaskHandler::arm_again() {
  const std::int64_t left_ms = std::int64_t{armed_for_} * 1000 - (monotonic_ms() - armed_at_);
  if (left_ms <= 0) {
    arm_failed_ = false;
    next_after_timer();
    return;
  }
  // Rounded up: a retry never comes before its delay has passed. Below the
  // delay, so within 32 bits.
  const auto left = static_cast<std::int32_t>(left_ms);
  arm_failed_ = zel::time::timer_start(timer_fd, (left + 999) / 1000, 0, false) != 0;
}

void TaskHandler::fail_step(const char* what) {
  LOG(0, "Step of task {:s} in state {:d} failed: {:s}", task->name, task->state, what);
  // A work step that did not finish has failed as a run fails; if its
  // attempts run out, that is what the summary says.
  if (task->state == Task::kConfig || task->state == Task::kRun) {
    zch::set_error_system(task->detailed_status);
  }
  if (waiting_ == Waiting::kAnswer) {
    zch::pending_requests().forget(awaited_);
    awaited_ = 0;
  }
  back_off();
}

void TaskHandler::advance(StateHandler& row) {
  LOG(3, "Advancing task ({}) to state {:d}", task->name, static_cast<int>(row.next_state));
  // Cleared before the new state is stored: a kill in between can only
  // under-count.
  if (task->state == task->interruptions.counted_state && row.next_state != task->state) {
    task->clear_interruptions();
  }
  task->state = row.next_state;
  step_result.store(-1);
  attempts = 0;
  refusals_ = 0;
  answered_ = false;
  waiting_ = Waiting::kStep;
  task->setter_update();
  zel::eventfd_notify(event_fd);
}

// A restored task resumes the step it was stopped in. Each such resumption is
// counted before the step is called; at the third the step is given up as if
// it had finished with "error_system", so that a step which kills the host
// cannot do so for ever.
bool TaskHandler::gives_up_interrupted_step() {
  if (interruption_counted_ || task->state != task->interruptions.counted_state) {
    return false;
  }
  interruption_counted_ = true;
  if (!task->count_interruption() || task->interruptions.count < kMaxInterruptedStarts) {
    return false;
  }
  LOG(0, "Giving up task {:s} in state {:d}: interrupted {:d} times in a row", task->name,
      task->state, task->interruptions.count);
  // Other members the setter returned stay; a status that is no object cannot hold one.
  zch::set_error_system(task->detailed_status);
  step_result.store(0);
  zel::eventfd_notify(event_fd);
  return true;
}

bool TaskHandler::finish() {
  finished = true;
  zel::eventfd_notify(event_fd);
  // Nothing is awaited any more; the tasks thread closes the descriptors next.
  zch::pending_requests().forget_handler(this);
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
  // Bound where it enters: a status the next start cannot read back, or no
  // object to carry the task's status, is the setter's failure.
  if (task->detailed_status &&
      (!json_is_object(task->detailed_status.get()) ||
       !zch::nested_within(task->detailed_status.get(), zch::kMaxParamsDepth))) {
    LOG(0,
        "Status of task {:s} replaced by error_system: the setter gave no object, or one "
        "nested deeper than {:d} levels",
        task->name, zch::kMaxParamsDepth);
    task->detailed_status.reset();
    zch::set_error_system(task->detailed_status);
  }
  step_result.store(0);
  zel::eventfd_notify(event_fd);
  return true;
}

bool TaskHandler::run() {
  LOG(3, "Running {:s}", task->name);
  const char* status = "error_system";
  // A reference of its own to the member, so that replacing it cannot pull
  // its text away.
  zch::JsonPtr held;
  // A stored status that is no object has no status to read, and could not
  // carry the one written here.
  if (!json_is_object(task->detailed_status.get())) {
    task->detailed_status.reset(json_object());
  } else {
    json_t* member = json_object_get(task->detailed_status.get(), "status");
    if (json_is_string(member)) {
      held.reset(json_incref(member));
      status = json_string_value(member);
    }
    if (std::strcmp(status, "ok") == 0 && zel::commands::run_task(task->name) != 0) {
      status = "error_system";
    }
  }
  json_object_set_new(task->detailed_status.get(), "status", json_string(status));
  step_result.store(0);
  zel::eventfd_notify(event_fd);
  return true;
}

bool TaskHandler::report(const char* type, const char* value) {
  zch::JsonPtr member;
  if (std::strcmp(type, "status") == 0) {
    member.reset(json_string(value));
  } else if (task->detailed_status) {
    // The agent's own copy: it releases it on its thread, and jansson's
    // reference counts are not atomic before 2.12.
    member.reset(json_deep_copy(task->detailed_status.get()));
  }
  LOG(3, "Reporting {:s} for command {:s}", type, task->name);

  std::unique_ptr<zel::CloudRequest> request = api != nullptr ? api->create_request() : nullptr;
  if (!request) {
    member.reset();
    LOG(0, "Error creating request to {:s}/{:s}", kTasksMgmtService, type);
    return false;
  }
  // Registered before send, which may answer on this thread before it returns.
  Registered registered(zch::pending_requests().add_task(this));
  const int sent = request->set_service(kTasksMgmtService)
                       .set_method(report_method(type))
                       .prepare()
                       .add_json(type, member.release())
                       .add_string("task_name", task->name.c_str())
                       .send(task_handler_zelnc_cb, zch::user_data(registered.id()));
  request.reset();
  if (sent == 0) {
    await(registered.started(), kTasksMgmtService, report_method(type));
    return true;
  }
  registered.refused();
  LOG(0, "Error querying cloud {:s}/{:s} with response {:d}", kTasksMgmtService, type, sent);
  return false;
}

bool TaskHandler::complete_command() {
  LOG(3, "Completing command {:s}", task->name);
  // The ledger, then the id let go, before the report (running_commands.h);
  // a second attempt finds the entry there and writes nothing.
  zch::command_ledger().add(task->command_id, "done");
  claim.release();
  Registered registered(zch::pending_requests().add_task(this));
  if (set_command_done(api, task->command_id, "done", task_handler_zelnc_cb,
                       zch::user_data(registered.id()))) {
    registered.refused();
    return false;
  }
  await(registered.started(), zel::commands::kCommandsService, "complete");
  return true;
}

void TaskHandler::await(std::uintptr_t id, const char* service, const char* method) {
  waiting_ = Waiting::kAnswer;
  awaited_ = id;
  awaited_service_ = service;
  awaited_method_ = method;
  arm(zch::request_deadline());
}

// The answer, in its own function so that the callback's last call can be
// the one that lets the library go. Not inlined, and given the pointer: an
// object of the callback's frame whose address escapes keeps a compiler from
// making that call a jump.
__attribute__((noinline)) void answer_task_request(zel::zelnc::Response* response,
                                                   zch::RequestId id) {
  // Owned from here; it goes whatever happens below.
  std::unique_ptr<zel::zelnc::Response> owned(response);
  try {
    if (!owned) {
      // Counted as a failed answer, so that the state's work is tried again.
      LOG_AS(task_handler_zelnc_cb, 0, "connect/commands->complete gave no response");
      zch::pending_requests().answer_task(id, -1);
      return;
    }
    LOG_AS(task_handler_zelnc_cb, 3, "connect/commands->complete response : {}", *owned);
    // A status past the largest int is a failure all the same.
    const std::int32_t status = owned->status <= static_cast<std::uint32_t>(INT32_MAX)
                                    ? static_cast<std::int32_t>(owned->status)
                                    : std::numeric_limits<std::int32_t>::max();
    zch::pending_requests().answer_task(id, status);
  } catch (...) {
    // Nothing may leave into the agent's thread; the deadline ends the wait.
  }
}

void task_handler_zelnc_cb(zel::zelnc::Response* response, void* user) {
  answer_task_request(response, zch::request_id(user));
  // Last, and a jump: see callback_returning.
  pthread_mutex_unlock(zch::callback_returning(user));
}
