#include "engine/reconnection_wait.h"

#include <algorithm>
#include <initializer_list>

#include "engine/engine.h"
#include "engine/wake_waits.h"
#include "link/device_contract.h"

namespace isp {
namespace {

struct TypeRange {
  std::uint16_t lo, hi;
};
bool inRanges(std::uint16_t t, std::initializer_list<TypeRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [t](const TypeRange& r) { return t >= r.lo && t <= r.hi; });
}

// How a family tells that it has finished programming itself.
enum class BackSignal { Run, Question, Ready, ReadyThenRestart, VersionPoll, UsbReturn, PortBack };

BackSignal signalOf(std::uint16_t t) {
  if (inRanges(t, {{102, 102}, {119, 125}, {136, 136}, {150, 150}, {239, 239}})) return BackSignal::Run;
  if (inRanges(t, {{26, 26},   {34, 34},   {99, 99},   {137, 137}, {146, 148}, {152, 153}, {157, 158},
                   {160, 160}, {162, 163}, {169, 175}, {178, 178}, {209, 209}, {215, 216}, {218, 220},
                   {223, 224}, {241, 248}}))
    return BackSignal::Question;
  if (inRanges(t, {{28, 28}, {38, 38}, {176, 176}})) return BackSignal::Ready;
  if (inRanges(t, {{29, 30}, {37, 37}, {42, 42}, {135, 135}, {140, 140}, {227, 227}, {240, 240}}))
    return BackSignal::ReadyThenRestart;
  // The network checkers stay attached and are asked for their version instead.
  if (inRanges(t, {{39, 39}, {100, 100}})) return BackSignal::VersionPoll;
  if (inRanges(t, {{41, 41}, {105, 105}, {131, 131}, {144, 144}, {154, 154}, {165, 165}, {191, 191}}))
    return BackSignal::UsbReturn;
  return BackSignal::PortBack;
}

// Speed (baud) the port listens at while the device programs itself; 0 = as it is.
std::uint32_t listenBaudOf(std::uint16_t t) {
  if (inRanges(t, {{26, 26},   {102, 102}, {119, 125}, {136, 137}, {146, 148}, {150, 150}, {152, 153},
                   {157, 158}, {160, 160}, {162, 163}, {169, 175}, {178, 178}, {209, 209}, {215, 216},
                   {218, 220}, {223, 224}, {227, 227}, {239, 239}, {241, 248}}))
    return 115200;
  if (inRanges(t, {{28, 28}, {38, 38}, {176, 176}})) return 4800;
  if (inRanges(t, {{29, 30}, {34, 34}, {37, 37}, {42, 42}, {99, 99}, {135, 135}, {140, 140}})) return 19200;
  if (t == 240) return 57600;
  return 0;
}

// ms the device may take to program itself; later rules win.
std::uint32_t waitLimitOf(std::uint16_t t) {
  std::uint32_t limit = 75'000;
  if (inRanges(t, {{28, 28}, {38, 38}, {176, 176}})) limit = 15'000;
  if (inRanges(t, {{29, 30}, {37, 37}, {42, 42}})) limit = 45'000;
  if (inRanges(t, {{26, 26},   {34, 34},   {39, 39},   {41, 41},   {99, 100}, {105, 105}, {137, 137},
                   {146, 148}, {152, 153}, {157, 158}, {169, 175}, {178, 178}, {209, 209}, {215, 216},
                   {218, 220}, {223, 224}, {241, 248}}))
    limit = 32'000;
  if (inRanges(t, {{160, 160}, {162, 163}})) limit = 50'000;
  if (t == 165) limit = 120'000;
  if (inRanges(t, {{131, 131}, {144, 144}, {154, 154}, {191, 191}})) limit = 90'000;
  return limit;
}

constexpr std::uint32_t kVersionPollPeriodMs = 3000;
constexpr std::uint32_t kVersionPollPauseMs = 125;
constexpr std::size_t kVersionPollReply = 7;

// One poll of a network checker: the jump request unstuffed, then "Y" stuffed. The
// reply counts when it repeats the previous one and has the checker's form: seven
// bytes, "W" second, "." fourth, the type's low byte last.
void pollVersion(Engine& e, Bytes& previous, int& counter) {
  Link& link = e.link();
  link.HidStuffed = false;
  link.WriteBlock(contract::kVersionWindowRequest, 0);
  link.HidStuffed = true;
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
  const std::uint16_t t = e.type();
  st.AMadd("Waiting for end of programming");
  if (const std::uint32_t baud = listenBaudOf(t); baud != 0) e.s.port.configure(baud, 'N');

  const BackSignal signal = signalOf(t);
  if (signal == BackSignal::UsbReturn) {
    // The device comes back as a USB device; this build has no USB device list.
    st.AMstatus("ERROR", 4, kAttrError);
    return false;
  }
  e.ps.waitLimit = waitLimitOf(t);
  flags.Deadline = e.ps.waitLimit;
  int counter = 0;
  std::string received;
  Bytes previousReply;
  std::uint32_t lastPoll = 0;
  bool polled = false;
  const auto limit = static_cast<std::int32_t>(e.ps.waitLimit);
  while (counter <= 5) {
    st.AMprogress(limit - static_cast<std::int32_t>(flags.Deadline), limit, 1);
    link.Tick();
    if (flags.AbortRequested) return false;
    Byte b = 0;
    switch (signal) {
      case BackSignal::Run:
        if (e.s.port.RSread(b)) {
          received.push_back(static_cast<char>(b));
          if (received.size() > 3) received.erase(0, received.size() - 3);
          if (received == "run") counter = 6;
        }
        break;
      case BackSignal::Question:
        if (link.ReceiveByte(b) && b == '?') counter = 6;
        break;
      case BackSignal::Ready:
      case BackSignal::ReadyThenRestart:
        e.ps.RestartMode = signal == BackSignal::ReadyThenRestart;
        if (link.ReceiveByte(b)) {
          received.push_back(static_cast<char>(b));
          if (received.size() > 16) received.erase(0, received.size() - 16);
          if (endsWith(received, "rdy")) {
            e.ps.firstWake = false;
            counter = 6;
          }
        }
        break;
      case BackSignal::PortBack:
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
      case BackSignal::VersionPoll:
        if (!polled || e.s.clock.tickCount() - lastPoll >= kVersionPollPeriodMs) {
          polled = true;
          lastPoll = e.s.clock.tickCount();
          pollVersion(e, previousReply, counter);
          if (flags.AbortRequested) return false;
        }
        break;
      case BackSignal::UsbReturn:
        break;
    }
  }
  return true;
}

}  // namespace isp
