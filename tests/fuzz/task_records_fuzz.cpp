// Fuzzes the recovery of task records: the input becomes the settings store
// below /tasks, one "name/member=value" line per key (at most 16), and a
// plug-in object is started on it, left to step what it restored, stopped
// and destroyed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  zel::sim::Agent& agent = fuzzsupport::agent();
  zel::setMgmt::testing::reset();

  const std::string text(reinterpret_cast<const char*>(data), size);
  int pairs = 0;
  for (std::size_t pos = 0; pos < text.size() && pairs < 16;) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      zel::setMgmt::setKey("/tasks/" + line.substr(0, eq), line.substr(eq + 1));
      ++pairs;
    }
  }

  {
    HandlerAPI_impl object;
    std::vector<std::string> cmds;
    object.init(&agent, cmds);
    // Restored tasks step as far as they get; one in a state without a row
    // stays idle, so this wait may end without every task done.
    fuzzsupport::wait_until([&] { return fuzzsupport::no_task_runs(object); }, 20ms);
    agent.clear_registrations();
    object.uninit();
  }
  agent.drop_pending();
  agent.clear_records();
  zel::commands::testing::wait_runners(10s);
  return 0;
}
