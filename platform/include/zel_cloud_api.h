// The host's cloud agent as a plug-in sees it: registration for command
// events and requests to cloud services. Slot and member orders are the
// host's ABI; do not reorder.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zel/basic_string_view.h"
#include "zel/ptr_deleter.h"

class ZelHandlerAPI;

namespace zel {
namespace zelnc {

// The answer to one request. The callback that receives it owns it.
struct Response {
  std::uint32_t status = 0;  // 0: the service accepted the request
  zel::basic_string_view<char> text;
  std::unique_ptr<json_t, zel::PtrDeleter<json_t>> json;
  std::shared_ptr<void> owner;  // keeps the storage behind text alive
};

using Callback = void (*)(Response* response, void* user);

}  // namespace zelnc

class CloudRequest {
 public:
  virtual ~CloudRequest() = default;
  virtual CloudRequest& prepare() = 0;
  virtual CloudRequest& set_method(const std::string& method) = 0;
  // Takes over the reference to body.
  virtual CloudRequest& set_body(json_t* body) = 0;
  virtual CloudRequest& add_string(const char* name, const char* value) = 0;
  // Takes over the reference to value.
  virtual CloudRequest& add_json(const char* name, json_t* value) = 0;
  virtual CloudRequest& set_service(const std::string& service) = 0;
  // 0 when started; cb(response, user) then follows once, on an agent thread,
  // possibly before send returns.
  virtual int send(zelnc::Callback cb, void* user) = 0;
};

}  // namespace zel

using ZelEventCallback = void (*)(json_t* event);

class ZelCloudAPI {
 public:
  virtual std::unique_ptr<zel::CloudRequest> create_request() = 0;
  virtual void release_response(zel::zelnc::Response* response) = 0;
  // route: three texts, event: two; both must outlive the registration, as
  // must commands. 0 when registered.
  virtual int connect_register(const char* const* route, const char* const* event,
                               ZelHandlerAPI* handler, ZelEventCallback callback,
                               std::vector<std::string>* commands) = 0;

  std::string route_a;
  std::string route_b;
  std::string route_c;
  std::string agent_name;

 protected:
  // Not destroyed through this interface: the host owns its agent.
  ~ZelCloudAPI() = default;
};
