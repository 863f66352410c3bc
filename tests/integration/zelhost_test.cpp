// Guards zelhost end to end, run as a program with the built plug-in: the
// requests each bundled scenario makes, in order; a task surviving kill -9 in
// each state that talks to the cloud; bad scenario lines and options; the
// trace file and the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

TEST(BadScenarioLine, BadScenarioLine_LeavesARunningTaskInTheStore) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::string scenario =
      dir.write("bad.jsonl",
                R"({"cloud": {"method": "report_summary", "latency_ms": 600000}})"
                "\n"
                // With parameters: a record without them cannot be read back.
                R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "s1", )"
                R"("command_params": {"ssid": "home"}}}})"
                "\n"
                R"({"wait_request": {"method": "report_summary"}})"
                "\n"
                "{oops\n");
  Zelhost bad({"--store", store, "--scenario", scenario});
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
                             "cannot read the scenario"},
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

TEST(Summary, Summary_CountsRequestsAndRetries) {
  Zelhost host({"--scenario", example("backoff.jsonl"), "--summary"});
  ASSERT_EQ(host.finish(), 0) << host.err();
  for (const char* wanted :
       {"commands: 2 delivered (0 direct, 2 task)", "tasks:    reset_wifi (completed)",
        "requests: 9 reached the cloud",
        "retries:  5 (0 refused creations, 3 refused sends, 2 non-zero answers)"}) {
    EXPECT_NE(host.err().find(wanted), std::string::npos) << wanted << "\n" << host.err();
  }
}

}  // namespace
