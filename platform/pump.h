#pragma once
#include <cstdint>
#include <functional>

namespace isp {

// "Process pending messages": the one way long procedures let the window live
// (Stop, repaint, USB input reports, the 100 ms timer). Waits call processMessages()
// and then idle(), which blocks briefly instead of spinning.
class Pump {
 public:
  virtual ~Pump() = default;

  // Handles everything that is pending, then returns at once.
  virtual void processMessages() = 0;

  // Nothing to do: block for at most maxMs, or until fd (when >= 0) becomes
  // readable or a message arrives.
  virtual void idle(std::uint32_t maxMs, int fd = -1) = 0;

  // The main window's periodic timer (100 ms keep-alive tick).
  virtual void setTimer(std::uint32_t periodMs, std::function<void()> onTick) = 0;
};

}  // namespace isp
