// Fuzzes what a setter hands the plug-in: the input's first byte picks the
// task, the rest is the JSON text of its setter's result (none when it does
// not parse). The task runs its course through a plug-in object. Each
// detailed status it writes must read back: an object within the depth that
// intake allows, and a record of state 2 holding it is read as a task that
// resumes with that same status. The summary sent must parse.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_ledger.h"
#include "fuzz_support.h"
#include "json_ptr.h"
#include "json_util.h"
#include "running_commands.h"
#include "task.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace {

namespace store = zel::setMgmt::testing;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// A written status: what the next start makes of it is what was written.
void check_status(const std::string& written) {
  zch::JsonPtr parsed(json_loads(written.c_str(), JSON_ALLOW_NUL, nullptr));
  check(json_is_object(parsed.get()));
  check(zch::nested_within(parsed.get(), zch::kMaxParamsDepth));
  store::reset();
  const std::string k = "/tasks/probe/";
  zel::setMgmt::setKey(k + "state", "2");
  zel::setMgmt::setKey(k + "command_id", "probe-1");
  zel::setMgmt::setKey(k + "params", "{}");
  zel::setMgmt::setKey(k + "detailed_status", written);
  std::shared_ptr<Task> task;
  check(Task::read("probe", task) == Task::Read::kTask);
  check(task->saved && task->state == Task::kRun);
  check(json_equal(task->detailed_status.get(), parsed.get()) == 1);
  task.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  if (size == 0) {
    return 0;
  }
  zel::sim::Agent& agent = fuzzsupport::agent();
  store::reset();
  const bool reset_wifi = (data[0] & 1) != 0;
  const char* const name = reset_wifi ? "reset_wifi" : "enable_wifi";
  const std::string result(reinterpret_cast<const char*>(data) + 1, size - 1);
  zel::commands::testing::set_setter_result(
      reset_wifi ? "config_reset_password" : "config_enable_wifi", result);
  {
    HandlerAPI_impl object;
    std::vector<std::string> cmds;
    check(object.init(&agent, cmds));
    zch::JsonPtr params(json_loads(R"({"password": "pw"})", 0, nullptr));
    object.run_task_command(name, "fz-1", params.get());
    // Every course ends: one that does not is a finding.
    check(fuzzsupport::wait_until([&] { return fuzzsupport::no_task_runs(object); }, 10s));
    check(agent.wait_idle(10s));
    agent.clear_registrations();
    object.uninit();
  }
  std::vector<std::string> statuses;
  for (const auto& w : store::writes()) {
    if (w.op == store::Op::kSet && w.key == std::string("/tasks/") + name + "/detailed_status") {
      statuses.push_back(w.value);
    }
  }
  check(!statuses.empty());
  int summaries = 0;
  for (const auto& r : agent.requests()) {
    if (r.method == "report_summary") {
      zch::JsonPtr body(json_loads(r.body.c_str(), JSON_ALLOW_NUL, nullptr));
      check(json_is_object(json_object_get(body.get(), "summary")));
      ++summaries;
    }
  }
  check(summaries == 1);
  for (const auto& written : statuses) {
    check_status(written);
  }
  agent.drop_pending();
  agent.clear_records();
  check(zel::commands::testing::wait_runners(10s));
  zel::commands::testing::reset();
  zch::command_ledger().reset();
  zch::running_commands().reset();
  store::reset();
  return 0;
}
