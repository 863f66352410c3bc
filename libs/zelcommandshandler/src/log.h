// The plug-in's one log helper. LOG checks can_log before anything is
// formatted, so a disabled statement costs one call and evaluates no argument.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "zel/log.h"

namespace zch {

inline const char* base_name(const char* path) noexcept {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      base = p + 1;
    }
  }
  return base;
}

template <typename... Args>
void log_line(int level, const char* file, int line, const char* function, fmt::string_view format,
              const Args&... args) noexcept {
  try {
    const char* base = base_name(file);
    std::string text = fmt::vformat(format, fmt::make_format_args(base, line, function, args...));
    text.push_back('\n');
    zel::log::print(0, level, std::move(text));
  } catch (...) {
    // A line that cannot be built is dropped; logging never stops the caller.
  }
}

}  // namespace zch

// The header template is left for the logging library to fill in.
#define ZCH_LOG_PREFIX "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl [{:s}:{:d}][{:s}()]: "

// LOG(level, "format", args...): module 0, file base name, line and function filled in.
#define LOG(level, ...)                                                                   \
  do {                                                                                    \
    if (zel::log::can_log(0, (level))) {                                                  \
      ::zch::log_line((level), __FILE__, __LINE__, __func__, ZCH_LOG_PREFIX __VA_ARGS__); \
    }                                                                                     \
  } while (false)
