// Guards crash safety through zelhost on a file store: zelhost is killed with
// SIGKILL once inside each of the seven task states, by a commands library
// that aborts inside a task's setter or run_task at every start (the guard
// must give the step up at the fourth start), and then at random moments over
// many runs. Each restart on the same file must resume the task
// where its record says, every task must reach its completion report, no
// record may outlive its task, and the SQLite file must always pass
// PRAGMA integrity_check. ZCH_CRASH_SECONDS and ZCH_CRASH_SEED override the
// random phase's bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr std::chrono::seconds kDeadline{20};

long env_or(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// zelhost as a child process: its scenario is fed through stdin, and its
// stdout (request and answer lines) and stderr (log lines, notes, gates) are
// collected line by line.
class Host {
 public:
  Host(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // A run that aborts leaves no core file behind; the child inherits the limit.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    zel_test::Child child = zel_test::spawn_zelhost(args, env);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_ = child.err;
  }
  ~Host() {
    if (pid_ > 0 && !reaped_) {
      kill9();
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ssize_t written = write(in_, text.data(), text.size());
    (void)written;
  }
  void close_stdin() { close_fd(in_); }

  // Reads until pred holds over what was read, or the deadline passes.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline) {
    const auto until = Clock::now() + deadline;
    while (!pred()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !pump(static_cast<int>(left))) {
        return pred();
      }
    }
    return true;
  }
  bool wait_out(const std::string& part) {
    return wait_for([&] { return has(out_lines_, part); });
  }
  bool wait_err(const std::string& part) {
    return wait_for([&] { return has(err_lines_, part); });
  }

  void kill9() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      drain();
    }
  }

  // The exit status, or -1 when it did not exit within the deadline.
  int wait_exit(std::chrono::milliseconds deadline = kDeadline) {
    const auto until = Clock::now() + deadline;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        return -1;
      }
      pump(10);
    }
    reaped_ = true;
    drain();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const Lines& out() const { return out_lines_; }
  const Lines& err() const { return err_lines_; }

  static bool has(const Lines& lines, const std::string& part) {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  static void close_fd(int& fd) {
    if (fd != -1) {
      close(fd);
      fd = -1;
    }
  }

  // Everything the dead child left in the pipes, up to their end.
  void drain() {
    const auto until = Clock::now() + kDeadline;
    while ((out_ != -1 || err_ != -1) && Clock::now() < until) {
      pump(100);
    }
  }

  // One poll over both outputs; false when both are at their end.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ == -1 && err_ == -1) {
      return false;
    }
    if (poll(fds, 2, timeout_ms) <= 0) {
      return true;
    }
    read_into(fds[0], out_, out_buffer_, out_lines_);
    read_into(fds[1], err_, err_buffer_, err_lines_);
    return out_ != -1 || err_ != -1;
  }

  static void read_into(const pollfd& p, int& fd, std::string& buffer, Lines& lines) {
    if (fd == -1 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return;
    }
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      close_fd(fd);
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = buffer.find('\n')) != std::string::npos) {
      lines.push_back(buffer.substr(0, at));
      buffer.erase(0, at + 1);
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  Lines out_lines_;
  Lines err_lines_;
};

// The store file seen from outside, through SQLite itself.
class StoreFile {
 public:
  explicit StoreFile(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr) {
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~StoreFile() { sqlite3_close(db_); }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  std::string integrity() const {
    const auto rows = query("PRAGMA integrity_check");
    return rows.empty() ? "no answer" : rows.front().second;
  }
  // Every key below /tasks with its value.
  std::map<std::string, std::string> tasks() const {
    std::map<std::string, std::string> out;
    for (const auto& row : query("SELECT key, value FROM settings WHERE key LIKE '/tasks/%'")) {
      out[row.first] = row.second;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> query(const char* sql) const {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return rows;
    }
    const bool two = sqlite3_column_count(stmt) > 1;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      rows.emplace_back(two ? text(0) : std::string(), two ? text(1) : text(0));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  sqlite3* db_ = nullptr;
};

std::string event(const std::string& command, const std::string& id) {
  return R"({"app_fields": {"event_params": {"command": ")" + command + R"(", "command_id": ")" +
         id + R"(", "command_params": {"password": "pw"}}}})";
}

// Request lines only (answers and notes are left out), in order.
Lines requests(const Lines& out) {
  Lines lines;
  for (const auto& line : out) {
    if (line.rfind("{\"service\"", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Command ids of the completion requests among lines.
std::set<std::string> completed_ids(const Lines& out) {
  std::set<std::string> ids;
  const std::string key = "\"command_id\": \"";
  for (const auto& line : requests(out)) {
    const auto at = line.find(key);
    if (line.find("\"method\": \"complete\"") != std::string::npos && at != std::string::npos) {
      const auto from = at + key.size();
      ids.insert(line.substr(from, line.find('"', from) - from));
    }
  }
  return ids;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    store_ = temp_.file("store.db");
  }

  std::vector<std::string> host_args(const std::vector<std::string>& rules,
                                     const char* time_scale = "1") const {
    std::vector<std::string> args{"--store",           store_, "--scenario",   "-",
                                  "--log-level",       "0",    "--time-scale", time_scale,
                                  "--idle-timeout-ms", "60000"};
    for (const auto& rule : rules) {
      args.push_back("--cloud");
      args.push_back(rule);
    }
    return args;
  }

  // A run with nothing new to do: it recovers what the file holds and ends
  // once no task is left.
  void restart_and_drain(Lines& out) {
    Host host(host_args({}), {});
    ASSERT_TRUE(host.started());
    host.close_stdin();
    const int status = host.wait_exit(std::chrono::seconds(60));
    out = host.out();
    ASSERT_EQ(status, 0) << "the restart did not end idle:\n" << join(host.err());
  }

  static std::string join(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) {
      text += line + "\n";
    }
    return text;
  }

  zel_test::TempDir temp_;
  std::string dir_;
  std::string store_;
};

struct StateCase {
  int state;
  std::vector<std::string> rules;  // cloud rules of the run that is killed
  const char* gate;                // crash gate preloaded instead, or nullptr
  const char* marker;              // the line part that shows the task there
  // What the restart sends first; nullptr: nothing at all.
  const char* first_after_restart;
  // The commands library aborts here at every start instead ("abort" section
  // of a commands file), or nullptr. Starts 1 to 3 die, the fourth gives the
  // step up and reports "error_system".
  const char* abort_in = nullptr;
};

constexpr int kDyingStarts = 3;

const char kSlow[] = R"("latency_ms": 3600000)";
const char kRunning[] = R"("method": "report_status", "body": {"status": "running")";
const char kIdle[] = R"("method": "report_status", "body": {"status": "idle")";
const char kComplete[] = R"("method": "complete")";
const char kSummary[] = R"("method": "report_summary")";

std::string slow(const char* service, const char* method, int count) {
  return std::string(R"({"service": ")") + service + R"(", "method": ")" + method + R"(", )" +
         kSlow + R"(, "count": )" + std::to_string(count) + "}";
}

TEST_F(CrashTest, KillInsideEachState_TheRestartResumesThereAndCompletes) {
  const StateCase cases[] = {
      {0, {slow("connect/tasks_mgmt", "report_status", 1)}, nullptr, kRunning, kRunning},
      // A record in state 1 has no detailed status yet: it starts over.
      {1, {}, "config", "crash-gate: config", kRunning},
      {2, {}, "run", "crash-gate: run", kComplete},
      {3, {slow("connect/commands", "complete", 1)}, nullptr, kComplete, kComplete},
      {4, {slow("connect/tasks_mgmt", "report_summary", 1)}, nullptr, kSummary, kSummary},
      // Later rules come first: the running report is fast, the idle one slow.
      {5,
       {slow("connect/tasks_mgmt", "report_status", -1),
        R"({"service": "connect/tasks_mgmt", "method": "report_status", "count": 1})"},
       nullptr,
       kIdle,
       kIdle},
      // Held in the removal of the finished task's record.
      {6, {}, "finish", "crash-gate: finish", nullptr},
      // A record in state 1 starts over, so each start reports "running" again.
      {1,
       {},
       nullptr,
       "abort in config_reset_password",
       kRunning,
       R"({"setters": ["config_reset_password"]})"},
      {2,
       {},
       nullptr,
       "abort in run_task(reset_wifi)",
       kComplete,
       R"({"run_task": ["reset_wifi"]})"},
  };
  const std::string commands_file = dir_ + "/commands.json";
  for (const auto& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state) + (c.abort_in != nullptr ? " abort" : ""));
    // Each row its own command id: the store's ledger answers one that finished.
    const std::string id = "k" + std::to_string(c.state) + (c.abort_in != nullptr ? "a" : "");
    if (c.abort_in != nullptr) {
      std::ofstream(commands_file) << R"({"abort": )" << c.abort_in << "}\n";
    }
    {
      std::map<std::string, std::string> env;
      if (c.gate != nullptr) {
        env["LD_PRELOAD"] = ZCH_CRASH_GATE_LIB;
        env["ZCH_CRASH_GATE"] = c.gate;
      }
      auto args = host_args(c.rules);
      if (c.abort_in != nullptr) {
        args.insert(args.end(), {"--commands", commands_file});
      }
      Host host(args, env);
      ASSERT_TRUE(host.started());
      host.send(event("reset_wifi", id));
      const bool there = c.gate != nullptr || c.abort_in != nullptr ? host.wait_err(c.marker)
                                                                    : host.wait_out(c.marker);
      ASSERT_TRUE(there) << "never reached: " << c.marker << "\n" << join(host.err());
      if (c.abort_in != nullptr) {
        EXPECT_EQ(host.wait_exit(), 128 + SIGABRT) << "start 1";
      }
      const auto record = StoreFile(store_).tasks();
      EXPECT_EQ(record.count("/tasks/reset_wifi/state") ? record.at("/tasks/reset_wifi/state")
                                                        : std::string("none"),
                std::to_string(c.state));
      EXPECT_EQ(record.count("/tasks/reset_wifi/command_id")
                    ? record.at("/tasks/reset_wifi/command_id")
                    : std::string("none"),
                id);
      host.kill9();
    }
    EXPECT_EQ(StoreFile(store_).integrity(), "ok") << "after the kill";

    // The store keeps naming the commands file: every start dies the same way.
    for (int start = 2; c.abort_in != nullptr && start <= kDyingStarts; ++start) {
      Host host(host_args({}), {});
      ASSERT_TRUE(host.started());
      host.close_stdin();
      EXPECT_EQ(host.wait_exit(), 128 + SIGABRT) << "start " << start << "\n" << join(host.err());
      EXPECT_TRUE(Host::has(host.err(), c.marker)) << "start " << start;
      // The count names the state it was counted in.
      EXPECT_EQ(StoreFile(store_).tasks().at("/tasks/reset_wifi/interrupted"),
                std::to_string(start - 1) + ":" + std::to_string(c.state));
    }

    Lines out;
    restart_and_drain(out);
    if (HasFatalFailure()) {
      return;
    }
    const Lines sent = requests(out);
    if (c.first_after_restart == nullptr) {
      EXPECT_TRUE(sent.empty()) << join(sent);
    } else {
      ASSERT_FALSE(sent.empty());
      EXPECT_NE(sent.front().find(c.first_after_restart), std::string::npos) << sent.front();
      EXPECT_NE(sent.back().find(kIdle), std::string::npos) << "the task did not finish";
    }
    if (c.state <= 3) {
      EXPECT_EQ(completed_ids(out).count(id), 1u) << "its completion was not reported";
    }
    if (c.abort_in != nullptr) {
      EXPECT_TRUE(Host::has(
          sent, R"("method": "report_summary", "body": {"summary": {"status": "error_system")"))
          << join(sent);
    }
    StoreFile file(store_);
    EXPECT_EQ(file.integrity(), "ok") << "after the restart";
    EXPECT_TRUE(file.tasks().empty()) << "a record outlived its task";
  }
}

TEST_F(CrashTest, KillAtRandomMoments_EveryRestartRecoversAndEveryTaskCompletes) {
  const long seconds = env_or("ZCH_CRASH_SECONDS", 15);
  const auto seed = static_cast<std::uint32_t>(env_or("ZCH_CRASH_SEED", 7));
  std::printf("crash: seed %u, %ld s (ZCH_CRASH_SEED, ZCH_CRASH_SECONDS)\n", seed, seconds);
  std::fflush(stdout);
  std::mt19937 rng(seed);
  // Eight task commands of their own, so that a task restored from an
  // earlier run seldom refuses a new one of its name.
  const std::string commands_file = dir_ + "/commands.json";
  {
    std::ofstream file(commands_file);
    file << R"({"commands": {"reboot": {"type": 1, "id": 6})";
    for (int i = 0; i < 8; ++i) {
      file << R"(, "t)" << i << R"(": {"type": 0, "id": 0})";
    }
    file << "}}\n";
  }

  std::map<std::string, std::string> pending;  // id -> the record a kill left behind
  std::set<std::string> completed;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  int runs = 0;
  for (int iteration = 0; Clock::now() < until && iteration < 200; ++iteration) {
    const std::string latency = std::to_string(std::uniform_int_distribution<int>(0, 40)(rng));
    std::vector<std::string> rules{R"({"latency_ms": )" + latency + "}"};
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      rules.push_back(R"({"service": "connect/tasks_mgmt", "refuse": "send", "count": 2})");
    }
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      rules.push_back(R"({"status": 7, "text": "busy", "count": 1})");
    }
    {
      // Back-off delays of seconds become milliseconds.
      auto args = host_args(rules, "0.005");
      args.insert(args.end(), {"--commands", commands_file});
      Host host(args, {});
      ASSERT_TRUE(host.started());
      ++runs;
      const int commands = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int j = 0; j < commands; ++j) {
        const std::string name =
            "t" + std::to_string(std::uniform_int_distribution<int>(0, 7)(rng));
        host.send(event(name, "r" + std::to_string(iteration) + "-" + std::to_string(j)));
      }
      // The random moment of the kill.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
      host.kill9();
      for (const auto& id : completed_ids(host.out())) {
        completed.insert(id);
      }
    }
    StoreFile file(store_);
    ASSERT_EQ(file.integrity(), "ok") << "after kill " << iteration;
    // A record without its state or params was cut in its first write, in
    // the admission, before the task's first step: nothing of it reached the
    // cloud, and the restart drops it as unusable. Any other must complete.
    const auto records = file.tasks();
    for (const auto& entry : records) {
      const auto cut = entry.first.rfind('/');
      const std::string task = entry.first.substr(0, cut + 1);
      if (entry.first.substr(cut + 1) == "command_id" && records.count(task + "state") != 0 &&
          records.count(task + "params") != 0) {
        std::string record;
        for (const auto& key : records) {
          if (key.first.compare(0, cut + 1, entry.first, 0, cut + 1) == 0) {
            record += "  " + key.first + " = " + key.second + "\n";
          }
        }
        pending[entry.second] = "after kill " + std::to_string(iteration) + ":\n" + record;
      }
    }
  }
  Lines out;
  restart_and_drain(out);
  if (HasFatalFailure()) {
    return;
  }
  for (const auto& id : completed_ids(out)) {
    completed.insert(id);
  }
  std::printf("crash: %d killed runs, %zu tasks left behind by a kill\n", runs, pending.size());
  EXPECT_GT(runs, 5);
  for (const auto& entry : pending) {
    EXPECT_EQ(completed.count(entry.first), 1u)
        << "task " << entry.first << " never reported its completion; its record " << entry.second;
  }
  StoreFile file(store_);
  EXPECT_EQ(file.integrity(), "ok");
  EXPECT_TRUE(file.tasks().empty()) << "records left after the last run";
}

}  // namespace
