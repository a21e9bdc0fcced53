// Every simulated family, spoken to with hand-built frames in its own byte layout:
// the device takes a correct wake-up or request and ignores a damaged one, and its
// replies come out of the link layer's own reply parsers.
#include <gtest/gtest.h>

#include "firmware/image_builder.h"
#include "link/checksums.h"
#include "link/contract_defaults.h"
#include "link/device_contract.h"
#include "link/encrypted_exchange.h"
#include "link/frame_kind.h"
#include "link/hex_text.h"
#include "sim_rig.h"

namespace isp {
namespace {

using test::bytesOf;
using test::SimRig;

// The pair goes out low byte first, so 0xFFB2 becomes B2 FF behind the type's wake string. The
// casts keep just the low eight bits of each half.
Bytes wakeMessage(std::uint16_t type, std::uint16_t pair) {
  Bytes m = bytesOf(contract::bytesFor(contract::kWakeStrings, type));
  m.push_back(static_cast<Byte>(pair));
  m.push_back(static_cast<Byte>(pair >> 8));
  return m;
}

// The sum is taken over the bytes before it is appended, so it never covers itself: the five
// characters of "v1.06" become six bytes.
Bytes sum8Tail(Bytes b) {
  b.push_back(Sum8(b));
  return b;
}

// ---- keypads 1 and 58: wake string and ParamPair at 4,800 baud ----------------------

TEST(SimKeypad, WakeStringAndPairGetQuestionMarkAtThePairsSpeed) {
  // Each type gets a fresh rig, since a device already moved into its loader could not show the
  // wake-up again.
  for (std::uint16_t type : {1, 58}) {
    SimRig rig(type);
    rig.open(4800);
    rig.sendBreak();
    rig.send(wakeMessage(type, 0xFFB2));
    EXPECT_EQ(rig.raw(200), bytesOf("?")) << type;
    EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader);

    rig.send("Start ISP mode\r\n");
    EXPECT_EQ(rig.raw(100), bytesOf("ISP ready")) << "legacy 32 KiB images have no size kind";
    // From here the query goes out as a block rather than as raw text, and the answer is read
    // through the reply parser. The "?" and "ISP ready" texts above are compared byte for byte as
    // they came over the line.
    rig.sendBlock(bytesOf("Y"));
    EXPECT_EQ(rig.replies(100), sum8Tail(bytesOf("v1.06")));
  }
}

TEST(SimKeypad, AnotherTypesStringADamagedStringOrAWrongSpeedWakeNothing) {
  {
    SimRig rig(58);
    rig.open(4800);
    rig.send(wakeMessage(1, 0xFFB2));  // the string of type 1 differs in its last character
    EXPECT_TRUE(rig.raw(300).empty());
  }
  {
    SimRig rig(1);
    rig.open(4800);
    Bytes m = wakeMessage(1, 0xFFB2);
    // One flipped bit inside the wake string, with the pair at the end left intact, so the silence
    // is due to the string alone.
    m[3] ^= 0x01;
    rig.send(m);
    EXPECT_TRUE(rig.raw(300).empty());
  }
  {
    SimRig rig(1);
    rig.open(9600);  // the keypad listens at 4,800
    rig.send(wakeMessage(1, 0xFFB2));
    EXPECT_TRUE(rig.raw(300).empty());
    // Silence alone would not prove that nothing woke, because a device can enter its loader
    // without being heard. The phase shows that the application is still running.
    EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application);
  }
}

TEST(SimKeypad, PowerCycleGreetsAtTheRestartSpeedAndTheLinkSpeedRaiseAnswersBeforeSwitching) {
  SimRig rig(1);
  rig.open(9600);
  rig.model.powerCycle(rig.clock.tickCount());
  EXPECT_EQ(rig.raw(500), bytesOf("?"));
  // The "+" must be read before the port is reopened, because it still comes at 9,600 baud. By
  // then the model's own line already stands at 38,400, and the version query works only once the
  // host has followed.
  rig.sendBlock({':', 0xF6, 0xFF});
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  EXPECT_EQ(rig.model.line().baud, 38400u);
  rig.open(38400);
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.raw(50), sum8Tail(bytesOf("v1.06")));
}

// ---- type 3: found on the third of its speeds -----------------------------------------

TEST(SimMultiSpeed, AnswersOnlyTheSpeedItListensAtAndThenAt28800) {
  SimRig rig(3);
  // The pair stays the same for all three attempts and only the sending speed changes. 4,800 comes
  // last, so the loop ends with the device awake and the port at 28,800, which the version query
  // after it relies on.
  for (std::uint32_t baud : {19200u, 9600u, 4800u}) {
    rig.open(baud);
    rig.sendBreak();
    rig.send(wakeMessage(3, 0xFFF3));
    // The host sends at the tried speed but listens at 28,800, where the "?" arrives. Each pass
    // has to switch over before it reads.
    rig.open(28800);
    const Bytes got = rig.raw(1000);
    if (baud == 4800) {
      EXPECT_EQ(got, bytesOf("?"));
    } else {
      EXPECT_TRUE(got.empty()) << baud;
    }
  }
  rig.sendBlock(bytesOf("Y"));
  // Seven bytes in all: five of text, the type number 3 and the sum over those six.
  EXPECT_EQ(rig.replies(50), sum8Tail(Bytes{'W', '1', '.', '0', '6', 3}));
}

// ---- the GSM modules: wake-string routine, plain and multiplier forms ------------------

TEST(SimGsm, PlainFormAnswersAtTheSpeedItHeardTheWakeString) {
  SimRig rig(12);
  rig.open(19200);  // first attempt of the routine: not the module's speed
  rig.sendBreak();
  rig.send(wakeMessage(12, 0x9832));
  EXPECT_TRUE(rig.raw(1200).empty());
  rig.open(9600);
  rig.sendBreak();
  // The pair changes together with the speed: 0x9832 went with 19,200 baud, 0x3066 goes with
  // 9,600.
  rig.send(wakeMessage(12, 0x3066));
  EXPECT_EQ(rig.raw(200), bytesOf("?"));
  rig.send("Start ISP mode\r\n");
  EXPECT_EQ(rig.raw(100), bytesOf("ISP-Ready"));  // SK7
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.replies(50), sum8Tail(Bytes{'Y', '1', '.', '0', '6', 0, 12}));
  // As with the keypad, the "+" is read while the port is still at 9,600, although the model's
  // line has already moved to 57,600.
  rig.sendBlock({':', 0x0F, 0xDD});
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  EXPECT_EQ(rig.model.line().baud, 57600u);
}

TEST(SimGsm, MultiplierFormAnswersAt19200AfterItsMultipliersTime) {
  SimRig rig(29);
  rig.open(9600);
  Bytes wake = bytesOf(contract::bytesFor(contract::kWakeStrings, 29));
  // This form carries a single multiplier byte behind the wake string where the plain form has a
  // two-byte pair, so wakeMessage() cannot build it.
  wake.push_back(3);
  rig.send(wake);
  // Virtual time passes here with the port still at 9,600. The answer is then awaited at 19,200,
  // and the comparison demands exactly one "?" in the following second.
  rig.clock.advance(60);
  rig.open(19200);
  EXPECT_EQ(rig.raw(1000), bytesOf("?"));
}

TEST(SimGsm, RestoresDefaultsByTextInItsApplication) {
  SimRig rig(25);
  rig.open(9600);
  rig.send("$804B\r\n");
  EXPECT_EQ(rig.raw(100), bytesOf("$8295\r\n"));
  rig.send("$6ULA476B\r\n");
  const Bytes done = rig.raw(1000);
  // Five bytes is the least that holds the three-character head and the closing CR LF without
  // overlap, and it keeps the iterator arithmetic below in range. What stands between them is left
  // unchecked.
  ASSERT_GE(done.size(), 5u);
  EXPECT_EQ(Bytes(done.begin(), done.begin() + 3), bytesOf("$8F"));
  EXPECT_EQ(Bytes(done.end() - 2, done.end()), bytesOf("\r\n"));
}

// ---- small panels: encrypted start, greeting, agreement, announcement -------------------

class SmallPanel : public ::testing::Test {
 protected:
  // Sends one message in an encrypted frame and returns the first complete message decoded from
  // the next 200 ms, or an empty one if none completes. The constant byte source keeps the frame
  // the same on every run. Sender and receiver share the default key but take opposite directions.
  Bytes startExchange(SimRig& rig, const Bytes& message) {
    EncryptedSender sender(DeviceContract{}.exchange.key, ExchangeDirection::Request, [] { return Byte{0x5A}; });
    rig.send(*sender.frame(message));
    EncryptedReceiver receiver(DeviceContract{}.exchange.key, ExchangeDirection::Reply);
    for (Byte b : rig.raw(200))
      if (auto m = receiver.feed(b)) return *m;
    return {};
  }
  // The updater's half of the agreement, with the scrambler helpers of the link layer.
  void agree(SimRig& rig) {
    const Bytes greeting = rig.raw(1000);
    // A failed ASSERT leaves only this helper, not the test that called it, so a caller carries on
    // after a broken agreement and may report follow-up failures.
    ASSERT_GE(greeting.size(), 8u);
    // The greeting repeats, and noise may come before it, so only the last eight bytes are
    // compared.
    EXPECT_EQ(Bytes(greeting.end() - 8, greeting.end()), agreementGreeting());
    rig.scrambler.startSession(rig.clock.tickCount(), 77);
    const Bytes block = beginAgreement(rig.scrambler, rig.clock.tickCount());
    rig.sendBlock(block);
    const Bytes answer = rig.raw(50);
    ASSERT_EQ(answer.size(), 8u);
    // The device echoes the first four bytes of the block it was sent, which ties the answer to
    // this agreement. The whole eight-byte answer is then needed to adopt the common state, and
    // that must happen before the confirmation goes out.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), Bytes(block.begin(), block.begin() + 4));
    ASSERT_TRUE(adoptAgreedState(rig.scrambler, answer));
    rig.sendBlock(agreementConfirmation());
    EXPECT_EQ(rig.raw(50), bytesOf("?"));
  }
};

TEST_F(SmallPanel, EncryptedStartThenGreetingAgreementAndScrambledCommands) {
  SimRig rig(146);
  rig.open(19200);
  rig.sendBreak();
  const Bytes request(contract::kEncryptedStartRequest.begin(), contract::kEncryptedStartRequest.end());
  EXPECT_EQ(startExchange(rig, request),
            Bytes(contract::kEncryptedStartReady.begin(), contract::kEncryptedStartReady.end()));
  // The start exchange runs at the application's 19,200 baud, while the loader greets at 115,200.
  rig.open(115200);
  agree(rig);
  EXPECT_TRUE(rig.model.scrambling());

  rig.send("Start ISP mode\r\n");
  EXPECT_EQ(rig.raw(50), bytesOf("ISP-Ready"));  // SK30: contains "SP-Ready"

  // A scrambled version query under the agreed state.
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.replies(50), sum8Tail(Bytes{'L', '1', '.', '0', '6', 0, 146, 0xFF}));

  // ResyncScrambler: the reset sequence three times, then an unscrambled announcement.
  ScramblerResync resync(rig.scrambler, false);
  auto round = resync.nextRound();
  ASSERT_TRUE(round);
  // The reset sequence goes out raw and the announcement as a block.
  for (int i = 0; i < ResyncRound::kResetRepeats; ++i) rig.send(round->reset);
  rig.sendBlock(round->announcement);
  const Bytes ack = rig.raw(50);
  ASSERT_EQ(ack, bytesOf("+"));
  // The acknowledgement is handed over before finish(), and only then is the next block sent. The
  // version query that follows can be answered only if both ends have come back to the same
  // scrambler state.
  resync.reply(ack[0]);
  resync.finish();
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.replies(50), sum8Tail(Bytes{'L', '1', '.', '0', '6', 0, 146, 0xFF}));
}

// With needsRelease set, the reply to the start request is a five-byte token instead of the ready
// message. Until the host sends that token back unchanged in a new frame, the loader does not
// greet.
TEST_F(SmallPanel, ReleaseEchoIsNeededWhenTheApplicationHoldsTheLoaderAndABadBlockIsIgnored) {
  sim::DeviceSettings s = test::settingsFor(146);
  s.needsRelease = true;
  SimRig rig(s);
  rig.open(19200);
  // A block with one corrupted body byte fails its CRC: no answer.
  EncryptedSender sender(DeviceContract{}.exchange.key, ExchangeDirection::Request, [] { return Byte{1}; });
  const Bytes request(contract::kEncryptedStartRequest.begin(), contract::kEncryptedStartRequest.end());
  Bytes damaged = *sender.frame(request);
  damaged[10] ^= 0x40;
  rig.send(damaged);
  EXPECT_TRUE(rig.raw(200).empty());

  const Bytes token = startExchange(rig, request);
  ASSERT_EQ(token.size(), 5u);
  EXPECT_EQ(token[0], contract::kEncryptedStartEcho);
  rig.open(115200);
  EXPECT_TRUE(rig.raw(1000).empty()) << "no greeting before the release";
  // The application still holds the device and listens at 19,200 baud, so the token must go there.
  // The port then returns to 115,200 for the greeting.
  rig.open(19200);
  rig.send(*sender.frame(token));
  rig.open(115200);
  agree(rig);
}

TEST_F(SmallPanel, AfterProgrammingItselfTheLoaderKeepsGreetingThroughAWakeUpAtTheApplicationsSpeed) {
  SimRig rig(146);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(115200);
  // After acknowledging F4 this type comes back greeting even though nothing was written, unlike
  // type 29 in the test further down.
  rig.sendBlock(Bytes{0xF4});
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  const Bytes greeting = rig.raw(1500);
  ASSERT_GE(greeting.size(), 8u);
  EXPECT_EQ(Bytes(greeting.end() - 8, greeting.end()), agreementGreeting());
  // The updater does not yet know the loader runs: it wakes the application at
  // 19,200 baud, which the loader hears as noise at 115,200.
  rig.open(19200);
  rig.sendBreak();
  EncryptedSender sender(DeviceContract{}.exchange.key, ExchangeDirection::Request, [] { return Byte{0x5A}; });
  rig.send(*sender.frame(Bytes(contract::kEncryptedStartRequest.begin(), contract::kEncryptedStartRequest.end())));
  rig.open(115200);
  agree(rig);
}

// ---- memory-image GSM module 29: "rdy" once it has programmed itself ----------------------

TEST(SimGsmMultiplier, AfterAWriteTheRestartedModuleReportsReadyAndRunsItsLoader) {
  SimRig rig(29);
  rig.model.placeInLoader(rig.clock.tickCount());
  rig.open(19200);
  rig.sendBlock(Bytes{0xF4});
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  // Six seconds is longer than the five seconds within which "rdy?" must appear after a write
  // below, so this silence is not merely a window that closed too early.
  EXPECT_TRUE(rig.raw(6000).empty()) << "nothing written: the application starts";
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Application);

  rig.model.placeInLoader(rig.clock.tickCount());
  // The block is 132 bytes: the command, three zero bytes and 128 bytes of data. The zeros place
  // the data at the start of memory, as the check of memory()[0] at the end confirms.
  Bytes write{'#', 0, 0, 0};
  write.insert(write.end(), 128, 0x11);
  rig.sendBlock(write);
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  rig.sendBlock(Bytes{0xF4});
  EXPECT_EQ(rig.raw(50), bytesOf("+"));
  // Longer than the updater's pause with its port closed (2.7 s).
  EXPECT_TRUE(rig.raw(3000).empty());
  // Together with the silent wait before it, this puts the report between about three and five
  // seconds after the acknowledgement.
  EXPECT_EQ(rig.raw(2000), bytesOf("rdy?"));
  EXPECT_EQ(rig.model.phase(), sim::LoaderPhase::Loader);
  EXPECT_EQ(rig.model.memory()[0], 0x11);
}

// ---- second-generation panel: Crc32Frame, FF prefix, part-ready query, processors --------

TEST(SimSecondGen, PartReadyQueryAnswersTheNineByteFormUnderTheFfPrefix) {
  SimRig rig(166);
  rig.open(115200);
  rig.parser.setFfPrefixMode(true);
  for (int i = 0; i < 3; ++i) {
    // The parser is set up anew for each request, so every round must yield a full reply and its
    // code rather than leftovers from the round before.
    rig.parser.startRequest();
    rig.sendFrame({0xFF, 'Y'});
    EXPECT_EQ(rig.replies(50), sum8Tail(Bytes{'L', '1', '.', '0', '6', 0, 166, 0xFF}));
    EXPECT_EQ(rig.parser.lastReplyCode(), 'Y');
  }
  Bytes damaged = buildCrc32Frame(Bytes{0xFF, 'Y'});
  damaged.back() ^= 1;
  rig.send(damaged);
  EXPECT_TRUE(rig.raw(100).empty());
}

// The image opens with one 128-byte header for each processor. Offset and length of the part stand
// at bytes 0 and 4, the identity at 8 to 11 and the record in the upper 64 bytes. For processor 1
// the header starts at 128, so its identity is at 136 to 139 and its record at 192 to 255.
TEST(SimSecondGen, EachProcessorHoldingItsPartReportsTheIdentityAndRecordOfItsHeader) {
  SimRig rig(166);
  ImageRecipe recipe;
  recipe.type = 166;
  recipe.entryKind = EntryKind::HeadRecord;
  recipe.processors = 2;
  recipe.payloadLength = 8192;
  recipe.recordFormat = 6;
  Bytes image;
  ASSERT_TRUE(buildImage(recipe, image).isOk());
  // Reads four bytes, least significant first: 00 20 00 00 gives 0x2000. The shifts bind tighter
  // than the ORs, so no parentheses are needed.
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24);
  };
  // Each processor holds its part from the table, as the updater writes it.
  for (int p = 0; p < 2; ++p) {
    const std::size_t h = static_cast<std::size_t>(p) * 128;
    rig.model.loadMemory(std::span<const Byte>(image).subspan(le32(h), le32(h + 4)), p);
  }
  rig.open(115200);
  rig.parser.setFfPrefixMode(true);
  for (int p = 0; p < 2; ++p) {
    const std::size_t h = static_cast<std::size_t>(p) * 128;
    rig.parser.startRequest();
    rig.parser.setForwardMode(static_cast<ForwardMode>(p));
    // The second processor is reached by putting E1 FF between the usual FF prefix and the
    // command. The parser's forward mode must name the same processor.
    rig.sendFrame(p == 0 ? Bytes{0xFF, 'I'} : Bytes{0xFF, 0xE1, 0xFF, 'I'});
    // The identity of the header, most significant byte first.
    EXPECT_EQ(rig.replies(50), (Bytes{image[h + 11], image[h + 10], image[h + 9], image[h + 8]})) << p;
    EXPECT_EQ(rig.parser.lastReplyCode(), 'I');

    rig.parser.startRequest();
    rig.parser.setForwardMode(static_cast<ForwardMode>(p));
    rig.sendFrame(p == 0 ? Bytes{0xFF, 'W'} : Bytes{0xFF, 0xE1, 0xFF, 'W'});
    const Bytes record = rig.replies(50);
    ASSERT_EQ(record.size(), 65u);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 64),
              Bytes(image.begin() + static_cast<long>(h + 64), image.begin() + static_cast<long>(h + 128)))
        << p;
    // The check byte is a sum that starts from 13 instead of zero. For a record filled with 5A it
    // is 13 + 64 * 90 = 5773, of which the low byte 8D remains.
    EXPECT_EQ(record[64], Sum8(std::span<const Byte>(record).first(64), 13));
  }
  // The parts differ, so a processor holding the other's part would be told apart.
  EXPECT_NE(le32(8), le32(128 + 8));
}

TEST(SimSecondGen, ApplicationRestartsIntoItsLoaderThroughTheChallenge) {
  sim::DeviceSettings s = test::settingsFor(166);
  s.startsInLoader = false;
  SimRig rig(s);
  rig.open(115200);
  rig.sendFrame({0xFF, 'Y'});
  EXPECT_TRUE(rig.raw(100).empty()) << "the application does not answer the part-ready query";

  // The same FE frame is sent twice: first it draws the four-byte challenge, and after a correct
  // answer it asks for the reset.
  Bytes guard{0xFE};
  guard.insert(guard.end(), contract::kChallengeRestartGuard.begin(), contract::kChallengeRestartGuard.end());
  rig.parser.startRequest();
  rig.sendFrame(guard);
  const Bytes challenge = rig.replies(50);
  ASSERT_EQ(challenge.size(), 4u);
  EXPECT_EQ(rig.parser.lastReplyCode(), 0xFE);
  Bytes answer{0xFE};
  // The answer is the bitwise complement of each byte, so 3C becomes C3. The cast is needed
  // because ~ works on an int.
  for (Byte b : challenge) answer.push_back(static_cast<Byte>(~b));
  rig.sendFrame(answer);
  rig.clock.advance(200);
  rig.sendFrame(guard);  // the reset request
  rig.raw(10);
  EXPECT_FALSE(rig.model.present(rig.clock.tickCount()));
  rig.line.close();
  EXPECT_FALSE(rig.line.open("/dev/sim", 115200, 'N').isOk()) << "the port has vanished";
  // The updater looks again only after four failed openings about 700 ms apart.
  rig.clock.advance(3200);
  EXPECT_FALSE(rig.line.open("/dev/sim", 115200, 'N').isOk()) << "still rebooting after four failed openings";
  rig.clock.advance(2000);
  rig.open(115200);
  // FF prefix mode is switched on only now, because the application's challenge came under FE and
  // the loader's replies come under FF.
  rig.parser.setFfPrefixMode(true);
  rig.parser.startRequest();
  rig.sendFrame({0xFF, 'Y'});
  EXPECT_EQ(rig.replies(50).size(), 9u);
}

// ---- type 24: HexTextFrame -------------------------------------------------------------

TEST(SimHexText, StartCommandAndRepliesInHexText) {
  SimRig rig(24);
  rig.open(57600);
  Bytes damaged = buildHexTextFrame(Bytes{0xA5, 0xD2});
  damaged[8] = 'f';  // a lower-case digit
  rig.send(damaged);
  EXPECT_TRUE(rig.raw(100).empty());
  rig.sendFrame({0xA5, 0xD2});
  // The raw bytes are compared with a complete reply frame here, while the later replies are
  // compared after decoding.
  EXPECT_EQ(rig.raw(100), buildHexTextReply(bytesOf("?")));
  rig.sendFrame(bytesOf("Start ISP mode\r\n"));
  EXPECT_EQ(rig.replies(100), bytesOf("ISP READY"));  // SK22
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.replies(50), sum8Tail(Bytes{'Y', '1', '.', '0', '6', 0, 24}));
}

// ---- type 95: TagFrame and its challenge ------------------------------------------------

TEST(SimTagged, PreludeChallengeAndAnswerOneTaggedByteAtATime) {
  // A wrong answer must leave the device silent, so each pass starts from a new device and draws
  // its own challenge.
  for (bool right : {false, true}) {
    SimRig rig(95);
    rig.open(115200);
    rig.sendFrame(bytesOf(contract::bytesFor(contract::kPreludeCommands, 95)));
    const Bytes text = rig.raw(600);  // the challenge follows the prelude after 400 ms
    // Twelve bytes: "ISP", eight bytes of challenge and a carriage return.
    ASSERT_EQ(text.size(), 12u);
    EXPECT_EQ(Bytes(text.begin(), text.begin() + 3), bytesOf("ISP"));
    EXPECT_EQ(text[11], '\r');
    std::array<Byte, 8> challenge{};
    std::copy(text.begin() + 3, text.begin() + 11, challenge.begin());
    auto answer = DeviceContract{}.challenges.answerStart(challenge);
    if (!right) answer[5] ^= 0x10;
    for (Byte b : answer) {
      // Each answer byte travels in a frame of its own, with 60 ms between them.
      rig.sendFrame({b});
      rig.clock.advance(60);
    }
    EXPECT_EQ(rig.raw(100), right ? bytesOf("?") : Bytes{});
    // After a wrong answer the loader has not started, so there is nothing further to ask it.
    if (!right) continue;
    Bytes damaged = buildTagFrame(bytesOf("Start ISP mode\r\n"), 0x03);
    damaged[damaged.size() - 1] ^= 0x01;
    rig.send(damaged);
    EXPECT_TRUE(rig.raw(50).empty());
    rig.sendFrame(bytesOf("Start ISP mode\r\n"));
    EXPECT_EQ(rig.raw(50), bytesOf("ISP READY"));
  }
}

// ---- type 208: NullHeadFrame -----------------------------------------------------------

TEST(SimNullHead, PartReadyQueryGivesTheElevenByteForm) {
  SimRig rig(208);
  rig.open(115200);
  rig.sendFrame(bytesOf("Y"));
  // Unlike the other version replies, this one is expected without a sum byte: five of text, a
  // zero, the type number and four more bytes make eleven.
  EXPECT_EQ(rig.replies(50), (Bytes{'V', '1', '.', '0', '6', 0, 208, 0x5A, 0x3C, 0xA5, 0xC3}));
  EXPECT_EQ(rig.parser.lastReplyCode(), 'Y');
  Bytes damaged = buildNullHeadFrame(bytesOf("Y"));
  damaged[damaged.size() - 2] ^= 0x80;
  rig.send(damaged);
  EXPECT_TRUE(rig.raw(50).empty());
  rig.sendFrame({0x5A, 0x08});  // SetTiming of group E, acknowledged
  EXPECT_EQ(rig.replies(50), bytesOf("+"));
}

TEST(SimNullHead, AfterItsRestartTheLoaderAnswersThePartReadyQueryAgain) {
  SimRig rig(208);
  rig.open(115200);
  rig.sendFrame({0xF4});
  // This drains whatever follows F4, so that it cannot mix with the reply to the version query.
  rig.raw(100);
  EXPECT_EQ(rig.model.restarts(), 1);
  rig.sendFrame(bytesOf("Y"));
  EXPECT_EQ(rig.replies(50), (Bytes{'V', '1', '.', '0', '6', 0, 208, 0x5A, 0x3C, 0xA5, 0xC3}));
}

// ---- card 14: the bus scan at 4,800 baud, even parity --------------------------------------

TEST(SimCard, ProbeAtEvenParityFindsTheCardWhichThenGreetsAtItsLoaderSpeed) {
  SimRig rig(14);
  rig.open(4800, 'N');  // wrong parity: the card does not hear the probe
  // A probe is the bus address followed by "P". The card at address 3 answers with its address and
  // a lower-case "p".
  rig.send(Bytes{3, 'P'});
  EXPECT_TRUE(rig.raw(300).empty());
  rig.open(4800, 'E');
  rig.send(Bytes{2, 'P'});  // another address: silence
  EXPECT_TRUE(rig.raw(300).empty());
  rig.send(Bytes{3, 'P'});
  EXPECT_EQ(rig.raw(150), (Bytes{3, 'p'}));
  rig.open(contract::kCardLoaderBaud, 'N');
  // The comparison demands a single "?", so the window must stay shorter than the time to the next
  // repeat.
  EXPECT_EQ(rig.raw(300), bytesOf("?"));  // repeated until the updater speaks
  rig.send("Start ISP mode\r\n");
  EXPECT_EQ(rig.raw(50), bytesOf("ISP READY"));  // SK31
}

// ---- bus keypad 28: greeting, plain blocks after the agreement, serial number -------------

TEST(SimBusKeypad, GreetsAtPowerOnAgreesAndThenTakesPlainBlocks) {
  SimRig rig(28);
  rig.open(4800);
  const Bytes greeting = rig.raw(1000);
  ASSERT_GE(greeting.size(), 8u);
  rig.scrambler.startSession(rig.clock.tickCount(), 5);
  rig.sendBlock(beginAgreement(rig.scrambler, rig.clock.tickCount()));
  const Bytes answer = rig.raw(100);
  ASSERT_TRUE(adoptAgreedState(rig.scrambler, answer));
  rig.sendBlock(agreementConfirmation());
  EXPECT_EQ(rig.raw(100), bytesOf("?"));
  // A type that is never scrambled: the updater switches its scrambler off again.
  EXPECT_FALSE(rig.model.scrambling());
  // The model leaves scrambling off after the agreement. If the host's scrambler stayed on, the
  // next block would go out in a form the keypad does not expect.
  rig.scrambler.ScrambleOn = false;
  rig.sendBlock(bytesOf("Y"));
  EXPECT_EQ(rig.replies(100), sum8Tail(Bytes{'Y', '1', '.', '0', '6', 0, 28}));
}

TEST(SimBusKeypad, SerialNumberReadAndWriteWithTheChallengeAnswer) {
  sim::DeviceSettings s = test::settingsFor(28);
  s.serialNumber = 0x00ABCD;
  SimRig rig(s);
  rig.open(4800);
  rig.raw(50);
  const auto readSerial = [&] {
    rig.send(Bytes{0xFF, '#', '?', '\r'});
    Bytes got = rig.raw(200);
    while (!got.empty() && got.front() == '?') got.erase(got.begin());  // the greeting
    return std::string(got.begin(), got.end());
  };
  std::string reply = readSerial();
  // The reply is "#+", six digits of serial number, six digits of its complement, eight digits of
  // challenge and a carriage return: 2 + 6 + 6 + 8 + 1 = 23. For 00ABCD the complement is FF5432.
  ASSERT_EQ(reply.size(), 23u);
  EXPECT_EQ(reply.substr(0, 14), "#+00ABCDFF5432");
  EXPECT_EQ(reply.back(), '\r');
  const std::uint32_t challenge = static_cast<std::uint32_t>(std::stoul(reply.substr(14, 8), nullptr, 16));

  // A write carries the new number, its complement and the answer to the challenge just read:
  // 001234 goes with FFEDCB.
  rig.send("#!001234FFEDCB" + HexText(DeviceContract{}.challenges.answerSerial(challenge), 8) + "\r");
  EXPECT_EQ(rig.raw(100), bytesOf("#+\r"));
  EXPECT_EQ(rig.model.serialNumber(), 0x001234u);
  // FFEDCA is the correct complement of 001235, so the refusal comes from the answer and not from
  // a malformed number. The stored number must stay as it was.
  rig.send("#!001235FFEDCA00000000\r");  // a wrong answer
  EXPECT_EQ(rig.raw(100), bytesOf("#-\r"));
  EXPECT_EQ(rig.model.serialNumber(), 0x001234u);
}

}  // namespace
}  // namespace isp
