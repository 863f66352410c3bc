// Guards the timer stand-in: the scale shortens armed delays (and never
// arms zero, which would disarm), expiries make the descriptor readable
// until timer_tick, every arming is recorded, and timer_init can be failed.
#include "zel/time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "zelutils/standin.h"

namespace {

namespace ztime = zel::time;

// Only a cap on waiting: poll returns as soon as the timer expires, so a passing test never sits
// out these 10 s, and a slow host still has room.
constexpr int kDeadlineMs = 10000;

// A timeout of 0 looks at the descriptor once without waiting. A poll that times out (0) or fails
// (-1) counts as not readable, so false alone doesn't tell the two apart.
bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

// timerfd_gettime gives the time left, not the expiry's clock time, even for a timer armed with an
// absolute time. A disarmed timer, or a one-shot that has expired, reads 0.0.
double remaining_seconds(int fd) {
  itimerspec setting{};
  timerfd_gettime(fd, &setting);
  return static_cast<double>(setting.it_value.tv_sec) +
         static_cast<double>(setting.it_value.tv_nsec) / 1e9;
}

// Scale, failure counts and armed records live in zel::time, not in the fixture, so they would
// carry over from one test to the next. The fixture resets the scale and the records on both sides
// of each test. The start hook, zero_disarms and keep_armed are not reset here: a test that
// changes one puts it back itself.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ztime::set_scale(1.0);
    ztime::testing::clear_armed();
    ztime::testing::fail_next_init(0);
  }
  void TearDown() override {
    for (int fd : fds_) {
      ::close(fd);
    }
    ztime::set_scale(1.0);
    ztime::testing::clear_armed();
  }
  // A failed init is returned to the caller but not kept, so TearDown closes only real
  // descriptors. Tests that need a timer check the result with ASSERT_GE first.
  int make(ztime::TimerType type = ztime::TimerType::kMonotonic) {
    const int fd = ztime::timer_init(type);
    if (fd >= 0) {
      fds_.push_back(fd);
    }
    return fd;
  }
  std::vector<int> fds_;
};

TEST_F(TimerTest, TimerInit_GivesUnarmedNonBlockingCloexecDescriptor) {
  for (auto type : {ztime::TimerType::kMonotonic, ztime::TimerType::kRealtime}) {
    const int fd = make(type);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(ztime::timer_tick(fd), 0);  // nothing pending is no error
  }
}

TEST_F(TimerTest, TimerStart_ArmsScaledDelayAndBecomesReadableUntilTick) {
  ztime::set_scale(0.001);
  const int fd = make();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ztime::timer_start(fd, 2, 0, false), 0);
  // 2 s at scale 0.001 is 2 ms, and the 1e-9 allows one nanosecond of rounding. There is no lower
  // bound, because the timer may already have expired by now and then reads 0.
  EXPECT_LE(remaining_seconds(fd), 0.002 + 1e-9);
  ASSERT_TRUE(readable(fd, kDeadlineMs));
  EXPECT_EQ(ztime::timer_tick(fd), 0);
  EXPECT_FALSE(readable(fd, 0));
}

// A run that reads no record turns it off; the timer still runs.
TEST_F(TimerTest, KeepArmed_OffRecordsNothingAndTheTimerStillRuns) {
  ztime::set_scale(0.001);
  ztime::testing::clear_armed();
  ztime::testing::keep_armed(false);
  const int fd = make();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ztime::timer_start(fd, 2, 0, false), 0);
  ztime::testing::keep_armed(true);
  EXPECT_TRUE(ztime::testing::armed().empty());
  EXPECT_TRUE(readable(fd, kDeadlineMs));
  // Recording is on again, and the delay of 3 tells this start from the unrecorded one of 2: a
  // single record holding 3 shows that the earlier start was not kept and added later.
  ASSERT_EQ(ztime::timer_start(fd, 3, 0, false), 0);
  ASSERT_EQ(ztime::testing::armed().size(), 1u);
  EXPECT_EQ(ztime::testing::armed()[0].seconds, 3);
}

TEST_F(TimerTest, TimerStart_ArmsWholeDelayAtScaleOne) {
  const int fd = make();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ztime::timer_start(fd, 64, 0, false), 0);
  // The 4 s below the full 64 allow for a slow host between arming and reading.
  EXPECT_GT(remaining_seconds(fd), 60.0);
  EXPECT_LE(remaining_seconds(fd), 64.0);
  EXPECT_FALSE(readable(fd, 0));
}

TEST_F(TimerTest, TimerStart_StillExpiresWhenScaledDelayIsZero) {
  // Both scales end at zero: 8 s at 1e-12 is 8e-12 s, less than the one nanosecond an itimerspec
  // can hold. A zero it_value disarms a timerfd, so without a minimum delay these polls would run
  // to their deadline.
  for (double scale : {0.0, 1e-12}) {
    ztime::set_scale(scale);
    const int fd = make();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ztime::timer_start(fd, 0, 0, false), 0);
    EXPECT_TRUE(readable(fd, kDeadlineMs)) << scale;
    ztime::timer_tick(fd);
    ASSERT_EQ(ztime::timer_start(fd, 8, 0, false), 0);
    EXPECT_TRUE(readable(fd, kDeadlineMs)) << scale;
  }
}

// A delay of 0 means what the switch says, and nothing else does: with
// "disarms", a pending expiry is cancelled and a scaled-down delay of 1 s
// still expires; with "fires", 0 expires at once.
TEST_F(TimerTest, ZeroDisarms_DecidesWhatADelayOfZeroDoes) {
  ztime::set_scale(1e-3);
  for (bool disarms : {true, false}) {
    SCOPED_TRACE(disarms ? "disarms" : "fires");
    ztime::testing::set_zero_disarms(disarms);
    const int fd = make();
    ASSERT_GE(fd, 0);
    // 1000 s at 1e-3 is 1 s, long enough to be still pending when the start with 0 replaces it.
    ASSERT_EQ(ztime::timer_start(fd, 1000, 0, false), 0);
    ASSERT_EQ(ztime::timer_start(fd, 0, 0, false), 0);
    if (disarms) {
      EXPECT_EQ(remaining_seconds(fd), 0.0) << "a delay of 0 leaves the timer disarmed";
      EXPECT_FALSE(readable(fd, 0));
      // 1 s becomes 1 ms here: the switch goes by the delay the caller asked for, not by how small
      // it is after scaling.
      ASSERT_EQ(ztime::timer_start(fd, 1, 0, false), 0);
    }
    EXPECT_TRUE(readable(fd, kDeadlineMs));
    // Recorded as called, whatever it did.
    EXPECT_EQ(ztime::testing::armed().at(1).seconds, 0);
    // Each pass must begin with an empty record, or at(1) would not be this pass's start with 0.
    ztime::testing::clear_armed();
  }
  ztime::testing::set_zero_disarms(false);
}

TEST_F(TimerTest, TimerStart_RepeatsAtScaledInterval) {
  ztime::set_scale(0.001);
  const int fd = make();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ztime::timer_start(fd, 1, 1, false), 0);
  for (int i = 0; i < 3; ++i) {
    // The tick at the end of each round takes the expiry, so the next round can pass only on a new
    // one from the 1 ms interval.
    ASSERT_TRUE(readable(fd, kDeadlineMs)) << i;
    EXPECT_EQ(ztime::timer_tick(fd), 0);
  }
}

TEST_F(TimerTest, TimerStart_TakesAbsoluteTimeOnTheTimersClock) {
  ztime::set_scale(0.001);
  for (auto type : {ztime::TimerType::kMonotonic, ztime::TimerType::kRealtime}) {
    const int fd = make(type);
    ASSERT_GE(fd, 0);
    timespec now{};
    // The two clocks count from different origins, so the target must be read from the clock the
    // timer was made with.
    clock_gettime(type == ztime::TimerType::kRealtime ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    // Dropping the nanoseconds puts the target 3 to 4 s ahead: at 100.7 the target is 104, which
    // leaves 3.3 s, or 3.3 ms scaled. Hence the 4 ms limit below.
    ASSERT_EQ(ztime::timer_start(fd, static_cast<std::int32_t>(now.tv_sec + 4), 0, true), 0);
    EXPECT_LE(remaining_seconds(fd), 0.004 + 1e-9);
    EXPECT_TRUE(readable(fd, kDeadlineMs));
  }
}

TEST_F(TimerTest, Armed_RecordsEveryStartInOrder) {
  const int fd = make();
  ASSERT_GE(fd, 0);
  ztime::timer_start(fd, 2, 0, false);
  ztime::timer_start(fd, 4, 1, false);
  EXPECT_EQ(ztime::timer_start(-1, 8, 0, true), -1);  // recorded even when it fails
  const auto armed = ztime::testing::armed();
  ASSERT_EQ(armed.size(), 3u);
  EXPECT_EQ(armed[0].fd, fd);
  EXPECT_EQ(armed[0].seconds, 2);
  EXPECT_EQ(armed[0].interval, 0);
  EXPECT_FALSE(armed[0].absolute);
  EXPECT_EQ(armed[1].seconds, 4);
  EXPECT_EQ(armed[1].interval, 1);
  EXPECT_EQ(armed[2].fd, -1);
  EXPECT_TRUE(armed[2].absolute);
  ztime::testing::clear_armed();
  EXPECT_TRUE(ztime::testing::armed().empty());
}

// zelhost tells a retry wait from idleness by this hook: every start, on the
// caller's thread, after the timer is armed, with the scale it runs at.
TEST_F(TimerTest, StartHook_SeesEveryStartArmedWithItsScale) {
  const int fd = make();
  ASSERT_GE(fd, 0);
  ztime::set_scale(0.001);
  std::vector<std::pair<std::int32_t, double>> seen;
  bool armed_when_called = false;
  const auto caller = std::this_thread::get_id();
  // Starts true and is combined with each call, so one call on another thread leaves it false for
  // good.
  bool same_thread = true;
  ztime::testing::set_start_hook([&](const ztime::testing::Armed& armed, double scale) {
    seen.emplace_back(armed.seconds, scale);
    armed_when_called = remaining_seconds(armed.fd) > 0;
    same_thread = same_thread && std::this_thread::get_id() == caller;
  });
  ztime::timer_start(fd, 8, 0, false);
  ztime::set_scale(0.5);
  ztime::timer_start(fd, 64, 0, false);
  // The hook holds references to this test's locals, so it must be gone before they are. The start
  // after it must add nothing to seen.
  ztime::testing::set_start_hook({});
  ztime::timer_start(fd, 2, 0, false);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, double>>{{8, 0.001}, {64, 0.5}}));
  EXPECT_TRUE(armed_when_called);
  EXPECT_TRUE(same_thread);
}

TEST_F(TimerTest, FailNextInit_FailsCountCallsWithEmfile) {
  ztime::testing::fail_next_init(2);
  for (int i = 0; i < 2; ++i) {
    // Cleared each round, so that EMFILE can't be left over from the round before.
    errno = 0;
    EXPECT_EQ(ztime::timer_init(ztime::TimerType::kMonotonic), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  EXPECT_GE(make(), 0);
}

// Only calls whose delay is in range fail, count of them; each arms nothing
// and is recorded (and told to the hook) as failed.
TEST_F(TimerTest, FailNextStart_FailsCountCallsInItsRangeAndArmsNothing) {
  const int fd = make();
  ASSERT_GE(fd, 0);
  std::vector<bool> told;
  ztime::testing::set_start_hook(
      [&told](const ztime::testing::Armed& a, double) { told.push_back(a.failed); });
  // Two failures for delays from 30 to 30. The start of 2 is out of range and uses up none of
  // them; the next two of 30 fail, and the third works.
  ztime::testing::fail_next_start(2, 30, 30);
  EXPECT_EQ(ztime::timer_start(fd, 2, 0, false), 0);
  EXPECT_EQ(ztime::timer_start(fd, 30, 0, false), -1);
  itimerspec left{};
  ASSERT_EQ(timerfd_gettime(fd, &left), 0);
  // The sum mixes units on purpose of a zero test only: it is positive if either part is.
  EXPECT_GT(left.it_value.tv_sec + left.it_value.tv_nsec, 0);  // the 2 s arm stands
  EXPECT_EQ(ztime::timer_start(fd, 30, 0, false), -1);
  EXPECT_EQ(ztime::timer_start(fd, 30, 0, false), 0);
  ztime::testing::set_start_hook(nullptr);
  EXPECT_EQ(told, (std::vector<bool>{false, true, true, false}));
  const auto armed = ztime::testing::armed();
  ASSERT_EQ(armed.size(), 4u);
  EXPECT_TRUE(armed[1].failed && armed[2].failed);
  EXPECT_FALSE(armed[0].failed || armed[3].failed);
}

// NaN compares false with everything, so a check for negative values alone would let it through.
// 0.5 is exact in binary, so plain equality holds.
TEST_F(TimerTest, SetScale_IgnoresNegativeAndNonFiniteScales) {
  ztime::set_scale(0.5);
  ztime::set_scale(-1.0);
  ztime::set_scale(std::numeric_limits<double>::infinity());
  ztime::set_scale(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(ztime::scale(), 0.5);
}

}  // namespace
