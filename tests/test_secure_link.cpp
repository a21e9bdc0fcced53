/*
 * Runs the link's resync, state agreement and encrypted exchange from end to end over a fake
 * serial line and device models. What the link writes goes to a callback that parses it as the
 * device would and may queue a reply, so a single call on the link can play out a whole dialogue.
 * Tests set up the model first, then call the link, then compare the states of both ends, the
 * recorded writes and the abort flags. Waiting time is read from the fixture's clock, so timeouts
 * can be checked to within a few ticks.
 */
#include <gtest/gtest.h>

#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/encrypted_exchange.h"
#include "link/frame_codec.h"
#include "link/request_parser.h"
#include "link/scrambler.h"
#include "crypto_outage.h"
#include "link_fixture.h"

namespace isp {
namespace {

using test::FakeSerial;

// The loader's end of a scrambled serial link: descrambles stuffed blocks, takes
// announcements after the reset sequence, answers the question-mark agreement and
// acknowledges data blocks with "+".
class ScramblingLoader {
 public:
  // Both callbacks capture this, so the loader must keep its address for as long as the line can
  // call it. The parser reads through scrambler, which is declared earlier and so is built first;
  // a change of its state takes effect from the next byte it descrambles.
  explicit ScramblingLoader(FakeSerial& line)
      : line_(line), parser_([this](Byte b) { return scrambler.descramble(b); }) {
    line.onWrite([this](const Bytes& chunk) {
      for (Byte b : chunk) feed(b);
    });
  }

  // Call this before the link starts the agreement: without startAgreement() the loader cannot
  // read the block that the link sends scrambled.
  void greet() {
    line_.reply(agreementGreeting());
    scrambler.startAgreement();
  }

  DeviceScrambler scrambler;
  std::vector<Bytes> blocks;  // plain data blocks, in order
  int announcements = 0;
  // How many announcements to count but neither take nor answer.
  int ignoreAnnouncements = 0;
  // How many data blocks to record but leave unacknowledged.
  int dropBlocks = 0;
  // Holds back the "+" only: announcements are still taken, blocks still recorded and an agreement
  // block still answered.
  bool silent = false;
  std::uint32_t agreedState = 0x0BADF00D;

 private:
  // Every raw byte goes to the window as well as the parser, because a reset must be recognised
  // even when the two ends are out of step and the parser can make nothing of the line.
  void feed(Byte b) {
    window_.push_back(b);
    if (window_.size() > contract::kScramblerReset.size()) window_.erase(window_.begin());
    std::optional<Bytes> block = parser_.feed(b);
    // This form of std::equal compares lengths too, so a window that is still filling up cannot
    // match.
    if (std::equal(window_.begin(), window_.end(), contract::kScramblerReset.begin(), contract::kScramblerReset.end())) {
      scrambler.on = false;  // the announcement that follows is plain
      // Discards whatever the parser made of the reset bytes, so that the announcement begins on a
      // fresh frame.
      parser_.reset();
      return;
    }
    if (!block) return;
    if (block->size() == 5 && (*block)[0] == contract::kAnnounceCommand) {
      ++announcements;
      if (ignoreAnnouncements > 0) {
        --ignoreAnnouncements;
        return;
      }
      scrambler.takeAnnouncement(*block);
      if (!silent) line_.reply({ScramblerResync::kAck}, 5);
      return;
    }
    // The confirmation also ends in four question marks. Requiring an empty list sends it down the
    // ordinary path, where it is recorded and acknowledged instead of being answered with a state
    // again.
    if (DeviceScrambler::isAgreementBlock(*block) && blocks.empty()) {
      blocks.push_back(*block);
      line_.reply(scrambler.agreementAnswer(*block, agreedState), 5);
      return;
    }
    // Recorded before the drop is decided, so a command that had to be repeated appears twice.
    blocks.push_back(*block);
    if (dropBlocks > 0) {
      --dropBlocks;
      return;
    }
    if (!silent) line_.reply({0x2B}, 5);
  }

  FakeSerial& line_;
  StuffedFrameParser parser_;
  Bytes window_;
};

class SecureLinkTest : public ::testing::Test, protected test::LinkFixture {
 protected:
  SecureLinkTest() {
    link->session.DeviceType = 1;  // stuffed, scrambled blocks; raw replies
    link->setScrambler(false, 0x12345678);
  }
  // Initialised after the fixture base has provided serial and before the constructor body runs.
  ScramblingLoader loader{*serial};
};

TEST_F(SecureLinkTest, ResyncBringsBothEndsInStep) {
  link->ResyncScrambler();
  EXPECT_TRUE(link->scrambling().ScrambleOn);
  EXPECT_EQ(loader.announcements, 1);
  // A single round writes the reset three times, while the state advances only once.
  EXPECT_EQ(serial->writesOf(Bytes(contract::kScramblerReset.begin(), contract::kScramblerReset.end())), 3);
  EXPECT_EQ(loader.scrambler.state, link->scrambling().ScrambleState);
  EXPECT_EQ(link->scrambling().ScrambleState, 0x12345678u + contract::kAnnounceStep)
      << "the announced state moved on from the failed one";

  const Bytes block{0x10, 0x00, 0xFF, 0x20};
  link->WriteBlock(block, 0);
  ASSERT_FALSE(loader.blocks.empty());
  EXPECT_EQ(loader.blocks.back(), block);
  EXPECT_NE(serial->writes.back().bytes, buildStuffedFrame(block).front()) << "sent scrambled";
}

// The ignored rounds leave the loader's state untouched and only the third is taken, so the block
// at the end is readable only if the link scrambles from the state it announced last.
TEST_F(SecureLinkTest, ResyncRepeatsUnansweredAnnouncements) {
  loader.ignoreAnnouncements = 2;
  link->ResyncScrambler();
  EXPECT_EQ(loader.announcements, 3);
  EXPECT_TRUE(link->scrambling().ScrambleOn);
  link->WriteBlock(Bytes{1, 2, 3}, 0);
  EXPECT_EQ(loader.blocks.back(), (Bytes{1, 2, 3}));
}

// The loader takes each announcement here, but the link hears nothing and waits about 1000 ticks
// per round, 4000 in all. Giving up is not an abort: the session goes on.
TEST_F(SecureLinkTest, ResyncGivesUpAfterFourRoundsWithScramblingOn) {
  loader.silent = true;
  const std::uint32_t t0 = clock.tickCount();
  link->ResyncScrambler();
  EXPECT_EQ(loader.announcements, 4);
  EXPECT_TRUE(link->scrambling().ScrambleOn);
  EXPECT_NEAR(clock.tickCount() - t0, 4 * 1000, 10);
  EXPECT_FALSE(flags.AbortRequested);
}

TEST_F(SecureLinkTest, ResyncSendsNothingForUnscrambledTypes) {
  link->session.DeviceType = 28;
  // The fixture starts with scrambling off, so it is turned on here to show that the resync turns
  // it off.
  link->setScrambler(true, link->scrambling().ScrambleState);
  link->ResyncScrambler();
  EXPECT_TRUE(serial->writes.empty());
  EXPECT_FALSE(link->scrambling().ScrambleOn);
}

TEST_F(SecureLinkTest, TaggedKeypadsPauseAfterEachReset) {
  link->session.DeviceType = 94;
  link->session.directConnection = true;  // spoken to raw, so the loader model sees the resets
  link->ResyncScrambler();
  const Bytes reset(contract::kScramblerReset.begin(), contract::kScramblerReset.end());
  std::vector<std::uint32_t> at;
  for (const auto& w : serial->writes)
    if (w.bytes == reset) at.push_back(w.at);
  // An ASSERT, because at[2] is read below.
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 125u);
  EXPECT_GE(at[2] - at[1], 125u);
}

TEST_F(SecureLinkTest, FailedCommandIsRepeatedAfterAResync) {
  // The loader lost step: it drops the first block; the announcement puts it right.
  loader.dropBlocks = 1;
  const Bytes command{0x6B, 0x00};
  link->SendCommand(command, false, 0);
  EXPECT_FALSE(flags.AbortRequested);
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(loader.announcements, 1);
  // Two entries with one announcement show a single resync and a single repeat. That the second
  // entry equals the command shows the repeat was scrambled in step.
  ASSERT_EQ(loader.blocks.size(), 2u);
  EXPECT_EQ(loader.blocks[1], command);
}

// The first block is the agreement and the second the confirmation, which the loader can read only
// if the link has already switched to the state it was given.
TEST_F(SecureLinkTest, AgreementAdoptsTheLoadersState) {
  loader.greet();
  link->AgreeScramblerState();
  EXPECT_FALSE(flags.AbortRequested);
  ASSERT_EQ(loader.blocks.size(), 2u);
  EXPECT_TRUE(DeviceScrambler::isAgreementBlock(loader.blocks[0]));
  EXPECT_EQ(loader.blocks[0][1], 0x78) << "low byte of the old state goes along";
  EXPECT_EQ(loader.blocks[1], agreementConfirmation());
  EXPECT_TRUE(link->scrambling().ScrambleOn);
  EXPECT_EQ(link->scrambling().ScrambleState, loader.scrambler.state);

  link->WriteBlock(Bytes{0x42, 0x43}, 0);
  EXPECT_EQ(loader.blocks.back(), (Bytes{0x42, 0x43}));
}

TEST_F(SecureLinkTest, AgreementWithoutAnswerRunsTheCountdownOut) {
  loader.silent = true;  // and never greeted: the block means nothing to it
  const std::uint32_t t0 = clock.tickCount();
  link->AgreeScramblerState();
  EXPECT_TRUE(flags.AbortRequested);
  EXPECT_EQ(flags.Deadline, 1u);
  // The quiet time before the block is counted against the countdown by the next tick.
  EXPECT_NEAR(clock.tickCount() - t0, 1200, 5);
  EXPECT_TRUE(loader.blocks.empty()) << "its check fails unless the loader expects the agreement";
  EXPECT_EQ(serial->writes.size(), 1u) << "no confirmation after giving up";
}

TEST_F(SecureLinkTest, SessionSeedComesFromTheClock) {
  // Only the low 16 bits of the tick enter the seed: 0x00051234 gives the upper half 0x1234, and
  // the 5 is lost.
  clock.set(0x00051234);
  link->setScrambler(true, link->scrambling().ScrambleState);
  link->startScramblerSession();
  EXPECT_FALSE(link->scrambling().ScrambleOn);
  EXPECT_EQ(link->scrambling().ScrambleState, 0x12340000u + 0x1112u);
}

// ---- Encrypted exchange ----------------------------------------------------------------

class EncryptedTest : public ::testing::Test, protected test::LinkFixture {
 protected:
  EncryptedTest() {
    link->session.DeviceType = 1;
    // feed() yields a message only on the byte that completes one, so received holds whole
    // messages however the writes are cut up.
    serial->onWrite([this](const Bytes& chunk) {
      for (Byte b : chunk)
        if (auto m = deviceRx.feed(b)) received.push_back(*m);
    });
  }
  Bytes deviceFrame(const Bytes& message) {
    // The byte source is constant, so equal messages give equal frames. The optional from frame()
    // is dereferenced unchecked, so the message must be short enough to be framed.
    const EncryptedSender sender(DeviceContract{}.exchange.key, ExchangeDirection::Reply, [] { return Byte{0x5A}; });
    return *sender.frame(message);
  }
  // The directions mirror the link's: the device receives as Request and sends as Reply.
  EncryptedReceiver deviceRx{DeviceContract{}.exchange.key, ExchangeDirection::Request};
  std::vector<Bytes> received;
};

TEST_F(EncryptedTest, MessagesReachTheDevice) {
  const Bytes start(contract::kEncryptedStartRequest.begin(), contract::kEncryptedStartRequest.end());
  link->SendEncrypted(start);
  link->SendEncrypted({});
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], start);
  EXPECT_TRUE(received[1].empty());
  ASSERT_EQ(serial->writes.size(), 2u);
  // An empty message still takes up a full 16-byte AES block: 6 leading bytes and 16 more make 22.
  EXPECT_EQ(serial->writes[1].bytes.size(), 22u);
  EXPECT_EQ(Bytes(serial->writes[1].bytes.begin(), serial->writes[1].bytes.begin() + 6),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}));
}

// An oversized message is dropped whole, not cut short or split.
TEST_F(EncryptedTest, TooLongMessageIsNotSent) {
  link->SendEncrypted(Bytes(242, 1));
  EXPECT_TRUE(serial->writes.empty());
}

TEST_F(EncryptedTest, ReplyAfterNoiseAndADamagedBlockIsFound) {
  const Bytes ready(contract::kEncryptedStartReady.begin(), contract::kEncryptedStartReady.end());
  Bytes damaged = deviceFrame({9, 9, 9});
  // One flipped bit makes the frame invalid. The receiver must then go on searching within the
  // same wait, and the extra 0xFF added below makes it cope with a sync run longer than the
  // frame's own.
  damaged.back() ^= 0x01;
  Bytes wire{0x00, 0x42, 0xFF, 0xFF};  // noise and extra sync bytes
  wire.insert(wire.end(), damaged.begin(), damaged.end());
  wire.push_back(0xFF);
  const Bytes good = deviceFrame(ready);
  wire.insert(wire.end(), good.begin(), good.end());
  serial->reply(wire, 100);
  EXPECT_EQ(link->ReceiveEncrypted(), ready);
  EXPECT_FALSE(flags.AbortRequested);
}

TEST_F(EncryptedTest, RoundTripWithTheDevice) {
  const Bytes start(contract::kEncryptedStartRequest.begin(), contract::kEncryptedStartRequest.end());
  // Relies on the fixture's callback still running, and running first, since that one fills
  // received. Clearing the list keeps a later write from triggering the reply again.
  serial->onWrite([&, this](const Bytes&) {
    if (!received.empty() && received.back() == start) {
      received.clear();
      serial->reply(deviceFrame(Bytes{contract::kEncryptedStartEcho, 1, 2, 3, 4}), 40);
    }
  });
  link->SendEncrypted(start);
  EXPECT_EQ(link->ReceiveEncrypted(), (Bytes{contract::kEncryptedStartEcho, 1, 2, 3, 4}));
}

// A libcrypto that cannot encrypt ends the session with the reason instead of the program.
TEST_F(EncryptedTest, CryptoFailureWhileSendingEndsTheSessionWithAMessage) {
  test::CryptoOutage outage;
  link->SendEncrypted(Bytes{1, 2, 3});
  EXPECT_TRUE(serial->writes.empty());
  EXPECT_TRUE(flags.AbortRequested);
  ASSERT_FALSE(status.lines.empty());
  EXPECT_EQ(status.lines.back().text, "ENCRYPTION ERROR: AES-128 is not available from libcrypto");
}

TEST_F(EncryptedTest, CryptoFailureWhileReceivingEndsTheSessionWithAMessage) {
  // Built before the outage begins, because deviceFrame() has to encrypt as well.
  const Bytes reply = deviceFrame(Bytes{1, 2, 3});
  test::CryptoOutage outage;
  serial->reply(reply, 10);
  EXPECT_TRUE(link->ReceiveEncrypted().empty());
  EXPECT_TRUE(flags.AbortRequested);
  // The failure is reported once, not again for further bytes of the reply.
  ASSERT_EQ(status.lines.size(), 1u);
  EXPECT_EQ(status.lines[0].text, "ENCRYPTION ERROR: AES-128 is not available from libcrypto");
}

// A run of 0xFF resembles the start of a frame that never follows. The wait lasts the full 1200
// ticks and, unlike the agreement's, ends without an abort.
TEST_F(EncryptedTest, NothingValidWithinTheDeadlineGivesAnEmptyMessage) {
  serial->reply(Bytes(30, 0xFF), 50);
  const std::uint32_t t0 = clock.tickCount();
  EXPECT_TRUE(link->ReceiveEncrypted().empty());
  EXPECT_NEAR(clock.tickCount() - t0, 1200, 3);
  EXPECT_FALSE(flags.AbortRequested);
}

TEST_F(EncryptedTest, StopEndsTheWait) {
  // The stop comes 300 ticks into the wait. The bound of 302 shows that the flags are checked
  // while waiting, not just when the 1200 ticks are over.
  pump.at(clock.tickCount() + 300, [&] {
    flags.AbortRequested = flags.Cancelled = true;
    flags.Deadline = 0;
  });
  const std::uint32_t t0 = clock.tickCount();
  EXPECT_TRUE(link->ReceiveEncrypted().empty());
  EXPECT_LE(clock.tickCount() - t0, 302u);
}

}  // namespace
}  // namespace isp
