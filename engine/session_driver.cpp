#include "engine/session_driver.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "engine/boot_entry.h"
#include "engine/compare.h"
#include "engine/device_settings.h"
#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine/option_registers.h"
#include "engine/reconnection_wait.h"
#include "engine/version_rules.h"
#include "engine/write_attempt.h"
#include "link/device_classes.h"
#include "platform/port_chooser.h"
#include "platform/selection_dialogs.h"

namespace isp {
namespace {

bool between(std::uint16_t t, std::uint16_t lo, std::uint16_t hi) { return t >= lo && t <= hi; }

// Where the session goes next: the numbered steps it may jump to.
enum class Step {
  PassStart,      // 4: a new pass (reconnection, module update)
  Wake,           // 16: the wake-up exchange
  AfterWake,      // 18: ready text, re-enumeration, scrambler, working speed
  Versions,       // 21: versions and rules (per processor)
  Restart,        // 26: the device leaves its boot loader
  EndPass,        // 29: settings, serial number, result
  StoreResult,    // 30: the expander loop
  NextImage,      // 3: the outer loop with another image (41/105 → 100/39)
  EndSession,
};

constexpr std::uint8_t kMaxOptionRestarts = 3;
constexpr std::uint8_t kMaxReconnections = 3;

bool smallPanelType(std::uint16_t t) {
  return between(t, 146, 148) || typeIn(t, {152, 153}) || between(t, 169, 175) || between(t, 241, 248);
}

// Sets the session resolves by itself never show the image dialog.
bool imageDialogRuledOut(const Engine& e) {
  const FirmwareSet& set = e.ctx.firmware;
  const PresenceFlags& p = set.presence;
  const int listed = static_cast<int>(set.ImageDescriptions.size());
  int smallPanels = 0;
  for (std::uint16_t t = 1; t <= 262; ++t)
    if (smallPanelType(t) && p.present(t)) ++smallPanels;
  if (smallPanels > 0 && smallPanels != listed) return true;
  const auto exactly = [&](std::initializer_list<std::uint16_t> types) {
    if (listed != static_cast<int>(types.size())) return false;
    return std::all_of(types.begin(), types.end(), [&](std::uint16_t t) { return p.present(t); });
  };
  return exactly({131, 154, 191}) || exactly({157, 158}) || exactly({218, 219}) || exactly({28, 176}) ||
         exactly({105, 41, 100, 39}) || exactly({26, 137});
}

void requestTerminateInFullAuto(Engine& e) {
  if (e.ctx.options.fullAutoMode) e.s.window.requestTerminate();
}

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// Types whose reconnection pass has no end-of-programming wait.
bool skipsEndOfProgrammingWait(std::uint16_t t) {
  return typeIn(t, {138, 159, 189, 190, 208, 217, 225, 226, 228}) || between(t, 233, 238);
}

// Types that do not re-enumerate after a restart: the pass repeats at once.
bool reconnectsAtOnce(std::uint16_t t) {
  return typeIn(t, {28, 38, 39, 41, 100, 105, 131, 144, 154, 159, 165, 176, 217, 225, 226}) || between(t, 189, 191);
}

bool expanderType(std::uint16_t t) {
  return typeIn(t, {159, 190, 217, 225, 226}) || between(t, 193, 207);
}

}  // namespace

std::vector<std::uint16_t> deliveredTypes(const Engine& e) {
  std::vector<std::uint16_t> types;
  for (std::uint16_t t = 1; t <= 262; ++t)
    if (e.ctx.firmware.presence.present(t)) types.push_back(t);
  return types;
}

void syncLinkSession(Engine& e) {
  LinkSession& ls = e.link().session;
  ls.DeviceType = e.type();
  ls.entryKind = e.image().entryKind;
  ls.sizeKind = e.image().sizeKind;
  ls.Rs485Offered = Rs485Offered(deliveredTypes(e));
  if (e.s.ports) {
    ls.CBrs485 = e.s.ports->options().rs485;
    ls.CBdirectRS = e.s.ports->options().directRS;
  }
  ls.TargetAddress = e.ps.TargetAddress;
  ls.reportedType = e.ps.reportedType;
  e.link().ProcessorIndex = e.ps.ProcessorIndex;
}

void Programowanie(Engine& e) {
  IspContext& ctx = e.ctx;
  ProgrammingSession& ps = e.ps;
  Link& link = e.link();
  StatusSink& st = e.status();
  RunFlags& flags = e.flags();
  FirmwareSet& set = ctx.firmware;

  // 1–2: session start.
  const bool lockAll = ctx.options.autoMode && !between(e.type(), 166, 168);
  e.s.window.AllDisable(lockAll);
  flags.Deadline = 0;
  // The keep-alive belongs to a loader this session reached; one left running by an
  // earlier session would switch off the deadlines of this one's wake-up.
  link.KeepAliveTicks = 0;
  link.parser.setFfPrefixMode(true);
  link.parser.setForwardMode(ForwardMode::Direct);
  ps.UnlockedThisSession = false;
  ps.ProcessorIndex = 0;
  ps.ProcessorCount = 1;
  ps.answerMemo = 0;
  ps.expanderIndex = 65535;
  ps.pendingFirstLoad = true;
  ps.hidFramingSource = false;
  ps.succeeded = false;
  ps.serialNumberMessagePending = false;
  ps.wakeAttempts = 0;
  ps.writeSucceededThisSession = false;
  ps.optionRestarts = 0;
  ps.reconnections = 0;
  std::mt19937 random(e.s.clock.tickCount());
  std::uint16_t lastParamPair = 0;

  Step step = Step::NextImage;
  while (step != Step::EndSession) {
    switch (step) {
      case Step::NextImage: {
        // 3: one iteration per expander address (a single one otherwise).
        ps.firstWake = true;
        ctx.deviceReached = false;
        ps.ispModuleUpdated = false;
        ps.afterUpdatePass = false;
        ps.succeeded = false;
        step = Step::PassStart;
        break;
      }

      case Step::PassStart: {
        // 4
        link.HidStuffed = ps.hidFramingSource;
        link.HidRestartMark = false;
        ps.ispModuleUpdateNeeded = false;
        ps.reconnectWanted = false;
        ps.writeStartedThisPass = false;
        link.scrambler.ScrambleOn = false;
        e.s.port.ExtraEntry.clear();
        syncLinkSession(e);

        // 5: the link.
        if (!e.s.ports) {
          step = Step::EndSession;
          break;
        }
        const std::uint16_t t = e.type();
        ConnectionOffer offer;
        offer.slow = SlowModeOffered(t);
        const bool mappedDirect = mapRs485(t, link.session.Rs485Offered, e.s.ports->options().rs485) == 30199;
        offer.restart = !between(t, 166, 168) && !RestartHidden(t, mappedDirect);
        offer.rs485 = link.session.Rs485Offered;
        offer.directRS = e.s.serviceMarker && e.s.serviceMarker->ServiceMarkerFile() && typeIn(t, {94, 95, 129});
        offer.meridan2expanders = between(t, 166, 168);
        bool skipRest = false;
        if (t == 159) {
          e.s.port.ExtraEntry = "&USB";
          if (!e.s.ports->ChoosePort(offer)) {
            step = Step::EndSession;
            break;
          }
          if (e.s.port.SelectedPort != "&USB") {
            link.SerialOverride = 2;
            e.s.window.setLinkText(" " + e.s.port.SelectedPort);
            skipRest = true;
          } else {
            link.SerialOverride = 0;
          }
        }
        if (!skipRest) {
          if (UsesHid(t, link.SerialOverride)) {
            if (!e.s.attachUsbDevice || !e.s.attachUsbDevice(e)) {
              if (!e.s.attachUsbDevice) {
                // A script must not read "no session ran" from a run that could not
                // reach its device.
                st.AMadd("USB devices are not supported by this build");
                st.AMstatus("ERROR", 4, kAttrError);
                ctx.ExitCode = kResultNoDevice;
                requestTerminateInFullAuto(e);
              }
              step = Step::EndSession;
              break;
            }
          } else {
            if (!e.s.ports->ChoosePort(offer)) {
              step = Step::EndSession;
              break;
            }
            e.s.window.setLinkText(" " + e.s.port.SelectedPort);
          }
          if (!offer.directRS) e.s.ports->options().directRS = false;
        }

        // 6
        ps.RestartMode = e.s.ports->options().restart || ps.ispModuleUpdated;

        // 7: the image.
        if (set.ImageDescriptions.size() > 1 && !imageDialogRuledOut(e) &&
            (ps.RestartMode || (e.s.manualFirmwareSelect && e.s.manualFirmwareSelect())) && !ps.ispModuleUpdated &&
            set.ChosenImageIndex == 0 && e.s.selection) {
          ChooseDialogModel m;
          fillChooseFirmware(m, set.ImageDescriptions);
          const auto chosen = chooseFrom(*e.s.selection, m);
          if (!chosen) {
            step = Step::EndSession;
            break;
          }
          set.ChosenImageIndex = static_cast<std::uint16_t>(*chosen);
          if (e.s.firmwareChosen) e.s.firmwareChosen();
        }

        // 8
        if (set.ChosenImageIndex != 0) set.RunImageIndex = set.ChosenImageIndex;
        if (ps.pendingFirstLoad) {
          e.s.reader.OpenFile("", 0, 0);
          if (set.RunImageIndex == 0) {
            step = Step::EndSession;
            break;
          }
        }
        syncLinkSession(e);

        // 9
        if (!set.hasImage() || e.type() == 0) {
          ctx.ExitCode = kResultNoFirmware;
          requestTerminateInFullAuto(e);
          step = Step::EndSession;
          break;
        }

        // 10
        ctx.options.quitAfterRun = false;
        ps.sessionId = (e.s.clock.tickCount() << 16) | (random() & 0xFFFF);
        const std::uint16_t type = e.type();
        if (ctx.options.fullAutoMode &&
            (typeIn(type, {34, 79, 95, 99, 103, 129, 135, 140, 227, 240}) || between(type, 53, 55)))
          ps.RestartMode = true;
        if (RestartHidden(type, link.mappedType() == 30199)) ps.RestartMode = true;

        // 11: the expander file server.
        if (offer.meridan2expanders && e.s.ports->options().meridan2expanders) {
          st.AMadd("File server for updating MERIDAN 2 expanders");
          if (!e.s.fileServer) {
            st.AMstatus("ERROR", 4, kAttrError);
            ctx.ExitCode = kResultNoDevice;
            requestTerminateInFullAuto(e);
            step = Step::EndSession;
            break;
          }
          e.s.port.configure(115200, 'N');
          e.s.fileServer(e);
          ctx.ExitCode = kResultWritten;
          flags.Deadline = 0;
          step = Step::EndSession;
          break;
        }

        // 12: the card address.
        if (typeIn(type, {14, 15, 16, 20, 59, 60, 227}) && !ps.RestartMode && (type != 227 || !ps.afterUpdatePass) &&
            e.s.selection) {
          AddressDialogModel m;
          fillCardAddress(m, ps.cardAddress);
          const auto chosen = chooseFrom(*e.s.selection, m);
          if (!chosen) {
            step = Step::EndSession;
            break;
          }
          ps.cardAddress = static_cast<std::uint16_t>(*chosen);
        }
        ps.TargetAddress = ps.cardAddress;
        syncLinkSession(e);

        // 13: the end of the device's self-programming.
        if (ps.afterUpdatePass && !skipsEndOfProgrammingWait(type)) {
          if (!WaitEndOfProgramming(e)) {
            step = Step::EndSession;
            break;
          }
          st.AMstatus("ok", 4, kAttrPlain);
          if (typeIn(type, {29, 30, 37, 42, 135, 140, 227, 240})) {
            step = Step::AfterWake;
            break;
          }
          if (RestartHidden(type, link.mappedType() == 30199) &&
              !typeIn(type, {28, 38, 116, 160, 162, 163, 176, 209, 215, 216, 220, 223, 224})) {
            // The device has reported the end of its programming after a verified
            // write: that is a success, not the 4 the questions before the write
            // left (a production line would rework a good device).
            if (ps.succeeded) {
              st.AMadd("");
              st.AMstatus("firmware successfully updated", 4, kAttrSuccess);
              ctx.ExitCode = static_cast<std::uint32_t>(ctx.OptionKind) * 256 + kResultWritten;
              if (ctx.options.autoMode) ctx.options.quitAfterRun = true;
            }
            flags.Deadline = 0;
            step = Step::StoreResult;
            break;
          }
        }

        // 14: the port.
        if (!UsesHid(type, link.SerialOverride) && !e.s.port.configure(115200, 'N')) {
          st.AMadd("Port " + e.s.port.SelectedPort);
          st.AMstatus("ERROR", 4, kAttrError);
          const Status& why = e.s.port.lastOpenError();
          if (!why.isOk()) st.AMadd(why.message());
          ctx.ExitCode = kResultPortFailed;
          requestTerminateInFullAuto(e);
          step = Step::EndSession;
          break;
        }
        step = Step::Wake;
        break;
      }

      case Step::Wake: {
        // 15–18: announcement, wake-up (30199: up to three attempts), completion.
        ctx.ExitCode = kResultNoDevice;
        // No loader is reached yet: a keep-alive query would only switch off the
        // deadlines of the wake-up (after an option-word restart, or a change of image).
        link.KeepAliveTicks = 0;
        const WakeResult r = EnterIspMode(e);
        lastParamPair = r.lastParamPair;
        if (r.outcome == WakeOutcome::ExpanderSession) {
          if (!e.s.expanderSession) {
            st.AMadd("Bus expanders are not supported by this build");
            st.AMstatus("ERROR", 4, kAttrError);
            requestTerminateInFullAuto(e);
            step = Step::EndSession;
            break;
          }
          e.s.expanderSession(e);
          flags.Deadline = 0;
          step = Step::EndSession;
          break;
        }
        if (r.outcome != WakeOutcome::Reached || e.aborted()) {
          requestTerminateInFullAuto(e);
          step = Step::EndSession;
          break;
        }
        step = Step::Versions;

        // 19: the module being reached over a bus.
        const std::uint16_t t = e.type();
        if ((link.SerialOverride != 0 && link.mappedType() == 199) || expanderType(t)) {
          std::string line = "0x" + hex4(ps.TargetAddress) + ": ";
          DeviceType named = t;
          line += ctx.catalogue.CatalogueName(named);
          st.AMadd("");
          st.AMstatus(line, 4, kAttrBold);
        }
        // 20: processors of a record image.
        if (e.image().entryKind == EntryKind::HeadRecord) {
          const Bytes& d = e.image().data;
          if (d.size() > 63 && d[63] != 0) {
            ps.ProcessorCount = 1;
          } else {
            const std::int64_t word = static_cast<std::int64_t>(ReadImageWord(e, 0));
            ps.ProcessorCount = static_cast<std::uint8_t>(std::max<std::int64_t>(1, (word - 128) / 128));
          }
        }
        break;
      }

      case Step::AfterWake: {
        if (!completeIspEntry(e)) {
          requestTerminateInFullAuto(e);
          step = Step::EndSession;
          break;
        }
        step = Step::Versions;
        break;
      }

      case Step::Versions: {
        syncLinkSession(e);
        // 21: versions and compatibility.
        RuleJump r = ReadVersions(e);
        if (r == RuleJump::Continue) r = CheckCompatibility(e);
        if (r == RuleJump::Continue) {
          if (raiseLinkSpeed(e, lastParamPair) == SpeedRaise::Refused) r = RuleJump::EndPass;
        }
        if (r != RuleJump::Continue) {
          step = r == RuleJump::Restart ? Step::Restart : r == RuleJump::EndPass ? Step::StoreResult : Step::EndSession;
          break;
        }
        syncLinkSession(e);

        // 22: comparison and option registers.
        if (Compare_uP(e, "Comparing", false, true, 0)) {
          const std::uint8_t options = CheckOptionRegisters(e, false);
          if (e.aborted()) {
            step = Step::EndSession;
            break;
          }
          if (options == kOptionsNeedUpdate) {
            st.AMstatus("need update", 4, kAttrPlain);
          } else {
            ctx.ExitCode = static_cast<std::uint32_t>(ctx.OptionKind) * 256 + kResultSame;
            if (typeIn(e.type(), {41, 105})) {
              const std::uint16_t next = set.presence.present(100) ? 100 : set.presence.present(39) ? 39 : 0;
              if (next != 0) {
                e.s.reader.OpenFile("", 0, next);
                ps.pendingFirstLoad = false;
                ps.hidFramingSource = true;
                step = Step::NextImage;
                break;
              }
            }
            step = Step::Restart;
            break;
          }
        } else if (e.aborted()) {
          step = Step::EndSession;
          break;
        }

        // 23–24: questions and the language rule.
        ctx.ExitCode = kResultFailed;
        r = AskBeforeWrite(e);
        if (r == RuleJump::Continue) r = CheckLanguage(e);
        if (r != RuleJump::Continue) {
          step = r == RuleJump::Restart ? Step::Restart : r == RuleJump::EndPass ? Step::StoreResult : Step::EndSession;
          break;
        }

        // 25: up to three write attempts.
        Step after = Step::Restart;
        const auto beforeAttempt = [&]() -> bool {
          const std::uint16_t t = e.type();
          const bool stopAvailable = between(t, 166, 168) || between(t, 210, 214) ||
                                     (!ctx.options.autoMode && MemoryImageTypes(t));
          e.s.window.AllDisable(!stopAvailable);
          ps.writeStartedThisPass = true;
          const std::uint8_t pre = CheckOptionRegisters(e, true);
          if (e.aborted()) {
            after = Step::EndSession;
            return false;
          }
          if (pre == kOptionsRestartToUnprotect) {
            after = Step::StoreResult;
            return false;
          }
          if (pre == kOptionsRestarting) {
            // A chip that never keeps its option word would be written and
            // restarted for ever: as many restarts as write attempts.
            if (++ps.optionRestarts > kMaxOptionRestarts) {
              st.AMadd("Option registers not kept after " + std::to_string(kMaxOptionRestarts) + " restarts");
              st.AMstatus("ERROR", 4, kAttrError);
              after = Step::StoreResult;
              return false;
            }
            after = Step::Wake;
            return false;
          }
          link.ResyncScrambler();
          if (e.aborted()) {
            after = Step::EndSession;
            return false;
          }
          return true;
        };
        switch (runWriteAttempts(e, beforeAttempt)) {
          case WriteLoopResult::Succeeded:
            ps.reconnectWanted = MemoryImageTypes(e.type());
            ps.succeeded = true;
            step = Step::Restart;
            break;
          case WriteLoopResult::Failed:
            if (ps.verifyFailed) st.AMadd("");
            step = Step::EndSession;
            break;
          case WriteLoopResult::Aborted:
          case WriteLoopResult::Interrupted:
            step = Step::EndSession;
            break;
          case WriteLoopResult::Left:
            step = after;
            break;
        }
        break;
      }

      case Step::Restart: {
        // 26: next processor, or the device leaves its boot loader.
        if (RestartDevice(e) == RestartJump::NextProcessor) {
          step = Step::Versions;
          break;
        }
        if (e.aborted()) {
          step = Step::EndSession;
          break;
        }
        // 27: reconnection after a device programmed itself from its memory image.
        if (ps.reconnectWanted) {
          // A device that never takes its memory image would be written, waited
          // for and written again for ever: as many reconnections as write attempts.
          if (++ps.reconnections > kMaxReconnections) {
            st.AMadd("Device did not take its firmware after " + std::to_string(kMaxReconnections) + " updates");
            st.AMstatus("ERROR", 4, kAttrError);
            ctx.ExitCode = kResultFailed;
            step = Step::EndSession;
            break;
          }
          ps.afterUpdatePass = true;
          if (!reconnectsAtOnce(e.type())) {
            e.s.port.RSdone();
            link.WaitMs(2700, false);
            if (e.aborted()) {
              step = Step::EndSession;
              break;
            }
          }
          step = Step::PassStart;
          break;
        }
        // 28
        const std::uint16_t t = e.type();
        if (typeIn(t, {131, 144, 154, 191})) {
          ps.hidFramingSource = false;
          link.HidStuffed = false;
          link.HidRestartMark = true;
          link.WriteBlock(std::span<const Byte>(), 0);
        } else if (typeIn(t, {21, 22, 23, 52})) {
          e.s.port.RSclear(400);
        }
        step = Step::EndPass;
        break;
      }

      case Step::EndPass: {
        // 29
        if (ps.writeStartedThisPass) {
          // Once only: a module that still reports itself old after its update
          // would otherwise be written again and again.
          if (ps.ispModuleUpdateNeeded && ps.succeeded && !ps.ispModuleUpdated) {
            ps.ispModuleUpdated = true;
            step = Step::PassStart;
            break;
          }
          if (ps.succeeded && RestoreDefaults(e) == RuleJump::EndSession) {
            step = Step::EndSession;
            break;
          }
        }
        if (HandleSerialNumber(e) == RuleJump::EndSession) {
          step = Step::EndSession;
          break;
        }
        const std::uint8_t result = ctx.resultCode();
        if (ps.succeeded && result != kResultSame) {
          ctx.ExitCode = static_cast<std::uint32_t>(ctx.OptionKind) * 256 + kResultWritten;
        } else if (result == kResultSame && MemoryImageTypes(e.type()) && ps.writeSucceededThisSession) {
          st.AMadd("");
          st.AMstatus("firmware successfully updated", 4, kAttrSuccess);
          ctx.ExitCode = static_cast<std::uint32_t>(ctx.OptionKind) * 256 + kResultWritten;
        }
        flags.Deadline = 0;
        if (ctx.options.autoMode) ctx.options.quitAfterRun = true;
        step = Step::StoreResult;
        break;
      }

      case Step::StoreResult: {
        // 30: the expander loop (bus expanders come with their own session).
        if (ps.expanderIndex < 1024) {
          ++ps.expanderIndex;
          if (ps.expanderIndex < 1024) {
            step = Step::NextImage;
            break;
          }
        }
        step = Step::EndSession;
        break;
      }

      case Step::EndSession:
        break;
    }
  }
}

}  // namespace isp
