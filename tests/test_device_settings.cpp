// Success line, restore of default settings, serial numbers of the wireless keypads
// and the region rules, against simulated devices on the virtual clock.
#include <gtest/gtest.h>

#include "engine/device_settings.h"
#include "rules_rig.h"

namespace isp {
namespace {

using test::RulesRig;

// Grants or refuses without a server, counting the requests.
class FixedAsker : public PermissionAsker {
 public:
  explicit FixedAsker(bool grant) : grant_(grant) {}
  // The ShortString is left untouched, so a refusal from this asker carries no text of its own.
  // The count lets a test tell "never asked" from "asked and refused".
  bool AskPermission(const PermissionRequest&, ShortString&) override {
    ++asked;
    return grant_;
  }
  int asked = 0;

 private:
  bool grant_;
};

// Puts the serial number into the simulated keypad's settings before the rig is built, so the
// rules can learn it only by reading the device. Zero stands for an invalid number.
RulesRig keypad28(std::uint32_t serial) {
  sim::DeviceSettings s = test::device(28);
  s.serialNumber = serial;
  const sim::DeviceFamily& f = *sim::familyOfType(28);
  return RulesRig(s, test::imageRecipe(28, f, "1.00"), test::imageRecipe(28, f, "1.10"), 28);
}

// Only the file's version varies, because the restore and region rules decide by it. The other
// image stays at 1.00.
RulesRig gsm12(const std::string& fileVersion) {
  const sim::DeviceFamily& f = *sim::familyOfType(12);
  return RulesRig(test::device(12), test::imageRecipe(12, f, "1.00"), test::imageRecipe(12, f, fileVersion), 12);
}

TEST(HandleSerialNumber, ValidSerialIsShownInBlue) {
  RulesRig rig = keypad28(0x123);
  // This flag is what RestoreDefaults leaves behind for a type with a serial number. It is set by
  // hand here so that the deferred success line can be checked without running the restore. The
  // serial 0x123 is shown in decimal, as 291.
  rig.e().ps.serialNumberMessagePending = true;
  EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::Continue);
  const auto* line = rig.status.find("Reading serial number");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, "SN = 291");
  EXPECT_EQ(line->attr, kAttrBoldBlue);
  // The deferred success line comes after the serial number.
  EXPECT_EQ(rig.status.lines.back().status, kSuccessLine);
  EXPECT_EQ(rig.status.lines.back().attr, kAttrSuccess);
}

TEST(HandleSerialNumber, InvalidSerialAsksOnlyWithMarkerAndPermission) {
  struct Case {
    bool marker;
    bool grant;
    int expectedAsks;
  };
  // The first case has an asker that would grant, yet it must not be called because the marker is
  // missing. In the second the marker is there and the single request is refused. Both must leave
  // the serial at 0 and still let the session continue.
  for (const Case c : {Case{false, true, 0}, Case{true, false, 1}}) {
    RulesRig rig = keypad28(0);
    FixedAsker asker(c.grant);
    rig.e().s.permission = &asker;
    rig.marker.present = c.marker;
    EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::Continue);
    EXPECT_EQ(asker.asked, c.expectedAsks);
    const auto* line = rig.status.find("Reading serial number");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, "SN = ???");
    EXPECT_EQ(line->attr, kAttrError);
    EXPECT_EQ(rig.model.serialNumber(), 0u);
  }
}

TEST(HandleSerialNumber, InvalidSerialIsReplacedWithPermission) {
  RulesRig rig = keypad28(0);
  FixedAsker asker(true);
  rig.e().s.permission = &asker;
  rig.marker.present = true;
  // Zero is not a valid serial and "abc" is not a number, so each brings the prompt back. 4660 is
  // accepted and written. The list being empty afterwards proves that all three answers were asked
  // for.
  std::vector<std::string> answers = {"0", "abc", "4660"};
  rig.dialogs.input = [&](const std::string& prompt) -> std::optional<std::string> {
    EXPECT_EQ(prompt, "Serial number in device is invalid. Enter new serial number:");
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::Continue);
  EXPECT_TRUE(answers.empty());
  const auto* written = rig.status.find("Writing serial number");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->status, "ok");
  EXPECT_EQ(rig.model.serialNumber(), 4660u);
}

// A supplied number replaces even a valid serial. SetSN without a number asks for one instead, and
// cancelling that question ends the session with the old serial kept.
TEST(HandleSerialNumber, SuppliedNumberNeedsNoInputAndCancelEndsTheSession) {
  {
    RulesRig rig = keypad28(0x123);
    FixedAsker asker(true);
    rig.e().s.permission = &asker;
    rig.marker.present = true;
    rig.e().ps.arguments = {"3", "AUTO", "SetSN=777"};
    EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::Continue);
    EXPECT_EQ(rig.model.serialNumber(), 777u);
  }
  {
    RulesRig rig = keypad28(0x123);
    FixedAsker asker(true);
    rig.e().s.permission = &asker;
    rig.marker.present = true;
    rig.e().ps.arguments = {"3", "SetSN"};
    // A valid serial gets this shorter prompt, without the sentence about the invalid number. The
    // empty optional is the user's cancel.
    rig.script().expectInput("Enter new serial number:", std::nullopt);
    EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::EndSession);
    EXPECT_EQ(rig.model.serialNumber(), 0x123u);
  }
}

TEST(HandleSerialNumber, SilentKeypadEndsTheSession) {
  RulesRig rig = keypad28(0x123);
  rig.model.settings().answers = false;
  rig.model.disappear(rig.clock.tickCount(), 100000);
  EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::EndSession);
  EXPECT_EQ(rig.status.find("Reading serial number")->status, "?");
}

TEST(HandleSerialNumber, OtherTypesHaveNone) {
  RulesRig rig = gsm12("1.10");
  EXPECT_EQ(HandleSerialNumber(rig.e()), RuleJump::Continue);
  EXPECT_TRUE(rig.status.lines.empty());
}

// Version 1.05 is too old for a restore, so the GSM module gets just the success line. The keypad
// gets no line yet, only the pending flag that HandleSerialNumber uses to print success after the
// serial number.
TEST(RestoreDefaults, SuccessLineOrDeferredForSerialNumberTypes) {
  RulesRig gsm = gsm12("1.05");
  RestoreDefaults(gsm.e());
  ASSERT_EQ(gsm.status.lines.size(), 1u);
  EXPECT_EQ(gsm.status.lines[0].status, kSuccessLine);
  RulesRig keypad = keypad28(0x123);
  RestoreDefaults(keypad.e());
  EXPECT_TRUE(keypad.status.lines.empty());
  EXPECT_TRUE(keypad.e().ps.serialNumberMessagePending);
}

TEST(RestoreDefaults, UpperCaseConfirmationDoesNotMatch) {
  RulesRig rig = gsm12("1.09");
  rig.model.powerCycle(rig.clock.tickCount());
  int asked = 0;
  rig.dialogs.input = [&](const std::string& prompt) -> std::optional<std::string> {
    ++asked;
    // The prompt ends with the four-character code and a full stop, so the code starts five
    // characters from the end. It is taken from each prompt afresh, so the test holds whether or
    // not a second prompt shows the same code.
    const std::string code = prompt.substr(prompt.size() - 5, 4);
    EXPECT_EQ(prompt, "Restore default settings ?  If yes, enter the following text (4 chars): " + code + ".");
    if (asked == 1) {
      std::string upper = code;
      // Shifts each letter from lower to upper case, which is right only for a code made of the
      // letters a to z.
      for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
      return upper;
    }
    return std::nullopt;
  };
  RestoreDefaults(rig.e());
  // Two questions mean that the upper-case answer was turned down and asked again, and that the
  // cancel then ended the asking. The window must be enabled again even though nothing was
  // restored.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(rig.status.find(kRestoreCaption), nullptr);
  EXPECT_TRUE(rig.window.enabled);
}

TEST(RestoreDefaults, ExactCodeRestoresAndDefaultsModeIsUsedOnce) {
  RulesRig rig = gsm12("1.09");
  rig.model.powerCycle(rig.clock.tickCount());
  rig.dialogs.input = [&](const std::string& prompt) -> std::optional<std::string> {
    return prompt.substr(prompt.size() - 5, 4);
  };
  RestoreDefaults(rig.e());
  // The restore ran (its "ok" needs the device's "$" answers, which the simulated GSM
  // module does not give over its framed line yet).
  ASSERT_NE(rig.status.find(kRestoreCaption), nullptr);
  EXPECT_FALSE(rig.ctx.options.defaultsMode);
}

TEST(RestoreDefaults, AutomaticModes) {
  {  // AUTODEFAULT: restored unasked, then the mode is used up
    RulesRig rig = gsm12("1.09");
    rig.model.powerCycle(rig.clock.tickCount());
    rig.ctx.options.autoMode = true;
    rig.ctx.options.defaultsMode = true;
    RestoreDefaults(rig.e());
    ASSERT_NE(rig.status.find(kRestoreCaption), nullptr);
    EXPECT_FALSE(rig.ctx.options.defaultsMode);
  }
  {  // AUTO: neither asked nor restored
    RulesRig rig = gsm12("1.09");
    rig.ctx.options.autoMode = true;
    RestoreDefaults(rig.e());
    EXPECT_EQ(rig.status.find(kRestoreCaption), nullptr);
  }
  {  // firmware before x.09 has no restore
    RulesRig rig = gsm12("1.08");
    // Defaults mode does not override the version rule: 1.08 is one step below 1.09, the lowest
    // version here that restores.
    rig.ctx.options.defaultsMode = true;
    RestoreDefaults(rig.e());
    EXPECT_EQ(rig.status.find(kRestoreCaption), nullptr);
  }
}

TEST(RegionRules, ArgumentsAndMinimumVersions) {
  const std::vector<std::string> shortForm = {"3", "AUTO", "REG=B="};
  ASSERT_TRUE(regionArgument(shortForm));
  EXPECT_EQ(regionArgument(shortForm)->hex, "FEFF030000000000");
  // The first argument has only eight digits and no closing "=", so it is passed over. The second
  // has sixteen and wins, and the later short form is not looked at.
  const std::vector<std::string> full = {"REG=01234567", "REG=0123456789ABCDEF=", "REG=W="};
  ASSERT_TRUE(regionArgument(full));
  EXPECT_EQ(regionArgument(full)->hex, "0123456789ABCDEF");
  // Lower-case hex digits are refused, and so is a letter that names no region.
  EXPECT_FALSE(regionArgument(std::vector<std::string>{"REG=0123456789abcdef=", "REG=X="}));

  // The largest serial is 1048575, which is 0xFFFFF or twenty bits set. One more is refused, as is
  // zero. A number followed by another argument is not taken either, while SetSN=777 in last place
  // is.
  EXPECT_EQ(suppliedSerial(std::vector<std::string>{"SetSN=1048575"}), 0xFFFFFu);
  EXPECT_FALSE(suppliedSerial(std::vector<std::string>{"SetSN=1048576"}));
  EXPECT_FALSE(suppliedSerial(std::vector<std::string>{"SetSN=0"}));
  EXPECT_FALSE(suppliedSerial(std::vector<std::string>{"SetSN=12", "AUTO"}));

  const std::pair<std::uint16_t, const char*> minimums[] = {
      {19, "6.15"},  {104, "6.15"}, {52, "1.12"}, {115, "1.03"}, {143, "2.03"}, {54, "1.07"}, {199, "2.15"},
      {101, "3.01"}, {133, "5.02"}, {191, "1.09"}, {202, "5.04"}, {205, "2.04"}, {207, "2.05"}, {200, "2.01"}};
  for (const auto& [type, version] : minimums) EXPECT_EQ(minimumRegionVersion(type), version) << type;
  // A type without a minimum gives an empty optional, not a version of zero.
  EXPECT_FALSE(minimumRegionVersion(12));
  EXPECT_FALSE(minimumRegionVersion(20));
}

TEST(WriteRegion, ImageBelowTheMinimumStopsThePassAndRestarts) {
  RulesRig rig = gsm12("6.10");
  // Only the type that the rules look up is changed to 19, while the simulated device remains the
  // GSM module. With that type the minimum is 6.15, so 6.10 is too old.
  rig.ctx.firmware.currentType = 19;
  rig.e().ps.fileVersionText = rig.ctx.firmware.working.versionText;
  rig.e().ps.optionText = "0100000000000000 = W";
  EXPECT_EQ(WriteRegion(rig.e()), RuleJump::EndPass);
  EXPECT_NE(rig.status.withStatus("Firmware for this device can not be downgraded below version 6.15"), nullptr);
  // Time on the virtual clock has to pass before the simulated device has restarted, so the count
  // is read after this wait.
  rig.link->WaitMs(300, true);
  EXPECT_EQ(rig.model.restarts(), 1);
}

TEST(WriteRegion, NewEnoughImageWithoutArgumentContinues) {
  // Exactly the minimum for type 19, which shows that the limit itself is allowed.
  RulesRig rig = gsm12("6.15");
  rig.ctx.firmware.currentType = 19;
  rig.e().ps.fileVersionText = rig.ctx.firmware.working.versionText;
  rig.e().ps.optionText = "0100000000000000 = W";
  EXPECT_EQ(WriteRegion(rig.e()), RuleJump::Continue);
  // The same registers as asked for: nothing to write, the server is not asked.
  FixedAsker asker(true);
  rig.e().s.permission = &asker;
  rig.e().ps.arguments = {"3", "REG=W="};
  EXPECT_EQ(WriteRegion(rig.e()), RuleJump::Continue);
  EXPECT_EQ(asker.asked, 0);
}

TEST(WriteRegion, RefusedPermissionNamesTheArgument) {
  RulesRig rig = gsm12("6.20");
  // Type 56 is not in the table of minimums above, and G differs from the W that the device
  // reports, so the rule gets as far as asking the server. The refusal is then shown as an unknown
  // parameter, quoting the argument as it was typed.
  rig.ctx.firmware.currentType = 56;
  rig.e().ps.fileVersionText = rig.ctx.firmware.working.versionText;
  rig.e().ps.optionText = "0100000000000000 = W";
  rig.e().ps.arguments = {"3", "AUTO", "REG=G="};
  FixedAsker asker(false);
  rig.e().s.permission = &asker;
  EXPECT_EQ(WriteRegion(rig.e()), RuleJump::EndPass);
  EXPECT_EQ(asker.asked, 1);
  const auto* line = rig.status.withStatus("Unknown parameter: REG=G=");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->attr, kAttrError);
}

}  // namespace
}  // namespace isp
