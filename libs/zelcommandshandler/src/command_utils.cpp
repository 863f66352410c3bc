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

std::size_t place_of(const std::vector<std::string>& texts,
                     zel::basic_string_view<char> text) noexcept {
  std::size_t place = 0;
  while (place != texts.size() && zel::basic_string_view<char>(texts[place]) != text) {
    ++place;
  }
  return place;
}

bool is_utf8(zel::basic_string_view<char> text) noexcept {
  const auto* c = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = c + (c != nullptr ? text.size() : 0);
  while (c < end) {
    const unsigned lead = *c++;
    if (lead < 0x80) {
      continue;
    }
    // The length and the least code point of the sequence lead begins.
    const int more = lead >= 0xC2 && lead <= 0xDF   ? 1
                     : lead >= 0xE0 && lead <= 0xEF ? 2
                     : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                    : -1;
    if (more < 0 || end - c < more) {
      return false;
    }
    unsigned code = lead & (0x3Fu >> more);
    for (int i = 0; i < more; ++i, ++c) {
      if ((*c & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (*c & 0x3Fu);
    }
    const unsigned least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

namespace zch {

void set_error_system(JsonPtr& value) {
  if (!json_is_object(value.get())) {
    value.reset(json_object());
  }
  json_object_set_new(value.get(), "status", json_string("error_system"));
}

bool nested_within(const json_t* value, int depth) {
  if (!json_is_object(value) && !json_is_array(value)) {
    return true;
  }
  if (depth <= 0) {
    return false;
  }
  if (json_is_object(value)) {
    const char* member = nullptr;
    json_t* child = nullptr;
    // The iteration macro takes a non-const object; it does not modify it.
    json_object_foreach(const_cast<json_t*>(value), member, child) {
      if (!nested_within(child, depth - 1)) {
        return false;
      }
    }
  } else {
    for (size_t i = 0; i < json_array_size(value); ++i) {
      if (!nested_within(json_array_get(value, i), depth - 1)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace zch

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
  // A throw before send is the same: no callback was handed to the agent,
  // so none is counted out (one counted would keep the library loaded for
  // good). Only send itself may have taken the request when it throws.
  std::unique_ptr<zel::CloudRequest> request;
  zel::CloudRequest* built = nullptr;
  try {
    request = api != nullptr ? api->create_request() : nullptr;
    if (request) {
      built =
          &request->set_service(service).set_method("complete").prepare().set_body(body.release());
    }
  } catch (...) {
    LOG(0, "Failed to create request to {:s}: {:s}", service, zch::exception_text());
    return true;
  }
  if (!request) {
    LOG(0, "Failed to create request to {:s} ", service);
    return true;
  }

  const int sent = built->send(callback, user);
  request.reset();

  if (sent == 0) {
    return false;
  }
  LOG(0, "Error querying cloud {:s}/{:s} with response {:d}", service, "complete", sent != 0);
  return true;
}
