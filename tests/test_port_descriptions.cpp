// Port descriptions read from a small fake sysfs and /dev tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/port_descriptions.h"
#include "platform/settings.h"

namespace isp {
namespace {
namespace fs = std::filesystem;

// sys/ and dev/ as the kernel and udev lay them out for an FTDI adapter (USB, with a
// by-id link), a CDC-ACM device without strings, and an on-board UART whose tty sits
// below the serial core's own "port" device.
class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("isp-fake-tree-" + std::to_string(::getpid()));
    // What an earlier run with the same process id left behind must go first, since create_symlink
    // throws when its link already exists.
    fs::remove_all(root_);
    const fs::path usb = root_ / "sys/devices/pci0000:00/usb1/1-1";
    // sysfs ends its values with a newline, and the expected texts have none, so reading must trim
    // it. These attributes sit on the USB device's directory, two levels above ttyUSB0, which
    // means the description has to be looked for upwards from the tty.
    file(usb / "idVendor", "0403\n");
    file(usb / "idProduct", "6001\n");
    file(usb / "manufacturer", "FTDI\n");
    file(usb / "product", "FT232R USB UART\n");
    file(usb / "serial", "A50285BI\n");
    fs::create_directories(usb / "1-1:1.0/ttyUSB0");
    const fs::path acm = root_ / "sys/devices/pci0000:00/usb1/1-2";
    // With ids but neither manufacturer nor product, the summary has only "USB 1d50:6018" to
    // offer. The extra tty level below this device makes the climb one step longer than for
    // ttyUSB0.
    file(acm / "idVendor", "1d50\n");
    file(acm / "idProduct", "6018\n");
    fs::create_directories(acm / "1-2:1.0/tty/ttyACM0");
    const fs::path uart = root_ / "sys/devices/pnp0/00:00";
    fs::create_directories(uart / "00:00:0/00:00:0.0");
    fs::create_directories(root_ / "sys/bus/pnp/drivers/serial");
    fs::create_directories(root_ / "sys/bus/serial-base/drivers/port");
    // Link targets count from the directory that holds the link: three steps up from
    // sys/devices/pnp0/00:00 is sys, and five steps up from 00:00:0.0 on the next line is sys as
    // well.
    fs::create_symlink("../../../bus/pnp/drivers/serial", uart / "driver");
    fs::create_symlink("../../../../../bus/serial-base/drivers/port", uart / "00:00:0/00:00:0.0/driver");

    const fs::path tty = root_ / "sys/class/tty";
    link(tty / "ttyUSB0", "../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
    link(tty / "ttyACM0", "../../devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM0");
    link(tty / "ttyS0", "../../devices/pnp0/00:00/00:00:0/00:00:0.0");
    fs::create_directories(tty / "tty0");  // a virtual console: no device, never listed

    // Empty regular files stand in for the device nodes, which could not be made without
    // privileges.
    for (const char* node : {"ttyUSB0", "ttyACM0", "ttyS0"}) file(root_ / "dev" / node, "");
    fs::create_directories(root_ / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB0", root_ / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    sources_.sysfsTtyDir = (root_ / "sys/class/tty").string();
    sources_.devDir = (root_ / "dev").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  static void file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // sys/class/tty/NAME/device -> TARGET (relative to the tty's own directory)
  static void link(const fs::path& ttyDir, const std::string& target) {
    // The tty's directory has to exist before a link can be placed in it. The added "../" accounts
    // for the link sitting one level deeper, in sys/class/tty/NAME, than the directory the targets
    // are written for.
    fs::create_directories(ttyDir);
    fs::create_symlink("../" + target, ttyDir / "device");
  }

  fs::path root_;
  SerialPortSources sources_;
};

TEST_F(FakeTree, EveryPortWithItsPathLinkAndAdapter) {
  Settings settings;
  const SerialPortDirectory directory(settings, sources_);
  const std::vector<PortDescription> ports = describePorts(directory, sources_);
  // The loop below indexes three entries, so a wrong count must end the test here. A fourth entry
  // would mean that tty0, which has no device link, was listed.
  ASSERT_EQ(ports.size(), 3u);
  const std::string dev = sources_.devDir;
  struct Expected {
    const char* name;
    std::string path, byId;
    const char* vendor;
    const char* product;
    const char* serial;
    const char* summary;
  };
  // ttyS0 is expected under the name COM1, while the USB ports keep their kernel names. Its
  // summary "serial" is the last part of the driver link on 00:00, not "port" from the link nearer
  // to the tty.
  const Expected expected[] = {
      {"COM1", dev + "/ttyS0", "", "", "", "", "serial"},
      {"ttyACM0", dev + "/ttyACM0", "", "1d50", "6018", "", "USB 1d50:6018"},
      {"ttyUSB0", dev + "/ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "0403", "6001",
       "A50285BI", "FTDI FT232R USB UART"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const PortDescription& p = ports[i];
    const Expected& e = expected[i];
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.path, e.path) << e.name;
    EXPECT_EQ(p.byId, e.byId) << e.name;
    EXPECT_EQ(p.vendorId, e.vendor) << e.name;
    EXPECT_EQ(p.productId, e.product) << e.name;
    EXPECT_EQ(p.serial, e.serial) << e.name;
    EXPECT_EQ(p.summary(), e.summary) << e.name;
  }
  EXPECT_EQ(ports[2].listLine(), "ttyUSB0  " + dev + "/ttyUSB0  " + dev +
                                     "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  FTDI FT232R USB "
                                     "UART (0403:6001)  serial A50285BI");
}

TEST_F(FakeTree, AnAliasOrByIdPathDescribesTheDeviceItPointsAt) {
  const std::string byId = sources_.devDir + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  // The given path is itself a link, and sysfs knows only ttyUSB0, so the link has to be followed
  // before the adapter can be found.
  const PortDescription viaLink = describePort(byId, byId, sources_);
  EXPECT_EQ(viaLink.summary(), "FTDI FT232R USB UART");
  EXPECT_EQ(viaLink.serial, "A50285BI");
  // A pseudo-terminal or a path that is gone: nothing known, nothing invented.
  const PortDescription gone = describePort("COM9", "/nonexistent/tty", sources_);
  EXPECT_EQ(gone.summary(), "");
  // Fields without a value are left out together with their two separating spaces, so the line
  // ends after the path.
  EXPECT_EQ(gone.listLine(), "COM9  /nonexistent/tty");
}

TEST_F(FakeTree, ADevicePathExistsWhileItsNodeDoes) {
  Settings settings;
  const SerialPortDirectory directory(settings, sources_);
  const std::string byId = sources_.devDir + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  EXPECT_TRUE(directory.PortExists(byId));
  EXPECT_EQ(directory.pathOf(byId), byId);
  // Only the node is removed and the by-id link stays, so a check that looked at the link itself
  // would still say the port exists.
  fs::remove(root_ / "dev/ttyUSB0");  // unplugged: the link dangles
  EXPECT_FALSE(directory.PortExists(byId));
}

}  // namespace
}  // namespace isp
