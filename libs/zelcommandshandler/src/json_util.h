// Small owning helpers around jansson.
#pragma once

#include <jansson.h>

#include <string>

#include "json_ptr.h"

namespace zch {

// jansson's dump with flags 0: empty for a null value or one that is neither
// an object nor an array.
inline TextPtr dump_json(const json_t* value) noexcept {
  return TextPtr(value != nullptr ? json_dumps(value, 0) : nullptr);
}

inline std::string json_text_or(const json_t* value, const char* fallback) {
  TextPtr text = dump_json(value);
  return text ? std::string(text.get()) : std::string(fallback);
}

}  // namespace zch
