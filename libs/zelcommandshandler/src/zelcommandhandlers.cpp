// The plug-in's entry: the object the host drives, command events and their
// dispatch, task intake and recovery, and the runners' completions.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "command_ledger.h"
#include "command_utils.h"
#include "direct_completion.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "log.h"
#include "pending_requests.h"
#include "process_state.h"
#include "running_commands.h"
#include "started_commands.h"
#include "task.h"
#include "task_handler.h"
#include "version.h"
#include "zel/commands.h"
#include "zel/eventfd.h"
#include "zel/set_mgmt.h"

// dlopen and dladdr moved into libc in glibc 2.34 under a new version; the
// old versions are still there, and binding to them keeps the glibc floor
// that the rest of the library has. Sanitizers intercept the plain names.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZCH_SANITIZED 1
#endif
#endif
#if __GLIBC_PREREQ(2, 34) && !defined(ZCH_SANITIZED)
#if defined(__x86_64__)
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
#elif defined(__arm__)
__asm__(".symver dlopen,dlopen@GLIBC_2.4");
__asm__(".symver dladdr,dladdr@GLIBC_2.4");
#endif
#endif
#endif

HandlerAPI_impl g_handler_api;
ZelCloudAPI* g_zelcloud_api = nullptr;

extern "C" ZelHandlerAPI* get_handler_api() { return &g_handler_api; }

namespace {

// How many names of records that are no task command a start's line gives.
constexpr std::size_t kForeignNamesLogged = 8;

// A library that ends a command twice gets one report and one continuation:
// the running set tells an end from a second one. A runner that threw may
// still have taken the command: its id stays running, and its end, whenever
// it comes, is the run's first end. The destructor does no
// more than its count and the mark, so that little of this library's code
// runs after it.
// Each copy the commands library holds is counted: while any is alive, its
// code must stay mapped.
struct CompletionHook {
  CompletionHook() noexcept : creator(std::this_thread::get_id()) { zch::hook_made(); }
  CompletionHook(const CompletionHook& other) noexcept : creator(other.creator) {
    zch::hook_made();
  }
  CompletionHook& operator=(const CompletionHook&) noexcept = default;
  ~CompletionHook() { zch::hook_dropped(std::this_thread::get_id() == creator); }

  void operator()(zel::basic_string_view<char> id, zel::basic_string_view<char> status,
                  std::function<void(std::string)> done) const {
    zch::RunningClaim claim = zch::running_commands().end(id.to_string());
    if (!claim.held()) {
      LOG(0, "Command {:s} ended twice: the second end is ignored", to_fmt(id));
      return;
    }
    on_complete(id, status, std::move(done), std::move(claim));
  }

  std::thread::id creator;
};

// One run per command id, whatever names it comes under: the id is claimed
// for this delivery, or it runs already (nothing is sent: the first
// delivery's "complete" answers both), or it finished (the same "complete"
// again, with the status it carried). False when nothing is to run.
bool claim_run(const char* command, const char* command_id, zch::RunningClaim& claim) {
  std::string status;
  switch (zch::running_commands().claim(command_id, claim, &status)) {
    case zch::RunningCommands::Claim::kClaimed:
      // Started by an earlier run that another copy may still hold.
      if (!zch::started_commands().held(command_id)) {
        return true;
      }
      claim.release();
      [[fallthrough]];
    case zch::RunningCommands::Claim::kRunning:
      LOG(1, "Command {:s} {:s} is already running: the first delivery answers it", command,
          command_id);
      return false;
    case zch::RunningCommands::Claim::kFinished:
      break;
  }
  LOG(1, "Command {:s} {:s} finished with status {:s}: answering it again", command, command_id,
      status);
  if (zch::report_completion(g_handler_api.tasks_thread, command_id, status, {},
                             zch::RunningClaim(), zelnc_callback) == zch::Report::kRefused) {
    LOG(0, "Failed to send command response");
  }
  return false;
}

// An empty id doubles as none, and the C text of one with a NUL in it is
// another id: neither can name one command.
bool usable_id(const CommandFields& fields) {
  if (fields.command_id_size != 0 && std::strlen(fields.command_id) == fields.command_id_size) {
    return true;
  }
  LOG(0, "Command {:s} refused: its id is empty or holds a NUL byte", fields.command);
  return false;
}

}  // namespace

bool extract_command(json_t* object, CommandFields& out) {
  json_t* command = json_object_get(object, "command");
  json_t* command_id = json_object_get(object, "command_id");
  if (!json_is_string(command) || !json_is_string(command_id)) {
    return false;
  }
  out.command = json_string_value(command);
  out.command_id = json_string_value(command_id);
  out.command_id_size = json_string_length(command_id);
  out.command_size = json_string_length(command);
  out.command_params = json_object_get(object, "command_params");
  return true;
}

void on_command_event(json_t* event) {
  try {
    json_t* event_params = json_object_get(json_object_get(event, "app_fields"), "event_params");
    CommandFields fields;
    if (event_params == nullptr || !extract_command(event_params, fields) || !usable_id(fields)) {
      return;
    }
    // A name with a NUL in it is no command's, though its C text may be one.
    if (std::strlen(fields.command) != fields.command_size) {
      return;
    }
    do_handle_command(fields.command, fields.command_id, fields.command_params);
  } catch (...) {
    LOG(0, "Command event dropped: {:s}", zch::exception_text());
  }
}

void do_handle_command(const char* command, const char* command_id, json_t* params) {
  LOG(2, "Command : {:s}", command);
  const auto entry = zel::commands::commands_map.find(std::string(command));
  if (entry == zel::commands::commands_map.end()) {
    return;
  }
  if (entry->second.second != zel::commands::CommandType::kDirect) {
    g_handler_api.run_task_command(entry->first, command_id, params);
    return;
  }
  zch::RunningClaim claim;
  if (!claim_run(command, command_id, claim)) {
    return;
  }
  zel::commands::OnComplete complete = CompletionHook();
  // From the call on the runner may have the command, even if it throws.
  claim.hand_over();
  using zel::commands::Commands;
  switch (entry->second.first) {
    case Commands::kKeyGeneration:
      zel::commands::run_key_generation_command(command_id, complete);
      break;
    case Commands::kTunnelInitiate:
      zel::commands::run_tunnel_initiate_command(command_id, params, complete);
      break;
    case Commands::kTunnelDisband:
      zel::commands::run_tunnel_disband_command(command_id, complete);
      break;
    case Commands::kInvestigateVant:
      zel::commands::run_investigate_vant_command(command_id, zch::cloud_api(), complete);
      break;
    case Commands::kRestartServices:
      zch::started_commands().begin(command, command_id);
      zel::commands::run_restart_services_command(command_id, complete);
      break;
    case Commands::kReboot:
      zch::started_commands().begin(command, command_id);
      zel::commands::run_reboot_command(command_id, complete);
      break;
    default:
      // Nothing took it: its id is let go.
      zch::running_commands().end(command_id);
      break;
  }
}

void on_complete(zel::basic_string_view<char> command_id, zel::basic_string_view<char> status,
                 std::function<void(std::string)> done, zch::RunningClaim claim) {
  // What the cloud cannot be sent goes as the library's failure: sent,
  // recorded and continued with, so that a redelivery is answered, not run.
  if (!is_utf8(status)) {
    LOG(0, "Status of command {:s} is not UTF-8: sent as error_system", to_fmt(command_id));
    status = "error_system";
  }
  try {
    // Before the report (running_commands.h): a reboot run from done, or a
    // power cut before the report is out, finds it written.
    const bool recorded = zch::command_ledger().add(command_id, status);
    zch::started_commands().end(command_id, recorded);
  } catch (...) {
    // Without the entry the command runs again if redelivered: as before.
  }
  if (zch::report_completion(g_handler_api.tasks_thread, command_id, status, std::move(done),
                             std::move(claim), zelnc_callback) == zch::Report::kRefused) {
    LOG(0, "Failed to send command response");
  }
}

namespace {

// The answer, in its own function: an object of the callback's frame whose
// address escapes (a log line's arguments) keeps a compiler from making the
// callback's last call a jump. Its lines name the callback.
__attribute__((noinline)) void answer_completion(zel::zelnc::Response* response, void* user) {
  try {
    if (response == nullptr) {
      // The library's continuation goes on whatever the answer.
      LOG_AS(zelnc_callback, 0, "connect/commands->complete gave no response");
    } else {
      LOG_AS(zelnc_callback, 2, "connect/commands->complete response status: {:d}",
             response->status);
      if (response->status == 0) {
        LOG_AS(zelnc_callback, 2, "connect/commands->complete response : {}", *response);
      }
    }
    zch::completion_answered(user);
  } catch (...) {
    // Nothing may leave into the agent's thread.
  }
  zch::dispose(response);
}

}  // namespace

void zelnc_callback(zel::zelnc::Response* response, void* user) {
  answer_completion(response, user);
  // Last, and a jump: see callback_returning.
  pthread_mutex_unlock(zch::callback_returning(user));
}

// Log lines name init, so its steps stay in its body.
bool HandlerAPI_impl::init(ZelCloudAPI* api, std::vector<std::string>& /*cmds*/) {
  try {
    LOG(3, "zelcommandshandler {:s} starting (commit {:s})", zch::version(),
        *zch::commit() != '\0' ? zch::commit() : "unknown");
    // Without an agent nothing can be registered; what an earlier init set
    // up stays in force, and completions in flight still need that agent.
    if (api == nullptr) {
      LOG(0, "init refused: no cloud agent");
      return false;
    }
    // Before the registrations: a delivery can come as soon as they return,
    // and a task command is held until the stored tasks are admitted.
    zch::command_ledger().load();
    set_task_side(TaskSide::kNotStarted);
    // Written only when it changes: a command still completing on another
    // thread may be reading it.
    if (zch::cloud_api() != api) {
      zch::set_cloud_api(api);
    }
    if (api != described_for_) {
      described_for_ = api;
      name = api->agent_name + ".update";
      route[0] = api->route_a.c_str();
      route[1] = api->route_c.c_str();
      route[2] = api->route_b.c_str();
      direct_event[0] = name.c_str();
      direct_event[1] = api->route_b.c_str();
      task_event[0] = api->route_c.c_str();
      task_event[1] = api->route_b.c_str();

      zel::commands::init();
      // The agent keeps pointers to both lists, and events read the map:
      // both are filled once.
      if (direct_commands.empty() && task_commands.empty()) {
        for (const auto& entry : zel::commands::commands_map) {
          if (entry.second.second == zel::commands::CommandType::kDirect) {
            direct_commands.push_back(entry.first);
          } else {
            task_commands.push_back(entry.first);
          }
        }
      }
    }

    if (api->connect_register(route, direct_event, this, on_command_event, &direct_commands) != 0) {
      LOG(1, "connect_generic_register failed");
      set_task_side(TaskSide::kFailed);
      return false;
    }
    if (!task_commands.empty() &&
        api->connect_register(route, task_event, this, on_command_event, &task_commands) != 0) {
      LOG(1, "connect_register for tasks failed");
      set_task_side(TaskSide::kFailed);
      return false;
    }
    start_task_side();
    // Once completions can be reported.
    zch::started_commands().report_earlier(tasks_thread, zelnc_callback);
    return true;
  } catch (...) {
    LOG(0, "init failed: {:s}", zch::exception_text());
    // Tasks restored before the failure still run.
    tasks_thread.wake_held();
  }
  set_task_side(TaskSide::kFailed);
  return false;
}

void HandlerAPI_impl::start_task_side() {
  tasks_thread.init(zch::cloud_api());
  std::vector<std::string> kept = recover_tasks();
  // Woken once every record is in: meanwhile the tasks thread holds no lock
  // that the next admission needs (init's catch wakes them too).
  tasks_thread.wake_held();
  std::vector<std::shared_ptr<TaskHandler>> held;
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    kept_records_.swap(kept);
  }
  // What came meanwhile goes in after the stored tasks, in the order it came;
  // what comes while it goes in is held behind it.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(start_mutex_);
      if (held_.empty()) {
        task_side_ = TaskSide::kStarted;
        return;
      }
      held.swap(held_);
    }
    for (auto& handler : held) {
      // Held from before this init set the agent, maybe.
      handler->api = zch::cloud_api();
      admit_task(std::move(handler));
    }
    held.clear();
  }
}

std::vector<std::string> HandlerAPI_impl::recover_tasks() {
  std::vector<std::string> kept;
  std::vector<std::string> names;
  zel::setMgmt::enumSubkeys(kTasksKey, names);
  // Records of names this build does not run, said in one line however many.
  std::size_t foreign = 0;
  std::string foreign_names;
  for (const std::string& task_name : names) {
    // A restart keeps the handlers of the stopped thread: their tasks go on.
    if (tasks_thread.is_running(task_name)) {
      continue;
    }
    // Only what the commands library runs as a task is run: a later build
    // that knows another name still finds its record. Asked of the map, as
    // an event is, in one lookup instead of a walk of the task commands.
    const auto command = zel::commands::commands_map.find(task_name);
    if (command == zel::commands::commands_map.end() ||
        command->second.second == zel::commands::CommandType::kDirect) {
      if (++foreign <= kForeignNamesLogged) {
        foreign_names.append(foreign_names.empty() ? "" : ", ").append(task_name);
      }
      continue;
    }
    std::shared_ptr<Task> task;
    switch (Task::read(task_name, task)) {
      case Task::Read::kTask: {
        auto handler = std::make_shared<TaskHandler>(zch::cloud_api(), std::move(task));
        // Past its "complete" the ledger answers for its id; so it does in
        // the complete step itself once the report went out before the stop.
        if (handler->task->state <= Task::kCompleteCommand) {
          std::string status;
          std::string* const ledger =
              handler->task->state == Task::kCompleteCommand ? &status : nullptr;
          if (zch::running_commands().claim(handler->task->command_id, handler->claim, ledger) ==
              zch::RunningCommands::Claim::kRunning) {
            LOG(0, "Keeping task record {:s} for the next start: its command {:s} runs already",
                task_name, handler->task->command_id);
            kept.push_back(task_name);
            break;
          }
        }
        tasks_thread.run_task(std::move(handler), false);
        break;
      }
      case Task::Read::kUnusable:
        // Unusable now means unusable at every start: drop it once.
        LOG(0, "Dropping unreadable task record {:s}", task_name);
        zel::setMgmt::deleteKey(Task::record_path(task_name).to_string());
        break;
      case Task::Read::kUnreadable:
        LOG(0, "Keeping task record {:s} for the next start: the store cannot read it now",
            task_name);
        kept.push_back(task_name);
        break;
      case Task::Read::kGone:
        // A kept task of an earlier init ended, and deleted it, since the listing.
        break;
    }
  }
  // One name keeps the line a host's tooling reads per record.
  if (foreign == 1) {
    LOG(0, "Keeping task record {:s}: it is no task command here", foreign_names);
  } else if (foreign > 1) {
    if (foreign > kForeignNamesLogged) {
      foreign_names.append(", ...");
    }
    LOG(0, "Keeping {:d} task records that are no task command here: {:s}", foreign, foreign_names);
  }
  return kept;
}

void HandlerAPI_impl::set_task_side(TaskSide side) {
  std::vector<std::shared_ptr<TaskHandler>> refused;
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    task_side_ = side;
    if (side == TaskSide::kFailed) {
      refused.swap(held_);
    }
  }
  for (const auto& handler : refused) {
    LOG(0, "Task {:s} refused: the task side is not running", handler->task->name);
  }
}

void HandlerAPI_impl::run_task_command(const std::string& key, const char* command_id,
                                       json_t* params) {
  if (!zch::nested_within(params, zch::kMaxParamsDepth)) {
    LOG(0, "Task {:s} refused: its parameters are nested deeper than {:d} levels", key,
        zch::kMaxParamsDepth);
    return;
  }
  auto handler = std::make_shared<TaskHandler>(zch::cloud_api(), key, command_id, params);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    switch (task_side_) {
      case TaskSide::kNotStarted:
        // Never waited for: this may be init's own thread, inside a registration.
        LOG(3, "Task {:s} waits for the task side to start", key);
        held_.push_back(std::move(handler));
        return;
      case TaskSide::kFailed:
        LOG(0, "Task {:s} refused: the task side is not running", key);
        return;
      case TaskSide::kStarted:
        break;
    }
  }
  admit_task(std::move(handler));
}

void HandlerAPI_impl::admit_task(std::shared_ptr<TaskHandler> handler) {
  const std::string& task_name = handler->task->name;
  const std::string& command_id = handler->task->command_id;
  {
    // The new task would write over the kept record and delete it at its end.
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (place_of(kept_records_, task_name) != kept_records_.size()) {
      LOG(1, "Command {:s} {:s} refused: the record of task {:s} is kept for the next start",
          task_name, command_id, task_name);
      return;
    }
  }
  if (claim_run(task_name.c_str(), command_id.c_str(), handler->claim)) {
    tasks_thread.run_task(std::move(handler));
  }
}

void HandlerAPI_impl::subscribe_for_cmds(std::vector<std::string>& out) {
  try {
    // Into a copy first: on a failure the host's list stays as it was.
    std::vector<std::string> names(out);
    for (const std::string& command : task_commands) {
      names.push_back(command);
    }
    out.swap(names);
  } catch (...) {
    LOG(0, "subscribe_for_cmds failed: {:s}", zch::exception_text());
  }
}

void HandlerAPI_impl::uninit() {
  // The agent may still deliver until the next init: task commands are held
  // for it instead of going into a set that is closed.
  set_task_side(TaskSide::kNotStarted);
  tasks_thread.uninit();
  // A copy kept loaded would hold them for good; the next init opens them.
  tasks_thread.release_descriptors();
  // Kept loaded or not, a copy let go may be replaced by one that shares the store.
  zch::command_ledger().share();
  keep_loaded_while_callbacks_are_out();
}

// The commands library and the agent call back into this library's code. A
// host that unloads it while a callback is still out would have that call
// land in unmapped memory, so the library then stays loaded for good; with
// nothing out it unloads, and can be replaced and loaded again.
void HandlerAPI_impl::keep_loaded_while_callbacks_are_out() {
  const long out = zch::callbacks_out();
  if (out <= 0 || pinned_) {
    return;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&get_handler_api), &info) == 0 || info.dli_fname == nullptr) {
    LOG(0, "Cannot keep the plug-in loaded: its file is not known");
    return;
  }
  // NOLOAD: a reference to the loaded copy, never a second load.
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    LOG(0, "Cannot keep the plug-in loaded: {:s}", info.dli_fname);
    return;
  }
  pinned_ = true;
  LOG(1, "Keeping the plug-in loaded: {:d} callbacks are still out", out);
}

HandlerAPI_impl::~HandlerAPI_impl() {
  // Handlers forget their requests as they go: the table is still there.
  tasks_thread.shut_down();
  // Delivered after uninit, for an init that never came: never run, and
  // the cloud never answered, so the device's log says so.
  for (const auto& handler : held_) {
    LOG(0, "Task {:s} {:s} dropped: the plug-in was let go before another init",
        handler->task->name, handler->task->command_id);
  }
  // Only this object can be the last to use them: with a callback out the
  // library is pinned, and this runs at exit, where memory is not worth
  // giving back under a thread that may still answer.
  if (zch::may_unload()) {
    zch::pending_requests().release_memory();
    zch::command_ledger().reset();
    zch::started_commands().reset();
    zch::running_commands().reset();
  }
}

void HandlerAPI_impl::handle(const Message* /*msg*/) {}

bool HandlerAPI_impl::handle_cmd(json_t* cmd) {
  CommandFields fields;
  if (!extract_command(cmd, fields) || !usable_id(fields)) {
    return false;
  }
  try {
    // A number of its own, counted out from before the send (its answer may
    // come before send returns), instead of null user data: an agent that
    // answers one expiry twice must not uncount another still out.
    const zch::RequestId id = zch::pending_requests().add_expiry();
    if (set_command_done(zch::cloud_api(), fields.command_id, "expired", zelnc_callback,
                         zch::user_data(id))) {
      zch::pending_requests().refused(id);
      return true;
    }
    return false;
  } catch (...) {
    LOG(0, "Expiry answer not sent: {:s}", zch::exception_text());
  }
  return true;
}
