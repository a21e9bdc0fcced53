#pragma once
// The byte scrambler of data blocks sent to the serial boot loaders: a 32-bit state
// that the program and the loader advance in step, once per scrambled byte. Only
// the program's direction is scrambled; replies are plain.
//
// Both ends are here, without any I/O: the program's side (`Scramble`, session
// seeding, the rounds of `ResyncScrambler` and the halves of `AgreeScramblerState`)
// and the loader's side (`DeviceScrambler`) for the device models.
#include <cstdint>
#include <optional>
#include <span>

#include "link/device_contract.h"
#include "platform/bytes.h"

namespace isp {

// One scrambling step from `state`: the scrambled byte; the state moves on by the
// plain byte, so a lost or corrupted byte puts the two ends out of step until the
// next announcement.
// `step` is the contract's scrambler step.
Byte scrambleStep(std::uint32_t& state, Byte plain, std::uint32_t step);
// The loader's inverse of scrambleStep: the plain byte, with the same state change.
Byte descrambleStep(std::uint32_t& state, Byte scrambled, std::uint32_t step);

// The session's starting state: (tick count mod 65,536) · 65,536 + r, r in 0..65,534.
std::uint32_t scramblerSeed(std::uint32_t tickCount, std::uint16_t r);

// The program's scrambler of one session.
struct Scrambler {
  bool ScrambleOn = false;
  std::uint32_t ScrambleState = 0;
  ScramblerConstants constants = DeviceContract{}.scrambler;  // the link's contract sets its own

  // Session start: off, seeded from the clock and a random number.
  void startSession(std::uint32_t tickCount, std::uint16_t r);
  // The byte as it goes on the wire; the identity (state untouched) while off.
  Byte Scramble(Byte plain);
};

// Bytes of one announcement round of `ResyncScrambler`, in the order they leave:
// `reset` sent kResetRepeats times as frames of its own, then `announcement` as an
// unscrambled data block (write mode 0).
struct ResyncRound {
  static constexpr int kResetRepeats = 3;
  Bytes reset;
  Bytes announcement;
};

// `ResyncScrambler` without the I/O. The channel layer drives it:
//   ScramblerResync resync(scrambler, typeIsNotScrambled);
//   while (auto round = resync.nextRound()) {
//     send round->reset kResetRepeats times, then round->announcement;
//     wait up to 1,200 ms for one byte; stop on abort; resync.reply(byte or nothing);
//   }
//   resync.finish();
class ScramblerResync {
 public:
  static constexpr int kMaxRounds = 4;
  static constexpr Byte kAck = 0x2B;

  ScramblerResync(Scrambler& scrambler, bool noScrambling);
  // The next round to send (scrambling is off meanwhile and the state has moved on
  // by the announcement step); nothing once acknowledged, after four rounds, or when
  // the type is never scrambled.
  std::optional<ResyncRound> nextRound();
  // The byte that ended the wait for the loader's answer, or nothing on time-out.
  void reply(std::optional<Byte> b);
  bool acknowledged() const { return acknowledged_; }
  // Scrambling on again, acknowledged or not (off for unscrambled types).
  void finish();

 private:
  Scrambler& scrambler_;
  bool noScrambling_;
  int rounds_ = 0;
  bool acknowledged_ = false;
};

// `AgreeScramblerState`, the program's side, after the loader greeted with
// "????????" and the input was discarded for 50..99 ms.
// The eight-byte block to send as a data block (write mode 0): built from the
// current state and tick count, after which the state is the fixed agreement state
// and scrambling is on, so the block leaves scrambled under it.
Bytes beginAgreement(Scrambler& scrambler, std::uint32_t tickCount);
// The loader's eight-byte answer: its bytes 5..8 are the state from now on (least
// significant first). False, with the state unchanged, for an answer of another length.
bool adoptAgreedState(Scrambler& scrambler, std::span<const Byte> answer);
// Sent (scrambled under the agreed state) to close the agreement.
Bytes agreementConfirmation();

// The loader's greeting that asks for the agreement.
Bytes agreementGreeting();

// The loader's end of the scrambler.
struct DeviceScrambler {
  bool on = false;
  std::uint32_t state = 0;
  ScramblerConstants constants = DeviceContract{}.scrambler;  // the device's contract sets its own

  // A received data or check byte of a stuffed block; unchanged while off.
  Byte descramble(Byte wire);
  // An unscrambled block `C4 s0 s1 s2 s3` announces a new state: take it, switch on,
  // and answer kAck. False for any other block.
  bool takeAnnouncement(std::span<const Byte> plainBlock);
  // After sending the greeting: the program's block arrives under the agreement state.
  void startAgreement();
  // Whether a descrambled block is the program's half of the agreement.
  static bool isAgreementBlock(std::span<const Byte> plainBlock);
  // The answer to the program's block: its first four bytes echoed, then `newState`
  // (least significant byte first), which the loader uses from now on.
  Bytes agreementAnswer(std::span<const Byte> plainBlock, std::uint32_t newState);
};

}  // namespace isp
