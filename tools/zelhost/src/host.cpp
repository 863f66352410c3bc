#include "host.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "commands/standin.h"
#include "scenario.h"
#include "zel/commands.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace zelhost {
namespace {

using std::chrono::milliseconds;

// The status of answers given to requests still in flight at an unload.
constexpr std::uint32_t kUnloadStatus = 1;

void note(const std::string& text) { std::fprintf(stderr, "zelhost: %s\n", text.c_str()); }

std::string at_line(int number) { return "line " + std::to_string(number); }

const char* member_text(json_t* object, const char* key) {
  return json_string_value(json_object_get(object, key));
}

// The task records below /tasks with their states, for notes.
std::string stored_tasks() {
  std::vector<std::string> names;
  if (zel::setMgmt::enumSubkeys("/tasks", names) != 0 || names.empty()) {
    return "no task";
  }
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "task " : ", task ") + name + " in state " +
            std::to_string(zel::setMgmt::getKeyValue("/tasks/" + name + "/state", -1));
  }
  return text;
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

Host::Host(Options options)
    : opt_(std::move(options)),
      recorder_(stdout),
      agent_(opt_.agent_name, opt_.route_a, opt_.route_b, opt_.route_c) {
  agent_.set_on_request([this](const zel::sim::RequestRecord& request) {
    recorder_.on_request(request);
    {
      std::lock_guard<std::mutex> lock(seen_mu_);
      seen_.push_back(request);
    }
    seen_cv_.notify_all();
  });
  agent_.set_on_answer([this](const zel::sim::AnswerRecord& a) { recorder_.on_answer(a); });
  agent_.set_on_refusal([this](const zel::sim::Refusal& r) { recorder_.on_refusal(r); });
}

Host::~Host() {
  if (plugin_.loaded()) {
    stop_plugin(false);
  }
}

void Host::set_time_scale(double scale) {
  zel::time::set_scale(1.0 / scale);
  agent_.set_latency_scale(1.0 / scale);
}

void Host::add_rule(const zel::sim::Rule& rule, const std::string& where) {
  if (rule.refuse_create && (!rule.service.empty() || !rule.method.empty())) {
    note(where + ": a \"refuse\": \"create\" rule takes the next creations whatever their " +
         "service and method: a request has neither when it is created");
  }
  agent_.add_rule(rule);
}

int Host::prepare() {
  zel::log::set_threshold(opt_.log_level);
  set_time_scale(opt_.time_scale);
  if (!opt_.trace.empty()) {
    std::string error;
    if (!recorder_.open_trace(opt_.trace, error)) {
      note(error);
      return kExitFailure;
    }
  }
  if (zel::setMgmt::standin::open(opt_.store) != 0) {
    note("cannot open the store " + (opt_.store.empty() ? "in memory" : opt_.store));
    return kExitFailure;
  }
  if (!opt_.commands.empty()) {
    if (zel::commands::standin::load_file(opt_.commands) != 0) {
      note("cannot load the commands file " + opt_.commands);
      return kExitScenario;
    }
    // The library reads the file named by this setting at every init, so a
    // restart keeps the same map and outcomes.
    if (zel::setMgmt::setKey(zel::commands::standin::kMapFileKey, absolute(opt_.commands)) != 0) {
      note("cannot write the setting " + std::string(zel::commands::standin::kMapFileKey));
      return kExitFailure;
    }
  }
  for (std::size_t i = 0; i < opt_.cloud.size(); ++i) {
    zel::sim::Rule rule;
    std::string error;
    const std::string where = "--cloud " + std::to_string(i + 1);
    if (!parse_rule_text(opt_.cloud[i], rule, error)) {
      note(where + ": " + error);
      return kExitScenario;
    }
    add_rule(rule, where);
  }
  return kExitOk;
}

bool Host::start_plugin() {
  std::string error;
  if (!plugin_.load(opt_.plugin, error)) {
    note("cannot load the plug-in: " + error);
    return false;
  }
  std::vector<std::string> unused;
  const bool ok = plugin_.api()->init(&agent_, unused);
  recorder_.on_plugin_loaded();
  if (!ok) {
    note("the plug-in's init failed");
    return false;
  }
  return true;
}

void Host::stop_plugin(bool restart) {
  // In this order, so that no thread runs the plug-in's code once it is
  // unloaded: no new events, no tasks thread, no runner, no answer.
  agent_.clear_registrations();
  if (plugin_.api() != nullptr) {
    plugin_.api()->uninit();
  }
  // Requests still in flight are answered now with a failure instead of
  // being dropped: the plug-in frees what it tied to each request in the
  // callback, and a runner waiting for its completion's answer can end.
  agent_.set_flush(true, kUnloadStatus, "unloading");
  if (!zel::commands::testing::wait_runners(milliseconds(opt_.idle_timeout_ms))) {
    note("a command runner is still running; its completion is dropped");
  }
  if (!agent_.wait_idle(milliseconds(opt_.idle_timeout_ms))) {
    note("answers still in progress at unload");
  }
  agent_.set_flush(false);
  agent_.drop_pending();
  recorder_.on_plugin_unloading(restart);
  if (!plugin_.unload()) {
    note("the plug-in stayed loaded after dlclose; its globals survive a restart");
  }
}

bool Host::wait_idle(const std::string& where) {
  auto nothing_running = [this] {
    recorder_.poll_store();
    std::vector<std::string> names;
    if (zel::setMgmt::enumSubkeys("/tasks", names) != 0 || !names.empty()) {
      return false;
    }
    return zel::commands::testing::wait_runners(milliseconds(0));
  };
  if (agent_.wait_idle(milliseconds(opt_.idle_timeout_ms), nothing_running)) {
    // A later wait_request looks only at requests made from here on.
    std::lock_guard<std::mutex> lock(seen_mu_);
    seen_cursor_ = seen_.size();
    return true;
  }
  std::string what = " the store holds " + stored_tasks() + "; answers pending " +
                     std::to_string(agent_.pending()) + ", held " + std::to_string(agent_.held()) +
                     ";";
  if (!zel::commands::testing::wait_runners(milliseconds(0))) {
    what += " a command runner is running;";
  }
  note(where + ": not idle after " + std::to_string(opt_.idle_timeout_ms) + " ms:" + what);
  return false;
}

bool Host::wait_request(const zel::sim::Rule& which, const std::string& where) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(opt_.idle_timeout_ms);
  std::unique_lock<std::mutex> lock(seen_mu_);
  for (;;) {
    for (; seen_cursor_ < seen_.size(); ++seen_cursor_) {
      const auto& request = seen_[seen_cursor_];
      if ((which.service.empty() || which.service == request.service) &&
          (which.method.empty() || which.method == request.method)) {
        ++seen_cursor_;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      note(where + ": no request to " +
           (which.service.empty() ? std::string("any service") : which.service) + ", " +
           (which.method.empty() ? std::string("any method") : "method " + which.method) +
           " within " + std::to_string(opt_.idle_timeout_ms) + " ms");
      return false;
    }
    seen_cv_.wait_until(lock, deadline);
  }
}

void Host::deliver(json_t* event, int number) {
  json_t* params = json_object_get(json_object_get(event, "app_fields"), "event_params");
  const char* command = member_text(params, "command");
  const char* command_id = member_text(params, "command_id");
  bool task = false;
  if (command != nullptr) {
    auto it = zel::commands::commands_map.find(command);
    task = it != zel::commands::commands_map.end() &&
           it->second.second != zel::commands::CommandType::kDirect;
  }
  const bool delivered = agent_.deliver(event);
  recorder_.on_event(command != nullptr ? command : "", command_id != nullptr ? command_id : "",
                     task, delivered);
  if (!delivered) {
    note(at_line(number) + ": " +
         (command != nullptr ? "no registration takes the command \"" + std::string(command) + "\""
                             : std::string("no app_fields.event_params.command text")) +
         "; the event is dropped");
  }
}

int Host::run_line(const std::string& line, int number) {
  using Kind = Action::Kind;
  Action action;
  std::string error;
  if (!parse_line(line, action, error)) {
    note("scenario " + at_line(number) + ": " + error);
    return kExitScenario;
  }
  const std::string where = at_line(number);
  switch (action.kind) {
    case Kind::kSkip:
      return kExitOk;
    case Kind::kEvent:
      deliver(action.json.get(), number);
      break;
    case Kind::kExpire: {
      const char* id = member_text(action.json.get(), "command_id");
      const bool result = plugin_.api()->handle_cmd(action.json.get());
      recorder_.on_expire(id != nullptr ? id : "", result);
      if (result) {
        note(where + ": handle_cmd started no report");
      }
      break;
    }
    case Kind::kSleep:
      std::this_thread::sleep_for(milliseconds(static_cast<long long>(action.number)));
      break;
    case Kind::kWaitIdle:
      if (!wait_idle(where)) {
        return kExitFailure;
      }
      break;
    case Kind::kWaitRequest:
      if (!wait_request(action.rule, where)) {
        return kExitFailure;
      }
      break;
    case Kind::kRestart:
      note(where + ": restart: uninit and dlclose, then dlopen and init on the same store");
      stop_plugin(true);
      note(where + ": the store holds " + stored_tasks());
      if (!start_plugin()) {
        return kExitFailure;
      }
      break;
    case Kind::kCloud:
      add_rule(action.rule, where);
      break;
    case Kind::kTimeScale:
      set_time_scale(action.number);
      break;
    case Kind::kLogLevel:
      zel::log::set_threshold(static_cast<int>(action.number));
      break;
  }
  recorder_.poll_store();
  return kExitOk;
}

int Host::run_scenario(std::istream& in) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const int rc = run_line(line, number);
    if (rc != kExitOk) {
      return rc;
    }
  }
  if (in.bad()) {
    note("reading the scenario failed");
    return kExitFailure;
  }
  return wait_idle("end of the scenario") ? kExitOk : kExitFailure;
}

int Host::run() {
  int rc = prepare();
  if (rc != kExitOk) {
    return rc;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  if (opt_.scenario != "-") {
    file.open(opt_.scenario);
    if (!file) {
      note("cannot read the scenario " + opt_.scenario);
      return kExitScenario;
    }
    in = &file;
  }
  if (start_plugin()) {
    rc = run_scenario(*in);
  } else {
    rc = kExitFailure;
  }
  if (plugin_.loaded()) {
    stop_plugin(false);
  }
  if (opt_.summary) {
    recorder_.print_summary(stderr);
  }
  recorder_.close_trace();
  zel::setMgmt::standin::close();
  return rc;
}

}  // namespace zelhost
