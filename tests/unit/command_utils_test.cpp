// Guards the completion report: where it goes, the order of its body members,
// each failure row and its log line, and how a response is written in a log.
#include "command_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "json_util.h"
#include "test_support.h"
#include "zelagent/agent.h"

namespace {

using testsupport::kDeadline;

// Globals, because the callback is a plain function whose one free argument, user, is itself under
// test. They are atomic since an answer may arrive on a thread other than the test's.
std::atomic<int> g_calls{0};
std::atomic<void*> g_user{nullptr};

// Takes ownership of the response and frees it. The user pointer is stored before the count goes
// up, so a test that has seen the new count also reads the pointer that came with it.
void count_callback(zel::zelnc::Response* response, void* user) {
  delete response;
  g_user = user;
  ++g_calls;
}

class SetCommandDoneTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The globals outlive the fixture object: without this, calls from an earlier test would count
    // in the next.
    g_calls = 0;
    g_user = nullptr;
  }
  void TearDown() override {
    // Settled before the base class tears down, while the agent member still exists, so that a
    // late answer does not run into the teardown.
    testsupport::settle(agent);
    PlatformTest::TearDown();
  }
  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

// One row of the report test; body is compared as exact text, so member order, spacing and
// escaping all count.
struct ReportCase {
  const char* command_id;
  const char* status;
  const char* body;
};

TEST_F(SetCommandDoneTest, SetCommandDone_SendsCompleteWithIdThenStatus) {
  // An empty id or status is still sent as an empty string, not left out or refused, and quotes
  // inside a status arrive escaped in the JSON.
  const ReportCase cases[] = {
      {"cmd-1", "done", R"({"command_id": "cmd-1", "command_status": "done"})"},
      {"42", "expired", R"({"command_id": "42", "command_status": "expired"})"},
      {"x", "", R"({"command_id": "x", "command_status": ""})"},
      {"", "failed: \"quoted\"", R"({"command_id": "", "command_status": "failed: \"quoted\""})"},
  };
  // Runs across the rows because g_calls is not reset between them: after the third row both must
  // be 3.
  int expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the previous row's request, so that exactly one is found below and index 0 is this
    // row's.
    agent.clear_records();
    int marker = 0;
    // False means the request went out; the failure tests below expect true.
    EXPECT_FALSE(set_command_done(&agent, c.command_id, c.status, count_callback, &marker));
    ++expected_calls;
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    ASSERT_EQ(agent.requests().size(), 1u);
    const auto request = agent.requests()[0];
    EXPECT_EQ(request.service, "connect/commands");
    EXPECT_EQ(request.method, "complete");
    EXPECT_EQ(request.body, c.body);
    // The builder calls in their order, prepare included.
    EXPECT_EQ(request.calls, "set_service set_method prepare set_body send");
    EXPECT_TRUE(testsupport::wait_until([&] { return g_calls == expected_calls; }));
    EXPECT_EQ(g_user.load(), &marker);
  }
}

TEST_F(SetCommandDoneTest, SetCommandDone_WritesCompletingBeforeCreatingTheRequest) {
  // Creation is refused, so the first message can only be there if it was written before the
  // attempt.
  agent.add_rule({"", "", 0, "ok", 0, /*refuse_create=*/true, false, -1});
  EXPECT_TRUE(set_command_done(&agent, "cmd-9", "done", count_callback, nullptr));
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Completing command cmd-9");
  EXPECT_EQ(messages[1], "Failed to create request to connect/commands ");
  EXPECT_EQ(log.lines()[0].level, 3);
  EXPECT_EQ(log.lines()[1].level, 0);
}

struct FailureCase {
  const char* name;
  bool refuse_create;
  bool refuse_send;
  const char* command_id;
  bool with_agent;
  const char* last_line;  // nullptr: nothing logged at all
};

// Each row must return true. For the id that is not valid UTF-8 even the "Completing command" line
// is absent, so that failure comes before any logging.
TEST_F(SetCommandDoneTest, SetCommandDone_ReportsEachFailureAndNeverCallsBack) {
  const FailureCase cases[] = {
      {"refused create", true, false, "c1", true, "Failed to create request to connect/commands "},
      {"refused send", false, true, "c1", true,
       "Error querying cloud connect/commands/complete with response 1"},
      {"invalid utf-8 id", false, false, "\xff\xfe", true, nullptr},
      {"no agent before init", false, false, "c1", false,
       "Failed to create request to connect/commands "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Rules stay until cleared: the first row's refused creation would otherwise still stand when
    // the second row wants to reach the send.
    agent.clear_rules();
    agent.clear_records();
    agent.add_rule({"", "", 0, "ok", 0, c.refuse_create, c.refuse_send, -1});
    EXPECT_TRUE(set_command_done(c.with_agent ? &agent : nullptr, c.command_id, "done",
                                 count_callback, nullptr));
    ASSERT_TRUE(agent.wait_idle(kDeadline));
    if (c.last_line == nullptr) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_FALSE(log.lines().empty());
      // Only the last line is compared, as a "Completing command" line may come before the error.
      EXPECT_EQ(log.lines().back().message, c.last_line);
      EXPECT_EQ(log.lines().back().level, 0);
    }
    EXPECT_TRUE(agent.answers().empty());
  }
  // Checked once for all rows: the count started at 0 in SetUp, and one stray callback in any row
  // would show here.
  EXPECT_EQ(g_calls, 0);
}

TEST_F(SetCommandDoneTest, LogLine_IsHeaderThenFileLineFunctionThenMessage) {
  // Refusing the creation ends the call right after its log lines, so there is no answer to wait
  // for.
  agent.add_rule({"", "", 0, "ok", 0, true, false, -1});
  set_command_done(&agent, "cmd-9", "done", count_callback, nullptr);
  ASSERT_FALSE(log.lines().empty());
  // The header template reached the log library whole, so it was filled in.
  EXPECT_THAT(
      log.lines()[0].text,
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                              " *[0-9]+ +3 \\[command_utils\\.cpp:[0-9]+\\]"
                              "\\[set_command_done\\(\\)\\]: Completing command cmd-9\n"));
}

TEST(ResponseFormat, Formatter_WritesStatusThenTextBetweenBars) {
  // The largest 32-bit status must print unsigned, not as -1. A bar inside the text is not
  // escaped, and an empty text still gets both bars.
  const struct {
    std::uint32_t status;
    const char* text;
    const char* expected;
  } cases[] = {
      {0, "ok", "status=0\n|ok|\n"},
      {3, "", "status=3\n||\n"},
      {4294967295u, "a|b", "status=4294967295\n|a|b|\n"},
  };
  for (const auto& c : cases) {
    zel::zelnc::Response response;
    response.status = c.status;
    response.text = zel::zelnc::ResponseText(c.text, std::strlen(c.text));
    EXPECT_EQ(fmt::format("{}", response), c.expected);
  }
  zel::zelnc::Response empty;  // a null text view must not crash
  EXPECT_EQ(fmt::format("{}", empty), "status=0\n||\n");
}

// What the cloud's JSON takes, as jansson checks a string: a status or an
// id that fails here is never sent as it is.
TEST(IsUtf8, IsUtf8_AcceptsWhatJsonTakesAndNothingElse) {
  const struct {
    const char* name;
    std::string text;
    bool utf8;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with a NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes, the last code point", "\xf4\x8f\xbf\xbf", true},
      {"a lone continuation byte", "\x80", false},
      {"0xFF", "ok\xff", false},
      {"cut short", "\xe2\x82", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a lead without its continuation",
       "\xc3"
       "a",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.text), c.utf8);
    // The same verdict as jansson's, which makes the request.
    zch::JsonPtr probe(json_stringn(c.text.data(), c.text.size()));
    EXPECT_EQ(probe != nullptr, c.utf8);
  }
}

}  // namespace
