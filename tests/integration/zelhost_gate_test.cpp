// Guards zelhost as a firmware team's test runner: a restart that is a fresh
// load and a reload that keeps the loaded object, the exit status that gates
// a CI job, the machine-readable summaries, and rows that say what happened
// to every command and record.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using zel_test::TempDir;

struct Outcome {
  int rc = -1;
  std::string out;
  std::string err;
};

// zelhost with args and the scenario text on its stdin (a file, so checked
// whole), read to its end.
Outcome run_zelhost(const std::vector<std::string>& args, const std::string& scenario,
                    const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  const std::string input = dir.write("scenario.jsonl", scenario);
  zel_test::Child child = zel_test::spawn_zelhost(args, env, input);
  Outcome run;
  if (child.pid <= 0) {
    ADD_FAILURE() << child.error;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((child.out >= 0 || child.err >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      int& fd = i == 0 ? child.out : child.err;
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        zel_test::close_fd(fd);
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (child.out >= 0 || child.err >= 0) {
    kill(child.pid, SIGKILL);
    ADD_FAILURE() << "zelhost did not end within the deadline\n" << run.err;
  }
  zel_test::close_fd(child.out);
  zel_test::close_fd(child.err);
  int status = 0;
  waitpid(child.pid, &status, 0);
  run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The task's summary report is held by the cloud when the line after the
// wait comes: a request is out, so the plug-in keeps itself loaded.
std::string mid_task(const std::string& line) {
  return R"({"cloud": {"service": "connect/tasks_mgmt", "method": "report_summary", "latency_ms": 60000, "count": 1}})"
         "\n"
         R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "r1", "command_params": {}}}})"
         "\n"
         R"({"wait_request": {"service": "connect/tasks_mgmt", "method": "report_summary"}})"
         "\n" +
         line + "\n";
}

TEST(Restart, Restart_IsAFreshLoadThatRecoversFromTheStoreWithARequestOut) {
  TempDir tmp;
  const Outcome run = run_zelhost({"--log-level", "3", "--summary"},
                                  mid_task(R"({"restart": true})"), {{"TMPDIR", tmp.path()}});
  ASSERT_EQ(run.rc, 0) << run.err;
  const auto restart = run.err.find("line 4: restart:");
  ASSERT_NE(restart, std::string::npos) << run.err;
  const std::string after = run.err.substr(restart);
  EXPECT_NE(after.find("Keeping the plug-in loaded"), std::string::npos) << after;
  EXPECT_NE(after.find("Recovered task reset_wifi in state 4"), std::string::npos) << after;
  EXPECT_NE(after.find("line 4: init read the ledger /commands/finished"), std::string::npos)
      << after;
  EXPECT_EQ(after.find("globals survive"), std::string::npos) << after;
  EXPECT_EQ(count(run.out, "\"report_summary\", \"body\""), 2u) << run.out;
  // The unload's answer is on stdout between the two reports, marked.
  const auto first = run.out.find("\"report_summary\", \"body\"");
  const auto cut = run.out.find(
      R"({"answer": {"service": "connect/tasks_mgmt", "method": "report_summary", "status": 1, "text": "unloading", "unload": true}})");
  EXPECT_LT(first, cut) << run.out;
  EXPECT_LT(cut, run.out.find("\"report_summary\", \"body\"", first + 1)) << run.out;
  EXPECT_NE(run.err.find("attention: none"), std::string::npos) << run.err;
  // The copies go with the run.
  EXPECT_TRUE(tmp.names().empty());
}

TEST(Restart, Reload_KeepsTheObjectThatKeptItselfLoaded) {
  const Outcome run =
      run_zelhost({"--log-level", "3", "--summary"}, mid_task(R"({"reload": true})"));
  ASSERT_EQ(run.rc, 0) << run.err;
  const auto reload = run.err.find("line 4: reload:");
  ASSERT_NE(reload, std::string::npos) << run.err;
  const std::string after = run.err.substr(reload);
  EXPECT_NE(after.find("its globals survive the reload"), std::string::npos) << after;
  // The same object still runs the task: nothing is read back for it.
  EXPECT_EQ(after.find("Recovered task"), std::string::npos) << after;
  EXPECT_NE(run.err.find("attention: none"), std::string::npos) << run.err;
}

TEST(Restart, Unload_SaysNothingOfGlobalsWhenNoLoadFollows) {
  // The scenario ends with the request out: the last unload is pinned.
  const Outcome run = run_zelhost({"--idle-timeout-ms", "200"},
                                  mid_task(R"({"log_level": 2})") + R"({"sleep_ms": 1})" + "\n");
  EXPECT_EQ(run.err.find("globals survive"), std::string::npos) << run.err;
}

}  // namespace
