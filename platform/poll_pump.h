#pragma once
// A message pump for programs without a window (command-line tools, benchmarks):
// there are no messages, only the periodic timer; idling blocks in poll() on the
// given descriptor, so waits cost no processor time.
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "platform/pump.h"

namespace isp {

// Blocks until fd has input or maxMs have passed (fd < 0: a plain sleep). A descriptor
// whose other end is gone (a hung-up line) reports itself at once and for ever; the
// wait then sleeps its whole time instead of returning at once, so no loop spins on
// it. True when input is waiting.
bool waitForInput(int fd, std::uint32_t maxMs);

// The other end of fd is gone and nothing is left to read.
bool descriptorHungUp(int fd);

class PollPump final : public Pump {
 public:
  explicit PollPump(Clock& clock) : clock_(clock) {}

  void processMessages() override;
  void idle(std::uint32_t maxMs, int fd = -1) override;
  void setTimer(std::uint32_t periodMs, std::function<void()> onTick) override;

 private:
  Clock& clock_;
  std::uint32_t periodMs_ = 0;
  std::uint32_t lastTimer_ = 0;
  std::function<void()> onTimer_;
};

}  // namespace isp
