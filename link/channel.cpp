/*
 * Carries blocks between the session and the device over the serial port or a HID device. The
 * session's device type, after the RS-485 mapping, selects the profile, the framing and the
 * transport. WriteBlock hands a block to the transport, which can call back through io_.sendFrame
 * into SendFrame to have it framed and written to the port. ReceiveByte pulls input from the same
 * transport, while HID reports are pushed in by onHidReport. The keep-alive query uses this path
 * too and shares its tick count with ordinary writes.
 */
#include "link/channel.h"

#include <algorithm>
#include <cstdio>

#include "link/device_classes.h"
#include "link/encrypted_exchange.h"

namespace isp {
namespace {

// Keep-alive: timer ticks of 100 ms until the query, and the count restarted
// after it (a second-generation panel first after 60 s, then every 5 s).
constexpr std::uint16_t kKeepAliveLimit = 46;
constexpr std::uint16_t kKeepAliveRestart = 1;
constexpr std::uint16_t kKeepAliveLimitSecondGen = 601;
constexpr std::uint16_t kKeepAliveRestartSecondGen = 551;
// How long the answer to the keep-alive query is swallowed (ms).
constexpr std::uint32_t kKeepAliveSwallowMs = 80;
constexpr Byte kVersionQuery = 'Y';

}  // namespace

Link::Link(SerialLink& port, Clock& clock, Pump& pump, StatusSink& status, Dialogs& dialogs, RunFlags& flags,
           RandomByte random)
    : port_(port),
      clock_(clock),
      pump_(pump),
      status_(status),
      dialogs_(dialogs),
      flags_(flags),
      random_(random ? std::move(random) : RandomByte(systemRandomByte)),
      io_(port, clock, status, parser, scrambler),
      lastTick_(clock.tickCount()) {
  io_.lastInputAt = lastTick_;
  // The callback holds this object's address, so the Link must stay where it was constructed.
  io_.sendFrame = [this](std::span<const Byte> frame) { SendFrame(frame, 0); };
}

// Takes back the input handler, which would otherwise call into a destroyed Link. An attached
// device must therefore still exist here, or have been detached before.
Link::~Link() { attachHid(nullptr); }

void Link::useContract(const DeviceContract& contract) {
  contract_ = contract;
  scrambler.constants = contract.scrambler;
}

void Link::attachHid(HidDevice* device) {
  if (io_.hid != nullptr) io_.hid->setInputHandler({});
  io_.hid = device;
  if (io_.hid != nullptr)
    io_.hid->setInputHandler([this](std::uint8_t id, const std::uint8_t* d, std::size_t n) { onHidReport(id, d, n); });
}

void Link::useSerialForHid(bool on) {
  serialForHid_ = on;
  // Picked again at once, because transport() notices only a changed type, not a changed flag.
  pickTransport(mappedType());
}

std::uint16_t Link::mappedType() const {
  return mapRs485(session.DeviceType, session.Rs485Offered, session.useRs485);
}

const DeviceProfile& Link::profile() const {
  const std::uint16_t type = mappedType();
  // The profile is looked up again only when the mapped type changes, so session changes take
  // effect at the next call.
  if (profile_ == nullptr || type != profileType_) {
    profile_ = &profileOf(type);
    profileType_ = type;
  }
  return *profile_;
}

Transport& Link::transport() const {
  const std::uint16_t type = mappedType();
  if (transport_ == nullptr || type != transportType_) pickTransport(type);
  return *transport_;
}

void Link::pickTransport(std::uint16_t type) const {
  transportType_ = type;
  transport_ = &transports_.pick(profile(), replyFrameKind(type), serialForHid_);
}

void Link::SendFrame(std::span<const Byte> payload, std::uint16_t splitDelayMs) {
  const std::uint16_t type = mappedType();
  const FrameKind kind = requestFrameKind(type, session.directConnection);
  const IspFrame frame = buildRequest(kind, payload, FrameTarget{session.TargetAddress, type});
  if (isBinaryFramed(kind)) {
    // A reply is assembled only from bytes that arrive after its request.
    parser.startRequest();
    // Input still waiting from before the request is drained, or it could be taken for part of the
    // reply.
    Byte stale = 0;
    while (ReceiveByte(stale)) {
    }
  }
  // These two kinds leave through append and flush, and the split delay has no effect on them.
  if (kind == FrameKind::HexTextFrame || kind == FrameKind::TagFrame) {
    port_.append(frame);
    port_.flush();
    return;
  }
  if (splitDelayMs == 0 || frame.empty()) {
    port_.write(frame);
    return;
  }
  const KeepAliveHold hold(*this);
  // The last byte travels alone after the delay: a 10-byte frame goes out as 9 bytes, then 1.
  port_.write(Bytes(frame.begin(), frame.end() - 1));
  port_.discardInput(splitDelayMs);
  port_.write(Bytes(frame.end() - 1, frame.end()));
}

void Link::WriteBlock(std::span<const Byte> block, WriteMode mode) {
  // Ordinary traffic restarts the count at 1; 0 means keep-alive is off and must stay 0.
  if (keepAliveTicks_ != 0) keepAliveTicks_ = 1;
  if (session.entryKind == EntryKind::HeadRecord) mode = processor_;
  transport().writeBlock(block.first(std::min(block.size(), kFrameMax)), mode);
}

bool Link::ReceiveByte(Byte& b) { return transport().receiveByte(b); }

void Link::giveUpPartialFrame() {
  for (Byte p : parser.lineSilent(replyFrameKind(mappedType()))) io_.inbox.pushSerial(p);
}

void Link::onHidReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t size) {
  transport().takeReport(reportId, data, size);
}

void Link::listenForRequests(bool on) {
  parser.setWholeCrc32Content(on);
  parser.setUnsolicited(on);
}

void Link::setScrambler(bool on, std::uint32_t state) {
  scrambler.ScrambleOn = on;
  scrambler.ScrambleState = state;
}

void Link::keepAliveTick() {
  if (keepAliveTicks_ == 0 || inKeepAlive_) return;
  if (keepAliveHolds_ > 0) {
    // While held, the count stays at its start, so a full interval follows the release.
    keepAliveTicks_ = 1;
    return;
  }
  const bool secondGen = profile().secondGenPanel;
  const std::uint16_t limit = secondGen ? kKeepAliveLimitSecondGen : kKeepAliveLimit;
  const std::uint16_t restart = secondGen ? kKeepAliveRestartSecondGen : kKeepAliveRestart;
  // Counting from 1, the limit of 46 is reached after 45 ticks, 4.5 s. A second-generation panel
  // restarted at 551 reaches 601 after 50 ticks, 5 s.
  if (++keepAliveTicks_ < limit) return;
  // Stops a tick that arrives during the wait below from starting a second query.
  inKeepAlive_ = true;
  flags_.Deadline = 0;
  const Byte query[] = {kVersionQuery};
  WriteBlock(query, 0);
  // Must come after WriteBlock, which has just set the count to 1; set earlier, the restart value
  // of 551 would be lost.
  keepAliveTicks_ = restart;
  const std::uint32_t start = clock_.tickCount();
  // The unsigned difference stays right when the tick counter wraps past zero.
  while (clock_.tickCount() - start < kKeepAliveSwallowMs) {
    TickUntil(start + kKeepAliveSwallowMs);
    Byte discarded = 0;
    while (ReceiveByte(discarded)) {
    }
  }
  inKeepAlive_ = false;
}

}  // namespace isp
