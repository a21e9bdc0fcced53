#pragma once
// The updater as the program wires it (main window offscreen, AppServices, RunControl,
// the real session driver and USB device list) on the virtual clock, with simulated
// USB devices on an in-process bus in place of hidapi's. The firmware comes from a
// temporary packed updater, as start-up reads it.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "link/device_contract.h"
#include "app/app_services.h"
#include "app/main_window.h"
#include "engine/run_control.h"
#include "fake_dialogs.h"
#include "fake_platform.h"
#include "firmware/firmware_set.h"
#include "firmware/memory_blocks.h"
#include "link/device_classes.h"
#include "rules_rig.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/sim_hid.h"
#include "sim/sim_hid_bus.h"
#include "support_firmware.h"

namespace isp::test {

// The connection dialog's window as a user who picks the entry `choose` (the
// "&USB" entry of a module reachable both ways) and presses OK.
class PickingPortWindow : public PortDialogWindow {
 public:
  ModalResult showModal(ConnectionDialog& dialog) override {
    ++shown;
    const auto& entries = dialog.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name != choose) continue;
      dialog.clickEntry(static_cast<int>(i));
      return ModalResult::Ok;
    }
    ADD_FAILURE() << "no entry " << choose << " in the port list";
    return ModalResult::Cancel;
  }
  std::string choose = "&USB";
  int shown = 0;
};

// No session of these tests may show a choice window.
class NoSelection : public SelectionDialogs {
 public:
  ModalResult showChoose(ChooseDialogModel& m) override { return unexpected(m.caption); }
  ModalResult showAddress(AddressDialogModel& m) override { return unexpected(m.caption); }
  ModalResult showExpanders(ExpanderDialogModel& m) override { return unexpected(m.caption); }

 private:
  static ModalResult unexpected(const std::string& caption) {
    ADD_FAILURE() << "unexpected choice window: " << caption;
    return ModalResult::Cancel;
  }
};

class UsbAppRig {
 public:
  // The updater carries one image for `type`; the device plugged in runs the sim
  // family of `type` and lists itself with `productId` (its type when 0); its flash
  // keeps `pace` on the virtual clock. `contract`: the one both the updater and the
  // device are given.
  UsbAppRig(std::uint16_t type, std::string serial, std::uint16_t productId = 0,
            sim::DevicePace pace = sim::DevicePace::Quick, const DeviceContract& contract = DeviceContract{})
      : image(imageFor(type, contract)) {
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    if (!qApp) new QApplication(argc, argv);
    // A member of a set delivered complete, delivered alone: start-up says so and
    // goes on with it.
    if (deliveredAsCompleteSet(type)) dialogs.expect("Incomplete set of firmwares.", DialogResult::Ok);
    containerPath = writePacked(dir, "isp", {{EntryKind::SizeKeyed, image}}, {}, contract);
    sim::DeviceSettings s;
    s.type = type;
    s.pace = pace;
    s.contract = contract;
    model = std::make_unique<sim::BootLoaderModel>(*sim::familyOfType(type), s);
    hid = std::make_unique<sim::SimHid>(*model, clock, UsesHidChain(type, 0));
    if (std::getenv("ISP_SIM_TRACE"))
      model->setTrace([this](const std::string& l) { std::printf("%8u %s\n", clock.tickCount(), l.c_str()); });
    slot = bus.plug(*hid, {std::move(serial), {}}, productId);
    clock.onEachMs([this] { bus.run(); });

    window = std::make_unique<MainWindow>(ctx, pump, MainWindow::Hooks{});
    services = std::make_unique<AppServices>(ctx, *window, *window->statusPanel, dialogs, settings, clock, pump,
                                             containerPath, std::vector<std::string>{}, contract);
    // The window's pump looks at the bus on every round.
    pump.setTimer(1, [this] { bus.poll(); });
    services->attachConnectionDialog(ports, {[] { return true; }, {}});
    services->attachUsbBus(bus, window->usbListLayout());
    window->attachUsbList(*services->usbDeviceList());
    services->attachSession(selection, {}, {});
    control = std::make_unique<RunControl>(ctx, *window, *window->statusPanel, *services, clock);
    window->statusPanel->reset();
    window->statusPanel->screen().onLineDone = [this](const std::string& text, const std::string& status) {
      lines.push_back(text + " | " + status);
    };
    control->startUp({});
  }
  ~UsbAppRig() {
    control.reset();
    services.reset();  // the device list before the window that paints it
    window.reset();
  }

  // One Program command as the command line's AUTO word starts it (no questions),
  // or as the user starts it.
  std::uint8_t program(bool automatic = true) {
    ctx.options.autoMode = automatic;
    lines.clear();
    control->runProgramCommand();
    window->statusPanel->screen().flushLog();
    return ctx.resultCode();
  }

  // The user reads the result for a while before the next command: the window keeps
  // running and the device goes on with whatever the last run asked of it.
  void pause(std::uint32_t ms) {
    for (std::uint32_t spent = 0; spent < ms; spent += 10) {
      clock.advance(10);
      pump.processMessages();
    }
  }

  // The USB types' groups that start-up wants complete (the access-control modules
  // are a stored group of their own, but one that may come alone).
  static bool deliveredAsCompleteSet(std::uint16_t type) {
    const SetGroup* g = isStoredMember(type) ? groupOf(type) : nullptr;
    return g != nullptr && (g->name == std::string_view("mid-size Plus") || g->name == std::string_view("communicator system"));
  }

  static Bytes imageFor(std::uint16_t type, const DeviceContract& contract) {
    ImageRecipe recipe = imageRecipe(type, *sim::familyOfType(type), "1.08", type);
    recipe.contract = contract;
    // Type numbers beyond a byte need the long identification record.
    if (type > 255) recipe.recordFormat = 6;
    return imageOf(recipe);
  }

  // Whether the device memory holds the image in every block a write covers.
  bool memoryHoldsImage() const {
    const MemoryRow& row = memoryRowOf(model->chip().sizeKind);
    const std::size_t from = row.firstBlock * std::size_t{128}, to = row.writeBlocks * std::size_t{128};
    const Bytes& m = model->memory();
    if (m.size() < to || image.size() < to) return false;
    return std::equal(image.begin() + static_cast<std::ptrdiff_t>(from),
                      image.begin() + static_cast<std::ptrdiff_t>(to), m.begin() + static_cast<std::ptrdiff_t>(from));
  }
  bool shown(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string log() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  UsbDeviceList& list() { return *services->usbDeviceList(); }

  TempDir dir;
  std::string containerPath;
  Bytes image;
  IspContext ctx;
  VirtualClock clock;
  FakePump pump{clock};
  FakeDialogs dialogs;
  Settings settings;
  PickingPortWindow ports;
  NoSelection selection;
  std::unique_ptr<sim::BootLoaderModel> model;
  std::unique_ptr<sim::SimHid> hid;
  sim::SimHidBus bus;
  int slot = -1;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<AppServices> services;
  std::unique_ptr<RunControl> control;
  std::vector<std::string> lines;  // finished status lines, "text | status"
};

}  // namespace isp::test
