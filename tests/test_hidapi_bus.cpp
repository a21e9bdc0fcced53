// The hidapi backend on a machine without the maker's devices: report descriptors,
// the messages, the vendor ID setting and its udev rule, arrival and removal by
// re-enumeration, and the real library enumerating and failing to open cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fake_platform.h"
#include "link/device_contract.h"
#include "link/contract_defaults.h"
#include "platform/hid_arrival_watch.h"
#include "platform/hid_input_watch.h"
#include "platform/hid_report_descriptor.h"
#include "platform/hidapi_bus.h"
#include "platform/usb_vendor.h"

namespace isp {
namespace {

using Descriptor = std::vector<std::uint8_t>;

// The length is that of the longest output report in bytes, plus one. In the second case ID 2 has
// 0x0084 = 132 fields of 8 bits, so 133 wins over the 33 of ID 1. The extra byte is counted
// without report IDs too: 64 fields give 65. Without output items the length is 0, not 1.
TEST(HidReportDescriptor, OutputReportLengthIncludesTheReportIdByte) {
  struct Case {
    const char* what;
    Descriptor d;
    std::size_t length;
    bool numbered;
  };
  // In the fourth case ID 1 collects 8*4 + 1*5 + 3*1 = 40 bits, so 5 bytes and a length of 6. ID 3
  // has 10 bytes and gives the expected 11; the larger input and feature reports of ID 2 must not
  // win. In the pop case the 16 fields of 8 bits set before the push apply again, hence 16 + 1 =
  // 17.
  const Case cases[] = {
      {"64-byte reports with ID 1",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,
        0x95, 0x3F, 0x09, 0x01, 0x91, 0x02, 0xC0},
       64, true},
      {"IDs 1 (32 bytes) and 2 (132 bytes, two-byte count)",
       {0xA1, 0x01, 0x75, 0x08, 0x85, 0x01, 0x95, 0x20, 0x91, 0x02, 0x85, 0x02, 0x96, 0x84, 0x00, 0x91, 0x02, 0xC0},
       133, true},
      {"no report IDs", {0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0}, 65, false},
      {"bits add up per report; input and feature items do not count",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0x91, 0x02, 0x75, 0x01, 0x95, 0x05, 0x91, 0x02, 0x75, 0x03, 0x95, 0x01,
        0x91, 0x03, 0x85, 0x02, 0x75, 0x08, 0x96, 0xC8, 0x00, 0x81, 0x02, 0x96, 0x2C, 0x01, 0xB1, 0x02, 0x85, 0x03,
        0x95, 0x0A, 0x91, 0x02},
       11, true},
      {"pop restores size and count",
       {0x75, 0x08, 0x95, 0x10, 0xA4, 0x75, 0x10, 0x95, 0x40, 0xB4, 0x91, 0x02}, 17, false},
      {"long item skipped", {0xFE, 0x02, 0x10, 0x91, 0x02, 0x75, 0x08, 0x95, 0x08, 0x91, 0x02}, 9, false},
      {"four-byte count", {0x75, 0x08, 0x97, 0x0F, 0x00, 0x00, 0x00, 0x91, 0x02}, 16, false},
      {"no output reports", {0x85, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02}, 0, true},
  };
  for (const Case& c : cases) {
    const auto layout = parseHidReportDescriptor(c.d);
    // Must stop the test here, since the next lines dereference the optional.
    ASSERT_TRUE(layout.has_value()) << c.what;
    EXPECT_EQ(layout->outputLength, c.length) << c.what;
    EXPECT_EQ(layout->numbered, c.numbered) << c.what;
  }
}

// A descriptor that breaks the format gives no layout at all, not a partial one. The first case
// ends with 0x96, which announces two data bytes, but only one follows. In the last, size and
// count are both 0x7FFFFFFF, so their product is far beyond 32 bits and must not wrap into a
// plausible length.
TEST(HidReportDescriptor, MalformedDescriptorsGiveNothing) {
  struct Case {
    const char* what;
    Descriptor d;
  };
  const Case cases[] = {
      {"item cut short", {0x75, 0x08, 0x96, 0x40}},
      {"pop without push", {0x75, 0x08, 0xB4, 0x91, 0x02}},
      {"report ID 0", {0x85, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02}},
      {"long item past the end", {0xFE, 0x05, 0x10, 0x00}},
      {"absurd report size", {0x77, 0xFF, 0xFF, 0xFF, 0x7F, 0x97, 0xFF, 0xFF, 0xFF, 0x7F, 0x91, 0x02}},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseHidReportDescriptor(c.d).has_value()) << c.what;
}

// The node name must be "hidraw" followed by digits up to its end. Anything else gives an empty
// path, so a missing number or a trailing letter never leads to a wrong sysfs file.
TEST(HidReportDescriptor, SysfsFileOnlyForHidrawNodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/hidraw3", "/sys/class/hidraw/hidraw3/device/report_descriptor"},
      {"/dev/hidraw12", "/sys/class/hidraw/hidraw12/device/report_descriptor"},
      {"/dev/hidraw", ""},
      {"/dev/hidraw1x", ""},
      {"/dev/ttyUSB0", ""},
      {"1-1:1.0", ""},
  };
  for (const auto& [path, file] : cases) EXPECT_EQ(hidrawReportDescriptorPath(path), file) << path;
}

// The message has to be enough for the user to repair the access rights: the node, the commands to
// install and reload the rule, the group, and the setting for another vendor ID.
TEST(HidMessages, PermissionDeniedNamesTheUdevRuleAndTheVendor) {
  const Status s = hidOpenError(EACCES, "/dev/hidraw4", 0x1D50);
  EXPECT_EQ(s.kind(), ErrorKind::PermissionDenied);
  for (const char* part : {"/dev/hidraw4: Permission denied", "sudo cp udev/70-isp-hid.rules /etc/udev/rules.d/",
                           "sudo udevadm control --reload && sudo udevadm trigger", "\"plugdev\"", "1d50",
                           "[usb] vendor_id"})
    EXPECT_NE(s.message().find(part), std::string::npos) << part << " in: " << s.message();
  // EPERM gets the same help as EACCES. The vendor ID is printed in lower-case hex, the form the
  // udev rule uses as well.
  EXPECT_NE(hidOpenError(EPERM, "/dev/hidraw4", 0xABCD).message().find("abcd"), std::string::npos);
}

// The same errno can mean different things by operation: ENODEV is NotFound when opening, but
// Closed when writing, because by then the device had been open.
TEST(HidMessages, OpenAndWriteErrorsByErrno) {
  struct Case {
    int err;
    ErrorKind open;
    ErrorKind write;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound, ErrorKind::Io},
      {ENODEV, ErrorKind::NotFound, ErrorKind::Closed},
      {EBUSY, ErrorKind::Busy, ErrorKind::Io},
      {EIO, ErrorKind::Io, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    const Status opened = hidOpenError(c.err, "/dev/hidraw0", contract::kUsbVendorId);
    EXPECT_EQ(opened.kind(), c.open) << c.err;
    // The udev advice belongs to permission errors alone; here it would send the user the wrong
    // way.
    EXPECT_EQ(opened.message().find("udev"), std::string::npos) << c.err;
    EXPECT_EQ(hidWriteError(c.err).kind(), c.write) << c.err;
  }
  EXPECT_EQ(hidWriteError(ENODEV).message(), "The device is not connected.");
}

// Hex with 0x and decimal are both accepted, so "0x1234" and "4660" give the same ID. Zero, a
// negative number, text and values beyond 16 bits such as 0x10000 fall back to the default passed
// in.
TEST(UsbVendor, SettingOrDefault) {
  const std::pair<const char*, long> cases[] = {
      {"", contract::kUsbVendorId}, {"0x1234", 0x1234}, {"4660", 4660},         {"0", contract::kUsbVendorId},
      {"0x10000", contract::kUsbVendorId}, {"-5", contract::kUsbVendorId}, {"abc", contract::kUsbVendorId},
  };
  for (const auto& [value, id] : cases) {
    Settings s;
    // The empty case leaves the setting out altogether, so it covers a missing entry and not an
    // empty one.
    if (*value) s.set("usb", "vendor_id", value);
    EXPECT_EQ(usbVendorId(s, contract::kUsbVendorId), id) << value;
  }
}

// Ties the rule file to the constant: a change of kUsbVendorId without the same change in the rule
// fails here.
TEST(UsbVendor, UdevRuleGivesAccessToTheDefaultVendor) {
  std::ifstream in(std::string(ISP_SOURCE_DIR) + "/udev/70-isp-hid.rules");
  ASSERT_TRUE(in) << "udev/70-isp-hid.rules missing";
  std::vector<std::string> rules;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') rules.push_back(line);
  // Exactly one active rule is expected, and the check also guards the access to rules[0] below.
  ASSERT_EQ(rules.size(), 1u);
  char vendor[32];
  std::snprintf(vendor, sizeof vendor, "ATTRS{idVendor}==\"%04x\"", contract::kUsbVendorId);
  // The cast is needed because vendor would decay to char* while the literals decay to const
  // char*, and the braced list needs a single element type.
  for (const char* part : {"SUBSYSTEM==\"hidraw\"", static_cast<const char*>(vendor), "TAG+=\"uaccess\"",
                           "GROUP=\"plugdev\"", "MODE=\"0660\""})
    EXPECT_NE(rules[0].find(part), std::string::npos) << part;
}

// ---- arrival and removal -------------------------------------------------------------

HidDeviceInfo device(const char* path, const char* serial) {
  // Only path and serial number vary between the devices made here, so a difference the watch
  // reports comes from one of these two or from the list itself.
  HidDeviceInfo d;
  d.path = path;
  d.vendorId = contract::kUsbVendorId;
  d.productId = 41;
  d.serialNumber = serial;
  return d;
}

// The watch already calls its listing function while it is constructed, so present and looks must
// be declared before it to be initialised by then. The function holds this, so a rig must stay
// where it was made.
struct WatchRig {
  test::VirtualClock clock;
  std::vector<HidDeviceInfo> present;
  int looks = 0;
  HidArrivalWatch watch{clock, [this] {
                          ++looks;
                          return present;
                        }};
};

// The device is there from the start of the period, but at kPeriodMs - 1 the watch must not have
// listed again. One millisecond later the second look finds it, and the third look sees the same
// list and reports nothing.
TEST(HidArrivalWatch, LooksAtMostEveryPeriodAndReportsOnlyDifferences) {
  WatchRig r;
  EXPECT_EQ(r.looks, 1);
  r.present = {device("/dev/hidraw1", "A")};
  r.clock.advance(HidArrivalWatch::kPeriodMs - 1);
  EXPECT_FALSE(r.watch.changed());  // not looked yet
  EXPECT_EQ(r.looks, 1);
  r.clock.advance(1);
  EXPECT_TRUE(r.watch.changed());
  EXPECT_EQ(r.looks, 2);
  r.clock.advance(HidArrivalWatch::kPeriodMs);
  EXPECT_FALSE(r.watch.changed());
  EXPECT_EQ(r.looks, 3);
}

// Each step is compared with the list of the step before, so their order matters. The third step
// keeps both paths and changes only one serial number, from A to C, which must count as one device
// replaced by another.
TEST(HidArrivalWatch, ArrivalRemovalAndStringsCountButOrderDoesNot) {
  struct Step {
    const char* what;
    std::vector<HidDeviceInfo> present;
    bool changed;
  };
  const Step steps[] = {
      {"two arrive", {device("/dev/hidraw1", "A"), device("/dev/hidraw2", "B")}, true},
      {"listed the other way round", {device("/dev/hidraw2", "B"), device("/dev/hidraw1", "A")}, false},
      {"back at the same node with another serial", {device("/dev/hidraw2", "B"), device("/dev/hidraw1", "C")}, true},
      {"one leaves", {device("/dev/hidraw2", "B")}, true},
      {"none left", {}, true},
      {"still none", {}, false},
  };
  WatchRig r;
  for (const Step& s : steps) {
    r.present = s.present;
    r.clock.advance(HidArrivalWatch::kPeriodMs);
    EXPECT_EQ(r.watch.changed(), s.changed) << s.what;
  }
}

// ---- the real library ----------------------------------------------------------------

// A FIFO stands in for the hidraw node: readable while copies of reports wait,
// quiet once drained, and a node that cannot be opened offers nothing to sleep on.
TEST(HidInputWatch, ReadableWhileReportsWaitAndQuietOnceDrained) {
  // The process ID in the name keeps test runs going on at the same time from sharing a FIFO.
  const std::filesystem::path fifo =
      std::filesystem::temp_directory_path() / ("isp-hidraw-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    HidInputWatch watch(fifo.string());
    ASSERT_GE(watch.fd(), 0);
    // Opening a FIFO for writing with O_NONBLOCK fails while nobody has it open for reading, so
    // the watch has to exist first.
    const int device = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(device, 0);
    // With a timeout of 0 poll() only looks at the present state and never holds up the test.
    auto readable = [&] {
      pollfd p{watch.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    };
    EXPECT_FALSE(readable());
    const unsigned char report[64] = {0x80, 0x00, 0x02, 'O', 'K'};
    ASSERT_EQ(::write(device, report, sizeof report), static_cast<ssize_t>(sizeof report));
    ASSERT_EQ(::write(device, report, sizeof report), static_cast<ssize_t>(sizeof report));
    EXPECT_TRUE(readable());
    // Two reports, 128 bytes, are waiting. A drain that took only one of them would leave the
    // descriptor readable.
    watch.drain();
    EXPECT_FALSE(readable());
    ::close(device);
  }
  std::filesystem::remove(fifo);
  EXPECT_EQ(HidInputWatch((fifo.parent_path() / "no-such-hidraw").string()).fd(), -1);
}

// On a machine without such a device the loop has nothing to check. The change count holds only if
// no device of this vendor is plugged in or removed during the test.
TEST(HidapiBus, EnumeratesOnlyTheAskedVendorAndPollsQuietly) {
  test::VirtualClock clock;
  HidapiBus bus(clock, contract::kUsbVendorId);
  int changes = 0;
  bus.setChangeHandler([&] { ++changes; });
  for (const HidDeviceInfo& d : bus.enumerate(contract::kUsbVendorId)) {
    EXPECT_EQ(d.vendorId, contract::kUsbVendorId);
    EXPECT_FALSE(d.path.empty());
  }
  // Each step advances a full period, otherwise poll() would not be due to list the devices.
  for (int i = 0; i < 3; ++i) {
    clock.advance(HidArrivalWatch::kPeriodMs);
    bus.poll();  // enumerates again: nothing came or went
  }
  EXPECT_EQ(changes, 0);
}

// Failure shows in two ways that must agree: a null result, and a status of kind NotFound that
// names the path.
TEST(HidapiBus, OpeningAMissingDeviceFailsWithAStatus) {
  test::VirtualClock clock;
  HidapiBus bus(clock, contract::kUsbVendorId);
  HidDeviceInfo missing;
  missing.path = "/dev/hidraw-isp-test-none";
  missing.vendorId = contract::kUsbVendorId;
  Status status;
  EXPECT_EQ(bus.open(missing, status), nullptr);
  EXPECT_EQ(status.kind(), ErrorKind::NotFound);
  EXPECT_NE(status.message().find(missing.path), std::string::npos) << status.message();
}

}  // namespace
}  // namespace isp
