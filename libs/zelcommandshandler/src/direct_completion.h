// The completion path of direct commands, below the plug-in object and the
// tasks thread: the "complete" report of a command that ended, its answer or
// its deadline, and the library's continuation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pending_requests.h"
#include "process_state.h"
#include "running_commands.h"
#include "zel/basic_string_view.h"
#include "zel_cloud_api.h"

namespace zch {

// What completions need of the deadline ticker that the tasks thread runs.
class DeadlineTicker {
 public:
  virtual std::uint32_t deadline_tick() const noexcept = 0;
  // A completion is pending: the ticker runs.
  virtual void watch_deadlines() = 0;

 protected:
  ~DeadlineTicker() = default;
};

enum class Report {
  kStarted,  // sent: its answer or its deadline calls done
  kRefused,  // not sent: done is not called
  kUnknown,  // the agent threw: the deadline ends the wait if no answer comes
};

// Starts the "complete" report of command_id with status, answered through
// callback. A held claim keeps the direct command running until then.
Report report_completion(DeadlineTicker& ticker, zel::basic_string_view<char> command_id,
                         zel::basic_string_view<char> status, std::function<void(std::string)> done,
                         RunningClaim claim, zel::zelnc::Callback callback);

// The agent called back with user, a request's number: the continuation of
// that completion, if still pending, goes on.
void completion_answered(void* user);
// Hands a response back to the agent; nothing leaves into its thread.
void dispose(zel::zelnc::Response* response) noexcept;

// Calls the continuation of each completion whose deadline has passed.
void expire_completions(std::vector<std::unique_ptr<CompletionContext>> expired);

}  // namespace zch
