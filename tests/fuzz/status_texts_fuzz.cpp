// Fuzzes the status texts a runner of a direct command hands the plug-in:
// the input's first byte picks the command, the rest is the status. The
// command is delivered twice to an initialised plug-in. The one "complete"
// of each delivery must parse and carry the status (error_system for one
// that is not UTF-8); the runner runs once; the ledger it wrote reads back
// at the next start with that status.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_ledger.h"
#include "fuzz_support.h"
#include "json_ptr.h"
#include "running_commands.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace {

using zel::commands::Commands;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

struct Direct {
  const char* command;
  Commands which;
  const char* runner;
};
// The commands whose runner ends in this process; a reboot's and a restart's
// completion waits for the next start.
const Direct kDirect[] = {
    {"key_generation", Commands::kKeyGeneration, "run_key_generation_command"},
    {"tunnel_initiate", Commands::kTunnelInitiate, "run_tunnel_initiate_command"},
    {"tunnel_disband", Commands::kTunnelDisband, "run_tunnel_disband_command"},
    {"investigate_vant", Commands::kInvestigateVant, "run_investigate_vant_command"},
};

bool settled() {
  using namespace std::chrono_literals;
  return zel::commands::testing::wait_runners(10s) && fuzzsupport::agent().wait_idle(10s);
}

// The statuses of the "complete" requests sent, each body parsed.
std::vector<std::string> completions() {
  std::vector<std::string> out;
  for (const auto& r : fuzzsupport::agent().requests()) {
    if (r.method != "complete") {
      continue;
    }
    zch::JsonPtr body(json_loads(r.body.c_str(), JSON_ALLOW_NUL, nullptr));
    const json_t* status = json_object_get(body.get(), "command_status");
    check(json_is_string(status));
    check(json_string_value(json_object_get(body.get(), "command_id")) == std::string("fz-1"));
    out.emplace_back(json_string_value(status), json_string_length(status));
  }
  return out;
}

int calls_of(const char* fn) {
  int n = 0;
  for (const auto& c : zel::commands::testing::calls()) {
    n += c.fn == fn ? 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    std::vector<std::string> cmds;
    return g_handler_api.init(&fuzzsupport::agent(), cmds);
  }();
  check(started);
  if (size == 0) {
    return 0;
  }
  const Direct& direct = kDirect[data[0] % (sizeof(kDirect) / sizeof(kDirect[0]))];
  const std::string status(reinterpret_cast<const char*>(data) + 1, size - 1);
  // What jansson takes for a JSON string is what the cloud can be sent.
  zch::JsonPtr probe(json_stringn(status.data(), status.size()));
  const std::string expected = probe != nullptr ? status : "error_system";
  zel::commands::testing::set_runner_status(direct.which, status);

  do_handle_command(direct.command, "fz-1", nullptr);
  check(settled());
  do_handle_command(direct.command, "fz-1", nullptr);
  check(settled());
  check(calls_of(direct.runner) == 1 || expected.size() > zch::kLedgerTextLimit);
  const auto sent = completions();
  check(!sent.empty() && sent.size() <= 2);
  for (const auto& s : sent) {
    check(s == expected);
  }
  if (expected.size() <= zch::kLedgerTextLimit) {
    check(sent.size() == 2);
    zch::CommandLedger next;
    next.load();
    std::string found;
    check(next.find("fz-1", found) && found == expected);
  }

  fuzzsupport::agent().clear_records();
  zel::commands::testing::reset();
  zel::setMgmt::testing::reset();
  // The next input's id is new again, in memory as in the store.
  zch::command_ledger().reset();
  zch::command_ledger().load();
  zch::running_commands().reset();
  return 0;
}
