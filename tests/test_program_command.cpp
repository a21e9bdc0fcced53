// The Program command over the real session driver: a container with images for
// unrelated devices tries each image in turn while no device answers.
#include <gtest/gtest.h>

#include <functional>

#include "engine/run_control.h"
#include "engine/version_rules.h"
#include "link/device_classes.h"
#include "session_rig.h"

namespace isp {
namespace {

using test::SessionRig;

// The start-up work is done by the rig; the sessions are the real driver's.
class DriverServices : public RunControlServices {
 public:
  explicit DriverServices(SessionRig& rig) : rig_(rig) {}
  void readFirmwareFiles() override {}
  void openFirstImage() override {}
  bool hasLoadedImage() const override { return rig_.ctx.firmware.hasImage(); }
  bool hasImageForType(std::uint16_t type) const override { return rig_.ctx.firmware.presence.present(type); }
  void runProgrammingSession() override {
    const bool wasOpen = rig_.line->isOpen();
    const std::size_t linesBefore = rig_.status.lines.size();
    isp::runProgrammingSession(*rig_.engine);
    Session s;
    s.imageIndex = rig_.ctx.firmware.RunImageIndex;
    s.type = rig_.ctx.firmware.currentType;
    s.result = rig_.ctx.resultCode();
    s.portUsed = wasOpen || rig_.line->isOpen() || rig_.status.lines.size() > linesBefore;
    sessions.push_back(s);
  }
  void setSelectedPort(const std::string& name) override { rig_.port->SelectedPort = name; }
  void selectNoPort() override {}
  bool rs485Checked() const override { return rig_.ports.boxes.rs485; }
  void close() override {
    ++portClosed;
    rig_.port->close();
  }
  void endUsbSession() override {}
  void fireUsbDeviceChange() override {}
  bool usesHid(std::uint16_t type) const override { return UsesHid(type, rig_.link->serialForHid()); }
  void clearSerialOverride() override { rig_.link->useSerialForHid(false); }
  // In the automatic modes Stop is locked during the write attempts.
  bool stopLocked() const override { return rig_.engine->ps.writing; }

  struct Session {
    std::uint16_t imageIndex = 0;
    std::uint16_t type = 0;
    std::uint8_t result = 0;
    bool portUsed = false;
  };
  std::vector<Session> sessions;
  int portClosed = 0;

 private:
  SessionRig& rig_;
};

Bytes imageFor(std::uint16_t type, const std::string& version) {
  return test::imageOf(test::imageRecipe(type, *sim::familyOfType(type), version, type));
}

TEST(ProgramCommand, TriesEveryImageOfAnUnrelatedSetThenEndsWithThree) {
  // A GSM module, an expander and a hex-text module; none of them answers.
  const std::vector<std::uint16_t> types{12, 3, 24};
  std::vector<PackedEntry> entries;
  for (std::uint16_t t : types) {
    ASSERT_FALSE(isSetMember(t)) << t;
    entries.push_back({EntryKind::SizeKeyed, imageFor(t, "1.04")});
  }
  sim::DeviceSettings silent;
  silent.type = 12;
  silent.answers = false;
  SessionRig rig(silent, entries);
  ASSERT_EQ(rig.ctx.firmware.ImageDescriptions.size(), 3u);
  DriverServices services(rig);
  RunControl control(rig.ctx, rig.window, rig.status, services, rig.clock);
  rig.ctx.options.autoMode = true;
  rig.ctx.options.fullAutoMode = true;

  control.runProgramCommand();

  // One session per image, in container order, each ending with 3; then one that
  // finds the set exhausted.
  ASSERT_EQ(services.sessions.size(), 4u);
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(services.sessions[i].imageIndex, i + 1);
    EXPECT_EQ(services.sessions[i].type, types[i]);
    EXPECT_EQ(services.sessions[i].result, kResultNoDevice);
    EXPECT_TRUE(services.sessions[i].portUsed);
  }
  EXPECT_EQ(services.sessions[3].imageIndex, 0);
  EXPECT_EQ(rig.ctx.ExitCode, kResultNoDevice);
  EXPECT_FALSE(rig.ctx.deviceReached);
  EXPECT_EQ(services.portClosed, 1);
  EXPECT_FALSE(rig.line->isOpen());
  ASSERT_FALSE(rig.status.lines.empty());
  EXPECT_EQ(rig.status.lines.back().status, "?");
  // Every failed session asked to end the program; the program ends after the command.
  EXPECT_GE(rig.window.terminateRequests, 3);
}

// ---- FULLAUTO: every way a session can end gives the script its result -----------------

constexpr std::uint16_t kGsm = 12;

Bytes gsmImage(const std::string& version, std::uint16_t type = kGsm, std::uint32_t seed = 5) {
  return test::imageOf(test::imageRecipe(type, *sim::familyOfType(kGsm), version, seed));
}

// A GSM module holding `inDevice` (erased when empty), the updater carrying `file`.
std::unique_ptr<SessionRig> gsmRig(const Bytes& file, const Bytes& inDevice = {}) {
  sim::DeviceSettings s;
  s.type = kGsm;
  auto rig = std::make_unique<SessionRig>(s, std::vector<PackedEntry>{{EntryKind::SizeKeyed, file}});
  if (!inDevice.empty()) rig->model.loadMemory(inDevice);
  return rig;
}

// A panel board (type 44) whose image is an old one known only by its fingerprint and
// names another language edition than the device holds: the change needs the
// permission server, and none is listening.
std::unique_ptr<SessionRig> languageConflictRig() {
  std::unique_ptr<SessionRig> rig = test::languageConflictCase().rig;
  // Nothing listens on the permission port.
  rig->settings.parse("[ports]\nCOM1 = " + rig->portPath +
                      "\n[permission]\nhost = 127.0.0.1\nport = 1\n");
  // The user starts the loader with the service function while the session waits.
  SessionRig* r = rig.get();
  rig->pump.at(rig->clock.tickCount() + 1500, [r] { r->model.powerCycle(r->clock.tickCount()); });
  return rig;
}

// An image for `type` that the device never gets to hear about.
std::unique_ptr<SessionRig> rigFor(std::uint16_t type) {
  sim::DeviceSettings s;
  s.type = kGsm;
  return std::make_unique<SessionRig>(s, std::vector<PackedEntry>{{EntryKind::SizeKeyed, gsmImage("1.08", type)}});
}

struct ExitPath {
  const char* name;
  std::function<std::unique_ptr<SessionRig>()> make;
  std::string port;  // the command line's port number
  // Arranges what happens during the run (Stop, a signal, a failing device).
  std::function<void(SessionRig&, RunControl&)> during;
  // The result the script reads; nullopt for the paths this build lacks, whose code the
  // session decides (any failure will do here, never a success).
  std::optional<std::uint8_t> result;
  std::string shows;  // a status line text or status the path leaves on the panel
  // Stop or a signal cut the run short (what the record blames, after the run's
  // flags are cleared); a run ended by a "No" was not stopped.
  bool stopped = false;
  std::string cause = {};  // what the engine tells of the failure, if anything
};

TEST(ProgramCommand, FullAutoEndsTheProgramOnEveryExitPathWithItsResult) {
  const auto silent = [] {
    auto rig = gsmRig(gsmImage("1.08"));
    rig->model.settings().answers = false;
    return rig;
  };
  const auto damaging = [](SessionRig& rig, RunControl&) {
    // A flaky cell: every verification differs.
    const MemoryRow& row = memoryRowOf(rig.model.chip().sizeKind);
    const std::size_t at = (row.firstBlock + 5) * std::size_t{128};
    SessionRig* r = &rig;
    rig.clock.onEachMs([r, at] {
      Bytes& m = r->model.memory();
      if (m[at] != 0xFF && (m[at] & 0x01) == 0) m[at] |= 0x01;
    });
  };
  // The device falls silent in the middle of the write; nobody is there to answer
  // "Error - try again ?", so the run ends on its automatic "No".
  const auto silentWhileWriting = [](SessionRig& rig, RunControl&) {
    rig.dialogs.expect("Error - try again ?", DialogResult::No);
    SessionRig* r = &rig;
    rig.clock.onEachMs([r] {
      if (r->engine->ps.writing) r->model.settings().answers = false;
    });
  };
  const ExitPath paths[] = {
      {"port cannot be opened", [] { return gsmRig(gsmImage("1.08")); }, "2", {}, kResultPortFailed, "Port COM2"},
      {"no answer to the wake-up", silent, "1", {}, kResultNoDevice, "?"},
      {"versions conflict", [] { return gsmRig(gsmImage("1.10", 25), gsmImage("1.02")); }, "1", {},
       kResultNoDevice, kVersionsConflict, false, "the firmware is made for "},
      {"device silent during the write", [] { return gsmRig(gsmImage("1.08")); }, "1", silentWhileWriting,
       kResultFailed, "?"},
      {"language change refused", languageConflictRig, "1", {}, kResultFailed, kLanguageConflict},
      {"three failed verifications", [] { return gsmRig(gsmImage("1.08")); }, "1", damaging, kResultFailed,
       "Verifying"},
      {"Stop while waking", silent, "1",
       [](SessionRig& rig, RunControl& control) {
         rig.pump.at(rig.clock.tickCount() + 300, [&control] { control.requestStop(); });
       },
       kResultNoDevice, "?", true},
      {"signal while waking", silent, "1",
       [](SessionRig& rig, RunControl& control) {
         rig.pump.at(rig.clock.tickCount() + 300, [&control] {
           EXPECT_EQ(control.signalArrived(), RunControl::SignalAnswer::StopRun);
         });
       },
       kResultNoDevice, "?", true},
      {"USB path not built", [] { return rigFor(138); }, "1", {}, std::nullopt,
       "USB devices are not supported by this build"},
      {"access-control bus with no module", [] { return rigFor(190); }, "1",
       [](SessionRig& rig, RunControl&) { rig.dialogs.expect("No one was found.", DialogResult::Ok); },
       kResultNoDevice, "Identification"},
      {"file server stopped by a signal",
       [] {
         auto rig = rigFor(166);
         rig->ports.boxes.meridan2expanders = true;
         rig->settings.set("file_server", "folder", rig->dir.file(""));
         return rig;
       },
       "1",
       [](SessionRig& rig, RunControl& control) {
         rig.pump.at(rig.clock.tickCount() + 300, [&control] {
           EXPECT_EQ(control.signalArrived(), RunControl::SignalAnswer::StopRun);
         });
       },
       kResultWritten, "Files served: 0, 0 bytes", true},
  };
  for (const ExitPath& p : paths) {
    SCOPED_TRACE(p.name);
    auto rig = p.make();
    DriverServices services(*rig);
    RunControl control(rig->ctx, rig->window, rig->status, services, rig->clock);
    if (p.during) p.during(*rig, control);

    control.startUp({p.port, "FULLAUTO"});

    EXPECT_GT(rig->window.terminateRequests, 0);
    if (p.result) {
      EXPECT_EQ(rig->ctx.resultCode(), *p.result);
    } else {
      EXPECT_NE(rig->ctx.resultCode(), kResultSame);
      EXPECT_NE(rig->ctx.resultCode(), kResultWritten);
    }
    EXPECT_TRUE(rig->hasLine(p.shows) || rig->status.withStatus(p.shows) != nullptr) << p.shows;
    ASSERT_FALSE(rig->status.lines.empty());
    // Only the file server ends well: it serves until it is stopped.
    EXPECT_EQ(rig->status.lines.back().status, p.result == kResultWritten ? "" : "?");
    EXPECT_FALSE(rig->line->isOpen());
    EXPECT_FALSE(control.running());
    EXPECT_EQ(control.stopAsked(), p.stopped);
    if (!p.cause.empty()) {
      ASSERT_FALSE(rig->status.causes.empty());
      EXPECT_NE(rig->status.causes.back().find(p.cause), std::string::npos) << rig->status.causes.back();
    }
  }
}

// An entry of the delivered firmware is damaged: an unattended run ends with 1 before
// any device is woken, since the device might need just that entry; an operator, told
// at start-up, may still program with the entries that are whole.
TEST(ProgramCommand, ADamagedEntryEndsAnUnattendedRunWithOne) {
  class DamagedServices : public DriverServices {
   public:
    using DriverServices::DriverServices;
    std::string firmwareDamage() const override { return "firmware entry 2 is damaged: checksum (...)"; }
  };
  struct Case {
    std::vector<std::string> args;
    bool headless;
    std::uint8_t result;
    std::size_t sessions;
  } cases[] = {
      {{"1", "FULLAUTO"}, false, kResultNoFirmware, 0},
      {{"1", "AUTO"}, false, kResultNoFirmware, 0},
      {{"1"}, true, kResultNoFirmware, 0},
      {{"1"}, false, kResultWritten, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 2 ? c.args[1] : c.headless ? "headless" : "attended");
    auto rig = gsmRig(gsmImage("1.08"));
    rig->ctx.options.headless = c.headless;
    // The attended run's questions are answered by the operator.
    if (c.result == kResultWritten) rig->dialogs.answerAll(DialogResult::Yes);
    DamagedServices services(*rig);
    RunControl control(rig->ctx, rig->window, rig->status, services, rig->clock);
    control.startUp(c.args);
    EXPECT_EQ(rig->ctx.resultCode(), c.result);
    EXPECT_EQ(services.sessions.size(), c.sessions);
    if (c.result == kResultNoFirmware) {
      EXPECT_GT(rig->window.terminateRequests, 0);
    }
  }
}

// Stop asked in one Program command is not the next one's cause.
TEST(ProgramCommand, AStopCountsForItsOwnRunOnly) {
  auto rig = gsmRig(gsmImage("1.08"));
  rig->model.settings().answers = false;
  DriverServices services(*rig);
  RunControl control(rig->ctx, rig->window, rig->status, services, rig->clock);
  rig->ctx.options.autoMode = true;
  rig->pump.at(rig->clock.tickCount() + 300, [&control] { control.requestStop(); });
  control.runProgramCommand();
  EXPECT_TRUE(control.stopAsked());
  rig->ctx.options.autoMode = true;
  control.runProgramCommand();
  EXPECT_FALSE(control.stopAsked());
}

}  // namespace
}  // namespace isp
