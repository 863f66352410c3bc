// Shared by the fuzz targets: one agent for the whole run, the plug-in's log
// lines formatted but dropped, and waiting for the plug-in to settle.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "commands/standin.h"
#include "handler_api_impl.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace fuzzsupport {

inline zel::sim::Agent& agent() {
  static const bool configured = [] {
    zel::log::set_threshold(3);  // every line is built, so its format is exercised
    zel::log::testing::set_sink([](int, int, const std::string&) {});
    zel::time::set_scale(0.001);
    return true;
  }();
  (void)configured;
  // Made after the plug-in's globals, so gone before them at exit: its
  // threads are joined before the plug-in object goes.
  static zel::sim::Agent instance("dev", "ra", "rb", "rc");
  return instance;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline bool no_task_runs(HandlerAPI_impl& object) {
  std::lock_guard<std::mutex> lock(object.tasks_thread.tasks_mutex);
  return object.tasks_thread.running_tasks.empty();
}

}  // namespace fuzzsupport
