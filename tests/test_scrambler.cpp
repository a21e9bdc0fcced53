/*
 * Checks a stateful byte scrambler by pairing the sending side with a model of the receiving
 * device. While scrambling is on, both ends hold a 32-bit state that moves on with each plain
 * byte, so they must see the same bytes in the same order, and one lost byte puts them out of
 * step. Two ways to a common state are covered: a resync, which announces a new state in plain,
 * and an agreement, in which the device supplies it. The helpers take both ends by reference, so
 * state carries over from block to block within a test.
 */
#include <gtest/gtest.h>

#include <random>

#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/scrambler.h"

namespace isp {
namespace {

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated.
Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (Byte& x : b) x = static_cast<Byte>(gen());
  return b;
}

Bytes scrambleAll(Scrambler& s, const Bytes& plain) {
  Bytes out;
  for (Byte p : plain) out.push_back(s.Scramble(p));
  return out;
}

Bytes descrambleAll(DeviceScrambler& d, const Bytes& wire) {
  Bytes out;
  for (Byte c : wire) out.push_back(d.descramble(c));
  return out;
}

TEST(Scrambler, OneStepByHand) {
  std::uint32_t state = 0x04030201;
  // ((0x10 ^ 01) + 02) ^ 03) + 04
  EXPECT_EQ(scrambleStep(state, 0x10, DeviceContract{}.scrambler.step), 0x14);
  // not, + K1, rotate left 3, + plain byte
  EXPECT_EQ(state, 0x39BCD93Bu);
}

TEST(Scrambler, StateStepMatchesItsDefinitionForManyStates) {
  std::mt19937 gen(5);
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t before = gen();
    const Byte p = static_cast<Byte>(gen());
    std::uint32_t state = before;
    const Byte c = scrambleStep(state, p, DeviceContract{}.scrambler.step);
    // Summed in 64 bits so that the carry out of bit 31 is dropped by the explicit cast below.
    const std::uint64_t sum = static_cast<std::uint64_t>(~before & 0xFFFFFFFFu) + contract::kScrambleStep;
    const std::uint32_t added = static_cast<std::uint32_t>(sum);
    // Rotate left by 3, spelled out: 0x80000001 shifts to 0x00000008 in 32 bits, and its top three
    // bits come back as 4, giving 0x0000000C.
    const std::uint32_t rotated = static_cast<std::uint32_t>((static_cast<std::uint64_t>(added) << 3) |
                                                             (added >> 29));
    EXPECT_EQ(state, rotated + p);
    const auto s = [&](int k) { return static_cast<Byte>(before >> (8 * k)); };
    EXPECT_EQ(c, static_cast<Byte>(static_cast<Byte>(static_cast<Byte>((p ^ s(0)) + s(1)) ^ s(2)) + s(3)));
  }
}

// The low 16 bits of the first argument become the upper half of the state, the second argument
// the lower half: 0x0001ABCD and 0x1234 give 0xABCD1234, with the 1 dropped. ScrambleOn is set
// beforehand so that the switch-off shows.
TEST(Scrambler, SessionStartIsOffAndSeededFromTheClock) {
  Scrambler s;
  s.ScrambleOn = true;
  s.startSession(0x0001ABCD, 0x1234);
  EXPECT_FALSE(s.ScrambleOn);
  EXPECT_EQ(s.ScrambleState, 0xABCD1234u);
  EXPECT_EQ(scramblerSeed(0xFFFFFFFF, 65534), 0xFFFFFFFEu);
}

TEST(Scrambler, OffPassesBytesUnchangedAndKeepsTheState) {
  Scrambler s;
  s.ScrambleState = 0x12345678;
  const Bytes block = randomBytes(64, 1);
  EXPECT_EQ(scrambleAll(s, block), block);
  EXPECT_EQ(s.ScrambleState, 0x12345678u);
}

TEST(Scrambler, SameStateSameBytesAndTheStateFollowsThePlainBytes) {
  const Bytes block = randomBytes(40, 2);
  Scrambler a{true, 0xCAFEF00D}, b{true, 0xCAFEF00D};
  const Bytes wire = scrambleAll(a, block);
  EXPECT_EQ(scrambleAll(b, block), wire);
  EXPECT_EQ(a.ScrambleState, b.ScrambleState);
  EXPECT_NE(wire, block);

  Bytes other = block;
  // The plain byte is added last in a step, so flipping bit 0 of the final byte leaves the two
  // states exactly 1 apart.
  other.back() ^= 0x01;
  Scrambler c{true, 0xCAFEF00D};
  scrambleAll(c, other);
  EXPECT_NE(c.ScrambleState, a.ScrambleState);
}

TEST(Scrambler, DeviceRecoversEveryBlockWhileInStep) {
  for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x80000000u, 0x13579BDFu}) {
    Scrambler host{true, start};
    DeviceScrambler device{true, start};
    for (unsigned blockNo = 0; blockNo < 20; ++blockNo) {
      // The product is taken before the remainder, so lengths run 1, 14, 27 and so on up to 248.
      // Both ends live across all 20 blocks, so a slip in one would spoil those after it.
      const Bytes block = randomBytes(1 + blockNo * 13 % 255, blockNo);
      EXPECT_EQ(descrambleAll(device, scrambleAll(host, block)), block);
    }
    EXPECT_EQ(device.state, host.ScrambleState);
  }
}

// Drives the program's resynchronisation against a device model: each round's
// announcement reaches the device (unless `lost`), which answers 0x2B when it takes it.
struct ResyncOutcome {
  int rounds = 0;
  bool acknowledged = false;
};
// Plays the caller's part: nextRound() yields a round or nothing, reply() reports the answer or
// its absence before the next round, and finish() settles whether scrambling goes back on.
ResyncOutcome runResync(Scrambler& host, DeviceScrambler& device, bool noScrambling, int lostRounds) {
  ScramblerResync resync(host, noScrambling);
  ResyncOutcome out;
  while (auto round = resync.nextRound()) {
    ++out.rounds;
    EXPECT_FALSE(host.ScrambleOn);
    EXPECT_EQ(round->reset, Bytes(contract::kScramblerReset.begin(), contract::kScramblerReset.end()));
    std::optional<Byte> answer;
    // The round number is tested first so that a lost announcement never touches the device's
    // state. With lostRounds 3, round 4 is the first to be delivered.
    if (out.rounds > lostRounds && device.takeAnnouncement(round->announcement)) answer = 0x2B;
    resync.reply(answer);
  }
  resync.finish();
  out.acknowledged = resync.acknowledged();
  return out;
}

// The state is advanced first and then sent low byte first after the command byte. Scrambling must
// be off by then, because a device that lost step could not read a scrambled announcement.
TEST(ScramblerResync, AnnouncementCarriesTheAdvancedStateUnscrambled) {
  Scrambler host{true, 0x11223344};
  ScramblerResync resync(host, false);
  const auto round = resync.nextRound();
  ASSERT_TRUE(round);
  const std::uint32_t announced = 0x11223344u + contract::kAnnounceStep;
  EXPECT_EQ(round->announcement, (Bytes{0xC4, static_cast<Byte>(announced), static_cast<Byte>(announced >> 8),
                                        static_cast<Byte>(announced >> 16), static_cast<Byte>(announced >> 24)}));
  EXPECT_EQ(host.ScrambleState, announced);
  EXPECT_FALSE(host.ScrambleOn);
}

TEST(ScramblerResync, BringsAnOutOfStepDeviceBackInStep) {
  Scrambler host{true, 0x0BADF00D};
  DeviceScrambler device{true, 0x0BADF00D};
  Bytes lost = scrambleAll(host, randomBytes(30, 3));
  lost.erase(lost.begin() + 7);  // one byte lost on the line
  // From the gap on, each wrongly recovered byte feeds the device's next state, so nothing pulls
  // it back in step. The ASSERT_NE below confirms this before the resync is tried.
  descrambleAll(device, lost);
  const Bytes next = randomBytes(50, 4);
  ASSERT_NE(descrambleAll(device, scrambleAll(host, next)), next);

  const ResyncOutcome out = runResync(host, device, false, 0);
  EXPECT_EQ(out.rounds, 1);
  EXPECT_TRUE(out.acknowledged);
  EXPECT_TRUE(host.ScrambleOn);
  EXPECT_EQ(descrambleAll(device, scrambleAll(host, next)), next);
}

TEST(ScramblerResync, RoundsUntilAcknowledgedAtMostFour) {
  struct Case {
    int lostRounds, rounds;
    bool acknowledged;
  };
  for (const Case c : {Case{0, 1, true}, Case{1, 2, true}, Case{3, 4, true}, Case{4, 4, false}, Case{9, 4, false}}) {
    Scrambler host{true, 0x5555AAAA};
    DeviceScrambler device;
    const ResyncOutcome out = runResync(host, device, false, c.lostRounds);
    EXPECT_EQ(out.rounds, c.rounds) << c.lostRounds;
    EXPECT_EQ(out.acknowledged, c.acknowledged) << c.lostRounds;
    // Unanswered rounds move the state too: three lost rounds and one answered leave it four steps
    // on.
    EXPECT_EQ(host.ScrambleState, 0x5555AAAAu + static_cast<std::uint32_t>(c.rounds) * contract::kAnnounceStep);
    EXPECT_TRUE(host.ScrambleOn);  // on even after four failures
  }
}

TEST(ScramblerResync, OnlyThePlusByteAcknowledges) {
  Scrambler host{true, 1};
  ScramblerResync resync(host, false);
  int rounds = 0;
  while (resync.nextRound()) {
    ++rounds;
    // 0x2D is a minus sign. A wrong answer counts like no answer, so the loop ends at the
    // four-round limit.
    resync.reply(Byte{0x2D});
  }
  EXPECT_EQ(rounds, 4);
  EXPECT_FALSE(resync.acknowledged());
}

// With noScrambling set, the first nextRound() already returns nothing, and finish() must not
// switch scrambling on as it does for other devices.
TEST(ScramblerResync, UnscrambledTypesSendNothingAndStayOff) {
  Scrambler host{true, 0x1234};
  DeviceScrambler device;
  const ResyncOutcome out = runResync(host, device, true, 0);
  EXPECT_EQ(out.rounds, 0);
  EXPECT_FALSE(host.ScrambleOn);
  EXPECT_EQ(host.ScrambleState, 0x1234u);
}

TEST(ScramblerAgreement, BlockCarriesClockAndSignedStateParts) {
  struct Case {
    std::uint32_t state;
    Bytes head;  // tick low byte, s0, (signed state / 256) low byte, (signed state / 65536) low byte
  };
  // For the second case, -32767 / 256 is -127, low byte 0x81, and -32767 / 65536 is 0. An
  // arithmetic right shift would give 0x80 and 0xFF instead.
  const Case cases[] = {
      {0x12345678, {0x99, 0x78, 0x56, 0x34}},
      {0xFFFF8001, {0x99, 0x01, 0x81, 0x00}},  // -32767: division rounds toward zero
      {0x80000000, {0x99, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    Scrambler host{false, c.state};
    Bytes expected = c.head;
    expected.insert(expected.end(), 4, '?');
    EXPECT_EQ(beginAgreement(host, 0xABCD0099), expected);
    EXPECT_TRUE(host.ScrambleOn);
    // The block is built from the old state, which is then replaced by the fixed state both ends
    // use to carry the block itself.
    EXPECT_EQ(host.ScrambleState, contract::kAgreementState);
  }
}

TEST(ScramblerAgreement, WholeExchangeWithTheDeviceSide) {
  Scrambler host;
  host.startSession(0x00C0FFEE, 4711);
  DeviceScrambler device;

  EXPECT_EQ(agreementGreeting(), toBytes("????????"));  // the device greets...
  // Must come before the block is descrambled, since the block is already scrambled from the
  // agreement state.
  device.startAgreement();
  const Bytes block = beginAgreement(host, 0x1234);
  const Bytes received = descrambleAll(device, scrambleAll(host, block));  // ...and the block leaves scrambled
  EXPECT_EQ(received, block);
  ASSERT_TRUE(DeviceScrambler::isAgreementBlock(received));

  // The answer reaches the host without descrambling. Its last four bytes are the new state, low
  // byte first, and the confirmation is the first data scrambled from it.
  const Bytes answer = device.agreementAnswer(received, 0xDEADBEEF);
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
  ASSERT_TRUE(adoptAgreedState(host, answer));
  EXPECT_EQ(host.ScrambleState, 0xDEADBEEFu);

  const Bytes confirmation = agreementConfirmation();
  EXPECT_EQ(confirmation, toBytes("????????"));
  EXPECT_EQ(descrambleAll(device, scrambleAll(host, confirmation)), confirmation);
  const Bytes later = randomBytes(100, 6);
  EXPECT_EQ(descrambleAll(device, scrambleAll(host, later)), later);
}

// Seven bytes are one short of a full answer, so no partial state may be adopted.
TEST(ScramblerAgreement, ShortAnswerLeavesTheStateAlone) {
  Scrambler host{true, contract::kAgreementState};
  EXPECT_FALSE(adoptAgreedState(host, Bytes{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(host.ScrambleState, contract::kAgreementState);
}

TEST(ScramblerAgreement, DeviceRejectsBlocksThatAreNotTheAgreement) {
  EXPECT_FALSE(DeviceScrambler::isAgreementBlock(toBytes("1234???")));
  EXPECT_FALSE(DeviceScrambler::isAgreementBlock(toBytes("1234?" "?!?")));
  EXPECT_TRUE(DeviceScrambler::isAgreementBlock(toBytes("1234????")));
  DeviceScrambler d;
  // A wrong command byte, or a right one with only three state bytes, must leave the device's
  // scrambling off.
  EXPECT_FALSE(d.takeAnnouncement(Bytes{0xC5, 1, 2, 3, 4}));
  EXPECT_FALSE(d.takeAnnouncement(Bytes{0xC4, 1, 2, 3}));
  EXPECT_FALSE(d.on);
}

}  // namespace
}  // namespace isp
