// Guards the task record: which keys are written, with what values and in
// what order; what a record must hold to be read back; the recovery line
// (which must never show parameter values); and when the record is removed.
#include "task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "json_util.h"
#include "test_support.h"
#include "zel/set_mgmt.h"

namespace {

using Op = zel::setMgmt::testing::Op;
using Record = std::map<std::string, std::string>;

zch::JsonPtr parse(const char* text) { return zch::JsonPtr(json_loads(text, 0, nullptr)); }

Record record_of(const std::string& name) { return zel::setMgmt::testing::dump("/tasks/" + name); }

std::vector<std::string> written_keys() {
  std::vector<std::string> keys;
  for (const auto& w : zel::setMgmt::testing::writes()) {
    keys.push_back((w.op == Op::kSet ? "set " : "delete ") + w.key + "=" + w.value);
  }
  return keys;
}

class TaskTest : public testsupport::PlatformTest {};

TEST_F(TaskTest, Serialize_WritesCommandIdStateParamsInThatOrder) {
  auto params = parse(R"({"ssid": "home", "password": "s3cret"})");
  Task task("reset_wifi", "id-1", params.get());
  json_object_set_new(params.get(), "changed", json_true());  // the task keeps its own copy

  ASSERT_TRUE(task.serialize());
  EXPECT_TRUE(task.saved);
  EXPECT_THAT(written_keys(),
              ::testing::ElementsAre(
                  "set /tasks/reset_wifi/command_id=id-1", "set /tasks/reset_wifi/state=0",
                  R"(set /tasks/reset_wifi/params={"ssid": "home", "password": "s3cret"})"));
  EXPECT_EQ(record_of("reset_wifi").size(), 3u);
  task.state = Task::kFinish;  // let it clean up
}

TEST_F(TaskTest, Serialize_WritesNoParamsKeyWithoutAnObjectOrArray) {
  zch::JsonPtr values[] = {nullptr, zch::JsonPtr(json_string("text")),
                           zch::JsonPtr(json_integer(5)), zch::JsonPtr(json_null())};
  for (const auto& value : values) {
    zel::setMgmt::testing::reset();
    {
      Task task("enable_wifi", "id-2", value.get());
      ASSERT_TRUE(task.serialize());
      const Record record = record_of("enable_wifi");
      EXPECT_EQ(record.count("/tasks/enable_wifi/params"), 0u);
      EXPECT_EQ(record.size(), 2u);
    }
    // Such a record can never be read back.
    EXPECT_EQ(Task::deserialize("enable_wifi"), nullptr);
  }
}

// A scalar status has no JSON text: nothing to write is no failed write.
TEST_F(TaskTest, Serialize_SucceedsWithoutADetailedStatusKeyForAScalarStatus) {
  auto params = parse(R"({"a": 1})");
  for (json_t* scalar : {json_string("ok"), json_integer(5), json_null(), json_true()}) {
    zel::setMgmt::testing::reset();
    Task task("reset_wifi", "id-6", params.get());
    task.detailed_status.reset(scalar);
    EXPECT_TRUE(task.serialize());
    EXPECT_TRUE(task.saved);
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
  zel::setMgmt::testing::reset();

  task.state = Task::kRun;
  task.detailed_status = parse(R"({"status": "ok"})");
  ASSERT_TRUE(task.setter_update());
  EXPECT_THAT(written_keys(),
              ::testing::ElementsAre("set /tasks/reset_wifi/state=2",
                                     R"(set /tasks/reset_wifi/detailed_status={"status": "ok"})"));
  task.state = Task::kFinish;
}

TEST_F(TaskTest, SetterUpdate_WritesTheWholeRecordWhenNeverSaved) {
  auto params = parse(R"({"a": 1})");
  Task task("reset_wifi", "id-4", params.get());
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
    const char* members[] = {"command_id", "state", "params", "detailed_status"};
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

struct RecordCase {
  const char* name;
  Record keys;
  bool restored;
  int state;
  bool saved;
};

TEST_F(TaskTest, Deserialize_NeedsStateIdAndParamsAndResumesOnlyWithDetailedStatus) {
  const std::string k = "/tasks/t/";
  const RecordCase cases[] = {
      {"complete record",
       {{k + "state", "4"},
        {k + "command_id", "c"},
        {k + "params", "{}"},
        {k + "detailed_status", R"({"status": "ok"})"}},
       true,
       4,
       true},
      {"no detailed status",
       {{k + "state", "4"}, {k + "command_id", "c"}, {k + "params", "{}"}},
       true,
       0,
       false},
      {"unparsable detailed status",
       {{k + "state", "5"},
        {k + "command_id", "c"},
        {k + "params", "{}"},
        {k + "detailed_status", "{"}},
       true,
       0,
       false},
      {"unknown state kept",
       {{k + "state", "7"},
        {k + "command_id", "c"},
        {k + "params", "[]"},
        {k + "detailed_status", "{}"}},
       true,
       7,
       true},
      {"no state", {{k + "command_id", "c"}, {k + "params", "{}"}}, false, 0, false},
      {"state not a number",
       {{k + "state", "x"}, {k + "command_id", "c"}, {k + "params", "{}"}},
       false,
       0,
       false},
      {"no command id", {{k + "state", "1"}, {k + "params", "{}"}}, false, 0, false},
      {"no params", {{k + "state", "1"}, {k + "command_id", "c"}}, false, 0, false},
      {"unparsable params",
       {{k + "state", "1"}, {k + "command_id", "c"}, {k + "params", "{"}},
       false,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::setMgmt::testing::reset();
    for (const auto& kv : c.keys) {
      ASSERT_EQ(zel::setMgmt::setKey(kv.first, kv.second), 0);
    }
    auto task = Task::deserialize("t");
    ASSERT_EQ(task != nullptr, c.restored);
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
    zel::setMgmt::testing::reset();

    task->state = Task::kReportIdle;
    task->detailed_status = parse(R"({"status": "ok"})");
    ASSERT_TRUE(task->setter_update());
    const std::string status = "set " + k + R"(detailed_status={"status": "ok"})";
    if (c.resumes) {
      EXPECT_THAT(written_keys(), ::testing::ElementsAre("set " + k + "state=5", status));
    } else {
      EXPECT_THAT(written_keys(),
                  ::testing::ElementsAre("set " + k + "command_id=c", "set " + k + "state=5",
                                         "set " + k + "params={}", status));
    }
  }
}

TEST(MaskParams, MaskParamsText_HidesEveryValueButKeepsNames) {
  EXPECT_EQ(mask_params_text(""), "");
  EXPECT_EQ(mask_params_text(R"({"password": "x", "retries": 3, "on": true})"),
            R"({"password": "***", "retries": "***", "on": "***"})");
  EXPECT_EQ(mask_params_text(R"({"nested": {"key": "v"}})"), R"({"nested": {"key": "***"}})");
  EXPECT_EQ(mask_params_text("not json: secret"), "***");
}

struct OwnershipCase {
  const char* name;
  bool wrote_record;
  int state;
  bool record_removed;
};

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
    zel::setMgmt::setKey("/tasks/reset_wifix/state", "0");  // a sibling sharing a prefix
    Task running("reset_wifi", "id-run", params.get());
    ASSERT_TRUE(running.serialize());
    running.state = Task::kConfig;  // still going when the other one goes
    {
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
