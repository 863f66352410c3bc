// Guards zelhost end to end, run as a program with the built plug-in: the
// requests each bundled scenario makes, in order; a task surviving kill -9 in
// each state that talks to the cloud; bad scenario lines and options, a bad
// file running nothing; a clean stop on SIGINT and SIGTERM; the trace file
// and the summary's row per command id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

constexpr auto kRunDeadline = std::chrono::seconds(60);

JsonPtr parse(const std::string& text) {
  return JsonPtr(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr), &json_decref);
}

std::string dump(const json_t* json) {
  char* text = json_dumps(json, JSON_ENCODE_ANY);
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

// A zelhost process with its stdout and stderr read through pipes.
class Zelhost {
 public:
  explicit Zelhost(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    zel_test::Child child = zel_test::spawn_zelhost(args, {}, input);
    pid_ = child.pid;
    out_fd_ = child.out;
    err_fd_ = child.err;
    if (pid_ <= 0) {
      ADD_FAILURE() << child.error;
    }
  }
  ~Zelhost() {
    if (pid_ > 0) {
      kill9();
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads output until a stdout line satisfies pred; false at EOF or deadline.
  bool read_until(const std::function<bool(const std::string&)>& pred) {
    const auto deadline = Clock::now() + kRunDeadline;
    while (Clock::now() < deadline) {
      for (; checked_ < lines_.size(); ++checked_) {
        if (pred(lines_[checked_])) {
          ++checked_;
          return true;
        }
      }
      if (!pump(deadline)) {
        return false;
      }
    }
    return false;
  }

  void send(int signal) { kill(pid_, signal); }

  // Reads output until stderr holds text; false at EOF or deadline.
  bool wait_err(const std::string& text) {
    const auto deadline = Clock::now() + kRunDeadline;
    while (err_.find(text) == std::string::npos) {
      if (!pump(deadline)) {
        return false;
      }
    }
    return true;
  }

  void kill9() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Reads to the end and waits for the exit; -1 when it had to be killed.
  int finish() {
    const auto deadline = Clock::now() + kRunDeadline;
    while (pump(deadline)) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      ADD_FAILURE() << "zelhost did not end within the deadline\n" << err_;
      kill9();
      return -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& err() const { return err_; }

  // "service method body" of each request line, answers left out.
  std::vector<std::string> requests() const {
    std::vector<std::string> result;
    for (const auto& line : lines_) {
      JsonPtr json = parse(line);
      if (!json_is_object(json.get()) || json_object_get(json.get(), "answer") != nullptr) {
        continue;
      }
      result.push_back(std::string(json_string_value(json_object_get(json.get(), "service"))) +
                       " " + json_string_value(json_object_get(json.get(), "method")) + " " +
                       dump(json_object_get(json.get(), "body")));
    }
    return result;
  }

 private:
  // One read from whichever pipe is ready; false when both are closed or the
  // deadline has passed.
  bool pump(Clock::time_point deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) {
      return false;
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) {
      return false;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      int& fd = i == 0 ? out_fd_ : err_fd_;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      if (i == 1) {
        err_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      partial_.append(buffer, static_cast<std::size_t>(n));
      for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
  std::string err_;
};

std::string example(const std::string& name) { return std::string(ZEL_EXAMPLES_DIR) + "/" + name; }

using zel_test::TempDir;

std::string complete(const std::string& id, const std::string& status) {
  return "connect/commands complete {\"command_id\": \"" + id + "\", \"command_status\": \"" +
         status + "\"}";
}
std::string running(const std::string& task) {
  return "connect/tasks_mgmt report_status {\"status\": \"running\", \"task_name\": \"" + task +
         "\"}";
}
std::string summary(const std::string& task) {
  return "connect/tasks_mgmt report_summary {\"summary\": {\"status\": \"ok\"}, \"task_name\": \"" +
         task + "\"}";
}
std::string idle(const std::string& task) {
  return "connect/tasks_mgmt report_status {\"status\": \"idle\", \"task_name\": \"" + task + "\"}";
}
// A task that goes through every state with the cloud accepting each request.
std::vector<std::string> whole_task(const std::string& task, const std::string& id) {
  return {running(task), complete(id, "done"), summary(task), idle(task)};
}
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

struct ScenarioCase {
  const char* file;
  std::vector<std::string> requests;
};
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.file; }

class BundledScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(BundledScenario, BundledScenario_SendsExpectedRequestsInOrder) {
  Zelhost host({"--scenario", example(GetParam().file)});
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_EQ(host.requests(), GetParam().requests) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Examples, BundledScenario,
    ::testing::Values(
        // The completion refused at creation (d9) never reaches the cloud;
        // format_disk (d7) is not registered.
        ScenarioCase{"direct.jsonl",
                     {complete("d1", "done"), complete("d2", "done"), complete("d3", "done"),
                      complete("d4", "done"), complete("d5", "done"), complete("d6", "done"),
                      complete("d8", "done")}},
        ScenarioCase{"expired.jsonl", {complete("e1", "expired"), complete("e2", "expired")}},
        ScenarioCase{"task.jsonl",
                     join({whole_task("reset_wifi", "t1"), whole_task("enable_wifi", "t2")})},
        // Refused sends are not requests the cloud saw; the second task's
        // completion is tried twice, then given up.
        ScenarioCase{"backoff.jsonl",
                     join({whole_task("reset_wifi", "b1"),
                           {running("reset_wifi"), complete("b2", "done"), complete("b2", "done"),
                            summary("reset_wifi"), idle("reset_wifi")}})},
        // The summary is sent again by the reloaded plug-in, nothing before it.
        ScenarioCase{"restart.jsonl",
                     {running("reset_wifi"), complete("r1", "done"), summary("reset_wifi"),
                      summary("reset_wifi"), idle("reset_wifi")}},
        ScenarioCase{"demo.jsonl",
                     join({{complete("demo-1", "done"), complete("demo-2", "done"),
                            complete("demo-3", "expired")},
                           whole_task("reset_wifi", "demo-4"),
                           {running("reset_wifi"), complete("demo-5", "done"),
                            summary("reset_wifi"), summary("reset_wifi"), idle("reset_wifi")}})}),
    [](const auto& param_info) {
      std::string name = param_info.param.file;
      return name.substr(0, name.find('.'));
    });

// Kills zelhost while the cloud holds the answer to one request of a task,
// then runs it again on the same store with nothing to do but finish.
struct KillPoint {
  const char* name;
  std::vector<std::string> rules;  // --cloud of the first run
  const char* request;             // the request line after which to kill
  std::vector<std::string> resumed;
};
void PrintTo(const KillPoint& c, std::ostream* os) { *os << c.name; }

class CrashRecovery : public ::testing::TestWithParam<KillPoint> {};

TEST_P(CrashRecovery, CrashRecovery_ResumesFromPersistedStateAfterKill9) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::string start =
      dir.write("start.jsonl",
                R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "k1", )"
                R"("command_params": {"ssid": "home"}}}})"
                "\n");
  std::vector<std::string> args{"--store", store, "--scenario", start};
  for (const auto& rule : GetParam().rules) {
    args.push_back("--cloud");
    args.push_back(rule);
  }
  {
    Zelhost first(args);
    const std::string wanted = GetParam().request;
    ASSERT_TRUE(first.read_until([&wanted](const std::string& line) {
      return line.find(wanted) != std::string::npos && line.find("\"answer\"") == std::string::npos;
    })) << first.err();
    first.kill9();
  }
  Zelhost second({"--store", store, "--scenario", dir.write("nothing.jsonl", "# only finish\n")});
  // Exit 0 means idle: the task finished and its record left the store.
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_EQ(second.requests(), GetParam().resumed) << second.err();
}

const char kHoldStatus[] =
    R"({"service": "connect/tasks_mgmt", "method": "report_status", "latency_ms": 600000})";

INSTANTIATE_TEST_SUITE_P(
    States, CrashRecovery,
    ::testing::Values(
        // State 0 has no detailed status yet, so the task starts over.
        KillPoint{"ReportRunning", {kHoldStatus}, "\"running\"", whole_task("reset_wifi", "k1")},
        KillPoint{
            "CompleteCommand",
            {R"({"service": "connect/commands", "method": "complete", "latency_ms": 600000})"},
            "\"complete\"",
            {complete("k1", "done"), summary("reset_wifi"), idle("reset_wifi")}},
        KillPoint{"ReportSummary",
                  {R"({"method": "report_summary", "latency_ms": 600000})"},
                  "\"report_summary\"",
                  {summary("reset_wifi"), idle("reset_wifi")}},
        // The later rule answers the "running" report at once; the hold
        // rule takes the "idle" one.
        KillPoint{"ReportIdle",
                  {kHoldStatus, R"({"method": "report_status", "count": 1})"},
                  "\"idle\"",
                  {idle("reset_wifi")}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct BadLine {
  const char* name;
  std::string line;
  const char* error;
};
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class BadScenarioLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadScenarioLine, BadScenarioLine_StopsWithItsLineNumberAndExitCode2) {
  TempDir dir;
  const std::string scenario = dir.write(
      "bad.jsonl",
      std::string("# a comment, then a blank line\n\n"
                  R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "b1"}}})"
                  "\n") +
          GetParam().line + "\n" +
          R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "never"}}})" +
          "\n");
  Zelhost host({"--scenario", scenario});
  EXPECT_EQ(host.finish(), 2) << host.err();
  const auto at = host.err().find("scenario line 4: ");
  ASSERT_NE(at, std::string::npos) << host.err();
  const std::string message = host.err().substr(at, host.err().find('\n', at) - at);
  EXPECT_NE(message.find(GetParam().error), std::string::npos) << message;
  for (const auto& request : host.requests()) {
    EXPECT_EQ(request.find("never"), std::string::npos) << "ran past the bad line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadScenarioLine,
    ::testing::Values(
        BadLine{"Truncated", R"({"app_fields": )", "not valid JSON"},
        BadLine{"TrailingText", R"({"sleep_ms": 1} and more)", "not valid JSON"},
        BadLine{"DuplicateMember", R"({"sleep_ms": 1, "sleep_ms": 2})", "not valid JSON"},
        // A NUL byte must not end the line early and hide what follows.
        BadLine{"HiddenByNul", std::string("{\"sleep_ms\": 1}\0 more", 21), "not valid JSON"},
        BadLine{"Array", "[1, 2]", "a scenario line must be a JSON object"},
        BadLine{"UnknownDirective", R"({"reboot": true})", "unknown directive \"reboot\""},
        BadLine{"TwoDirectives", R"({"sleep_ms": 1, "wait_idle": true})", "one member"},
        BadLine{"NegativeSleep", R"({"sleep_ms": -5})", "\"sleep_ms\" must be an integer"},
        BadLine{"WaitIdleFalse", R"({"wait_idle": false})", "takes the value true"},
        BadLine{"RestartNumber", R"({"restart": 1})", "takes the value true"},
        BadLine{"ExpireText", R"({"expire": "reboot"})", "takes a command object"},
        BadLine{"RefuseWhat", R"({"cloud": {"refuse": "sometimes"}})", "\"refuse\" must be"},
        BadLine{"RuleMember", R"({"cloud": {"latency": 5}})", "unknown member \"latency\""},
        BadLine{"RuleStatusText", R"({"cloud": {"status": "bad"}})", "\"status\" must be"},
        BadLine{"TimeScaleZero", R"({"time_scale": 0})", "above 0"},
        BadLine{"LogLevelHigh", R"({"log_level": 9})", "\"log_level\" must be an integer"},
        BadLine{"WaitRequestMember", R"({"wait_request": {"path": "x"}})",
                "unknown member \"path\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Lines from a pipe run as they come, so a bad one is found only when it is
// read: what ran before it stays as it was.
TEST(BadScenarioLine, BadScenarioLine_FromAPipeLeavesARunningTaskInTheStore) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::string fifo = dir.file("scenario.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string scenario = std::string(
      R"({"cloud": {"method": "report_summary", "latency_ms": 600000}})"
      "\n"
      // With parameters: a record without them cannot be read back.
      R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "s1", )"
      R"("command_params": {"ssid": "home"}}}})"
      "\n"
      R"({"wait_request": {"method": "report_summary"}})"
      "\n"
      "{oops\n");
  // Opened for writing before zelhost opens it for reading, which would
  // otherwise wait for a writer inside the spawn.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  Zelhost bad({"--store", store}, fifo);
  EXPECT_EQ(write(writer, scenario.data(), scenario.size()), static_cast<ssize_t>(scenario.size()));
  close(writer);
  EXPECT_EQ(bad.finish(), 2) << bad.err();
  EXPECT_NE(bad.err().find("scenario line 4: not valid JSON"), std::string::npos) << bad.err();

  Zelhost again({"--store", store, "--scenario", dir.write("nothing.jsonl", "")});
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(again.requests(),
            (std::vector<std::string>{summary("reset_wifi"), idle("reset_wifi")}));
}

struct BadRun {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* error;
};
void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }

class BadRunCase : public ::testing::TestWithParam<BadRun> {};

TEST_P(BadRunCase, Options_FailWithTheirExitCodeAndAReason) {
  Zelhost host(GetParam().args);
  EXPECT_EQ(host.finish(), GetParam().exit_code) << host.err();
  EXPECT_NE(host.err().find(GetParam().error), std::string::npos) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BadRunCase,
    ::testing::Values(BadRun{"CloudNotJson",
                             {"--cloud", "{status", "--scenario", "/dev/null"},
                             2,
                             "--cloud 1: not valid JSON"},
                      BadRun{"CloudMember",
                             {"--cloud", R"({"stat": 1})", "--scenario", "/dev/null"},
                             2,
                             "unknown member \"stat\""},
                      BadRun{"NoPlugin",
                             {"--plugin", "/nonexistent/libnothing.so", "--scenario", "/dev/null"},
                             1,
                             "cannot load the plug-in"},
                      BadRun{"NoScenario",
                             {"--scenario", "/nonexistent/scenario.jsonl"},
                             2,
                             "cannot read the scenario /nonexistent/scenario.jsonl: No such file "
                             "or directory"},
                      BadRun{"ScenarioIsADirectory",
                             {"--scenario", "/"},
                             2,
                             "cannot read the scenario /: Is a directory"},
                      BadRun{"TimeScaleZero", {"--time-scale", "0"}, 2, "time-scale"},
                      // An answer held past the time-out: the wait at the end fails.
                      BadRun{"NeverIdle",
                             {"--cloud", R"({"method": "complete", "latency_ms": 600000})",
                              "--idle-timeout-ms", "300", "--scenario", example("expired.jsonl")},
                             1,
                             "not idle after 300 ms"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Commands, Commands_FileSetsOutcomesAndOutlivesARestart) {
  TempDir dir;
  const std::string commands = dir.write(
      "commands.json", R"({"runners": {"reboot": {"status": "failed"}},)"
                       R"( "setters": {"config_reset_password": {"status": "error_wifi"}}})");
  const std::string scenario =
      dir.write("commands.jsonl",
                R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "c1"}}})"
                "\n"
                R"({"wait_idle": true})"
                "\n"
                R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "t1", )"
                R"("command_params": {"ssid": "home"}}}})"
                "\n"
                R"({"wait_idle": true})"
                "\n"
                R"({"restart": true})"
                "\n"
                R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "c2"}}})"
                "\n");
  Zelhost host({"--commands", commands, "--scenario", scenario});
  EXPECT_EQ(host.finish(), 0) << host.err();
  // A setter status other than "ok" is reported as the summary and the task
  // is not run; the reloaded plug-in reads the same file.
  EXPECT_EQ(host.requests(),
            (std::vector<std::string>{
                complete("c1", "failed"), running("reset_wifi"), complete("t1", "done"),
                "connect/tasks_mgmt report_summary {\"summary\": {\"status\": \"error_wifi\"}, "
                "\"task_name\": \"reset_wifi\"}",
                idle("reset_wifi"), complete("c2", "failed")}));
}

TEST(Scenario, Scenario_ReadsStandardInputByDefault) {
  Zelhost host({}, example("expired.jsonl"));
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_EQ(host.requests(),
            (std::vector<std::string>{complete("e1", "expired"), complete("e2", "expired")}));
}

TEST(Scenario, Scenario_WaitRequestTimesOutAsAnError) {
  TempDir dir;
  const std::string scenario =
      dir.write("wait.jsonl", R"({"wait_request": {"method": "report_summary"}})"
                              "\n");
  Zelhost host({"--idle-timeout-ms", "200", "--scenario", scenario});
  EXPECT_EQ(host.finish(), 1) << host.err();
  EXPECT_NE(
      host.err().find("line 1: no request to any service, method report_summary within 200 ms"),
      std::string::npos)
      << host.err();
}

TEST(Trace, Trace_HasOneBalancedSpanPerStateOnEachTaskTrack) {
  TempDir dir;
  const std::string trace = dir.file("trace.json");
  Zelhost host({"--scenario", example("backoff.jsonl"), "--trace", trace});
  ASSERT_EQ(host.finish(), 0) << host.err();

  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  json_error_t error;
  JsonPtr events(json_loads(text.str().c_str(), 0, &error), &json_decref);
  ASSERT_TRUE(json_is_array(events.get())) << error.text;

  std::map<long long, std::string> track_names;
  std::map<long long, std::vector<std::string>> spans;
  std::map<long long, int> depth;
  int requests = 0;
  int answers = 0;
  std::size_t i = 0;
  json_t* event = nullptr;
  json_array_foreach(events.get(), i, event) {
    const std::string ph = json_string_value(json_object_get(event, "ph"));
    const long long tid = json_integer_value(json_object_get(event, "tid"));
    const char* name = json_string_value(json_object_get(event, "name"));
    if (ph == "M" && std::string(name) == "thread_name") {
      track_names[tid] = json_string_value(json_object_get(json_object_get(event, "args"), "name"));
    } else if (ph == "B") {
      spans[tid].push_back(name);
      EXPECT_EQ(++depth[tid], 1) << "spans overlap on track " << tid;
    } else if (ph == "E") {
      EXPECT_EQ(--depth[tid], 0) << "an end without a begin on track " << tid;
    } else if (ph == "i") {
      const std::string category = json_string_value(json_object_get(event, "cat"));
      requests += category == "request";
      answers += category == "answer";
    }
  }
  ASSERT_EQ(track_names.size(), 2u);  // the commands track and the task's
  long long task_tid = 0;
  for (const auto& entry : track_names) {
    if (entry.second == "task reset_wifi") task_tid = entry.first;
  }
  ASSERT_NE(task_tid, 0);
  const std::vector<std::string> one_run{"0 report running",   "1-2 config, run",
                                         "3 complete command", "4 report summary",
                                         "5 report idle",      "6 finish"};
  EXPECT_EQ(spans[task_tid], join({one_run, one_run}));
  EXPECT_EQ(depth[task_tid], 0);
  EXPECT_EQ(requests, 9);
  EXPECT_EQ(answers, 9);
}

// The summary's row of a command id: the line whose first cell it is.
std::string summary_row(const std::string& err, const std::string& id) {
  const auto table = err.find("zelhost summary\n");
  std::istringstream lines(table == std::string::npos ? std::string() : err.substr(table));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, id.size() + 3, "  " + id + " ") == 0) {
      return line;
    }
  }
  return {};
}

// The summary's line that starts with label ("attention:").
std::string summary_line(const std::string& err, const std::string& label) {
  const auto at = err.find("\n  " + label);
  return at == std::string::npos ? std::string()
                                 : err.substr(at + 3, err.find('\n', at + 1) - at - 3);
}

// Seconds in the row's "took" cell ("12.345 s"); -1 when it has none.
double took_seconds(const std::string& row) {
  const auto unit = row.find(" s ");
  if (unit == std::string::npos) {
    return -1;
  }
  const auto start = row.rfind(' ', unit - 1);
  return std::atof(row.substr(start + 1, unit - start - 1).c_str());
}

struct Row {
  const char* id;
  std::vector<const char*> cells;  // kind, attempts and outcome, in the row
};

void expect_rows(const std::string& err, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const std::string row = summary_row(err, r.id);
    ASSERT_FALSE(row.empty()) << "no row for " << r.id << "\n" << err;
    for (const char* cell : r.cells) {
      EXPECT_NE(row.find(cell), std::string::npos) << r.id << ": no " << cell << "\n" << row;
    }
  }
}

TEST(Summary, Summary_CountsAttemptsAndRetriesPerStateOfEachRun) {
  Zelhost host({"--scenario", example("backoff.jsonl"), "--summary"});
  ASSERT_EQ(host.finish(), 0) << host.err();
  // Two runs of one task name, each its own row; refused sends are attempts.
  expect_rows(host.err(),
              {{"b1",
                {" task ", " running 4 (3 retries), complete 1, summary 1, idle 1 ",
                 "completed with status \"done\""}},
               {"b2",
                {" task ", " running 1, complete 2 (1 retry), summary 1, idle 1 ",
                 "completion answered with status 7 \"busy\"; the task went on and finished"}}});
  // 2 + 4 + 8 s of back-off at time scale 20: scenario time, not real time.
  EXPECT_GE(took_seconds(summary_row(host.err(), "b1")), 14.0) << host.err();
  for (const char* wanted :
       {"requests:  9 reached the cloud, 9 answered (2 with a non-zero status)",
        "refused:   3 sends, 0 creations", "restarts:  0"}) {
    EXPECT_NE(host.err().find(wanted), std::string::npos) << wanted << "\n" << host.err();
  }
  EXPECT_EQ(summary_line(host.err(), "attention:"), "attention: 1 command never completed (b2)");
}

std::string event(const std::string& command, const std::string& id,
                  const std::string& extra = "") {
  return R"({"app_fields": {"event_params": {"command": ")" + command + "\"" +
         (id.empty() ? "" : R"(, "command_id": ")" + id + "\"") + extra + "}}}";
}

TEST(Summary, Summary_GivesEachCommandItsOutcome) {
  TempDir dir;
  const std::vector<std::string> lines{
      R"({"time_scale": 1000})",
      event("reboot", "m-direct"),
      R"({"wait_idle": true})",
      R"({"expire": {"command": "reboot", "command_id": "m-expired"}})",
      R"({"wait_idle": true})",
      event("format_disk", "m-unknown"),
      event("reboot", ""),  // line 7: no command_id
      R"({"cloud": {"service": "connect/tasks_mgmt", "method": "report_status", )"
      R"("refuse": "send", "count": 2}})",
      // Holds the task in state 4 for 200 s of scenario time, within the deadline.
      R"({"cloud": {"method": "report_summary", "latency_ms": 200000, "count": 1}})",
      event("reset_wifi", "m-retried", R"(, "command_params": {"ssid": "home"})"),
      R"({"wait_request": {"method": "report_summary"}})",
      event("reset_wifi", "m-duplicate", R"(, "command_params": {"ssid": "guest"})"),
      R"({"wait_idle": true})",
      R"({"cloud": {"method": "complete", "latency_ms": 2000000000}})",
      event("reboot", "m-unanswered"),
  };
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  Zelhost host(
      {"--scenario", dir.write("mixed.jsonl", text), "--summary", "--idle-timeout-ms", "2000"});
  // The last completion is never answered, so the end of the scenario times out.
  ASSERT_EQ(host.finish(), 1) << host.err();
  expect_rows(
      host.err(),
      {{"m-direct", {" direct ", " complete 1 ", "completed with status \"done\""}},
       {"m-expired", {" expired ", " complete 1 ", "expired, reported"}},
       {"m-unknown", {" - ", "dropped: no registration takes the command \"format_disk\""}},
       {"line 7", {" direct ", "dropped: no command_id"}},
       {"m-retried",
        {" task ", " running 3 (2 retries), complete 1, summary 1, idle 1 ",
         "completed with status \"done\""}},
       {"m-duplicate",
        {" task ", " - ", "refused as a duplicate: task reset_wifi was running command m-retried"}},
       {"m-unanswered", {" direct ", " complete 1 ", "still unanswered at the end"}}});
  // 2 + 4 s of back-off and the 200 s the cloud held the summary.
  EXPECT_GE(took_seconds(summary_row(host.err(), "m-retried")), 206.0) << host.err();
  EXPECT_EQ(summary_line(host.err(), "attention:"),
            "attention: 1 command never completed (m-unanswered); 2 commands dropped "
            "(m-unknown, line 7); 1 command refused as a duplicate (m-duplicate)");
}

// A stop by signal in the middle of a task: uninit, the summary, a trace
// that parses and a store that is whole, from which the next run finishes.
class StopBySignal : public ::testing::TestWithParam<int> {};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string integrity(const std::string& store) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

TEST_P(StopBySignal, Signal_StopsCleanlyWithSummaryTraceAndStore) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::string trace = dir.file("trace.json");
  const std::string scenario = dir.write(
      "held.jsonl", R"({"cloud": {"method": "report_summary", "latency_ms": 600000}})"
                    "\n" +
                        event("reset_wifi", "g1", R"(, "command_params": {"ssid": "home"})") +
                        "\n"
                        R"({"wait_request": {"method": "report_summary"}})"
                        "\n"
                        R"({"sleep_ms": 600000})"
                        "\n");
  Zelhost host({"--store", store, "--scenario", scenario, "--trace", trace, "--summary"});
  ASSERT_TRUE(host.read_until([](const std::string& line) {
    return line.find("report_summary") != std::string::npos;
  })) << host.err();
  host.send(GetParam());
  EXPECT_EQ(host.finish(), 128 + GetParam()) << host.err();
  expect_rows(host.err(), {{"g1",
                            {" task ", " running 1, complete 1, summary 1 ",
                             "completed with status \"done\"; left in the store in state 4"}}});
  EXPECT_EQ(summary_line(host.err(), "attention:"),
            "attention: 1 command left unfinished in the store (g1)");

  json_error_t error;
  JsonPtr events(json_loads(read_file(trace).c_str(), 0, &error), &json_decref);
  EXPECT_TRUE(json_is_array(events.get())) << error.text;
  EXPECT_EQ(integrity(store), "ok");

  Zelhost again({"--store", store, "--scenario", dir.write("nothing.jsonl", ""), "--summary"});
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(again.requests(),
            (std::vector<std::string>{summary("reset_wifi"), idle("reset_wifi")}));
  expect_rows(again.err(), {{"g1",
                             {" task ", " summary 1, idle 1 ",
                              "recovered from the store in state 4; its completion was reported "
                              "by an earlier run"}}});
  EXPECT_EQ(summary_line(again.err(), "attention:"), "attention: none, every command completed");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// The clean stop waits for a runner that is still running; a second signal
// does not wait for it.
TEST(Signal, Signal_SecondOneEndsAtOnce) {
  TempDir dir;
  const std::string commands =
      dir.write("slow.json", R"({"runners": {"reboot": {"delay_ms": 600000}}})");
  const std::string scenario = dir.write("slow.jsonl", event("reboot", "slow") + "\n");
  Zelhost host({"--commands", commands, "--scenario", scenario, "--idle-timeout-ms", "600000"});
  ASSERT_TRUE(host.wait_err("Command : reboot")) << host.err();
  host.send(SIGTERM);
  ASSERT_TRUE(host.wait_err("zelhost: stopped by SIGTERM")) << host.err();
  host.send(SIGINT);
  EXPECT_EQ(host.finish(), 128 + SIGINT) << host.err();
}

// Ctrl-C while zelhost waits for the next line of a pipe or a terminal.
TEST(Signal, Signal_EndsAWaitForTheNextLine) {
  TempDir dir;
  const std::string fifo = dir.file("scenario.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Held open for writing, so zelhost never sees the end of its input.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  Zelhost host({"--summary"}, fifo);
  const std::string line = event("reboot", "p1") + "\n";
  ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(host.read_until([](const std::string& out) {
    return out.find("\"answer\"") != std::string::npos;
  })) << host.err();
  host.send(SIGINT);
  EXPECT_EQ(host.finish(), 128 + SIGINT) << host.err();
  close(writer);
  expect_rows(host.err(), {{"p1", {" direct ", "completed with status \"done\""}}});
}

TEST(Scenario, Scenario_FileWithABadLineRunsNothingAndNamesEveryBadLine) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::string scenario =
      dir.write("bad.jsonl", event("reboot", "first") + "\n" + event("reset_wifi", "second") +
                                 "\n"
                                 R"({"sleep_ms": "soon"})"
                                 "\n" +
                                 event("reboot", "fourth") +
                                 "\n"
                                 R"({"wait_idle": false})"
                                 "\n");
  Zelhost host({"--store", store, "--scenario", scenario, "--summary"});
  EXPECT_EQ(host.finish(), 2) << host.err();
  EXPECT_TRUE(host.lines().empty()) << "a request went out: " << host.lines().front();
  for (const char* wanted :
       {"scenario line 3: \"sleep_ms\" must be an integer", "scenario line 5: \"wait_idle\" takes",
        "the scenario has 2 bad lines; nothing was run"}) {
    EXPECT_NE(host.err().find(wanted), std::string::npos) << wanted << "\n" << host.err();
  }
  // Not even the store was opened, so no task record can be left in it.
  struct stat st {};
  EXPECT_NE(stat(store.c_str(), &st), 0) << "the store was created";
}

TEST(Scenario, Scenario_SaysSoWhenItReadsATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  {
    Zelhost host({}, terminal);
    // A line, then end-of-file as a terminal gives it (^D at a line start).
    const std::string input = std::string(R"({"wait_idle": true})") + "\n\x04";
    ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    EXPECT_EQ(host.finish(), 0) << host.err();
    EXPECT_NE(host.err().find("zelhost: reading scenario lines from the terminal; --help for the "
                              "format\n"),
              std::string::npos)
        << host.err();
  }
  close(master);
}

TEST(Scenario, Scenario_NotATerminalSaysNothingAboutIt) {
  Zelhost host({}, example("expired.jsonl"));
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_EQ(host.err().find("terminal"), std::string::npos) << host.err();
}

// Every route to a commands file is checked the same way: exit 2 and why.
TEST(Commands, Commands_BadFileStopsTheRunWhateverItsRoute) {
  TempDir dir;
  const std::string remembered = dir.write("remembered.json", R"({"runners": {}})");
  const std::string store = dir.file("store.db");
  {
    Zelhost first({"--commands", remembered, "--store", store, "--scenario", "/dev/null"});
    ASSERT_EQ(first.finish(), 0) << first.err();
  }
  ASSERT_EQ(std::remove(remembered.c_str()), 0);
  const std::string wrong = dir.write("wrong.json", R"({"run_task": {"reset_wifi": "zero"}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {"remembered and now missing",
       {"--store", store},
       "cannot use the commands file " + remembered + " that the store " + store +
           " remembers from an earlier run: No such file or directory"},
      {"given and missing",
       {"--commands", dir.file("missing.json")},
       "cannot use the commands file " + dir.file("missing.json") +
           " given by --commands: No such file or directory"},
      {"an entry of the wrong type",
       {"--commands", wrong},
       "cannot use the commands file " + wrong +
           " given by --commands: run_task.reset_wifi must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--scenario", example("direct.jsonl")});
    Zelhost host(args);
    EXPECT_EQ(host.finish(), 2) << host.err();
    const auto at = host.err().find(c.error);
    EXPECT_NE(at, std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("reset_wifi", at + c.error.size()), std::string::npos)
        << "said twice: " << host.err();
    EXPECT_TRUE(host.requests().empty()) << "ran with a bad commands file";
  }
}

TEST(Options, Options_VersionIsTheProjectVersion) {
  Zelhost host({"--version"});
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_EQ(host.lines(), std::vector<std::string>{"zelhost " ZEL_PROJECT_VERSION});
}

// Copied out of the build tree with a plug-in in ../lib, as an install lays
// them out, zelhost loads that one, and --help names it.
TEST(Options, Options_DefaultPluginIsTheOneBesideZelhost) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string bin = dir.file("bin");
  const std::string lib = dir.file(ZELHOST_INSTALL_LIBDIR);
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::copy_file(ZELHOST_BIN, bin + "/zelhost");
  fs::copy_file(ZEL_PLUGIN, lib + "/libzelcommandshandler.so");
  // The stand-ins too: the build tree's RUNPATHs are relative to the binary.
  for (const auto& entry : fs::directory_iterator(fs::path(ZEL_PLUGIN).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("libzelutils.so", 0) == 0 || name.rfind("libcommands.so", 0) == 0) {
      fs::copy(entry.path(), lib + "/" + name, fs::copy_options::copy_symlinks);
    }
  }
  std::vector<std::string> argv;
  const std::string emulator = ZELHOST_EMULATOR;
  if (!emulator.empty()) {
    argv.push_back(emulator);
  }
  argv.push_back(bin + "/zelhost");
  argv.push_back("--help");
  zel_test::Child child = zel_test::spawn_child(argv, {}, "/dev/null");
  ASSERT_GT(child.pid, 0) << child.error;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(child.out, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  zel_test::close_fd(child.out);
  zel_test::close_fd(child.err);
  int status = 0;
  waitpid(child.pid, &status, 0);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(lib.c_str(), resolved), nullptr);
  EXPECT_NE(text.find("--plugin TEXT=" + std::string(resolved) + "/libzelcommandshandler.so\n"),
            std::string::npos)
      << text;
}

}  // namespace
