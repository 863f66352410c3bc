// Guards the task record: which keys are written, with what values and in
// what order; what a record must hold to be read back; the recovery line
// (which must never show parameter values); and when the record is removed.
#include "task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "json_util.h"
#include "test_support.h"
#include "zel/set_mgmt.h"

namespace {

using Op = zel::setMgmt::testing::Op;
using Record = std::map<std::string, std::string>;

// Flags of 0 make json_loads accept only an array or object at the top level, which is why the
// tests build scalars with json_string, json_integer and the like. Malformed text yields an empty
// pointer; otherwise the JsonPtr owns the new reference.
zch::JsonPtr parse(const char* text) { return zch::JsonPtr(json_loads(text, 0, nullptr)); }

// The name goes into the path unescaped, so this suits plain names only; the test with a '/' in
// the name spells out its keys by hand. The result is keyed by full path, as in "/tasks/t/state".
Record record_of(const std::string& name) { return zel::setMgmt::testing::dump("/tasks/" + name); }

// Flattens the store's write log into one string per write, oldest first, so that ElementsAre
// checks keys, values and order at once and an extra write fails the test too.
std::vector<std::string> written_keys() {
  std::vector<std::string> keys;
  for (const auto& w : zel::setMgmt::testing::writes()) {
    keys.push_back((w.op == Op::kSet ? "set " : "delete ") + w.key + "=" + w.value);
  }
  return keys;
}

class TaskTest : public testsupport::PlatformTest {};

// The state goes last: a record cut short has none and is never read as a
// task with the members of an older one.
TEST_F(TaskTest, Serialize_WritesCommandIdParamsAndTheStateLast) {
  auto params = parse(R"({"ssid": "home", "password": "s3cret"})");
  Task task("reset_wifi", "id-1", params.get());
  // Changing the caller's object after construction would show up as a "changed" member in the
  // params text below if the task merely shared the reference.
  json_object_set_new(params.get(), "changed", json_true());  // the task keeps its own copy

  ASSERT_TRUE(task.serialize());
  EXPECT_TRUE(task.saved);
  EXPECT_THAT(written_keys(),
              ::testing::ElementsAre(
                  "set /tasks/reset_wifi/command_id=id-1",
                  R"(set /tasks/reset_wifi/params={"ssid": "home", "password": "s3cret"})",
                  "set /tasks/reset_wifi/state=0"));
  EXPECT_EQ(record_of("reset_wifi").size(), 3u);
  task.state = Task::kFinish;  // let it clean up
}

// A task without parameters, or with a scalar, survives a restart with them.
TEST_F(TaskTest, Serialize_WritesParamsOfEveryKindSoThatTheyReadBack) {
  struct Case {
    zch::JsonPtr value;
    const char* text;
    bool none_after;  // read back as no parameters
  };
  Case cases[] = {
      {nullptr, "null", true},
      {zch::JsonPtr(json_null()), "null", true},
      {zch::JsonPtr(json_string("text")), "\"text\"", false},
      {zch::JsonPtr(json_integer(5)), "5", false},
      {zch::JsonPtr(json_false()), "false", false},
      {parse("[1, {\"a\": null}]"), "[1, {\"a\": null}]", false},
      // Written as \u0000, and so read back.
      {zch::JsonPtr(json_stringn("a\0b", 3)), "\"a\\u0000b\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zel::setMgmt::testing::reset();
    {
      Task task("enable_wifi", "id-2", c.value.get());
      ASSERT_TRUE(task.serialize());
      const Record record = record_of("enable_wifi");
      ASSERT_EQ(record.count("/tasks/enable_wifi/params"), 1u);
      EXPECT_EQ(record.at("/tasks/enable_wifi/params"), c.text);
    }
    auto task = Task::deserialize("enable_wifi");
    ASSERT_NE(task, nullptr);
    if (c.none_after) {
      EXPECT_EQ(task->params, nullptr);
    } else {
      ASSERT_NE(task->params, nullptr);
      EXPECT_TRUE(json_equal(task->params.get(), c.value.get()));
    }
  }
}

// A setter's status whose text holds a NUL is written as \u0000; restored
// past the setter, it must read back, or the task starts over and calls the
// setter a second time.
TEST_F(TaskTest, Read_RestoresADetailedStatusWithANulInState2) {
  {
    Task task("reset_wifi", "id-nul", nullptr);
    task.detailed_status = parse(R"({"status": "ok"})");
    json_object_set_new(task.detailed_status.get(), "note", json_stringn("a\0b", 3));
    task.state = Task::kRun;
    ASSERT_TRUE(task.serialize());
    EXPECT_NE(record_of("reset_wifi").at("/tasks/reset_wifi/detailed_status").find("\\u0000"),
              std::string::npos);
  }
  std::shared_ptr<Task> task;
  ASSERT_EQ(Task::read("reset_wifi", task), Task::Read::kTask);
  EXPECT_EQ(task->state, Task::kRun) << "the task starts over";
  EXPECT_TRUE(task->saved);
  json_t* note = json_object_get(task->detailed_status.get(), "note");
  ASSERT_TRUE(json_is_string(note));
  EXPECT_EQ(std::string(json_string_value(note), json_string_length(note)), std::string("a\0b", 3));
}

// A scalar status has no JSON text: nothing to write is no failed write.
TEST_F(TaskTest, Serialize_SucceedsWithoutADetailedStatusKeyForAScalarStatus) {
  auto params = parse(R"({"a": 1})");
  // Each element is a new reference that detailed_status.reset takes over in its own pass, so the
  // loop must not release it again.
  for (json_t* scalar : {json_string("ok"), json_integer(5), json_null(), json_true()}) {
    zel::setMgmt::testing::reset();
    Task task("reset_wifi", "id-6", params.get());
    task.detailed_status.reset(scalar);
    EXPECT_TRUE(task.serialize());
    EXPECT_TRUE(task.saved);
    // The task is saved by now, so this goes through the short update path, which has to tolerate
    // a scalar status just as the full write does.
    task.state = Task::kRun;
    EXPECT_TRUE(task.setter_update());
    const Record record = record_of("reset_wifi");
    EXPECT_EQ(record.count("/tasks/reset_wifi/detailed_status"), 0u);
    EXPECT_EQ(record.size(), 3u);
    task.state = Task::kFinish;
  }
}

TEST_F(TaskTest, SetterUpdate_RewritesOnlyStateAndDetailedStatusOnceSaved) {
  auto params = parse(R"({"a": 1})");
  Task task("reset_wifi", "id-3", params.get());
  ASSERT_TRUE(task.serialize());
  // Empties the store and the write log but not the task, whose saved flag stays true. The list
  // below therefore holds the update's writes alone, without command_id or params.
  zel::setMgmt::testing::reset();

  task.state = Task::kRun;
  task.detailed_status = parse(R"({"status": "ok"})");
  ASSERT_TRUE(task.setter_update());
  // The detailed status first: a cut between the two repeats the step.
  EXPECT_THAT(written_keys(),
              ::testing::ElementsAre(R"(set /tasks/reset_wifi/detailed_status={"status": "ok"})",
                                     "set /tasks/reset_wifi/state=2"));
  task.state = Task::kFinish;
}

TEST_F(TaskTest, SetterUpdate_WritesTheWholeRecordWhenNeverSaved) {
  auto params = parse(R"({"a": 1})");
  Task task("reset_wifi", "id-4", params.get());
  // With saved still false, setter_update has to fall back to the full record. Writing the state
  // alone would leave a record without command_id and params, which cannot be read back.
  task.state = Task::kConfig;
  ASSERT_TRUE(task.setter_update());
  EXPECT_EQ(record_of("reset_wifi").size(), 3u);
  EXPECT_TRUE(task.saved);
  task.state = Task::kFinish;
}

TEST_F(TaskTest, Serialize_StopsAtTheFirstFailedWriteAndStaysUnsaved) {
  auto params = parse(R"({"a": 1})");
  for (int failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    zel::setMgmt::testing::reset();
    Task task("reset_wifi", "id-5", params.get());
    task.detailed_status = parse(R"({"status": "ok"})");
    // Listed in write order, so the index of the failing member equals the number of keys stored
    // before it. With failing = 2, command_id and params are in the store, detailed_status fails
    // and state is never tried, leaving 2 keys.
    const char* members[] = {"command_id", "params", "detailed_status", "state"};
    zel::setMgmt::testing::fail_keys(Op::kSet,
                                     std::string("/tasks/reset_wifi/") + members[failing]);
    EXPECT_FALSE(task.serialize());
    EXPECT_FALSE(task.saved);
    EXPECT_EQ(record_of("reset_wifi").size(), static_cast<size_t>(failing));
    zel::setMgmt::testing::clear_failures();
    EXPECT_TRUE(task.serialize());  // the next call writes again
    task.state = Task::kFinish;
  }
}

// The keys to store and the outcome expected from Task::read. The state and saved fields are
// compared only when a task comes back; in the kUnusable rows they are fillers.
struct RecordCase {
  const char* name;
  Record keys;
  Task::Read read;
  int state;
  bool saved;
};

TEST_F(TaskTest, Read_NeedsStateIdAndParamsAndResumesOnlyWithDetailedStatus) {
  const std::string k = "/tasks/t/";
  using R = Task::Read;
  const RecordCase cases[] = {
      {"complete record",
       {{k + "state", "4"},
        {k + "command_id", "c"},
        {k + "params", "{}"},
        {k + "detailed_status", R"({"status": "ok"})"}},
       R::kTask,
       4,
       true},
      {"no detailed status",
       {{k + "state", "4"}, {k + "command_id", "c"}, {k + "params", "{}"}},
       R::kTask,
       0,
       false},
      {"unparsable detailed status",
       {{k + "state", "5"},
        {k + "command_id", "c"},
        {k + "params", "{}"},
        {k + "detailed_status", "{"}},
       R::kTask,
       0,
       false},
      {"scalar params",
       {{k + "state", "0"}, {k + "command_id", "c"}, {k + "params", "7"}},
       R::kTask,
       0,
       false},
      // A state without a row would block the name for ever.
      {"state 7",
       {{k + "state", "7"},
        {k + "command_id", "c"},
        {k + "params", "[]"},
        {k + "detailed_status", "{}"}},
       R::kUnusable,
       0,
       false},
      {"state -1",
       {{k + "state", "-1"}, {k + "command_id", "c"}, {k + "params", "{}"}},
       R::kUnusable,
       0,
       false},
      {"state 2x",
       {{k + "state", "2x"}, {k + "command_id", "c"}, {k + "params", "{}"}},
       R::kUnusable,
       0,
       false},
      {"no state", {{k + "command_id", "c"}, {k + "params", "{}"}}, R::kUnusable, 0, false},
      {"state not a number",
       {{k + "state", "x"}, {k + "command_id", "c"}, {k + "params", "{}"}},
       R::kUnusable,
       0,
       false},
      {"no command id", {{k + "state", "1"}, {k + "params", "{}"}}, R::kUnusable, 0, false},
      {"no params", {{k + "state", "1"}, {k + "command_id", "c"}}, R::kUnusable, 0, false},
      {"unparsable params",
       {{k + "state", "1"}, {k + "command_id", "c"}, {k + "params", "{"}},
       R::kUnusable,
       0,
       false},
      // Its "complete" could never be sent: the task would run unreported.
      {"command id not UTF-8",
       {{k + "state", "3"},
        {k + "command_id", "c\xff"},
        {k + "params", "{}"},
        {k + "detailed_status", R"({"status": "ok"})"}},
       R::kUnusable,
       0,
       false},
      {"command id with a surrogate",
       {{k + "state", "1"}, {k + "command_id", "c\xed\xa0\x80"}, {k + "params", "{}"}},
       R::kUnusable,
       0,
       false},
      {"command id with an overlong form",
       {{k + "state", "1"}, {k + "command_id", "c\xc0\xaf"}, {k + "params", "{}"}},
       R::kUnusable,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    for (const auto& kv : c.keys) {
      ASSERT_EQ(zel::setMgmt::setKey(kv.first, kv.second), 0);
    }
    std::shared_ptr<Task> task;
    EXPECT_EQ(Task::read("t", task), c.read);
    ASSERT_EQ(task != nullptr, c.read == R::kTask);
    if (task) {
      EXPECT_EQ(task->name, "t");
      EXPECT_EQ(task->command_id, "c");
      EXPECT_EQ(task->state, c.state);
      EXPECT_EQ(task->saved, c.saved);
      EXPECT_EQ(task->detailed_status != nullptr, c.saved);
      EXPECT_NE(task->params, nullptr);
    }
    // A record that cannot be read is left as it was.
    EXPECT_EQ(record_of("t"), c.keys);
  }
}

// Past the run step a stored status's text is what the summary reports: a
// record another writer left without one (no object, no text) resumes with
// "error_system", said at level 0, instead of sending a summary with no
// status. Before the run step the run or the setter makes the status.
TEST_F(TaskTest, Read_PastTheRunStepAStatusWithNoText_ResumesAsErrorSystem) {
  const struct {
    const char* name;
    const char* state;
    const char* status;
    const char* restored;
  } cases[] = {
      {"an array in state 3", "3", "[]", R"({"status": "error_system"})"},
      {"a number for the status in state 4", "4", R"({"status": 5, "a": 1})",
       R"({"status": "error_system", "a": 1})"},
      {"no status in state 3", "3", "{}", R"({"status": "error_system"})"},
      {"a status text in state 4", "4", R"({"status": "ok"})", R"({"status": "ok"})"},
      {"an array in state 2, which the run step replaces", "2", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    log.clear();
    zel::setMgmt::setKey("/tasks/t/state", c.state);
    zel::setMgmt::setKey("/tasks/t/command_id", "c");
    zel::setMgmt::setKey("/tasks/t/params", "{}");
    zel::setMgmt::setKey("/tasks/t/detailed_status", c.status);
    std::shared_ptr<Task> task;
    ASSERT_EQ(Task::read("t", task), Task::Read::kTask);
    EXPECT_EQ(task->state, std::atoi(c.state));
    zch::JsonPtr expected(json_loads(c.restored, 0, nullptr));
    EXPECT_TRUE(json_equal(task->detailed_status.get(), expected.get()));
    int replaced = 0;
    for (const auto& line : log.lines()) {
      replaced +=
          line.level == 0 && line.message.find("Status of task t replaced by error_system") == 0;
    }
    EXPECT_EQ(replaced, std::string(c.status) == c.restored ? 0 : 1);
    task.reset();
  }
}

// A member the record lists but the store fails to read now keeps the record
// for the next start; a detailed status that is absent restarts the task.
// A record listed at a start and deleted before it is read (a kept task of an
// earlier init ended meanwhile) is gone, not unusable: nothing to drop or say.
TEST_F(TaskTest, Read_TellsARecordDeletedSinceTheListingFromAnUnusableOne) {
  const std::string k = "/tasks/t/";
  const struct {
    const char* name;
    std::vector<const char*> members;  // what is left of the record
    Task::Read read;
  } cases[] = {
      {"nothing left", {}, Task::Read::kGone},
      {"state missing", {"command_id", "params"}, Task::Read::kUnusable},
      {"params missing", {"state", "command_id"}, Task::Read::kUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    for (const char* member : c.members) {
      zel::setMgmt::setKey(k + member, std::string(member) == "state" ? "1" : "{}");
    }
    std::shared_ptr<Task> task;
    EXPECT_EQ(Task::read("t", task), c.read);
    EXPECT_EQ(task, nullptr);
  }
}

// A member the record lists but the store fails to read now keeps the record
// for the next start; a detailed status that is absent restarts the task.
TEST_F(TaskTest, Read_TellsAFailedReadFromAnAbsentMember) {
  const std::string k = "/tasks/t/";
  for (const char* member : {"state", "command_id", "params", "detailed_status"}) {
    SCOPED_TRACE(member);
    zel::setMgmt::testing::reset();
    zel::setMgmt::setKey(k + "state", "4");
    zel::setMgmt::setKey(k + "command_id", "c");
    zel::setMgmt::setKey(k + "params", "{}");
    zel::setMgmt::setKey(k + "detailed_status", R"({"status": "ok"})");
    // The key stays in the store and in its listing while reading it fails. That is how a failed
    // read differs from an absent member, which would make the record unusable or, for
    // detailed_status, restart the task.
    zel::setMgmt::testing::fail_keys(Op::kGet, k + member);
    std::shared_ptr<Task> task;
    EXPECT_EQ(Task::read("t", task), Task::Read::kUnreadable);
    EXPECT_EQ(task, nullptr) << "a state-4 record must not replay from state 0";
    // Nor can the listing tell: kept all the same.
    zel::setMgmt::testing::fail_keys(Op::kEnum, k);
    EXPECT_EQ(Task::read("t", task), Task::Read::kUnreadable);
    zel::setMgmt::testing::clear_failures();
    // Once reads work again the same record gives state 4, which shows that neither failed attempt
    // altered or removed it.
    EXPECT_EQ(Task::read("t", task), Task::Read::kTask);
    EXPECT_EQ(task->state, 4);
  }
}

// A detailed status the store fails to read, in every state: states 0 and 1
// start over (no status is needed to run them again), from state 2 on the
// record is kept for the next start, as it also is when the listing cannot
// tell whether the status is there. Read as absent, a record of state 2 or
// 3 would set its setter or run its task again, and one of state 3 would
// send a second "complete".
TEST_F(TaskTest, Read_AnUnreadableStatusKeepsTheRecordFromState2On) {
  const std::string k = "/tasks/t/";
  for (int state = Task::kReportRunning; state <= Task::kFinish; ++state) {
    for (const bool listing_fails : {false, true}) {
      SCOPED_TRACE("state " + std::to_string(state) + (listing_fails ? ", listing fails" : ""));
      zel::setMgmt::testing::reset();
      zel::setMgmt::setKey(k + "state", std::to_string(state));
      zel::setMgmt::setKey(k + "command_id", "c");
      zel::setMgmt::setKey(k + "params", "{}");
      zel::setMgmt::setKey(k + "detailed_status", R"({"status": "ok"})");
      const auto before = record_of("t");
      zel::setMgmt::testing::fail_keys(Op::kGet, k + "detailed_status");
      if (listing_fails) {
        zel::setMgmt::testing::fail_keys(Op::kEnum, k);
      }
      std::shared_ptr<Task> task;
      const bool starts_over = state < Task::kRun;
      EXPECT_EQ(Task::read("t", task), starts_over ? Task::Read::kTask : Task::Read::kUnreadable);
      ASSERT_EQ(task != nullptr, starts_over);
      if (task) {
        EXPECT_EQ(task->state, Task::kReportRunning);
        EXPECT_FALSE(task->saved);
        task.reset();
      }
      zel::setMgmt::testing::clear_failures();
      EXPECT_EQ(record_of("t"), before);
    }
  }
}

// Runs fn on a thread with the stack of a small device's thread.
bool on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto* call = new std::function<void()>(fn);
  const bool started =
      pthread_create(
          &thread, &attr,
          [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
            (*owned)();
            return nullptr;
          },
          call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    delete call;
    return false;
  }
  return pthread_join(thread, nullptr) == 0;
}

// A stored record nested far deeper than intake allows (an older build took
// any depth, or the store was damaged) is unusable, told without parsing it:
// parsing, copying, masking and dumping it would overflow a small stack at
// every start. Brackets inside texts do not count.
TEST_F(TaskTest, Read_DropsARecordNestedTooDeepWithoutParsingIt) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string deep_object = R"({"a": )" + deep + "}";
  const std::string quoted = R"({"a": ")" + std::string(100, '[') + R"(\"["})";
  const struct {
    const char* name;
    std::string params;
    std::string status;
    Task::Read read;
  } cases[] = {
      {"deep params", deep, R"({"status": "ok"})", Task::Read::kUnusable},
      {"deep params in an object", deep_object, R"({"status": "ok"})", Task::Read::kUnusable},
      {"deep detailed status", "{}", deep, Task::Read::kUnusable},
      {"brackets in a text", quoted, R"({"status": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
       Task::Read::kTask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    log.clear();
    zel::setMgmt::setKey("/tasks/t/state", "3");
    zel::setMgmt::setKey("/tasks/t/command_id", "c");
    zel::setMgmt::setKey("/tasks/t/params", c.params);
    zel::setMgmt::setKey("/tasks/t/detailed_status", c.status);
    Task::Read read = Task::Read::kUnreadable;
    std::shared_ptr<Task> task;
    ASSERT_TRUE(on_small_stack([&] { read = Task::read("t", task); }));
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(task != nullptr, c.read == Task::Read::kTask);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0].message;
    EXPECT_EQ(line.substr(0, line.find("\ndetailed_status=")).find(std::string(40, '[')),
              std::string::npos)
        << "the recovery line shows no deep params";
    task.reset();
  }
}

// Masking keeps the member names and the array's shape, and a null stays null, while the number 1
// becomes "***". The detailed status is printed as stored.
TEST_F(TaskTest, Deserialize_LogsTheRecoveryLineWithMaskedParams) {
  zel::setMgmt::setKey("/tasks/reset_wifi/state", "2");
  zel::setMgmt::setKey("/tasks/reset_wifi/command_id", "id-7");
  zel::setMgmt::setKey("/tasks/reset_wifi/params",
                       R"({"ssid": "home", "password": "hunter2", "n": [1, null]})");
  zel::setMgmt::setKey("/tasks/reset_wifi/detailed_status", R"({"status": "ok"})");
  auto task = Task::deserialize("reset_wifi");
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, 3);
  EXPECT_EQ(log.lines()[0].message,
            "Recovered task reset_wifi in state 2 with \ncmd_id=id-7\n"
            R"(params={"ssid": "***", "password": "***", "n": ["***", null]})"
            "\n"
            R"(detailed_status={"status": "ok"})"
            "\n\n");
  EXPECT_EQ(log.lines()[0].text.find("hunter2"), std::string::npos);
}

// The line is logged even when nothing was found. State -1 stands for no state, and the empty
// params text stays empty instead of turning into "***".
TEST_F(TaskTest, Deserialize_LogsStateMinusOneAndEmptyTextsWithoutARecord) {
  EXPECT_EQ(Task::deserialize("ghost"), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message,
            "Recovered task ghost in state -1 with \ncmd_id=\nparams=\ndetailed_status=\n\n");
}

// A restored task writes back to the keys its record was read from, whether
// it resumes (only state and detailed status) or starts over (the whole
// record), also when its name holds a '/'.
TEST_F(TaskTest, Deserialize_RestoredTaskWritesBackToTheKeysItWasReadFrom) {
  // The key column shows the '/' of a name stored as %2F, which keeps the name a single path
  // segment. Without resumes no detailed status is stored, so the task comes back unsaved and
  // writes the full record.
  struct Case {
    const char* name;
    const char* key;
    bool resumes;
  };
  const Case cases[] = {
      {"reset_wifi", "/tasks/reset_wifi/", true},
      {"a/b", "/tasks/a%2Fb/", true},
      {"a/b", "/tasks/a%2Fb/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.resumes ? " resumes" : " starts over"));
    zel::setMgmt::testing::reset();
    const std::string k = c.key;
    ASSERT_EQ(zel::setMgmt::setKey(k + "state", "2"), 0);
    ASSERT_EQ(zel::setMgmt::setKey(k + "command_id", "c"), 0);
    ASSERT_EQ(zel::setMgmt::setKey(k + "params", "{}"), 0);
    if (c.resumes) {
      ASSERT_EQ(zel::setMgmt::setKey(k + "detailed_status", "{}"), 0);
    }
    auto task = Task::deserialize(c.name);
    ASSERT_NE(task, nullptr);
    // Clears the seeded keys from the write log; the restored task lives on in memory and has to
    // derive its key paths itself.
    zel::setMgmt::testing::reset();

    task->state = Task::kReportIdle;
    task->detailed_status = parse(R"({"status": "ok"})");
    ASSERT_TRUE(task->setter_update());
    const std::string status = "set " + k + R"(detailed_status={"status": "ok"})";
    if (c.resumes) {
      EXPECT_THAT(written_keys(), ::testing::ElementsAre(status, "set " + k + "state=5"));
    } else {
      EXPECT_THAT(written_keys(),
                  ::testing::ElementsAre("set " + k + "command_id=c", "set " + k + "params={}",
                                         status, "set " + k + "state=5"));
    }
  }
}

// Numbers and booleans also become the string "***", so not even their type shows. Text that does
// not parse has no names to keep and is replaced whole.
TEST(MaskParams, MaskParamsText_HidesEveryValueButKeepsNames) {
  EXPECT_EQ(mask_params_text(""), "");
  EXPECT_EQ(mask_params_text(R"({"password": "x", "retries": 3, "on": true})"),
            R"({"password": "***", "retries": "***", "on": "***"})");
  EXPECT_EQ(mask_params_text(R"({"nested": {"key": "v"}})"), R"({"nested": {"key": "***"}})");
  EXPECT_EQ(mask_params_text("not json: secret"), "***");
}

// Describes the second of two tasks with the same name: whether it wrote the record, its state
// when destroyed, and whether the shared record should then be gone.
struct OwnershipCase {
  const char* name;
  bool wrote_record;
  int state;
  bool record_removed;
};

// Removal needs both conditions: the task wrote the record itself and it reached kFinish. The last
// row is finished but never wrote, so the record of the running task must survive it.
TEST_F(TaskTest, Destructor_RemovesTheRecordOnlyWhenOwnAndFinished) {
  const OwnershipCase cases[] = {
      {"finished task", true, Task::kFinish, true},
      {"unfinished task at shutdown", true, Task::kReportSummary, false},
      {"refused duplicate never wrote", false, Task::kReportRunning, false},
      {"refused restored duplicate in last state", false, Task::kFinish, false},
  };
  auto params = parse(R"({"a": 1})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    // Deleting by the bare prefix "/tasks/reset_wifi" would take this key along; the check at the
    // end expects it to survive in every row.
    zel::setMgmt::setKey("/tasks/reset_wifix/state", "0");  // a sibling sharing a prefix
    Task running("reset_wifi", "id-run", params.get());
    ASSERT_TRUE(running.serialize());
    running.state = Task::kConfig;  // still going when the other one goes
    {
      // Uses the same keys as the running task. The end of this block runs its destructor while
      // the running task is still alive, so a record missing afterwards can only have been removed
      // by this one.
      Task other("reset_wifi", "id-other", params.get());
      if (c.wrote_record) {
        ASSERT_TRUE(other.serialize());
      }
      other.state = c.state;
    }
    EXPECT_EQ(record_of("reset_wifi").empty(), c.record_removed);
    EXPECT_EQ(record_of("reset_wifix").size(), 1u);
  }
}

}  // namespace
