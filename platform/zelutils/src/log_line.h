// The stand-in's own log lines: the same template and shape as the plug-in's,
// so that they read alike on stderr. Internal to libzelutils and libcommands.
#pragma once

#include <string>

#include "zel/log.h"

namespace zel {
namespace standin_log {

inline const char* base_name(const char* file) noexcept {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/') {
      base = p + 1;
    }
  }
  return base;
}

// Checks can_log first, so a disabled line costs no formatting.
inline void line(int level, const char* file, int source_line, const char* function,
                 const std::string& message) noexcept {
  if (!zel::log::can_log(0, level)) {
    return;
  }
  try {
    std::string text = "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl [";
    text += base_name(file);
    text += ':';
    text += std::to_string(source_line);
    text += "][";
    text += function;
    text += "()]: ";
    text += message;
    text += '\n';
    zel::log::print(0, level, std::move(text));
  } catch (...) {
    // Out of memory while logging: drop the line.
  }
}

}  // namespace standin_log
}  // namespace zel

#define ZEL_STANDIN_LOG(level, message) \
  ::zel::standin_log::line((level), __FILE__, __LINE__, __func__, (message))
