// Scenario lines and cloud rules as zelhost reads them: one JSON object per
// line, each a command event or one directive.
#pragma once

#include <jansson.h>

#include <memory>
#include <string>

#include "zel/ptr_deleter.h"
#include "zelagent/agent.h"

namespace zelhost {

using JsonPtr = std::unique_ptr<json_t, zel::PtrDeleter<json_t>>;

// A rule from its JSON form: {"service", "method", "status", "text",
// "latency_ms", "refuse": "create"|"send", "count"}, every member optional.
// False with error set when a member is unknown or of the wrong type.
bool parse_rule(const json_t* json, zel::sim::Rule& rule, std::string& error);
bool parse_rule_text(const std::string& text, zel::sim::Rule& rule, std::string& error);

struct Action {
  enum class Kind {
    kSkip,         // blank or comment line
    kEvent,        // a command event: json
    kExpire,       // handle_cmd(json)
    kSleep,        // number milliseconds of real time
    kWaitIdle,     //
    kWaitRequest,  // rule.service / rule.method name the request awaited
    kRestart,      // a fresh load of the plug-in
    kReload,       // the same file again: a plug-in kept loaded is the same object
    kCloud,        // add rule
    kTimeScale,    // number
    kLogLevel,     // number
  };
  Kind kind = Kind::kSkip;
  JsonPtr json;
  double number = 0;
  zel::sim::Rule rule;
};

// False with error set for a line that is not valid JSON or not one of the
// kinds above; the error does not name the line, the caller does.
bool parse_line(const std::string& line, Action& action, std::string& error);

}  // namespace zelhost
