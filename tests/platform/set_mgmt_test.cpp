// Guards the settings store stand-in: subtree deletion and listing by byte
// range (no LIKE wildcards, no prefix siblings), strict integer reads, the
// failure hooks, and the file store's mode, WAL, durability settings and its
// handling of damaged files.
#include "zel/set_mgmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zelutils/standin.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zel::setMgmt::deleteKey;
using zel::setMgmt::enumSubkeys;
using zel::setMgmt::getKey;
using zel::setMgmt::getKeyValue;
using zel::setMgmt::setKey;
namespace testing_hooks = zel::setMgmt::testing;
using Op = testing_hooks::Op;

// The store outlives a single test, so it is reset on both sides of each one. Rows and recorded
// writes therefore do not leak into tests that compare the whole content.
class SetMgmtTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_hooks::reset(); }
  void TearDown() override { testing_hooks::reset(); }

  // A failed ASSERT here leaves only this helper, not the calling test. The values are derived
  // from the keys and play no part in the checks, which look at keys.
  static void set_all(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      ASSERT_EQ(setKey(key, "v:" + key), 0) << key;
    }
  }
  // dump yields its rows as a map ordered by key, so callers may compare the result with an
  // ordered list.
  static std::vector<std::string> keys(const std::string& prefix = "/") {
    std::vector<std::string> found;
    for (const auto& row : testing_hooks::dump(prefix)) {
      found.push_back(row.first);
    }
    return found;
  }
};

TEST_F(SetMgmtTest, SetKey_ReplacesValueWhenKeyExists) {
  std::string value;
  EXPECT_EQ(getKey("/a", value), -1);
  ASSERT_EQ(setKey("/a", "1"), 0);
  ASSERT_EQ(setKey("/a", "2"), 0);
  ASSERT_EQ(getKey("/a", value), 0);
  EXPECT_EQ(value, "2");
  // An empty value is a real value: the read succeeds with empty text, whereas the missing key
  // above gave -1.
  ASSERT_EQ(setKey("/empty", ""), 0);
  ASSERT_EQ(getKey("/empty", value), 0);
  EXPECT_EQ(value, "");
}

TEST_F(SetMgmtTest, Keys_HoldQuotesWildcardsAndSqlAsPlainText) {
  // The last value carries an explicit length of 10, because a plain C string would end at its NUL
  // after three characters. The store has to keep all 10 bytes.
  const std::map<std::string, std::string> rows = {
      {"/t/it's", "he said \"hi\"; DROP TABLE settings;--"},
      {"/t/a%", "percent"},
      {"/t/a_b", "underscore"},
      {"/t/x\nnl", std::string("nul\0inside", 10)},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(setKey(row.first, row.second), 0);
  }
  for (const auto& row : rows) {
    std::string value;
    ASSERT_EQ(getKey(row.first, value), 0) << row.first;
    EXPECT_EQ(value, row.second);
  }
  EXPECT_EQ(testing_hooks::dump("/t"), rows);
}

TEST_F(SetMgmtTest, DeleteKey_RemovesSubtreeButKeepsPrefixSiblings) {
  // The subtree is the key itself plus the keys that begin with "/tasks/a/". The siblings sit
  // close around that range: '!' and '.' sort before '/', and '0' is the very next byte after it.
  // A bound that is off by one, or a bare prefix match, would delete one of them.
  set_all({"/tasks/a", "/tasks/a/x", "/tasks/a/x/y", "/tasks/ab", "/tasks/ab/x", "/tasks/a0",
           "/tasks/a!", "/tasks/a.b", "/tasksa"});
  ASSERT_EQ(deleteKey("/tasks/a"), 0);
  EXPECT_THAT(keys(), ElementsAre("/tasks/a!", "/tasks/a.b", "/tasks/a0", "/tasks/ab",
                                  "/tasks/ab/x", "/tasksa"));
}

TEST_F(SetMgmtTest, DeleteKey_TreatsPercentAndUnderscoreLiterally) {
  // As LIKE patterns, "/t/a%" would also match "/t/aXY" and "/t/a_" would also match "/t/ab".
  // These rows survive only if both characters are taken as plain text.
  set_all({"/t/a%", "/t/a%/x", "/t/aXY", "/t/a_", "/t/a_/x", "/t/ab", "/t/ab/x"});
  ASSERT_EQ(deleteKey("/t/a%"), 0);
  ASSERT_EQ(deleteKey("/t/a_"), 0);
  EXPECT_THAT(keys(), ElementsAre("/t/aXY", "/t/ab", "/t/ab/x"));
}

TEST_F(SetMgmtTest, DeleteKey_RemovesChildrenWhenParentHasNoValue) {
  set_all({"/tasks/r/state", "/tasks/r/params", "/tasks/s/state"});
  ASSERT_EQ(deleteKey("/tasks/r/"), 0);  // a trailing '/' names the same subtree
  EXPECT_THAT(keys(), ElementsAre("/tasks/s/state"));
  // Deleting what does not exist counts as success, so a caller can repeat a delete without
  // treating the second one as an error.
  EXPECT_EQ(deleteKey("/missing"), 0);
}

TEST_F(SetMgmtTest, EnumSubkeys_ListsDirectChildrenInByteOrder) {
  // Several keys share the child "a", and "/tasks/c/d/e" lies two levels deeper than its child
  // "c". Each child must still be listed once, by its first level alone.
  set_all({"/tasks", "/tasks/b/state", "/tasks/a/state", "/tasks/a/params", "/tasks/a!/x",
           "/tasks/a0", "/tasks/c/d/e", "/tasksx/zz", "/other/q", "/tasks/%_/x"});
  // The old entry shows that the listing replaces the vector's content and does not append to it.
  std::vector<std::string> names = {"stale"};
  ASSERT_EQ(enumSubkeys("/tasks", names), 0);
  // This is the order of the names, not of the full keys. The key "/tasks/a!/x" sorts before
  // "/tasks/a/params" because '!' is less than '/', yet the name "a" comes before "a!". Taking
  // names in the order the rows arrive would get this wrong.
  EXPECT_THAT(names, ElementsAre("%_", "a", "a!", "a0", "b", "c"));
  ASSERT_EQ(enumSubkeys("/tasks/a", names), 0);
  EXPECT_THAT(names, ElementsAre("params", "state"));
  // "tasks" has a value of its own as well as children, and still appears once.
  ASSERT_EQ(enumSubkeys("/", names), 0);
  EXPECT_THAT(names, ElementsAre("other", "tasks", "tasksx"));
}

TEST_F(SetMgmtTest, EnumSubkeys_ReturnsZeroAndClearsNamesWhenNoneExist) {
  // The key has a value but no children. That is an empty result with return value 0; -1 is kept
  // for a listing that failed.
  set_all({"/tasks/a"});
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(enumSubkeys("/tasks/a", names), 0);
  EXPECT_THAT(names, IsEmpty());
  names = {"stale"};
  EXPECT_EQ(enumSubkeys("/nothing", names), 0);
  EXPECT_THAT(names, IsEmpty());
}

TEST_F(SetMgmtTest, GetKeyValue_ParsesWholeDecimalTextOrGivesFallback) {
  struct Case {
    const char* text;
    int expected;
  };
  // No case parses to -99, so this result can only mean that the text was refused.
  const int fb = -99;
  // The text must be decimal digits with at most a leading '-', and nothing before or after. The
  // limits are tested from both sides: 2147483647 is accepted, and 2147483648 gives the fallback
  // instead of wrapping. The 20-digit number is too large even for 64 bits, so parsing into a
  // wider integer does not remove the need for an overflow check.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", fb},
      {"-2147483649", fb},
      {"99999999999999999999", fb},
      {"", fb},
      {" 42", fb},
      {"42 ", fb},
      {"4x", fb},
      {"+5", fb},
      {"0x10", fb},
      {"1.5", fb},
      {"-", fb},
      {"4\n", fb},
      {"abc", fb},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(setKey("/n", c.text), 0);
    EXPECT_EQ(getKeyValue("/n", fb), c.expected) << "text '" << c.text << "'";
  }
  EXPECT_EQ(getKeyValue("/missing", fb), fb);
}

TEST_F(SetMgmtTest, Dump_IncludesPrefixItselfAndExcludesSiblings) {
  set_all({"/tasks/a", "/tasks/a/x", "/tasks/ab", "/z"});
  EXPECT_THAT(keys("/tasks/a"), ElementsAre("/tasks/a", "/tasks/a/x"));
  EXPECT_THAT(keys("/"), ElementsAre("/tasks/a", "/tasks/a/x", "/tasks/ab", "/z"));
}

TEST_F(SetMgmtTest, Writes_RecordsOnlySuccessfulSetsAndDeletesInOrder) {
  ASSERT_EQ(setKey("/a", "1"), 0);
  // Without a count the hook fails a single call. That failed write must leave no record, so the
  // list goes straight from the set of "/a" to its deletion.
  testing_hooks::fail_next(Op::kSet);
  EXPECT_EQ(setKey("/b", "2"), -1);
  ASSERT_EQ(deleteKey("/a"), 0);
  std::string value;
  // Run only to show that a read adds no record; its result does not matter.
  getKey("/a", value);
  const auto writes = testing_hooks::writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].op, Op::kSet);
  EXPECT_EQ(writes[0].key, "/a");
  EXPECT_EQ(writes[0].value, "1");
  EXPECT_EQ(writes[1].op, Op::kDelete);
  EXPECT_EQ(writes[1].key, "/a");
}

// Each operation, run once; true when it reported failure.
bool fails(Op op, const std::string& key) {
  std::string value;
  std::vector<std::string> names;
  switch (op) {
    case Op::kSet:
      return setKey(key, "3") == -1;
    case Op::kGet:
      return getKey(key, value) == -1;
    case Op::kGetValue:
      // This read has no error code and reports failure through the fallback. The test stores 3
      // under the key, so -5 cannot be a real value.
      return getKeyValue(key, -5) == -5;
    case Op::kDelete:
      return deleteKey(key) == -1;
    case Op::kEnum:
      return enumSubkeys(key, names) == -1;
  }
  return false;
}

TEST_F(SetMgmtTest, FailNext_FailsExactlyCountCallsOfThatOp) {
  // Delete last among the others: it removes the key the rest read.
  const Op all[] = {Op::kSet, Op::kGet, Op::kGetValue, Op::kEnum, Op::kDelete};
  for (Op op : all) {
    SCOPED_TRACE(static_cast<int>(op));
    testing_hooks::reset();
    ASSERT_EQ(setKey("/k", "3"), 0);
    testing_hooks::fail_next(op, 2);
    // The other operations run first, while the failures are still pending. They must neither fail
    // nor use up the two failures meant for op.
    for (Op other : all) {
      if (other != op) {
        EXPECT_FALSE(fails(other, "/k")) << static_cast<int>(other);
      }
    }
    // Unless op is the delete itself, the loop above has deleted the key, so it is stored again
    // for the reads below. For kSet this is skipped, because the extra write would use up one of
    // the two planned failures.
    if (op != Op::kSet) {
      ASSERT_EQ(setKey("/k", "3"), 0);
    }
    EXPECT_TRUE(fails(op, "/k"));
    EXPECT_TRUE(fails(op, "/k"));
    if (op == Op::kDelete) {
      ASSERT_EQ(setKey("/k", "3"), 0);
    }
    // The third call must succeed, which shows that the count was exactly 2 and not merely at
    // least 2.
    EXPECT_FALSE(fails(op, "/k"));
  }
}

TEST_F(SetMgmtTest, FailKeys_FailsKeysWithPrefixUntilCleared) {
  ASSERT_EQ(setKey("/tasks/x/state", "1"), 0);
  ASSERT_EQ(setKey("/tasks/y/state", "1"), 0);
  // Unlike fail_next this has no count: it stays in force until cleared, which is why the same
  // read is tried twice below. Each operation needs its own call.
  testing_hooks::fail_keys(Op::kGetValue, "/tasks/x");
  testing_hooks::fail_keys(Op::kSet, "/tasks/x");
  EXPECT_EQ(getKeyValue("/tasks/x/state", -1), -1);
  EXPECT_EQ(getKeyValue("/tasks/x/state", -1), -1);
  EXPECT_EQ(getKeyValue("/tasks/y/state", -1), 1);
  EXPECT_EQ(setKey("/tasks/x/params", "{}"), -1);
  EXPECT_EQ(setKey("/tasks/y/params", "{}"), 0);
  testing_hooks::clear_failures();
  // The stored 1 is readable again, so the failures hid the value without changing it.
  EXPECT_EQ(getKeyValue("/tasks/x/state", -1), 1);
  EXPECT_EQ(setKey("/tasks/x/params", "{}"), 0);
}

// The crash explorer fails write i of a course with this: exactly that
// write, set or delete, fails and leaves the store as it was; reads do not
// count, and every other write holds.
TEST_F(SetMgmtTest, FailWriteAt_FailsExactlyTheChosenWriteOfAnyKind) {
  for (int index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    testing_hooks::reset();
    ASSERT_EQ(setKey("/d", "x"), 0);
    testing_hooks::clear_writes();
    testing_hooks::fail_write_at(index);
    EXPECT_TRUE(testing_hooks::fail_write_pending());
    std::vector<int> results;
    std::string value;
    results.push_back(setKey("/a", "1"));
    EXPECT_EQ(getKey("/a", value), index == 0 ? -1 : 0);  // a read is no write
    results.push_back(setKey("/a", "2"));
    EXPECT_EQ(getKeyValue("/a", -5), index == 1 ? 1 : 2);
    results.push_back(deleteKey("/d"));
    results.push_back(setKey("/b", "3"));
    results.push_back(setKey("/c", "4"));
    EXPECT_FALSE(testing_hooks::fail_write_pending());
    for (int i = 0; i < static_cast<int>(results.size()); ++i) {
      EXPECT_EQ(results[static_cast<std::size_t>(i)], i == index ? -1 : 0) << "write " << i;
    }
    EXPECT_EQ(testing_hooks::writes().size(), 4u) << "the failed write was recorded";
    EXPECT_EQ(testing_hooks::dump("/d").empty(), index != 2) << "the failed delete removed it";
    EXPECT_EQ(testing_hooks::dump("/b").empty(), index == 3);
  }
}

TEST_F(SetMgmtTest, FailWriteAt_IsDisarmedByANegativeIndexClearFailuresAndReset) {
  const std::function<void()> disarm[] = {
      [] { testing_hooks::fail_write_at(-1); },
      [] { testing_hooks::clear_failures(); },
      [] { testing_hooks::reset(); },
  };
  for (const auto& d : disarm) {
    testing_hooks::fail_write_at(1);
    d();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(setKey("/k", std::to_string(i)), 0) << i;
    }
  }
  // Re-arming counts from the call that arms it.
  testing_hooks::fail_write_at(5);
  ASSERT_EQ(setKey("/k", "a"), 0);
  testing_hooks::fail_write_at(0);
  EXPECT_EQ(setKey("/k", "b"), -1);
  EXPECT_EQ(setKey("/k", "c"), 0);
}

TEST_F(SetMgmtTest, Store_KeepsEveryWriteWhenThreadsWriteTogether) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kKeys; ++i) {
        // Each thread writes under its own first level, so no key is written twice and a lost
        // write lowers the final count below 400.
        const std::string key = "/t" + std::to_string(t) + "/" + std::to_string(i);
        setKey(key, std::to_string(i));
        getKeyValue(key, -1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(testing_hooks::dump().size(), static_cast<std::size_t>(kThreads * kKeys));
}

// The file store: each test gets its own directory and ends on the memory store.
class SetMgmtFileTest : public SetMgmtTest {
 protected:
  void SetUp() override {
    SetMgmtTest::SetUp();
    // TempDir leaves its path empty when it could not create the directory. Going on would put the
    // store at "/settings.db", so the test stops here.
    ASSERT_FALSE(dir_.path().empty());
    file_ = dir_.file("settings.db");
    zel::log::testing::set_sink([this](int, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, text);
    });
  }
  void TearDown() override {
    // Closing comes first, so that the reset in the base class works on the memory store and the
    // file is no longer open when dir_ deletes it. The sink refers to this fixture and has to go
    // before its members do.
    zel::setMgmt::standin::close();
    zel::log::testing::set_sink(nullptr);
    SetMgmtTest::TearDown();
  }

  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> aside_files() const {
    std::vector<std::string> found;
    for (const std::string& name : dir_.names()) {
      // The companions share the prefix of the main file that was moved aside. Leaving them out
      // makes one damaged store count as one entry. The size check keeps the subtraction from
      // wrapping on short names.
      const bool companion = name.size() > 4 && (name.compare(name.size() - 4, 4, "-wal") == 0 ||
                                                 name.compare(name.size() - 4, 4, "-shm") == 0);
      if (name.rfind("settings.db.corrupt-", 0) == 0 && !companion) {
        found.push_back(name);
      }
    }
    return found;
  }
  // A closed store file of several pages (the WAL folded back in on close).
  void make_store_with_data() {
    ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
    for (int i = 0; i < 400; ++i) {
      // 400 values of 200 bytes make 80,000 bytes, so the data spans many database pages.
      ASSERT_EQ(setKey("/k/" + std::to_string(i), std::string(200, 'v')), 0);
    }
    zel::setMgmt::standin::close();
  }
  // Expects file_ to be damaged and nothing to have been moved aside yet. Opening must still
  // return 0, because damage is handled by starting over and not by refusing service. The new
  // store stays open for the caller, and TearDown closes it.
  void expect_damage_handled(const std::string& damaged_bytes) {
    ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
    const auto aside = aside_files();
    ASSERT_EQ(aside.size(), 1u);
    // Kept byte for byte, never overwritten.
    EXPECT_EQ(zel_test::read_all(dir_.file(aside[0])), damaged_bytes);
    // A fresh, empty, working store in its place.
    EXPECT_TRUE(testing_hooks::dump().empty());
    ASSERT_EQ(setKey("/after", "1"), 0);
    EXPECT_EQ(getKeyValue("/after", -1), 1);
    EXPECT_EQ(zel_test::mode_of(file_), 0600u);
    bool logged = false;
    for (const auto& line : lines()) {
      // One line at level 0 has to hold both the word and the new file name, so that whoever reads
      // the log can find the old data.
      logged = logged || (line.first == 0 && line.second.find("damaged") != std::string::npos &&
                          line.second.find(aside[0]) != std::string::npos);
    }
    EXPECT_TRUE(logged);
  }

  zel_test::TempDir dir_;
  std::string file_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

TEST_F(SetMgmtFileTest, Open_CreatesOwnerOnlyFileInWalWithFullSync) {
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  // The write makes sure that the "-wal" file exists before its mode is checked.
  ASSERT_EQ(setKey("/a", "1"), 0);
  EXPECT_EQ(zel_test::mode_of(file_), 0600u);
  EXPECT_EQ(zel_test::mode_of(file_ + "-wal"), 0600u);
  EXPECT_EQ(testing_hooks::pragma("journal_mode"), "wal");
  EXPECT_EQ(testing_hooks::pragma("synchronous"), "2");  // FULL
  EXPECT_EQ(testing_hooks::pragma("journal_mode; DROP TABLE settings"), "");
  EXPECT_TRUE(aside_files().empty());
}

// A host whose processes are killed but whose machine keeps power may turn
// the sync off; a write still reaches the file, and the next open is FULL again.
TEST_F(SetMgmtFileTest, Open_WithoutSyncKeepsWalAndTheWrite) {
  zel::setMgmt::testing::set_synchronous(false);
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  zel::setMgmt::testing::set_synchronous(true);
  EXPECT_EQ(testing_hooks::pragma("journal_mode"), "wal");
  EXPECT_EQ(testing_hooks::pragma("synchronous"), "0");  // OFF
  ASSERT_EQ(setKey("/a", "1"), 0);
  zel::setMgmt::standin::close();
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  EXPECT_EQ(testing_hooks::pragma("synchronous"), "2");
  std::string value;
  ASSERT_EQ(zel::setMgmt::getKey("/a", value), 0);
  EXPECT_EQ(value, "1");
}

TEST_F(SetMgmtFileTest, Open_NarrowsModeOfExistingFile) {
  zel_test::write_all(file_, "");
  // write_all creates the file with mode 0600, so it has to be widened explicitly, or the check
  // below would pass without open doing anything.
  ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  EXPECT_EQ(zel_test::mode_of(file_), 0600u);
  EXPECT_TRUE(aside_files().empty());  // an empty file is an empty database
}

TEST_F(SetMgmtFileTest, Open_KeepsDataWhenReopened) {
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  ASSERT_EQ(setKey("/tasks/a/state", "4"), 0);
  zel::setMgmt::standin::close();
  // Closed: the next use gets the memory store, not the file.
  EXPECT_EQ(getKeyValue("/tasks/a/state", -1), -1);
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  // The fallback would be -1, so 4 can only come from the file written before the close.
  EXPECT_EQ(getKeyValue("/tasks/a/state", -1), 4);
  EXPECT_TRUE(aside_files().empty());
}

TEST_F(SetMgmtFileTest, Open_ReadsWritesOfAnotherConnection) {
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  ASSERT_EQ(setKey("/a", "1"), 0);
  // A second connection sees the committed row without a checkpoint.
  sqlite3* other = nullptr;
  // The first connection stays open on purpose: closing it could fold the WAL into the main file,
  // and the test would no longer show that committed rows are visible before that.
  ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT value FROM settings WHERE key = '/a'", -1, &statement,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "1");
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(statement);
  sqlite3_close(other);
}

TEST_F(SetMgmtFileTest, Open_MovesTruncatedFileAsideAndStartsEmpty) {
  make_store_with_data();
  const std::string whole = zel_test::read_all(file_);
  // Makes sure that the file is large enough for the cut to remove whole pages of data.
  ASSERT_GT(whole.size(), 16384u);
  // The first half keeps the database header valid, so the damage is not visible from the first
  // bytes. The additional 100 bytes make the file end in the middle of a page.
  const std::string truncated = whole.substr(0, whole.size() / 2 + 100);
  zel_test::write_all(file_, truncated);
  expect_damage_handled(truncated);
}

TEST_F(SetMgmtFileTest, Open_MovesGarbageFileAsideAndStartsEmpty) {
  std::string garbage;
  for (int i = 0; i < 300; ++i) {
    garbage += "this is no database, line " + std::to_string(i) + "\n";
  }
  zel_test::write_all(file_, garbage);
  // A leftover WAL must not stay beside the fresh store, where it would carry the name of that
  // store's own WAL.
  zel_test::write_all(file_ + "-wal", "stale wal");
  expect_damage_handled(garbage);
  const auto aside = aside_files();
  ASSERT_EQ(aside.size(), 1u);
  // The companion went with it, under the same name.
  EXPECT_EQ(zel_test::read_all(dir_.file(aside[0] + "-wal")), "stale wal");
}

TEST_F(SetMgmtFileTest, Open_NeverOverwritesEarlierAsideFile) {
  zel_test::write_all(file_, std::string(4096, 'x'));
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  zel::setMgmt::standin::close();
  // The first open left a working store under this name. Overwriting it damages the store again,
  // with different bytes, so that the two moved files can be told apart.
  zel_test::write_all(file_, std::string(4096, 'y'));
  ASSERT_EQ(zel::setMgmt::standin::open(file_), 0);
  std::vector<std::string> contents;
  for (const std::string& name : aside_files()) {
    contents.push_back(zel_test::read_all(dir_.file(name)));
  }
  // Both moves happen in quick succession, so a name that can repeat within a short time would
  // leave one file here instead of two.
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_NE(contents[0], contents[1]);
}

TEST_F(SetMgmtFileTest, Open_FailsWithoutTouchingAnythingWhenDirectoryIsMissing) {
  // A path that cannot be opened is a failure and not damage, so the result is -1, with a line at
  // level 0.
  EXPECT_EQ(zel::setMgmt::standin::open(dir_.file("no/such/dir.db")), -1);
  bool logged = false;
  for (const auto& line : lines()) {
    logged = logged || line.first == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace

// Writes go to the store whether or not they are recorded; off stays off
// across reset, and on again records from then on.
TEST_F(SetMgmtTest, KeepWrites_OffStoresWithoutRecordingUntilTurnedOnAgain) {
  testing_hooks::keep_writes(false);
  ASSERT_EQ(setKey("/a", "1"), 0);
  ASSERT_EQ(zel::setMgmt::deleteKey("/a"), 0);
  ASSERT_EQ(setKey("/b", "2"), 0);
  testing_hooks::reset();
  ASSERT_EQ(setKey("/c", "3"), 0);
  EXPECT_TRUE(testing_hooks::writes().empty());
  EXPECT_EQ(keys(), std::vector<std::string>({"/c"}));
  // The setting outlives reset, so it has to be turned on again here for later tests that read the
  // record.
  testing_hooks::keep_writes(true);
  ASSERT_EQ(setKey("/d", "4"), 0);
  // Only "/d" is listed: writes made while recording was off are not added afterwards.
  ASSERT_EQ(testing_hooks::writes().size(), 1u);
  EXPECT_EQ(testing_hooks::writes()[0].key, "/d");
}

// A lost write says it succeeded: the old value stays, the record leaves it
// out, and exactly count writes are lost.
TEST_F(SetMgmtTest, LoseNextWrites_ReportsSuccessButKeepsTheOldValueForCountWrites) {
  ASSERT_EQ(setKey("/k", "old"), 0);
  testing_hooks::clear_writes();
  testing_hooks::lose_next_writes(2);
  EXPECT_EQ(setKey("/k", "lost1"), 0);
  EXPECT_EQ(setKey("/j", "lost2"), 0);
  std::string value;
  ASSERT_EQ(getKey("/k", value), 0);
  EXPECT_EQ(value, "old");
  EXPECT_EQ(getKey("/j", value), -1);
  EXPECT_THAT(testing_hooks::writes(), IsEmpty());
  EXPECT_EQ(setKey("/k", "kept"), 0);
  ASSERT_EQ(getKey("/k", value), 0);
  EXPECT_EQ(value, "kept");
  testing_hooks::lose_next_writes(1);
  testing_hooks::clear_failures();
  EXPECT_EQ(setKey("/k", "after clear"), 0);
  ASSERT_EQ(getKey("/k", value), 0);
  EXPECT_EQ(value, "after clear");
}
