// The PC stand-in of the commands library: the commands map, runners that end
// on threads of their own, setters and run_task, all steerable by tests.
//
// Commands file (named by the setting /commands/map_file, or given to
// standin::load_file), a JSON object; every section is optional and unknown
// members are ignored:
//
//   {
//     "commands": {"reboot": {"type": 1, "id": 6}, "reset_wifi": {"type": 0, "id": 0}},
//     "runners":  {"reboot": {"status": "done", "delay_ms": 0}},
//     "setters":  {"config_reset_password": {"status": "ok"}},
//     "run_task": {"reset_wifi": 0},
//     "abort":    {"run_task": ["reset_wifi"], "setters": ["config_enable_wifi"]}
//   }
//
// - "commands": the map, replacing the default one. "type" 1 is a direct
//   command, anything else a task; "id" selects a direct command's runner
//   (1..6). A missing member reads 0.
// - "runners": keyed by command name; the status text and latency of the
//   runner that the command selects.
// - "setters": keyed by setter name, config_enable_wifi or
//   config_reset_password (any other name fails the file); the value is what
//   the setter returns (null: an empty result).
// - "run_task": keyed by task name; what run_task returns.
// - "abort": run_task for the task names listed, and the setters listed,
//   kill the process with abort() instead of returning, as a library that
//   crashes on one bad parameter does. "reset_wifi" is configured by
//   config_reset_password, every other task by config_enable_wifi.
// A file that cannot be read or parsed, or that has an entry of a wrong type,
// is logged at level 0 and changes nothing; init then uses the default map.
#include "zel/commands.h"

#include <jansson.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/standin.h"
#include "log_line.h"
#include "zel/ptr_deleter.h"
#include "zel/set_mgmt.h"
#include "zelutils/bounded_record.h"

namespace zel {
namespace commands {

std::unordered_map<std::string, std::pair<Commands, CommandType>> commands_map;
const char* kCommandsService = "connect/commands";

namespace {

using testing::Call;
using testing::Map;
using TextPtr = std::unique_ptr<char, zel::PtrDeleter<char>>;

constexpr int kRunnerCount = 6;
constexpr char kDefaultStatus[] = "done";
constexpr char kDefaultSetterResult[] = "{\"status\": \"ok\"}";

struct Runner {
  std::string status = kDefaultStatus;
  std::chrono::milliseconds delay{0};
  int completions = 1;  // calls of on_complete per run
};

struct Config {
  bool has_test_map = false;
  Map test_map;
  std::array<Runner, kRunnerCount> runners;
  std::map<std::string, std::string> setter_results;
  std::map<std::string, int> run_task_results;
  std::set<std::string> abort_setters;
  std::set<std::string> abort_run_task;
  std::set<std::string> throw_setters;
  std::set<std::string> throw_run_task;
};

struct RunnerThread {
  std::thread thread;
  std::shared_ptr<bool> finished;  // under State::mutex
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  Config config;
  std::vector<Call> calls;
  std::list<RunnerThread> threads;
  // Runs whose thread has not ended, plus continuations not yet resolved.
  int pending = 0;
  // Bumped by reset: a late runner of an earlier test records nothing.
  unsigned generation = 0;
  bool shutting_down = false;
  int fail_thread_starts = 0;
  bool keep_calls = true;
  testing::CallHook call_hook;
  bool hold = false;
  std::size_t held = 0;
  bool hold_exits = false;
  std::size_t exits_held = 0;
  // The next run throws: 1 a std::bad_alloc, 2 a value of no exception type.
  int throw_next = 0;
  bool throw_after_next = false;
};

// Never destroyed: runner threads and late callers may outlive static
// destruction. Joiner below joins the runners at exit instead.
State& state() {
  static State* instance = new State;
  return *instance;
}

// Joins finished runner threads; called with the mutex held. A finished
// thread has nothing left to do but return, so the join is short.
void reap_locked(State& s) {
  for (auto it = s.threads.begin(); it != s.threads.end();) {
    if (*it->finished) {
      if (it->thread.joinable()) {
        it->thread.join();
      }
      it = s.threads.erase(it);
    } else {
      ++it;
    }
  }
}

struct Joiner {
  ~Joiner() {
    State& s = state();
    std::list<RunnerThread> threads;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.shutting_down = true;
      threads.swap(s.threads);
    }
    s.changed.notify_all();
    for (RunnerThread& runner : threads) {
      if (runner.thread.joinable() && runner.thread.get_id() != std::this_thread::get_id()) {
        runner.thread.join();
      } else if (runner.thread.joinable()) {
        runner.thread.detach();
      }
    }
  }
};
Joiner g_joiner;

// The hook sees every call, kept or not; it runs under the lock, so that a
// host's log has the calls in the order they happened.
void keep_call_locked(State& s, Call call) {
  if (s.call_hook) {
    try {
      s.call_hook(call);
    } catch (...) {
      // A host's hook never fails the call.
    }
  }
  if (s.keep_calls) {
    zel::standin::keep_record(s.calls, std::move(call));
  }
}

void record(Call call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  keep_call_locked(s, std::move(call));
}

// Waiters wait for no run pending (or for the shutdown, which notifies
// itself): only the last resolution wakes them, not every step.
void resolve_one() {
  State& s = state();
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    idle = --s.pending == 0;
  }
  if (idle) {
    s.changed.notify_all();
  }
}

std::atomic<std::size_t>& misuse_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

std::atomic<std::size_t>& dropped_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Counts a continuation as resolved once: when it has been called and has
// returned, or when the last copy of it is dropped uncalled.
class DoneToken {
 public:
  DoneToken(std::string command_id, unsigned generation)
      : command_id_(std::move(command_id)), generation_(generation) {}
  ~DoneToken() {
    if (handed_.load() && !called_) {
      // Handed to the caller with an end, and its last copy gone uncalled:
      // the device's library waits for that run until the caller says why.
      dropped_count().fetch_add(1);
    }
    resolve();
  }
  // The runner has handed it to the caller's on_complete.
  void handed() noexcept { handed_.store(true); }
  DoneToken(const DoneToken&) = delete;
  DoneToken& operator=(const DoneToken&) = delete;

  void call(std::string status) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (called_) {
        // The device's library frees a run's state once its continuation
        // has run: a second call would use it after that.
        misuse_count().fetch_add(1);
        ZEL_STANDIN_LOG(0, "misuse: done of command " + command_id_ + " called again");
        return;
      }
      called_ = true;
    }
    try {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.generation == generation_) {
        keep_call_locked(s, Call{"done", command_id_, std::move(status), false});
      }
    } catch (...) {
      // The record is for tests; the continuation itself has succeeded.
    }
    resolve();
  }

 private:
  void resolve() {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = !resolved_;
      resolved_ = true;
    }
    if (first) {
      resolve_one();
    }
  }

  std::mutex mutex_;
  bool resolved_ = false;
  bool called_ = false;
  std::atomic<bool> handed_{false};
  std::string command_id_;
  unsigned generation_;
};

std::string dump_params(json_t* params) {
  if (params == nullptr) {
    return std::string();
  }
  TextPtr text(json_dumps(params, 0));
  return text != nullptr ? std::string(text.get()) : std::string();
}

std::size_t runner_index(Commands which) {
  const int value = static_cast<int>(which);
  return value >= 1 && value <= kRunnerCount ? static_cast<std::size_t>(value - 1) : SIZE_MAX;
}

void finish(const std::string& command_id, const std::string& status, OnComplete& on_complete,
            const Done& done) {
  try {
    if (on_complete) {
      on_complete(zel::basic_string_view<char>(command_id), zel::basic_string_view<char>(status),
                  done);
    }
  } catch (...) {
    ZEL_STANDIN_LOG(0, "on_complete of command " + command_id + " threw");
  }
}

// Records the call, then ends the command on a thread of its own.
int run(Commands which, const char* fn, const char* command_id, std::string arg, bool has_api,
        OnComplete on_complete) {
  int throws = 0;
  bool throws_after = false;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::swap(throws, s.throw_next);
    std::swap(throws_after, s.throw_after_next);
  }
  if (throws == 1) {
    throw std::bad_alloc();
  }
  if (throws == 2) {
    throw 42;
  }
  try {
    const std::string id = command_id != nullptr ? command_id : "";
    State& s = state();
    Runner runner;
    unsigned generation = 0;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      keep_call_locked(s, Call{fn, id, std::move(arg), has_api});
      runner = s.config.runners[runner_index(which)];
      generation = s.generation;
      s.pending += 2;  // the thread, and the continuation
      reap_locked(s);
    }
    auto token = std::make_shared<DoneToken>(id, generation);
    Done done = [token](std::string status) { token->call(std::move(status)); };
    std::weak_ptr<DoneToken> handed_to = token;
    token.reset();

    auto finished = std::make_shared<bool>(false);
    // own_thread: on a runner thread of its own, not the caller's (whose
    // return is no thread's end: no exit of it is held).
    auto body = [id, runner, finished, on_complete, done, handed_to](bool own_thread) mutable {
      State& st = state();
      bool exiting = false;
      {
        std::unique_lock<std::mutex> lock(st.mutex);
        // No latency asked: no timed wait, which would still enter the kernel.
        exiting = runner.delay.count() > 0
                      ? st.changed.wait_for(lock, runner.delay, [&st] { return st.shutting_down; })
                      : st.shutting_down;
        if (!exiting && st.hold) {
          ++st.held;
          st.changed.notify_all();
          st.changed.wait(lock, [&st] { return !st.hold || st.shutting_down; });
          --st.held;
          exiting = st.shutting_down;
        }
      }
      // At process exit the caller may be gone already: drop the command.
      for (int i = 0; !exiting && i < runner.completions; ++i) {
        if (auto handed = handed_to.lock()) {
          handed->handed();
        }
        finish(id, runner.status, on_complete, done);
      }
      // The caller's callback and our copy of done go before the run counts
      // as ended, so that nothing of the caller's is held afterwards.
      on_complete = nullptr;
      done = nullptr;
      bool idle = false;
      {
        std::unique_lock<std::mutex> lock(st.mutex);
        if (own_thread && st.hold_exits && !st.shutting_down) {
          ++st.exits_held;
          st.changed.notify_all();
          st.changed.wait(lock, [&st] { return !st.hold_exits || st.shutting_down; });
          --st.exits_held;
        }
        *finished = true;
        idle = --st.pending == 0;
      }
      if (idle) {
        st.changed.notify_all();
      }
    };
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The list entry exists before the thread, so a started thread is
      // always tracked and joined.
      s.threads.push_back(RunnerThread{std::thread(), finished});
      try {
        if (s.fail_thread_starts > 0) {
          --s.fail_thread_starts;
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        s.threads.back().thread = std::thread(body, true);
        started = true;
      } catch (const std::system_error&) {
        s.threads.pop_back();
      }
    }
    if (!started) {
      ZEL_STANDIN_LOG(0, std::string("Cannot start a thread for ") + fn + "; ending it here");
      body(false);
    }
  } catch (...) {
    ZEL_STANDIN_LOG(0, std::string(fn) + " failed");
    return -1;
  }
  // The command is taken and will end: the caller cannot tell from the throw.
  if (throws_after) {
    throw std::runtime_error(std::string(fn) + " failed after it took the command");
  }
  return 0;
}

// Says where on stderr, unfiltered, so that a test sees which call died.
[[noreturn]] void die(const std::string& where) {
  const std::string line = "commands stand-in: abort in " + where + "\n";
  ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  (void)written;
  std::abort();
}

bool throws_in(const std::set<std::string> Config::*names, const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return (s.config.*names).count(name) != 0;
}

JsonPtr setter(const char* fn, json_t* params) {
  if (throws_in(&Config::throw_setters, fn)) {
    record(Call{fn, std::string(), dump_params(params), false});
    throw std::runtime_error(std::string("commands stand-in: ") + fn + " threw");
  }
  try {
    record(Call{fn, std::string(), dump_params(params), false});
    std::string text = kDefaultSetterResult;
    bool dies = false;
    {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      dies = s.config.abort_setters.count(fn) != 0;
      const auto found = s.config.setter_results.find(fn);
      if (found != s.config.setter_results.end()) {
        text = found->second;
      }
    }
    if (dies) {
      die(fn);
    }
    if (text.empty()) {
      return JsonPtr();
    }
    json_error_t error{};
    JsonPtr result(json_loads(text.c_str(), 0, &error));
    if (result == nullptr) {
      ZEL_STANDIN_LOG(0, std::string("Configured result of ") + fn + " is no JSON: " + error.text);
    }
    return result;
  } catch (...) {
    return JsonPtr();
  }
}

bool int_member(json_t* object, const char* name, int& out) {
  json_t* member = json_object_get(object, name);
  if (member == nullptr) {
    out = 0;
    return true;
  }
  if (!json_is_integer(member)) {
    return false;
  }
  const json_int_t value = json_integer_value(member);
  if (value < INT_MIN || value > INT_MAX) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// Parses the whole file first; the state changes only when all of it is good.
struct FileConfig {
  bool has_map = false;
  Map map;
  std::vector<std::pair<std::string, json_t*>> runners;  // borrowed from the root
  std::map<std::string, std::string> setter_results;
  std::map<std::string, int> run_task_results;
  std::set<std::string> abort_setters;
  std::set<std::string> abort_run_task;
};

bool section(json_t* root, const char* name, json_t*& out, std::string& error) {
  out = json_object_get(root, name);
  if (out != nullptr && !json_is_object(out)) {
    error = std::string("\"") + name + "\" is not an object";
    return false;
  }
  return true;
}

// The setters the library has: reset_wifi is configured by
// config_reset_password, every other task by config_enable_wifi.
bool known_setter(const std::string& name, const std::string& where, std::string& error) {
  if (name == "config_enable_wifi" || name == "config_reset_password") {
    return true;
  }
  error = where + name +
          " is no setter: the setters are config_enable_wifi (every task but reset_wifi) and "
          "config_reset_password (reset_wifi)";
  return false;
}

// A list of names in group; an absent list is empty.
bool names(json_t* group, const char* name, std::set<std::string>& out, std::string& error) {
  json_t* list = json_object_get(group, name);
  if (list == nullptr) {
    return true;
  }
  if (!json_is_array(list)) {
    error = std::string("abort.") + name + " is not a list";
    return false;
  }
  for (std::size_t i = 0; i < json_array_size(list); ++i) {
    json_t* entry = json_array_get(list, i);
    if (!json_is_string(entry)) {
      error = std::string("abort.") + name + "[" + std::to_string(i) + "] must be a string";
      return false;
    }
    if (std::string(name) == "setters" &&
        !known_setter(json_string_value(entry), "abort.setters: ", error)) {
      return false;
    }
    out.insert(json_string_value(entry));
  }
  return true;
}

// The first entry of a wrong type, named with its section, fails the file: a
// skipped entry would run the scenario with outcomes nobody asked for.
bool parse_file(json_t* root, FileConfig& config, std::string& error) {
  json_t* commands = nullptr;
  json_t* runners = nullptr;
  json_t* setters = nullptr;
  json_t* tasks = nullptr;
  json_t* aborts = nullptr;
  if (!section(root, "commands", commands, error) || !section(root, "runners", runners, error) ||
      !section(root, "setters", setters, error) || !section(root, "run_task", tasks, error) ||
      !section(root, "abort", aborts, error) ||
      !names(aborts, "run_task", config.abort_run_task, error) ||
      !names(aborts, "setters", config.abort_setters, error)) {
    return false;
  }
  const char* name = nullptr;
  json_t* value = nullptr;
  if (commands != nullptr) {
    config.has_map = true;
    json_object_foreach(commands, name, value) {
      int type = 0;
      int id = 0;
      if (!json_is_object(value) || !int_member(value, "type", type) ||
          !int_member(value, "id", id)) {
        error = std::string("commands.") + name +
                " must be an object whose \"type\" and \"id\" are integers";
        return false;
      }
      config.map[name] = {static_cast<Commands>(id), static_cast<CommandType>(type)};
    }
  }
  if (runners != nullptr) {
    json_object_foreach(runners, name, value) {
      json_t* status = json_object_get(value, "status");
      json_t* delay = json_object_get(value, "delay_ms");
      if (!json_is_object(value) || (status != nullptr && !json_is_string(status)) ||
          (delay != nullptr && (!json_is_integer(delay) || json_integer_value(delay) < 0))) {
        error = std::string("runners.") + name +
                " must be an object with a text \"status\" and an integer \"delay_ms\" from 0";
        return false;
      }
      config.runners.emplace_back(name, value);
    }
  }
  if (setters != nullptr) {
    json_object_foreach(setters, name, value) {
      if (!known_setter(name, "setters.", error)) {
        return false;
      }
      TextPtr text(json_is_null(value) ? nullptr : json_dumps(value, JSON_ENCODE_ANY));
      config.setter_results[name] = text != nullptr ? std::string(text.get()) : std::string();
    }
  }
  if (tasks != nullptr) {
    json_object_foreach(tasks, name, value) {
      if (!json_is_integer(value) || json_integer_value(value) < INT_MIN ||
          json_integer_value(value) > INT_MAX) {
        error = std::string("run_task.") + name + " must be an integer";
        return false;
      }
      config.run_task_results[name] = static_cast<int>(json_integer_value(value));
    }
  }
  return true;
}

// Runner settings apply to the runner that the named command selects.
void apply_runners(const FileConfig& file, Config& config) {
  const Map map = file.has_map ? file.map : testing::default_map();
  for (const auto& entry : file.runners) {
    const auto found = map.find(entry.first);
    if (found == map.end()) {
      continue;
    }
    const std::size_t index = runner_index(found->second.first);
    if (index == SIZE_MAX) {
      continue;
    }
    json_t* status = json_object_get(entry.second, "status");
    if (json_is_string(status)) {
      config.runners[index].status = json_string_value(status);
    }
    json_t* delay = json_object_get(entry.second, "delay_ms");
    if (json_is_integer(delay) && json_integer_value(delay) >= 0) {
      config.runners[index].delay = std::chrono::milliseconds(json_integer_value(delay));
    }
  }
}

// Reads a commands file and applies its outcomes; had_map tells whether it
// brought a map, which is then in commands_map. On failure nothing changes
// and error says why.
int load(const std::string& file, bool& had_map, std::string& error) {
  had_map = false;
  json_error_t json_error{};
  JsonPtr root(json_load_file(file.c_str(), 0, &json_error));
  if (root == nullptr || !json_is_object(root.get())) {
    error = root == nullptr ? std::string(json_error.text) : "not an object";
    return -1;
  }
  FileConfig parsed;
  if (!parse_file(root.get(), parsed, error)) {
    return -1;
  }
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    apply_runners(parsed, s.config);
    for (auto& entry : parsed.setter_results) {
      s.config.setter_results[entry.first] = std::move(entry.second);
    }
    for (const auto& entry : parsed.run_task_results) {
      s.config.run_task_results[entry.first] = entry.second;
    }
    s.config.abort_setters.insert(parsed.abort_setters.begin(), parsed.abort_setters.end());
    s.config.abort_run_task.insert(parsed.abort_run_task.begin(), parsed.abort_run_task.end());
  }
  if (parsed.has_map) {
    commands_map = std::move(parsed.map);
    had_map = true;
  }
  return 0;
}

}  // namespace

int init() {
  try {
    {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.config.has_test_map) {
        commands_map = s.config.test_map;
        return 0;
      }
    }
    std::string file;
    bool had_map = false;
    if (zel::setMgmt::getKey(standin::kMapFileKey, file) == 0) {
      std::string error;
      if (load(file, had_map, error) != 0) {
        ZEL_STANDIN_LOG(0, "Cannot use commands file " + file + ": " + error);
      } else if (had_map) {
        return 0;
      }
    }
    commands_map = testing::default_map();
    return 0;
  } catch (...) {
    return -1;
  }
}

int run_key_generation_command(const char* command_id, OnComplete on_complete) {
  return run(Commands::kKeyGeneration, "run_key_generation_command", command_id, std::string(),
             false, std::move(on_complete));
}

int run_tunnel_initiate_command(const char* command_id, json_t* params, OnComplete on_complete) {
  return run(Commands::kTunnelInitiate, "run_tunnel_initiate_command", command_id,
             dump_params(params), false, std::move(on_complete));
}

int run_tunnel_disband_command(const char* command_id, OnComplete on_complete) {
  return run(Commands::kTunnelDisband, "run_tunnel_disband_command", command_id, std::string(),
             false, std::move(on_complete));
}

int run_investigate_vant_command(const char* command_id, ZelCloudAPI* api, OnComplete on_complete) {
  return run(Commands::kInvestigateVant, "run_investigate_vant_command", command_id, std::string(),
             api != nullptr, std::move(on_complete));
}

int run_restart_services_command(const char* command_id, OnComplete on_complete) {
  return run(Commands::kRestartServices, "run_restart_services_command", command_id, std::string(),
             false, std::move(on_complete));
}

int run_reboot_command(const char* command_id, OnComplete on_complete) {
  return run(Commands::kReboot, "run_reboot_command", command_id, std::string(), false,
             std::move(on_complete));
}

int run_task(const std::string& name) {
  if (throws_in(&Config::throw_run_task, name)) {
    record(Call{"run_task", std::string(), name, false});
    throw std::runtime_error("commands stand-in: run_task(" + name + ") threw");
  }
  try {
    bool dies = false;
    int result = 0;
    {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      keep_call_locked(s, Call{"run_task", std::string(), name, false});
      const auto found = s.config.run_task_results.find(name);
      result = found != s.config.run_task_results.end() ? found->second : 0;
      dies = s.config.abort_run_task.count(name) != 0;
    }
    if (dies) {
      die("run_task(" + name + ")");
    }
    return result;
  } catch (...) {
    return -1;
  }
}

JsonPtr config_enable_wifi(json_t* params) { return setter("config_enable_wifi", params); }

JsonPtr config_reset_password(json_t* params) { return setter("config_reset_password", params); }

namespace standin {

int load_file(const std::string& file) {
  std::string error;
  const int rc = load_file(file, error);
  if (rc != 0) {
    ZEL_STANDIN_LOG(0, "Cannot use commands file " + file + ": " + error);
  }
  return rc;
}

int load_file(const std::string& file, std::string& error) {
  try {
    bool had_map = false;
    return load(file, had_map, error);
  } catch (...) {
    error = "out of memory";
    return -1;
  }
}

}  // namespace standin

namespace testing {

void set_map(Map map) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.test_map = std::move(map);
  s.config.has_test_map = true;
}

Map default_map() {
  return Map{
      {"key_generation", {Commands::kKeyGeneration, CommandType::kDirect}},
      {"tunnel_initiate", {Commands::kTunnelInitiate, CommandType::kDirect}},
      {"tunnel_disband", {Commands::kTunnelDisband, CommandType::kDirect}},
      {"investigate_vant", {Commands::kInvestigateVant, CommandType::kDirect}},
      {"restart_services", {Commands::kRestartServices, CommandType::kDirect}},
      {"reboot", {Commands::kReboot, CommandType::kDirect}},
      {"reset_wifi", {Commands::kNone, CommandType::kTask}},
      {"enable_wifi", {Commands::kNone, CommandType::kTask}},
      {"reset_password", {Commands::kNone, CommandType::kTask}},
  };
}

void set_runner_status(Commands which, std::string status) {
  const std::size_t index = runner_index(which);
  if (index == SIZE_MAX) {
    return;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.runners[index].status = std::move(status);
}

void set_runner_delay(std::chrono::milliseconds delay) {
  if (delay.count() < 0) {
    delay = std::chrono::milliseconds(0);
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Runner& runner : s.config.runners) {
    runner.delay = delay;
  }
}

void set_runner_completions(int count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Runner& runner : s.config.runners) {
    runner.completions = count > 0 ? count : 0;
  }
}

void set_setter_result(const std::string& setter, const std::string& json_text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.setter_results[setter] = json_text;
}

void set_run_task_result(const std::string& name, int result) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.run_task_results[name] = result;
}

void set_abort_in_setter(const std::string& setter) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.abort_setters.insert(setter);
}

void set_abort_in_run_task(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.abort_run_task.insert(name);
}

void set_throw_in_setter(const std::string& setter) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.throw_setters.insert(setter);
}

void set_throw_in_run_task(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.throw_run_task.insert(name);
}

void set_call_hook(CallHook hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.call_hook = std::move(hook);
}

void keep_calls(bool keep) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.keep_calls = keep;
}

std::vector<Call> calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls;
}

void clear_calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
}

bool wait_runners(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const bool idle = s.changed.wait_for(lock, timeout, [&s] { return s.pending == 0; });
  reap_locked(s);
  return idle;
}

void reset() {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = Config();
    s.calls.clear();
    s.fail_thread_starts = 0;
    s.throw_next = 0;
    s.throw_after_next = false;
    s.hold = false;
    s.hold_exits = false;
    ++s.generation;
    reap_locked(s);
  }
  // A held runner of an earlier test goes on.
  state().changed.notify_all();
  commands_map = default_map();
}

void hold_runners(bool on) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hold = on;
  }
  s.changed.notify_all();
}

std::size_t misuse() { return misuse_count().load(); }

std::size_t dropped_uncalled() { return dropped_count().load(); }

void hold_runner_exits(bool on) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hold_exits = on;
  }
  s.changed.notify_all();
}

std::size_t runner_exits_held() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.exits_held;
}

std::size_t runners_held() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.held;
}

void throw_from_next_run(bool std_exception) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.throw_next = std_exception ? 1 : 2;
}

void throw_after_next_run() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.throw_after_next = true;
}

void fail_next_thread_start(int count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_thread_starts = count > 0 ? count : 0;
}

}  // namespace testing
}  // namespace commands
}  // namespace zel
