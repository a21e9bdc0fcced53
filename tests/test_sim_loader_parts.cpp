// The parts of the simulated boot loader on their own: what wakes it, what its
// commands do to memory, and what its option registers take and answer.
#include <gtest/gtest.h>

#include "link/device_contract.h"
#include "link/hex_text.h"
#include "sim/boot_loader_model.h"
#include "sim/loader_commands.h"
#include "sim/option_register_model.h"
#include "sim/wake_recognition.h"

namespace isp {
namespace {

// The length comes from the view, so a plain literal passed here ends at its first zero byte.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

sim::DeviceSettings settingsFor(std::uint16_t type) {
  sim::DeviceSettings s;
  s.type = type;
  return s;
}

// The start forms the updater sends by its profile are the ones the application
// takes, after any noise and for its own type only.
TEST(WakeRecognition, ProfileStartFormsWakeTheirOwnTypeOnly) {
  const DeviceContract k;
  struct Case {
    std::uint16_t type;
    std::string start;
    std::uint16_t otherType;
  };
  // Each start is paired with a type that must ignore it. The closest pair is 67 and 89, whose
  // texts differ only in spaces against hyphens, so each is tried against the other.
  const Case cases[] = {
      {10, k.type10Start, 67},
      {24, std::string(contract::loader::kHexTextModuleStart), 10},
      {86, std::string(contract::loader::kHexTextModuleStart), 89},
      {67, "Start ISP mode", 89},
      {89, "Start-ISP-mode", 67},
  };
  for (const Case& c : cases) {
    const sim::DeviceSettings own = settingsFor(c.type), other = settingsFor(c.otherType);
    const sim::WakeRecognition wakes(*sim::familyOfType(c.type), own);
    const sim::WakeRecognition others(*sim::familyOfType(c.otherType), other);
    // Two bytes of noise come first, so a match has to be found at the end of what was heard and
    // not at its beginning.
    Bytes heard{0x00, 0x55};
    const Bytes start = bytesOf(c.start);
    heard.insert(heard.end(), start.begin(), start.end());
    EXPECT_TRUE(wakes.matchesStart(heard)) << c.type;
    EXPECT_FALSE(others.matchesStart(heard)) << c.type << " heard by " << c.otherType;
    heard.push_back('x');
    EXPECT_FALSE(wakes.matchesStart(heard)) << c.type << ": the start must end what was heard";
  }
}

TEST(WakeRecognition, SerialWriteNeedsItsComplementAndTheChallengesAnswer) {
  const std::uint16_t type = 46;
  const sim::DeviceSettings s = settingsFor(type);
  const sim::WakeRecognition wakes(*sim::familyOfType(type), s);
  const std::uint32_t challenge = 0x1234ABCD, serial = 0x00BEEF;
  const std::uint32_t answer = s.contract.challenges.answerSerial(challenge);
  // Builds the serial write: the FF prefix and "#!", the serial number and its complement in 6 hex
  // digits each, the answer in 8, then a carriage return. For serial 00BEEF the right complement
  // is 00BEEF ^ FFFFFF = FF4110.
  const auto write = [&](std::uint32_t complement, std::uint32_t a) {
    return bytesOf("\xFF#!" + HexText(serial, 6) + HexText(complement, 6) + HexText(a, 8) + "\r");
  };
  const auto good = wakes.serialWrite(write(serial ^ 0xFFFFFF, answer), challenge);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->accepted);
  EXPECT_EQ(good->serial, serial);
  // A well-formed write with a wrong field still gives a result, only not an accepted one. Here
  // the serial number is repeated in place of its complement; the next case has one wrong bit in
  // the answer.
  EXPECT_FALSE(wakes.serialWrite(write(serial, answer), challenge)->accepted);
  EXPECT_FALSE(wakes.serialWrite(write(serial ^ 0xFFFFFF, answer ^ 1), challenge)->accepted);
  // A message that is no serial write gives no result at all, which callers must tell apart from a
  // refused one.
  EXPECT_FALSE(wakes.serialWrite(bytesOf("#?\r"), challenge));
  EXPECT_TRUE(sim::WakeRecognition::serialQuery(bytesOf("ab\xFF#?\r")));
}

TEST(OptionRegisterModel, UnprotectTakesOnlyTheGuardAndErasesTheChip) {
  sim::OptionRegisterModel chip({EntryKind::SizeKeyed, SizeKind::SK16}, false);
  // The reference keeps the temporary contract alive to the end of the test, so the span made from
  // its guard stays valid.
  const auto& guard = DeviceContract().unprotectGuard;
  const std::span<const Byte> guardBytes(guard.data(), guard.size());
  const auto ask = [&](Bytes c) { return chip.take(c, guardBytes); };
  EXPECT_FALSE(ask({contract::options::kGuardQuery})->accepted);

  Bytes wrong{contract::loader::kUnprotect};
  wrong.insert(wrong.end(), guard.begin(), guard.end());
  // One flipped bit in the last byte makes a guard of the right length that differs as little as
  // possible, so every byte has to be compared.
  wrong.back() ^= 0x01;
  const auto refused = ask(wrong);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_FALSE(refused->erasesMemory);
  EXPECT_TRUE(chip.registers().guarded);

  Bytes right{contract::loader::kUnprotect};
  right.insert(right.end(), guard.begin(), guard.end());
  const auto taken = ask(right);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->accepted);
  // The register model is built without any memory, so it only reports that the chip must be
  // erased; clearing the memory falls to its caller.
  EXPECT_TRUE(taken->erasesMemory);
  EXPECT_EQ(taken->work, sim::OptionAnswer::Work::Erase);
  EXPECT_TRUE(ask({contract::options::kGuardQuery})->accepted);
  // Another chip's option command is none of this chip's.
  EXPECT_FALSE(ask({contract::options::kBytesRead}));
}

TEST(OptionRegisterModel, Stm32BytesAnswerBothReadFormsAndTakeTheirWrites) {
  sim::OptionRegisterModel chip({EntryKind::SizeKeyed, SizeKind::SK11}, false);
  const auto ask = [&](Byte c) { return chip.take({c}, {}); };
  // The starting values, before either write. The next two commands change the first byte from
  // 0x00 to 0x01 and the third from 0xF8 to 0xFC.
  EXPECT_EQ(ask(contract::options::kBytesRead)->data, (Bytes{0x00, 0xF8, 0xF8}));
  EXPECT_EQ(ask(contract::options::kSetFirstOld)->work, sim::OptionAnswer::Work::OptionWrite);
  EXPECT_EQ(ask(contract::options::kSetThird)->work, sim::OptionAnswer::Work::OptionWrite);
  // SK11 expects 0xFC in its third byte; the old read leaves out the second.
  EXPECT_EQ(ask(contract::options::kBytesReadOld)->data, (Bytes{0x01, 0xFC}));
  EXPECT_FALSE(ask(contract::kRegionWriteCommand)) << "no region registers on this chip";
}

TEST(OptionRegisterModel, RegionReadGivesTheRegistersBetweenItsMarks) {
  // The second argument gives the chip its region registers; with false, as in the tests above,
  // the region command gets no answer.
  sim::OptionRegisterModel chip({}, true);
  chip.registers().region = {1, 2, 3, 4, 5, 6, 7, 8};
  // The command byte alone, with no register values after it, is answered as a read. The reply is
  // 3 + 8 + 1 = 12 bytes.
  const auto answer = chip.take({contract::kRegionWriteCommand}, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, (Bytes{'R', 'E', 'G', 1, 2, 3, 4, 5, 6, 7, 8, 0xAA}));
}

TEST(LoaderCommands, WritesNeedTheirLoadersHeadAndLandInMemory) {
  const std::uint16_t type = 46;
  const sim::DeviceFamily& family = *sim::familyOfType(type);
  sim::DeviceSettings s = settingsFor(type);
  // This version decides which write head is taken: 5.00 refuses the old one and accepts the new.
  // It is set before the commands are built from these settings.
  s.loaderVersion = "5.00";
  // One chip, filled with 0xFF as after an erase. The commands work directly on this vector, so it
  // must outlive them, and the 0 passed to take() and blank() selects its first entry.
  std::vector<Bytes> memory{Bytes(sim::memoryBytesOf(family.chip), 0xFF)};
  sim::LoaderCommands commands(family, s, memory);
  const sim::AddressForm form = sim::addressFormOf(family.chip);
  // A write is the head, the address field of block 1 in this chip's own form, and one block of
  // 0x42. The resize counts from the present size, so it holds whatever the field's length.
  const auto writeOf = [&](Byte head) {
    Bytes c{head};
    const Bytes field = sim::addressField(form, sim::addressOfBlock(form, 1));
    c.insert(c.end(), field.begin(), field.end());
    c.resize(c.size() + contract::kCompareBlockBytes, 0x42);
    return c;
  };
  const auto old = commands.take(writeOf(contract::loader::kWriteOld), 0);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->accepted);
  // A refused write must leave memory untouched.
  EXPECT_TRUE(commands.blank(0));
  const auto written = commands.take(writeOf(contract::loader::kWriteNew), 0);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->work, sim::CommandAnswer::Work::Write);
  // Block 1 starts one block length into memory, so this looks at its first byte and shows that
  // the address field was decoded.
  EXPECT_EQ(memory[0][contract::kCompareBlockBytes], 0x42);
  EXPECT_FALSE(commands.blank(0));
  EXPECT_EQ(commands.take({contract::loader::kEraseNew}, 0)->work, sim::CommandAnswer::Work::Erase);
  EXPECT_TRUE(commands.blank(0));
  // A zero-trimmed timing command gets its zeros back; an unknown command is refused.
  EXPECT_EQ(commands.withTrailingZeros({contract::loader::kTiming}), (Bytes{contract::loader::kTiming, 0, 0}));
  EXPECT_FALSE(commands.take({0x77}, 0));
  EXPECT_FALSE(commands.acknowledges({0x77}));
  EXPECT_TRUE(commands.acknowledges({contract::loader::kFinishWrite}));
}

}  // namespace
}  // namespace isp
