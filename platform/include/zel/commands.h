// The device's commands library: which commands exist and how they run.
#pragma once

#include <jansson.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "zel/basic_string_view.h"
#include "zel/ptr_deleter.h"

class ZelCloudAPI;

namespace zel {
namespace commands {

// Selects a direct command's runner. Values outside 1..6 run nothing.
enum class Commands : int {
  kNone = 0,
  kKeyGeneration = 1,
  kTunnelInitiate = 2,
  kTunnelDisband = 3,
  kInvestigateVant = 4,
  kRestartServices = 5,
  kReboot = 6,
};

// 1 marks a direct command; every other value a task command.
enum class CommandType : int {
  kTask = 0,
  kDirect = 1,
};

extern std::unordered_map<std::string, std::pair<Commands, CommandType>> commands_map;
extern const char* kCommandsService;

using Done = std::function<void(std::string)>;
using OnComplete = std::function<void(zel::basic_string_view<char> command_id,
                                      zel::basic_string_view<char> status, Done done)>;
using JsonPtr = std::unique_ptr<json_t, zel::PtrDeleter<json_t>>;

// Fills commands_map. 0 on success.
int init();

int run_key_generation_command(const char* command_id, OnComplete on_complete);
int run_tunnel_initiate_command(const char* command_id, json_t* params, OnComplete on_complete);
int run_tunnel_disband_command(const char* command_id, OnComplete on_complete);
int run_investigate_vant_command(const char* command_id, ZelCloudAPI* api, OnComplete on_complete);
int run_restart_services_command(const char* command_id, OnComplete on_complete);
int run_reboot_command(const char* command_id, OnComplete on_complete);

// Runs a task command by name; 0 on success.
int run_task(const std::string& name);

// Configuration setters; params borrowed. The result is the caller's (may be empty).
JsonPtr config_enable_wifi(json_t* params);
JsonPtr config_reset_password(json_t* params);

}  // namespace commands
}  // namespace zel
