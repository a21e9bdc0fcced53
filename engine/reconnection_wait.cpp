#include "engine/reconnection_wait.h"

#include "engine/engine.h"
#include "engine/wake_waits.h"
#include "link/device_contract.h"
#include "link/device_profile.h"

namespace isp {
namespace {

constexpr std::uint32_t kVersionPollPeriodMs = 3000;
constexpr std::uint32_t kVersionPollPauseMs = 125;
constexpr std::size_t kVersionPollReply = 7;

// One poll of a network checker: the jump request unstuffed, then "Y" stuffed. The
// reply counts when it repeats the previous one and has the checker's form: seven
// bytes, "W" second, "." fourth, the type's low byte last.
void pollVersion(Engine& e, Bytes& previous, int& counter) {
  Link& link = e.link();
  link.stuffHidBlocks(false);
  link.WriteBlock(link.contract().versionWindowRequest, 0);
  link.stuffHidBlocks(true);
  link.WaitMs(kVersionPollPauseMs, true);
  link.WriteBlock(std::string_view("Y"), 0);
  link.WaitMs(kVersionPollPauseMs, false);
  Bytes reply;
  Byte b = 0;
  while (link.ReceiveByte(b)) reply.push_back(b);
  const bool form = reply.size() == kVersionPollReply && reply[1] == 'W' && reply[3] == '.' &&
                    reply[6] == static_cast<Byte>(e.type() & 0xFF);
  counter = form && reply == previous ? counter + 3 : 0;
  previous = reply;
}

bool endsWith(const std::string& s, const char* tail) {
  const std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

bool WaitEndOfProgramming(Engine& e) {
  StatusSink& st = e.status();
  Link& link = e.link();
  RunFlags& flags = e.flags();
  const SelfProgramming& programming = profileOf(e.type()).selfProgramming;
  st.addLine("Waiting for end of programming");
  if (programming.listenBaud != 0) e.s.port.configure(programming.listenBaud, 'N');

  const DoneSignal signal = programming.signal;
  e.ps.waitLimit = programming.limitMs;
  flags.Deadline = e.ps.waitLimit;
  if (signal == DoneSignal::UsbReturn) {
    // The device comes back as a USB device: the USB device list sees it return.
    if (e.s.waitUsbEndOfProgramming) return e.s.waitUsbEndOfProgramming(e);
    st.setStatus("ERROR", 4, kAttrError);
    return false;
  }
  int counter = 0;
  std::string received;
  Bytes previousReply;
  std::uint32_t lastPoll = 0;
  bool polled = false;
  const auto limit = static_cast<std::int32_t>(e.ps.waitLimit);
  while (counter <= 5) {
    st.setProgress(limit - static_cast<std::int32_t>(flags.Deadline), limit, 1);
    link.Tick();
    if (flags.AbortRequested) return false;
    Byte b = 0;
    switch (signal) {
      case DoneSignal::Run:
        if (e.s.port.read(b)) {
          received.push_back(static_cast<char>(b));
          if (received.size() > 3) received.erase(0, received.size() - 3);
          if (received == "run") counter = 6;
        }
        break;
      case DoneSignal::Question:
        if (link.ReceiveByte(b) && b == '?') counter = 6;
        break;
      case DoneSignal::Ready:
      case DoneSignal::ReadyThenRestart:
        e.ps.RestartMode = signal == DoneSignal::ReadyThenRestart;
        if (link.ReceiveByte(b)) {
          received.push_back(static_cast<char>(b));
          if (received.size() > 16) received.erase(0, received.size() - 16);
          if (endsWith(received, "rdy")) {
            e.ps.firstWake = false;
            counter = 6;
          }
        }
        break;
      case DoneSignal::PortBack:
        // pauseFor, not WaitMs: WaitMs would hold the countdown up for its own length
        // every time, and the wait for a port that never comes back would never end.
        counter = e.s.port.PortExists(e.s.port.SelectedPort) ? counter + 1 : 0;
        pauseFor(e, 250);
        if (counter >= 4) {
          if (e.s.port.configure(115200, 'N'))
            ++counter;
          else
            counter = 0;
          pauseFor(e, 250);
        }
        if (flags.AbortRequested) return false;
        break;
      case DoneSignal::VersionPoll:
        if (!polled || e.s.clock.tickCount() - lastPoll >= kVersionPollPeriodMs) {
          polled = true;
          lastPoll = e.s.clock.tickCount();
          pollVersion(e, previousReply, counter);
          if (flags.AbortRequested) return false;
        }
        break;
      case DoneSignal::UsbReturn:
        break;
    }
  }
  return true;
}

}  // namespace isp
