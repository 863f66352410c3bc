// Guards zelhost end to end, run as a program with the built plug-in: the
// requests each bundled scenario makes, in order; a task surviving kill -9 in
// each state that talks to the cloud; bad scenario lines and options, a bad
// file running nothing; a clean stop on SIGINT and SIGTERM; the trace file
// and the summary's row per command id.
#include <fcntl.h>
#include <gmock/gmock.h>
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
#include <utility>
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

  // Waits until no thread of zelhost has signal pending any more: it was
  // taken. False at the deadline.
  bool wait_taken(int signal) {
    const auto deadline = Clock::now() + kRunDeadline;
    const unsigned long long bit = 1ULL << (signal - 1);
    while (Clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      bool pending = false;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
          pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
        }
      }
      if (!pending) {
        return true;
      }
      poll(nullptr, 0, 1);
    }
    return false;
  }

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

// A reboot whose runner outlives its process, through the bundled pair of
// scenarios on one store (the commands file holds its runner ten minutes):
// nothing reaches the cloud while it runs, the next start sends its
// "complete" itself, the redelivery there gets the same, and nothing runs
// it again.
TEST(RebootOnce, ARebootThatOutlivesItsProcess_IsReportedAtTheNextStartAndNotRunAgain) {
  const std::string status =
      "not confirmed: the plug-in stopped before the command ended, and the device has not "
      "booted again since";
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::vector<std::string> common{"--store", store, "--commands",
                                        example("reboot_once.commands.json")};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--idle-timeout-ms", "200", "--log-level", "1", "--scenario",
                           example("reboot_once_1.jsonl")});
  Zelhost first(args);
  first.finish();
  EXPECT_TRUE(first.requests().empty()) << first.err();
  args = common;
  args.insert(args.end(), {"--scenario", example("reboot_once_2.jsonl")});
  Zelhost second(args);
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_THAT(second.requests(),
              ::testing::ElementsAre(complete("rb-7", status), complete("rb-7", status)))
      << second.err();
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

// The summary's line that starts with label ("attention:").
std::string summary_line(const std::string& err, const std::string& label) {
  const auto at = err.find("\n  " + label);
  return at == std::string::npos ? std::string()
                                 : err.substr(at + 3, err.find('\n', at + 1) - at - 3);
}

struct Row {
  std::string id, kind, attempts, outcome;
  bool operator==(const Row& o) const {
    return id == o.id && kind == o.kind && attempts == o.attempts && outcome == o.outcome;
  }
};
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.id << " | " << r.kind << " | " << r.attempts << " | " << r.outcome << "}";
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string()
                                    : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

struct Cells {
  Row row;
  std::string took;
};

// The summary table's rows, each cell whole, cut at the columns of its header.
std::vector<Cells> summary_cells(const std::string& err) {
  const auto table = err.find("zelhost summary\n");
  std::istringstream lines(table == std::string::npos ? std::string() : err.substr(table));
  std::string line;
  std::getline(lines, line);
  std::string header;
  std::getline(lines, header);
  std::vector<std::size_t> at;
  for (const char* label : {"command id", "command", "kind", "took", "attempts", "outcome"}) {
    at.push_back(header.find(label, at.empty() ? 0 : at.back() + 1));
  }
  std::vector<Cells> rows;
  while (std::getline(lines, line) && line.rfind("  took: ", 0) != 0 &&
         line.rfind("  no command", 0) != 0) {
    auto cell = [&](std::size_t i) {
      return trim(i == 5 ? line.substr(at[5]) : line.substr(at[i], at[i + 1] - at[i]));
    };
    rows.push_back({{cell(0), cell(2), cell(4), cell(5)}, cell(3)});
  }
  return rows;
}

std::vector<Row> summary_rows(const std::string& err) {
  std::vector<Row> rows;
  for (const Cells& cells : summary_cells(err)) {
    rows.push_back(cells.row);
  }
  return rows;
}

// The "took" cell of the first row of id in seconds ("12.345 s"); -1 when none.
double took_seconds(const std::string& err, const std::string& id) {
  for (const Cells& cells : summary_cells(err)) {
    if (cells.row.id == id) {
      const std::string& took = cells.took;
      return took.find(" s") == std::string::npos ? -1 : std::atof(took.c_str());
    }
  }
  return -1;
}

// The whole table, row by row: id, kind, attempts and outcome.
void expect_rows(const std::string& err, const std::vector<Row>& rows) {
  EXPECT_EQ(summary_rows(err), rows) << err;
}

TEST(Summary, Summary_CountsAttemptsAndRetriesPerStateOfEachRun) {
  Zelhost host({"--scenario", example("backoff.jsonl"), "--summary"});
  ASSERT_EQ(host.finish(), 0) << host.err();
  // Two runs of one task name, each its own row; refused sends are attempts.
  expect_rows(host.err(),
              {{"b1", "task", "running 4 (3 retries), complete 1, summary 1, idle 1",
                "completed with status \"done\""},
               {"b2", "task", "running 1, complete 2 (1 retry), summary 1, idle 1",
                "rejected: completion answered with status 7 \"busy\"; the task went on and "
                "finished"}});
  // 2 + 4 + 8 s of back-off at time scale 20, at their full length; the
  // rest in real time, well under a second.
  EXPECT_GE(took_seconds(host.err(), "b1"), 14.0) << host.err();
  EXPECT_LT(took_seconds(host.err(), "b1"), 15.0) << host.err();
  for (const char* wanted :
       {"requests:  9 reached the cloud, 9 answered (2 with a non-zero status)",
        "refused:   3 sends, 0 creations", "restarts:  0"}) {
    EXPECT_NE(host.err().find(wanted), std::string::npos) << wanted << "\n" << host.err();
  }
  EXPECT_EQ(summary_line(host.err(), "attention:"),
            "attention: 1 command rejected: the cloud answered its completion with a failure "
            "(b2)");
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
  // The last completion is never answered; the plug-in gives it up at its
  // deadline (300 s, 0.3 s real), and nobody waits for its answer after that.
  ASSERT_EQ(host.finish(), 0) << host.err();
  expect_rows(
      host.err(),
      {{"m-direct", "direct", "complete 1", "completed with status \"done\""},
       {"m-expired", "expired", "complete 1", "expired, reported"},
       {"m-unknown", "-", "-", "dropped: no registration takes the command \"format_disk\""},
       {"line 7", "direct", "-", "dropped: no command_id"},
       {"m-retried", "task", "running 3 (2 retries), complete 1, summary 1, idle 1",
        "completed with status \"done\""},
       {"m-duplicate", "task", "-",
        "refused as a duplicate: task reset_wifi was running command m-retried"},
       {"m-unanswered", "direct", "complete 1",
        "still unanswered at the end; deadline passed (300 s)"}});
  // 2 + 4 s of back-off and the 200 s the cloud held the summary.
  EXPECT_GE(took_seconds(host.err(), "m-retried"), 206.0) << host.err();
  EXPECT_LT(took_seconds(host.err(), "m-retried"), 207.0) << host.err();
  EXPECT_EQ(summary_line(host.err(), "attention:"),
            "attention: 1 command never completed (m-unanswered); 2 commands dropped "
            "(m-unknown, line 7); 1 command refused as a duplicate (m-duplicate)");
}

// Nothing ran, so nothing can have completed: a rejected scenario, or a
// plug-in that would not load, says so instead of "none", and why.
TEST(Summary, Summary_SaysNothingRanWhenNothingDid) {
  TempDir dir;
  const std::string bad = dir.write("bad.jsonl", event("reboot", "n1") + "\n{\"sleep_ms\": -1}\n");
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string why;
  };
  const Case cases[] = {
      {{"--scenario", bad}, 2, "the scenario has 1 bad line (line 2: \"sleep_ms\" must be"},
      {{"--plugin", "/nonexistent/libnothing.so", "--scenario", example("direct.jsonl")},
       1,
       "cannot load the plug-in: /nonexistent/libnothing.so: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--summary");
    Zelhost host(args);
    EXPECT_EQ(host.finish(), c.rc) << host.err();
    EXPECT_THAT(summary_line(host.err(), "attention:"),
                ::testing::StartsWith("attention: nothing ran: " + c.why))
        << host.err();
  }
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
  expect_rows(host.err(), {{"g1", "task", "running 1, complete 1, summary 1",
                            "completed with status \"done\"; left in the store in state 4"}});
  // The signal ends the wait for the request (line 3) or the sleep (line 4).
  const std::string attention = summary_line(host.err(), "attention:");
  const std::string stopped =
      std::string("attention: stopped by ") + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM");
  EXPECT_TRUE(attention == stopped +
                               " at line 3; 1 line did not run (4); 1 command left "
                               "unfinished in the store (g1)" ||
              attention == stopped + " at line 4; 1 command left unfinished in the store (g1)")
      << attention;

  json_error_t error;
  JsonPtr events(json_loads(read_file(trace).c_str(), 0, &error), &json_decref);
  EXPECT_TRUE(json_is_array(events.get())) << error.text;
  EXPECT_EQ(integrity(store), "ok");

  Zelhost again({"--store", store, "--scenario", dir.write("nothing.jsonl", ""), "--summary"});
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(again.requests(),
            (std::vector<std::string>{summary("reset_wifi"), idle("reset_wifi")}));
  expect_rows(again.err(), {{"g1", "task", "summary 1, idle 1",
                             "recovered from the store in state 4; its completion was reported "
                             "by an earlier run"}});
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
  expect_rows(host.err(), {{"p1", "direct", "complete 1", "completed with status \"done\""}});
}

// SIGUSR1 is how zelhost ends its own signal watcher once the run is over;
// one that comes during the run must leave the watcher taking SIGINT.
TEST(Signal, Signal_SigusrDuringTheRunLeavesSigintWorking) {
  TempDir dir;
  const std::string scenario = dir.write("long.jsonl", event("reboot", "u1") +
                                                           "\n"
                                                           R"({"sleep_ms": 600000})"
                                                           "\n");
  Zelhost host({"--scenario", scenario});
  ASSERT_TRUE(host.read_until([](const std::string& line) {
    return line.find("\"answer\"") != std::string::npos;
  })) << host.err();
  host.send(SIGUSR1);
  ASSERT_TRUE(host.wait_taken(SIGUSR1));
  host.send(SIGINT);
  EXPECT_EQ(host.finish(), 128 + SIGINT) << host.err();
}

// What a firmware engineer must see in the summary of one run: a task whose
// run_task fails, a command id delivered twice, a report refused five times.
// The back-off delays (62 s, 3.1 s at --time-scale 20; the last, 1.6 s) are
// longer than the idle time-out, and are not idle time. The time-out leaves
// room for the steps between them on a slow machine (qemu).
TEST(Summary, Summary_ShowsAFailedTaskARedeliveryAndAnAnnouncedBackoff) {
  TempDir dir;
  const std::string commands =
      dir.write("fail.json", R"({"runners": {"tunnel_disband": {"status": "failed"}}, )"
                             R"("run_task": {"reset_wifi": 1}})");
  const std::string scenario = dir.write(
      "three.jsonl",
      std::string(R"({"cloud": {"service": "connect/tasks_mgmt", "method": "report_status", )"
                  R"("refuse": "send", "count": 5}})"
                  "\n") +
          event("reset_wifi", "t1", R"(, "command_params": {"ssid": "home"})") +
          "\n"
          R"({"wait_idle": true})"
          "\n" +
          event("tunnel_disband", "x1") +
          "\n"
          R"({"wait_idle": true})"
          "\n" +
          event("reboot", "x1") + "\n");
  Zelhost host({"--commands", commands, "--scenario", scenario, "--summary", "--time-scale", "20",
                "--idle-timeout-ms", "1000"});
  ASSERT_EQ(host.finish(), 0) << host.err();
  expect_rows(host.err(),
              {{"t1", "task", "running 6 (5 retries), complete 1, summary 1, idle 1",
                "completed; the task reported error_system"},
               {"x1", "direct", "complete 1",
                "completed with status \"failed\" (delivery 1 of 2 of this command id)"},
               // A command id runs once: the second delivery, of another name,
               // gets the first's status again.
               {"x1", "direct", "complete 1",
                "delivered again: answered from the ledger with status \"failed\" (delivery 2 "
                "of 2 of this command id)"}});
  EXPECT_EQ(summary_line(host.err(), "attention:"), "attention: 1 task reported a failure (t1)");
  EXPECT_EQ(summary_line(host.err(), "delivered:"),
            "delivered: 3 commands delivered; command id x1 2 times");
  // Each back-off at the default log level, at its full length.
  std::size_t from = 0;
  for (const char* delay : {"2", "4", "8", "16", "32"}) {
    const auto at =
        host.err().find(std::string("] reset_wifi: next attempt in ") + delay + " s (", from);
    ASSERT_NE(at, std::string::npos) << delay << "\n" << host.err();
    from = at + 1;
  }
  EXPECT_EQ(host.err().find("Should retry in"), std::string::npos) << "a level-3 line shown";
  // The back-offs at their full length, the rest in real time: under a second.
  EXPECT_GE(took_seconds(host.err(), "t1"), 62.0) << host.err();
  EXPECT_LT(took_seconds(host.err(), "t1"), 63.0) << host.err();
}

// Deliveries of a command id that runs or ran: each has a row of its own that
// says how it was answered, and none runs the command again. The reboot is
// held in flight by the cloud's latency for its "complete"; the task by its
// "running" report; after a restart on the same store, the ledger answers.
TEST(Summary, Summary_ShowsARedeliveryAnsweredByTheFirstOrFromTheLedger) {
  TempDir dir;
  const std::string store = dir.file("dev.db");
  const std::string scenario = dir.write(
      "again.jsonl",
      std::string(R"({"cloud": {"method": "complete", "latency_ms": 300, "count": 1}})") + "\n" +
          event("reboot", "g1") + "\n" + R"({"wait_request": {"method": "complete"}})" + "\n" +
          event("reboot", "g1") + "\n" +
          R"({"cloud": {"method": "report_status", "latency_ms": 300, "count": 1}})" + "\n" +
          event("reset_wifi", "g2", R"(, "command_params": {"ssid": "home"})") + "\n" +
          R"({"wait_request": {"method": "report_status"}})" + "\n" +
          event("reset_wifi", "g2", R"(, "command_params": {"ssid": "home"})") + "\n" +
          R"({"wait_idle": true})" + "\n" + R"({"restart": true})" + "\n" + event("reboot", "g1") +
          "\n" + event("reset_wifi", "g2", R"(, "command_params": {"ssid": "home"})") + "\n");
  Zelhost host({"--store", store, "--scenario", scenario, "--summary"});
  ASSERT_EQ(host.finish(), 0) << host.err();
  const char* kTwice = " (delivery 2 of 3 of this command id)";
  const char* kThrice = " (delivery 3 of 3 of this command id)";
  expect_rows(
      host.err(),
      {{"g1", "direct", "complete 1",
        "completed with status \"done\" (delivery 1 of 3 of this command id)"},
       {"g1", "direct", "-",
        std::string("already running: answered by the first delivery") + kTwice},
       {"g2", "task", "running 1, complete 1, summary 1, idle 1",
        "completed with status \"done\" (delivery 1 of 3 of this command id)"},
       {"g2", "task", "-", std::string("already running: answered by the first delivery") + kTwice},
       {"g1", "direct", "complete 1",
        std::string("delivered again: answered from the ledger with status \"done\"") + kThrice},
       {"g2", "task", "complete 1",
        std::string("delivered again: answered from the ledger with status \"done\"") + kThrice}});
  EXPECT_EQ(summary_line(host.err(), "attention:"), "attention: none, every command completed");
  // One reboot ran, one task course; four more deliveries answered.
  EXPECT_NE(host.err().find("connect/commands complete                4"), std::string::npos)
      << host.err();
}

// A restart right after events does not cut across them: each reaches the
// plug-in before the unload, and each command is completed.
TEST(Scenario, Restart_RightAfterEventsDeliversEachOfThemFirst) {
  TempDir dir;
  std::string text;
  const int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    text += event("tunnel_disband", "q" + std::to_string(i)) + "\n";
  }
  text += R"({"restart": true})"
          "\n";
  Zelhost host({"--store", dir.file("dev.db"), "--scenario", dir.write("burst.jsonl", text)});
  ASSERT_EQ(host.finish(), 0) << host.err();
  int completes = 0;
  for (const auto& request : host.requests()) {
    completes += request.rfind("connect/commands complete ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(completes, kEvents) << host.err();
  EXPECT_EQ(host.err().find("events still queued"), std::string::npos) << host.err();
}

// The note of a time-out says what is still pending and what shortens it.
TEST(Options, Options_TimeOutNoteNamesWhatIsPendingAndWhatHelps) {
  Zelhost host({"--cloud", R"({"method": "complete", "latency_ms": 600000})", "--scenario",
                example("expired.jsonl"), "--idle-timeout-ms", "100"});
  EXPECT_EQ(host.finish(), 1) << host.err();
  const std::string note =
      "zelhost: line 4: not idle after 100 ms: the store holds no task; 1 answer held by a cloud "
      "latency (connect/commands/complete for command e1). The longest wait has ";
  const auto at = host.err().find(note);
  ASSERT_NE(at, std::string::npos) << host.err();
  // 600 s left at scale 1 within half the 100 ms: a scale of about 12,000.
  const std::string advice = " s real left at --time-scale 1; --time-scale ";
  const auto scale = host.err().find(advice, at);
  ASSERT_NE(scale, std::string::npos) << host.err();
  EXPECT_GT(std::atof(host.err().c_str() + scale + advice.size()), 11000.0) << host.err();
}

// A record is "left in the store" only where the store keeps it: an
// in-memory store ends with the run, and a record the plug-in could not
// read is gone.
TEST(Summary, Summary_FollowsWhatTheStoreHoldsAtTheEnd) {
  TempDir dir;
  {
    const std::string scenario = dir.write(
        "held.jsonl", R"({"cloud": {"method": "report_summary", "latency_ms": 600000}})"
                      "\n" +
                          event("reset_wifi", "g1", R"(, "command_params": {"ssid": "home"})") +
                          "\n"
                          R"({"sleep_ms": 600000})"
                          "\n");
    Zelhost host({"--scenario", scenario, "--summary"});
    ASSERT_TRUE(host.read_until([](const std::string& line) {
      return line.find("report_summary") != std::string::npos;
    })) << host.err();
    host.send(SIGINT);
    EXPECT_EQ(host.finish(), 128 + SIGINT) << host.err();
    expect_rows(host.err(), {{"g1", "task", "running 1, complete 1, summary 1",
                              "completed with status \"done\"; stopped in state 4, and its record "
                              "went with the in-memory store"}});
    // The signal may come before the host has begun its sleep: both are true.
    EXPECT_THAT(summary_line(host.err(), "attention:"),
                ::testing::AnyOf("attention: stopped by SIGINT at line 3; 1 command lost with the "
                                 "in-memory store (g1)",
                                 "attention: stopped by SIGINT at line 2; 1 line did not run (3); "
                                 "1 command lost with the in-memory store (g1)"));
  }
  // A record without its parameters, as a kill in its first write leaves it.
  const std::string store = dir.file("store.db");
  {
    Zelhost make({"--store", store, "--scenario", "/dev/null"});
    ASSERT_EQ(make.finish(), 0) << make.err();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO settings(key, value) VALUES "
                         "('/tasks/reset_wifi/command_id', 'u1'), ('/tasks/reset_wifi/state', '2')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Zelhost host({"--store", store, "--scenario", "/dev/null", "--summary"});
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_NE(host.err().find("Dropping unreadable task record reset_wifi"), std::string::npos);
  expect_rows(host.err(),
              {{"u1", "task", "-",
                "recovered from the store in state 2; no completion report reached "
                "the cloud; its record could not be read, and the plug-in dropped it"}});
  EXPECT_EQ(summary_line(host.err(), "attention:"),
            "attention: 1 command never completed (u1); 1 task record dropped as unreadable (u1)");
}

// Stopped in state 3, its completion held; the next run resumes there and
// the cloud refuses both sends of the completion: never completed, and not
// "reported by an earlier run".
TEST(Summary, Summary_ResumedInState3WithTheCompletionRefusedNeverCompleted) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  {
    const std::string scenario = dir.write(
        "held.jsonl", R"({"cloud": {"method": "complete", "latency_ms": 600000}})"
                      "\n" +
                          event("reset_wifi", "k3", R"(, "command_params": {"ssid": "home"})") +
                          "\n"
                          R"({"sleep_ms": 600000})"
                          "\n");
    Zelhost first({"--store", store, "--scenario", scenario, "--summary"});
    ASSERT_TRUE(first.read_until([](const std::string& line) {
      return line.find("\"complete\"") != std::string::npos;
    })) << first.err();
    first.send(SIGINT);
    EXPECT_EQ(first.finish(), 128 + SIGINT) << first.err();
    expect_rows(first.err(), {{"k3", "task", "running 1, complete 1",
                               "still unanswered at the end; left in the store in state 3"}});
  }
  Zelhost again({"--store", store, "--time-scale", "1000", "--cloud",
                 R"({"method": "complete", "refuse": "send", "count": 2})", "--scenario",
                 "/dev/null", "--summary"});
  EXPECT_EQ(again.finish(), 0) << again.err();
  expect_rows(again.err(), {{"k3", "task", "complete 2 (1 retry), summary 1, idle 1",
                             "recovered from the store in state 3; no completion report reached "
                             "the cloud; the task went on and finished"}});
  EXPECT_EQ(summary_line(again.err(), "attention:"), "attention: 1 command never completed (k3)");
}

// A killed run leaves its trace without the closing bracket, which the
// trace format allows; one "]" makes it a JSON array for any parser.
TEST(Trace, Trace_KilledRunClosesWithOneBracket) {
  TempDir dir;
  const std::string trace = dir.file("trace.json");
  const std::string scenario = dir.write(
      "held.jsonl", event("reset_wifi", "k9", R"(, "command_params": {"ssid": "home"})") + "\n");
  Zelhost host({"--cloud", kHoldStatus, "--trace", trace, "--scenario", scenario});
  ASSERT_TRUE(host.read_until([](const std::string& line) {
    return line.find("\"running\"") != std::string::npos;
  })) << host.err();
  host.kill9();
  const std::string text = read_file(trace);
  JsonPtr cut(json_loads(text.c_str(), 0, nullptr), &json_decref);
  EXPECT_FALSE(cut) << "the killed run's trace was closed";
  json_error_t error;
  JsonPtr closed(json_loads((text + "]").c_str(), 0, &error), &json_decref);
  ASSERT_TRUE(json_is_array(closed.get())) << error.text << "\n" << text;
  EXPECT_GT(json_array_size(closed.get()), 3u);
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

// A range error names the bound a reader needs, not a type's whole range.
TEST(Options, Options_RangeErrorsNameAReadableBound) {
  const std::string scale_error =
      "--time-scale: takes a number above 0 (20: back-off delays and latencies run 20 times "
      "faster), not ";
  const std::string ms_error =
      "--idle-timeout-ms: takes whole milliseconds from 1 to " + std::to_string(INT_MAX) + ", not ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--time-scale", "0"}, scale_error + "0"},
      {{"--time-scale", "-3"}, scale_error + "-3"},
      {{"--time-scale", "fast"}, scale_error + "fast"},
      {{"--time-scale", "inf"}, scale_error + "inf"},
      {{"--idle-timeout-ms", "0"}, ms_error + "0"},
      {{"--idle-timeout-ms", "1.5"}, ms_error + "1.5"},
      {{"--idle-timeout-ms", "99999999999"}, ms_error + "99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first[0] + " " + c.first[1]);
    Zelhost host(c.first);
    EXPECT_EQ(host.finish(), 2);
    EXPECT_EQ(host.err().substr(0, host.err().find('\n')), c.second) << host.err();
  }
  // The bounds themselves are accepted.
  Zelhost edge({"--time-scale", "0.001", "--idle-timeout-ms", "1", "--scenario", "/dev/null"});
  EXPECT_EQ(edge.finish(), 0) << edge.err();
}

TEST(Options, Options_VersionIsTheProjectVersion) {
  Zelhost host({"--version"});
  EXPECT_EQ(host.finish(), 0) << host.err();
  ASSERT_EQ(host.lines().size(), 2u);
  EXPECT_EQ(host.lines()[0], "zelhost " ZEL_PROJECT_VERSION);
  // The plug-in it would load, with the version that file carries.
  const std::string plugin = host.lines()[1];
  EXPECT_EQ(plugin.rfind("plug-in /", 0), 0u) << plugin;
  EXPECT_NE(plugin.find("/libzelcommandshandler.so: zelcommandshandler " ZEL_PROJECT_VERSION),
            std::string::npos)
      << plugin;
}

// Copied out of the build tree with a plug-in in ../lib, as an install lays
// them out, zelhost loads that one, and --help names it.
TEST(Options, Options_DefaultPluginIsTheOneBesideZelhost) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string bin = dir.file("bin");
  const std::string lib = dir.file(ZELHOST_INSTALL_LIBDIR);
  // The plug-in in its own folder, as it installs.
  const std::string plugins = dir.file(ZELHOST_PLUGIN_DIR);
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::create_directories(plugins);
  fs::copy_file(ZELHOST_BIN, bin + "/zelhost");
  fs::copy_file(ZEL_PLUGIN, plugins + "/libzelcommandshandler.so");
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
  ASSERT_NE(realpath(plugins.c_str(), resolved), nullptr);
  EXPECT_NE(text.find("--plugin TEXT=" + std::string(resolved) + "/libzelcommandshandler.so\n"),
            std::string::npos)
      << text;
}

}  // namespace
