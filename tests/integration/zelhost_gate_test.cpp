// Guards zelhost as a firmware team's test runner: a restart that is a fresh
// load and a reload that keeps the loaded object, the exit status that gates
// a CI job, the machine-readable summaries, and rows that say what happened
// to every command and record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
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
// whole), read to its end; signal is sent once stdout holds signal_after.
Outcome run_zelhost(const std::vector<std::string>& args, const std::string& scenario,
                    const std::map<std::string, std::string>& env = {}, int signal = 0,
                    const std::string& signal_after = "") {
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
    if (signal != 0 && run.out.find(signal_after) != std::string::npos) {
      kill(child.pid, signal);
      signal = 0;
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

// The stderr summary's closing line.
std::string summary_attention(const std::string& err) {
  const auto at = err.rfind("\n  attention: ");
  return at == std::string::npos ? std::string()
                                 : err.substr(at + 3, err.find('\n', at + 1) - at - 3);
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

// Many restarts keep one copy on disk at a time, and every one recovers.
TEST(Restart, Restart_ManyTimesKeepsOneCopyOnDisk) {
  TempDir tmp;
  // Every summary report is held, so every load finds the task in state 4.
  std::string scenario =
      R"({"cloud": {"service": "connect/tasks_mgmt", "method": "report_summary", "latency_ms": 60000}})"
      "\n"
      R"({"app_fields": {"event_params": {"command": "reset_wifi", "command_id": "r1", "command_params": {}}}})"
      "\n"
      R"({"wait_request": {"service": "connect/tasks_mgmt", "method": "report_summary"}})"
      "\n";
  for (int i = 0; i < 6; ++i) {
    scenario += R"({"restart": true})"
                "\n";
  }
  scenario += R"({"sleep_ms": 50})"
              "\n";
  const Outcome run = run_zelhost({"--log-level", "3", "--idle-timeout-ms", "200"}, scenario,
                                  {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(count(run.err, "Recovered task reset_wifi in state 4"), 6u) << run.err;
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

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

JsonPtr load_json(const std::string& file) {
  return JsonPtr(json_load_file(file.c_str(), 0, nullptr), &json_decref);
}

std::string example(const std::string& name) { return std::string(ZEL_EXAMPLES_DIR) + "/" + name; }

std::string read_text(const std::string& file) { return zel_test::read_all(file); }

// The bundled scenarios as a CI job runs them: with the gate, exit 3 exactly
// when the attention line names something.
struct GateCase {
  const char* file;
  std::vector<std::string> args;
  bool attention;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.file; }
class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, FailOnAttention_ExitsThreeExactlyWhenAttentionIsNotNone) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--summary", "--scenario", example(GetParam().file)});
  const Outcome plain = run_zelhost(args, "");
  args.push_back("--fail-on-attention");
  const Outcome gated = run_zelhost(args, "");
  EXPECT_EQ(plain.rc, 0) << plain.err;
  EXPECT_EQ(gated.rc, GetParam().attention ? 3 : 0) << gated.err;
  EXPECT_EQ(gated.err.find("attention: none") == std::string::npos, GetParam().attention)
      << gated.err;
}

INSTANTIATE_TEST_SUITE_P(Bundled, Gate,
                         ::testing::Values(GateCase{"backoff.jsonl", {"--time-scale", "100"}, true},
                                           GateCase{"direct.jsonl", {}, true},
                                           GateCase{"task.jsonl", {}, false},
                                           GateCase{"restart.jsonl", {}, false}));

TEST(Gate, Help_StatesEveryExitStatus) {
  const Outcome help = run_zelhost({"--help"}, "");
  EXPECT_EQ(help.rc, 0);
  for (const char* status :
       {"  0    done and idle", "  1    the plug-in would not load", "cannot be written",
        "  2    a bad scenario line", "a bad option or option value", "  3    --fail-on-attention",
        "  129, 130, 143", "SIGHUP, SIGINT or SIGTERM"}) {
    EXPECT_NE(help.out.find(status), std::string::npos) << status << "\n" << help.out;
  }
  // The two it used to leave out.
  EXPECT_EQ(run_zelhost({"--no-such-option"}, "").rc, 2);
  EXPECT_EQ(run_zelhost({"--trace", "/nonexistent/dir/trace.json"}, "").rc, 1);
  EXPECT_EQ(run_zelhost({"--summary-json", "/nonexistent/dir/s.json"}, "").rc, 1);
}

// The direct example holds a completed, a rejected, a never-answered and a
// dropped command: each has its row and its attention words in both files.
TEST(Gate, SummaryJsonAndJunit_GiveEveryDeliveryAndAttentionItem) {
  TempDir dir;
  const std::string json = dir.file("summary.json");
  const std::string junit = dir.file("junit.xml");
  const Outcome run = run_zelhost(
      {"--scenario", example("direct.jsonl"), "--summary-json", json, "--junit", junit}, "");
  ASSERT_EQ(run.rc, 0) << run.err;
  JsonPtr top = load_json(json);
  ASSERT_TRUE(json_is_object(top.get())) << read_text(json);
  json_t* deliveries = json_object_get(top.get(), "deliveries");
  ASSERT_EQ(json_array_size(deliveries), 9u) << read_text(json);
  std::map<std::string, std::string> attention;
  for (std::size_t i = 0; i < json_array_size(deliveries); ++i) {
    json_t* row = json_array_get(deliveries, i);
    for (const char* member : {"id", "command", "kind", "outcome"}) {
      EXPECT_TRUE(json_is_string(json_object_get(row, member))) << member;
    }
    EXPECT_TRUE(json_is_integer(json_object_get(row, "retries")));
    json_t* what = json_object_get(row, "attention");
    attention[json_string_value(json_object_get(row, "id"))] =
        json_array_size(what) > 0 ? json_string_value(json_array_get(what, 0)) : "";
  }
  EXPECT_EQ(attention["d1"], "");
  EXPECT_EQ(attention["d7"], "dropped");
  EXPECT_EQ(attention["d8"], "rejected: the cloud answered its completion with a failure");
  EXPECT_EQ(attention["d9"], "never completed");
  json_t* end = json_object_get(top.get(), "end");
  EXPECT_TRUE(json_is_true(json_object_get(end, "completed")));
  EXPECT_TRUE(json_is_null(json_object_get(end, "stopped_at_line")));
  EXPECT_EQ(json_integer_value(json_object_get(end, "exit_status")), 0);
  EXPECT_EQ(json_array_size(json_object_get(top.get(), "attention")), 3u) << read_text(json);

  const std::string xml = read_text(junit);
  EXPECT_NE(xml.find(R"(<testsuite name="direct" tests="10" failures="3" errors="0" time=")"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<testcase classname="direct.direct" name="d8 reboot" time=")"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<failure message="never completed">no completion report reached)"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<testcase classname="direct.run" name="scenario" time=")"),
            std::string::npos)
      << xml;
}

// A JUnit file as python3's XML parser (expat) reads it, given back as JSON:
// {"attrib": {...}, "suites": [{"attrib": {...}, "cases": [{"classname",
// "name", "time", "failure": null | {"message", "text"}, "error": ...}]}]}.
// Null when the file does not parse; why is then in error.
constexpr const char kReadJunit[] = R"(import json, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = []
for suite in root.iter("testsuite"):
    cases = []
    for case in suite.iter("testcase"):
        entry = dict(case.attrib)
        for kind in ("failure", "error"):
            found = case.find(kind)
            entry[kind] = None if found is None else {"message": found.get("message"),
                                                      "text": found.text or ""}
        cases.append(entry)
    suites.append({"attrib": dict(suite.attrib), "cases": cases})
print(json.dumps({"tag": root.tag, "attrib": dict(root.attrib), "suites": suites}))
)";

JsonPtr read_junit(const std::string& file, std::string& error) {
  TempDir dir;
  const std::string script = dir.write("read_junit.py", kReadJunit);
  const std::string command = "python3 " + script + " " + file + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  JsonPtr json(json_loads(out.c_str(), 0, nullptr), &json_decref);
  if (status != 0 || !json_is_object(json.get())) {
    error = "python3 could not read " + file + ":\n" + out + "\n" + read_text(file);
    return JsonPtr(nullptr, &json_decref);
  }
  return json;
}

std::string text_of(const json_t* object, const char* key) {
  const char* text = json_string_value(json_object_get(object, key));
  return text != nullptr ? text : "(none)";
}

// A JUnit file's test cases by name, and the one suite's attributes.
struct Junit {
  json_t* suite = nullptr;
  std::map<std::string, json_t*> cases;
};
Junit cases_of(json_t* junit) {
  Junit out;
  json_t* suites = json_object_get(junit, "suites");
  EXPECT_EQ(json_array_size(suites), 1u);
  out.suite = json_object_get(json_array_get(suites, 0), "attrib");
  json_t* cases = json_object_get(json_array_get(suites, 0), "cases");
  for (std::size_t i = 0; i < json_array_size(cases); ++i) {
    json_t* c = json_array_get(cases, i);
    EXPECT_EQ(out.cases.count(text_of(c, "name")), 0u) << "two cases named " << text_of(c, "name");
    out.cases[text_of(c, "name")] = c;
  }
  return out;
}

// Texts that neither JSON nor XML can carry as they are, from each source a
// CI run meets: a stored command id that is not UTF-8 (with XML's markup and a
// line end), an id from the scenario with a tab and a newline, and a cloud
// text with an escape sequence and U+FFFE. Each row and id is in both files,
// both files parse, and the stderr summary keeps one row per line.
TEST(Reports, OddTexts_ReachEveryFileWhole) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  const std::string json = dir.file("summary.json");
  const std::string junit = dir.file("junit.xml");
  ASSERT_EQ(run_zelhost({"--store", store}, "").rc, 0);
  const std::string stored_id = "cut-\xff<&\"\nx";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO settings(key, value) VALUES (?, ?)", -1, &insert,
                               nullptr),
            SQLITE_OK);
  // Unreadable parameters: the plug-in drops the record, and sends nothing.
  for (const auto& entry :
       std::vector<std::pair<std::string, std::string>>{{"/tasks/reset_wifi/command_id", stored_id},
                                                        {"/tasks/reset_wifi/state", "1"},
                                                        {"/tasks/reset_wifi/params", "{nope"}}) {
    sqlite3_bind_text(insert, 1, entry.first.data(), static_cast<int>(entry.first.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, entry.second.data(), static_cast<int>(entry.second.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  const Outcome run = run_zelhost(
      {"--store", store, "--summary", "--summary-json", json, "--junit", junit, "--log-level", "0",
       "--cloud", R"({"method": "complete", "status": 5, "text": "no\u001b[31m red\ufffe"})"},
      R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "tab\there\nnl"}}})"
      "\n");
  ASSERT_EQ(run.rc, 0) << run.err;

  JsonPtr top = load_json(json);
  ASSERT_TRUE(json_is_object(top.get())) << read_text(json);
  json_t* deliveries = json_object_get(top.get(), "deliveries");
  ASSERT_EQ(json_array_size(deliveries), 2u) << read_text(json);
  // The bytes that are not UTF-8 as \xNN, the backslashes of that text doubled.
  const std::string escaped_id = "cut-\\xff<&\"\nx";
  std::map<std::string, std::size_t> row;
  for (std::size_t i = 0; i < 2; ++i) {
    row[text_of(json_array_get(deliveries, i), "id")] = i;
  }
  ASSERT_EQ(row.count(escaped_id), 1u) << read_text(json);
  ASSERT_EQ(row.count("tab\there\nnl"), 1u) << read_text(json);
  std::vector<std::string> pointers;
  json_t* escaped = json_object_get(top.get(), "escaped");
  for (std::size_t i = 0; i < json_array_size(escaped); ++i) {
    pointers.push_back(json_string_value(json_array_get(escaped, i)));
  }
  std::vector<std::string> ids;
  json_t* attention = json_object_get(top.get(), "attention");
  for (std::size_t i = 0; i < json_array_size(attention); ++i) {
    json_t* item = json_array_get(attention, i);
    for (std::size_t j = 0; j < json_array_size(json_object_get(item, "ids")); ++j) {
      ids.push_back(json_string_value(json_array_get(json_object_get(item, "ids"), j)));
      if (ids.back() == escaped_id) {
        EXPECT_NE(std::find(pointers.begin(), pointers.end(),
                            "/attention/" + std::to_string(i) + "/ids/" + std::to_string(j)),
                  pointers.end())
            << read_text(json);
      }
    }
  }
  // Rejected, never completed, dropped as unreadable: each names its id.
  EXPECT_EQ(ids, (std::vector<std::string>{"tab\there\nnl", escaped_id, escaped_id}))
      << read_text(json);
  EXPECT_NE(std::find(pointers.begin(), pointers.end(),
                      "/deliveries/" + std::to_string(row[escaped_id]) + "/id"),
            pointers.end())
      << read_text(json);
  EXPECT_EQ(std::count_if(pointers.begin(), pointers.end(),
                          [](const std::string& p) { return p.rfind("/id") + 3 == p.size(); }),
            1)
      << "only the id that held such bytes is marked\n"
      << read_text(json);

  std::string error;
  JsonPtr xml = read_junit(junit, error);
  ASSERT_TRUE(xml) << error;
  const Junit parsed = cases_of(xml.get());
  // The names a JUnit reader sees are the JSON's ids, tab and newline kept.
  for (const char* name : {"tab\there\nnl reboot", "cut-\\xff<&\"\nx reset_wifi"}) {
    EXPECT_EQ(parsed.cases.count(name), 1u) << name << "\n" << read_text(junit);
  }
  json_t* rejected = json_object_get(parsed.cases.at("tab\there\nnl reboot"), "failure");
  ASSERT_TRUE(json_is_object(rejected)) << read_text(junit);
  // XML 1.0 has no ESC and no U+FFFE: both written as escapes.
  EXPECT_NE(text_of(rejected, "text").find("no\\x1b[31m red\\ufffe"), std::string::npos)
      << read_text(junit);

  // One line per row, and no escape sequence reaches the CI log.
  const std::string summary = run.err.substr(run.err.find("zelhost summary\n"));
  EXPECT_EQ(summary.find('\x1b'), std::string::npos) << summary;
  for (const char* line : {"\n  tab\\there\\nnl ", "\n  cut-\\xff<&\"\\nx ", "(tab\\there\\nnl)",
                           "\"no\\x1b[31m red"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  }
}

// A run that never started: the reason is in both files, completed is
// false, and JUnit calls it an error where zelhost or its input is at fault.
// A time-out is the run's own failure, for comparison.
struct NotRun {
  const char* name;
  std::vector<std::string> args;
  std::string scenario;
  int rc;
  bool started;
  const char* why;
  const char* element;
};
void PrintTo(const NotRun& c, std::ostream* os) { *os << c.name; }
class NeverStarted : public ::testing::TestWithParam<NotRun> {};

TEST_P(NeverStarted, NeverStarted_SaysWhyInBothFiles) {
  const NotRun& c = GetParam();
  TempDir dir;
  const std::string json = dir.file("summary.json");
  const std::string junit = dir.file("junit.xml");
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--summary", "--summary-json", json, "--junit", junit});
  const Outcome run = run_zelhost(args, c.scenario);
  EXPECT_EQ(run.rc, c.rc) << run.err;
  JsonPtr top = load_json(json);
  ASSERT_TRUE(json_is_object(top.get())) << read_text(json);
  json_t* end = json_object_get(top.get(), "end");
  EXPECT_EQ(json_is_true(json_object_get(end, "started")), c.started) << read_text(json);
  EXPECT_TRUE(json_is_false(json_object_get(end, "completed"))) << read_text(json);
  EXPECT_EQ(json_is_null(json_object_get(end, "idle")), !c.started) << read_text(json);
  EXPECT_NE(text_of(end, "why").find(c.why), std::string::npos) << read_text(json);
  json_t* first = json_array_get(json_object_get(top.get(), "attention"), 0);
  EXPECT_NE(text_of(first, "what").find(c.why), std::string::npos) << read_text(json);

  std::string error;
  JsonPtr xml = read_junit(junit, error);
  ASSERT_TRUE(xml) << error;
  const Junit parsed = cases_of(xml.get());
  ASSERT_EQ(parsed.cases.count("scenario"), 1u) << read_text(junit);
  json_t* scenario = parsed.cases.at("scenario");
  const std::string other = std::string(c.element) == "error" ? "failure" : "error";
  EXPECT_TRUE(json_is_null(json_object_get(scenario, other.c_str()))) << read_text(junit);
  json_t* what = json_object_get(scenario, c.element);
  ASSERT_TRUE(json_is_object(what)) << read_text(junit);
  EXPECT_NE(text_of(what, "message").find(c.why), std::string::npos) << read_text(junit);
  EXPECT_EQ(text_of(parsed.suite, "errors"), std::string(c.element) == "error" ? "1" : "0")
      << read_text(junit);
  if (!c.started) {
    EXPECT_NE(summary_attention(run.err).find("attention: nothing ran: "), std::string::npos)
        << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NeverStarted,
    ::testing::Values(
        NotRun{"BadLine",
               {},
               "{\"sleep_ms\": 1}\n{\"sleep_ms\": -1}\n",
               2,
               false,
               "the scenario has 1 bad line (line 2: ",
               "error"},
        NotRun{"NoPlugin",
               {"--plugin", "/nonexistent/libnothing.so"},
               "",
               1,
               false,
               "cannot load the plug-in: /nonexistent/libnothing.so",
               "error"},
        NotRun{"NoScenario",
               {"--scenario", "/nonexistent/scenario.jsonl"},
               "",
               2,
               false,
               "cannot read the scenario /nonexistent/scenario.jsonl",
               "error"},
        NotRun{
            "BadRule", {"--cloud", "{status"}, "", 2, false, "--cloud 1: not valid JSON", "error"},
        NotRun{"TimedOut",
               {"--idle-timeout-ms", "200", "--cloud", R"({"method": "complete", "drop": true})"},
               R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "x1"}}})"
               "\n"
               R"({"wait_idle": true})"
               "\n",
               1,
               true,
               "not idle after 200 ms",
               "failure"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A CI job runs its field cases one by one and merges the JUnit files: each
// suite is named after its scenario (or --name), each case by the suite and
// the command id, one id delivered twice is two cases, and the suite has the
// run's time, which the scenario case does not add to.
TEST(Reports, SeveralScenarios_AreToldApart) {
  TempDir dir;
  const std::string twice =
      dir.write("twice.jsonl",
                R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "r1"}}})"
                "\n"
                R"({"wait_idle": true})"
                "\n"
                R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "r1"}}})"
                "\n");
  struct Run {
    std::vector<std::string> args;
    const char* suite;
    const char* a_case;
    const char* classname;
  };
  for (const Run& r :
       {Run{{"--scenario", example("task.jsonl")}, "task", "t1 reset_wifi", "task.task"},
        Run{{"--scenario", twice}, "twice", "r1 reboot (delivery 2)", "twice.direct"},
        Run{{"--scenario", twice, "--name", "field case 7"},
            "field case 7",
            "r1 reboot (delivery 1)",
            "field case 7.direct"}}) {
    const std::string junit = dir.file("junit.xml");
    const std::string json = dir.file("summary.json");
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--junit", junit, "--summary-json", json});
    const auto begin = std::chrono::steady_clock::now();
    const Outcome run = run_zelhost(args, "");
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(run.rc, 0) << run.err;
    std::string error;
    JsonPtr xml = read_junit(junit, error);
    ASSERT_TRUE(xml) << error;
    const Junit parsed = cases_of(xml.get());
    EXPECT_EQ(text_of(parsed.suite, "name"), r.suite) << read_text(junit);
    EXPECT_EQ(text_of(load_json(json).get(), "name"), r.suite);
    ASSERT_EQ(parsed.cases.count(r.a_case), 1u) << r.a_case << "\n" << read_text(junit);
    EXPECT_EQ(text_of(parsed.cases.at(r.a_case), "classname"), r.classname) << read_text(junit);
    EXPECT_EQ(text_of(parsed.cases.at("scenario"), "classname"), std::string(r.suite) + ".run");
    EXPECT_EQ(text_of(parsed.cases.at("scenario"), "time"), "0.000") << read_text(junit);
    const double time = std::atof(text_of(parsed.suite, "time").c_str());
    EXPECT_GT(time, 0.0) << read_text(junit);
    EXPECT_LE(time, wall) << read_text(junit);
  }
}

// The cloud takes the completion and never answers: the note names that
// request and says what shortens the wait, and does not send the reader
// to --idle-timeout-ms for a runner's delay.
TEST(Reports, TimeOutNote_NamesTheRequestTheCloudDropped) {
  const Outcome run =
      run_zelhost({"--idle-timeout-ms", "200", "--log-level", "0", "--cloud",
                   R"({"service": "connect/commands", "method": "complete", "drop": true})"},
                  R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "x1"}}})"
                  "\n");
  EXPECT_EQ(run.rc, 1) << run.err;
  EXPECT_NE(run.err.find("1 request the cloud took and does not answer "
                         "(connect/commands/complete for command x1): the plug-in awaits it "
                         "until its answer deadline"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("--time-scale makes the answer deadline pass sooner"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("A runner's delay is not scaled"), std::string::npos) << run.err;
}

// The completion is never answered, so the plug-in awaits it until its
// deadline: at scale 1 the wait times out, and the lines after it never run.
TEST(Gate, StoppedEarly_NamesTheLineAndTheLinesThatDidNotRun) {
  TempDir dir;
  const std::string json = dir.file("summary.json");
  const Outcome run = run_zelhost(
      {"--summary", "--idle-timeout-ms", "200", "--summary-json", json, "--fail-on-attention"},
      R"({"cloud": {"service": "connect/commands", "drop": true}})"
      "\n"
      R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "x1"}}})"
      "\n"
      R"({"wait_idle": true})"
      "\n"
      R"({"sleep_ms": 1})"
      "\n\n# a comment\n"
      R"({"sleep_ms": 1})"
      "\n");
  EXPECT_EQ(run.rc, 1) << run.err;
  EXPECT_NE(run.err.find("  attention: the run stopped at line 3 (not idle after 200 ms); 2 lines "
                         "did not run (4, 7); 1 command never completed (x1)\n"),
            std::string::npos)
      << run.err;
  JsonPtr top = load_json(json);
  json_t* end = json_object_get(top.get(), "end");
  EXPECT_TRUE(json_is_false(json_object_get(end, "completed")));
  EXPECT_EQ(json_integer_value(json_object_get(end, "stopped_at_line")), 3);
  json_t* not_run = json_object_get(end, "lines_not_run");
  ASSERT_EQ(json_array_size(not_run), 2u);
  EXPECT_EQ(json_integer_value(json_array_get(not_run, 1)), 7);
  EXPECT_EQ(json_integer_value(json_object_get(end, "exit_status")), 1);
}

// Past its deadline (300 s, 0.3 s real at scale 1000) the plug-in gives a
// request up: its answer, held by a latency or never coming, is waited for
// by nobody, and the command took its deadline in device time.
struct GivenUp {
  const char* name;
  const char* rule;
};
void PrintTo(const GivenUp& c, std::ostream* os) { *os << c.name; }
class Deadline : public ::testing::TestWithParam<GivenUp> {};

TEST_P(Deadline, GivenUpRequest_IsNotWaitedForAndTakesItsDeadline) {
  const auto begin = std::chrono::steady_clock::now();
  const Outcome run = run_zelhost(
      {"--summary", "--time-scale", "1000", "--log-level", "0"},
      std::string(R"({"cloud": )") + GetParam().rule + "}\n" +
          R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "x1"}}})"
          "\n"
          R"({"wait_idle": true})"
          "\n");
  EXPECT_EQ(run.rc, 0) << run.err;
  // The latency would hold the answer 100 s real.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  const auto row = run.err.find("  x1 ");
  ASSERT_NE(row, std::string::npos) << run.err;
  const std::string line = run.err.substr(row, run.err.find('\n', row) - row);
  EXPECT_NE(line.find("still unanswered at the end; deadline passed (300 s)"), std::string::npos)
      << line;
  const double took = std::atof(line.c_str() + line.find("direct") + 6);
  EXPECT_GE(took, 300.0) << line;
  EXPECT_LT(took, 301.0) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Deadline,
    ::testing::Values(GivenUp{"Late",
                              R"({"service": "connect/commands", "latency_ms": 100000000})"},
                      GivenUp{"Never", R"({"service": "connect/commands", "drop": true})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// At scale 100 a latency of 600 s has about 6 s real left: the advice is a
// scale above the one in force, computed from that.
TEST(Deadline, TimeOutAdvice_ComesFromWhatRemains) {
  const Outcome run =
      run_zelhost({"--time-scale", "100", "--idle-timeout-ms", "200", "--log-level", "0"},
                  R"({"cloud": {"service": "connect/commands", "latency_ms": 600000}})"
                  "\n"
                  R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "x1"}}})"
                  "\n");
  EXPECT_EQ(run.rc, 1) << run.err;
  const std::string advice = " s real left at --time-scale 100; --time-scale ";
  const auto at = run.err.find(advice);
  ASSERT_NE(at, std::string::npos) << run.err;
  // About 6 s within 0.1 s: some 6,000.
  EXPECT_GT(std::atof(run.err.c_str() + at + advice.size()), 3000.0) << run.err;
}

// SIGHUP (a closed terminal, a CI runner's cancel) ends the run as SIGTERM does.
TEST(Signal, Sighup_EndsWithSummaryAndClosedTrace) {
  TempDir dir;
  const std::string trace = dir.file("trace.json");
  const Outcome run =
      run_zelhost({"--summary", "--trace", trace, "--log-level", "0"},
                  R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "x1"}}})"
                  "\n"
                  R"({"sleep_ms": 600000})"
                  "\n",
                  {}, SIGHUP, "\"complete\"");
  EXPECT_EQ(run.rc, 129) << run.err;
  EXPECT_NE(run.err.find("attention: stopped by SIGHUP at line 2"), std::string::npos) << run.err;
  JsonPtr events = load_json(trace);
  EXPECT_TRUE(json_is_array(events.get())) << read_text(trace);
}

// A record of a direct command's name (kept), one whose state is no number
// and one whose parameters do not parse (both dropped): each has its row,
// and the kept one does not hold the run from being idle.
TEST(Store, KeptAndDroppedRecords_EachHaveARowAndKeptOnesAreNotWaitedFor) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  ASSERT_EQ(run_zelhost({"--store", store}, "").rc, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "INSERT INTO settings(key, value) VALUES "
                   "('/tasks/reboot/command_id', 'f1'), ('/tasks/reboot/state', '0'), "
                   "('/tasks/reboot/params', '{}'), "
                   "('/tasks/reset_wifi/command_id', 'x1'), ('/tasks/reset_wifi/state', 'x'), "
                   "('/tasks/reset_wifi/params', '{}'), "
                   "('/tasks/enable_wifi/command_id', 'p1'), ('/tasks/enable_wifi/state', '1'), "
                   "('/tasks/enable_wifi/params', '{nope')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  const Outcome run = run_zelhost({"--store", store, "--summary", "--idle-timeout-ms", "5000"}, "");
  ASSERT_EQ(run.rc, 0) << run.err;
  for (const char* row :
       {"kept in the store by the plug-in in state 0, not run: it is no task command here",
        "recovered from the store in state \"x\"; no completion report reached the cloud; its "
        "record could not be read, and the plug-in dropped it",
        "recovered from the store in state 1; no completion report reached the cloud; its record "
        "could not be read, and the plug-in dropped it"}) {
    EXPECT_NE(run.err.find(row), std::string::npos) << row << "\n" << run.err;
  }
  EXPECT_NE(run.err.find("  attention: 2 commands never completed (p1, x1); 2 task records "
                         "dropped as unreadable (p1, x1); 1 task record kept in the store unrun "
                         "by the plug-in (f1)\n"),
            std::string::npos)
      << run.err;
}

// Several records of names that are no task command: the plug-in says so in
// one line, and each named one still has its row and is not waited for.
TEST(Store, SeveralKeptRecords_InOneLineEachHaveARow) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  ASSERT_EQ(run_zelhost({"--store", store}, "").rc, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO settings(key, value) VALUES "
                         "('/tasks/reboot/command_id', 'f1'), ('/tasks/reboot/state', '0'), "
                         "('/tasks/reboot/params', '{}'), "
                         "('/tasks/restart_services/command_id', 'f2'), "
                         "('/tasks/restart_services/state', '0'), "
                         "('/tasks/restart_services/params', '{}')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const Outcome run = run_zelhost({"--store", store, "--summary", "--idle-timeout-ms", "5000"}, "");
  ASSERT_EQ(run.rc, 0) << run.err;
  EXPECT_NE(run.err.find("2 task records kept in the store unrun by the plug-in (f1, f2)"),
            std::string::npos)
      << run.err;
}

// A damaged store file is moved aside and a new one started: the summary
// names the reset and the file, and says the records were not read.
TEST(Store, ResetStore_IsNamedWithTheFileItWasMovedTo) {
  TempDir dir;
  const std::string store = dir.write("store.db", "no database at all\n");
  const Outcome run = run_zelhost({"--store", store, "--summary", "--fail-on-attention"}, "");
  EXPECT_EQ(run.rc, 3) << run.err;
  const std::string prefix =
      "  attention: the store " + store + " was damaged: moved aside to " + store + ".corrupt-";
  const auto at = run.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" and started empty, so none of its task records could be read\n", at),
            std::string::npos)
      << run.err;
}

// A setter result that is no object: the plug-in replaces it with
// error_system where it enters and never calls run_task, which the row says;
// an unknown setter name in a commands file stops the run before anything runs.
TEST(Setters, SetterResultThatIsNoObject_IsSaidInTheRow) {
  TempDir dir;
  const std::string commands =
      dir.write("commands.json", R"({"setters": {"config_enable_wifi": [1]}})");
  const Outcome run = run_zelhost(
      {"--commands", commands, "--summary"},
      R"({"app_fields": {"event_params": {"command": "enable_wifi", "command_id": "s1"}}})"
      "\n");
  EXPECT_EQ(run.rc, 0) << run.err;
  EXPECT_NE(run.err.find("completed; the task reported error_system"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("run_task"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("attention: 1 task reported a failure (s1)"), std::string::npos)
      << run.err;
}

TEST(Setters, UnknownSetterName_FailsTheCommandsFile) {
  TempDir dir;
  for (const char* text : {R"({"setters": {"config_reset_wifi": {"status": "ok"}}})",
                           R"({"abort": {"setters": ["config_reset_wifi"]}})"}) {
    const std::string commands = dir.write("commands.json", text);
    const Outcome run = run_zelhost({"--commands", commands}, "");
    EXPECT_EQ(run.rc, 2) << text;
    EXPECT_NE(run.err.find("config_reset_wifi is no setter: the setters are config_enable_wifi "
                           "(every task but reset_wifi) and config_reset_password (reset_wifi)"),
              std::string::npos)
        << run.err;
  }
}

// At a terminal a typo is reported and the next line still runs.
TEST(Terminal, BadLineAtATerminal_IsReportedAndTheSessionGoesOn) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  zel_test::Child child = zel_test::spawn_zelhost({"--summary"}, {}, terminal);
  ASSERT_GT(child.pid, 0) << child.error;
  // A typo, then a command, then end-of-file as a terminal gives it.
  const std::string input =
      std::string(R"({"wait_idel": true})") + "\n" +
      R"({"app_fields": {"event_params": {"command": "reboot", "command_id": "t1"}}})" + "\n\x04";
  ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string out;
  std::string err;
  char buffer[4096];
  for (int* fd : {&child.out, &child.err}) {
    for (ssize_t n = 0; (n = read(*fd, buffer, sizeof buffer)) > 0;) {
      (fd == &child.out ? out : err).append(buffer, static_cast<std::size_t>(n));
    }
    zel_test::close_fd(*fd);
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(err.find("zelhost: scenario line 1: unknown directive \"wait_idel\"\nzelhost: line 1 "
                     "not run; the next line, please\n"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find(R"("command_id": "t1", "command_status": "done")"), std::string::npos) << out;
}

// An expiry without its texts makes the plug-in do nothing: the note says why.
TEST(Expiry, ExpiryWithoutCommand_SaysWhyNothingHappened) {
  const Outcome run = run_zelhost({"--summary"}, R"({"expire": {"command_id": "e1"}})"
                                                 "\n");
  EXPECT_NE(run.err.find("zelhost: line 1: the expiry has no \"command\" text, so the plug-in "
                         "took it for no command and sent nothing\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("expired; handle_cmd started no report"), std::string::npos) << run.err;
}

// The version line at init is written at level 3 only, with the commit.
TEST(Version, InitWritesTheVersionAtLevelThreeOnly) {
  const Outcome quiet = run_zelhost({"--log-level", "2"}, "");
  const Outcome verbose = run_zelhost({"--log-level", "3"}, "");
  const std::string line = "[init()]: zelcommandshandler " ZEL_PROJECT_VERSION " starting (commit ";
  EXPECT_EQ(quiet.err.find(line), std::string::npos) << quiet.err;
  EXPECT_NE(verbose.err.find(line), std::string::npos) << verbose.err;
}

// --version reads the version from the file it would load, without loading it.
TEST(Version, VersionNamesThePluginGiven) {
  TempDir dir;
  const std::string other = dir.write("libother.so", "no plug-in");
  const Outcome run = run_zelhost({"--version", "--plugin", other}, "");
  EXPECT_EQ(run.rc, 0);
  EXPECT_EQ(run.out,
            "zelhost " ZEL_PROJECT_VERSION "\nplug-in " + other + ": no version found in it\n");
}

}  // namespace
