// The interface a handler plug-in hands to the host. Slot order is the host's
// ABI; do not reorder.
#pragma once

#include <jansson.h>

#include <string>
#include <vector>

class ZelCloudAPI;

// A message from the host's internal bus.
struct Message {
  std::string topic;
  std::string payload;
};

class ZelHandlerAPI {
 public:
  virtual ~ZelHandlerAPI() = default;
  virtual bool init(ZelCloudAPI* api, std::vector<std::string>& cmds) = 0;
  virtual void subscribe_for_cmds(std::vector<std::string>& out) = 0;
  virtual void uninit() = 0;
  virtual void handle(const Message* msg) = 0;
  virtual bool handle_cmd(json_t* cmd) = 0;
};

// No data members and no base: the vtable pointer is all the host sees.
static_assert(sizeof(ZelHandlerAPI) == sizeof(void*), "an interface of virtual slots only");

// What the host looks up with dlsym: extern "C" ZelHandlerAPI* get_handler_api().
using GetHandlerApiFn = ZelHandlerAPI* (*)();
inline constexpr const char kGetHandlerApiSymbol[] = "get_handler_api";
