// The "complete" report of a command to the cloud's commands service.
#include "command_utils.h"

#include <string>

#include "json_util.h"
#include "log.h"
#include "zel/commands.h"

namespace {

// json_stringn refuses invalid UTF-8; an empty view may carry a null pointer.
json_t* json_text(zel::basic_string_view<char> text) {
  return json_stringn(text.data() != nullptr ? text.data() : "", text.size());
}

}  // namespace

bool set_command_done(ZelCloudAPI* api, zel::basic_string_view<char> command_id,
                      zel::basic_string_view<char> status, zel::zelnc::Callback callback,
                      void* user) {
  zch::JsonPtr body(json_object());
  if (!body) {
    return true;
  }
  if (json_object_set_new(body.get(), "command_id", json_text(command_id)) != 0 ||
      json_object_set_new(body.get(), "command_status", json_text(status)) != 0) {
    return true;
  }

  LOG(3, "Completing command {:s}", to_fmt(command_id));

  const std::string service(zel::commands::kCommandsService);
  // Before init there is no agent: the report cannot be made, as if refused.
  std::unique_ptr<zel::CloudRequest> request = api != nullptr ? api->create_request() : nullptr;
  if (!request) {
    LOG(0, "Failed to create request to {:s} ", service);
    return true;
  }

  const int sent = request->set_service(service)
                       .set_method("complete")
                       .prepare()
                       .set_body(body.release())
                       .send(callback, user);
  request.reset();

  if (sent == 0) {
    return false;
  }
  LOG(0, "Error querying cloud {:s}/{:s} with response {:d}", service, "complete", sent != 0);
  return true;
}
