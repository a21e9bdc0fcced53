#include "engine/version_rules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <string>

#include "engine/compare.h"
#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine/session_link.h"
#include "engine/wake_waits.h"
#include "firmware/identification.h"
#include "firmware/legacy_version.h"
#include "firmware/permission_exchange.h"
#include "link/device_classes.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "platform/tcp_client.h"

namespace isp {
namespace {

// ---- Type sets -------------------------------------------------------------------------

// Expanders of the large panel's bus (and the keypads that may hang on it), not the
// panel itself.
bool busModule(std::uint16_t type) { return type != kRs485PanelType && profileOf(type).throughBusExpander(); }

// Record positions (1-based, inclusive) of the identity bytes in a device record.
constexpr std::size_t kIdentityFrom = 57;

// ---- Version texts ----------------------------------------------------------------------

// Characters from..to (1-based, inclusive) of a text; short texts give what there is.
std::string chars(const ShortString& s, std::size_t from, std::size_t to) {
  if (s.size() < from) return {};
  return s.substr(from - 1, to - from + 1);
}

IdentificationClass cls(const ShortString& s) { return classOf(s); }
bool isClass(const ShortString& s, IdentificationClass c) { return classOf(s) == c; }

// ---- Record read ------------------------------------------------------------------------

constexpr std::uint32_t kRecordMs = 1200;   // one "W" answer: 64 bytes and the check
constexpr std::uint32_t kQuietMs = 60;      // input discarded before each request
constexpr Byte kRecordCheckStart = 13;
constexpr std::size_t kRecordReply = kIdentificationRecordBytes + 1;

// As every other request to a loader: five tries, each failed one followed by a flush
// of the line and a scrambler resynchronisation (a loader that lost the scrambler's
// step cannot even read the request, and asking again the same way never helps).
constexpr int kRecordAttempts = 5;

// Reads the 64-byte record plus its check byte until the check matches. Empty on
// abort or after the tries (the read has failed).
Bytes readRecord(Engine& e, bool withTiming, WriteMode mode) {
  for (int attempt = 1; attempt <= kRecordAttempts && !e.aborted(); ++attempt) {
    discardFor(e, kQuietMs);
    if (withTiming) e.link().SetTiming(5);
    if (e.aborted()) break;
    e.link().WriteBlock(std::string_view("W"), mode);
    setDeadline(e, kRecordMs);
    Bytes got;
    collectUntil(e, got, [](Bytes& b) { return b.size() >= kRecordReply; });
    if (got.size() >= kRecordReply) {
      Byte check = kRecordCheckStart;
      for (std::size_t i = 0; i < kIdentificationRecordBytes; ++i) check = static_cast<Byte>(check + got[i]);
      if (got[kIdentificationRecordBytes] == check) {
        got.resize(kIdentificationRecordBytes);
        return got;
      }
    }
    if (e.aborted()) break;
    e.link().FlushInput();
    e.link().ResyncScrambler();
  }
  return {};
}

// Old loaders name their firmware by a fingerprint: "L" 80 FF gives a, b and their
// complements. False when the time ran out without a confirmed pair.
bool readLegacyFingerprint(Engine& e, LegacyFingerprint& fingerprint) {
  // One window for all the tries: the timing command of each try sets a countdown
  // of its own, so the window is kept on the clock.
  const std::uint32_t start = e.s.clock.tickCount();
  while (!e.aborted()) {
    const std::uint32_t elapsed = e.s.clock.tickCount() - start;
    if (elapsed + kDeadlineExpired >= kRecordMs) return false;
    e.link().SetTiming(5);
    if (e.aborted()) return false;
    e.link().WriteBlock(Bytes{'L', 0x80, 0xFF}, 0);
    setDeadline(e, kRecordMs - elapsed);
    Bytes got;
    collectUntil(e, got, [](Bytes& b) { return b.size() >= 4; });
    if (got.size() < 4) return false;
    if (got[2] == static_cast<Byte>(~got[0]) || got[3] == static_cast<Byte>(~got[1])) {
      fingerprint = static_cast<LegacyFingerprint>(got[0] << 8 | got[1]);
      return true;
    }
  }
  return false;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Shows the device's and the image's versions, padded to the same length.
void showVersions(Engine& e, bool addHardwareLine) {
  std::string hw = versionShown(e.ps.hardwareVersionText);
  std::string fw = versionShown(e.ps.fileVersionText);
  const std::size_t n = std::max(hw.size(), fw.size());
  hw.resize(n, ' ');
  fw.resize(n, ' ');
  if (addHardwareLine) e.status().addLine("Firmware version in hardware");
  e.status().setStatus(hw, 4, kAttrPlain);
  e.status().addLine("Firmware version in file");
  e.status().setStatus(fw, 4, kAttrPlain);
}

// The image's record: of the processor being handled for a record image of several.
void takeFileRecord(Engine& e) {
  const WorkingImage& img = e.image();
  if (img.entryKind == EntryKind::HeadRecord) {
    const std::size_t at = static_cast<std::size_t>(e.ps.ProcessorIndex) * 128 + 64;
    std::string record;
    for (std::size_t i = 0; i < kIdentificationRecordBytes; ++i)
      record.push_back(at + i < img.data.size() ? static_cast<char>(img.data[at + i]) : '\xFF');
    const Identification id = ParseIdentification(record);
    e.ps.fileVersionText = id.versionText;
    e.ps.fileRecordType = id.declaredType;
  } else {
    e.ps.fileVersionText = img.versionText;
    e.ps.fileRecordType = img.declaredType;
  }
}

bool anyPresenceMarker(const FirmwareSet& set) {
  for (const SetGroup& g : setGroups())
    if (set.presence.anyPresent(g.members)) return true;
  return false;
}

// Loads the first image of the set made for `type`; false when there is none.
bool loadFirstImageOf(Engine& e, std::uint16_t type) {
  FirmwareSet& set = e.ctx.firmware;
  for (std::uint16_t index = 1; index != 0; ++index) {
    set.RunImageIndex = index;
    openImage(e, "", 0, 0);
    if (set.RunImageIndex == 0) return false;
    if (set.currentType == type) return true;
  }
  return false;
}

std::mt19937 generatorFor(Engine& e) { return std::mt19937(e.s.clock.tickCount() * 2654435761u + 0x5EED); }

// Boards 44 becoming 110 get an identity of their own.
void newIdentity(Engine& e) {
  auto rng = generatorFor(e);
  const std::uint32_t t = e.s.clock.tickCount();
  const ShortString& n = e.ctx.SessionNonce;
  const auto nonceByte = [&](std::size_t i) { return i <= n.size() ? static_cast<Byte>(n[i - 1]) : Byte{0}; };
  e.ps.identityBytes = {static_cast<Byte>(t), static_cast<Byte>(t >> 8), nonceByte(1), nonceByte(8), nonceByte(3),
                        static_cast<Byte>(rng()), static_cast<Byte>(rng()), static_cast<Byte>(rng())};
}

bool severalBusModules(const Engine& e) {
  return busModule(e.ctx.deviceType()) && e.ps.busModulesChosen > 1;
}

// A single-device question, asked once for all processors of a record image.
// True for "yes".
bool askOncePerImage(Engine& e, const char* text, int kind, std::size_t counter) {
  const bool multi = e.image().entryKind == EntryKind::HeadRecord && e.ps.ProcessorCount > 1;
  if (multi && e.ps.answerMemo != 0) return e.ps.answerMemo == 'Y';
  const bool yes = e.link().AskYesNo(text, kind, e.ctx.questionCounters[counter]);
  if (multi) e.ps.answerMemo = yes ? 'Y' : 'N';
  return yes;
}

std::string catalogueName(Engine& e, std::uint16_t type) {
  DeviceType t = type;
  const ShortString name = e.ctx.catalogue.CatalogueName(t);
  if (t == 0) return "??? (" + std::to_string(type) + ")";
  return name;
}

std::string executableDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace

// ---- Permission ---------------------------------------------------------------------------

std::string issFilePath(const Engine& e) {
  const std::string dir = e.ps.programDirectory.empty() ? executableDirectory() : e.ps.programDirectory;
  return (std::filesystem::path(dir) / "ISS.txt").string();
}

bool askPermission(Engine& e, const PermissionRequest& request, std::string* refusal) {
  if (e.s.permission != nullptr) return e.s.permission->AskPermission(request, e.ctx.SessionNonce);
  PosixTcpClient tcp;
  PermissionExchange exchange({e.s.clock, e.s.pump, tcp, e.s.status, e.flags()},
                              PermissionSecrets::fromSettings(e.s.settings),
                              PermissionEndpoint::fromSettings(e.s.settings), issFilePath(e));
  const bool granted = exchange.AskPermission(request, e.ctx.SessionNonce);
  if (refusal != nullptr) *refusal = exchange.refusal();
  return granted;
}

// ---- Version texts --------------------------------------------------------------------------

std::string versionShown(const ShortString& versionText) { return chars(versionText, 3, versionText.size()); }

ShortString normalisedVersion(const ShortString& versionText) {
  std::string t = versionShown(versionText);
  if (t.size() >= 5 && t[4] == ' ') {
    t.resize(std::min<std::size_t>(t.size(), 15));
    t.insert(4, ".000");
  }
  return t;
}

bool isDowngrade(const ShortString& device, const ShortString& file, const std::string& ispModuleVersion,
                 std::string_view neutralMarker) {
  constexpr auto kLegacy = IdentificationClass::LegacyVersion;
  constexpr auto kRecord = IdentificationClass::FromRecord;
  // Image versions marked neutral go over anything.
  if (chars(file, 3, 2 + neutralMarker.size()) == neutralMarker) return false;
  const bool numberNewer = chars(device, 3, 6) > chars(file, 3, 6);
  if (isClass(device, kLegacy) && isClass(file, kLegacy)) return numberNewer;
  if (isClass(device, kRecord) && isClass(file, kRecord))
    return normalisedVersion(device).substr(0, 19) > normalisedVersion(file).substr(0, 19);
  if (isClass(device, kRecord) && isClass(file, kLegacy)) return true;
  if (isClass(device, kLegacy) && isClass(file, kRecord)) return ispModuleVersion < "106" && numberNewer;
  return false;
}

// ---- ReadVersions ---------------------------------------------------------------------------

namespace {

// A query that went unanswered: Stop ends the session, silence only the pass.
RuleJump stopped(const Engine& e) { return e.ctx.flags.Cancelled ? RuleJump::EndSession : RuleJump::EndPass; }

// The version digits as the "ISP module version" line shows them (after the reply's
// first character).
std::string shownModuleVersion(const VersionReply& reply) {
  return asText(Bytes(reply.text.begin() + 1, reply.text.begin() + std::min<std::size_t>(5, reply.text.size())));
}

// "ISP module version": the boot-loader module's version and the type it reports (a
// bus module then gets its own image from the set), and the second processor's
// module of a two-processor panel.
RuleJump readModuleVersions(Engine& e) {
  ProgrammingSession& ps = e.ps;
  Link& link = e.link();
  numberedStepLine(e, "ISP module version");
  VersionReply reply;
  const bool answered = ReadVersion(e, ps.ProcessorIndex, 0, 0, reply);
  ps.ispModuleVersion = "000";
  ps.regionText.clear();
  ps.optionText.clear();
  if (!answered) {
    if (!e.flags().Cancelled) e.status().setStatus("unknown", 4, kAttrError);
    return stopped(e);
  }
  ps.reportedType = reply.type;  // the link frames for it from here on
  ps.reportedAs = reply.reportedAs;
  const std::string shown = shownModuleVersion(reply);
  ps.ispModuleVersion = {shown.size() > 0 ? shown[0] : '0', shown.size() > 2 ? shown[2] : '0',
                         shown.size() > 3 ? shown[3] : '0'};
  if (TwoProcessorPanel(ps.reportedType)) e.status().replaceLine("ISP module version 1/2");
  e.status().setStatus(shown, 4, kAttrPlain);

  // A bus module answers for itself: its own image from the set.
  const std::uint16_t reportedMapped = mapRs485(ps.reportedType, link.session.Rs485Offered, link.session.useRs485);
  if (reportedMapped == kRs485PanelType || busModule(ps.reportedType)) {
    if (!loadFirstImageOf(e, ps.reportedType)) return RuleJump::EndPass;
  }

  if (TwoProcessorPanel(ps.reportedType)) {
    e.status().addLine("ISP module version 2/2");
    VersionReply second;
    if (!ReadVersion(e, 1, 3, 48, second)) return stopped(e);
    e.status().setStatus(shownModuleVersion(second), 4, kAttrPlain);
  }
  return RuleJump::Continue;
}

// An image with neither size kind nor record: the device is identified the old way.
bool isLegacyImage(const WorkingImage& img) { return !img.sizeKind && img.entryKind == EntryKind::SizeKeyed; }

// The loader unlocks its legacy commands when the first byte minus the seven random
// ones gives the family value.
RuleJump unlockLegacyCommands(Engine& e) {
  const Byte family = e.image().sizeKind == SizeKind::SK33 ? 57 : 183;
  auto rng = generatorFor(e);
  Bytes block(8);
  Byte sum = 0;
  for (std::size_t i = 1; i < 8; ++i) {
    block[i] = static_cast<Byte>(rng());
    sum = static_cast<Byte>(sum + block[i]);
  }
  block[0] = static_cast<Byte>(family + sum);
  Bytes open{contract::loader::kLegacyBlock}, complement{contract::loader::kLegacyComplement};
  open.insert(open.end(), block.begin(), block.end());
  for (Byte b : block) complement.push_back(static_cast<Byte>(~b));
  e.link().SendCommand(open, false, 0);
  if (!e.flags().AbortRequested) e.link().SendCommand(complement, false, 0);
  return e.flags().AbortRequested ? stopped(e) : RuleJump::Continue;
}

// The device's identification from its version record, or from the fingerprint of an
// old loader's firmware; unknown for a legacy image on a module before 1.06. A
// record that cannot be read ends the pass, as a silent version query does.
RuleJump identifyDevice(Engine& e, bool legacyImage, Identification& device) {
  ProgrammingSession& ps = e.ps;
  RunFlags& f = e.flags();
  device = unknownIdentification();
  if (legacyImage && ps.ispModuleVersion < "106") return RuleJump::Continue;
  const Bytes record = legacyImage ? readRecord(e, true, 0) : readRecord(e, false, ps.ProcessorIndex);
  if (record.empty()) {
    if (!f.Cancelled) e.status().setStatus("unknown", 4, kAttrError);
    return stopped(e);
  }
  ps.versionBlock = record;
  device = ParseIdentification(asText(record));
  if (legacyImage && classOf(device.versionText) != IdentificationClass::FromRecord) {
    LegacyFingerprint fingerprint = 0;
    readLegacyFingerprint(e, fingerprint);
    if (f.Cancelled) return RuleJump::EndSession;
    f.AbortRequested = false;  // the time running out only leaves the firmware unidentified
    device = LegacyVersionLookup(asText(record), fingerprint).id;
  }
  return RuleJump::Continue;
}

// The hardware's type, version and language from the identification (the reported
// type wins), the image made for that type where the set stores one, and the image's
// own record.
void takeHardwareAndImage(Engine& e, const Identification& device) {
  ProgrammingSession& ps = e.ps;
  ps.hardwareVersionText = device.versionText;
  ps.hardwareType = device.declaredType;
  ps.hardwareLanguage = device.languageCode;
  if (ps.reportedType != 0) {
    ps.hardwareType = ps.reportedType;
    e.link().session.DoubleTiming = false;
    if (classOf(ps.hardwareVersionText) != IdentificationClass::FromRecord && !ps.hardwareVersionText.empty())
      ps.hardwareVersionText[0] = static_cast<char>(ps.reportedType & 0xFF);
  }
  // The communicator set's modules 41/105 run the images of their network checkers.
  const std::uint16_t type = e.type();
  if (typeIn(type, profileOf(ps.hardwareType).followOnImages)) ps.hardwareType = type;

  // Only a stored copy can be loaded by type: the bus expanders are marked present
  // without one, and a load that finds nothing would leave no image (no size kind,
  // so every later address and reply length would be wrong).
  if (anyPresenceMarker(e.ctx.firmware) && isStoredMember(ps.hardwareType) && e.ctx.firmware.findSlot(ps.hardwareType))
    openImage(e, "", 0, ps.hardwareType);
  takeFileRecord(e);
}

// Class-3 hardware records of some types need doubled timing, unless the image's
// record is of a type that does not.
void chooseTiming(Engine& e) {
  const ProgrammingSession& ps = e.ps;
  LinkSession& link = e.link().session;
  if (isClass(ps.hardwareVersionText, IdentificationClass::FromRecord) && doubleTimingRecordType(ps.hardwareType))
    link.DoubleTiming = true;
  if (isClass(ps.fileVersionText, IdentificationClass::FromRecord) && singleTimingRecordType(ps.fileRecordType))
    link.DoubleTiming = false;
}

}  // namespace

RuleJump ReadVersions(Engine& e) {
  ProgrammingSession& ps = e.ps;
  RuleJump j = readModuleVersions(e);
  if (j != RuleJump::Continue) return j;
  const bool legacyImage = isLegacyImage(e.image());
  if (legacyImage && ps.ispModuleVersion >= "103" && (j = unlockLegacyCommands(e)) != RuleJump::Continue) return j;

  e.link().startKeepAlive();
  e.link().session.DoubleTiming = false;
  e.status().addLine("Firmware version in hardware");
  Identification device;
  if ((j = identifyDevice(e, legacyImage, device)) != RuleJump::Continue) return j;
  // The working image's type as it was before a load for the hardware's type.
  const std::uint16_t type = e.type();
  takeHardwareAndImage(e, device);
  chooseTiming(e);
  showVersions(e, false);

  // A device with an old boot-loader module: the module comes first.
  const std::string_view moduleBelow = profileOf(type).moduleUpdateBelow;
  if (!moduleBelow.empty() && ps.ispModuleVersion < moduleBelow) {
    openImage(e, "AUXIMG", kLegacy32kLength, 0);
    takeFileRecord(e);
    showVersions(e, true);
    ps.ispModuleUpdateNeeded = true;
  }
  return e.flags().Cancelled ? RuleJump::EndSession : RuleJump::Continue;
}

// ---- CheckCompatibility -------------------------------------------------------------------

RuleJump CheckCompatibility(Engine& e) {
  ProgrammingSession& ps = e.ps;
  const ShortString& hw = ps.hardwareVersionText;
  const ShortString& fw = ps.fileVersionText;
  constexpr auto kLegacy = IdentificationClass::LegacyVersion;
  const IdentificationClass hwClass = cls(hw);

  bool conflict = VersionCheckTypes(e.type()) && ps.reportedType == 0;
  ps.crossType = false;
  ps.languageConflict = false;
  if ((conflict || hwClass == kLegacy || hwClass == IdentificationClass::FromRecord) && ps.hardwareType != 0 &&
      ps.fileRecordType != 0) {
    conflict = false;
    switch (typePairRule(ps.hardwareType, ps.fileRecordType)) {
      case TypePairRule::CrossType: ps.crossType = true; break;
      case TypePairRule::CrossTypeNewIdentity:
        ps.crossType = true;
        newIdentity(e);
        break;
      case TypePairRule::KeepIdentity:
        for (std::size_t i = 0; i < ps.identityBytes.size(); ++i)
          ps.identityBytes[i] = kIdentityFrom - 1 + i < ps.versionBlock.size() ? ps.versionBlock[kIdentityFrom - 1 + i] : 0;
        break;
      case TypePairRule::Conflict: conflict = true; break;
      case TypePairRule::Override: e.status().addLine(kOverrideWarning); break;
      case TypePairRule::Allowed: break;
      case TypePairRule::None: conflict = ps.hardwareType != ps.fileRecordType; break;
    }
  }

  // Language rules: negotiable with the language server.
  const WorkingImage& img = e.image();
  if (isClass(hw, kLegacy) && isClass(fw, kLegacy) && ps.hardwareLanguage != img.languageCode)
    ps.languageConflict = true;
  const DeviceProfile& imageDevice = profileOf(ps.fileRecordType);
  const DeviceProfile& hardware = profileOf(ps.hardwareType);
  if (((isClass(hw, kLegacy) && imageDevice.languageInVersionText) ||
       (hardware.languageInVersionText && isClass(fw, kLegacy))) &&
      chars(hw, 3, 3) != chars(fw, 3, 3))
    ps.languageConflict = true;
  // Plain conflicts.
  if ((isClass(hw, kLegacy) && imageDevice.oldVersionTextConflicts) ||
      (hardware.oldVersionTextConflicts && isClass(fw, kLegacy)))
    conflict = true;
  if (ps.reportedAs != 0) {
    const DeviceProfile& reported = profileOf(ps.reportedAs);
    if (ps.hardwareType == reported.readAs && chars(fw, 3, 17) < reported.readAsFromVersion) conflict = true;
  }
  ps.conflict = conflict;

  const bool secondProcessor = ps.ProcessorIndex > 0;
  if (conflict && !secondProcessor) {
    e.status().addLine("Hardware");
    e.status().setStatus(catalogueName(e, ps.hardwareType), 4, kAttrRed);
    e.status().addLine("Firmware for");
    e.status().setStatus(catalogueName(e, ps.fileRecordType), 4, kAttrRed);
    e.status().addLine("");
    e.status().setStatus(kVersionsConflict, 0, kAttrError);
    e.status().explain("the firmware is made for " + catalogueName(e, ps.fileRecordType) + ", the device is " +
                       catalogueName(e, ps.hardwareType));
    return RuleJump::Restart;
  }

  ps.downgrade = false;
  const SessionOptions& o = e.ctx.options;
  if (!(o.defaultsMode && o.fullAutoMode)) ps.downgrade = isDowngrade(hw, fw, ps.ispModuleVersion, e.contract().neutralVersionMarker);

  if (ps.downgrade && !o.autoMode) {
    // The downgrade question is one of the questions before writing: a "No" to it ends
    // the run with 4, as a "No" to "Continue ?" does, although it is asked before the
    // comparison.
    const auto declined = [&] {
      e.ctx.setResult(kResultFailed);
      return RuleJump::Restart;
    };
    if (!severalBusModules(e)) {
      const bool skip = profileOf(e.type()).questionsOncePerSession && ps.writeSucceededThisSession;
      if (!skip && !askOncePerImage(e, kDowngradeQuestion, 2, question::kDowngradeSingle)) return declined();
    } else if (!e.link().AskYesNo(kDowngradeQuestion, 4, e.ctx.questionCounters[question::kDowngradeMany])) {
      return declined();
    }
  }
  return RuleJump::Continue;
}

// ---- AskBeforeWrite -------------------------------------------------------------------------

RuleJump AskBeforeWrite(Engine& e) {
  ProgrammingSession& ps = e.ps;
  if (e.ctx.options.autoMode || ps.ispModuleUpdated) return RuleJump::Continue;
  auto& counters = e.ctx.questionCounters;
  Link& link = e.link();
  if (ps.ispModuleUpdateNeeded)
    return link.AskYesNo(kModuleUpdateQuestion, 1, counters[question::kModuleUpdate]) ? RuleJump::Continue
                                                                                      : RuleJump::Restart;
  const std::string deviceNumber = chars(ps.hardwareVersionText, 3, 6);
  const std::string_view settingsLost = profileOf(e.type()).settingsLostLeaving;
  if (!settingsLost.empty() && deviceNumber == settingsLost && deviceNumber != chars(ps.fileVersionText, 3, 6))
    return link.AskYesNo(kSettingsLossQuestion, 1, counters[question::kSettingsLoss]) ? RuleJump::Continue
                                                                                      : RuleJump::Restart;
  if (ps.downgrade) return RuleJump::Continue;  // its own question was asked already
  if (severalBusModules(e))
    return link.AskYesNo(kContinueQuestion, 3, counters[question::kContinueMany]) ? RuleJump::Continue
                                                                                 : RuleJump::Restart;
  if (profileOf(e.type()).questionsOncePerSession && ps.writeSucceededThisSession) return RuleJump::Continue;
  return askOncePerImage(e, kContinueQuestion, 1, question::kContinueSingle) ? RuleJump::Continue
                                                                            : RuleJump::Restart;
}

// ---- CheckLanguage --------------------------------------------------------------------------

RuleJump CheckLanguage(Engine& e) {
  ProgrammingSession& ps = e.ps;
  if (!ps.languageConflict && !ps.crossType) return RuleJump::Continue;
  const bool languageOnly = !ps.crossType;
  bool granted = false;
  std::string refusal;
  // A language change needs a service technician as well; a sibling type only the server.
  const bool markerOk = !languageOnly || (e.s.serviceMarker != nullptr && e.s.serviceMarker->ServiceMarkerFile());
  if (markerOk) {
    ConflictRequest request;
    request.deviceName = catalogueName(e, ps.hardwareType);
    request.deviceVersion = ps.hardwareVersionText;
    request.fileName = catalogueName(e, ps.fileRecordType);
    request.fileVersion = ps.fileVersionText;
    request.languageOnly = languageOnly;
    granted = askPermission(e, request, &refusal);
    if (e.flags().AbortRequested) return RuleJump::EndSession;
    // The loader idled while the server was asked: agree the scrambler anew.
    e.link().ResyncScrambler();
    if (e.flags().AbortRequested) return RuleJump::EndSession;
  }
  if (granted) return RuleJump::Continue;
  e.status().addLine("");
  e.status().setStatus(ps.crossType ? kVersionsConflict : kLanguageConflict, 0, kAttrError);
  const std::string why = markerOk ? refusal : "a language change needs the service marker file";
  if (!why.empty()) e.status().explain(why);
  return RuleJump::Restart;
}

// ---- RestartDevice --------------------------------------------------------------------------

RestartJump RestartDevice(Engine& e) {
  ProgrammingSession& ps = e.ps;
  Link& link = e.link();
  const bool multi = e.image().entryKind == EntryKind::HeadRecord && ps.ProcessorCount > 1;
  if (multi) {
    link.selectProcessor(static_cast<std::uint8_t>(ps.ProcessorIndex + 1));
    if (ps.ProcessorIndex < ps.ProcessorCount && ps.answerMemo != 'N') return RestartJump::NextProcessor;
  }
  const DeviceProfile& device = profileOf(e.type());
  if (ps.afterUpdatePass && device.noRestartAfterUpdate) return RestartJump::Restarted;

  e.status().addLine("Restarting");
  const Bytes restart{contract::loader::kRestart};
  if (e.image().sizeKind == SizeKind::SK13) link.SendCommand(restart, true, 0);
  if (multi) {
    for (std::uint8_t p = 1; p < ps.ProcessorCount; ++p) link.SendCommand(restart, false, p);
    link.selectProcessor(0);
  }
  if (device.restartWithoutReply) {
    link.WriteBlock(restart, 0);
    link.WaitMs(250, true);
  } else {
    link.SendCommand(restart, false, 0);
  }
  if (device.restartedAgainUnstuffed && link.hidBlocksStuffed() && !ps.reconnectWanted) {
    link.stuffHidBlocks(false);
    link.SendCommand(restart, false, 0);
  }
  // The device has left its loader: a keep-alive query would now reach its
  // application or its self-programming, and would clear the deadline of every
  // wait that follows (the end of programming, the greeting, the "$" exchange).
  link.stopKeepAlive();
  if (link.usesHid() && !device.keepsHidOnRestart) {
    link.attachHid(nullptr);
    e.s.window.setLinkText("");
  }
  if (!e.aborted()) e.status().setStatus("ok", 4, kAttrPlain);
  return RestartJump::Restarted;
}

}  // namespace isp
