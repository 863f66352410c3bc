// Preloaded into zelhost by the crash test: holds the tasks thread inside a
// state whose work is instant (config in state 1, run in state 2, the record's
// removal in state 6), so that kill -9 lands there for sure. ZCH_CRASH_GATE
// names the gate ("config", "run" or "finish"); every other call passes through.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zel/commands.h"
#include "zel/set_mgmt.h"

namespace {

bool gate_is(const char* name) {
  const char* gate = std::getenv("ZCH_CRASH_GATE");
  return gate != nullptr && std::strcmp(gate, name) == 0;
}

// Announces the gate on stderr, where the test reads it, and waits there for
// the kill.
[[noreturn]] void hold(const char* name) {
  const std::string line = std::string("crash-gate: ") + name + "\n";
  ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  (void)written;
  for (;;) {
    pause();
  }
}

template <typename Fn>
Fn next(const char* mangled) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, mangled));
}

}  // namespace

namespace zel {
namespace commands {

JsonPtr config_reset_password(json_t* params) {
  static const auto real =
      next<JsonPtr (*)(json_t*)>("_ZN3zel8commands21config_reset_passwordEP6json_t");
  if (gate_is("config")) {
    hold("config");
  }
  return real(params);
}

JsonPtr config_enable_wifi(json_t* params) {
  static const auto real =
      next<JsonPtr (*)(json_t*)>("_ZN3zel8commands18config_enable_wifiEP6json_t");
  if (gate_is("config")) {
    hold("config");
  }
  return real(params);
}

int run_task(const std::string& name) {
  static const auto real = next<int (*)(const std::string&)>(
      "_ZN3zel8commands8run_taskERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  if (gate_is("run")) {
    hold("run");
  }
  return real(name);
}

}  // namespace commands

namespace setMgmt {

int deleteKey(const std::string& key) {
  static const auto real = next<int (*)(const std::string&)>(
      "_ZN3zel7setMgmt9deleteKeyERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  if (gate_is("finish") && key.rfind("/tasks/", 0) == 0) {
    hold("finish");
  }
  return real(key);
}

}  // namespace setMgmt
}  // namespace zel
