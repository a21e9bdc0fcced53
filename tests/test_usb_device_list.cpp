// The USB device list: the devices' texts, which products are listed for which
// firmware, the list's size when offered for choosing, choosing, and the session's
// device across rebuilds, removal and return — over the simulated USB bus.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/usb_device_list.h"
#include "usb_rig.h"

namespace isp {
namespace {

using test::UsbRig;

// The text is compared whole, so a string the device leaves empty must drop both its letter from
// the label and its value from the list.
struct NameCase {
  HidDeviceInfo device;
  const char* text;
};

// Vendor and product id are printed as four lower-case hex digits, padded with zeros: 41 is 0x29
// and shows as 0029, and 0x105 shows as 0105.
TEST(UsbDeviceName, TagsTheStringsTheDeviceReports) {
  auto dev = [](std::uint16_t pid, std::string product, std::string serial, std::string maker) {
    HidDeviceInfo d;
    d.path = "p";
    d.vendorId = 0x1D50;
    d.productId = pid;
    d.product = std::move(product);
    d.serialNumber = std::move(serial);
    d.manufacturer = std::move(maker);
    return d;
  };
  const NameCase cases[] = {
      {dev(41, "Module", "A1", "Maker"), "V/I/N/S/M = 1d50 0029 Module A1 Maker"},
      {dev(41, "", "", ""), "V/I = 1d50 0029"},
      {dev(0x105, "", "B2", ""), "V/I/S = 1d50 0105 B2"},
      {dev(0xABCD, "Pad", "", "Maker"), "V/I/N/M = 1d50 abcd Pad Maker"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(usbDeviceName(c.device), c.text);
  // A short string: at most 255 characters.
  EXPECT_EQ(usbDeviceName(dev(1, std::string(300, 'x'), "", "")).size(), 255u);
}

// productId is what the USB device reports, type is the firmware type currently chosen, and inSet
// lists the types whose images are marked present in the firmware set.
struct FilterCase {
  std::uint16_t productId;
  std::uint16_t type;
  std::vector<std::uint16_t> inSet;
  bool listed;
};

TEST(UsbProductFilter, ListsWhatTheFirmwareFits) {
  const FilterCase cases[] = {
      // The network checkers list both modules, not themselves.
      {41, 39, {39}, true},
      {105, 39, {39}, true},
      {39, 39, {39}, false},
      {105, 100, {}, true},
      // Otherwise the product of the current type only...
      {165, 165, {165}, true},
      {41, 165, {165}, false},
      {262, 165, {165}, false},
      // ... and a checker module whose image the set holds.
      {41, 165, {165, 41}, true},
      {105, 262, {105}, true},
      // Mid-size Plus images in the set: exactly their modules.
      {131, 131, {131, 154}, true},
      {154, 131, {131, 154}, true},
      {191, 131, {131, 154}, false},
      {41, 131, {131, 41}, false},
      {144, 144, {144, 191}, false},
      {191, 144, {144, 191}, true},
  };
  for (const FilterCase& c : cases) {
    // The flags are built anew for each case, so a type marked present in one row cannot let a
    // product through in the next.
    PresenceFlags presence;
    for (std::uint16_t t : c.inSet) presence.set(t);
    EXPECT_EQ(productAccepted(c.productId, c.type, presence), c.listed)
        << "product " << c.productId << " for type " << c.type;
  }
}

// Each line beyond two adds 14 px to the height and takes the same 14 px from the top, so the
// lower edge stays at 257 + 32 = 289. Fifteen lines grow by 13 * 14 = 182 px, giving top 75 and
// height 214. Sixteen would need 196 px and are held at 189, giving 68 and 221, as are forty.
TEST(UsbListGeometry, GrowsUpwardsByARowPerDeviceBeyondTwo) {
  struct Case {
    int lines, top, height;
  };
  // Placed at 257 with the status panel's top at 48: at most 189 px of growth.
  const Case cases[] = {{2, 257, 32}, {3, 243, 46}, {6, 201, 88}, {15, 75, 214}, {16, 68, 221}, {40, 68, 221}};
  for (const Case& c : cases) {
    const UsbListGeometry g = choosingGeometry(c.lines, UsbListLayout{});
    EXPECT_EQ(g.top, c.top) << c.lines << " lines";
    EXPECT_EQ(g.height, c.height) << c.lines << " lines";
  }
}

// With a single device the window's link text shows its product and serial number; with two it is
// a lone blank, because neither is chosen yet.
TEST(UsbDeviceList, TwoDevicesAreListedAndTheStatusBarIsBlank) {
  UsbRig r(41);
  r.plug(41, "A1", "Maker");
  r.list->rebuild();
  ASSERT_EQ(r.list->count(), 1);
  EXPECT_EQ(r.engine.window.linkText, " " + r.list->lines()[0].device.product + "  A1");

  // There is no rebuild call after this plug: the second line has to come from the bus event that
  // is handled while the clock runs.
  r.plug(41, "A2");
  r.runFor(5);  // the window hears of the new device
  ASSERT_EQ(r.list->count(), 2);
  EXPECT_EQ(r.engine.window.linkText, " ");
  EXPECT_EQ(r.list->lines()[0].text, usbDeviceName(r.bus.listed(0)));
  EXPECT_NE(r.list->lines()[0].text, r.list->lines()[1].text);
}

// For type 39 the list keeps 41 and 105, in the order they were plugged in. Product 39 is left out
// although it equals the current type.
TEST(UsbDeviceList, OnlyTheMakersProductsForTheFirmwareAreListed) {
  UsbRig r(39);
  r.plug(41, "A");
  r.plug(105, "B");
  r.plug(165, "C");
  r.plug(39, "D");
  r.list->rebuild();
  ASSERT_EQ(r.list->count(), 2);
  EXPECT_EQ(r.list->lines()[0].device.productId, 41);
  EXPECT_EQ(r.list->lines()[1].device.productId, 105);
}

TEST(UsbDeviceList, SixDevicesGrowTheList56PixelsWhenOfferedForChoosing) {
  UsbRig r(165);
  for (int i = 0; i < 6; ++i) r.plug(165, "S" + std::to_string(i));
  r.list->rebuild();
  // A line is selected first so that the -1 below shows that offering the list for choosing clears
  // an earlier selection.
  r.list->select(2);
  r.list->showForChoosing();
  EXPECT_TRUE(r.list->visible());
  EXPECT_TRUE(r.list->enabled());
  EXPECT_TRUE(r.list->focused());
  EXPECT_EQ(r.list->selected(), -1);
  // Six lines are four more than two, so the growth is 4 * 14 = 56 px: the top moves from 257 to
  // 201 and the height from 32 to 88.
  EXPECT_EQ(r.list->geometry().top, 257 - 56);
  EXPECT_EQ(r.list->geometry().height, 88);
  r.list->hide();
  EXPECT_FALSE(r.list->visible());
  EXPECT_FALSE(r.list->enabled());
}

// Key 13 is Enter. It has to do nothing both when there is no line and when there are lines but
// none is selected, and another key must not attach even with a selection.
TEST(UsbDeviceList, EnterOnAnEmptyListOrWithoutASelectionDoesNothing) {
  UsbRig r(41);
  r.list->rebuild();
  r.list->keyPress(13);
  r.list->chooseLine(0);
  EXPECT_EQ(r.list->attached(), nullptr);
  EXPECT_TRUE(r.list->chosenDeviceName().empty());

  r.plug(41, "A1");
  r.plug(41, "A2");
  r.list->rebuild();
  r.list->keyPress(13);
  EXPECT_EQ(r.list->attached(), nullptr);
  EXPECT_EQ(r.engine.link->hidDevice(), nullptr);
  r.list->select(1);
  r.list->keyPress('a');
  EXPECT_EQ(r.list->attached(), nullptr);
}

TEST(UsbDeviceList, EnterOnASelectedLineAttachesItsDevice) {
  UsbRig r(41);
  r.plug(41, "A1");
  r.plug(41, "A2");
  r.list->rebuild();
  r.list->select(1);
  r.list->keyPress(13);
  ASSERT_NE(r.list->attached(), nullptr);
  // List and link must hold the same device object, since a rebuild, a removal or another choice
  // has to act on the device the session is talking to.
  EXPECT_EQ(r.engine.link->hidDevice(), r.list->attached());
  EXPECT_EQ(r.list->attached()->info().serialNumber, "A2");
  EXPECT_EQ(r.list->chosenDeviceName(), r.list->lines()[1].text);
  EXPECT_TRUE(r.list->chooseError().isOk());

  // Double-click on the other line: the first device is let go.
  r.list->chooseLine(0);
  EXPECT_EQ(r.list->attached()->info().serialNumber, "A1");
  EXPECT_EQ(r.engine.link->hidDevice(), r.list->attached());
}

TEST(UsbDeviceList, TheAttachedDeviceOutlivesRebuilds) {
  UsbRig r(41);
  r.plugSessionDevice("A1");
  r.list->rebuild();
  ASSERT_TRUE(r.list->attachLine(0));
  // The bare pointer is kept to compare identity: a rebuild that opened the device again under the
  // same name would fail here.
  HidDevice* device = r.list->attached();
  r.plug(41, "A2");  // the list is rebuilt while the session runs
  r.runFor(5);
  r.list->rebuild();
  ASSERT_EQ(r.list->count(), 2);
  EXPECT_EQ(r.list->attached(), device);
  EXPECT_EQ(r.engine.link->hidDevice(), device);
  // The session still talks to its device through the same object.
  const std::size_t before = r.sessionHid->requests().size();
  r.engine.link->WriteBlock(std::string_view("Y"), 0);
  r.runFor(5);
  EXPECT_EQ(r.sessionHid->requests().size(), before + 1);
  EXPECT_FALSE(r.engine.aborted());
}

// Only the loss of the attached device may stop the run. The other one is pulled first to show
// that a removal by itself sets no abort.
TEST(UsbDeviceList, PullingOutTheAttachedDeviceStopsTheRun) {
  UsbRig r(41);
  const int slot = r.plug(41, "A1");
  const int other = r.plug(41, "A2");
  r.list->rebuild();
  ASSERT_TRUE(r.list->attachLine(0));
  r.bus.unplug(other);  // not the session's device
  r.runFor(5);
  EXPECT_FALSE(r.engine.aborted());
  EXPECT_NE(r.list->attached(), nullptr);

  r.bus.unplug(slot);
  r.runFor(5);
  EXPECT_TRUE(r.engine.ctx.flags.AbortRequested);
  EXPECT_TRUE(r.engine.ctx.flags.Cancelled);
  EXPECT_EQ(r.list->attached(), nullptr);
  EXPECT_EQ(r.engine.link->hidDevice(), nullptr);
  EXPECT_EQ(r.list->count(), 0);
}

TEST(UsbDeviceList, ADeviceTheSessionDroppedMayLeaveFreely) {
  UsbRig r(41);
  const int slot = r.plug(41, "A1");
  r.list->rebuild();
  ASSERT_TRUE(r.list->attachLine(0));
  // Only the link lets go of the device here, not the list. The removal that follows must
  // therefore be judged by whether the session still uses the device.
  r.engine.link->attachHid(nullptr);  // the session lets it restart
  r.bus.unplug(slot);
  r.runFor(5);
  EXPECT_FALSE(r.engine.aborted());
}

// returnsAs is the serial number the device carries after it is plugged in again; attached is the
// expected outcome after that.
struct ReturnCase {
  const char* name;
  const char* returnsAs;
  bool awaited;
  bool attached;
};

TEST(UsbDeviceList, TheAwaitedDeviceIsAttachedWhenItComesBackUnderItsName) {
  const ReturnCase cases[] = {
      {"same serial", "A1", true, true},
      {"other serial", "B7", true, false},
      {"not awaited", "A1", false, false},
  };
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig r(105);
    const int slot = r.plug(105, "A1");
    r.list->rebuild();
    ASSERT_TRUE(r.list->attachLine(0));
    const std::string chosen = r.list->chosenDeviceName();
    r.list->setAwaitingReturn(c.awaited);
    // The device's name includes its serial number, so coming back as B7 instead of A1 gives
    // another name and no match.
    r.bus.returnAs(slot, {c.returnsAs, {}});
    r.bus.unplug(slot);
    r.runFor(5);
    // Leaving is what an awaited device is expected to do.
    EXPECT_EQ(r.engine.aborted(), !c.awaited);
    // The case that is not awaited has just set the abort flags; they are cleared so that the
    // return is tested on its own.
    r.engine.ctx.flags = {};
    r.bus.replug(slot);
    r.runFor(5);
    EXPECT_EQ(r.list->attached() != nullptr, c.attached);
    EXPECT_EQ(r.engine.link->hidDevice() != nullptr, c.attached);
    // The wait ends only with a match: after the return it is still on for the other serial
    // number, and off for the same one.
    EXPECT_EQ(r.list->awaitingReturn(), c.awaited && !c.attached);
    EXPECT_EQ(r.list->chosenDeviceName(), chosen);
    EXPECT_EQ(r.list->count(), 1);  // listed either way
  }
}

// Once the link uses serial for this type, neither the new device nor the removal changes the
// list, even with an explicit rebuild, and losing the attached device does not abort.
TEST(UsbDeviceList, EventsAreIgnoredWhileTheTypeIsReachedOverSerial) {
  UsbRig r(165);
  const int slot = r.plug(165, "A1");
  r.list->rebuild();
  ASSERT_TRUE(r.list->attachLine(0));
  r.engine.link->useSerialForHid(true);
  r.plug(165, "A2");
  r.list->rebuild();
  EXPECT_EQ(r.list->count(), 1);
  r.bus.unplug(slot);
  r.runFor(5);
  EXPECT_FALSE(r.engine.aborted());
  EXPECT_EQ(r.list->count(), 1);
}

}  // namespace
}  // namespace isp
