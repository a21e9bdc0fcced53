// The polling clock and the request patterns built on the channel.
#include <algorithm>
#include <cstdio>

#include "link/channel.h"

namespace isp {
namespace {

// The acknowledgement of a boot-loader command: "+".
constexpr Byte kAck = 0x2B;
// Writes of a command before the user is asked.
constexpr int kWritesPerCycle = 4;
// Silent retries after "Yes", and after "Yes to All".
constexpr std::uint8_t kAutoYesAfterYes = 3;
constexpr std::uint8_t kAutoYesAfterYesToAll = 130;
// The wait of WaitMs starts with at least this much countdown to spare (ms), so the
// wait itself never runs the countdown out.
constexpr std::uint32_t kWaitMargin = 120;
// FlushInput: countdown restarted by every byte; it ends once about 800 ms pass in silence.
constexpr std::uint32_t kFlushQuietDeadline = 1000;
// ... but never for longer than ten such quiet periods.
constexpr std::uint32_t kFlushLimitMs = 10000;
// After an unanswered command whatever is still queued is read away.
constexpr int kDrainReads = 65536;
// Time-outs of QueryReply are measured from the expiry threshold (ms).
constexpr std::uint32_t kQueryMargin = 200;
// Longest sleep of a plain Tick (ms): its caller may end on something the link
// cannot see (a countdown threshold of its own, a clock), so it looks again this
// often: well under the resolution of a desktop system's tick count.
constexpr std::uint32_t kBlindSliceMs = 5;
// Longest single sleep (ms): half of what a tick may count, so a poll that wakes
// late (a loaded machine) still has all of its time counted.
constexpr std::uint32_t kLongestSleepMs = kTickCapMs / 2;
// Sleep of a tick that must look again at once (ms): the input reports of a HID
// device that offers no descriptor to sleep on come in only through the pump's
// message rounds.
constexpr std::uint32_t kShortSliceMs = 1;
// Countdown values below which loops end: the general expiry threshold and the
// lower one some wake-up waits use; at 0 the run aborts.
constexpr std::uint32_t kDeadlineThresholds[] = {kDeadlineExpired, kDeadlineExpired / 2};
constexpr char kRetryQuestion[] = "Error - try again ?";

}  // namespace

void Link::Tick() { tickWithin(kBlindSliceMs); }

void Link::TickUntil(std::uint32_t clockTick) {
  const auto left = static_cast<std::int32_t>(clockTick - clock_.tickCount());
  tickWithin(left > 0 ? static_cast<std::uint32_t>(left) : 0);
}

std::uint32_t Link::msToDeadlineThreshold() const {
  const std::uint32_t d = flags_.Deadline;
  if (d == 0) return UINT32_MAX;  // off
  for (const std::uint32_t threshold : kDeadlineThresholds)
    if (d >= threshold) return d - threshold + 1;
  return d;
}

void Link::tickWithin(std::uint32_t maxIdleMs, std::uint32_t countdownMs) {
  // The window's timer runs inside this tick: its keep-alive must not cut the wait.
  const KeepAliveHold hold(*this);
  pump_.processMessages();
  // What the countdown will be charged for the time since the last tick (work,
  // a modal dialog); the sleep takes the rest of the tick's share.
  const std::uint32_t sinceLast = std::min(clock_.tickCount() - lastTick_, kTickCapMs);
  // Not right after a port byte or a HID report: a burst of input is read at full
  // speed, and a report is read before any sleep. Bytes already in the ring do not
  // count, since not every loop reads them.
  if (!io_.inputActive) {
    // One sleep until a byte, a message or the nearest moment a waiting loop acts
    // on; never longer than a tick may count, so the countdown follows the clock.
    // A caller that names its own point on the countdown needs no other.
    const std::uint32_t moment = countdownMs != UINT32_MAX ? countdownMs : msToDeadlineThreshold();
    std::uint32_t idleMs = std::min({maxIdleMs, moment > sinceLast ? moment - sinceLast : 0,
                                     kTickCapMs - sinceLast, kLongestSleepMs});
    // A stopping run only lets the clock move on: its loops end on this tick, and
    // the few that wait out a time of their own must still see it pass.
    const Transport& channel = transport();
    const int input = channel.inputHandle();
    if ((channel.overHid() && input < 0) || flags_.AbortRequested) idleMs = std::min(idleMs, kShortSliceMs);
    // At least a millisecond: a loop whose moment has come sees it on this tick's
    // clock rather than spinning.
    pump_.idle(std::max<std::uint32_t>(idleMs, 1), input);
  }
  io_.inputActive = false;
  const std::uint32_t now = clock_.tickCount();
  if (advanceDeadline(flags_.Deadline, now - lastTick_)) flags_.AbortRequested = true;
  lastTick_ = now;
}

void Link::WaitMs(std::uint32_t ms, bool consume) {
  const std::uint32_t needed = ms > UINT32_MAX - kWaitMargin ? UINT32_MAX : ms + kWaitMargin;
  if (flags_.Deadline < needed) flags_.Deadline = needed;
  const std::uint32_t start = flags_.Deadline;
  do {
    // The wait is measured on the countdown, so it sleeps to the countdown's end.
    tickWithin(UINT32_MAX, ms - (start - flags_.Deadline));
    if (consume) {
      Byte discarded = 0;
      (void)ReceiveByte(discarded);
    }
  } while (start - flags_.Deadline < ms && !flags_.AbortRequested);
}

void Link::FlushInput() {
  flags_.Deadline = kFlushQuietDeadline;
  const std::uint32_t start = clock_.tickCount();
  do {
    awaitTick();
    Byte discarded = 0;
    if (port_.read(discarded)) {
      flags_.Deadline = kFlushQuietDeadline;
      io_.inputActive = true;
    }
    // A device that never falls silent (a babbling line) is not waited for beyond
    // the limit: the exchange that follows fails on its own and counts the attempt.
  } while (!flags_.AbortRequested && flags_.Deadline >= kDeadlineExpired &&
           clock_.tickCount() - start < kFlushLimitMs);
  discardReceived();
}

void Link::discardReceived() {
  parser.flushInput();
  io_.inbox.clear();
}

void Link::SendCommand(std::span<const Byte> block, bool longOperation, WriteMode mode) {
  const CommandTimeoutInput timeoutInput{sizeKindGroup(), session.entryKind, session.DeviceType, processor_,
                                         longOperation};
  const std::uint32_t t = commandTimeoutMs(timeoutInput);
  bool success = false;
  do {
    std::string errors = "Errors:";
    for (int attempt = 0; attempt < kWritesPerCycle && !success && !flags_.AbortRequested; ++attempt) {
      if (attempt > 0) ResyncScrambler();
      WriteBlock(block, mode);
      flags_.Deadline = t;
      do {
        if (longOperation)
          status_.setProgress(static_cast<std::int32_t>(t - flags_.Deadline), static_cast<std::int32_t>(t), 1);
        awaitTick();
        Byte b = 0;
        if (ReceiveByte(b)) {
          char hex[8];
          std::snprintf(hex, sizeof hex, " 0x%02X", b);
          errors += hex;
          success = b == kAck;
        }
      } while (!flags_.AbortRequested && !success && flags_.Deadline >= kDeadlineExpired);
    }
    if (success) return;

    // Group C loaders answer with error bytes worth showing.
    const std::string question = sizeKindGroup() == SizeKindGroup::C
                                     ? std::string(kRetryQuestion) + "\n\n" + errors
                                     : std::string(kRetryQuestion);
    if (!flags_.Cancelled && !AskYesNo(question, 1, flags_.AutoYesCount)) {
      flags_.Deadline = 0;
      flags_.AbortRequested = true;
      flags_.Cancelled = true;
    }
    Byte discarded = 0;
    for (int i = 0; i < kDrainReads; ++i) (void)ReceiveByte(discarded);
  } while (!flags_.AbortRequested);
}

Bytes Link::QueryReply(std::span<const Byte> request, bool asBlock, std::size_t n, std::uint16_t timeoutMs,
                       bool retry) {
  Bytes sent;
  if (parser.ffPrefixMode() && profile().secondGenPanel) sent.push_back(kFfPrefix);
  sent.insert(sent.end(), request.begin(), request.end());
  Bytes collected;
  do {
    if (asBlock)
      WriteBlock(sent, 0);
    else
      SendFrame(sent, 0);
    collected.clear();
    flags_.Deadline = timeoutMs + kQueryMargin;
    do {
      awaitTick();
      if (flags_.AbortRequested) return {};
      Byte b = 0;
      while (ReceiveByte(b)) collected.push_back(b);
    } while (collected.size() != n && flags_.Deadline >= kDeadlineExpired);
  } while (collected.size() != n && retry);
  return collected;
}

void Link::SetTiming(std::uint16_t value) {
  const std::optional<Bytes> command =
      timingCommand(value, session.DoubleTiming, session.entryKind, sizeKindGroup());
  if (command) SendCommand(*command, false, 0);
}

bool Link::AskYesNo(const std::string& text, int kind, std::uint8_t& counter) {
  if (counter > 0) {
    --counter;
    return true;
  }
  switch (dialogs_.askKind(text, kind)) {
    case DialogResult::Yes:
      if (kind == 1 || kind == 2) counter = kAutoYesAfterYes;
      return true;
    case DialogResult::YesToAll:
      counter = kAutoYesAfterYesToAll;
      return true;
    default:
      return false;
  }
}

}  // namespace isp
