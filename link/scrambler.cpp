/*
 * Turns data bytes into scrambled ones and back with a 32-bit state that both ends must hold
 * alike. Each byte is mixed with the four state bytes, then its plain value drives the state on,
 * so both ends must process the same bytes in the same order. They come to share a state either
 * through an announcement, built by ScramblerResync, or through the agreement, which starts from a
 * fixed state and ends with the one in the answer.
 */
#include "link/scrambler.h"

#include <algorithm>


namespace isp {

namespace {

Byte stateByte(std::uint32_t state, int index) { return static_cast<Byte>(state >> (8 * index)); }

// All arithmetic wraps at 32 bits. From state 0 with step 0, the complement FFFFFFFF survives the
// rotation, and plain 01 takes it back to 0.
void advance(std::uint32_t& state, Byte plain, std::uint32_t step) {
  state = ~state + step;
  state = (state << 3) | (state >> 29);
  state += plain;
}

std::uint32_t littleEndian32(std::span<const Byte> b) {
  return b[0] | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16 |
         static_cast<std::uint32_t>(b[3]) << 24;
}

constexpr std::size_t kAgreementLength = 8;
constexpr Byte kQuestion = '?';

}  // namespace

Byte scrambleStep(std::uint32_t& state, Byte plain, std::uint32_t step) {
  Byte c = plain ^ stateByte(state, 0);
  c = static_cast<Byte>(c + stateByte(state, 1));
  c ^= stateByte(state, 2);
  c = static_cast<Byte>(c + stateByte(state, 3));
  advance(state, plain, step);
  return c;
}

// Undoes the mixing of scrambleStep in reverse order, and feeds advance the recovered byte, not
// the wire byte. With state 04030201, plain 10 goes out as 14 and comes back through 10, 13 and 11
// to 10 (all hex).
Byte descrambleStep(std::uint32_t& state, Byte scrambled, std::uint32_t step) {
  Byte p = static_cast<Byte>(scrambled - stateByte(state, 3));
  p ^= stateByte(state, 2);
  p = static_cast<Byte>(p - stateByte(state, 1));
  p ^= stateByte(state, 0);
  advance(state, p, step);
  return p;
}

std::uint32_t scramblerSeed(std::uint32_t tickCount, std::uint16_t r) {
  return (tickCount % 65536u) * 65536u + r;
}

void Scrambler::startSession(std::uint32_t tickCount, std::uint16_t r) {
  ScrambleOn = false;
  ScrambleState = scramblerSeed(tickCount, r);
}

Byte Scrambler::Scramble(Byte plain) { return ScrambleOn ? scrambleStep(ScrambleState, plain, constants.step) : plain; }

ScramblerResync::ScramblerResync(Scrambler& scrambler, bool noScrambling)
    : scrambler_(scrambler), noScrambling_(noScrambling) {
  scrambler_.ScrambleOn = !noScrambling_;
}

std::optional<ResyncRound> ScramblerResync::nextRound() {
  if (noScrambling_ || acknowledged_ || rounds_ >= kMaxRounds) return std::nullopt;
  ++rounds_;
  // the reset sequence and the announcement itself always leave unscrambled
  scrambler_.ScrambleOn = false;
  // Moved on before it is copied into the announcement, so finish resumes scrambling from exactly
  // the state last announced.
  scrambler_.ScrambleState += scrambler_.constants.announceStep;
  ResyncRound round;
  const auto reset = scrambler_.constants.resetSequence();
  round.reset.assign(reset.begin(), reset.end());
  round.announcement = {scrambler_.constants.announceCommand};
  for (int i = 0; i < 4; ++i) round.announcement.push_back(stateByte(scrambler_.ScrambleState, i));
  return round;
}

// An acknowledgement sticks: a later time-out or other byte does not clear it.
void ScramblerResync::reply(std::optional<Byte> b) { acknowledged_ = acknowledged_ || b == kAck; }

void ScramblerResync::finish() { scrambler_.ScrambleOn = !noScrambling_; }

Bytes beginAgreement(Scrambler& scrambler, std::uint32_t tickCount) {
  // the old state goes along as entropy: the loader may mix it into its answer
  const auto signedState = static_cast<std::int32_t>(scrambler.ScrambleState);
  // Signed division rounds toward zero, so these bytes can differ from a plain shift: state
  // FFFFFFFF is -1, and -1 / 256 gives 00, not FF. The block must be built before the state is
  // replaced below.
  Bytes block = {static_cast<Byte>(tickCount), stateByte(scrambler.ScrambleState, 0),
                 static_cast<Byte>(signedState / 256), static_cast<Byte>(signedState / 65536),
                 kQuestion, kQuestion, kQuestion, kQuestion};
  scrambler.ScrambleState = scrambler.constants.agreementState;
  scrambler.ScrambleOn = true;
  return block;
}

bool adoptAgreedState(Scrambler& scrambler, std::span<const Byte> answer) {
  if (answer.size() != kAgreementLength) return false;
  scrambler.ScrambleState = littleEndian32(answer.subspan(4));
  return true;
}

Bytes agreementConfirmation() { return Bytes(kAgreementLength, kQuestion); }
Bytes agreementGreeting() { return Bytes(kAgreementLength, kQuestion); }

Byte DeviceScrambler::descramble(Byte wire) { return on ? descrambleStep(state, wire, constants.step) : wire; }

bool DeviceScrambler::takeAnnouncement(std::span<const Byte> plainBlock) {
  if (plainBlock.size() != 5 || plainBlock[0] != constants.announceCommand) return false;
  state = littleEndian32(plainBlock.subspan(1));
  on = true;
  return true;
}

void DeviceScrambler::startAgreement() {
  state = constants.agreementState;
  on = true;
}

// The length test comes first, as it keeps begin() + 4 in range. Eight question marks, as in
// agreementConfirmation, pass too.
bool DeviceScrambler::isAgreementBlock(std::span<const Byte> plainBlock) {
  return plainBlock.size() == kAgreementLength &&
         std::all_of(plainBlock.begin() + 4, plainBlock.end(), [](Byte b) { return b == kQuestion; });
}

Bytes DeviceScrambler::agreementAnswer(std::span<const Byte> plainBlock, std::uint32_t newState) {
  // A shorter block is padded with zeros, so newState starts at offset 4, where adoptAgreedState
  // reads it.
  Bytes answer(plainBlock.begin(), plainBlock.begin() + std::min<std::size_t>(4, plainBlock.size()));
  answer.resize(4, 0);
  for (int i = 0; i < 4; ++i) answer.push_back(stateByte(newState, i));
  state = newState;
  return answer;
}

}  // namespace isp
