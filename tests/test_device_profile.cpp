#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/device_classes.h"
#include "link/device_profile.h"
#include "sim/device_family.h"
#include "sim/simulated_types.h"

namespace isp {
namespace {

using Line = std::pair<std::uint32_t, char>;  // speed (baud) and parity

// Where the updater's wake-up looks for the application of a type: every speed and
// parity it opens the line at before it sends the wake-up. Empty when the row names
// none (the speeds live in a shared routine, or the device is reached over USB).
std::vector<Line> wakeLines(const DeviceProfile& p) {
  const WakeRow& w = p.wake;
  switch (w.procedure) {
    case WakeProcedure::SpeedSweep:
    case WakeProcedure::RetrySpeeds:
    case WakeProcedure::WakeList: {
      std::vector<Line> lines;
      for (std::size_t i = 0; i < w.bauds.size(); ++i)
        lines.push_back({w.bauds[i], i < w.parities.size() ? w.parities[i] : 'N'});
      if (lines.empty() && w.baud != 0) lines.push_back({w.baud, 'N'});
      return lines;
    }
    case WakeProcedure::BusKeypad: {
      const BusKeypadEntry& k = p.bus;
      if (k.start == BusStart::None || k.startBaud == 0) return {{k.prelude ? 115200 : k.greetingBaud, 'N'}};
      std::vector<Line> lines{{k.startBaud, 'N'}};
      if (k.firstStartBaud != 0) lines.push_back({k.firstStartBaud, 'N'});
      return lines;
    }
    case WakeProcedure::StartCycle:
      // The first command of the cycle goes out at 19,200 baud, the others at 115,200.
      return {{19200, 'N'}, {115200, 'N'}};
    case WakeProcedure::WakeStringRoutine:
    case WakeProcedure::BusScan:
    case WakeProcedure::FixedSpeed:
    case WakeProcedure::VersionWindow:
    case WakeProcedure::UsbJump:
    case WakeProcedure::HidRounds:
    case WakeProcedure::ExpanderSession:
    case WakeProcedure::Nothing: return {};
    default: return w.baud != 0 ? std::vector<Line>{{w.baud, 'N'}} : std::vector<Line>{};
  }
}

// The speed the updater awaits the restarted loader at, where the row says.
std::uint32_t restartSpeed(const DeviceProfile& p) {
  const WakeRow& w = p.wake;
  if (p.hid || w.procedure == WakeProcedure::BusKeypad || w.procedure == WakeProcedure::PartReady) return 0;
  if (w.procedure == WakeProcedure::EncryptedStart || w.procedure == WakeProcedure::FrameGreeting) return 115200;
  return w.restartBaud != 0 ? w.restartBaud : w.baud;
}

// The text the updater waits for after an update; none when it waits for the port
// or for the device's return over USB.
std::optional<std::string_view> doneText(DoneSignal signal) {
  switch (signal) {
    case DoneSignal::Run: return "run";
    case DoneSignal::Question: return "?";
    case DoneSignal::Ready:
    case DoneSignal::ReadyThenRestart: return "rdy";
    default: return std::nullopt;
  }
}

// The profile types the simulator builds no device for, and why. A type leaves this
// table when the simulator gains it; a new profile type lands here or in a family.
struct NotSimulated {
  std::vector<std::uint16_t> types;
  std::string_view reason;
};
const std::vector<NotSimulated> kNotSimulated = {
    // Rows with a simulated type: the siblings share every column the simulator checks.
    {{8}, "shares its row with 3, which is simulated"},
    {{27, 33, 36, 61}, "share their row with 12 and 25, which are simulated"},
    {{30, 37, 42}, "share their row with 29, which is simulated"},
    {{15, 16, 20}, "share their row with 14, which is simulated"},
    {{86}, "shares its row with 24, which is simulated"},
    {{147, 152, 153, 169, 170, 171, 172, 173, 174, 175, 242, 244, 246, 248},
     "share their row with 146, which is simulated"},
    {{148}, "as 146, which is simulated; its own row only keeps a delivered set's caption"},
    {{167, 168}, "share their row with 166, which is simulated"},
    {{228, 233, 234, 235, 236, 237, 238}, "share their row with 208, which is simulated"},
    {{38, 176}, "share their row with 28, which is simulated"},
    {{129}, "shares its row with 95, which is simulated"},
    {{156}, "the number older loaders of 131 report; the simulated 131 stands for both"},
    // Rows without a simulated type.
    {{40}, "wakes as 12 does; what sets it apart (the ISP module updated first) is the updater's alone"},
    {{59, 60}, "found on the card bus as 14 is; they differ from it only in the address line the updater shows"},
    {{227}, "a bus card that programs itself from a memory image: no simulated family"},
    {{209, 215, 216, 220, 223, 224}, "encrypted start as 146, unscrambled and restart-hidden: no simulated family"},
    {{241, 243, 245, 247}, "two-processor small panels: no simulated family"},
    {{190, 217, 225, 226}, "modules behind the large panel's bus (sim/bus_module), not devices on the line"},
    {{193, 194, 195, 196, 197, 198, 199, 200}, "expanders behind the large panel's bus (sim/bus_module), not devices on the line"},
    {{201, 202, 203, 204, 205, 206, 207}, "expanders behind the large panel's bus (sim/bus_module), not devices on the line"},
    {{210, 211, 212, 213, 214}, "quick bus modules answering part-ready queries: no simulated family"},
    {{79}, "bus keypad started by the long filler at 115,200 baud: no simulated family"},
    {{80, 88}, "restart-hidden bus keypads greeting at 115,200 baud: no simulated family"},
    {{118, 134, 151}, "challenge bus keypads at 4,800 baud with a serial number: no simulated family"},
    {{138}, "USB device reached without a wake-up that programs itself: no simulated family"},
    {{189}, "USB access module reached without a wake-up: no simulated family"},
};

// Every profile type is either simulated (and then checked against its row below)
// or named above with its reason; never both, never neither.
TEST(DeviceProfiles, EveryTypeIsSimulatedOrNamedWithItsReason) {
  std::map<std::uint16_t, std::string_view> named;
  for (const NotSimulated& entry : kNotSimulated) {
    EXPECT_FALSE(entry.reason.empty());
    for (std::uint16_t t : entry.types) {
      EXPECT_TRUE(named.emplace(t, entry.reason).second) << "type " << t << " named twice";
    }
  }
  std::set<std::uint16_t> profileTypes;
  for (const DeviceProfile& p : deviceProfiles()) profileTypes.insert(p.types.begin(), p.types.end());
  for (std::uint16_t t : profileTypes) {
    const bool simulated = sim::familyOfType(t) != nullptr;
    const bool listed = named.count(t) == 1;
    EXPECT_TRUE(simulated || listed) << "type " << t << " is neither simulated nor named as not simulated";
    EXPECT_FALSE(simulated && listed) << "type " << t << " is simulated, yet named as not simulated: "
                                      << named[t];
  }
  for (const auto& [t, reason] : named) EXPECT_TRUE(profileTypes.count(t) == 1) << "type " << t << " has no profile row";
}

// The groups name types with rows of their own, each once; the large panel's bus is
// the rows on it, and its modules the same without the panel.
TEST(DeviceProfiles, TypeGroupsAgreeWithTheRows) {
  for (int g = 0; g <= static_cast<int>(TypeGroup::AccessControlModules); ++g) {
    const std::span<const std::uint16_t> members = typesOf(static_cast<TypeGroup>(g));
    EXPECT_FALSE(members.empty()) << "group " << g;
    EXPECT_EQ(std::set<std::uint16_t>(members.begin(), members.end()).size(), members.size()) << "group " << g;
    for (std::uint16_t t : members) {
      const DeviceProfile& p = profileOf(t);
      EXPECT_NE(std::find(p.types.begin(), p.types.end(), t), p.types.end()) << "group " << g << " type " << t;
    }
  }
  std::set<std::uint16_t> onBus;
  for (const DeviceProfile& p : deviceProfiles())
    if (p.panelBusModule) onBus.insert(p.types.begin(), p.types.end());
  const auto bus = typesOf(TypeGroup::LargePanelBus);
  EXPECT_EQ(std::set<std::uint16_t>(bus.begin(), bus.end()), onBus);
  onBus.erase(kRs485PanelType);
  const auto modules = typesOf(TypeGroup::LargePanelBusModules);
  EXPECT_EQ(std::set<std::uint16_t>(modules.begin(), modules.end()), onBus);
}

// Walks over every type number stop at the highest one; only the directly wired
// RS-485 panel lies beyond.
TEST(DeviceProfiles, EveryTypeLiesWithinTheHighestNumber) {
  for (const DeviceProfile& p : deviceProfiles()) {
    for (std::uint16_t t : p.types) {
      if (t != kDirectRs485PanelType) {
        EXPECT_LE(t, kHighestDeviceType) << "type " << t;
      }
    }
  }
}

// A type without a row of its own gets the profile of unlisted types: from 134 up
// with the version check.
TEST(DeviceProfiles, UnlistedTypesGetTheUnlistedProfile) {
  std::set<std::uint16_t> listed;
  for (const DeviceProfile& p : deviceProfiles()) listed.insert(p.types.begin(), p.types.end());
  std::size_t unlisted = 0;
  for (std::uint32_t n = 0; n <= 0xFFFF; ++n) {
    const auto t = static_cast<std::uint16_t>(n);
    if (listed.count(t) == 1) continue;
    ++unlisted;
    const DeviceProfile& p = profileOf(t);
    ASSERT_TRUE(p.types.empty()) << "type " << t;
    ASSERT_EQ(p.versionCheck, t >= 134) << "type " << t;
    ASSERT_EQ(p.wake.procedure, WakeProcedure::Nothing) << "type " << t;
  }
  EXPECT_GT(unlisted, 0u);
}

TEST(DeviceProfiles, NoTypeIsInTwoRows) {
  std::map<std::uint16_t, std::size_t> rowOf;
  const auto rows = deviceProfiles();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    EXPECT_FALSE(rows[r].types.empty()) << "row " << r;
    for (std::uint16_t t : rows[r].types) {
      const auto [it, fresh] = rowOf.emplace(t, r);
      EXPECT_TRUE(fresh) << "type " << t << " in rows " << it->second << " and " << r;
      EXPECT_EQ(&profileOf(t), &rows[r]) << "type " << t;
    }
  }
}

TEST(DeviceProfiles, EveryRowIsConsistentInItself) {
  for (const DeviceProfile& p : deviceProfiles()) {
    SCOPED_TRACE("type " + std::to_string(p.types.front()));
    EXPECT_TRUE(!p.hidChain || p.hid);
    EXPECT_TRUE(!p.hid || p.noScrambling);  // HID blocks are never scrambled
    EXPECT_TRUE(p.wake.pairs.empty() || p.wake.pairs.size() == p.wake.bauds.size());
    EXPECT_LT(p.wake.firstIndex, std::max<std::size_t>(p.wake.bauds.size(), 1));
    EXPECT_LE(p.wake.parities.size(), p.wake.bauds.size());
    EXPECT_EQ(p.workingSpeed.baud != 0, !p.workingSpeed.line.empty());
    EXPECT_EQ(p.speedTarget.pair != 0, p.speedTarget.baud != 0);
    EXPECT_EQ(p.wake.procedure == WakeProcedure::BusKeypad, p.bus.greetingBaud != 0);
    // Only a device that programs itself from memory can say it has finished; a text
    // is listened for on the line, at a speed of its own.
    const SelfProgramming& programming = p.selfProgramming;
    EXPECT_TRUE(programming.signal == DoneSignal::PortBack || p.memoryImage);
    EXPECT_EQ(doneText(programming.signal).has_value(), programming.listenBaud != 0);
    if (programming.signal == DoneSignal::UsbReturn || programming.signal == DoneSignal::VersionPoll) {
      EXPECT_TRUE(p.hid);
    }
    // Columns about the USB link belong to HID types; those about the pass after a
    // device programmed itself, to devices that do.
    EXPECT_TRUE(!(p.keepsHidOnRestart || p.restartMarkOnLeaving || p.restartedAgainUnstuffed) || p.hid);
    EXPECT_TRUE(p.selfProgramming.awaited || p.memoryImage);
    EXPECT_TRUE(!p.wokenAgainAfterProgramming || p.restartHidden);
    // The images that follow another each have a row of their own.
    for (std::uint16_t next : p.followOnImages) {
      const DeviceProfile& follows = profileOf(next);
      EXPECT_NE(std::find(follows.types.begin(), follows.types.end(), next), follows.types.end()) << next;
    }
    // A type read as another names one with a row of its own.
    if (p.readAs != 0) {
      const DeviceProfile& as = profileOf(p.readAs);
      EXPECT_NE(std::find(as.types.begin(), as.types.end(), p.readAs), as.types.end());
      EXPECT_EQ(as.readAs, 0);
    }
  }
}

// Every type the simulator models that has a profile row: the device the simulator
// builds answers where the updater's profile looks for it.
TEST(DeviceProfiles, EngineAndSimulatorAgreeOnEveryRow) {
  std::set<std::uint16_t> checked;
  for (const DeviceProfile& p : deviceProfiles()) {
    for (std::uint16_t t : p.types) {
      const sim::DeviceFamily* family = sim::familyOfType(t);
      if (family == nullptr) continue;
      SCOPED_TRACE("type " + std::to_string(t) + " (" + std::string(family->name) + ")");
      checked.insert(t);
      const bool usb = family->listenBaud == 0 && family->loaderBaud == 0;
      EXPECT_EQ(p.hid, usb) << "HID in the profile, no line speed in the simulator";
      const std::optional<sim::SimulatedType> described = sim::simulatedType(t);
      ASSERT_TRUE(described.has_value());
      EXPECT_EQ(described->serial, !p.hid);
      // A loader that keeps the agreed scrambler on must belong to a type whose
      // blocks the updater scrambles (the panel behind 30199 scrambles as 199 does).
      // The converse need not hold: the resynchronisation turns scrambling on anyway.
      const std::uint16_t own = family->reportsType != 0 ? family->reportsType : t;
      if (profileOf(own).noScrambling) {
        EXPECT_FALSE(family->scrambled) << "scrambled in the simulator, never scrambled by the updater";
      }

      const std::vector<Line> lines = wakeLines(p);
      if (!lines.empty()) {
        const Line listen{family->listenBaud, family->listenParity};
        EXPECT_NE(std::find(lines.begin(), lines.end(), listen), lines.end())
            << "the simulator listens at " << listen.first << " " << listen.second;
      }
      if (const std::uint32_t restart = restartSpeed(p); restart != 0) {
        EXPECT_EQ(family->restartAskBaud != 0 ? family->restartAskBaud : family->restartBaud, restart);
      }
      if (p.wake.answerBaud != 0) {
        EXPECT_EQ(family->loaderBaud, p.wake.answerBaud);
      }
      // Cards the session asks an address for are the ones found on their bus by it.
      EXPECT_EQ(p.addressedOnBus(), family->wake == sim::WakeKind::BusProbe);
      // A device left in its loader after its reconnection pass (no restart) gets on
      // by itself: an idle loader leaves with "run", or it announces itself again on
      // the next start command.
      if (p.noRestartAfterUpdate) {
        EXPECT_TRUE(family->endSignal == "run" || family->announcesReady)
            << "the updater leaves the loader running, the simulator's stays there";
      }
      // After an update: what the device does and what the updater waits for.
      if (p.serialNumber) {
        EXPECT_TRUE(family->serialNumber) << "the updater reads a serial number the simulator does not give";
      }
      EXPECT_EQ(p.defaultsByText, family->defaultsByText);
      EXPECT_EQ(p.reenumerates, family->reenumerates) << "the USB serial converter re-enumerates on one side only";
      if (p.regionRewritable) {
        EXPECT_TRUE(family->regionRegisters) << "the updater rewrites a region the simulator cannot report";
      }
      // A device that tells the updater it has programmed itself sends the text the
      // updater waits for, at the speed it listens at. (The simulator may send a text
      // the updater does not wait for: the updater then waits for the port instead.)
      const SelfProgramming& programming = p.selfProgramming;
      if (const std::optional<std::string_view> text = doneText(programming.signal)) {
        // A restart greeting of "?"s ends a wait for "?" as well.
        const bool greets = family->endSignal.empty() && family->restartGreets && *text == "?";
        EXPECT_TRUE(family->endSignal == *text || greets) << "the updater waits for \"" << *text << "\"";
        const std::uint32_t sentAt =
            family->endSignalBaud != 0 && !greets ? family->endSignalBaud : family->restartBaud;
        EXPECT_EQ(sentAt, programming.listenBaud);
      }
      if (p.speedTarget.pair != 0 && !family->pairSpeeds.empty()) {
        const auto it = std::find_if(family->pairSpeeds.begin(), family->pairSpeeds.end(),
                                     [&](const contract::ParamPairSpeed& s) { return s.pair == p.speedTarget.pair; });
        ASSERT_NE(it, family->pairSpeeds.end()) << "the loader does not know the speed raise's ParamPair";
        EXPECT_EQ(it->baud, p.speedTarget.baud);
      }
    }
  }
  // Every simulated type has a profile row of its own.
  for (const sim::SimulatedType& s : sim::simulatedTypes())
    EXPECT_TRUE(checked.count(s.type) == 1) << "type " << s.type << " has no profile row";
}

}  // namespace
}  // namespace isp
