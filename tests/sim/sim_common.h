// What the simulation's units share: JSON handles, scaled time and the
// limits the oracle applies, small file helpers.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sanitized.h"

namespace zch_sim {

using Clock = std::chrono::steady_clock;
using JsonPtr = std::unique_ptr<json_t, void (*)(json_t*)>;

using zel_test::kSanitized;

// Scaled time: one device second is this many real seconds.
constexpr double kScale = 0.001;
constexpr double kDeadlineLow = 300;   // device seconds after the send, never before
constexpr double kDeadlineHigh = 330;  // and never after
constexpr double kTickS = 30;          // the deadline's watch: a tenth of it
// Real milliseconds a task's step may take between its back-off's end and
// its next timer (a store write, a setter, a request made and sent).
constexpr double kStepMs = kSanitized ? 150 : 50;
constexpr std::size_t kLedgerSize = 32;
constexpr int kTaskNames = 64;
constexpr const char* kLedgerKey = "/commands/finished";
// The id of deliveries whose command name holds a NUL: no command, so it
// never runs and is never answered.
constexpr const char* kNulNameId = "nul-name";
// The heap, less the store's own memory, may grow this much between two
// unloads: the stand-ins keep what they are given, and an agent that never
// answers keeps every such request (about 1.2 KB each: 84 and 107 KB were
// seen after some 70 unanswered commands). It catches a leak per load.
constexpr double kHeapSlack = 256 * 1024;
// What one load may leave on the heap after its unload, beyond what the
// agents hold for it (malloc's per-thread caches off, one arena): at most
// 4 KiB were seen, 8 to 13 KiB at a process's first load. A leak of 32 KiB
// per init is over both.
constexpr double kHeapPerLoad = 16 * 1024;
constexpr double kHeapFirstLoad = 24 * 1024;
// A start that has not ended after this long has hung.
constexpr int kStartTimeoutS = kSanitized ? 120 : 40;

inline JsonPtr make(json_t* j) { return JsonPtr(j, json_decref); }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

inline std::string dump(json_t* j, std::size_t flags = JSON_INDENT(1) | JSON_PRESERVE_ORDER) {
  char* text = json_dumps(j, flags);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

inline const char* str(json_t* e, const char* key) {
  const char* v = json_string_value(json_object_get(e, key));
  return v != nullptr ? v : "";
}
inline double num(json_t* e, const char* key) { return json_number_value(json_object_get(e, key)); }
inline bool flag(json_t* e, const char* key) { return json_is_true(json_object_get(e, key)); }

}  // namespace zch_sim
