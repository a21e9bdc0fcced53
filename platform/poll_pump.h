#pragma once
// A message pump for programs without a window (command-line tools, benchmarks):
// there are no messages, only the periodic timer; idling blocks in poll() on the
// given descriptor, so waits cost no processor time.
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "platform/pump.h"

namespace isp {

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
