#include "engine/bus_scan.h"

#include <array>

#include "engine/engine.h"

namespace isp {
namespace {

using namespace contract::bus;

// A group request is repeated this often before its group counts as empty.
constexpr int kPrefixTries = 3;
// A group has answered when this many raw bytes came back.
constexpr Byte kPrefixAnswerBytes = 2;
constexpr int kPrefixLevels = 10;
// A range request is repeated until two outcomes agree; a range whose outcome keeps
// flipping counts as answered after this many, so a module is never lost to noise
// and the scan still ends.
constexpr int kRangeTries = 8;
// The probe asks each address this often for two equal version replies.
constexpr int kProbeTries = 6;
constexpr std::uint16_t kBroadcastBit = 0x8000;

Byte hiByte(std::uint16_t v) { return static_cast<Byte>(v >> 8); }
Byte loByte(std::uint16_t v) { return static_cast<Byte>(v); }
bool isDigit(Byte b) { return b >= '0' && b <= '9'; }

bool anyPossible(const PrefixScanTable& table, std::uint16_t from, std::uint16_t count) {
  for (std::uint16_t a = from; a < from + count; ++a)
    if (table[a]) return true;
  return false;
}

void ruleOut(PrefixScanTable& table, std::uint16_t from, std::uint16_t count) {
  for (std::uint16_t a = from; a < from + count; ++a) table[a] = false;
}

bool groupAnswers(Engine& e, Byte cmd, std::uint16_t mask, std::uint16_t value) {
  const std::array<Byte, 5> request{cmd, hiByte(mask), loByte(mask), hiByte(value), loByte(value)};
  for (int attempt = 0; attempt < kPrefixTries && !e.aborted(); ++attempt) {
    listenToBus(e, request);
    if (e.link().replies().rxByteCount() >= kPrefixAnswerBytes) return true;
  }
  return false;
}

// The range scan's recursion with its progress count.
class RangeScanner {
 public:
  RangeScanner(Engine& e, PrefixScanTable& found, std::int32_t total) : e_(e), found_(found), total_(total) {}

  void scan(std::uint16_t low, std::uint16_t high) {
    if (e_.aborted()) return;
    const bool answered = rangeAnswers(low, high);
    if (e_.aborted()) return;
    if (answered && low == high) {
      found_[low] = true;
      advance(1);
    } else if (answered) {
      const auto mid = static_cast<std::uint16_t>((low + high) / 2);
      scan(low, mid);
      scan(static_cast<std::uint16_t>(mid + 1), high);
    } else {
      advance(high + 1 - low);
    }
  }

 private:
  bool rangeAnswers(std::uint16_t low, std::uint16_t high) {
    const std::array<Byte, 5> request{kRangeQuery, hiByte(low), loByte(low), hiByte(high), loByte(high)};
    std::optional<bool> previous;
    for (int attempt = 0; attempt < kRangeTries && !e_.aborted(); ++attempt) {
      listenToBus(e_, request);
      const bool answered = e_.link().replies().rxByteCount() >= 1;
      if (previous == answered) return answered;
      previous = answered;
    }
    return true;
  }
  void advance(std::int32_t n) {
    done_ += n;
    e_.status().setProgress(done_, total_, 1);
  }

  Engine& e_;
  PrefixScanTable& found_;
  std::int32_t total_;
  std::int32_t done_ = 0;
};

// Walks down from `high` past addresses whose answer is not a version reply (the
// controller's own, say) to the first that answers properly or not at all.
std::uint16_t probeBusAddress(Engine& e, std::uint16_t high) {
  std::uint16_t& target = e.ps.TargetAddress;
  target = high;
  const std::array<Byte, 1> query{kVersionQuery};
  for (;;) {
    Bytes previous;
    Bytes reply;
    for (int attempt = 0; attempt < kProbeTries && !e.aborted(); ++attempt) {
      reply = listenToBus(e, query);
      if (reply == previous) break;
      previous = reply;
    }
    if (e.aborted() || reply.empty() || validVersionReply(reply) || target == 0) return target;
    --target;
  }
}

}  // namespace

Bytes listenToBus(Engine& e, std::span<const Byte> payload, std::uint32_t ms) {
  Link& link = e.link();
  link.SendFrame(payload, 0);
  Bytes reply;
  e.flags().Deadline = ms + kDeadlineExpired;
  do {
    link.Tick();
    Byte b = 0;
    while (link.ReceiveByte(b)) reply.push_back(b);
  } while (!e.aborted() && e.flags().Deadline >= kDeadlineExpired);
  return reply;
}

bool validVersionReply(const Bytes& r) {
  return r.size() == 11 && r[0] == 'V' && isDigit(r[1]) && r[2] == '.' && isDigit(r[3]) && isDigit(r[4]) &&
         (r[7] ^ r[9]) == 0xFF && (r[8] ^ r[10]) == 0xFF;
}

void PrefixScan(Engine& e, const std::string& message, PrefixScanTable& table, Byte cmd) {
  table.set();
  e.status().addLine(message);
  std::uint16_t mask = 512;
  std::uint16_t step = 512;
  for (int level = 0; level < kPrefixLevels && !e.aborted(); ++level) {
    e.status().setProgress(level, kPrefixLevels, 1);
    // The mask keeps the top bits, so each group is the run of `step` addresses from value.
    for (std::uint16_t value = 0; value < kBusAddressCount && !e.aborted(); value += step) {
      if (!anyPossible(table, value, step)) continue;
      if (!groupAnswers(e, cmd, mask, value) && !e.aborted()) ruleOut(table, value, step);
    }
    mask |= mask >> 1;
    step >>= 1;
  }
  if (!e.aborted()) e.status().setProgress(100, 100, 1);
}

void RangeScan(Engine& e, const std::string& message, BusModules& bus, std::uint16_t low, std::uint16_t high) {
  const std::int32_t total = high + 1 - low;
  e.status().addLine(message);
  const std::uint16_t found = probeBusAddress(e, high);
  bus.BroadcastAddress = static_cast<std::uint16_t>(found | kBroadcastBit);
  e.ps.TargetAddress = bus.BroadcastAddress;
  bus.table.clear();
  if (e.aborted()) return;
  PrefixScanTable present;
  RangeScanner(e, present, total).scan(low, high);
  bus.table.takePresent(present);
}

}  // namespace isp
