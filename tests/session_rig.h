#pragma once
// A whole programming session on the virtual clock: the real session driver with a
// real container reader over a temporary packed updater, a real link over an
// in-process simulated device, and scripted connection and selection dialogs. Any
// question or dialog a test did not script fails it.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/session_driver.h"
#include "fake_serial.h"
#include "firmware/memory_blocks.h"
#include "line_engine_rig.h"
#include "platform/selection_dialogs.h"
#include "rules_rig.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_serial.h"
#include "support_firmware.h"

namespace isp::test {

// The choice windows: each showing takes the next scripted answer (the data of the row
// to pick, or nullopt for Cancel). A window nobody scripted fails the test.
class ScriptedSelection : public SelectionDialogs {
 public:
  ~ScriptedSelection() override {
    for (std::size_t i = 0; i < answers.size(); ++i) ADD_FAILURE() << "scripted choice window never shown";
  }
  ModalResult showChoose(ChooseDialogModel& m) override { return answer(m.caption, m.list); }
  ModalResult showAddress(AddressDialogModel& m) override { return answer(m.caption, m.list); }
  ModalResult showExpanders(ExpanderDialogModel& m) override {
    ADD_FAILURE() << "unexpected expander list: " << m.caption;
    return ModalResult::Cancel;
  }

  std::deque<std::optional<std::int32_t>> answers;
  std::vector<std::string> captions;
  std::vector<int> preselected;

 private:
  ModalResult answer(const std::string& caption, ChoiceList& list) {
    captions.push_back(caption);
    preselected.push_back(list.selected());
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected choice window: " << caption;
      return ModalResult::Cancel;
    }
    const auto a = answers.front();
    answers.pop_front();
    if (!a) return ModalResult::Cancel;
    list.select(list.indexOfData(*a));
    return ModalResult::Ok;
  }
};

class SessionRig : public PackedSessionRig {
 public:
  // `images` packed into a temporary updater in this order; the device runs `family`
  // (by default the family of its type) with `device` settings. An image that names
  // no device type gets `chosenType` from the user.
  SessionRig(sim::DeviceSettings device, const std::vector<PackedEntry>& images,
             const sim::DeviceFamily* family = nullptr, DeviceType chosenType = 0)
      : model(own(std::make_unique<sim::BootLoaderModel>(family ? *family : *sim::familyOfType(device.type), device))) {
    if (chosenType != 0) host.defaultChoice = chosenType;
    // The device's port is a file that exists, so the port list finds COM1.
    portPath = dir.file("isp-session");
    std::ofstream(portPath).put('\n');
    portPresent_ = true;
    settings.parse("[ports]\nCOM1 = " + portPath + "\nCOM2 = /dev/isp-nowhere\n");
    auto simulated = std::make_unique<sim::SimSerial>(model, clock, portPath);
    line = simulated.get();
    auto serial = std::make_unique<FakeSerial>(std::move(simulated));
    sessionLine = serial.get();
    connectPacked(std::move(serial), images, selection);
    readDelivered();
    ctx.SessionNonce = "NONCE-123456";
  }

  // One session on image 1, as the first round of the Program command runs it.
  void run() {
    ctx.firmware.RunImageIndex = 1;
    runProgrammingSession(*engine);
  }

  // From now on COM1 is in the port list only while the device's port is there: the
  // device's disappear() unplugs it as an adapter pulled out of its socket.
  void portFollowsDevice() {
    clock.onEachMs([this] {
      const std::uint32_t now = clock.tickCount();
      model.advance(now);
      const bool present = model.present(now);
      if (present == portPresent_) return;
      portPresent_ = present;
      if (present) {
        std::ofstream(portPath).put('\n');
      } else {
        std::remove(portPath.c_str());
      }
    });
  }

  // The user presses Stop at virtual time `at`.
  void stopAt(std::uint32_t at) {
    pump.at(at, [this] {
      ctx.flags.Deadline = 0;
      ctx.flags.AbortRequested = true;
      ctx.flags.Cancelled = true;
    });
  }

  // How often the device has left its loader once the session's last commands had
  // their time (a restart takes effect a moment after the command).
  int restartsAfterSettling() {
    clock.advance(1000);
    line->run();
    return model.restarts();
  }

  bool hasLine(const std::string& text) const { return status.find(text) != nullptr; }
  std::uint8_t result() const { return ctx.resultCode(); }

  // Whether the device memory holds `image` in every block a write covers.
  bool memoryHolds(const Bytes& image) const {
    const MemoryRow& row = memoryRowOf(model.chip().sizeKind);
    const std::size_t from = row.firstBlock * std::size_t{128}, to = row.writeBlocks * std::size_t{128};
    const Bytes& m = model.memory();
    if (m.size() < to || image.size() < to) return false;
    return std::equal(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to),
                      m.begin() + static_cast<std::ptrdiff_t>(from));
  }

  sim::BootLoaderModel& model;
  sim::SimSerial* line = nullptr;
  // The simulated device's line, with room for bytes a test makes the device say
  // besides (what a family of the simulator does not say by itself).
  FakeSerial* sessionLine = nullptr;
  ScriptedSelection selection;
  std::string portPath;  // the file standing for the device's port (COM1)

 private:
  bool portPresent_ = false;
};

// A panel board of type 44: its loader is started by the user with a service function
// and then asks "?" at 9,600 baud; it reports its type with its version.
inline const sim::DeviceFamily& panelBoardFamily() {
  static const std::uint16_t types[] = {44};
  static const sim::DeviceFamily family = [] {
    sim::DeviceFamily f = *sim::familyOfType(1);  // the legacy 32 KiB chip
    f.name = "panel boards";
    f.types = types;
    f.versionForm = sim::ReplyForm::Y;
    f.listenBaud = f.loaderBaud = f.restartBaud = 9600;
    f.pairSpeeds = sim::familyOfType(12)->pairSpeeds;  // the GSM modules' speed pairs
    return f;
  }();
  return family;
}

// A panel board whose firmware has a version record, and an old image for it known only
// by its fingerprint, whose version names another language edition: changing it needs
// the permission server. The image names no type: the user picks 44 when it is loaded.
struct LanguageConflictCase {
  Bytes inDevice, image;
  std::unique_ptr<SessionRig> rig;
};

inline LanguageConflictCase languageConflictCase() {
  LanguageConflictCase c;
  ImageRecipe device;
  device.type = 44;
  device.version = "2.00";
  device.name = "panel board";
  c.inDevice = imageOf(device);
  ImageRecipe file;
  file.type = 44;
  file.recordFormat = 0;
  file.legacyCode = 0x0123;  // 1.23, 12 MHz
  file.seed = 3;
  c.image = imageOf(file);
  sim::DeviceSettings s;
  s.type = 44;
  s.startsInLoader = false;
  c.rig = std::make_unique<SessionRig>(s, std::vector<PackedEntry>{{EntryKind::SizeKeyed, c.image}},
                                       &panelBoardFamily(), 44);
  c.rig->model.loadMemory(c.inDevice);
  c.rig->marker.present = true;
  return c;
}

}  // namespace isp::test
