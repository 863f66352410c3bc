#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include "command_utils.h"
#include "handler_api_impl.h"
#include "json_util.h"
#include "log.h"
#include "task.h"
#include "task_handler.h"
#include "zel/commands.h"
#include "zel/set_mgmt.h"

HandlerAPI_impl g_handler_api;
ZelCloudAPI* g_zelcloud_api = nullptr;

extern "C" ZelHandlerAPI* get_handler_api() { return &g_handler_api; }

namespace {

// One pending completion report of a direct command.
struct CompletionContext {
  std::function<void(std::string)> done;
  std::string status_text;
};

// Strict decimal text within int, the rule of the store's own integer read:
// no sign but '-', no blanks, nothing after the digits.
bool is_int_text(const std::string& text) {
  int value = 0;
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(text.data(), last, value, 10);
  return !text.empty() && result.ec == std::errc() && result.ptr == last;
}

enum class Member { kRead, kMissing, kFailed };

// One member of the record of name: read, absent from the listing, or not
// readable now.
Member read_member(const std::string& name, const std::vector<std::string>& listed,
                   const char* member, std::string& text) {
  if (std::find(listed.begin(), listed.end(), member) == listed.end()) {
    return Member::kMissing;
  }
  return zel::setMgmt::getKey(Task::member_key(name, member), text) == -1 ? Member::kFailed
                                                                          : Member::kRead;
}

// A record that gave no task is dropped only when the store answered and the
// record itself is at fault; a read that failed keeps it for the next start.
// Only the members a task needs are looked at: others may be added freely.
bool record_is_unusable(const std::string& name) {
  std::vector<std::string> listed;
  if (zel::setMgmt::enumSubkeys(Task::record_path(name).to_string(), listed) != 0) {
    return false;
  }
  std::string state;
  std::string command_id;
  std::string params_text;
  Member read = read_member(name, listed, "state", state);
  if (read == Member::kRead) {
    read = read_member(name, listed, "command_id", command_id);
  }
  if (read == Member::kRead) {
    read = read_member(name, listed, "params", params_text);
  }
  if (read != Member::kRead) {
    return read == Member::kMissing;
  }
  // The store's integer read decides: it gives the same for two fallbacks
  // only when it reads a number, and -1 reads as "no state" at every start.
  const std::string state_key = Task::member_key(name, "state");
  const int value = zel::setMgmt::getKeyValue(state_key, 0);
  if (value != zel::setMgmt::getKeyValue(state_key, 1)) {
    // A fallback: no number, or a number the integer read could not give now.
    return !is_int_text(state);
  }
  if (value == -1) {
    return true;
  }
  zch::JsonPtr params(json_loads(params_text.c_str(), 0, nullptr));
  // Contents that would make a task mean an earlier read failed, not the record.
  return !params;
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
  out.command_params = json_object_get(object, "command_params");
  return true;
}

void on_command_event(json_t* event) {
  try {
    json_t* event_params = json_object_get(json_object_get(event, "app_fields"), "event_params");
    CommandFields fields;
    if (event_params == nullptr || !extract_command(event_params, fields)) {
      return;
    }
    do_handle_command(fields.command, fields.command_id, fields.command_params);
  } catch (const std::exception& e) {
    LOG(0, "Command event dropped: {:s}", e.what());
  } catch (...) {
    LOG(0, "Command event dropped: unknown exception");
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
  zel::commands::OnComplete complete =
      [](zel::basic_string_view<char> id, zel::basic_string_view<char> status,
         std::function<void(std::string)> done) { on_complete(id, status, std::move(done)); };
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
      zel::commands::run_investigate_vant_command(command_id, g_zelcloud_api, complete);
      break;
    case Commands::kRestartServices:
      zel::commands::run_restart_services_command(command_id, complete);
      break;
    case Commands::kReboot:
      zel::commands::run_reboot_command(command_id, complete);
      break;
    default:
      break;
  }
}

void on_complete(zel::basic_string_view<char> command_id, zel::basic_string_view<char> status,
                 std::function<void(std::string)> done) {
  try {
    auto context = std::make_unique<CompletionContext>();
    context->done = std::move(done);
    context->status_text = status.to_string();
    if (set_command_done(g_zelcloud_api, command_id, status, zelnc_callback, context.get())) {
      LOG(0, "Failed to send command response");
      return;
    }
    // The pending report owns it now; the answer may already have freed it.
    context.release();  // NOLINT(bugprone-unused-return-value)
  } catch (const std::exception& e) {
    LOG(0, "Failed to send command response: {:s}", e.what());
  } catch (...) {
    LOG(0, "Failed to send command response: unknown exception");
  }
}

void zelnc_callback(zel::zelnc::Response* response, void* user) {
  std::unique_ptr<CompletionContext> context(static_cast<CompletionContext*>(user));
  if (response == nullptr) {
    // The library's continuation goes on whatever the answer.
    LOG(0, "connect/commands->complete gave no response");
  } else {
    LOG(2, "connect/commands->complete response status: {:d}", response->status);
    if (response->status == 0) {
      LOG(2, "connect/commands->complete response : {}", *response);
    }
  }
  if (context && context->done) {
    try {
      context->done(context->status_text);
    } catch (const std::exception& e) {
      LOG(0, "Command continuation failed: {:s}", e.what());
    } catch (...) {
      LOG(0, "Command continuation failed: unknown exception");
    }
  }
  context.reset();
  if (response == nullptr) {
    return;
  }
  if (g_zelcloud_api != nullptr) {
    g_zelcloud_api->release_response(response);
  } else {
    delete response;
  }
}

// Log lines name init, so its steps stay in its body.
bool HandlerAPI_impl::init(ZelCloudAPI* api, std::vector<std::string>& /*cmds*/) {
  try {
    // Without an agent nothing can be registered; what an earlier init set
    // up stays in force, and completions in flight still need that agent.
    if (api == nullptr) {
      LOG(0, "init refused: no cloud agent");
      return false;
    }
    // A second init with the same agent (a restart) changes nothing that the
    // agent or a command still completing on another thread may be reading.
    if (g_zelcloud_api != api) {
      g_zelcloud_api = api;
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
    return true;
  } catch (const std::exception& e) {
    LOG(0, "init failed: {:s}", e.what());
  } catch (...) {
    LOG(0, "init failed: unknown exception");
  }
  set_task_side(TaskSide::kFailed);
  return false;
}

void HandlerAPI_impl::start_task_side() {
  // New task commands wait until the stored tasks are admitted, so that a
  // restored task is never displaced by a new one of the same name.
  set_task_side(TaskSide::kNotStarted);
  tasks_thread.init(g_zelcloud_api);

  std::vector<std::string> names;
  zel::setMgmt::enumSubkeys(kTasksKey, names);
  for (const std::string& task_name : names) {
    // A restart keeps the handlers of the stopped thread: their tasks go on.
    if (tasks_thread.is_running(task_name)) {
      continue;
    }
    std::shared_ptr<Task> task = Task::deserialize(task_name);
    if (!task) {
      if (record_is_unusable(task_name)) {
        // Unusable now means unusable at every start: drop it once.
        LOG(0, "Dropping unreadable task record {:s}", task_name);
        zel::setMgmt::deleteKey(Task::record_path(task_name).to_string());
      } else {
        LOG(0, "Keeping task record {:s} for the next start: the store cannot read it now",
            task_name);
      }
      continue;
    }
    tasks_thread.run_task(std::make_shared<TaskHandler>(g_zelcloud_api, std::move(task)));
  }
  set_task_side(TaskSide::kStarted);
}

void HandlerAPI_impl::set_task_side(TaskSide side) {
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    task_side_ = side;
  }
  start_cv_.notify_all();
}

void HandlerAPI_impl::run_task_command(const std::string& key, const char* command_id,
                                       json_t* params) {
  TaskSide side;
  {
    std::unique_lock<std::mutex> lock(start_mutex_);
    if (task_side_ == TaskSide::kNotStarted) {
      LOG(3, "Task {:s} waits for the task side to start", key);
    }
    start_cv_.wait_for(lock, kStartWait, [this] { return task_side_ != TaskSide::kNotStarted; });
    side = task_side_;
  }
  if (side != TaskSide::kStarted) {
    LOG(0, "Task {:s} refused: the task side is not running", key);
    return;
  }
  tasks_thread.run_task(std::make_shared<TaskHandler>(g_zelcloud_api, key, command_id, params));
}

void HandlerAPI_impl::subscribe_for_cmds(std::vector<std::string>& out) {
  try {
    out.insert(out.end(), task_commands.begin(), task_commands.end());
  } catch (const std::exception& e) {
    LOG(0, "subscribe_for_cmds failed: {:s}", e.what());
  } catch (...) {
    LOG(0, "subscribe_for_cmds failed: unknown exception");
  }
}

void HandlerAPI_impl::uninit() { tasks_thread.uninit(); }

void HandlerAPI_impl::handle(const Message* /*msg*/) {}

bool HandlerAPI_impl::handle_cmd(json_t* cmd) {
  CommandFields fields;
  if (!extract_command(cmd, fields)) {
    return false;
  }
  try {
    return set_command_done(g_zelcloud_api, fields.command_id, "expired", zelnc_callback, nullptr);
  } catch (const std::exception& e) {
    LOG(0, "Expiry answer not sent: {:s}", e.what());
  } catch (...) {
    LOG(0, "Expiry answer not sent: unknown exception");
  }
  return true;
}
