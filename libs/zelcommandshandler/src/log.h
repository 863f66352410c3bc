// The plug-in's one log helper. LOG checks can_log before anything is
// formatted, so a disabled statement costs one call and evaluates no argument.
// Formats are checked at compile time by fmt: a placeholder that does not fit
// its argument fails the build instead of dropping the line at run time. The
// line itself is built by one small function for every call site (print_line),
// not by fmt, whose code per set of argument types the device pays for.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "zel/log.h"

namespace zel::zelnc {
struct Response;
}

namespace zch {

constexpr const char* base_name(const char* path) noexcept {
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

// The arguments of a log line, as print_line reads them: one word each (a
// number, or the address of a text or a cloud answer), and their kinds in one
// more word, 3 bits each from the lowest, so that a call site only stores
// words. Texts are written with their control bytes escaped (\xHH), so that
// an id or a status from the cloud cannot write a line of its own.
enum class LogKind : unsigned {
  kEnd,       // no more arguments
  kString,    // a std::string
  kView,      // a fmt::string_view
  kCString,   // a NUL-terminated text
  kSigned,    // an integer, as its two's complement
  kUnsigned,  // an unsigned integer or a bool
  kResponse,  // a zel::zelnc::Response, as "status=N\n|text|\n"
};
inline constexpr unsigned kLogKindBits = 3;
inline constexpr std::size_t kLogMaxArgs = 32 / kLogKindBits;
using LogWord = std::uintptr_t;
static_assert(sizeof(long) <= sizeof(LogWord), "a number fits a word");

template <typename T>
constexpr LogKind log_kind() noexcept {
  using Arg = std::decay_t<T>;
  if constexpr (std::is_same_v<Arg, std::string>) {
    return LogKind::kString;
  } else if constexpr (std::is_same_v<Arg, fmt::string_view>) {
    return LogKind::kView;
  } else if constexpr (std::is_same_v<Arg, const char*> || std::is_same_v<Arg, char*>) {
    return LogKind::kCString;
  } else if constexpr (std::is_same_v<Arg, zel::zelnc::Response>) {
    return LogKind::kResponse;
  } else {
    static_assert(std::is_integral_v<Arg> && sizeof(Arg) <= sizeof(long),
                  "a log argument is a text, a cloud answer or an integer up to long");
    return std::is_signed_v<Arg> ? LogKind::kSigned : LogKind::kUnsigned;
  }
}

template <typename... Args>
constexpr unsigned log_kinds() noexcept {
  static_assert(sizeof...(Args) <= kLogMaxArgs, "too many log arguments");
  unsigned kinds = 0;
  unsigned shift = 0;
  ((kinds |= static_cast<unsigned>(log_kind<Args>()) << shift, shift += kLogKindBits), ...);
  return kinds;
}

template <typename T>
LogWord log_word(const T& arg) noexcept {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<LogWord>(arg);
  } else if constexpr (std::is_array_v<T> || std::is_pointer_v<T>) {
    return reinterpret_cast<LogWord>(static_cast<const char*>(arg));
  } else {
    return reinterpret_cast<LogWord>(&arg);
  }
}

// Inside a catch block only: the text of the exception being handled, its
// what() or "unknown exception" for one that is no std::exception. Valid
// while that handler runs; one catch (...) then logs both kinds with one line.
const char* exception_text() noexcept;

// The plug-in's files that write log lines, one after the other: a line of
// one of them names its file by its place here, in the word that also holds
// its line and level, so that its call site loads no name. A file missing
// here (a test's) passes its name.
inline constexpr char kLogFiles[] =
    "command_ledger.cpp\0command_utils.cpp\0direct_completion.cpp\0started_commands.cpp\0"
    "task.cpp\0task_handler.cpp\0tasks_thread.cpp\0zelcommandhandlers.cpp";
inline constexpr unsigned kLogFileBits = 4;
inline constexpr unsigned kOtherLogFile = (1U << kLogFileBits) - 1;

// The same for the functions a line of those files names (LOG's __func__,
// LOG_AS's name); one that is missing here passes its name.
inline constexpr char kLogFunctions[] =
    "init\0run_task\0loop\0recover_tasks\0set_command_done\0read_interruptions\0"
    "zelnc_callback\0run_task_command\0report_earlier\0report\0"
    "keep_loaded_while_callbacks_are_out\0config\0claim_run\0add\0task_handler_zelnc_cb\0"
    "on_complete\0load\0do_work\0begin\0~HandlerAPI_impl\0wake_is_due\0usable_id\0uninit\0"
    "subscribe_for_cmds\0set_task_side\0run\0report_completion\0readable_locked\0"
    "read_locked\0operator()\0on_command_event\0next\0handle_cmd\0gives_up_interrupted_step\0"
    "fail_step\0expire_completions\0do_handle_command\0dispose\0deserialize\0"
    "count_interruption\0complete_command\0clear_interruptions\0call_done\0arm_tick_locked\0"
    "arm\0advance\0admit_task";
inline constexpr unsigned kLogFunctionBits = 6;
inline constexpr unsigned kOtherLogFunction = (1U << kLogFunctionBits) - 1;

constexpr bool same_text(const char* a, const char* b) noexcept {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The place of name among the size bytes of names, or other.
constexpr unsigned place_of_name(const char* names, std::size_t size, const char* name,
                                 unsigned other) noexcept {
  const char* known = names;
  for (unsigned place = 0; place != other; ++place) {
    if (same_text(name, known)) {
      return place;
    }
    while (*known != '\0') {
      ++known;
    }
    if (known == names + size - 1) {
      break;
    }
    ++known;
  }
  return other;
}

constexpr unsigned log_file(const char* path) noexcept {
  return place_of_name(kLogFiles, sizeof kLogFiles, base_name(path), kOtherLogFile);
}

constexpr unsigned log_function(const char* function) noexcept {
  return place_of_name(kLogFunctions, sizeof kLogFunctions, function, kOtherLogFunction);
}

// The name at place among names (a place that log_file or log_function gave).
inline const char* name_at(const char* names, unsigned place) noexcept {
  for (; place != 0; --place) {
    names += std::char_traits<char>::length(names) + 1;
  }
  return names;
}

// where: the line, the function's and the file's places in their lists and
// the level in one word, so that a call site loads one constant for all.
inline constexpr unsigned kLogLineShift = kLogFunctionBits + kLogFileBits + 2;
constexpr unsigned where(int line, unsigned function, unsigned file, int level) noexcept {
  return static_cast<unsigned>(line) << kLogLineShift | function << (kLogFileBits + 2) | file << 2 |
         (static_cast<unsigned>(level) & 3U);
}

// Builds one line, "<header>[file:line][function()]: " then message with each
// placeholder ({} or {:format}) replaced by the next argument, and prints it.
// Never throws: a line that cannot be built is dropped.
// where: see above, the file one of kLogFiles and the function one of
// kLogFunctions; words: the arguments' kinds (log_kinds), then one word per
// argument, or null when there is none. Fewer parameters make each call site
// smaller.
void print_line(unsigned where, const char* message, const LogWord* words) noexcept;
// The same for a function that is not in kLogFunctions.
void print_line_of(unsigned where, const char* function, const char* message,
                   const LogWord* words) noexcept;
// The same for a file that is not in kLogFiles.
void print_line_in(const char* file, unsigned where, const char* function, const char* message,
                   const LogWord* words) noexcept;

// Whether a line of this level is written, asked of the utility library.
// Built for size, one small function per level, so that a call site passes
// nothing to ask it (one call more per statement); otherwise inlined.
#ifdef __OPTIMIZE_SIZE__
#define ZCH_LOG_ENABLED_INLINE [[gnu::noinline]]
#else
#define ZCH_LOG_ENABLED_INLINE inline
#endif
template <int Level>
ZCH_LOG_ENABLED_INLINE bool log_enabled() noexcept {
  static_assert(Level >= 0 && Level <= 3, "levels are 0 to 3");
  return zel::log::can_log(0, Level);
}

template <unsigned File, unsigned Function>
inline void log_print(const char* file, unsigned where, const char* function, const char* message,
                      const LogWord* words) noexcept {
  if constexpr (File == kOtherLogFile) {
    print_line_in(file, where, function, message, words);
  } else if constexpr (Function == kOtherLogFunction) {
    static_cast<void>(file);
    print_line_of(where, function, message, words);
  } else {
    static_cast<void>(file);
    static_cast<void>(function);
    print_line(where, message, words);
  }
}

// S is a compile-time format (FMT_STRING), a type of its own at every call
// site: it is checked against the arguments' types here, while compiling, and
// only then is message, the part after the start, kept in the binary.
template <unsigned File, unsigned Function, typename S, typename... Args>
inline void log_line(int level, const char* file, int line, const char* function, const S& format,
                     const char* message, const Args&... args) noexcept {
#if FMT_VERSION >= 80000
  static_cast<void>(fmt::format_string<const char*, int, const char*, const Args&...>(format));
#else
  fmt::internal::check_format_string<const char*, int, const char*, Args...>(format);
#endif
  if constexpr (sizeof...(Args) == 0) {
    log_print<File, Function>(file, where(line, Function, File, level), function, message, nullptr);
  } else {
    const LogWord words[] = {log_kinds<Args...>(), log_word(args)...};
    log_print<File, Function>(file, where(line, Function, File, level), function, message, words);
  }
}

}  // namespace zch

// Only the base name goes into the binary where the compiler offers it (GCC
// 12, clang 9); base_name strips what an older one leaves.
#ifdef __FILE_NAME__
#define ZCH_LOG_FILE __FILE_NAME__
#else
#define ZCH_LOG_FILE __FILE__
#endif

// What print_line writes before the message, as a format: checked with every
// LOG's format.
#define ZCH_LOG_PREFIX "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl [{:s}:{:d}][{:s}()]: "

// LOG(level, "format", args...): module 0, file base name, line and function filled in.
// LOG_AS(function, level, "format", args...): the same line, naming function
// instead of the one that writes it; the log tooling keys lines on their
// function, so a line keeps its name when the code around it moves.
// The format must be split from its arguments to become a compile-time string;
// ZCH_LOG_PICK tells a bare format (_1) from one with arguments (_N), without
// the empty-__VA_ARGS__ extensions that -Wpedantic rejects in C++17.
#define LOG(level, ...) ZCH_LOG_AT(__func__, level, __VA_ARGS__)
#define LOG_AS(function, level, ...) ZCH_LOG_AT(#function, level, __VA_ARGS__)
#define ZCH_LOG_AT(function, level, ...)                                                     \
  ZCH_LOG_CAT(ZCH_LOG_, ZCH_LOG_PICK(__VA_ARGS__, N, N, N, N, N, N, N, N, N, N, N, N, 1, _)) \
  (function, level, __VA_ARGS__)
#define ZCH_LOG_PICK(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, which, ...) which
#define ZCH_LOG_CAT(a, b) ZCH_LOG_CAT_(a, b)
#define ZCH_LOG_CAT_(a, b) a##b
#define ZCH_LOG_1(function, level, format) \
  ZCH_LOG_WHEN(function, level, FMT_STRING(ZCH_LOG_PREFIX format), format)
#define ZCH_LOG_N(function, level, format, ...) \
  ZCH_LOG_WHEN(function, level, FMT_STRING(ZCH_LOG_PREFIX format), format, __VA_ARGS__)
#define ZCH_LOG_WHEN(function, level, ...)                                           \
  do {                                                                               \
    if (::zch::log_enabled<(level)>()) {                                             \
      ::zch::log_line<::zch::log_file(ZCH_LOG_FILE), ::zch::log_function(function)>( \
          (level), ZCH_LOG_FILE, __LINE__, function, __VA_ARGS__);                   \
    }                                                                                \
  } while (false)
