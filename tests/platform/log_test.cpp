// Guards the log stand-in: the threshold, the test sink, the filling of the
// 38-character header template, and whole lines on stderr when threads log
// together.
#include "zel/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zelutils/standin.h"

namespace {

namespace zlog = zel::log;

// The fields are fixed in width: 23 characters of time, a space, 7 for the pid, a space, 5 for the
// level and a last space make 38.
constexpr char kTemplate[] = "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl ";

struct Line {
  int module;
  int level;
  std::string text;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zlog::set_threshold(3);
    // The sink captures this fixture, so TearDown has to remove it before lines_ and mutex_ are
    // destroyed.
    zlog::testing::set_sink([this](int module, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Line{module, level, text});
    });
  }
  void TearDown() override {
    zlog::testing::set_sink(nullptr);
    zlog::set_threshold(3);
  }
  // Hands out a copy made under the lock, so a test can inspect it while the sink is still
  // installed.
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST_F(LogTest, CanLog_PassesLevelsUpToThreshold) {
  EXPECT_EQ(zlog::threshold(), 3);
  // With -1 even level 0 is refused, so a threshold can silence everything tested here.
  for (int threshold : {-1, 0, 1, 3}) {
    zlog::set_threshold(threshold);
    for (int level = 0; level <= 3; ++level) {
      EXPECT_EQ(zlog::can_log(0, level), level <= threshold)
          << "threshold " << threshold << " level " << level;
    }
  }
}

TEST_F(LogTest, Print_DropsLinesAboveThresholdAndHandsOthersToSink) {
  zlog::set_threshold(1);
  zlog::print(0, 2, "dropped\n");
  zlog::print(7, 1, "kept\n");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].module, 7);
  EXPECT_EQ(got[0].level, 1);
  EXPECT_EQ(got[0].text, "kept\n");
}

TEST_F(LogTest, Print_FillsHeaderWithTimePidAndLevel) {
  zlog::print(0, 2, std::string(kTemplate) + "[tasks_thread.cpp:12][loop()]: hello\n");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const std::regex shape(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) +(\d+) +2 )"
                         R"(\[tasks_thread\.cpp:12\]\[loop\(\)\]: hello\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(got[0].text, match, shape)) << got[0].text;
  // Groups 1 to 7 are the date and time parts down to the milliseconds, which leaves group 8 for
  // the pid.
  EXPECT_EQ(match[8].str(), std::to_string(::getpid()));
  if (::getpid() < 10000000) {  // a typical pid keeps the header 38 wide
    EXPECT_EQ(got[0].text.find('['), 38u);
  }
}

TEST_F(LogTest, FillHeader_LeavesOtherTextsAsTheyAre) {
  // The third text is one character short of the template and the fourth differs only in its first
  // letter. Both must come back unchanged, so a near match is not enough to trigger filling.
  const std::string cases[] = {
      "",
      "plain line\n",
      std::string(kTemplate).substr(0, 37),
      "Yyyy-mm-dd HH:MM:SS.__m ____pid __lvl [x]\n",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(zlog::testing::fill_header(3, text), text);
  }
  // The level is right-aligned in 5 places: of the five spaces, one separates it from the pid and
  // four pad the single digit.
  EXPECT_THAT(zlog::testing::fill_header(0, std::string(kTemplate) + "x"),
              ::testing::EndsWith("     0 x"));
}

TEST_F(LogTest, Print_SurvivesThrowingSink) {
  // An exception that left print would fail the test, so merely reaching SUCCEED is the check.
  zlog::testing::set_sink([](int, int, const std::string&) { throw std::runtime_error("boom"); });
  zlog::print(0, 0, "x\n");
  SUCCEED();
}

// Several threads log long lines to stderr (a file here); each line must
// arrive whole.
TEST(LogStderrTest, Print_WritesWholeLinesWhenThreadsLogTogether) {
  zel_test::TempDir dir;
  const std::string file = dir.file("stderr.txt");
  // O_APPEND places each write at the current end of the file, so the threads' writes cannot land
  // on top of one another.
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(out, 0);
  // Keeps the real stderr reachable, so it can be put back once the threads have finished.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(out, STDERR_FILENO), 0);
  zlog::testing::set_sink(nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter. Bytes of two threads mixed in one line then match none
      // of the alternatives in the pattern below, which demand 300 of the same letter.
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        zlog::print(0, 3, std::string(kTemplate) + "[f.cpp:1][g()]: " + body + "\n");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(out);

  std::istringstream in(zel_test::read_all(file));
  std::string line;
  int count = 0;
  const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +3 \[f\.cpp:1\]\[g\(\)\]: )"
                         R"((a{300}|b{300}|c{300}|d{300})$)");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  // 4 threads with 200 lines each must give 800; the pattern alone would not notice a line that is
  // missing altogether.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
