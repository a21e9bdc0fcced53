#include "engine/session_driver.h"

#include <algorithm>
#include <cstdio>

#include "engine/boot_entry.h"
#include "engine/bus_expanders.h"
#include "engine/bus_module_table.h"
#include "engine/bus_session.h"
#include "engine/compare.h"
#include "engine/device_settings.h"
#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine/option_registers.h"
#include "engine/reconnection_wait.h"
#include "engine/session_link.h"
#include "engine/version_rules.h"
#include "engine/write_attempt.h"
#include "firmware/file_server.h"
#include "link/device_classes.h"
#include "link/device_profile.h"
#include "link/file_transfer.h"
#include "platform/port_chooser.h"
#include "platform/selection_dialogs.h"
#include "platform/wake_latency.h"

namespace isp {
namespace {

// Sets the session resolves by itself when they are all a set holds: the image dialog
// is never shown for them. (What a single type decides is a column of its profile.)
constexpr TypeGroup kSelfResolvingSets[] = {TypeGroup::MidSizePlus,     TypeGroup::WirelessControllers,
                                            TypeGroup::WirelessControllers915, TypeGroup::WirelessKeypads,
                                            TypeGroup::CommunicatorSystem,     TypeGroup::GprsModules};

constexpr std::uint8_t kMaxOptionRestarts = 3;
constexpr std::uint8_t kMaxReconnections = 3;

// ---- The steps -----------------------------------------------------------------------------

enum class Step {
  StartSession,          // flags of the whole session
  StartImage,            // one iteration per expander address or follow-on image
  StartPass,             // a new pass (reconnection, module update)
  ChooseConnection,      // the port, or the USB device
  ChooseImage,           // the image and the restart mode
  ServeExpanderFiles,    // the expanders' file server instead of a session
  ChooseCardAddress,     // a card's bus address
  AwaitEndOfProgramming, // a reconnection pass waits for the device's own programming
  OpenPort,
  Wake,                  // announcement, wake-up, the reached module and its processors
  CompleteEntry,         // a device back in its loader: ready text onwards
  CheckVersions,         // versions, compatibility and the working speed
  Compare,               // comparison and option registers
  AskQuestions,          // the questions before writing and the language rule
  Write,                 // up to three write attempts
  Restart,               // next processor, or the device leaves its loader
  Reconnect,             // after a device programmed itself from its memory image
  LeaveLoader,           // what each family needs after leaving its loader
  EndPass,               // settings, serial number, result
  StoreResult,           // the expander loop
  BusSummary,            // a line per module of a bus session
  EndSession,
};

// What the steps of one session share beyond the engine.
struct SessionRun {
  Engine& e;
  ConnectionOffer offer;           // as the connection step made it
  std::uint16_t lastParamPair = 0;  // the wake-up's, for the working speed
  BusModules bus;                   // the modules of a bus session
  bool busSessionRan = false;
  bool expanderPass = false;        // a pass for one expander address is under way
};

Step after(RuleJump r) {
  switch (r) {
    case RuleJump::Restart: return Step::Restart;
    case RuleJump::EndPass: return Step::StoreResult;
    case RuleJump::EndSession: return Step::EndSession;
    case RuleJump::Continue: break;
  }
  return Step::EndSession;
}

void requestTerminateInFullAuto(Engine& e) {
  if (e.ctx.options.fullAutoMode) e.s.window.requestTerminate();
}

// An error line, the result and, in the full automatic mode, the end of the program.
Step endWithError(Engine& e, const std::string& line, ResultCode result) {
  e.status().addLine(line);
  e.status().setStatus("ERROR", 4, kAttrError);
  e.ctx.setResult(result);
  requestTerminateInFullAuto(e);
  return Step::EndSession;
}

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// The profile of the working image's type (before the RS-485 mapping).
const DeviceProfile& imageProfile(const Engine& e) { return profileOf(e.type()); }

bool restartHidden(Engine& e, std::uint16_t type) {
  return RestartHidden(type, e.link().mappedType() == kDirectRs485PanelType);
}

// Sets the session resolves by itself never show the image dialog.
bool imageDialogRuledOut(const Engine& e) {
  const FirmwareSet& set = e.ctx.firmware;
  const PresenceFlags& p = set.presence;
  const std::size_t listed = set.ImageDescriptions.size();
  std::size_t smallPanels = 0;
  for (const DeviceProfile& row : deviceProfiles())
    if (row.smallPanel)
      smallPanels += std::count_if(row.types.begin(), row.types.end(), [&](std::uint16_t t) { return p.present(t); });
  if (smallPanels > 0 && smallPanels != listed) return true;
  return std::any_of(std::begin(kSelfResolvingSets), std::end(kSelfResolvingSets), [&](TypeGroup group) {
    const std::span<const std::uint16_t> members = typesOf(group);
    return listed == members.size() && p.allPresent(members);
  });
}

Step startSession(SessionRun& r) {
  Engine& e = r.e;
  ProgrammingSession& ps = e.ps;
  e.s.window.lockControls(e.ctx.options.autoMode && !imageProfile(e).servesExpanderFiles);
  e.flags().Deadline = 0;
  // The keep-alive belongs to a loader this session reached; one left running by an
  // earlier session would switch off the deadlines of this one's wake-up.
  e.link().stopKeepAlive();
  e.link().setFfPrefixMode(true);
  e.link().setForwardMode(ForwardMode::Direct);
  ps.UnlockedThisSession = false;
  e.link().selectProcessor(0);
  ps.ProcessorCount = 1;
  ps.answerMemo = 0;
  ps.expanderIndex = 65535;
  ps.pendingFirstLoad = true;
  ps.hidFramingSource = false;
  ps.serialNumberMessagePending = false;
  ps.wakeAttempts = 0;
  ps.writeSucceededThisSession = false;
  ps.optionRestarts = 0;
  ps.reconnections = 0;
  // --serve-files: no device, no image; the run is the file server.
  return e.ctx.options.serveFiles ? Step::ServeExpanderFiles : Step::StartImage;
}

Step startImage(SessionRun& r) {
  ProgrammingSession& ps = r.e.ps;
  ps.firstWake = true;
  r.e.ctx.deviceReached = false;
  ps.ispModuleUpdated = false;
  ps.afterUpdatePass = false;
  ps.succeeded = false;
  return Step::StartPass;
}

Step startPass(SessionRun& r) {
  Engine& e = r.e;
  Link& link = e.link();
  link.stuffHidBlocks(e.ps.hidFramingSource);
  link.clearHidRestartMark();
  e.ps.ispModuleUpdateNeeded = false;
  e.ps.reconnectWanted = false;
  e.ps.writeStartedThisPass = false;
  link.stopScrambling();
  e.s.port.ExtraEntry.clear();
  linkFollowsImage(e);
  return e.s.ports ? Step::ChooseConnection : Step::EndSession;
}

ConnectionOffer offerFor(Engine& e) {
  const std::uint16_t t = e.type();
  const bool rs485Offered = e.link().session.Rs485Offered;
  const bool mappedDirect = mapRs485(t, rs485Offered, e.s.ports->options().rs485) == kDirectRs485PanelType;
  const DeviceProfile& device = profileOf(t);
  ConnectionOffer offer;
  offer.slow = SlowModeOffered(t);
  offer.restart = !device.servesExpanderFiles && !RestartHidden(t, mappedDirect);
  offer.rs485 = rs485Offered;
  offer.directRS = e.s.serviceMarker && e.s.serviceMarker->ServiceMarkerFile() && device.directConnectionOffered;
  offer.meridan2expanders = device.servesExpanderFiles;
  return offer;
}

// The USB device of a HID type; false ends the session.
bool attachUsb(Engine& e) {
  if (e.s.attachUsbDevice) return e.s.attachUsbDevice(e);
  // A script must not read "no session ran" from a run that could not reach its device.
  endWithError(e, "USB devices are not supported by this build", kResultNoDevice);
  return false;
}

Step chooseConnection(SessionRun& r) {
  Engine& e = r.e;
  Link& link = e.link();
  const std::uint16_t t = e.type();
  // The next expander sits on the bus already chosen: no second choice of port.
  if (e.ps.expanderIndex < kBusAddressCount) return Step::ChooseImage;
  r.offer = offerFor(e);
  bool serialChosen = false;
  if (profileOf(t).usbOrSerial) {
    e.s.port.ExtraEntry = "&USB";
    if (!e.s.ports->ChoosePort(r.offer)) return Step::EndSession;
    serialChosen = e.s.port.SelectedPort != "&USB";
    link.useSerialForHid(serialChosen);
    if (serialChosen) e.s.window.setLinkText(" " + e.s.port.SelectedPort);
  }
  if (!serialChosen) {
    if (UsesHid(t, link.serialForHid())) {
      if (!attachUsb(e)) {
        // The Program command must not go on to the next image: its session would
        // wait for the same USB device again, one session after another, for ever.
        e.flags().Cancelled = true;
        return Step::EndSession;
      }
    } else {
      if (!e.s.ports->ChoosePort(r.offer)) return Step::EndSession;
      e.s.window.setLinkText(" " + e.s.port.SelectedPort);
    }
    if (!r.offer.directRS) e.s.ports->options().directRS = false;
  }
  linkFollowsConnection(e);
  return Step::ChooseImage;
}

// The image dialog, where the set leaves a choice; false when the user cancelled it.
bool chooseFromSeveralImages(Engine& e) {
  FirmwareSet& set = e.ctx.firmware;
  const ProgrammingSession& ps = e.ps;
  // The manual-select box is asked only where the set leaves a choice and no restart
  // shows the dialog anyway.
  const bool shown = set.ImageDescriptions.size() > 1 && !imageDialogRuledOut(e) &&
                     (ps.RestartMode || (e.s.manualFirmwareSelect && e.s.manualFirmwareSelect())) &&
                     !ps.ispModuleUpdated && set.ChosenImageIndex == 0 && e.s.selection;
  if (!shown) return true;
  ChooseDialogModel m;
  fillChooseFirmware(m, set.ImageDescriptions);
  const auto chosen = chooseFrom(*e.s.selection, m);
  if (!chosen) return false;
  set.ChosenImageIndex = static_cast<std::uint16_t>(*chosen);
  if (e.s.firmwareChosen) e.s.firmwareChosen();
  return true;
}

Step chooseImage(SessionRun& r) {
  Engine& e = r.e;
  IspContext& ctx = e.ctx;
  ProgrammingSession& ps = e.ps;
  FirmwareSet& set = ctx.firmware;
  ps.RestartMode = e.s.ports->options().restart || ps.ispModuleUpdated;
  if (!chooseFromSeveralImages(e)) return Step::EndSession;
  if (set.ChosenImageIndex != 0) set.RunImageIndex = set.ChosenImageIndex;
  if (ps.pendingFirstLoad) {
    openImage(e, "", 0, 0);
    if (set.RunImageIndex == 0) return Step::EndSession;
  }
  if (!set.hasImage() || e.type() == 0) {
    ctx.setResult(kResultNoFirmware);
    requestTerminateInFullAuto(e);
    return Step::EndSession;
  }
  ctx.options.quitAfterRun = false;
  // Every pass gets a fresh scrambler state; the loader learns it from the first
  // announcement or agreement, so nothing on the wire repeats from run to run.
  ps.sessionId = e.link().startScramblerSession();
  const std::uint16_t type = e.type();
  if (ctx.options.fullAutoMode && profileOf(type).fullAutoByRestart) ps.RestartMode = true;
  if (restartHidden(e, type)) ps.RestartMode = true;
  return Step::ServeExpanderFiles;
}

// The port of the session could not be opened: result 2.
Step endWithPortFailure(Engine& e) {
  e.status().addLine("Port " + e.s.port.SelectedPort);
  e.status().setStatus("ERROR", 4, kAttrError);
  const Status& why = e.s.port.lastOpenError();
  if (!why.isOk()) e.status().addLine(why.message());
  e.ctx.setResult(kResultPortFailed);
  requestTerminateInFullAuto(e);
  return Step::EndSession;
}

// The command line's folder, else the settings' one, else the program's own.
std::string servedFolderOf(const Engine& e) {
  if (!e.ctx.options.serveFolder.empty()) return e.ctx.options.serveFolder;
  std::string folder = e.s.settings.get("file_server", "folder");
  return folder.empty() ? ServedFolder::programFolder() : folder;
}

// Instead of a session: the expanders' file server, asked for by the connection
// dialog's box for a second-generation panel or by --serve-files. It runs until Stop.
Step serveExpanderFiles(SessionRun& r) {
  Engine& e = r.e;
  const bool byBox = r.offer.meridan2expanders && e.s.ports && e.s.ports->options().meridan2expanders;
  if (!byBox && !e.ctx.options.serveFiles) return Step::ChooseCardAddress;
  e.status().addLine("File server for updating MERIDAN 2 expanders");
  if (!e.s.port.configure(115200, 'N')) return endWithPortFailure(e);
  // Started from the command line the server speaks as the panels do, whatever
  // image the program carries first.
  if (!e.link().profile().secondGenPanel) e.link().session.DeviceType = files::kServingPanelType;
  const ServedFolder folder(servedFolderOf(e));
  e.status().addLine("Folder " + folder.path());
  if (!folder.isOpen()) {
    e.status().setStatus("ERROR", 4, kAttrError);
    e.status().addLine(folder.openError());
    e.ctx.setResult(kResultFailed);
    requestTerminateInFullAuto(e);
    return Step::EndSession;
  }
  FileServer server(folder, e.status());
  // From here on the run is the server's: it ends with 6 and the line of what was
  // served, also when a second signal ends the program in the middle of it.
  e.ctx.setResultWithoutOptionKind(kResultWritten);
  e.ctx.closingLine = [&server] { return server.summary(); };
  server.serve(e.link());
  e.ctx.closingLine = nullptr;
  e.status().addLine(server.summary());
  e.flags().Deadline = 0;
  return Step::EndSession;
}

Step chooseCardAddress(SessionRun& r) {
  Engine& e = r.e;
  ProgrammingSession& ps = e.ps;
  const DeviceProfile& card = imageProfile(e);
  // A card that programs itself from memory keeps its address for the pass after.
  const bool asked = card.addressedOnBus() && !ps.RestartMode && (!card.memoryImage || !ps.afterUpdatePass) &&
                     e.s.selection;
  if (asked) {
    AddressDialogModel m;
    fillCardAddress(m, ps.cardAddress);
    const auto chosen = chooseFrom(*e.s.selection, m);
    if (!chosen) return Step::EndSession;
    ps.cardAddress = static_cast<std::uint16_t>(*chosen);
  }
  ps.TargetAddress = ps.cardAddress;
  return Step::AwaitEndOfProgramming;
}

Step awaitEndOfProgramming(SessionRun& r) {
  Engine& e = r.e;
  IspContext& ctx = e.ctx;
  const std::uint16_t type = e.type();
  const DeviceProfile& device = profileOf(type);
  if (!e.ps.afterUpdatePass || !device.selfProgramming.awaited) return Step::OpenPort;
  if (!WaitEndOfProgramming(e)) return Step::EndSession;
  e.status().setStatus("ok", 4, kAttrPlain);
  if (device.backInLoaderAfterProgramming()) return Step::CompleteEntry;
  if (!restartHidden(e, type) || device.wokenAgainAfterProgramming) return Step::OpenPort;
  // The device has reported the end of its programming after a verified write: that
  // is a success, not the 4 the questions before the write left (a production line
  // would rework a good device).
  if (e.ps.succeeded) {
    e.status().addLine("");
    e.status().setStatus("firmware successfully updated", 4, kAttrSuccess);
    ctx.setResult(kResultWritten);
    if (ctx.options.autoMode) ctx.options.quitAfterRun = true;
  }
  e.flags().Deadline = 0;
  return Step::StoreResult;
}

Step openPort(SessionRun& r) {
  Engine& e = r.e;
  if (UsesHid(e.type(), e.link().serialForHid()) || e.s.port.configure(115200, 'N')) return Step::Wake;
  return endWithPortFailure(e);
}

// The module reached over a bus: its address and the name of the type its
// identification recorded there.
void showReachedModule(SessionRun& r) {
  Engine& e = r.e;
  const std::uint16_t t = e.type();
  if (!(e.link().serialForHid() && e.link().mappedType() == kRs485PanelType) && !profileOf(t).throughBusExpander())
    return;
  const std::uint16_t recorded = expanderTypeAt(r.bus, e.ps.TargetAddress);
  DeviceType named = r.expanderPass && recorded != 0 ? recorded : t;
  const std::string line = "0x" + hex4(e.ps.TargetAddress) + ": " + e.ctx.catalogue.CatalogueName(named);
  e.status().addLine("");
  e.status().setStatus(line, 4, kAttrBold);
}

// A record image names its processors in its first word (unless its header says one).
void countProcessors(Engine& e) {
  if (e.image().entryKind != EntryKind::HeadRecord) return;
  const Bytes& d = e.image().data;
  if (d.size() > 63 && d[63] != 0) {
    e.ps.ProcessorCount = 1;
    return;
  }
  const std::int64_t word = static_cast<std::int64_t>(ReadImageWord(e, 0));
  e.ps.ProcessorCount = static_cast<std::uint8_t>(std::max<std::int64_t>(1, (word - 128) / 128));
}

// The next chosen expander, found and chosen on the first pass, is reached like
// any loader from here.
Step startExpanderPass(SessionRun& r) {
  Engine& e = r.e;
  switch (nextExpanderPass(e, r.bus)) {
    case ExpanderPass::Ended: requestTerminateInFullAuto(e); return Step::EndSession;
    case ExpanderPass::Finished: return Step::BusSummary;
    case ExpanderPass::Ready: break;
  }
  r.busSessionRan = true;
  r.expanderPass = true;
  e.ctx.setResult(kResultNoDevice);
  if (!completeIspEntry(e)) return Step::EndSession;
  return Step::CheckVersions;
}

Step wake(SessionRun& r) {
  Engine& e = r.e;
  e.ctx.setResult(kResultNoDevice);
  // No loader is reached yet: a keep-alive query would only switch off the deadlines
  // of the wake-up (after an option-word restart, or a change of image).
  e.link().stopKeepAlive();
  const WakeResult woken = enterBootLoader(e, e.s.usbReturn.awaitReturn ? &e.s.usbReturn : nullptr);
  r.lastParamPair = woken.lastParamPair;
  if (woken.outcome == WakeOutcome::ExpanderSession) {
    if (updatedByBroadcast(e.type())) {
      runBroadcastBusSession(e, r.bus);
      r.busSessionRan = !e.aborted();
      if (e.aborted()) requestTerminateInFullAuto(e);
      return Step::BusSummary;
    }
    const Step next = startExpanderPass(r);
    if (next != Step::CheckVersions) return next;
  } else if (woken.outcome != WakeOutcome::Reached || e.aborted()) {
    requestTerminateInFullAuto(e);
    return Step::EndSession;
  }
  showReachedModule(r);
  countProcessors(e);
  return Step::CheckVersions;
}

Step completeEntry(SessionRun& r) {
  if (completeIspEntry(r.e)) return Step::CheckVersions;
  requestTerminateInFullAuto(r.e);
  return Step::EndSession;
}

Step checkVersions(SessionRun& r) {
  RuleJump j = ReadVersions(r.e);
  if (j == RuleJump::Continue) j = CheckCompatibility(r.e);
  if (j == RuleJump::Continue && raiseLinkSpeed(r.e, r.lastParamPair) == SpeedRaise::Refused) j = RuleJump::EndPass;
  return j == RuleJump::Continue ? Step::Compare : after(j);
}

// A communicator whose device holds its image already runs its network checker's
// image next, when the set has one.
bool followOnImage(Engine& e) {
  for (const std::uint16_t next : imageProfile(e).followOnImages) {
    if (!e.ctx.firmware.presence.present(next)) continue;
    openImage(e, "", 0, next);
    e.ps.pendingFirstLoad = false;
    e.ps.hidFramingSource = true;
    return true;
  }
  return false;
}

// A check-only run leaves a device that differs as it found it: restarted, nothing
// written. A difference found on one processor (or image) stands for the whole run.
Step differs(Engine& e) {
  e.ctx.setResult(kResultDiffers);
  return Step::Restart;
}

Step compare(SessionRun& r) {
  Engine& e = r.e;
  const bool checkOnly = e.ctx.options.checkOnly;
  if (!compareDeviceMemory(e, "Comparing", false, true, 0)) {
    if (e.aborted()) return Step::EndSession;
    return checkOnly ? differs(e) : Step::AskQuestions;
  }
  const std::uint8_t options = CheckOptionRegisters(e, false);
  if (e.aborted()) return Step::EndSession;
  if (options == kOptionsNeedUpdate) {
    e.status().setStatus("need update", 4, kAttrPlain);
    if (checkOnly) e.status().explain("the option registers differ from the wanted ones");
    return checkOnly ? differs(e) : Step::AskQuestions;
  }
  if (!(checkOnly && e.ctx.resultCode() == kResultDiffers)) e.ctx.setResult(kResultSame);
  return followOnImage(e) ? Step::StartImage : Step::Restart;
}

Step askQuestions(SessionRun& r) {
  r.e.ctx.setResult(kResultFailed);
  RuleJump j = AskBeforeWrite(r.e);
  if (j == RuleJump::Continue) j = CheckLanguage(r.e);
  return j == RuleJump::Continue ? Step::Write : after(j);
}

// Before each write attempt: Stop where it is safe, the option registers' pre-check
// and a fresh scrambler. False leaves the attempts for `next`.
bool prepareAttempt(Engine& e, Step& next) {
  const bool stopAvailable =
      imageProfile(e).stopWhileWriting || (!e.ctx.options.autoMode && MemoryImageTypes(e.type()));
  e.s.window.lockControls(!stopAvailable);
  const std::uint8_t pre = CheckOptionRegisters(e, true);
  if (e.aborted()) {
    next = Step::EndSession;
    return false;
  }
  if (pre == kOptionsRestartToUnprotect) {
    next = Step::StoreResult;
    return false;
  }
  if (pre == kOptionsRestarting) {
    // A chip that never keeps its option word would be written and restarted for
    // ever: as many restarts as write attempts.
    if (++e.ps.optionRestarts > kMaxOptionRestarts) {
      e.status().addLine("Option registers not kept after " + std::to_string(kMaxOptionRestarts) + " restarts");
      e.status().setStatus("ERROR", 4, kAttrError);
      next = Step::StoreResult;
      return false;
    }
    next = Step::Wake;
    return false;
  }
  e.link().ResyncScrambler();
  if (!e.aborted()) return true;
  next = Step::EndSession;
  return false;
}

Step write(SessionRun& r) {
  Engine& e = r.e;
  Step next = Step::Restart;
  switch (runWriteAttempts(e, [&] { return prepareAttempt(e, next); })) {
    case WriteLoopResult::Succeeded: return Step::Restart;
    case WriteLoopResult::Failed:
      // A second empty line after the write loop's own, as the program has always
      // closed a failed verification.
      if (e.ps.verifyFailed) e.status().addLine("");
      return Step::EndSession;
    case WriteLoopResult::Aborted:
    case WriteLoopResult::Interrupted: return Step::EndSession;
    case WriteLoopResult::Left: return next;
  }
  return Step::EndSession;
}

Step restart(SessionRun& r) {
  Engine& e = r.e;
  if (RestartDevice(e) == RestartJump::NextProcessor) return Step::CheckVersions;
  if (e.aborted()) return Step::EndSession;
  return e.ps.reconnectWanted ? Step::Reconnect : Step::LeaveLoader;
}

Step reconnect(SessionRun& r) {
  Engine& e = r.e;
  // A device that never takes its memory image would be written, waited for and
  // written again for ever: as many reconnections as write attempts.
  if (++e.ps.reconnections > kMaxReconnections) {
    e.status().addLine("Device did not take its firmware after " + std::to_string(kMaxReconnections) + " updates");
    e.status().setStatus("ERROR", 4, kAttrError);
    e.ctx.setResult(kResultFailed);
    return Step::EndSession;
  }
  e.ps.afterUpdatePass = true;
  if (!imageProfile(e).reconnectsAtOnce) {
    e.s.port.close();
    e.link().WaitMs(2700, false);
    if (e.aborted()) return Step::EndSession;
  }
  return Step::StartPass;
}

Step leaveLoader(SessionRun& r) {
  Engine& e = r.e;
  Link& link = e.link();
  const DeviceProfile& device = imageProfile(e);
  if (device.restartMarkOnLeaving) {
    e.ps.hidFramingSource = false;
    link.stuffHidBlocks(false);
    link.markHidRestart();
    link.WriteBlock(std::span<const Byte>(), 0);
  } else if (device.lineClearedOnLeaving) {
    e.s.port.discardInput(400);
  }
  return Step::EndPass;
}

// The pass's result from what it did.
void settleResult(Engine& e) {
  IspContext& ctx = e.ctx;
  const std::uint8_t result = ctx.resultCode();
  if (e.ps.succeeded && result != kResultSame) {
    ctx.setResult(kResultWritten);
  } else if (result == kResultSame && MemoryImageTypes(e.type()) && e.ps.writeSucceededThisSession) {
    e.status().addLine("");
    e.status().setStatus("firmware successfully updated", 4, kAttrSuccess);
    ctx.setResult(kResultWritten);
  }
}

Step endPass(SessionRun& r) {
  Engine& e = r.e;
  ProgrammingSession& ps = e.ps;
  if (ps.writeStartedThisPass) {
    // Once only: a module that still reports itself old after its update would
    // otherwise be written again and again.
    if (ps.ispModuleUpdateNeeded && ps.succeeded && !ps.ispModuleUpdated) {
      ps.ispModuleUpdated = true;
      return Step::StartPass;
    }
    if (ps.succeeded && RestoreDefaults(e) == RuleJump::EndSession) return Step::EndSession;
  }
  // A check writes nothing, a serial number neither.
  if (!e.ctx.options.checkOnly && HandleSerialNumber(e) == RuleJump::EndSession) return Step::EndSession;
  settleResult(e);
  e.flags().Deadline = 0;
  if (e.ctx.options.autoMode) e.ctx.options.quitAfterRun = true;
  return Step::StoreResult;
}

// Bus expanders come with their own session; this loop runs only while an expander
// index is set.
Step storeResult(SessionRun& r) {
  ProgrammingSession& ps = r.e.ps;
  storeExpanderResult(r.e, r.bus);
  r.expanderPass = false;
  if (ps.expanderIndex < kBusAddressCount && ++ps.expanderIndex < kBusAddressCount) return Step::StartImage;
  return Step::BusSummary;
}

// One expander that fails must not keep the others on its bus from their update, nor
// the production line from the summary naming it: its pass ends with its result
// kept, and the bus goes on with the next address. Stop still ends everything.
Step afterEndOfSession(SessionRun& r) {
  Engine& e = r.e;
  if (!r.expanderPass || e.flags().Cancelled || e.flags().InterruptRequested) return Step::EndSession;
  e.flags().AbortRequested = false;
  e.flags().Deadline = 0;
  return Step::StoreResult;
}

// Only a bus session that ran to its end has results to report.
Step busSummary(SessionRun& r) {
  Engine& e = r.e;
  if (!r.busSessionRan || e.flags().Cancelled) return Step::EndSession;
  summarizeBusModules(e, r.bus);
  if (e.ctx.options.autoMode) e.ctx.options.quitAfterRun = true;
  return Step::EndSession;
}

using StepFunction = Step (*)(SessionRun&);
struct StepRow {
  Step step;
  StepFunction run;
  bool exchanges;
};

// One row per step, in the order of Step, so a step's row is found by its number.
constexpr StepRow kSteps[] = {
    {Step::StartSession, startSession, false},
    {Step::StartImage, startImage, false},
    {Step::StartPass, startPass, false},
    {Step::ChooseConnection, chooseConnection, false},
    {Step::ChooseImage, chooseImage, false},
    {Step::ServeExpanderFiles, serveExpanderFiles, true},
    {Step::ChooseCardAddress, chooseCardAddress, false},
    {Step::AwaitEndOfProgramming, awaitEndOfProgramming, false},
    {Step::OpenPort, openPort, true},
    {Step::Wake, wake, true},
    {Step::CompleteEntry, completeEntry, true},
    {Step::CheckVersions, checkVersions, true},
    {Step::Compare, compare, true},
    {Step::AskQuestions, askQuestions, false},
    {Step::Write, write, true},
    {Step::Restart, restart, true},
    {Step::Reconnect, reconnect, false},
    {Step::LeaveLoader, leaveLoader, true},
    {Step::EndPass, endPass, true},
    {Step::StoreResult, storeResult, false},
    {Step::BusSummary, busSummary, false},
};

constexpr bool rowsInStepOrder() {
  for (std::size_t i = 0; i < std::size(kSteps); ++i)
    if (kSteps[i].step != static_cast<Step>(i)) return false;
  return std::size(kSteps) == static_cast<std::size_t>(Step::EndSession);
}
static_assert(rowsInStepOrder());

// 20 µs: the answer's bytes wake the updater and the device's process within the
// time of a few bits at 115,200 baud, while the shallow idle states stay allowed.
constexpr std::int32_t kWakeLatencyTargetUs = 20;

// Keeps the processors' wake-up latency low while the steps exchange with a device,
// and gives the request back for dialogs, waits for the user and the end of the
// session. A system that does not let us ask costs nothing: nothing is held.
class WakeLatencyHold {
 public:
  explicit WakeLatencyHold(WakeLatency* latency) : latency_(latency) {}
  ~WakeLatencyHold() { follow(false); }
  WakeLatencyHold(const WakeLatencyHold&) = delete;
  WakeLatencyHold& operator=(const WakeLatencyHold&) = delete;

  void follow(bool exchanging) {
    if (latency_ == nullptr || exchanging == latency_->held()) return;
    if (exchanging)
      (void)latency_->hold(kWakeLatencyTargetUs);
    else
      latency_->release();
  }

 private:
  WakeLatency* latency_;
};

// A signal asks the write to let its command in flight complete; once outside the
// write attempts nothing is in flight, and the next step is as far as the run goes.
bool stoppedBetweenSteps(Engine& e) {
  RunFlags& f = e.flags();
  if (!f.InterruptRequested || e.ps.writing) return false;
  f.Deadline = 0;
  f.AbortRequested = true;
  f.Cancelled = true;
  return true;
}

}  // namespace

void runProgrammingSession(Engine& e) {
  SessionRun run{e, {}, 0, {}, false, false};
  WakeLatencyHold latency(e.s.wakeLatency);
  for (Step step = Step::StartSession; step != Step::EndSession;) {
    latency.follow(kSteps[static_cast<std::size_t>(step)].exchanges);
    step = kSteps[static_cast<std::size_t>(step)].run(run);
    if (step != Step::EndSession && stoppedBetweenSteps(e)) step = Step::EndSession;
    if (step == Step::EndSession) step = afterEndOfSession(run);
  }
}

}  // namespace isp
