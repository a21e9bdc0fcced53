#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "fake_platform.h"
#include "platform/poll_pump.h"

namespace isp {
namespace {

TEST(PollPump, TimerFiresOncePerPeriodFromProcessMessages) {
  test::VirtualClock clock;
  PollPump pump(clock);
  int fired = 0;
  pump.setTimer(100, [&] { ++fired; });
  pump.processMessages();
  EXPECT_EQ(fired, 0);
  clock.advance(99);
  pump.processMessages();
  EXPECT_EQ(fired, 0);
  clock.advance(1);
  pump.processMessages();
  pump.processMessages();
  EXPECT_EQ(fired, 1);
  clock.advance(250);
  pump.processMessages();
  EXPECT_EQ(fired, 2);
}

TEST(PollPump, IdleReturnsWhenTheDescriptorHasInput) {
  test::VirtualClock clock;
  PollPump pump(clock);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // Would block for ten minutes if readiness were ignored.
  pump.idle(600000, fds[0]);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A line whose other end is gone reports itself at once on every poll; a wait on it
// that returned at once would make every waiting loop spin at full processor time.
TEST(PollPump, IdleOnAHungUpLineStillWaitsItsTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_TRUE(descriptorHungUp(fds[0]));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForInput(fds[0], 200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  ::close(fds[0]);
}

TEST(PollPump, ALineWithInputLeftIsNotHungUpUntilItIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[1]);
  EXPECT_FALSE(descriptorHungUp(fds[0]));
  EXPECT_TRUE(waitForInput(fds[0], 600000));
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_TRUE(descriptorHungUp(fds[0]));
  ::close(fds[0]);
}

}  // namespace
}  // namespace isp
