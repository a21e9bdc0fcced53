#pragma once
// A pump for tests on real sockets: idling waits in poll() on the descriptor it is
// given, and every round runs the test's hook (an in-process server, a Stop press).
#include <poll.h>

#include <functional>

#include "platform/pump.h"

namespace isp::test {

class PollPump : public Pump {
 public:
  std::function<void()> onMessages;
  int rounds = 0;

  void processMessages() override {
    ++rounds;
    if (onMessages) onMessages();
  }
  void idle(std::uint32_t maxMs, int fd = -1) override {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(maxMs));
  }
  void setTimer(std::uint32_t, std::function<void()>) override {}
};

}  // namespace isp::test
