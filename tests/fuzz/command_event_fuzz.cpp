// Fuzzes the command event path: arbitrary bytes, parsed as JSON, reach the
// event callback and handle_cmd of the initialised plug-in. Whatever they
// are, every task and direct command they start must run to its end.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json_util.h"
#include "zelutils/standin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  static const bool started = [] {
    std::vector<std::string> cmds;
    return g_handler_api.init(&fuzzsupport::agent(), cmds);
  }();
  if (!started) {
    std::abort();
  }

  zch::JsonPtr value(json_loadb(reinterpret_cast<const char*>(data), size,
                                JSON_DECODE_ANY | JSON_ALLOW_NUL, nullptr));
  if (!value) {
    return 0;
  }
  on_command_event(value.get());
  g_handler_api.handle_cmd(value.get());
  // The command object itself, as the host hands it to handle_cmd.
  json_t* params = json_object_get(json_object_get(value.get(), "app_fields"), "event_params");
  if (params != nullptr) {
    g_handler_api.handle_cmd(params);
  }

  // A task or command that never ends here is a finding: abort shows it.
  if (!fuzzsupport::wait_until([] { return fuzzsupport::no_task_runs(g_handler_api); }, 10s) ||
      !fuzzsupport::agent().wait_idle(10s) || !zel::commands::testing::wait_runners(10s)) {
    std::abort();
  }
  fuzzsupport::agent().clear_records();
  zel::commands::testing::reset();
  zel::setMgmt::testing::reset();
  return 0;
}
