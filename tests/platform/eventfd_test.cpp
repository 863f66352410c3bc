// Guards the eventfd helpers: any number of notifies give one readable
// period, which one read ends; reads of nothing and a saturated counter are
// no errors.
#include "zel/eventfd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The zero timeout makes poll return at once, so this samples the present state and never waits.
// The revents check is needed because poll also returns 1 for a descriptor with only an error
// condition.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

class EventfdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(fd_, 0); }
  void TearDown() override { ::close(fd_); }
  // Non-blocking, so that reading a counter of zero returns with EAGAIN instead of hanging the
  // test.
  int fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

TEST_F(EventfdTest, Notify_GivesOneReadablePeriodWhenRepeated) {
  EXPECT_FALSE(readable(fd_));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zel::eventfd_notify(fd_), 0);
  }
  EXPECT_TRUE(readable(fd_));
  EXPECT_EQ(zel::eventfd_read_notification(fd_), 0);
  EXPECT_FALSE(readable(fd_));
  EXPECT_EQ(zel::eventfd_notify(fd_), 0);
  EXPECT_TRUE(readable(fd_));
}

TEST_F(EventfdTest, ReadNotification_SucceedsWhenNothingWasNotified) {
  EXPECT_EQ(zel::eventfd_read_notification(fd_), 0);
  EXPECT_FALSE(readable(fd_));
}

TEST_F(EventfdTest, Notify_SucceedsWhenCounterIsSaturated) {
  // This is the largest value an eventfd counter can hold. Adding 1 more cannot succeed and gives
  // EAGAIN on this descriptor, which the helper has to report as 0 because the reader is already
  // due to wake.
  const std::uint64_t almost_full = 0xfffffffffffffffeULL;
  ASSERT_EQ(::write(fd_, &almost_full, sizeof(almost_full)),
            static_cast<ssize_t>(sizeof(almost_full)));
  EXPECT_EQ(zel::eventfd_notify(fd_), 0);
  EXPECT_EQ(zel::eventfd_read_notification(fd_), 0);
  EXPECT_FALSE(readable(fd_));
}

TEST(EventfdHelpersTest, Helpers_FailOnBadDescriptor) {
  EXPECT_EQ(zel::eventfd_notify(-1), -1);
  EXPECT_EQ(zel::eventfd_read_notification(-1), -1);
}

}  // namespace
