// Guards the plug-in's log helper: its lines hold the bytes fmt would write
// for every kind of argument the plug-in logs, texts from the cloud cannot
// write a line of their own, LOG_AS names the function it is given, and a
// disabled statement evaluates nothing.
#include "log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_utils.h"
#include "test_support.h"
#include "zel_cloud_api.h"

namespace {

using testsupport::LogCapture;

// The line's text from "[file:line]" on, where the utility library's header ends.
std::string after_header(const std::string& text) {
  const auto at = text.find("[log_test.cpp:");
  return at == std::string::npos ? text : text.substr(at);
}

struct Written {
  std::string logged;    // what LOG wrote, from "[file:line]" on
  std::string expected;  // what fmt writes for the same format and arguments
};

Written written(const LogCapture& capture, std::string expected) {
  const auto lines = capture.lines();
  std::string logged =
      lines.size() == 1 ? after_header(lines[0].text) : std::to_string(lines.size()) + " lines";
  return {std::move(logged), std::move(expected)};
}

// Logs the format with the arguments and formats them with fmt in one
// expansion, so that both see the same line and function.
#define ZCH_LOG_AND_FORMAT(line_format, ...)                                              \
  [&]() {                                                                                 \
    LogCapture capture;                                                                   \
    LOG(3, line_format, __VA_ARGS__);                                                     \
    return written(capture, fmt::format("[log_test.cpp:{:d}][{:s}()]: " line_format "\n", \
                                        __LINE__, __func__, __VA_ARGS__));                \
  }

TEST(Log, EveryKindOfArgument_WritesWhatFmtWrites) {
  const std::string text = "reset_wifi";
  const std::string empty;
  const char* const c_text = "reboot-7";
  const fmt::string_view view("abc-def", 3);
  const char array[] = "complete";
  const unsigned short small = 65535;
  const std::vector<std::function<Written()>> cases = {
      ZCH_LOG_AND_FORMAT("Command {:s} {:s} of {} and {}", text, c_text, view, array),
      ZCH_LOG_AND_FORMAT("[{:s}] [{}]", empty, ""),
      ZCH_LOG_AND_FORMAT("{:d} {:d} {:d} {:d}", 0, -1, INT_MIN, INT_MAX),
      ZCH_LOG_AND_FORMAT("{:d} {:d} {:d}", LONG_MIN, LONG_MAX, ULONG_MAX),
      ZCH_LOG_AND_FORMAT("{:d} {:d} {:d} {}", UINT_MAX, small, true, static_cast<std::size_t>(42)),
      ZCH_LOG_AND_FORMAT("{{literal}} {:s} }} {{", text),
      ZCH_LOG_AND_FORMAT("{:s}:{:d} at the end{:s}", text, 7, "!"),
      ZCH_LOG_AND_FORMAT("Recovered task {:s} in state {:d} with \ncmd_id={:s}\n\n", text, 3,
                         c_text),
  };
  for (const auto& run : cases) {
    const Written written = run();
    EXPECT_EQ(written.logged, written.expected);
  }
}

TEST(Log, NoArgument_WritesTheTextAsIs) {
  LogCapture capture;
  LOG(0, "Task is already running");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, 0);
  EXPECT_EQ(after_header(capture.lines()[0].text),
            fmt::format("[log_test.cpp:{:d}][{:s}()]: Task is already running\n", __LINE__ - 4,
                        __func__));
}

TEST(Log, Response_IsStatusThenItsTextBetweenBars) {
  LogCapture capture;
  zel::zelnc::Response response;
  response.status = 4294967295U;
  response.text = zel::zelnc::ResponseText("ok", 2);
  zel::zelnc::Response no_text;
  LOG(3, "connect/commands->complete response : {}", response);
  LOG(3, "connect/commands->complete response : {}", no_text);
  EXPECT_EQ(
      capture.messages(),
      (std::vector<std::string>{"connect/commands->complete response : status=4294967295\n|ok|\n",
                                "connect/commands->complete response : status=0\n||\n"}));
}

// An id or status from the cloud with a line break or an escape sequence
// would write a forged line; control bytes are written as \xHH, the rest
// (UTF-8, backslashes, quotes) as it is.
TEST(Log, ControlBytesInTexts_AreEscaped) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain-id_1", "plain-id_1"},
      {"a\nb", "a\\x0ab"},
      {"a\r\n2027-01-04 [forged.cpp:1][f()]: x", "a\\x0d\\x0a2027-01-04 [forged.cpp:1][f()]: x"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0inside", 10), "nul\\x00inside"},
      {"\t\x7f\x01\x1f", "\\x09\\x7f\\x01\\x1f"},
      {"caf\xc3\xa9 \\n \"q\"", "caf\xc3\xa9 \\n \"q\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture capture;
    const fmt::string_view view(c.text.data(), c.text.size());
    LOG(1, "Command {:s} {:s} finished with status {}: answering it again", c.text, c.text.c_str(),
        view);
    zel::zelnc::Response response;
    response.text = zel::zelnc::ResponseText(c.text.data(), c.text.size());
    LOG(2, "connect/commands->complete response : {}", response);
    const std::string& id = c.logged;
    const std::string c_string = c.text.find('\0') == std::string::npos ? id : "nul";
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "Command " + id + " " + c_string + " finished with status " + id +
                      ": answering it again",
                  "connect/commands->complete response : status=0\n|" + id + "|\n"}));
  }
}

// One catch (...) logs both kinds: a std::exception's what(), anything else
// as "unknown exception"; the text stays valid while the handler runs.
TEST(Log, ExceptionText_IsWhatOrUnknownException) {
  const struct {
    std::function<void()> thrower;
    std::string text;
  } cases[] = {
      {[] { throw std::runtime_error("store gone"); }, "store gone"},
      {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[] { throw 5; }, "unknown exception"},
      {[] { throw "a text"; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    try {
      c.thrower();
    } catch (...) {
      LOG(0, "Command event dropped: {:s}", zch::exception_text());
      EXPECT_EQ(zch::exception_text(), c.text);
    }
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Command event dropped: " + c.text}));
  }
}

void written_by_another_function(LogCapture& capture) {
  LOG_AS(do_work, 3, "Should retry in {:d}s", 2);
  LOG(3, "Should retry in {:d}s", 4);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_NE(capture.lines()[0].text.find("][do_work()]: Should retry in 2s\n"), std::string::npos)
      << capture.lines()[0].text;
  EXPECT_NE(capture.lines()[1].text.find("][written_by_another_function()]: Should retry in 4s\n"),
            std::string::npos)
      << capture.lines()[1].text;
}

TEST(Log, LogAs_NamesTheGivenFunction) {
  LogCapture capture;
  written_by_another_function(capture);
}

// A line of the plug-in's files names its file and function by their places
// in two lists, packed with the line and level in one word: each listed name
// is found at its place, and a line at the first and the last places (the
// highest bits) writes the names and the line it was given.
TEST(Log, ListedFilesAndFunctions_AreWrittenByTheirPlaces) {
  for (const char* list : {zch::kLogFiles, zch::kLogFunctions}) {
    const bool files = list == zch::kLogFiles;
    const std::size_t size = files ? sizeof zch::kLogFiles : sizeof zch::kLogFunctions;
    unsigned place = 0;
    for (const char* name = list; name != list + size; name += std::strlen(name) + 1, ++place) {
      SCOPED_TRACE(name);
      EXPECT_EQ(files ? zch::log_file(name) : zch::log_function(name), place);
      EXPECT_STREQ(zch::name_at(list, place), name);
    }
    EXPECT_LT(place, files ? zch::kOtherLogFile : zch::kOtherLogFunction);
  }
  struct Case {
    const char* file;
    const char* function;
    int line;
    int level;
  };
  const Case cases[] = {
      {"command_ledger.cpp", "init", 1, 0},
      {"zelcommandhandlers.cpp", "admit_task", 1023, 3},
      {"tasks_thread.cpp", "run_task", 65535, 2},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    zch::print_line(
        zch::where(c.line, zch::log_function(c.function), zch::log_file(c.file), c.level), "placed",
        nullptr);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, c.level);
    const std::string expected = "[" + std::string(c.file) + ":" + std::to_string(c.line) + "][" +
                                 c.function + "()]: placed\n";
    EXPECT_NE(capture.lines()[0].text.find(expected), std::string::npos) << capture.lines()[0].text;
  }
}

TEST(Log, DisabledStatement_EvaluatesNoArgument) {
  LogCapture capture;
  int evaluated = 0;
  const auto count = [&evaluated] { return ++evaluated; };
  zel::log::set_threshold(2);
  LOG(3, "Advancing task ({}) to state {:d}", "x", count());
  LOG_AS(do_work, 3, "Should retry in {:d}s", count());
  LOG(2, "Command : {:s}", std::to_string(count()));
  zel::log::set_threshold(3);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Command : 1"}));
}

}  // namespace
