#include "link/channel.h"

#include <algorithm>
#include <cstdio>

#include "link/device_classes.h"
#include "link/encrypted_exchange.h"

namespace isp {
namespace {

// Chained HID reports: the first two content positions carry the count of the
// content bytes that follow (high byte first); FF FF instead marks a restart.
constexpr std::size_t kHidChainHeader = 2;
constexpr Byte kHidRestartMarkByte = 0xFF;
constexpr Byte kHidLastReport = 0x80;
constexpr Byte kHidSeqMask = 0x7F;
// Chained replies span at most three reports.
constexpr std::uint8_t kHidLastSeq = 2;
constexpr std::size_t kHidChainReportData = 63;
// Single-report HID types: report 1 carries up to 32 bytes, report 2 more; the
// device always answers with this many valid bytes per report ID.
constexpr std::size_t kHidShortBlock = 32;
constexpr std::uint16_t kHidShortReply = 32;
constexpr std::uint16_t kHidLongReply = 132;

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
      lastTick_(clock.tickCount()),
      lastInputAt_(lastTick_) {}

Link::~Link() { attachHid(nullptr); }

void Link::useContract(const DeviceContract& contract) {
  contract_ = contract;
  scrambler.constants = contract.scrambler;
}

void Link::attachHid(HidDevice* device) {
  if (hid_ != nullptr) hid_->setInputHandler({});
  hid_ = device;
  if (hid_ != nullptr)
    hid_->setInputHandler([this](std::uint8_t id, const std::uint8_t* d, std::size_t n) { onHidReport(id, d, n); });
}

std::uint16_t Link::mappedType() const {
  return mapRs485(session.DeviceType, session.Rs485Offered, session.useRs485);
}

const DeviceProfile& Link::profile() const {
  const std::uint16_t type = mappedType();
  if (profile_ == nullptr || type != profileType_) {
    profile_ = &profileOf(type);
    profileType_ = type;
  }
  return *profile_;
}

// A picked serial port (SerialOverride) reaches even a HID device over the line.
bool Link::usesHid() const { return SerialOverride == 0 && profile().hid; }
bool Link::usesHidChain() const { return SerialOverride == 0 && profile().hidChain; }

void Link::SendFrame(std::span<const Byte> payload, std::uint16_t splitDelayMs) {
  const std::uint16_t type = mappedType();
  const FrameKind kind = requestFrameKind(type, session.directConnection);
  const IspFrame frame = buildRequest(kind, payload, FrameTarget{session.TargetAddress, type});
  if (isBinaryFramed(kind)) {
    // A reply is assembled only from bytes that arrive after its request.
    parser.startRequest();
    Byte stale = 0;
    while (ReceiveByte(stale)) {
    }
  }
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
  port_.write(Bytes(frame.begin(), frame.end() - 1));
  port_.discardInput(splitDelayMs);
  port_.write(Bytes(frame.end() - 1, frame.end()));
}

void Link::WriteBlock(std::span<const Byte> block, WriteMode mode) {
  if (KeepAliveTicks != 0) KeepAliveTicks = 1;
  if (session.entryKind == EntryKind::HeadRecord) mode = ProcessorIndex;
  block = block.first(std::min(block.size(), kFrameMax));

  if (usesHid()) {
    HidRxCount = 0;  // an unread reply is dropped
    if (hid_ != nullptr) writeHidBlock(block);
    return;
  }

  const DeviceProfile& device = profile();
  if (device.blocksAsFrames) {
    SendFrame(block, 0);
    return;
  }
  if (device.secondGenPanel) {
    Bytes framed;
    if (mode == 1 || mode == 2) framed = {kFfPrefix, mode == 1 ? kForwardPrefixE1 : kForwardPrefixE2};
    framed.push_back(kFfPrefix);
    framed.insert(framed.end(), block.begin(), block.end());
    SendFrame(framed, 0);
    parser.setForwardMode(static_cast<ForwardMode>(mode <= 2 ? mode : 0));
    return;
  }
  writeStuffed(block, mode);
}

void Link::writeStuffed(std::span<const Byte> block, WriteMode mode) {
  if (mode == 1) {
    // The forwarding processor takes the whole stuffed frame, after E1, as the
    // payload of an outer block. Only the outer frame is scrambled: the main
    // processor descrambles it and passes the inner one on as it came, so the
    // inner frame must neither be scrambled nor move the scrambler state.
    std::vector<Bytes> pieces = buildStuffedFrame(block);
    Bytes outer{kForwardPrefixE1};
    outer.insert(outer.end(), pieces.back().begin(), pieces.back().end());
    pieces.pop_back();
    for (const Bytes& piece : pieces) port_.write(piece);
    writeStuffed(outer, 0);
    return;
  }
  for (const Bytes& piece : buildStuffedFrame(block, [this](Byte b) { return scrambler.Scramble(b); }))
    port_.write(piece);
}

void Link::writeHidBlock(std::span<const Byte> block) {
  if (!usesHidChain()) {
    const std::size_t length = std::max<std::size_t>(hid_->outputReportLength(), 1);
    Bytes report(length, 0);
    report[0] = block.size() <= kHidShortBlock ? 1 : 2;
    std::copy_n(block.begin(), std::min(block.size(), length - 1), report.begin() + 1);
    writeHidReport(report.data(), report.size());
    return;
  }

  Bytes content;
  if (HidStuffed) {
    if (profile().hidForwardPrefix) content.push_back(kForwardPrefixE1);
    const Bytes stuffed = stuffedLayout(block);
    content.insert(content.end(), stuffed.begin(), stuffed.end());
  } else {
    content.assign(block.begin(), block.end());
  }
  const std::size_t count = content.size();
  // Room for the last report's full 62 bytes past the content.
  Bytes buffer(std::max<std::size_t>(1024, kHidChainHeader + count + kHidChainPayload), 0);
  buffer[0] = static_cast<Byte>(count >> 8);
  buffer[1] = static_cast<Byte>(count);
  std::copy(content.begin(), content.end(), buffer.begin() + kHidChainHeader);
  if (HidRestartMark) {
    HidRestartMark = false;
    buffer[0] = buffer[1] = kHidRestartMarkByte;
  }
  for (std::size_t k = 0;; ++k) {
    const bool last = kHidChainPayload * k + (kHidChainPayload - kHidChainHeader) >= count;
    std::array<Byte, kHidReportSize> report{};
    report[0] = 1;
    report[1] = static_cast<Byte>(k | (last ? kHidLastReport : 0));
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(kHidChainPayload * k), kHidChainPayload,
                report.begin() + 2);
    writeHidReport(report.data(), report.size());
    if (last) break;
  }
}

void Link::writeHidReport(const Byte* report, std::size_t size) {
  const Status written = hid_->writeReport(report, size);
  if (written) return;
  // Not retried: the caller's time-out reports the missing answer.
  char line[300];
  std::snprintf(line, sizeof line, "WRITE ERROR: %s (%x)", written.message().c_str(),
                static_cast<unsigned>(hid_->lastErrorCode()));
  status_.addLine(line);
}

void Link::pushRx(Byte b) {
  // No overflow check: callers take replies long before 1,023 bytes pile up.
  RxRing[RxWrite] = b;
  RxWrite = static_cast<std::uint16_t>((RxWrite + 1) % kRxRingSize);
}

bool Link::ReceiveByte(Byte& b) {
  if (usesHid()) {
    if (HidRxCount == 0) return false;
    bool ok = false;
    if (HidRxPos < kHidRxSize) {
      b = HidRx[HidRxPos++];
      ok = true;
    }
    --HidRxCount;
    return ok;
  }
  Byte in = 0;
  inputActive_ = port_.read(in);
  if (inputActive_) {
    lastInputAt_ = clock_.tickCount();
    for (Byte p : parser.feed(replyFrameKind(mappedType()), in)) pushRx(p);
  }
  if (RxRead == RxWrite) return false;
  b = RxRing[RxRead];
  RxRead = static_cast<std::uint16_t>((RxRead + 1) % kRxRingSize);
  return true;
}

void Link::giveUpPartialFrame() {
  for (Byte p : parser.lineSilent(replyFrameKind(mappedType()))) pushRx(p);
}

void Link::onHidReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t size) {
  if (!usesHid()) return;
  // Reports come in during a tick's message round, before its sleep: the waiting
  // loop reads them first.
  inputActive_ = true;
  if (!usesHidChain()) {
    const std::size_t n = std::min(size, kHidRxSize);
    std::copy_n(data, n, HidRx.begin());
    HidRxPos = 0;
    HidRxCount = reportId == 1 ? kHidShortReply : reportId == 2 ? kHidLongReply : static_cast<std::uint16_t>(size);
    return;
  }
  if (size != kHidChainReportData || reportId != 1) return;
  const std::uint8_t q = data[0] & kHidSeqMask;
  if (HidSeqExpected > kHidLastSeq || q == 0) HidSeqExpected = 0;
  if (q != HidSeqExpected) return;  // out of sequence: an interrupted reply never counts
  std::copy_n(data + 1, kHidChainPayload, HidRx.begin() + kHidChainPayload * q);
  if ((data[0] & kHidLastReport) == 0) {
    ++HidSeqExpected;
    return;
  }
  HidSeqExpected = 0;
  const auto n = static_cast<std::uint16_t>(HidRx[0] * 256 + HidRx[1]);
  std::copy(HidRx.begin() + kHidChainHeader, HidRx.end(), HidRx.begin());
  HidRxPos = 0;
  HidRxCount = n;
}

void Link::keepAliveTick() {
  if (KeepAliveTicks == 0 || inKeepAlive_) return;
  if (keepAliveHolds_ > 0) {
    KeepAliveTicks = 1;
    return;
  }
  const bool secondGen = profile().secondGenPanel;
  const std::uint16_t limit = secondGen ? kKeepAliveLimitSecondGen : kKeepAliveLimit;
  const std::uint16_t restart = secondGen ? kKeepAliveRestartSecondGen : kKeepAliveRestart;
  if (++KeepAliveTicks < limit) return;
  inKeepAlive_ = true;
  flags_.Deadline = 0;
  const Byte query[] = {kVersionQuery};
  WriteBlock(query, 0);
  KeepAliveTicks = restart;
  const std::uint32_t start = clock_.tickCount();
  while (clock_.tickCount() - start < kKeepAliveSwallowMs) {
    TickUntil(start + kKeepAliveSwallowMs);
    Byte discarded = 0;
    while (ReceiveByte(discarded)) {
    }
  }
  inKeepAlive_ = false;
}

}  // namespace isp
