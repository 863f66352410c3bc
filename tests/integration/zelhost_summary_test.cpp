// Guards zelhost's summary on its own, driven through the calls the recorder
// makes: the whole outcome cell of each row, a row per delivery, a retry
// apart from a redelivery, a failed task apart from an unanswered one, a
// recovered task by the state it was found in, the reason of a refusal, the
// store's end, and took at the device's length; texts made fit for a
// terminal, JSON and XML whatever bytes they hold.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "summary.h"
#include "text.h"

namespace {

using zelhost::Summary;
using Kind = Summary::Kind;

struct Cells {
  std::string id, command, kind, took, attempts, outcome;
};

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string()
                                    : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The table's rows, cut at the columns of its header line.
std::vector<Cells> rows(const Summary& summary, std::int64_t now = 0) {
  std::istringstream lines(summary.table(now));
  std::string line;
  std::getline(lines, line);  // "zelhost summary"
  std::string header;
  std::getline(lines, header);
  std::vector<std::size_t> at;
  for (const char* label : {"command id", "command", "kind", "took", "attempts", "outcome"}) {
    at.push_back(header.find(label, at.empty() ? 0 : at.back() + 1));
  }
  std::vector<Cells> result;
  while (std::getline(lines, line) && line.rfind("  took: ", 0) != 0) {
    auto cell = [&](std::size_t i) {
      return trim(i == 5 ? line.substr(at[5]) : line.substr(at[i], at[i + 1] - at[i]));
    };
    result.push_back({cell(0), cell(1), cell(2), cell(3), cell(4), cell(5)});
  }
  return result;
}

// A task's whole course as the recorder reports it: record, four requests
// answered, the record gone. summary_status is the summary report's status.
void task_course(Summary& s, const std::string& id, const std::string& status,
                 std::int64_t at = 0) {
  s.on_event(id, "reset_wifi", Kind::kTask, "", "", at);
  s.on_record(id, "reset_wifi", 0, false, at + 1);
  s.on_answer(s.on_attempt(id, "reset_wifi", 0, false, ""), 0, 0, "ok", at + 2);
  s.on_answer(s.on_attempt(id, "reset_wifi", 3, false, "done"), 3, 0, "ok", at + 3);
  s.on_answer(s.on_attempt(id, "reset_wifi", 4, false, status), 4, 0, "ok", at + 4);
  s.on_answer(s.on_attempt(id, "reset_wifi", 5, false, ""), 5, 0, "ok", at + 5);
  s.on_record_gone(id, "reset_wifi", false, at + 6);
}

void direct(Summary& s, const std::string& id, const std::string& command,
            const std::string& status, std::int64_t at) {
  s.on_event(id, command, Kind::kDirect, "", "", at);
  s.on_answer(s.on_attempt(id, "", 3, false, status), 3, 0, "ok", at + 1000);
}

TEST(ZelhostSummary, Summary_NamesTheTaskOwnResultAndCountsFailuresApart) {
  struct Case {
    const char* status;
    const char* outcome;
    const char* attention;
  };
  const Case cases[] = {
      {"ok", "completed with status \"done\"", "none, every command completed"},
      {"error_system", "completed; the task reported error_system",
       "1 task reported a failure (t1)"},
      {"error_wifi", "completed; the task reported error_wifi", "1 task reported a failure (t1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Summary s;
    task_course(s, "t1", c.status);
    const auto r = rows(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].outcome, c.outcome);
    EXPECT_EQ(r[0].attempts, "running 1, complete 1, summary 1, idle 1");
    EXPECT_EQ(s.attention(), c.attention);
  }
}

TEST(ZelhostSummary, Summary_AnUnansweredFailedTaskIsCountedInBothCategories) {
  Summary s;
  s.on_event("t2", "reset_wifi", Kind::kTask, "", "", 0);
  s.on_record("t2", "reset_wifi", 0, false, 1);
  s.on_answer(s.on_attempt("t2", "reset_wifi", 0, false, ""), 0, 0, "ok", 2);
  for (int i = 0; i < 2; ++i) {
    s.on_answer(s.on_attempt("t2", "reset_wifi", 3, false, "done"), 3, 7, "busy", 3);
  }
  s.on_answer(s.on_attempt("t2", "reset_wifi", 4, false, "error_system"), 4, 0, "ok", 4);
  s.on_answer(s.on_attempt("t2", "reset_wifi", 5, false, ""), 5, 0, "ok", 5);
  s.on_record_gone("t2", "reset_wifi", false, 6);
  const auto r = rows(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].attempts, "running 1, complete 2 (1 retry), summary 1, idle 1");
  EXPECT_EQ(r[0].outcome,
            "rejected: completion answered with status 7 \"busy\"; the task reported "
            "error_system; the task went on and finished");
  EXPECT_EQ(s.attention(),
            "1 command rejected: the cloud answered its completion with a failure (t2); 1 task "
            "reported a failure (t2)");
}

// Two commands that share an id are two rows, each with its own completion;
// neither is a retry of the other.
TEST(ZelhostSummary, Summary_KeepsARowPerDeliveryAndCountsRedeliveriesApartFromRetries) {
  Summary s;
  direct(s, "x1", "tunnel_disband", "failed", 0);
  direct(s, "x1", "reboot", "done", 5000);
  direct(s, "x2", "reboot", "done", 9000);
  const auto r = rows(s);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].command, "tunnel_disband");
  EXPECT_EQ(r[0].attempts, "complete 1");
  EXPECT_EQ(r[0].outcome, "completed with status \"failed\" (delivery 1 of 2 of this command id)");
  EXPECT_EQ(r[1].command, "reboot");
  EXPECT_EQ(r[1].attempts, "complete 1");
  EXPECT_EQ(r[1].outcome, "completed with status \"done\" (delivery 2 of 2 of this command id)");
  EXPECT_EQ(r[2].outcome, "completed with status \"done\"");
  EXPECT_EQ(s.deliveries(), "3 commands delivered; command id x1 2 times");

  Summary once;
  direct(once, "d1", "reboot", "done", 0);
  EXPECT_EQ(once.deliveries(), "1 command delivered, each command id once");
}

// The same id delivered again while its own task runs is refused by the
// plug-in: the first delivery keeps every request, the second none.
TEST(ZelhostSummary, Summary_RedeliveryOfARunningTaskIsRefusedForItsFirstDelivery) {
  Summary s;
  s.on_event("a1", "reset_wifi", Kind::kTask, "", "", 0);
  s.on_record("a1", "reset_wifi", 0, false, 1);
  s.on_answer(s.on_attempt("a1", "reset_wifi", 0, false, ""), 0, 0, "ok", 2);
  s.on_event("a1", "reset_wifi", Kind::kTask, "", "a1", 3);
  s.on_answer(s.on_attempt("a1", "reset_wifi", 3, false, "done"), 3, 0, "ok", 4);
  const auto r = rows(s);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].attempts, "running 1, complete 1");
  EXPECT_EQ(r[0].outcome,
            "completed with status \"done\"; left in the store in state 0 (delivery 1 of 2 of "
            "this command id)");
  EXPECT_EQ(r[1].attempts, "-");
  EXPECT_EQ(r[1].outcome,
            "refused as a duplicate: task reset_wifi was running command a1 (delivery 2 of 2 of "
            "this command id)");
}

// A second command of a task's name, delivered before the first one's record
// was written (no running id), is refused for a task that has not ended.
TEST(ZelhostSummary, Summary_NamesASameNameTaskWithoutAnEndAsTheReasonOfARefusal) {
  struct Case {
    const char* name;
    bool first_ends;
    const char* outcome;
  };
  const Case cases[] = {
      {"first never ends", false, "refused as a duplicate: task reset_wifi was running command a1"},
      {"first ended before", true, "no completion report reached the cloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Summary s;
    s.on_event("a1", "reset_wifi", Kind::kTask, "", "", 0);
    s.on_record("a1", "reset_wifi", 0, false, 1);
    s.on_attempt("a1", "reset_wifi", 0, false, "");
    if (c.first_ends) {
      s.on_record_gone("a1", "reset_wifi", false, 2);
    }
    s.on_event("a2", "reset_wifi", Kind::kTask, "", "", 10);
    const auto r = rows(s, 20);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].outcome, c.outcome);
  }
}

// A delivery answered from the ledger is a completion like any other: an
// answer the cloud refused, or none, puts its id on the attention line, and
// the first delivery's row stays as it was.
TEST(ZelhostSummary, Summary_ALedgerAnswerThatIsRefusedIsNamedOnTheAttentionLine) {
  struct Case {
    const char* name;
    bool answered;
    std::uint32_t status;
    const char* outcome;
    const char* attention;
  };
  const Case cases[] = {
      {"accepted", true, 0,
       "delivered again: answered from the ledger with status \"done\" (delivery 2 of 2 of this "
       "command id)",
       "none, every command completed"},
      {"refused", true, 7,
       "delivered again: answered from the ledger with status \"done\"; rejected: its answer had "
       "status 7 \"busy\" (delivery 2 of 2 of this command id)",
       "1 command rejected: the cloud answered its completion with a failure (d1)"},
      {"never answered", false, 0,
       "delivered again: answered from the ledger with status \"done\"; no answer reached it "
       "(delivery 2 of 2 of this command id)",
       "1 command never completed (d1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Summary s;
    direct(s, "d1", "reboot", "done", 0);
    s.on_event("d1", "reboot", Kind::kDirect, "", "", 5000);
    s.on_redelivery("d1", "reboot", true, "done", 5001);
    const auto attempt = s.on_attempt("d1", "", 3, false, "done");
    if (c.answered) {
      s.on_answer(attempt, 3, c.status, c.status == 0 ? "ok" : "busy", 6000);
    }
    const auto r = rows(s, 7000);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].outcome, "completed with status \"done\" (delivery 1 of 2 of this command id)");
    EXPECT_EQ(r[1].outcome, c.outcome);
    EXPECT_EQ(s.attention(), c.attention);
  }
}

// One row with an accepted and then a refused completion answer (a task
// resumed in its completion state after a restart that the cloud refuses
// the second time): the cloud has the completion, so the row is completed
// and not rejected, and the attempts count both.
TEST(ZelhostSummary, Summary_AnAcceptedThenARefusedCompletionInOneRowIsCompleted) {
  Summary s;
  s.on_event("t1", "reset_wifi", Kind::kTask, "", "", 0);
  s.on_record("t1", "reset_wifi", 0, false, 1);
  s.on_answer(s.on_attempt("t1", "reset_wifi", 0, false, ""), 0, 0, "ok", 2);
  s.on_answer(s.on_attempt("t1", "reset_wifi", 3, false, "done"), 3, 0, "ok", 3);
  s.on_answer(s.on_attempt("t1", "reset_wifi", 3, false, "done"), 3, 9, "duplicate", 4);
  s.on_answer(s.on_attempt("t1", "reset_wifi", 4, false, "ok"), 4, 0, "ok", 5);
  s.on_answer(s.on_attempt("t1", "reset_wifi", 5, false, ""), 5, 0, "ok", 6);
  s.on_record_gone("t1", "reset_wifi", false, 7);
  const auto r = rows(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].attempts, "running 1, complete 2 (1 retry), summary 1, idle 1");
  EXPECT_EQ(r[0].outcome, "completed with status \"done\"");
  EXPECT_EQ(s.attention(), "none, every command completed");
}

TEST(ZelhostSummary, Summary_JudgesARecoveredTaskByTheStateItWasFoundIn) {
  struct Case {
    int state;
    bool completion_refused;
    const char* attempts;
    const char* outcome;
    const char* attention;
  };
  const Case cases[] = {
      // Stopped in state 3, its completion never got out: not an earlier run's.
      {3, true, "complete 2 (1 retry), summary 1, idle 1",
       "recovered from the store in state 3; no completion report reached the cloud; the task "
       "went on and finished",
       "1 command never completed (r1)"},
      {3, false, "complete 1, summary 1, idle 1",
       "recovered from the store in state 3; completed with status \"done\"",
       "none, every command completed"},
      {4, false, "summary 1, idle 1",
       "recovered from the store in state 4; its completion was reported by an earlier run",
       "none, every command completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + (c.completion_refused ? " refused" : ""));
    Summary s;
    s.on_record("r1", "reset_wifi", c.state, true, 0);
    if (c.state == 3) {
      for (int i = 0; i < (c.completion_refused ? 2 : 1); ++i) {
        const auto row = s.on_attempt("r1", "reset_wifi", 3, c.completion_refused, "done");
        if (!c.completion_refused) {
          s.on_answer(row, 3, 0, "ok", 1);
        }
      }
    }
    s.on_answer(s.on_attempt("r1", "reset_wifi", 4, false, "ok"), 4, 0, "ok", 2);
    s.on_answer(s.on_attempt("r1", "reset_wifi", 5, false, ""), 5, 0, "ok", 3);
    s.on_record_gone("r1", "reset_wifi", false, 4);
    const auto r = rows(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, "task");
    EXPECT_EQ(r[0].attempts, c.attempts);
    EXPECT_EQ(r[0].outcome, c.outcome);
    EXPECT_EQ(s.attention(), c.attention);
  }
}

// A record is "left in the store" only where the store keeps it.
TEST(ZelhostSummary, Summary_FollowsWhatTheStoreHoldsAtTheEnd) {
  struct Case {
    const char* name;
    bool store_kept;
    bool dropped;
    const char* outcome;
    const char* attention;
  };
  const Case cases[] = {
      {"a file store", true, false,
       "recovered from the store in state 0; no completion report reached the cloud; left in the "
       "store in state 0",
       "1 command never completed (u1); 1 command left unfinished in the store (u1)"},
      {"an in-memory store", false, false,
       "recovered from the store in state 0; no completion report reached the cloud; stopped in "
       "state 0, and its record went with the in-memory store",
       "1 command never completed (u1); 1 command lost with the in-memory store (u1)"},
      {"a record dropped as unreadable", true, true,
       "recovered from the store in state 0; no completion report reached the cloud; its record "
       "could not be read, and the plug-in dropped it",
       "1 command never completed (u1); 1 task record dropped as unreadable (u1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Summary s;
    s.on_record("u1", "reset_wifi", 0, true, 0);
    if (c.dropped) {
      s.on_record_gone("u1", "reset_wifi", true, 1);
    }
    s.on_end(c.store_kept);
    const auto r = rows(s, 10);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].outcome, c.outcome);
    EXPECT_EQ(s.attention(), c.attention);
  }
}

// zelhost may see a command's record before the event is told: one row, a
// delivered one, not a recovered task.
TEST(ZelhostSummary, Summary_ARecordSeenBeforeItsEventIsThatDelivery) {
  Summary s;
  s.on_record("a1", "reset_wifi", 0, false, 5);
  s.on_answer(s.on_attempt("a1", "reset_wifi", 0, false, ""), 0, 0, "ok", 6);
  s.on_event("a1", "reset_wifi", Kind::kTask, "", "a1", 0);
  s.on_answer(s.on_attempt("a1", "reset_wifi", 3, false, "done"), 3, 0, "ok", 7);
  s.on_answer(s.on_attempt("a1", "reset_wifi", 4, false, "ok"), 4, 0, "ok", 8);
  s.on_answer(s.on_attempt("a1", "reset_wifi", 5, false, ""), 5, 0, "ok", 9);
  s.on_record_gone("a1", "reset_wifi", false, 10);
  const auto r = rows(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome, "completed with status \"done\"");
  EXPECT_EQ(r[0].took, "0.000 s");
  EXPECT_EQ(s.deliveries(), "1 command delivered, each command id once");
}

// Real time, with each back-off delay and latency at its full length.
TEST(ZelhostSummary, Summary_TookCountsScaledWaitsAtTheirFullLength) {
  Summary s;
  s.on_event("b1", "reset_wifi", Kind::kTask, "", "", 0);
  s.on_record("b1", "reset_wifi", 0, false, 10);
  s.on_attempt("b1", "reset_wifi", 0, true, "");
  // 8 s run as 80 ms (--time-scale 100).
  s.on_backoff("reset_wifi", 8, 80000, 1000);
  // A 600 s latency run as 600 ms: answered at 700 ms.
  s.on_answer(s.on_attempt("b1", "reset_wifi", 0, false, ""), 0, 0, "ok", 700000, 600000,
              600000000);
  s.on_record_gone("b1", "reset_wifi", false, 800000);
  auto r = rows(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].took, "608.120 s");  // 0.8 s real - 0.68 s of it scaled + 608 s

  // Unfinished: the part of a wait that has passed by now.
  Summary open;
  open.on_event("b2", "reset_wifi", Kind::kTask, "", "", 0);
  open.on_record("b2", "reset_wifi", 0, false, 0);
  open.on_attempt("b2", "reset_wifi", 0, true, "");
  open.on_backoff("reset_wifi", 64, 640000, 0);
  r = rows(open, 320000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].took, "over 32.000 s");
}

// Each carrier replaces exactly what it cannot hold; a text with nothing to
// replace keeps its backslashes single, one with something doubles them.
TEST(Carried, ReplacesWhatEachOutputCannotHold) {
  using zelhost::Carrier;
  struct Case {
    const char* name;
    std::string text;
    std::string terminal, json, xml;
  };
  const Case cases[] = {
      {"Plain", "d1 \\ok é €", "d1 \\ok é €", "d1 \\ok é €", "d1 \\ok é €"},
      {"NotUtf8", "cut-\xff\\", "cut-\\xff\\\\", "cut-\\xff\\\\", "cut-\\xff\\\\"},
      {"Truncated", "a\xe2\x82", "a\\xe2\\x82", "a\\xe2\\x82", "a\\xe2\\x82"},
      {"Overlong", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"PastUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80",
       "\\xf4\\x90\\x80\\x80"},
      {"LineEndsAndTab", "a\tb\nc\rd", "a\\tb\\nc\\rd", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"Escape", "\x1b[31m\\", "\\x1b[31m\\\\", "\x1b[31m\\", "\\x1b[31m\\\\"},
      {"Nul", std::string("a\0b", 3), "a\\x00b", std::string("a\0b", 3), "a\\x00b"},
      {"C1",
       "\xc2\x9b"
       "1m",
       "\\u009b1m",
       "\xc2\x9b"
       "1m",
       "\xc2\x9b"
       "1m"},
      {"NonCharacters", "\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbe\xef\xbf\xbf",
       "\xef\xbf\xbe\xef\xbf\xbf", "\\ufffe\\uffff"},
  };
  for (const Case& c : cases) {
    bool replaced = false;
    EXPECT_EQ(zelhost::carried(c.text, Carrier::kTerminal, &replaced), c.terminal) << c.name;
    EXPECT_EQ(replaced, c.terminal != c.text) << c.name;
    EXPECT_EQ(zelhost::carried(c.text, Carrier::kJson, &replaced), c.json) << c.name;
    EXPECT_EQ(replaced, c.json != c.text) << c.name;
    EXPECT_EQ(zelhost::carried(c.text, Carrier::kXml, &replaced), c.xml) << c.name;
    EXPECT_EQ(replaced, c.xml != c.text) << c.name;
  }
  // Markup escaped, and tab and line ends as references an attribute keeps.
  EXPECT_EQ(zelhost::xml_escaped("<a&\"b\">\t\n\r\x01"),
            "&lt;a&amp;&quot;b&quot;&gt;&#9;&#10;&#13;\\x01");
}

}  // namespace
