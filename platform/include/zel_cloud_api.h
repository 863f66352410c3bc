// The host's cloud agent as a plug-in sees it: registration for command
// events and requests to cloud services. Slot and member orders are the
// host's ABI; do not reorder.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zel/basic_string_view.h"
#include "zel/ptr_deleter.h"

class ZelHandlerAPI;

namespace zel {
namespace zelnc {

// The text of an answer: a pointer, then a length. The agent lays it out in
// this order, the reverse of zel::basic_string_view (length first, as the C++
// library's string_view), so the two are different types and never copied
// bytewise into each other.
struct ResponseText {
  constexpr ResponseText() noexcept = default;
  constexpr ResponseText(const char* data, std::size_t size) noexcept : ptr(data), len(size) {}

  constexpr const char* data() const noexcept { return ptr; }
  constexpr std::size_t size() const noexcept { return len; }
  constexpr bool empty() const noexcept { return len == 0; }

  const char* ptr = nullptr;
  std::size_t len = 0;
};

// The answer to one request. The callback that receives it owns it.
struct Response {
  std::uint32_t status = 0;  // 0: the service accepted the request
  ResponseText text;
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

// The layouts the host and the plug-in must agree on, byte for byte. With a
// pointer of P bytes and a std::string of S bytes (x86-64: 8 and 32; armhf: 4
// and 24). offsetof on types with smart pointers or a vtable is supported by
// both compilers, only not promised by the standard; hence the pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(zel::zelnc::ResponseText) == 2 * sizeof(void*), "pointer and length only");
static_assert(offsetof(zel::zelnc::ResponseText, ptr) == 0, "the pointer comes first");
static_assert(offsetof(zel::zelnc::ResponseText, len) == sizeof(void*), "then the length");
// status; text at the next pointer boundary (P); json at 3P; owner at 4P; 6P in all.
static_assert(offsetof(zel::zelnc::Response, status) == 0, "status first");
static_assert(offsetof(zel::zelnc::Response, text) == sizeof(void*), "text after status");
static_assert(offsetof(zel::zelnc::Response, json) == 3 * sizeof(void*), "json after text");
static_assert(offsetof(zel::zelnc::Response, owner) == 4 * sizeof(void*), "owner last");
static_assert(sizeof(zel::zelnc::Response) == 6 * sizeof(void*), "nothing after owner");
// The vtable pointer, then the four names in declaration order.
static_assert(offsetof(ZelCloudAPI, route_a) == sizeof(void*), "route_a after the vtable");
static_assert(offsetof(ZelCloudAPI, route_b) == sizeof(void*) + sizeof(std::string), "route_b");
static_assert(offsetof(ZelCloudAPI, route_c) == sizeof(void*) + 2 * sizeof(std::string), "route_c");
static_assert(offsetof(ZelCloudAPI, agent_name) == sizeof(void*) + 3 * sizeof(std::string),
              "agent_name");
static_assert(sizeof(ZelCloudAPI) == sizeof(void*) + 4 * sizeof(std::string), "no other members");
#pragma GCC diagnostic pop
