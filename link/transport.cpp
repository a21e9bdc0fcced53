#include "link/transport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "link/frame_codec.h"

namespace isp {
namespace {

constexpr std::size_t kHidReportSize = 64;
// Every data byte of a chained report after the ID and sequence bytes.
constexpr std::size_t kHidChainPayload = 62;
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

// The serial forms share the receive side: port bytes pass the reply parser into
// the ring.
class SerialTransport : public Transport {
 public:
  explicit SerialTransport(TransportParts& parts) : parts_(parts) {}
  bool overHid() const override { return false; }
  bool receiveByte(Byte& b) override {
    Byte in = 0;
    parts_.inputActive = parts_.port.read(in);
    if (parts_.inputActive) {
      parts_.lastInputAt = parts_.clock.tickCount();
      for (Byte p : parts_.parser.feed(replyKind_, in)) parts_.inbox.pushSerial(p);
    }
    return parts_.inbox.popSerial(b);
  }
  void takeReport(std::uint8_t, const Byte*, std::size_t) override {}
  int inputHandle() const override { return parts_.port.waitHandle(); }
  void serve(const DeviceProfile&, FrameKind replyKind) override { replyKind_ = replyKind; }

 protected:
  TransportParts& parts_;
  FrameKind replyKind_{};
};

// Blocks in byte-stuffed frames, scrambled while the scrambler is on.
class StuffedSerialTransport final : public SerialTransport {
 public:
  using SerialTransport::SerialTransport;
  void writeBlock(std::span<const Byte> block, WriteMode mode) override {
    if (mode == 1) {
      // The forwarding processor takes the whole stuffed frame, after E1, as the
      // payload of an outer block. Only the outer frame is scrambled: the main
      // processor descrambles it and passes the inner one on as it came, so the
      // inner frame must neither be scrambled nor move the scrambler state.
      std::vector<Bytes> pieces = buildStuffedFrame(block);
      Bytes outer{kForwardPrefixE1};
      outer.insert(outer.end(), pieces.back().begin(), pieces.back().end());
      pieces.pop_back();
      for (const Bytes& piece : pieces) parts_.port.write(piece);
      writeBlock(outer, 0);
      return;
    }
    for (const Bytes& piece : buildStuffedFrame(block, [this](Byte b) { return parts_.scrambler.Scramble(b); }))
      parts_.port.write(piece);
  }
};

// Blocks framed like any request of the type.
class RequestFrameTransport final : public SerialTransport {
 public:
  using SerialTransport::SerialTransport;
  void writeBlock(std::span<const Byte> block, WriteMode) override { parts_.sendFrame(block); }
};

// The second-generation panel: request frames whose block follows the FF prefix,
// after a forward prefix for a sub-device; the reply is then read as forwarded.
class PanelFrameTransport final : public SerialTransport {
 public:
  using SerialTransport::SerialTransport;
  void writeBlock(std::span<const Byte> block, WriteMode mode) override {
    Bytes framed;
    if (mode == 1 || mode == 2) framed = {kFfPrefix, mode == 1 ? kForwardPrefixE1 : kForwardPrefixE2};
    framed.push_back(kFfPrefix);
    framed.insert(framed.end(), block.begin(), block.end());
    parts_.sendFrame(framed);
    parts_.parser.setForwardMode(static_cast<ForwardMode>(mode <= 2 ? mode : 0));
  }
};

// The HID forms share the reply buffer and the report writing. A write drops an
// unread reply; without a device it sends nothing.
class HidTransport : public Transport {
 public:
  explicit HidTransport(TransportParts& parts) : parts_(parts) {}
  bool overHid() const override { return true; }
  void writeBlock(std::span<const Byte> block, WriteMode) override {
    parts_.inbox.dropHidReply();
    if (parts_.hid != nullptr) writeReports(block);
  }
  bool receiveByte(Byte& b) override { return parts_.inbox.popHid(b); }
  void takeReport(std::uint8_t reportId, const Byte* data, std::size_t size) override {
    // Reports come in during a tick's message round, before its sleep: the waiting
    // loop reads them first.
    parts_.inputActive = true;
    take(reportId, data, size);
  }
  int inputHandle() const override { return parts_.hid != nullptr ? parts_.hid->waitHandle() : -1; }
  void serve(const DeviceProfile& profile, FrameKind) override { forwardPrefix_ = profile.hidForwardPrefix; }

 protected:
  virtual void writeReports(std::span<const Byte> block) = 0;
  virtual void take(std::uint8_t reportId, const Byte* data, std::size_t size) = 0;

  void writeReport(const Byte* report, std::size_t size) {
    const Status written = parts_.hid->writeReport(report, size);
    if (written) return;
    // Not retried: the caller's time-out reports the missing answer.
    char line[300];
    std::snprintf(line, sizeof line, "WRITE ERROR: %s (%x)", written.message().c_str(),
                  static_cast<unsigned>(parts_.hid->lastErrorCode()));
    parts_.status.addLine(line);
  }

  TransportParts& parts_;
  // Stuffed blocks of this family carry the forward prefix.
  bool forwardPrefix_ = false;
};

// One report per block, of the device's output length; its ID tells a short
// block from a long one, and the reply's ID its length.
class SingleReportTransport final : public HidTransport {
 public:
  using HidTransport::HidTransport;

 private:
  void writeReports(std::span<const Byte> block) override {
    const std::size_t length = std::max<std::size_t>(parts_.hid->outputReportLength(), 1);
    Bytes report(length, 0);
    report[0] = block.size() <= kHidShortBlock ? 1 : 2;
    std::copy_n(block.begin(), std::min(block.size(), length - 1), report.begin() + 1);
    writeReport(report.data(), report.size());
  }
  void take(std::uint8_t reportId, const Byte* data, std::size_t size) override {
    const std::span<Byte, LinkInbox::kHidSize> buffer = parts_.inbox.hidBuffer();
    std::copy_n(data, std::min(size, buffer.size()), buffer.begin());
    parts_.inbox.setHidReply(reportId == 1   ? kHidShortReply
                             : reportId == 2 ? kHidLongReply
                                             : static_cast<std::uint16_t>(size));
  }
};

// 64-byte reports numbered in sequence, the content led by its length.
class ChainedReportTransport final : public HidTransport {
 public:
  using HidTransport::HidTransport;

 private:
  void writeReports(std::span<const Byte> block) override {
    Bytes content;
    if (parts_.hidStuffed) {
      if (forwardPrefix_) content.push_back(kForwardPrefixE1);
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
    if (parts_.hidRestartMark) {
      parts_.hidRestartMark = false;
      buffer[0] = buffer[1] = kHidRestartMarkByte;
    }
    for (std::size_t k = 0;; ++k) {
      const bool last = kHidChainPayload * k + (kHidChainPayload - kHidChainHeader) >= count;
      std::array<Byte, kHidReportSize> report{};
      report[0] = 1;
      report[1] = static_cast<Byte>(k | (last ? kHidLastReport : 0));
      std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(kHidChainPayload * k), kHidChainPayload,
                  report.begin() + 2);
      writeReport(report.data(), report.size());
      if (last) break;
    }
  }
  void take(std::uint8_t reportId, const Byte* data, std::size_t size) override {
    if (size != kHidChainReportData || reportId != 1) return;
    const std::uint8_t q = data[0] & kHidSeqMask;
    if (seqExpected_ > kHidLastSeq || q == 0) seqExpected_ = 0;
    if (q != seqExpected_) return;  // out of sequence: an interrupted reply never counts
    const std::span<Byte, LinkInbox::kHidSize> buffer = parts_.inbox.hidBuffer();
    std::copy_n(data + 1, kHidChainPayload, buffer.begin() + static_cast<std::ptrdiff_t>(kHidChainPayload * q));
    if ((data[0] & kHidLastReport) == 0) {
      ++seqExpected_;
      return;
    }
    seqExpected_ = 0;
    const auto n = static_cast<std::uint16_t>(buffer[0] * 256 + buffer[1]);
    std::copy(buffer.begin() + kHidChainHeader, buffer.end(), buffer.begin());
    parts_.inbox.setHidReply(n);
  }

  std::uint8_t seqExpected_ = 0;
};

}  // namespace

void LinkInbox::pushSerial(Byte b) {
  // No overflow check: callers take replies long before 1,023 bytes pile up.
  ring_[ringWrite_] = b;
  ringWrite_ = static_cast<std::uint16_t>((ringWrite_ + 1) % kRingSize);
}

bool LinkInbox::popSerial(Byte& b) {
  if (ringRead_ == ringWrite_) return false;
  b = ring_[ringRead_];
  ringRead_ = static_cast<std::uint16_t>((ringRead_ + 1) % kRingSize);
  return true;
}

void LinkInbox::setHidReply(std::uint16_t count) {
  hidPos_ = 0;
  hidCount_ = count;
}

bool LinkInbox::popHid(Byte& b) {
  if (hidCount_ == 0) return false;
  // A reply may claim more bytes than the buffer holds: the excess reads as nothing.
  bool ok = false;
  if (hidPos_ < kHidSize) {
    b = hid_[hidPos_++];
    ok = true;
  }
  --hidCount_;
  return ok;
}

void LinkInbox::clear() {
  ringRead_ = ringWrite_ = 0;
  hidCount_ = 0;
}

TransportTable::TransportTable(TransportParts& parts)
    : forms_{std::make_unique<StuffedSerialTransport>(parts), std::make_unique<RequestFrameTransport>(parts),
             std::make_unique<PanelFrameTransport>(parts), std::make_unique<SingleReportTransport>(parts),
             std::make_unique<ChainedReportTransport>(parts)} {}

TransportTable::~TransportTable() = default;

Transport& TransportTable::pick(const DeviceProfile& profile, FrameKind replyKind, bool serialPicked) {
  Form form = StuffedSerial;
  if (profile.hid && !serialPicked)
    form = profile.hidChain ? ChainedReports : SingleReports;
  else if (profile.blocksAsFrames)
    form = RequestFrames;
  else if (profile.secondGenPanel)
    form = PanelFrames;
  Transport& picked = *forms_[form];
  picked.serve(profile, replyKind);
  return picked;
}

}  // namespace isp
