// The plug-in's one log helper. LOG checks can_log before anything is
// formatted, so a disabled statement costs one call and evaluates no argument.
// Formats are checked at compile time: a placeholder that does not fit its
// argument fails the build instead of dropping the line at run time.
#pragma once

#include <fmt/format.h>

#include <cstring>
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

// The header template is left for the logging library to fill in.
inline constexpr char kLogHeader[] = "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl [";

// The start of every line: the header template, "[file:line][function()]: ".
// Written here once, not kept in front of every format in the binary.
std::string line_start(const char* file, int line, const char* function);

// Formats and prints one line. One instance per set of argument types, shared
// by every LOG with those types. message: the format without the start.
template <typename... Args>
void print_line(int level, const char* file, int line, const char* function,
                fmt::string_view message, const Args&... args) noexcept {
  try {
    std::string text = line_start(file, line, function);
    // format_args spelled out: fmt 6.0 and 6.1 do not convert the store themselves.
    text += fmt::vformat(message, fmt::format_args(fmt::make_format_args(args...)));
    text.push_back('\n');
    zel::log::print(0, level, std::move(text));
  } catch (...) {
    // A line that cannot be built is dropped; logging never stops the caller.
  }
}

// S is a compile-time format (FMT_STRING), a type of its own at every call
// site: it is checked against the arguments' types here, while compiling, and
// only then passed on as a plain view, so that no code is made per call site.
// The checked format is the whole line's (the start's placeholders too);
// only message, the part after the start, is kept in the binary.
template <typename S, typename... Args>
inline void log_line(int level, const char* file, int line, const char* function, const S& format,
                     fmt::string_view message, const Args&... args) noexcept {
#if FMT_VERSION >= 80000
  static_cast<void>(fmt::format_string<const char*, int, const char*, const Args&...>(format));
#else
  fmt::internal::check_format_string<const char*, int, const char*, Args...>(format);
#endif
  print_line(level, file, line, function, message, args...);
}

}  // namespace zch

// Only the base name goes into the binary where the compiler offers it (GCC
// 12, clang 9); base_name strips what an older one leaves.
#ifdef __FILE_NAME__
#define ZCH_LOG_FILE __FILE_NAME__
#else
#define ZCH_LOG_FILE __FILE__
#endif

// What line_start writes, as a format: checked with every LOG's format.
#define ZCH_LOG_PREFIX "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl [{:s}:{:d}][{:s}()]: "

// LOG(level, "format", args...): module 0, file base name, line and function filled in.
// The format must be split from its arguments to become a compile-time string;
// ZCH_LOG_PICK tells a bare format (_1) from one with arguments (_N), without
// the empty-__VA_ARGS__ extensions that -Wpedantic rejects in C++17.
#define LOG(level, ...)                                                                      \
  ZCH_LOG_CAT(ZCH_LOG_, ZCH_LOG_PICK(__VA_ARGS__, N, N, N, N, N, N, N, N, N, N, N, N, 1, _)) \
  (level, __VA_ARGS__)
#define ZCH_LOG_PICK(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, which, ...) which
#define ZCH_LOG_CAT(a, b) ZCH_LOG_CAT_(a, b)
#define ZCH_LOG_CAT_(a, b) a##b
#define ZCH_LOG_1(level, format) ZCH_LOG_WHEN(level, FMT_STRING(ZCH_LOG_PREFIX format), format)
#define ZCH_LOG_N(level, format, ...) \
  ZCH_LOG_WHEN(level, FMT_STRING(ZCH_LOG_PREFIX format), format, __VA_ARGS__)
#define ZCH_LOG_WHEN(level, ...)                                               \
  do {                                                                         \
    if (zel::log::can_log(0, (level))) {                                       \
      ::zch::log_line((level), ZCH_LOG_FILE, __LINE__, __func__, __VA_ARGS__); \
    }                                                                          \
  } while (false)
