// Version, type and language rules against a simulated loader on the virtual clock,
// the questions before writing with their counters, and the language server's consent
// through the real exchange over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/device_contract.h"
#include "engine/version_rules.h"
#include "rules_rig.h"
#include "sim/permission_server.h"

namespace isp {
namespace {

using test::RulesRig;

// A GSM module (type 12) whose device holds `deviceVersion`; the image is `fileVersion`.
RulesRig gsm(const std::string& deviceVersion, const std::string& fileVersion, std::uint16_t fileType = 12) {
  // The family of type 12 serves both recipes, even when fileType is another type, so a foreign
  // image keeps the module's layout and is told apart by its recorded type. The type must exist in
  // the family table, as the result is dereferenced at once.
  const sim::DeviceFamily& f = *sim::familyOfType(12);
  return RulesRig(test::device(12), test::imageRecipe(12, f, deviceVersion), test::imageRecipe(fileType, f, fileVersion, 5),
                  12);
}

// The module version is kept as the bare digits "106" and shown as "1.06". Of the two firmware
// versions only the first four characters are compared, because the status text goes on after
// them; both texts must still have the same length.
TEST(ReadVersions, ShowsModuleDeviceAndImageVersions) {
  RulesRig rig = gsm("1.02", "1.10");
  EXPECT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  const auto* module = rig.status.find("ISP module version");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->status, "1.06");
  EXPECT_EQ(rig.e().ps.ispModuleVersion, "106");
  EXPECT_EQ(rig.e().ps.reportedType, 12);
  EXPECT_EQ(rig.e().ps.hardwareType, 12);
  EXPECT_EQ(rig.e().ps.fileRecordType, 12);
  const auto* hw = rig.status.find("Firmware version in hardware");
  const auto* fw = rig.status.find("Firmware version in file");
  ASSERT_NE(hw, nullptr);
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(hw->status.substr(0, 4), "1.02");
  EXPECT_EQ(fw->status.substr(0, 4), "1.10");
  EXPECT_EQ(hw->status.size(), fw->status.size());
  // The block must be 64 bytes long: the identity test below reads its last eight, from offset 56.
  EXPECT_EQ(rig.e().ps.versionBlock.size(), 64u);
}

// A set with presence markers only (the bus expanders) has no stored copy to load by
// the device's type: the image in hand stays, with its size kind.
TEST(ReadVersions, PresenceMarkerWithoutStoredCopyKeepsTheImage) {
  RulesRig rig = gsm("1.02", "1.10");
  // Type 199 is marked present without an image being stored for it, so a lookup of a stored copy
  // has nothing to deliver and must not replace the working image.
  rig.ctx.firmware.presence.set(199);
  const auto kind = rig.ctx.firmware.working.sizeKind;
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  EXPECT_EQ(rig.ctx.firmware.working.sizeKind, kind);
  EXPECT_EQ(rig.ctx.firmware.currentType, 12);
  // The link keeps its own copy of the size kind for the session, and it has to agree with the
  // working image.
  EXPECT_EQ(rig.link->session.sizeKind, kind);
}

// The record read after a good version query: a loader that lost the scrambler's
// step is resynchronised and answers; one that falls silent or answers only garbage
// ends the pass within the read's tries instead of being asked for ever.
TEST(ReadVersions, RecordReadIsBoundedAndResynchronises) {
  // Each fault strikes only after the version queries have gone well, so the outcome depends on
  // the record read alone.
  struct Case {
    const char* name;
    std::function<void(RulesRig&)> fault;  // applied once the third "Y" was heard
    RuleJump expected;
  };
  const Case cases[] = {
      {"scrambler out of step",
       [](RulesRig& r) {
         const Scrambler& s = r.link->scrambling();
         // Only the updater's side is moved on by one step, so the two ends no longer scramble
         // alike until they are resynchronised.
         r.link->setScrambler(s.ScrambleOn, s.ScrambleState + 1);
       },
       RuleJump::Continue},
      {"silent", [](RulesRig& r) { r.model.settings().answers = false; }, RuleJump::EndPass},
      {"garbage", [](RulesRig& r) { r.model.setFaults(sim::FaultPlan{.seed = 3, .corruptSent = 1.0}); },
       RuleJump::EndPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesRig rig = gsm("1.02", "1.10");
    // Scrambling has to be on before the pass starts; with it off, moving the state by one step
    // would disturb nothing and the first case would prove nothing.
    rig.link->ResyncScrambler();
    ASSERT_TRUE(rig.link->scrambling().ScrambleOn);
    int queries = 0, recordRequests = 0;
    rig.model.setTrace([&](const std::string& l) {
      // The third query triggers the fault, but through the pump, so the link or model is not
      // changed from within the trace callback itself.
      if (l == "<- Y" && ++queries == 3) rig.pump.at(0, [&] { c.fault(rig); });
      recordRequests += l == "<- W";
    });
    const std::uint32_t start = rig.clock.tickCount();
    EXPECT_EQ(ReadVersions(rig.e()), c.expected);
    // The limit is 60 seconds on the virtual clock, so a read that kept asking would fail here by
    // its tick count.
    EXPECT_LE(rig.clock.tickCount() - start, 60000u);
    const auto* hw = rig.status.find("Firmware version in hardware");
    ASSERT_NE(hw, nullptr);
    if (c.expected == RuleJump::Continue) {
      EXPECT_EQ(hw->status.substr(0, 4), "1.02");
    } else {
      EXPECT_EQ(hw->status, "unknown");
      // The pass was ended by the loader's failure, not by the user, so it must not look
      // cancelled.
      EXPECT_FALSE(rig.ctx.flags.Cancelled);
    }
  }
}

// Here the loader is silent from the start, so the pass ends at the module version and no line for
// the firmware version is written. In the test above the loader fails later, and that line exists
// with the status "unknown".
TEST(ReadVersions, SilentLoaderEndsThePassWithUnknown) {
  RulesRig rig = gsm("1.02", "1.10");
  rig.model.settings().answers = false;
  EXPECT_EQ(ReadVersions(rig.e()), RuleJump::EndPass);
  const auto* module = rig.status.find("ISP module version");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->status, "unknown");
  EXPECT_EQ(module->attr, kAttrError);
  EXPECT_EQ(rig.status.find("Firmware version in hardware"), nullptr);
}

TEST(CheckCompatibility, OlderImageAsksInAttendedRunsAndNotInAutoMode) {
  // An attended run puts the question and follows the answer: Yes goes on, No restarts. Auto mode
  // goes on without asking.
  struct Case {
    bool autoMode;
    std::optional<DialogResult> answer;  // nullopt: no question expected
    RuleJump expected;
  };
  const Case cases[] = {
      {false, DialogResult::Yes, RuleJump::Continue},
      {false, DialogResult::No, RuleJump::Restart},
      {true, std::nullopt, RuleJump::Continue},
  };
  for (const Case& c : cases) {
    RulesRig rig = gsm("1.12", "1.10");
    rig.ctx.options.autoMode = c.autoMode;
    if (c.answer) rig.script().expect("older than in device", *c.answer);
    // ReadVersions has to run first, as it fills in the types and version texts that
    // CheckCompatibility compares.
    ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
    EXPECT_EQ(CheckCompatibility(rig.e()), c.expected) << c.autoMode;
    // The downgrade mark is set whatever the answer, and in auto mode too. AskBeforeWrite looks at
    // it later to avoid putting a second question.
    EXPECT_TRUE(rig.e().ps.downgrade);
  }
}

// No answer is scripted, since going from 1.02 to 1.10 is no downgrade and needs no consent.
TEST(CheckCompatibility, NewerImageAsksNothing) {
  RulesRig rig = gsm("1.02", "1.10");
  ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  EXPECT_EQ(CheckCompatibility(rig.e()), RuleJump::Continue);
  EXPECT_FALSE(rig.e().ps.downgrade);
}

TEST(CheckCompatibility, ImageOfAnotherDeviceIsAVersionsConflict) {
  // The loader of a type-12 module reports 12; the image was made for type 25.
  RulesRig rig = gsm("1.02", "1.10", 25);
  // Reading the versions succeeds even though the types differ; the mismatch is found only by the
  // check that follows.
  ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  EXPECT_EQ(CheckCompatibility(rig.e()), RuleJump::Restart);
  const auto* hardware = rig.status.find("Hardware");
  ASSERT_NE(hardware, nullptr);
  EXPECT_EQ(hardware->status, "GSM module GM-12");
  EXPECT_EQ(hardware->attr, kAttrRed);
  ASSERT_NE(rig.status.find("Firmware for"), nullptr);
  // The conflict line has an empty text and carries its message in the status column, so it is
  // looked up by status.
  const auto* conflict = rig.status.withStatus(kVersionsConflict);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->text, "");
  EXPECT_EQ(conflict->attr, kAttrError);
}

// The pair rules work on the types read from the device and from the image.
TEST(CheckCompatibility, TypePairs) {
  // crossType expects the session to be marked as a change from one type to another; overrideLine
  // expects the override warning among the status lines.
  struct Case {
    std::uint16_t hardware, file;
    RuleJump expected;
    bool crossType;
    bool overrideLine;
  };
  // The pairs have a direction. A type 14 device takes a type 15 image with a warning, but 15 does
  // not take 14; 140 takes 135, but not the reverse. Types 44 and 110 may change into each other,
  // and both ways count as a cross-type write.
  const Case cases[] = {
      {14, 15, RuleJump::Continue, false, true},   {15, 14, RuleJump::Restart, false, false},
      {76, 111, RuleJump::Continue, true, false},  {110, 44, RuleJump::Continue, true, false},
      {44, 110, RuleJump::Continue, true, false},  {140, 135, RuleJump::Continue, false, false},
      {135, 140, RuleJump::Restart, false, false}, {12, 12, RuleJump::Continue, false, false},
  };
  for (const Case& c : cases) {
    RulesRig rig = gsm("1.02", "1.10");
    ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
    // The real pass has filled the whole session for type 12; only the two types are then
    // replaced, so each outcome follows from the pair and not from the version texts.
    rig.e().ps.hardwareType = c.hardware;
    rig.e().ps.fileRecordType = c.file;
    EXPECT_EQ(CheckCompatibility(rig.e()), c.expected) << c.hardware << "/" << c.file;
    EXPECT_EQ(rig.e().ps.crossType, c.crossType) << c.hardware << "/" << c.file;
    EXPECT_EQ(rig.status.find(kOverrideWarning) != nullptr, c.overrideLine) << c.hardware << "/" << c.file;
  }
}

// Rules the profile gives single types: the language in an old version text's third
// character (44), an old version text that always conflicts (45), and the least
// image version for a loader that reported 156 and is read as 131.
TEST(CheckCompatibility, VersionTextRulesOfTheProfile) {
  // reportedAs is the type the loader gave before it was read as another one; 0 means there was no
  // such translation.
  struct Case {
    std::uint16_t hardware, file, reportedAs;
    const char* deviceVersion;  // old-form texts (class 2); empty: as the loader and image give them
    const char* fileVersion;
    RuleJump expected;
    bool languageConflict;
  };
  // For type 44 the third character decides: "1.10" against "2.10" has '.' after the first digit,
  // and counted with the two leading bytes the third is '1' against '2', a conflict. "1.20" begins
  // with '1' as well and passes. Type 4 has the same texts as the first row and no conflict, so
  // the rule belongs to the type. Type 45 restarts even for a newer image.
  const Case cases[] = {
      {44, 44, 0, "1.10", "2.10", RuleJump::Continue, true}, {44, 44, 0, "1.10", "1.20", RuleJump::Continue, false},
      {4, 4, 0, "1.10", "2.10", RuleJump::Continue, false},  {45, 45, 0, "1.10", "1.20", RuleJump::Restart, false},
      {2, 2, 0, "1.10", "1.20", RuleJump::Continue, false},  {131, 131, 156, "", "", RuleJump::Restart, false},
      {131, 131, 0, "", "", RuleJump::Continue, false},
  };
  for (const Case& c : cases) {
    // The image is 1.05, which is too old for a loader that reported 156. The same image passes
    // for type 131 when reportedAs is 0.
    RulesRig rig = gsm("1.02", "1.05");
    ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
    ProgrammingSession& ps = rig.e().ps;
    ps.hardwareType = c.hardware;
    ps.fileRecordType = c.file;
    ps.reportedAs = c.reportedAs;
    if (*c.deviceVersion != '\0') {
      // The text starts with the type and the record class, one byte each, and the version
      // follows. The braces matter: they build a string of these two characters, while parentheses
      // would take the first as a repeat count.
      ps.hardwareVersionText = std::string{static_cast<char>(c.hardware), '\x02'} + c.deviceVersion;
      ps.fileVersionText = std::string{static_cast<char>(c.file), '\x02'} + c.fileVersion;
    }
    EXPECT_EQ(CheckCompatibility(rig.e()), c.expected) << c.hardware << "/" << c.file << "/" << c.reportedAs;
    // A language conflict is only noted here and the result can still be Continue; CheckLanguage
    // acts on it afterwards.
    EXPECT_EQ(ps.languageConflict, c.languageConflict) << c.hardware << "/" << c.file;
  }
}

TEST(CheckCompatibility, Board44BecomingA110GetsNewIdentityAnd110KeepsItsOwn) {
  RulesRig rig = gsm("1.02", "1.10");
  ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  // Twelve different letters make it visible which place of the nonce each identity byte comes
  // from: 'A' is index 0, 'H' index 7 and 'C' index 2.
  rig.ctx.SessionNonce = "ABCDEFGHIJKL";
  rig.e().ps.hardwareType = 44;
  rig.e().ps.fileRecordType = 110;
  CheckCompatibility(rig.e());
  EXPECT_EQ(rig.e().ps.identityBytes[2], 'A');
  EXPECT_EQ(rig.e().ps.identityBytes[3], 'H');
  EXPECT_EQ(rig.e().ps.identityBytes[4], 'C');
  // The device now counts as a 110 already, so the identity must be taken back from the last eight
  // bytes of its version block, replacing the one just made from the nonce.
  rig.e().ps.hardwareType = 110;
  CheckCompatibility(rig.e());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rig.e().ps.identityBytes[i], rig.e().ps.versionBlock[56 + i]);
}

// The second byte gives the record class: 2 for the old form, 3 for the newer record. Two old
// texts compare by version, two records by version and then date. Between the classes the numbers
// do not decide.
TEST(Downgrade, RulesByRecordClass) {
  const auto legacy = [](const std::string& v) { return std::string{'\x01', '\x02'} + v; };
  const auto record = [](const std::string& v) { return std::string{'\x0C', '\x03'} + v; };
  EXPECT_TRUE(isDowngrade(legacy("1.20"), legacy("1.10"), "106", DeviceContract{}.neutralVersionMarker));
  EXPECT_FALSE(isDowngrade(legacy("1.10"), legacy("1.20"), "106", DeviceContract{}.neutralVersionMarker));
  // Both versions are 1.00, so the dates decide: January is older than February, which makes it a
  // downgrade.
  EXPECT_TRUE(isDowngrade(record("1.00 2024-02-01 X"), record("1.00 2024-01-01 X"), "106", DeviceContract{}.neutralVersionMarker));
  // A short version is compared as if it had the build number .000.
  EXPECT_FALSE(isDowngrade(record("1.00 2024-01-01 X"), record("1.00.001 2024-01-01 X"), "106", DeviceContract{}.neutralVersionMarker));
  // This is the reverse of the case above: 1.00 counts as 1.00.000, which is below 1.00.001
  // although the dates are equal.
  EXPECT_TRUE(isDowngrade(record("1.00.001 2024-01-01 X"), record("1.00 2024-01-01 X"), "106", DeviceContract{}.neutralVersionMarker));
  // The two leading bytes and the name at the end are dropped, so neither takes part in the
  // comparison.
  EXPECT_EQ(normalisedVersion(record("1.00 2024-01-01 NAME")), "1.00.000 2024-01-01");
  // An old-form image is a downgrade for a device that holds a record, even with the much higher
  // number 9.99.
  EXPECT_TRUE(isDowngrade(record("1.00 2024-01-01"), legacy("9.99"), "106", DeviceContract{}.neutralVersionMarker));
  // For an old-form device and a record image the module version decides: 105 makes it a
  // downgrade, 106 does not, with the same two texts.
  EXPECT_TRUE(isDowngrade(legacy("1.20"), record("1.10 2024-01-01"), "105", DeviceContract{}.neutralVersionMarker));
  EXPECT_FALSE(isDowngrade(legacy("1.20"), record("1.10 2024-01-01"), "106", DeviceContract{}.neutralVersionMarker));
  // An image with the neutral marker is no downgrade, although the device's version and date are
  // both higher.
  EXPECT_FALSE(isDowngrade(record("9.99 2030-01-01"), record("-.-- NEUTRAL --- 2020"), "106", DeviceContract{}.neutralVersionMarker));
}

TEST(AskBeforeWrite, YesLetsTheNextThreeContinueQuestionsPassSilently) {
  RulesRig rig = gsm("1.02", "1.10");
  ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  ASSERT_EQ(CheckCompatibility(rig.e()), RuleJump::Continue);
  rig.script().expect(kContinueQuestion, DialogResult::Yes);
  EXPECT_EQ(AskBeforeWrite(rig.e()), RuleJump::Continue);
  // Yes leaves three silent passes. Each call in the loop uses one up, so after four calls there
  // is still one dialog, and the fifth call asks again.
  EXPECT_EQ(rig.ctx.questionCounters[question::kContinueSingle], 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AskBeforeWrite(rig.e()), RuleJump::Continue);
  EXPECT_EQ(rig.dialogs.shown.size(), 1u);
  rig.script().expect(kContinueQuestion, DialogResult::No);
  EXPECT_EQ(AskBeforeWrite(rig.e()), RuleJump::Restart);
  EXPECT_EQ(rig.dialogs.shown.size(), 2u);
}

// Each expected question is answered No, so Restart shows that it was put and obeyed, while
// Continue goes with the cases where nothing is asked.
TEST(AskBeforeWrite, QuestionsByCase) {
  struct Case {
    const char* name;
    std::function<void(RulesRig&)> setup;
    std::optional<std::string> question;
    RuleJump expected;
  };
  const Case cases[] = {
      {"auto mode asks nothing", [](RulesRig& r) { r.ctx.options.autoMode = true; }, std::nullopt, RuleJump::Continue},
      {"after a module update", [](RulesRig& r) { r.e().ps.ispModuleUpdated = true; }, std::nullopt,
       RuleJump::Continue},
      {"module update needed", [](RulesRig& r) { r.e().ps.ispModuleUpdateNeeded = true; }, kModuleUpdateQuestion,
       RuleJump::Restart},
      {"downgrade asked already", [](RulesRig& r) { r.e().ps.downgrade = true; }, std::nullopt, RuleJump::Continue},
      {"type 50 on 1.00 loses its settings",
       [](RulesRig& r) {
         r.ctx.firmware.currentType = 50;
         // The first byte, 0x32, is 50, the same type as the current one, and class 3 marks the
         // newer record. The device is on 1.00 and the image is 1.05, so this is an update, not a
         // downgrade.
         r.e().ps.hardwareVersionText = std::string{'\x32', '\x03'} + "1.00 2020-01-01";
         r.e().ps.fileVersionText = std::string{'\x32', '\x03'} + "1.05 2024-01-01";
       },
       kSettingsLossQuestion, RuleJump::Restart},
      {"several bus modules",
       [](RulesRig& r) {
         r.ctx.firmware.currentType = 194;
         r.e().ps.busModulesChosen = 3;
       },
       kContinueQuestion, RuleJump::Restart},
      {"communicator after a successful write",
       [](RulesRig& r) {
         r.ctx.firmware.currentType = 41;
         r.e().ps.writeSucceededThisSession = true;
       },
       std::nullopt, RuleJump::Continue},
  };
  for (const Case& c : cases) {
    RulesRig rig = gsm("1.02", "1.10");
    // No versions are read in this test: AskBeforeWrite works on the session as the rig leaves it,
    // plus what the setup changes.
    c.setup(rig);
    if (c.question) rig.script().expect(*c.question, DialogResult::No);
    EXPECT_EQ(AskBeforeWrite(rig.e()), c.expected) << c.name;
    // This catches a question that was expected but not put, which the jump alone might not
    // reveal.
    EXPECT_TRUE(rig.script().allAnswered()) << c.name;
  }
}

// ---- Language permission against the in-process server -----------------------------------

class LanguageRules : public ::testing::Test {
 protected:
  void startServer(const std::string& kinds) {
    PermissionServer::Config config;
    // Port 0 lets the system pick a free port, which the tests then read back from the server.
    // With any type and any language admitted, the kinds alone decide between granting and
    // refusing.
    config.port = 0;
    ASSERT_TRUE(config.policy.setKinds(kinds));
    config.policy.anyType = true;
    config.policy.anyLanguage = true;
    server = std::make_unique<PermissionServer>(config);
    ASSERT_TRUE(server->start());
  }
  // The server runs inside the updater's own waits.
  void serveFrom(RulesRig& rig) {
    rig.settingsFile.parse("[ports]\nCOM1 = /dev/isp-rules\n[permission]\nhost = 127.0.0.1\nport = " +
                           std::to_string(server->port()) + "\n");
    // Server and updater share one thread, so the server gets its turn from the pump: it handles
    // what is waiting without blocking, then books itself again one tick later. The function is a
    // member because it refers to itself and must outlive this call. It also holds a reference to
    // the rig, which must live as long as the pump runs it.
    serve = [this, &rig] {
      server->runOnce(0);
      rig.pump.at(rig.clock.tickCount() + 1, serve);
    };
    rig.pump.at(0, serve);
  }
  // Device and image of different languages, both with legacy version texts.
  static void languageConflict(RulesRig& rig) {
    ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
    // The byte 0x0C is type 12 and class 2 the old form. The image is newer, 1.12 against 1.10, so
    // no downgrade question gets in the way and the languages 1 and 2 are the only difference that
    // matters.
    rig.e().ps.hardwareVersionText = std::string{'\x0C', '\x02'} + "1.10";
    rig.e().ps.fileVersionText = std::string{'\x0C', '\x02'} + "1.12";
    rig.e().ps.hardwareLanguage = 1;
    rig.ctx.firmware.working.languageCode = 2;
    // The check must let the conflict pass with only a mark, otherwise CheckLanguage would not be
    // reached.
    ASSERT_EQ(CheckCompatibility(rig.e()), RuleJump::Continue);
    ASSERT_TRUE(rig.e().ps.languageConflict);
  }

  std::unique_ptr<PermissionServer> server;
  std::function<void()> serve;
};

TEST_F(LanguageRules, GrantedByTheServer) {
  startServer("conflict");
  RulesRig rig = gsm("1.02", "1.10");
  serveFrom(rig);
  // Without this marker the server is not asked at all, as a test below shows.
  rig.marker.present = true;
  languageConflict(rig);
  EXPECT_EQ(CheckLanguage(rig.e()), RuleJump::Continue);
  // One request is enough when the server agrees.
  EXPECT_EQ(server->granted(), 1u);
  EXPECT_EQ(rig.status.withStatus(kLanguageConflict), nullptr);
}

TEST_F(LanguageRules, RefusedByTheServer) {
  startServer("check");
  RulesRig rig = gsm("1.02", "1.10");
  serveFrom(rig);
  rig.marker.present = true;
  languageConflict(rig);
  EXPECT_EQ(CheckLanguage(rig.e()), RuleJump::Restart);
  // A single CheckLanguage call leads to five refusals, so a refusal is not taken as final until
  // the request has been repeated.
  EXPECT_EQ(server->refused(), 5u);
  const auto* line = rig.status.withStatus(kLanguageConflict);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->attr, kAttrError);
}

TEST_F(LanguageRules, WithoutServiceMarkerTheServerIsNotAsked) {
  startServer("conflict");
  RulesRig rig = gsm("1.02", "1.10");
  serveFrom(rig);
  languageConflict(rig);
  EXPECT_EQ(CheckLanguage(rig.e()), RuleJump::Restart);
  // Both counters at zero show that the restart was decided locally, without a request reaching
  // the server.
  EXPECT_EQ(server->granted() + server->refused(), 0u);
  EXPECT_NE(rig.status.withStatus(kLanguageConflict), nullptr);
}

TEST_F(LanguageRules, IssFileRedirectsALanguageRequest) {
  startServer("conflict");
  RulesRig rig = gsm("1.02", "1.10");
  // The settings name a port nobody listens on; ISS.txt names the server.
  rig.settingsFile.parse("[permission]\nport = 1\n");
  // The loop of serveFrom is repeated here because that helper would also write the server's real
  // port into the settings, and then the redirection would not be tested.
  serve = [this, &rig] {
    server->runOnce(0);
    rig.pump.at(rig.clock.tickCount() + 1, serve);
  };
  rig.pump.at(0, serve);
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("isp-rules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before CheckLanguage looks for it.
  std::ofstream(dir / "ISS.txt") << "127.0.0.1:" << server->port() << "\r\n";
  rig.e().ps.programDirectory = dir.string();
  rig.marker.present = true;
  languageConflict(rig);
  EXPECT_EQ(CheckLanguage(rig.e()), RuleJump::Continue);
  // The status line must name the address from the file, which shows that it took precedence over
  // port 1 in the settings.
  EXPECT_NE(rig.status.find("Connecting to 127.0.0.1:" + std::to_string(server->port())), nullptr);
  std::filesystem::remove_all(dir);
}

TEST_F(LanguageRules, RefusedSiblingTypeIsAVersionsConflict) {
  startServer("check");
  RulesRig rig = gsm("1.02", "1.10");
  serveFrom(rig);
  ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  // Types 120 and 119 pass the compatibility check, and it is CheckLanguage that stops them. The
  // line then has to speak of versions, since the languages are not what differs.
  rig.e().ps.hardwareType = 120;
  rig.e().ps.fileRecordType = 119;
  ASSERT_EQ(CheckCompatibility(rig.e()), RuleJump::Continue);
  EXPECT_EQ(CheckLanguage(rig.e()), RuleJump::Restart);
  EXPECT_NE(rig.status.withStatus(kVersionsConflict), nullptr);
  EXPECT_EQ(rig.status.withStatus(kLanguageConflict), nullptr);
}

TEST(RestartDevice, RestartsTheLoader) {
  RulesRig rig = gsm("1.02", "1.10");
  EXPECT_EQ(RestartDevice(rig.e()), RestartJump::Restarted);
  const auto* line = rig.status.find("Restarting");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, "ok");
  // The restart is carried out by the simulated device in its own time, so the clock has to run on
  // before the model's counter is read.
  rig.link->WaitMs(300, true);
  EXPECT_EQ(rig.model.restarts(), 1);
}

TEST(RestartDevice, KeepAliveStopsOnceTheDeviceLeftItsLoader) {
  RulesRig rig = gsm("1.02", "1.10");
  ASSERT_EQ(ReadVersions(rig.e()), RuleJump::Continue);
  // The keep-alive must be running beforehand, otherwise the zero at the end would say nothing
  // about the restart stopping it.
  ASSERT_NE(rig.link->keepAliveTicks(), 0);
  EXPECT_EQ(RestartDevice(rig.e()), RestartJump::Restarted);
  // A later wait keeps its deadline however long the device takes to come back.
  rig.ctx.flags.Deadline = 30000;
  // A hundred ticks are given by hand; one that still acted as keep-alive could move the deadline,
  // which has to stay at 30000.
  for (int i = 0; i < 100; ++i) rig.link->keepAliveTick();
  EXPECT_EQ(rig.ctx.flags.Deadline, 30000u);
  EXPECT_EQ(rig.link->keepAliveTicks(), 0);
}

// In the pass after an update, type 121 reports Restarted without doing anything, so the caller
// goes on as usual; the absent "Restarting" line is what tells the two apart.
TEST(RestartDevice, ReconnectionPassOfTheseTypesRestartsNothing) {
  RulesRig rig = gsm("1.02", "1.10");
  rig.ctx.firmware.currentType = 121;
  rig.e().ps.afterUpdatePass = true;
  EXPECT_EQ(RestartDevice(rig.e()), RestartJump::Restarted);
  EXPECT_EQ(rig.status.find("Restarting"), nullptr);
}

}  // namespace
}  // namespace isp
