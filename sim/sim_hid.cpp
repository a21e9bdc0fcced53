/*
 * Turns output reports into whole requests for the device model and packs the model's replies into
 * input reports. A report passes from writeReport to takeReport, which strips the padding or joins
 * a chain, and then to takeContent, which unwraps stuffing and hands the block to the model.
 * Replies take the other way: run() collects the output due by now and gives each group to
 * deliver(). The chain buffer and the expected sequence number live on between reports, so the
 * reports of one chain must arrive in order.
 */
#include "sim/sim_hid.h"

#include <algorithm>

#include "link/frame_codec.h"
#include "link/request_parser.h"
#include "platform/usb_vendor.h"

namespace isp::sim {
namespace {

constexpr std::uint8_t kLastReport = 0x80;
constexpr std::uint8_t kSeqMask = 0x7F;
// Data bytes of a chained report after its ID and sequence bytes.
constexpr std::size_t kChainPayload = 62;
constexpr std::size_t kChainHeader = 2;
// The updater takes a chained reply of at most three reports.
constexpr std::size_t kMaxReplyContent = 3 * kChainPayload - kChainHeader;
// Single input reports: ID 1 carries up to 32 bytes, ID 2 up to 132.
constexpr std::size_t kShortReply = 32;
constexpr std::size_t kLongReply = 132;

// Stuffed content: optionally E1, then 00 00 00 ... 00 "i".
bool looksStuffed(const Bytes& c, std::size_t from) {
  // Five bytes are the least that hold three leading zeros and a separate closing 00 "i", so the
  // two tests never share a byte.
  return c.size() >= from + 5 && c[from] == 0 && c[from + 1] == 0 && c[from + 2] == 0 && c[c.size() - 2] == 0 &&
         c.back() == 'i';
}

}  // namespace

SimHid::SimHid(BootLoaderModel& model, Clock& clock, bool chained, std::size_t outputLength)
    : model_(model), clock_(clock), chained_(chained), outputLength_(outputLength) {
  info_.path = "sim-hid-" + std::to_string(model.settings().type);
  info_.vendorId = model.settings().contract.usbVendorId;
  info_.productId = model.settings().type;
  info_.product = std::string(model.family().name);
}

Status SimHid::writeReport(const std::uint8_t* report, std::size_t size) {
  // Replies already due go out before the new request reaches the model; the second run() delivers
  // what the request makes due at once.
  run();
  if (!present()) {
    errorCode_ = kNotConnected;
    return Status(ErrorKind::Io, "The device is not connected.");
  }
  errorCode_ = 0;
  takeReport(report, size);
  run();
  return Status::ok();
}

void SimHid::takeReport(const std::uint8_t* report, std::size_t size) {
  if (size < 2) return;
  if (!chained_) {
    if (report[0] != 1 && report[0] != 2) return;
    // The block's length is not sent: the padding zeros are dropped.
    std::size_t end = size;
    while (end > 1 && report[end - 1] == 0) --end;
    // Zeros that ended the block itself go with the padding, hence the flag: 01 41 00 42 00 00
    // reaches the model as 41 00 42.
    takeContent(Bytes(report + 1, report + end), true);
    return;
  }
  if (size != kChainReport || report[0] != 1) return;
  const int seq = report[1] & kSeqMask;
  // Sequence 0 starts afresh even in the middle of another chain.
  if (seq == 0) {
    chain_.clear();
    nextSeq_ = 0;
  }
  if (seq != nextSeq_) {
    nextSeq_ = -1;  // a broken chain is dropped until the next one starts
    return;
  }
  chain_.insert(chain_.end(), report + 2, report + size);
  ++nextSeq_;
  if ((report[1] & kLastReport) == 0) return;
  nextSeq_ = -1;
  if (chain_[0] == 0xFF && chain_[1] == 0xFF) {
    // The restart mark stands in place of the length: the request restarts the
    // exchange and its content length is not known.
    ++restartMarks_;
    return;
  }
  const std::size_t count = static_cast<std::size_t>(chain_[0]) << 8 | chain_[1];
  // A length of 100 needs 102 bytes, which two reports (124) hold; a chain too short for its
  // length is dropped without an error.
  if (kChainHeader + count > chain_.size()) return;
  takeContent(Bytes(chain_.begin() + kChainHeader, chain_.begin() + static_cast<std::ptrdiff_t>(kChainHeader + count)));
}

void SimHid::takeContent(Bytes content, bool zeroTrimmed) {
  const std::size_t from = !content.empty() && content[0] == kForwardPrefixE1 ? 1 : 0;
  const bool forwarded = from == 1 && looksStuffed(content, from);
  if (looksStuffed(content, from)) {
    StuffedFrameParser parser;
    for (std::size_t i = from; i < content.size(); ++i) {
      if (auto block = parser.feed(content[i])) {
        // The break has to follow, as the loop would go on indexing replaced content. If no block
        // completes, the content is passed on still stuffed.
        content = std::move(*block);
        break;
      }
    }
  }
  requests_.push_back(content);
  model_.receiveBlock(content, clock_.tickCount(), forwarded, zeroTrimmed);
}

void SimHid::run() {
  const std::uint32_t now = clock_.tickCount();
  Bytes reply;
  std::uint32_t due = 0;
  for (const WireByte& w : model_.takeOutput(now)) {
    // Bytes due at the same millisecond form one reply: due times 5, 5, 7 give two.
    if (!reply.empty() && w.dueMs != due) {
      deliver(reply);
      reply.clear();
    }
    due = w.dueMs;
    reply.push_back(w.value);
  }
  if (!reply.empty()) deliver(reply);
}

void SimHid::deliver(const Bytes& reply) {
  if (!handler_) return;
  if (!chained_) {
    // A reply of 33 bytes goes out under ID 2 with 99 zeros behind it.
    Bytes data(reply.size() <= kShortReply ? kShortReply : kLongReply, 0);
    std::copy_n(reply.begin(), std::min(reply.size(), data.size()), data.begin());
    handler_(reply.size() <= kShortReply ? 1 : 2, data.data(), data.size());
    return;
  }
  const std::size_t count = std::min(reply.size(), kMaxReplyContent);
  Bytes buffer(3 * kChainPayload, 0);
  buffer[0] = static_cast<Byte>(count >> 8);
  buffer[1] = static_cast<Byte>(count);
  std::copy_n(reply.begin(), count, buffer.begin() + kChainHeader);
  for (std::size_t k = 0;; ++k) {
    // The first report has room for 60 content bytes beside the length: 60 fit in one, 61 take
    // two, and the limit of 184 ends exactly with the third.
    const bool last = kChainPayload * k + (kChainPayload - kChainHeader) >= count;
    Bytes data(1 + kChainPayload);
    data[0] = static_cast<Byte>(k | (last ? kLastReport : 0));
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(kChainPayload * k), kChainPayload, data.begin() + 1);
    handler_(1, data.data(), data.size());
    if (last) break;
  }
}

}  // namespace isp::sim
