/*
 * Checks how serial port names are ordered, cut to a list and resolved to device paths. The
 * ordering and list functions get literal names, while the directory tests build a throwaway tree
 * that plays sysfs and /dev and hand its two paths, with aliases from a [ports] settings section,
 * to a SerialPortDirectory. Settings and source paths are filled in before that object is
 * constructed; the files below them may still change afterwards, and one test relies on this.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/serial_ports.h"

namespace isp {
namespace {
namespace fs = std::filesystem;

TEST(PortOrder, PairsCompareByNumberAfterComElseByBytes) {
  // A true `greater` means a belongs after b. Where both directions are false, as for COM7 and
  // COM007, the pair counts as equal.
  struct Case { const char* a; const char* b; bool greater; };
  // The pair beyond 64 bits tells numbers from bytes: bytes would answer true, because '9' > '1',
  // so the expected false needs the long digit runs to count as numbers still.
  const Case cases[] = {
      {"COM10", "COM2", true},   {"COM2", "COM10", false}, {"COM1", "COM1", false},
      {"COM007", "COM7", false}, {"COM7", "COM007", false},  // equal by number: never swapped
      {"COM10", "COMA", false},  // "COMA" has no number: bytes, '1' < 'A'
      {"COMA", "COM10", true},   {"COM10", "ttyUSB0", false}, {"ttyUSB0", "COM10", true},
      {"ttyUSB10", "ttyUSB2", false},  // only a leading "COM" is taken off
      {"com10", "com2", false},  // exact case only: "com" stays, bytes decide
      {"COM", "COM1", false},    // empty remainder is no number
      {"COM99999999999999999999", "COM100000000000000000000", false},  // beyond 64 bits
      {"COM\xE9", "COMa", true},  // bytes compare unsigned
      {"COM-1", "COM1", false},   // '-' < '1'
  };
  for (const Case& c : cases) EXPECT_EQ(portNameGreater(c.a, c.b), c.greater) << c.a << " vs " << c.b;
}

TEST(PortOrder, SortListsNumberedPortsNumerically) {
  std::vector<std::string> names = {"COM10", "COM2", "COM1"};
  sortPortNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "COM10"}));

  // Names without a COM number fall into byte order around the numbered ones: '/' < 'C' < 't', and
  // "ttyA" < "ttyU". COM3 still precedes COM12 by number.
  names = {"ttyUSB0", "COM12", "ttyACM0", "COM3", "/dev/pts/4"};
  sortPortNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/pts/4", "COM3", "COM12", "ttyACM0", "ttyUSB0"}));
}

TEST(PortList, KeepsTheFirst255AfterSortingAndPutsTheExtraEntryLast) {
  std::vector<std::string> announced;
  for (int i = 1; i <= 300; ++i) announced.push_back("COM" + std::to_string(i));
  // Shuffled input makes a cut taken before the sort visible, since some of COM1 to COM255 would
  // then be missing. The fixed seed repeats the same order on each run.
  std::shuffle(announced.begin(), announced.end(), std::mt19937(7));

  const auto full = buildPortList(announced, "");
  ASSERT_EQ(full.size(), kMaxPortEntries);
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i], "COM" + std::to_string(i + 1));

  // The extra entry counts against the limit: of 255 places, indexes 0 to 253 stay with COM1 to
  // COM254 and index 254 goes to "&USB".
  const auto fullWithUsb = buildPortList(announced, "&USB");
  ASSERT_EQ(fullWithUsb.size(), kMaxPortEntries);
  EXPECT_EQ(fullWithUsb[253], "COM254");
  EXPECT_EQ(fullWithUsb.back(), "&USB");  // replaces COM255

  const auto few = buildPortList({"COM4", "COM1"}, "&USB");
  EXPECT_EQ(few, (std::vector<std::string>{"COM1", "COM4", "&USB"}));
  // "&USB" would sort first by bytes; it is placed after sorting.
  EXPECT_TRUE(buildPortList({}, "").empty());
  // An empty extra adds no entry, but a non-empty one is listed even when there are no ports.
  EXPECT_EQ(buildPortList({}, "&USB"), (std::vector<std::string>{"&USB"}));
}

// A fake sysfs class directory and /dev, built fresh for each test.
class PortDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the path, so tests of this fixture do not share a tree.
    root_ = fs::path(::testing::TempDir()) /
            ("isp-ports-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An aborted run may have left its tree behind, and old tty entries in it would be listed as
    // devices.
    fs::remove_all(root_);
    fs::create_directories(sys());
    fs::create_directories(dev());
    sources_.sysfsTtyDir = sys().string();
    sources_.devDir = dev().string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path sys() const { return root_ / "sys"; }
  fs::path dev() const { return root_ / "dev"; }
  std::string devPath(const std::string& n) const { return (dev() / n).string(); }

  // A kernel tty; withDevice false for virtual consoles, uartType for 8250 slots.
  void kernelTty(const std::string& name, bool withDevice, const char* uartType = nullptr) {
    fs::create_directories(sys() / name);
    if (withDevice) fs::create_directories(sys() / name / "device");
    // A null uartType leaves the attribute file out altogether, which is a different case from a
    // file that says "0".
    if (uartType) std::ofstream(sys() / name / "type") << uartType << "\n";
    // Opening the stream is what creates the file; a plain empty file stands in for the device
    // node.
    std::ofstream(dev() / name) << "";
  }

  fs::path root_;
  SerialPortSources sources_;
  Settings settings_;
};

TEST_F(PortDirectoryTest, ListsAnnouncedDevicesAndLiveAliasesUnderOneNameEach) {
  kernelTty("ttyS0", true, "4");
  kernelTty("ttyS1", true, "0");   // placeholder without a UART
  kernelTty("ttyS2", true);        // no type attribute: listed
  kernelTty("ttyUSB0", true);
  kernelTty("ttyACM0", true);
  kernelTty("tty1", false);        // virtual console
  kernelTty("console", false);
  const std::string pty = (root_ / "pty-link").string();
  fs::create_symlink(dev() / "ttyS2", pty);  // an alias to ttyS2 via a link
  // Three kinds of alias: COM3 names a device directly, COM9 has no target and must not be listed,
  // and bench reaches ttyS2 through the link, so ttyS2 must not appear a second time.
  settings_.parse("[ports]\nCOM3 = " + devPath("ttyUSB0") + "\nCOM9 = /nonexistent/tty\nbench = " + pty + "\n");

  const SerialPortDirectory ports(settings_, sources_);
  const auto announced = ports.announced();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : announced) got.emplace_back(p.name, p.path);
  // The order is part of the check: aliases first, as the settings list them, then the devices
  // left over. ttyS0 appears as COM1, one above its own number.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"COM3", devPath("ttyUSB0")},
      {"bench", pty},
      {"ttyACM0", devPath("ttyACM0")},
      {"COM1", devPath("ttyS0")},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(buildPortList(ports.announcedNames(), "&USB"),
            (std::vector<std::string>{"COM1", "COM3", "bench", "ttyACM0", "&USB"}));
  for (const auto& p : announced) EXPECT_EQ(ports.pathOf(p.name), p.path) << p.name;
}

TEST_F(PortDirectoryTest, ANameTakenByAnAliasMovesTheDeviceToAnotherName) {
  kernelTty("ttyS0", true, "4");
  kernelTty("ttyUSB1", true);
  const std::string other = (root_ / "elsewhere").string();
  // The target has to exist, because an alias to a missing path is not listed.
  std::ofstream(other) << "";
  settings_.parse("[ports]\nCOM1 = " + other + "\nttyUSB1 = " + other + "\n");

  const SerialPortDirectory ports(settings_, sources_);
  const auto names = ports.announcedNames();
  // ttyS0 would be COM1, but that name leads elsewhere, so it falls back to its kernel name.
  // ttyUSB1 has lost its kernel name too and falls back to its full path. Two aliases of one file
  // are both kept.
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "ttyUSB1", "ttyS0", devPath("ttyUSB1")}));
  // Every listed name still leads to its own device.
  EXPECT_EQ(ports.pathOf("COM1"), other);
  EXPECT_EQ(ports.pathOf("ttyS0"), devPath("ttyS0"));
  EXPECT_EQ(ports.pathOf(devPath("ttyUSB1")), devPath("ttyUSB1"));
}

TEST_F(PortDirectoryTest, NamesResolveToPaths) {
  settings_.parse("[ports]\nCOM3 = /dev/ttyUSB0\nCOM7 = /tmp/isp-pty\n");
  const SerialPortDirectory ports(settings_, sources_);
  struct Case { std::string name; std::string path; };
  // No device is created here, so the paths follow from names and settings alone. An alias wins;
  // otherwise COMn becomes ttyS(n-1), so COM256 gives ttyS255. Absolute paths pass unchanged,
  // while "..", an empty name or a relative name with a slash gives an empty path and cannot lead
  // out of the device directory.
  const Case cases[] = {
      {"COM3", "/dev/ttyUSB0"},
      {"com7", "/tmp/isp-pty"},  // settings keys ignore case
      {"COM1", devPath("ttyS0")},
      {"COM4", devPath("ttyS3")},
      {"COM256", devPath("ttyS255")},
      {"COM0", devPath("COM0")},  // no port number 0: just a name, which will not open
      {"ttyUSB0", devPath("ttyUSB0")},
      {"/dev/pts/5", "/dev/pts/5"},
      {"../etc/passwd", ""},
      {"a/b", ""},
      {"..", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ports.pathOf(c.name), c.path) << c.name;
}

TEST_F(PortDirectoryTest, CommandLineNumberNamesComNWithItsAliasOrTheConventionalUart) {
  settings_.parse("[ports]\nCOM3 = /dev/ttyUSB0\n");
  const SerialPortDirectory ports(settings_, sources_);
  EXPECT_EQ(SerialPortDirectory::nameOfNumber(3), "COM3");
  EXPECT_EQ(ports.pathOf(SerialPortDirectory::nameOfNumber(3)), "/dev/ttyUSB0");
  EXPECT_EQ(ports.pathOf(SerialPortDirectory::nameOfNumber(1)), devPath("ttyS0"));
  EXPECT_EQ(ports.pathOf(SerialPortDirectory::nameOfNumber(12)), devPath("ttyS11"));
}

TEST_F(PortDirectoryTest, PortExistsLooksAgainOnEveryCall) {
  const std::string target = (root_ / "adapter").string();
  settings_.parse("[ports]\nCOM5 = " + target + "\n");
  const SerialPortDirectory ports(settings_, sources_);
  // The directory object was built while the target was missing and is not rebuilt below, so an
  // answer remembered from construction would fail the next checks.
  EXPECT_FALSE(ports.PortExists("COM5"));
  std::ofstream(target) << "";  // the adapter comes back
  EXPECT_TRUE(ports.PortExists("COM5"));
  // This is stricter than pathOf, which finds an alias whatever its case.
  EXPECT_FALSE(ports.PortExists("com5"));  // exact name only
  fs::remove(target);               // and disappears again
  EXPECT_FALSE(ports.PortExists("COM5"));

  kernelTty("ttyACM3", true);
  EXPECT_TRUE(ports.PortExists("ttyACM3"));
  // The node in the fake /dev stays, so the false below shows that an unaliased port exists only
  // while sysfs announces it.
  fs::remove_all(sys() / "ttyACM3");
  EXPECT_FALSE(ports.PortExists("ttyACM3"));
}

TEST_F(PortDirectoryTest, MissingSysfsListsOnlyAliases) {
  // A class directory that is missing counts as one without devices; the aliases are still listed.
  sources_.sysfsTtyDir = (root_ / "no-such-dir").string();
  const std::string target = (root_ / "pty").string();
  std::ofstream(target) << "";
  settings_.parse("[ports]\nCOM2 = " + target + "\n");
  const SerialPortDirectory ports(settings_, sources_);
  EXPECT_EQ(ports.announcedNames(), (std::vector<std::string>{"COM2"}));
  EXPECT_FALSE(ports.PortExists("COM1"));
}

}  // namespace
}  // namespace isp
