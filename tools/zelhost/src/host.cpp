#include "host.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/standin.h"
#include "text.h"
#include "zel/commands.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace zelhost {
namespace {

using std::chrono::milliseconds;

// Where the plug-in keeps the ids of the commands it finished.
constexpr const char kLedgerKey[] = "/commands/finished";

// The status of answers given to requests still in flight at an unload.
constexpr std::uint32_t kUnloadStatus = 1;

// A note names ids and texts from the store and the scenario: one line each,
// whatever they hold.
void note(const std::string& text) {
  std::fprintf(stderr, "zelhost: %s\n", carried(text, Carrier::kTerminal).c_str());
}

std::string at_line(int number) { return "line " + std::to_string(number); }

// Null when the object or the key is missing or the value is not a string, because the JSON calls
// pass null through. The text belongs to the object and is valid only as long as that is.
const char* member_text(json_t* object, const char* key) {
  return json_string_value(json_object_get(object, key));
}

// The task records below /tasks with their states, for notes.
std::string stored_tasks() {
  std::vector<std::string> names;
  // A listing that fails reads the same as an empty one here. wait_idle is stricter and takes a
  // failed listing as not idle.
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

// Falls back to the path as given when it cannot be resolved, for example because the file does
// not exist.
std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

const char* signal_name(int signal) {
  return signal == SIGINT    ? "SIGINT"
         : signal == SIGTERM ? "SIGTERM"
         : signal == SIGHUP  ? "SIGHUP"
                             : "a signal";
}

// How often a wait for idle looks whether a stop was asked for.
constexpr milliseconds kStopCheck(50);

// The task whose step this thread runs, as the tasks thread's log line
// before each step names it.
thread_local std::string t_task;
// Set by a "Should retry in" line: the next timer armed on this thread is a back-off.
thread_local bool t_backoff_announced = false;

// The rest of a log line after marker, without its line end; empty when the
// line has no such marker.
std::string after(const std::string& line, const char* marker) {
  const auto at = line.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t from = at + std::strlen(marker);
  const auto end = line.find('\n', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The task records a store file moved aside holds, read-only; false when
// the file cannot be read as a store at all.
bool stored_task_names(const std::string& file, std::vector<std::string>& names) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  bool ok = rc == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "SELECT key FROM settings WHERE key >= '/tasks/' AND key < "
                               "'/tasks0' ORDER BY key",
                               -1, &statement, nullptr) == SQLITE_OK;
  int step = SQLITE_DONE;
  while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    std::string key = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    key = key.substr(7, key.find('/', 7) - 7);
    if (!key.empty() && std::find(names.begin(), names.end(), key) == names.end()) {
      names.push_back(key);
    }
  }
  ok = ok && step == SQLITE_DONE;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok;
}

// kEnd comes only after a last line without a line end has been handed out as kLine. kError leaves
// errno set for the caller's message.
enum class Read { kLine, kEnd, kStop, kError };

// The next line of a stream; a stop asked for ends the wait for it.
Read read_stream_line(int fd, int wake_fd, std::string& pending, bool& eof, std::string& line) {
  for (;;) {
    const auto end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return Read::kLine;
    }
    if (eof) {
      if (pending.empty()) {
        return Read::kEnd;
      }
      // The last line may lack its line end. Clearing pending after the move puts it in a known
      // state, so that the next call returns kEnd.
      line = std::move(pending);
      pending.clear();
      return Read::kLine;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // There is no time limit, since a terminal or pipe may stay silent for long. Without an event
    // descriptor only the input is polled, and a stop cannot interrupt this wait.
    if (poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Read::kError;
    }
    // A stop wins over input that is ready at the same time. The event is never read back, so the
    // descriptor stays readable and later waits would end at once too.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      return Read::kStop;
    }
    char buffer[4096];
    // This also runs when poll reports a hang-up without data; the read then returns 0 and sets
    // eof.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return Read::kError;
    }
    if (n == 0) {
      eof = true;
    } else {
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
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
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  zel::setMgmt::testing::set_read_hook([this](const std::string& key) {
    if (key == kLedgerKey) {
      ledger_reads_.fetch_add(1);
    }
  });
  log_level_.store(opt_.log_level);
  zel::log::testing::set_sink(
      [this](int, int level, const std::string& text) { on_log_line(level, text); });
  zel::time::testing::set_start_hook([this](const zel::time::testing::Armed& armed, double scale) {
    // A back-off is announced by "Should retry in" on the arming thread; the
    // plug-in's other timers (answer deadlines) are not waits for a retry.
    if (std::exchange(t_backoff_announced, false) && armed.interval == 0) {
      on_timer(armed.seconds, scale);
    }
  });
}

Host::~Host() {
  if (plugin_.loaded()) {
    stop_plugin(Next::kEnd);
  }
  zel::setMgmt::testing::set_read_hook({});
  zel::time::testing::set_start_hook({});
  zel::log::testing::set_sink({});
  if (wake_fd_ >= 0) {
    close(wake_fd_);
  }
}

// The signal must not be 0, which stands for no stop. This takes mutexes, so it has to be called
// from an ordinary thread and not from inside a signal handler.
void Host::request_stop(int signal) {
  int none = 0;
  // Only the first call takes effect. If SIGINT (2) is followed by SIGTERM (15), the second
  // returns here and the run still exits with 128 + 2 = 130.
  if (!stop_signal_.compare_exchange_strong(none, signal)) {
    return;
  }
  // Each wait tests the flag under its own lock, so taking the lock once
  // here means none of them can miss the notification.
  { std::lock_guard<std::mutex> lock(seen_mu_); }
  seen_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(stop_mu_); }
  stop_cv_.notify_all();
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    const ssize_t written = write(wake_fd_, &one, sizeof one);
    static_cast<void>(written);  // full only if already signalled
  }
}

void Host::on_log_line(int level, const std::string& text) {
  if (level <= log_level_.load()) {
    // One write per line, as the library's own output: lines never interleave.
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    static_cast<void>(written);
  }
  if (text.find("]: Should retry in ") != std::string::npos) {
    t_backoff_announced = true;
  }
  for (const char* marker :
       {"]: TasksThread received run signal on task ",
        "]: TasksThread received retry signal on task ",
        "[report()]: Reporting status for command ", "[report()]: Reporting summary for command ",
        "[complete_command()]: Completing command "}) {
    std::string task = after(text, marker);
    if (!task.empty()) {
      t_task = std::move(task);
      return;
    }
  }
  // "Command <command> <id> is already running: ..." and "Command <command>
  // <id> finished with status <status>: answering it again".
  const std::string again = after(text, "]: Command ");
  if (!again.empty()) {
    const std::size_t space = again.find(' ');
    constexpr char kRunning[] = " is already running: the first delivery answers it";
    constexpr char kFinished[] = " finished with status ";
    constexpr char kAnswering[] = ": answering it again";
    const std::size_t running = again.rfind(kRunning);
    const std::size_t finished = again.rfind(kFinished);
    const std::size_t answering = again.rfind(kAnswering);
    if (space != std::string::npos && running != std::string::npos && running > space) {
      recorder_.on_redelivery(again.substr(0, space), again.substr(space + 1, running - space - 1),
                              false, "");
    } else if (space != std::string::npos && finished != std::string::npos && finished > space &&
               answering != std::string::npos && answering > finished) {
      const std::size_t status = finished + sizeof kFinished - 1;
      recorder_.on_redelivery(again.substr(0, space), again.substr(space + 1, finished - space - 1),
                              true, again.substr(status, answering - status));
    }
    return;
  }
  // "No answer from <service>/<method> in N s: ..." (a direct command's
  // completion) and "No answer from <service>/<method> for task T in N s".
  const std::string gave_up = after(text, "]: No answer from ");
  const std::size_t in = gave_up.find(" in ");
  if (in != std::string::npos) {
    std::string what = gave_up.substr(0, std::min(in, gave_up.find(" for task ")));
    const std::size_t slash = what.rfind('/');
    if (slash != std::string::npos) {
      recorder_.on_gave_up(what.substr(0, slash), what.substr(slash + 1),
                           static_cast<std::int32_t>(std::atoi(gave_up.c_str() + in + 4)));
    }
    return;
  }
  // "Settings store F is damaged; moved aside to A and started empty".
  const std::string damaged = after(text, "]: Settings store ");
  const std::size_t aside = damaged.find(" is damaged; moved aside to ");
  const std::size_t started = damaged.rfind(" and started empty");
  if (aside != std::string::npos && started != std::string::npos && started > aside) {
    // The store writes this line holding its lock: told to the recorder,
    // which reads the store under its own, once open returns.
    const std::size_t from = aside + std::strlen(" is damaged; moved aside to ");
    std::lock_guard<std::mutex> lock(reset_mu_);
    reset_file_ = damaged.substr(0, aside);
    reset_aside_ = damaged.substr(from, started - from);
    return;
  }
  const std::string kept = after(text, "]: Keeping task record ");
  if (!kept.empty()) {
    const std::size_t end = std::min(kept.find(": "), kept.find(" for the next start"));
    const std::string task = kept.substr(0, end);
    const std::size_t why = kept.find(": ");
    {
      std::lock_guard<std::mutex> lock(kept_mu_);
      kept_.insert(task);
    }
    recorder_.on_record_kept(task, why == std::string::npos ? kept : kept.substr(why + 2));
    return;
  }
  // "Keeping <n> task records that are no task command here: a, b, ...":
  // one line for several, naming the first few.
  const std::string several = after(text, " task records that are no task command here: ");
  if (!several.empty()) {
    std::size_t from = 0;
    while (from <= several.size()) {
      std::size_t end = several.find(", ", from);
      if (end == std::string::npos) {
        end = several.size();
      }
      const std::string task = several.substr(from, end - from);
      if (!task.empty() && task != "...") {
        {
          std::lock_guard<std::mutex> lock(kept_mu_);
          kept_.insert(task);
        }
        recorder_.on_record_kept(task, "it is no task command here");
      }
      from = end + 2;
    }
    return;
  }
  const std::string dropped = after(text, "]: Dropping unreadable task record ");
  if (!dropped.empty()) {
    recorder_.on_record_dropped(dropped);
  }
}

// The scale is real time per nominal time: 60 s at 0.05 ends 3 s from now. The sum is done in
// floating point and then converted to the clock's ticks, so fractions of a second are kept.
void Host::on_timer(std::int32_t seconds, double scale) {
  const auto real = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(seconds) * scale));
  {
    std::lock_guard<std::mutex> lock(backoff_mu_);
    // A new back-off of the same task replaces the old one. Entries are not removed when they run
    // out; readers compare until with the current time instead. The name is empty if this thread
    // has logged no task yet.
    backoffs_[t_task] = Backoff{seconds, std::chrono::steady_clock::now() + real};
  }
  recorder_.on_backoff(t_task, seconds, scale);
}

bool Host::backoff_armed() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(backoff_mu_);
  return std::any_of(backoffs_.begin(), backoffs_.end(),
                     [now](const auto& entry) { return entry.second.until > now; });
}

std::string Host::backoffs_text() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(backoff_mu_);
  std::string text;
  for (const auto& entry : backoffs_) {
    if (entry.second.until <= now) {
      continue;
    }
    const auto left = std::chrono::duration<double>(entry.second.until - now).count();
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%s waits %d s for its next attempt (%.3f s real left)",
                  entry.first.empty() ? "a task" : entry.first.c_str(),
                  static_cast<int>(entry.second.seconds), left);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text;
}

void Host::set_time_scale(double scale) {
  current_scale_ = scale;
  zel::time::set_scale(1.0 / scale);
  agent_.set_latency_scale(1.0 / scale);
  recorder_.set_time_scale(scale);
}

// The rule is added even when the note is printed; its service and method just do not narrow it.
void Host::add_rule(const zel::sim::Rule& rule, const std::string& where) {
  if (rule.refuse_create && (!rule.service.empty() || !rule.method.empty())) {
    note(where + ": a \"refuse\": \"create\" rule takes the next creations whatever their " +
         "service and method: a request has neither when it is created");
  }
  agent_.add_rule(rule);
}

void Host::fail(const std::string& text, bool tool) {
  note(text);
  failure_ = text;
  tool_error_ = tool;
}

int Host::prepare() {
  // Every line reaches on_log_line, which shows those up to the log level.
  zel::log::set_threshold(3);
  log_level_.store(opt_.log_level);
  set_time_scale(opt_.time_scale);
  if (!opt_.trace.empty()) {
    std::string error;
    if (!recorder_.open_trace(opt_.trace, error)) {
      fail(error, true);
      return kExitFailure;
    }
  }
  if (zel::setMgmt::standin::open(opt_.store) != 0) {
    fail("cannot open the store " + (opt_.store.empty() ? "in memory" : opt_.store), true);
    return kExitFailure;
  }
  std::string reset_file;
  std::string reset_aside;
  {
    std::lock_guard<std::mutex> lock(reset_mu_);
    reset_file.swap(reset_file_);
    reset_aside.swap(reset_aside_);
  }
  if (!reset_aside.empty()) {
    std::vector<std::string> names;
    const bool listed = stored_task_names(reset_aside, names);
    recorder_.on_store_reset(reset_file, reset_aside, names, listed);
  }
  const int rc = load_commands();
  if (rc != kExitOk) {
    return rc;
  }
  // Records an earlier run left, before init can restore or drop them.
  recorder_.poll_store(true);
  for (std::size_t i = 0; i < opt_.cloud.size(); ++i) {
    zel::sim::Rule rule;
    std::string error;
    const std::string where = "--cloud " + std::to_string(i + 1);
    if (!parse_rule_text(opt_.cloud[i], rule, error)) {
      fail(where + ": " + error, true);
      return kExitScenario;
    }
    add_rule(rule, where);
  }
  return kExitOk;
}

// A file given now and one a store remembers from an earlier run are checked
// the same way, so that a bad one stops the run before the plug-in loads.
int Host::load_commands() {
  std::string file = opt_.commands;
  std::string where = " given by --commands";
  if (file.empty()) {
    if (zel::setMgmt::getKey(zel::commands::standin::kMapFileKey, file) != 0 || file.empty()) {
      return kExitOk;
    }
    where = " that the store " + opt_.store + " remembers from an earlier run";
  }
  std::string error;
  if (access(file.c_str(), R_OK) != 0) {
    error = std::strerror(errno);
  } else if (zel::commands::standin::load_file(file, error) != 0 && error.empty()) {
    error = "unusable";
  }
  if (!error.empty()) {
    fail("cannot use the commands file " + file + where + ": " + error, true);
    return kExitScenario;
  }
  // The library reads the file named by this setting at every init, so a
  // restart keeps the same map and outcomes.
  if (!opt_.commands.empty() &&
      zel::setMgmt::setKey(zel::commands::standin::kMapFileKey, absolute(opt_.commands)) != 0) {
    fail("cannot write the setting " + std::string(zel::commands::standin::kMapFileKey), true);
    return kExitFailure;
  }
  return kExitOk;
}

bool Host::start_plugin(Next how) {
  {
    // Each load says again what it keeps.
    std::lock_guard<std::mutex> lock(kept_mu_);
    kept_.clear();
  }
  std::string error;
  // The first load opens --plugin itself; a restart, a copy of it.
  const bool first = plugin_.file().empty();
  const std::string file = how == Next::kReload && !first ? plugin_.file() : opt_.plugin;
  if (!plugin_.load(file, error, how == Next::kRestart && !first)) {
    // A file that is not there is the run's mistake; one that will not load, the plug-in's.
    fail("cannot load the plug-in: " + error, access(file.c_str(), F_OK) != 0);
    return false;
  }
  std::vector<std::string> unused;
  const bool ok = plugin_.api()->init(&agent_, unused);
  recorder_.on_plugin_loaded();
  if (!ok) {
    fail("the plug-in's init failed", false);
    return false;
  }
  return true;
}

void Host::stop_plugin(Next next) {
  // The scenario's events before this line reach the plug-in first: a line
  // after an event is no cut across it.
  if (!agent_.wait_delivered(milliseconds(opt_.idle_timeout_ms))) {
    note("events still queued at unload are dropped");
  }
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
  recorder_.on_plugin_unloading(next != Next::kEnd);
  const bool unloaded = plugin_.unload();
  if (!unloaded && next == Next::kReload) {
    note("the plug-in stayed loaded after dlclose; its globals survive the reload");
  } else if (!unloaded && next == Next::kRestart) {
    note("the plug-in stayed loaded after dlclose; the restart loads a fresh copy of it");
  }
}

bool Host::wait_idle(const std::string& where) {
  auto nothing_running = [this] {
    recorder_.poll_store();
    std::vector<std::string> names;
    if (zel::setMgmt::enumSubkeys("/tasks", names) != 0) {
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(kept_mu_);
      for (const std::string& name : names) {
        if (kept_.count(name) == 0) {
          return false;
        }
      }
    }
    return zel::commands::testing::wait_runners(milliseconds(0));
  };
  // In slices, so that a stop asked for meanwhile ends the wait. A slice in
  // which a task waits for its next attempt is not idle time: back-off
  // delays are as long as the plug-in makes them.
  const auto timeout = std::chrono::steady_clock::duration(milliseconds(opt_.idle_timeout_ms));
  std::chrono::steady_clock::duration counted{0};
  while (counted < timeout && !stopping()) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(kStopCheck, timeout - counted);
    const bool waiting = backoff_armed();
    const auto begin = std::chrono::steady_clock::now();
    // An answer to a request the plug-in gave up is awaited by nobody.
    const std::set<std::uint64_t> abandoned = recorder_.abandoned();
    const auto awaited = [&abandoned](std::uint64_t seq) { return abandoned.count(seq) == 0; };
    if (agent_.wait_idle(std::chrono::ceil<milliseconds>(slice), nothing_running, awaited)) {
      // A later wait_request looks only at requests made from here on.
      std::lock_guard<std::mutex> lock(seen_mu_);
      seen_cursor_ = seen_.size();
      return true;
    }
    if (!waiting && !backoff_armed()) {
      counted += std::chrono::steady_clock::now() - begin;
    }
  }
  if (stopping()) {
    return false;
  }
  failure_ = "not idle after " + std::to_string(opt_.idle_timeout_ms) + " ms";
  tool_error_ = false;
  note(where + ": " + failure_ + ": " + pending_text());
  return false;
}

// What a wait for idle is still waiting for, with what shortens it.
std::string Host::pending_text() {
  std::vector<std::string> parts{"the store holds " + stored_tasks()};
  const std::string backoffs = backoffs_text();
  if (!backoffs.empty()) {
    parts.push_back(backoffs);
  }
  // The longest real wait left, of back-offs and latencies the plug-in awaits.
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{0};
  {
    std::lock_guard<std::mutex> lock(backoff_mu_);
    for (const auto& entry : backoffs_) {
      longest = std::max(longest, entry.second.until - now);
    }
  }
  // Each request still out, by what holds its answer: a latency, or nothing
  // (a "drop" rule took it), named by what it is for.
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> due;
  for (const zel::sim::PendingAnswer& answer : agent_.pending_answers()) {
    due[answer.seq] = answer.due;
  }
  std::vector<std::string> latency;
  std::vector<std::string> unanswered;
  int given_up = 0;
  for (const Recorder::Outstanding& out : recorder_.outstanding()) {
    if (out.abandoned) {
      ++given_up;
      continue;
    }
    const std::string what = out.service + "/" + out.method +
                             (!out.task.empty()         ? " for task " + out.task
                              : !out.command_id.empty() ? " for command " + out.command_id
                                                        : "");
    const auto held = due.find(out.seq);
    if (held != due.end()) {
      latency.push_back(what);
      longest = std::max(longest, held->second - now);
    } else {
      unanswered.push_back(what);
    }
  }
  const auto list = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
      text += (text.empty() ? "" : ", ") + item;
    }
    return text;
  };
  if (!latency.empty()) {
    parts.push_back(plural(static_cast<int>(latency.size()), "answer", "answers") +
                    " held by a cloud latency (" + list(latency) + ")");
  }
  // Answers the cloud will not give: the plug-in waits for them until its
  // answer deadline.
  const bool no_answer = !unanswered.empty();
  if (no_answer) {
    parts.push_back(plural(static_cast<int>(unanswered.size()), "request", "requests") +
                    " the cloud took and does not answer (" + list(unanswered) +
                    "): the plug-in awaits " + (unanswered.size() == 1 ? "it" : "them") +
                    " until its answer deadline");
  }
  if (given_up > 0) {
    parts.push_back(plural(given_up, "request", "requests") +
                    " the plug-in gave up at their deadline, whose answers are not waited for");
  }
  const bool runner = !zel::commands::testing::wait_runners(milliseconds(0));
  if (runner) {
    parts.push_back(no_answer ? "a command runner is running (it may await that answer)"
                              : "a command runner is running");
  }
  std::string text;
  for (const auto& part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  text += ".";
  // A scale that would end the longest wait within half the time-out.
  const double left = std::chrono::duration<double>(longest).count();
  const double budget = opt_.idle_timeout_ms / 2000.0;
  if (left > budget && budget > 0) {
    const double scale = std::ceil(current_scale_ * left / budget);
    char advice[160];
    std::snprintf(advice, sizeof advice,
                  " The longest wait has %.3f s real left at --time-scale %g; --time-scale %g "
                  "would end it within %.3f s.",
                  left, current_scale_, scale, budget);
    text += advice;
  }
  if (no_answer) {
    // The deadline is a timer, which --time-scale shortens; a longer
    // time-out helps only once it covers the whole deadline.
    text +=
        " --time-scale makes the answer deadline pass sooner; --idle-timeout-ms helps only "
        "if it outlasts the deadline.";
  } else if (runner) {
    text += " A runner's delay is not scaled: --idle-timeout-ms waits longer.";
  }
  return text;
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
    if (stopping()) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure_ = "no request to " +
                 (which.service.empty() ? std::string("any service") : which.service) + ", " +
                 (which.method.empty() ? std::string("any method") : "method " + which.method) +
                 " within " + std::to_string(opt_.idle_timeout_ms) + " ms";
      tool_error_ = false;
      note(where + ": " + failure_);
      return false;
    }
    seen_cv_.wait_until(lock, deadline);
  }
}

void Host::deliver(json_t* event, int number) {
  json_t* params = json_object_get(json_object_get(event, "app_fields"), "event_params");
  const char* command = member_text(params, "command");
  json_t* id_value = json_object_get(params, "command_id");
  const char* command_id = json_string_value(id_value);
  Summary::Kind kind = Summary::Kind::kUnknown;
  if (command != nullptr) {
    auto it = zel::commands::commands_map.find(command);
    if (it != zel::commands::commands_map.end()) {
      kind = it->second.second == zel::commands::CommandType::kDirect ? Summary::Kind::kDirect
                                                                      : Summary::Kind::kTask;
    }
  }
  // Whether a registration takes it is told before the delivery: the
  // delivery's first request may reach the recorder before deliver returns,
  // and must find the delivery's row.
  bool taken = false;
  if (command != nullptr) {
    for (const auto& registration : agent_.registrations()) {
      taken = taken || (registration.commands != nullptr &&
                        std::find(registration.commands->begin(), registration.commands->end(),
                                  command) != registration.commands->end());
    }
  }
  const std::int64_t at = recorder_.now();
  // The plug-in drops an event without a text command_id without a word.
  std::string why;
  if (command == nullptr) {
    why = "no app_fields.event_params.command text";
  } else if (!taken) {
    why = "no registration takes the command \"" + std::string(command) + "\"";
  } else if (id_value == nullptr) {
    why = "no command_id";
  } else if (command_id == nullptr) {
    why = "command_id is not a string";
  }
  const std::string id = command_id != nullptr ? command_id : at_line(number);
  recorder_.on_event(command != nullptr ? command : "", id, kind, why, at);
  if (taken) {
    agent_.deliver(event);
  }
  if (!why.empty()) {
    note(at_line(number) + ": " + why + "; the event is dropped");
  }
}

int Host::run_action(const Action& action, int number) {
  using Kind = Action::Kind;
  const std::string where = at_line(number);
  switch (action.kind) {
    case Kind::kSkip:
      return kExitOk;
    case Kind::kEvent:
      deliver(action.json.get(), number);
      break;
    case Kind::kExpire: {
      const char* command = member_text(action.json.get(), "command");
      const char* id = member_text(action.json.get(), "command_id");
      const std::int64_t at = recorder_.now();
      recorder_.on_expire_delivered(command != nullptr ? command : "", id != nullptr ? id : where,
                                    at);
      const bool result = plugin_.api()->handle_cmd(action.json.get());
      // handle_cmd takes only an object with both texts; without them it
      // returns false, which reads as "started", yet starts nothing.
      const bool whole = command != nullptr && id != nullptr;
      recorder_.on_expire(command != nullptr ? command : "", id != nullptr ? id : where,
                          result || !whole, at);
      if (!whole) {
        note(where + ": the expiry has no \"" + (command == nullptr ? "command" : "command_id") +
             "\" text, so the plug-in took it for no command and sent nothing");
      } else if (result) {
        note(where + ": handle_cmd started no report");
      }
      break;
    }
    case Kind::kSleep: {
      // Real time, but a stop still ends it.
      std::unique_lock<std::mutex> lock(stop_mu_);
      stop_cv_.wait_for(lock, milliseconds(static_cast<long long>(action.number)),
                        [this] { return stopping(); });
      break;
    }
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
    case Kind::kReload: {
      const bool restart = action.kind == Kind::kRestart;
      note(where + (restart ? ": restart: uninit and dlclose, then a fresh load and init on the "
                              "same store"
                            : ": reload: uninit and dlclose, then dlopen of the same file and "
                              "init on the same store"));
      stop_plugin(restart ? Next::kRestart : Next::kReload);
      note(where + ": the store holds " + stored_tasks());
      const int reads = ledger_reads_.load();
      if (!start_plugin(restart ? Next::kRestart : Next::kReload)) {
        return kExitFailure;
      }
      if (ledger_reads_.load() > reads) {
        note(where + ": init read the ledger " + kLedgerKey);
      }
      break;
    }
    case Kind::kCloud:
      add_rule(action.rule, where);
      break;
    case Kind::kTimeScale:
      set_time_scale(action.number);
      break;
    case Kind::kLogLevel:
      log_level_.store(static_cast<int>(action.number));
      break;
  }
  recorder_.poll_store();
  return kExitOk;
}

int Host::finish_scenario() {
  if (wait_idle("end of the scenario")) {
    return kExitOk;
  }
  run_end_.idle = false;
  run_end_.why = stopping() ? "" : failure_;
  return kExitFailure;
}

void Host::stopped_at(int number, const std::vector<Line>* lines) {
  run_end_.completed = false;
  run_end_.line = number;
  run_end_.why = stopping() ? "" : failure_;
  run_end_.stream = lines == nullptr;
  for (std::size_t i = 0; lines != nullptr && i < lines->size(); ++i) {
    const Line& line = (*lines)[i];
    if (line.number > number && line.action.kind != Action::Kind::kSkip) {
      run_end_.not_run.push_back(line.number);
    }
  }
}

int Host::run_file(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail("cannot read the scenario " + opt_.scenario + ": " + std::strerror(errno), true);
      return kExitScenario;
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<Line> lines;
  int bad = 0;
  std::string errors;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    Line line;
    line.number = static_cast<int>(lines.size()) + 1;
    std::string error;
    if (!parse_line(text.substr(at, end - at), line.action, error)) {
      note("scenario " + at_line(line.number) + ": " + error);
      errors += (errors.empty() ? "" : "; ") + at_line(line.number) + ": " + error;
      ++bad;
      // Not run, as every other line: counted among those that did not.
      line.action.kind = Action::Kind::kSleep;
    }
    lines.push_back(std::move(line));
    at = end + 1;
  }
  // Before the first line, every line but blank and comment lines is one that did not run.
  auto none_ran = [this, &lines](int rc) {
    stopped_at(0, &lines);
    return rc;
  };
  if (bad > 0) {
    note("the scenario has " + std::to_string(bad) + (bad == 1 ? " bad line" : " bad lines") +
         "; nothing was run");
    failure_ = "the scenario has " + plural(bad, "bad line", "bad lines") + " (" + errors + ")";
    tool_error_ = true;
    return none_ran(kExitScenario);
  }
  const int rc = prepare();
  if (rc != kExitOk) {
    return none_ran(rc);
  }
  if (!start_plugin()) {
    return none_ran(kExitFailure);
  }
  started_ = true;
  int last = 0;
  for (const Line& line : lines) {
    if (stopping()) {
      stopped_at(last, &lines);
      return kExitOk;
    }
    failure_.clear();
    const int line_rc = run_action(line.action, line.number);
    if (line.action.kind != Action::Kind::kSkip) {
      last = line.number;
    }
    if (line_rc != kExitOk || stopping()) {
      stopped_at(line.number, &lines);
      return line_rc;
    }
  }
  return finish_scenario();
}

int Host::run_stream(int fd) {
  // At a terminal a typo is reported and the session goes on; from a pipe a
  // bad line stops the run, as a file's does.
  const bool terminal = isatty(fd) != 0;
  if (terminal) {
    note("reading scenario lines from the terminal; --help for the format");
  }
  int rc = prepare();
  if (rc != kExitOk) {
    return rc;
  }
  if (!start_plugin()) {
    return kExitFailure;
  }
  started_ = true;
  std::string pending;
  bool eof = false;
  std::string text;
  for (int number = 1;; ++number) {
    switch (read_stream_line(fd, wake_fd_, pending, eof, text)) {
      case Read::kLine:
        break;
      case Read::kEnd:
        return finish_scenario();
      case Read::kStop:
        stopped_at(number - 1, nullptr);
        return kExitOk;
      case Read::kError:
        fail("reading the scenario failed: " + std::string(std::strerror(errno)), true);
        stopped_at(number - 1, nullptr);
        return kExitFailure;
    }
    Action action;
    std::string error;
    if (!parse_line(text, action, error)) {
      note("scenario " + at_line(number) + ": " + error);
      if (terminal) {
        note(at_line(number) + " not run; the next line, please");
        continue;
      }
      failure_ = "scenario " + at_line(number) + ": " + error;
      tool_error_ = true;
      stopped_at(number, nullptr);
      return kExitScenario;
    }
    failure_.clear();
    rc = run_action(action, number);
    if (rc != kExitOk || stopping()) {
      stopped_at(number, nullptr);
      return rc;
    }
  }
}

int Host::run() {
  int fd = 0;
  if (opt_.scenario != "-") {
    fd = open(opt_.scenario.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fail("cannot read the scenario " + opt_.scenario + ": " + std::strerror(errno), true);
      return finish(kExitScenario);
    }
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    fail("cannot read the scenario " + opt_.scenario + ": " + std::strerror(EISDIR), true);
    close(fd);
    return finish(kExitScenario);
  }
  const bool whole = S_ISREG(st.st_mode);
  int rc = whole ? run_file(fd) : run_stream(fd);
  if (fd != 0) {
    close(fd);
  }
  return finish(rc);
}

std::string Host::run_name() const {
  if (!opt_.name.empty()) {
    return opt_.name;
  }
  if (opt_.scenario == "-") {
    return "stdin";
  }
  // The file's name without its folder and its last extension.
  std::string name = opt_.scenario.substr(opt_.scenario.find_last_of('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    name.erase(dot);
  }
  return name.empty() ? opt_.scenario : name;
}

int Host::finish(int rc) {
  const int signal = stop_signal_.load();
  if (signal != 0) {
    note(std::string("stopped by ") + signal_name(signal) +
         "; finishing as at the end of a scenario");
    rc = 128 + signal;
  }
  if (plugin_.loaded()) {
    stop_plugin(Next::kEnd);
  }
  if (signal != 0) {
    run_end_.signal = signal_name(signal);
  }
  if (!started_) {
    run_end_.started = false;
    run_end_.completed = false;
    run_end_.why = failure_;
  }
  // A stop by signal (a cancelled job) is not the plug-in's fault either.
  run_end_.tool_error = rc == kExitScenario || signal != 0 || tool_error_;
  recorder_.set_name(run_name());
  recorder_.on_end(!opt_.store.empty());
  recorder_.on_run_end(run_end_);
  if (opt_.fail_on_attention && rc == kExitOk && recorder_.needs_attention()) {
    rc = kExitAttention;
  }
  if (opt_.summary) {
    recorder_.print_summary(stderr);
  }
  std::string error;
  if (!opt_.summary_json.empty() && !recorder_.write_summary_json(opt_.summary_json, rc, error)) {
    note(error);
    rc = rc == kExitOk ? kExitFailure : rc;
  }
  if (!opt_.junit.empty() && !recorder_.write_junit(opt_.junit, error)) {
    note(error);
    rc = rc == kExitOk ? kExitFailure : rc;
  }
  recorder_.close_trace();
  zel::setMgmt::standin::close();
  return rc;
}

}  // namespace zelhost
