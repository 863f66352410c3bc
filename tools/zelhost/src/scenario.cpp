// Parsing is strict: a typo in a directive stops the run instead of being
// taken for something else, so a scenario does what it reads as.
#include "scenario.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zelhost {
namespace {

// Bounds are inclusive. Jansson keeps integers and reals apart, so 5 passes and 5.0 does not. On
// failure out keeps its old value, which matters to callers that reuse one variable for several
// members.
bool get_int(const json_t* value, const char* name, long long min, long long max, long long& out,
             std::string& error) {
  if (!json_is_integer(value) || json_integer_value(value) < min ||
      json_integer_value(value) > max) {
    error = std::string("\"") + name + "\" must be an integer from " + std::to_string(min) +
            " to " + std::to_string(max);
    return false;
  }
  out = json_integer_value(value);
  return true;
}

bool get_text(const json_t* value, const char* name, std::string& out, std::string& error) {
  if (!json_is_string(value)) {
    error = std::string("\"") + name + "\" must be a string";
    return false;
  }
  // Copied by length, so a NUL inside the string would not cut it short.
  out.assign(json_string_value(value), json_string_length(value));
  return true;
}

std::string trim(const std::string& text) {
  const char* ws = " \t\r\n";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) {
    return {};
  }
  // A non-blank character exists by now, so the second search finds one too: for "  ab " first is
  // 2, the last is 3, and the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// The one member of a directive object, or null when it has another count.
const char* only_key(json_t* object) {
  if (json_object_size(object) != 1) {
    return nullptr;
  }
  // The key is owned by the object, so it is valid only while the object lives.
  return json_object_iter_key(json_object_iter(object));
}

// Both members are optional: one left out keeps the empty string of a fresh rule, and an empty
// object is accepted.
bool parse_wait_request(const json_t* value, Action& action, std::string& error) {
  if (!json_is_object(value)) {
    error = "\"wait_request\" takes an object {\"service\", \"method\"}";
    return false;
  }
  const char* key = nullptr;
  json_t* member = nullptr;
  json_object_foreach(const_cast<json_t*>(value), key, member) {
    std::string* target = std::strcmp(key, "service") == 0  ? &action.rule.service
                          : std::strcmp(key, "method") == 0 ? &action.rule.method
                                                            : nullptr;
    if (target == nullptr) {
      error = std::string("unknown member \"") + key + "\" in \"wait_request\"";
      return false;
    }
    if (!get_text(member, key, *target, error)) {
      return false;
    }
  }
  return true;
}

// On false the action may be half filled, since "wait_request" and "cloud" set the kind before
// their value is checked.
bool parse_directive(const char* key, json_t* value, Action& action, std::string& error) {
  using Kind = Action::Kind;
  if (std::strcmp(key, "expire") == 0) {
    if (!json_is_object(value)) {
      error = "\"expire\" takes a command object";
      return false;
    }
    action.kind = Kind::kExpire;
    // value is only borrowed from the line's object, which parse_line releases on return; the
    // extra reference keeps the command alive in the action.
    action.json.reset(json_incref(value));
    return true;
  }
  if (std::strcmp(key, "sleep_ms") == 0) {
    long long ms = 0;
    // The upper limit is one day, 86400000 ms, which a double holds exactly.
    if (!get_int(value, key, 0, 24LL * 3600 * 1000, ms, error)) {
      return false;
    }
    action.kind = Kind::kSleep;
    action.number = static_cast<double>(ms);
    return true;
  }
  if (std::strcmp(key, "wait_idle") == 0 || std::strcmp(key, "restart") == 0 ||
      std::strcmp(key, "reload") == 0) {
    if (!json_is_true(value)) {
      error = std::string("\"") + key + "\" takes the value true";
      return false;
    }
    // Only three keys get here, so single letters tell them apart: 'w' starts wait_idle, and the
    // third letter is 's' in restart and 'l' in reload. A key added to the condition above needs
    // its own case here.
    action.kind = key[0] == 'w' ? Kind::kWaitIdle : key[2] == 's' ? Kind::kRestart : Kind::kReload;
    return true;
  }
  if (std::strcmp(key, "wait_request") == 0) {
    action.kind = Kind::kWaitRequest;
    return parse_wait_request(value, action, error);
  }
  if (std::strcmp(key, "cloud") == 0) {
    action.kind = Kind::kCloud;
    return parse_rule(value, action.rule, error);
  }
  if (std::strcmp(key, "time_scale") == 0) {
    // Integers and reals both pass, such as 20 or 0.5. Writing the test as !(x > 0) turns away NaN
    // as well as zero and negatives.
    if (!json_is_number(value) || !(json_number_value(value) > 0) ||
        !std::isfinite(json_number_value(value))) {
      error = "\"time_scale\" must be a number above 0";
      return false;
    }
    action.kind = Kind::kTimeScale;
    action.number = json_number_value(value);
    return true;
  }
  if (std::strcmp(key, "log_level") == 0) {
    long long level = 0;
    if (!get_int(value, key, 0, 3, level, error)) {
      return false;
    }
    action.kind = Kind::kLogLevel;
    action.number = static_cast<double>(level);
    return true;
  }
  error = std::string("unknown directive \"") + key + "\"";
  return false;
}

}  // namespace

// Serves both the "cloud" directive and parse_rule_text. Members may come in any order, and the
// first bad one ends the parse with the earlier ones already stored.
bool parse_rule(const json_t* json, zel::sim::Rule& rule, std::string& error) {
  if (!json_is_object(json)) {
    error = "a cloud rule must be an object";
    return false;
  }
  // Starting from a fresh rule means that members left out have their defaults, not values from an
  // earlier parse.
  rule = zel::sim::Rule{};
  const char* key = nullptr;
  json_t* value = nullptr;
  long long number = 0;
  json_object_foreach(const_cast<json_t*>(json), key, value) {
    bool ok = true;
    if (std::strcmp(key, "service") == 0) {
      ok = get_text(value, key, rule.service, error);
    } else if (std::strcmp(key, "method") == 0) {
      ok = get_text(value, key, rule.method, error);
    } else if (std::strcmp(key, "text") == 0) {
      ok = get_text(value, key, rule.text, error);
    } else if (std::strcmp(key, "status") == 0) {
      ok = get_int(value, key, 0, std::numeric_limits<std::uint32_t>::max(), number, error);
      // When get_int fails, number may still hold an earlier member's value; the stale copy does
      // no harm because the check after the chain returns false.
      rule.status = static_cast<std::uint32_t>(number);
    } else if (std::strcmp(key, "latency_ms") == 0) {
      ok = get_int(value, key, 0, std::numeric_limits<int>::max(), number, error);
      rule.latency_ms = static_cast<int>(number);
    } else if (std::strcmp(key, "count") == 0) {
      ok = get_int(value, key, -1, std::numeric_limits<int>::max(), number, error);
      rule.count = static_cast<int>(number);
    } else if (std::strcmp(key, "drop") == 0) {
      ok = json_is_boolean(value);
      rule.drop = json_is_true(value);
      if (!ok) {
        error = "\"drop\" must be true or false";
      }
    } else if (std::strcmp(key, "refuse") == 0) {
      std::string what;
      ok = get_text(value, key, what, error);
      // If get_text failed, none of these branches runs and its error stands. Both loaders here
      // reject duplicate keys, so a parsed rule gets at most one of the two refusals.
      if (ok && what == "create") {
        rule.refuse_create = true;
      } else if (ok && what == "send") {
        rule.refuse_send = true;
      } else if (ok) {
        error = "\"refuse\" must be \"create\" or \"send\"";
        ok = false;
      }
    } else {
      error = std::string("unknown member \"") + key + "\" in a cloud rule";
      ok = false;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Unlike parse_line, this skips no comments and takes no byte-order mark; empty text is an error.
// Invalid JSON leaves rule untouched.
bool parse_rule_text(const std::string& text, zel::sim::Rule& rule, std::string& error) {
  json_error_t json_error;
  JsonPtr json(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &json_error));
  if (!json) {
    error = std::string("not valid JSON: ") + json_error.text;
    return false;
  }
  return parse_rule(json.get(), rule, error);
}

// A blank or comment line also returns true, with action left as default-constructed.
bool parse_line(const std::string& raw, Action& action, std::string& error) {
  action = Action{};
  // An editor's byte-order mark is not part of the line.
  const bool bom = raw.compare(0, 3, "\xEF\xBB\xBF") == 0;
  // The mark goes first because trim does not count its bytes as white space; left in place, it
  // would hide a leading '#'.
  const std::string line = trim(bom ? raw.substr(3) : raw);
  if (line.empty() || line[0] == '#') {
    return true;
  }
  json_error_t json_error;
  // By length, so that a NUL byte cannot hide the rest of the line.
  JsonPtr json(json_loadb(line.data(), line.size(), JSON_REJECT_DUPLICATES, &json_error));
  if (!json) {
    error = std::string("not valid JSON: ") + json_error.text + " (column " +
            std::to_string(json_error.column) + ")";
    return false;
  }
  if (!json_is_object(json.get())) {
    error = "a scenario line must be a JSON object";
    return false;
  }
  // Tested before only_key, since an event whose sole member is "app_fields" would otherwise be
  // refused as an unknown directive. Presence alone decides; the member's value is not checked.
  if (json_object_get(json.get(), "app_fields") != nullptr) {
    // An event is passed on whole, other members included, as the cloud sent it.
    action.kind = Action::Kind::kEvent;
    action.json = std::move(json);
    return true;
  }
  const char* key = only_key(json.get());
  if (key == nullptr) {
    error =
        "not a command event (no \"app_fields\") and not a directive (an object with one "
        "member)";
    return false;
  }
  // key and its value both belong to json, which lives until this call has returned.
  return parse_directive(key, json_object_get(json.get(), key), action, error);
}

}  // namespace zelhost
