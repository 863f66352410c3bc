// Controls of the PC stand-in of the commands library. The map is read at
// init from the JSON file named by the setting kMapFileKey, else a built-in
// default; outcomes come from the same file or from these hooks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel/commands.h"

namespace zel {
namespace commands {
namespace standin {

// Settings key naming the commands file.
inline constexpr const char kMapFileKey[] = "/commands/map_file";

// Loads a commands file now (map and outcomes). 0 or -1; -1 is logged.
int load_file(const std::string& file);
// The same, with nothing logged: on -1 error says what is wrong.
int load_file(const std::string& file, std::string& error);

}  // namespace standin

namespace testing {

using Map = std::unordered_map<std::string, std::pair<Commands, CommandType>>;
// The map init fills in from now on (instead of the file or the default).
void set_map(Map map);
Map default_map();

// Status text a runner hands to on_complete; default "done" (all runners).
void set_runner_status(Commands which, std::string status);
// Latency before a runner calls on_complete, on its own thread; default 0.
void set_runner_delay(std::chrono::milliseconds delay);
// How many times each runner calls on_complete (all runners): 1 by default,
// 0 for a runner that never ends, 2 for one that ends twice.
void set_runner_completions(int count);
// JSON text of the next results of a setter ("config_enable_wifi" or
// "config_reset_password"); "" gives an empty result. Default {"status": "ok"}.
void set_setter_result(const std::string& setter, const std::string& json_text);
// Result of run_task for name; default 0.
void set_run_task_result(const std::string& name, int result);
// From now on the setter, or run_task for name, kills the process with abort().
void set_abort_in_setter(const std::string& setter);
void set_abort_in_run_task(const std::string& name);
// From now on the setter, or run_task for name, throws std::runtime_error
// (after the call is recorded), as a library that fails loudly does.
void set_throw_in_setter(const std::string& setter);
void set_throw_in_run_task(const std::string& name);

// Every call into the library, in order: fn is the function's name, or "done"
// when a runner's continuation was called (arg then holds its status text).
struct Call {
  std::string fn;
  std::string command_id;
  std::string arg;  // params as JSON text, the task name, or the done status
  bool has_api = false;
};
std::vector<Call> calls();
// Called with every call as it is made, kept or not (a host's event log), on
// the caller's thread and under the stand-in's lock: it must not call back
// into the stand-in. Empty: no hook. reset leaves it as it is.
using CallHook = std::function<void(const Call&)>;
void set_call_hook(CallHook hook);
// Forgets the recorded calls, and nothing else (a long run's bookkeeping).
void clear_calls();
// Whether calls are recorded (default yes; reset leaves it as it is). The
// benchmarks turn it off: the device's library keeps no such record.
void keep_calls(bool keep);

// Waits until every runner thread has called on_complete and its done has
// returned or been dropped; false on time-out.
bool wait_runners(std::chrono::milliseconds timeout);
// Back to defaults: default map, statuses, no delay, no recorded calls.
void reset();
// The next count runner threads fail to start, as std::thread does when the
// system is out of threads: the runner then ends on the caller's thread.
void fail_next_thread_start(int count = 1);
// While on, every runner thread waits before it ends its command, until
// hold_runners(false); runners_held() says how many wait now. A test holds a
// runner for as long as it needs instead of guessing a delay.
void hold_runners(bool on);
std::size_t runners_held();
// While on, every runner thread waits after it has dropped its callback and
// its copy of done, before it ends: a thread still running after its last
// call into the caller's code. runner_exits_held() says how many wait now.
// A runner ended on the caller's thread (its thread failed to start) is not
// held: the caller's thread does not end there.
void hold_runner_exits(bool on);
std::size_t runner_exits_held();
// Continuations called again after their first call, each also said on
// stderr: the device's library would use freed state. Never reset.
std::size_t misuse();
// Continuations handed to an on_complete and then dropped without a call:
// the device's library waits for that run for ever, unless the caller has
// said why (a report it could not send). Never reset.
std::size_t dropped_uncalled();
// The next call of a run_* function throws, before anything is recorded or
// started: std::bad_alloc when std_exception, else a value of no exception
// type, as a library's copy of its callback could.
void throw_from_next_run(bool std_exception);
// The next call of a run_* function records and starts its command as usual,
// then throws std::runtime_error: a library that fails after taking it.
void throw_after_next_run();

}  // namespace testing
}  // namespace commands
}  // namespace zel
