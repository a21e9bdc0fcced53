#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace isp
