/*
 * Fills a contract from the compiled-in defaults and computes the answers that depend on its
 * values. The constructor copies tables, commands and constants in three steps that touch separate
 * fields. The methods read those fields at the time of the call, so a value replaced after
 * construction takes effect in the next answer. Lookups hand out views or pointers into the
 * contract's own tables, while the challenge and checksum routines return plain values and change
 * nothing.
 */
#include "link/device_contract.h"

#include <algorithm>

#include "link/contract_defaults.h"
#include "link/device_profile.h"

namespace isp {
namespace {

// The second mask turns a shift by 8 into 0, so n = 0 returns v unchanged. The cast drops the bits
// pushed past the byte: 0x81 rotated by 1 is 0x103, cut to 0x03.
std::uint8_t rotl8(std::uint8_t v, unsigned n) {
  n &= 7;
  return static_cast<std::uint8_t>((v << n) | (v >> ((8 - n) & 7)));
}
// Zero is handled apart because shifting a 32-bit value by 32 is undefined.
std::uint32_t rotl32(std::uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

// Keeps the order of the rows, which decides the result when a type appears twice, as bytesFor
// takes the first match.
TypedTable tableOf(std::span<const contract::TypedBytes> rows) {
  TypedTable t;
  t.reserve(rows.size());
  for (const auto& r : rows) t.push_back({r.type, std::string(r.bytes)});
  return t;
}

template <std::size_t N>
std::array<std::string, N> stringsOf(const std::array<std::string_view, N>& views) {
  std::array<std::string, N> out;
  std::transform(views.begin(), views.end(), out.begin(), [](std::string_view v) { return std::string(v); });
  return out;
}

// Expects empty startCycles and busProbes: these two are appended to, so a second call would
// double their rows, while the other tables are replaced.
void takeTables(DeviceContract& c) {
  using namespace contract;
  c.wakeStrings = tableOf(kWakeStrings);
  c.secondWakeStrings = tableOf(kSecondWakeStrings);
  c.wakeTexts15 = tableOf(kWakeTexts15);
  c.startCommands = tableOf(kStartCommands);
  c.preludeCommands = tableOf(kPreludeCommands);
  c.alternativeStartCommands = tableOf(kAlternativeStartCommands);
  c.jumpCommands = tableOf(kJumpCommands);
  c.resetRequests = tableOf(kResetRequests);
  c.speedCommands = tableOf(kSpeedCommands);
  for (const auto& s : kStartCycles) c.startCycles.push_back({s.type, stringsOf(s.commands)});
  for (const auto& p : kBusProbes)
    c.busProbes.push_back({p.type, std::string(p.request), std::string(p.reply), std::string(p.altRequest),
                           std::string(p.altReply)});
}

void takeCommands(DeviceContract& c) {
  using namespace contract;
  c.type7Greeting = kType7Greeting;
  c.type7Answer = kType7Answer;
  c.type7SpeedHead = kType7SpeedHead;
  c.type7CheckStart = kType7CheckStart;
  c.challengeRestartGuard = kChallengeRestartGuard;
  c.unprotectGuard = kUnprotectGuard;
  c.unlockType262 = stringsOf(kUnlockType262);
  c.unlockPagedFlash = stringsOf(kUnlockPagedFlash);
  c.unlockSk5 = stringsOf(kUnlockSk5);
  c.unlockSk3Sk11 = stringsOf(kUnlockSk3Sk11);
  c.unlockSk30 = stringsOf(kUnlockSk30);
  c.erasePrepare49 = kErasePrepare49;
  c.writeFinish49 = kWriteFinish49;
  c.finishSk24 = kFinishSk24;
  c.closeSk17Sk19 = kCloseSk17Sk19;
  c.neutralVersionMarker = kNeutralVersionMarker;
  c.versionWindowRequest = kVersionWindowRequest;
  c.type10Start = kType10Start;
  c.defaultsRequest = kDefaultsRequest;
  c.defaultsGreeting = kDefaultsGreeting;
  c.defaultsCommand = kDefaultsCommand;
  c.defaultsDone = kDefaultsDone;
}

void takeConstants(DeviceContract& c) {
  using namespace contract;
  c.syncReplyHead = kSyncReplyHeadByte;
  c.containerKeyInit = kContainerKeyInit;
  c.containerSumInit = kContainerSumInit;
  c.usbVendorId = kUsbVendorId;
  // Filled by position, here and in the scrambler below, so the values must follow the order in
  // which the structs declare their fields.
  c.challenges = {kStartChallengeRoundKey, kSerialChallengeBase, kSerialChallengeStep, kRegionChallengeBase};
  c.scrambler = {kScrambleStep, kAnnounceStep, kAgreementState, kScramblerResetFiller, kAnnounceCommand};
  // The key text is cut or padded with 00 to 16 bytes.
  std::copy_n(kExchangeKeyText.begin(), std::min<std::size_t>(kExchangeKeyText.size(), 16), c.exchange.key.begin());
  c.exchange.startRequest = kEncryptedStartRequest;
  c.exchange.startEcho = kEncryptedStartEcho;
  c.exchange.startReady = kEncryptedStartReady;
  c.tableChecksumSeed = kTableChecksumSeed;
  c.programIdentitySeed = kProgramIdentitySeed;
}

}  // namespace

// The view points into the table and lasts only until that row is changed or the table is
// destroyed. A row with empty bytes looks the same as no row.
std::string_view bytesFor(const TypedTable& table, std::uint16_t type) {
  for (const TypedBytes& row : table)
    if (row.type == type) return row.bytes;
  return {};
}

DeviceContract::DeviceContract() {
  takeTables(*this);
  takeCommands(*this);
  takeConstants(*this);
}

// Works in place, so the order of i matters: from i = 1 on, the left neighbour already holds this
// round's value, while the byte three ahead is still the old one up to i = 4. The rotation runs
// from 1 to 7 and is never zero.
std::array<std::uint8_t, 8> ChallengeConstants::answerStart(std::array<std::uint8_t, 8> c) const {
  for (unsigned r = 0; r < 9; ++r)
    for (unsigned i = 0; i < 8; ++i) {
      auto x = static_cast<std::uint8_t>(c[i] + c[(i + 7) % 8] + startRoundKey[r]);
      c[i] = rotl8(static_cast<std::uint8_t>(x ^ c[(i + 3) % 8]), 1 + (r + i) % 7);
    }
  return c;
}

// 40 rounds over the device's 32-bit challenge.
std::uint32_t ChallengeConstants::answerSerial(std::uint32_t x) const {
  // Both uses of x read the value from before the round, and sums wrap at 32 bits. Round 0 mixes
  // in serialBase, round 1 serialBase + serialStep.
  for (std::uint32_t r = 0; r < 40; ++r) x = rotl32(x ^ (serialBase + r * serialStep), 5) + (x >> 7);
  return x;
}

// 60 rounds over the device's 32-bit challenge.
std::uint32_t ChallengeConstants::answerRegion(std::uint32_t x) const {
  // The addition is inside the rotation and the XOR with x >> 3 outside it; round 1 flips bit 8 of
  // regionBase.
  for (std::uint32_t r = 0; r < 60; ++r) x = rotl32(x + (regionBase ^ (r << 8)), 11) ^ (x >> 3);
  return x;
}

// A 15-character text wins over a wake string when a type has both.
std::string DeviceContract::wakeText(std::uint16_t type) const {
  const std::string_view text15 = bytesFor(wakeTexts15, type);
  if (text15.empty()) return std::string(bytesFor(wakeStrings, type));
  // The dialer takes two fillers before its text; the sirens their type byte after it.
  if (profileOf(type).wake.fillersBeforeText) return std::string("\xFF\xFF") + std::string(text15);
  // Only the low byte of the type fits: 262 (0x106) would add 0x06.
  return std::string(text15) + static_cast<char>(type & 0xFF);
}

// The pointer leads into startCycles, so adding or removing cycles can invalidate it.
const StartCycle* DeviceContract::startCycleOf(std::uint16_t type) const {
  for (const StartCycle& c : startCycles)
    if (c.type == type) return &c;
  return nullptr;
}

// Reads exactly 128 bytes, so the caller must supply a full block.
std::uint32_t DeviceContract::tableBlockChecksum(const std::uint8_t* block) const {
  return contract::blockSignature(tableChecksumSeed, block);
}

// Bytes after the last full block are ignored: 300 bytes count as two blocks. A wholly blank
// program, or one under 128 bytes, yields the seed itself.
std::uint32_t DeviceContract::programIdentity(const std::uint8_t* program, std::size_t bytes) const {
  return contract::programIdentity(programIdentitySeed, program, bytes);
}

// The cast drops the carry: from 0x80, a byte of 0x01 gives 0x101 + 1, cut to 0x02. Empty input
// returns type7CheckStart.
std::uint8_t DeviceContract::type7SpeedCheck(std::span<const std::uint8_t> headAndPair) const {
  std::uint8_t s = type7CheckStart;
  for (std::uint8_t b : headAndPair) s = static_cast<std::uint8_t>(((s << 1) | (s >> 7)) + b);
  return s;
}

}  // namespace isp
