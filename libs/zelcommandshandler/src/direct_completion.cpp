// The completion path of direct commands: report, answer, deadline, done.
#include "direct_completion.h"

#include <exception>
#include <utility>

#include "command_utils.h"
#include "log.h"
#include "task_handler.h"

namespace zch {
namespace {

// The id is let go before done (the rule in running_commands.h).
void call_done(CompletionContext& context) {
  context.claim.release();
  if (!context.done) {
    return;
  }
  try {
    context.done(context.status_text);
  } catch (...) {
    LOG(0, "Command continuation failed: {:s}", zch::exception_text());
  }
}

}  // namespace

Report report_completion(DeadlineTicker& ticker, zel::basic_string_view<char> command_id,
                         zel::basic_string_view<char> status, std::function<void(std::string)> done,
                         RunningClaim claim, zel::zelnc::Callback callback) {
  RequestId id = 0;
  Report report = Report::kUnknown;
  try {
    auto context = std::make_unique<CompletionContext>();
    context->done = std::move(done);
    context->status_text = status.to_string();
    context->claim = std::move(claim);
    // The table owns the context from here: an answer that comes before
    // send returns, twice, or after an exception finds it there or not at all.
    id = pending_requests().add_completion(std::move(context), ticker.deadline_tick());
    if (set_command_done(cloud_api(), command_id, status, callback, user_data(id))) {
      pending_requests().refused(id);
      id = 0;
      report = Report::kRefused;
    } else {
      report = Report::kStarted;
    }
  } catch (...) {
    // Whether the agent took the request is unknown: the context stays for
    // its answer, and the deadline ends the wait if none comes.
    LOG(0, "Failed to send command response: {:s}", zch::exception_text());
  }
  // Refused: the claim, in the context or still here, lets the id go.
  if (id != 0) {
    ticker.watch_deadlines();
  }
  return report;
}

// Null user data is number 0, which no request has: it finds nothing.
void completion_answered(void* user) {
  std::unique_ptr<CompletionContext> context = pending_requests().take_completion(request_id(user));
  if (context) {
    call_done(*context);
  }
}

void dispose(zel::zelnc::Response* response) noexcept {
  if (response == nullptr) {
    return;
  }
  ZelCloudAPI* const api = cloud_api();
  if (api == nullptr) {
    delete response;
    return;
  }
  try {
    api->release_response(response);
  } catch (...) {
    // Whether the agent took it back is unknown: left to it, never freed
    // twice, and nothing leaves into the agent's thread.
    LOG(0, "connect/commands->complete response not handed back: the agent threw");
  }
}

// Completions whose answer did not come in time: the continuation goes on
// as for a refused answer.
void expire_completions(std::vector<std::unique_ptr<CompletionContext>> expired) {
  for (auto& context : expired) {
    LOG(0, "No answer from connect/commands/complete in {:d} s: continuing with {:s}",
        request_deadline(), context->status_text);
    call_done(*context);
  }
}

}  // namespace zch
