// Small owning helpers around jansson.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <string>

#include "json_ptr.h"

namespace zch {

// Parameters nested deeper than this are refused at intake, and stored texts
// deeper than this are not parsed: copying and dumping recurse once a level.
inline constexpr int kMaxParamsDepth = 32;

// jansson's dump with flags 0: empty for a null value or one that is neither
// an object nor an array.
inline TextPtr dump_json(const json_t* value) noexcept {
  return TextPtr(value != nullptr ? json_dumps(value, 0) : nullptr);
}

inline std::string json_text_or(const json_t* value, const char* fallback) {
  TextPtr text = dump_json(value);
  return text ? std::string(text.get()) : std::string(fallback);
}

// Whether value nests at most depth objects and arrays in one another: the
// bound of what enters (parameters, a setter's status), as text_nests_within
// is of what is read back.
bool nested_within(const json_t* value, int depth);

// value with "status": "error_system", made an object first if it is none
// (an object's other members stay): how a failed step ends.
void set_error_system(JsonPtr& value);

// Whether a JSON text nests at most depth objects and arrays in one another,
// told without parsing it: jansson's parser, copy and dump recurse once a
// level, and a stored text of thousands of levels would overflow the stack.
inline bool text_nests_within(const char* text, std::size_t depth) noexcept {
  std::size_t level = 0;
  bool in_string = false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (in_string) {
      if (*c == '\\' && c[1] != '\0') {
        ++c;
      } else if (*c == '"') {
        in_string = false;
      }
    } else if (*c == '"') {
      in_string = true;
    } else if (*c == '[' || *c == '{') {
      if (++level > depth) {
        return false;
      }
    } else if ((*c == ']' || *c == '}') && level > 0) {
      --level;
    }
  }
  return true;
}

}  // namespace zch
