#pragma once
// Which serial ports the system offers, under which names, and where each lives.
//
// Naming:
//  - Every key of the settings section [ports] is a port name of its own
//    ("COM3 = /dev/ttyUSB0", "COM7 = /tmp/isp-pty"); it is announced while its
//    path exists, and the device it points at is then not listed a second time.
//  - A serial device the kernel announces (sysfs class tty with a device behind it)
//    is listed as "COM<k+1>" when it is the on-board UART /dev/ttyS<k> and no alias
//    uses that name, otherwise by its short kernel name ("ttyUSB0", "ttyACM0").
//    UART placeholders the kernel reports with no hardware behind them are skipped.
//  - A name resolves to: its alias path; else, for "COM<n>" (n 1..256),
//    /dev/ttyS<n-1>; else, for a plain kernel name, /dev/<name>; an absolute
//    path resolves to itself.
//  - The command-line port number N means the port named "COM<N>".
#include <cstddef>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace isp {

// Where the enumeration looks; tests point both at a fake tree.
struct SerialPortSources {
  std::string sysfsTtyDir = "/sys/class/tty";
  std::string devDir = "/dev";
};

struct AnnouncedPort {
  std::string name;
  std::string path;
};

class SerialPortDirectory {
 public:
  explicit SerialPortDirectory(const Settings& settings, SerialPortSources sources = {});

  // Reads sysfs and the aliases afresh: aliases in file order, then the kernel's
  // devices by name. Unsorted; see sortPortNames.
  std::vector<AnnouncedPort> announced() const;
  std::vector<std::string> announcedNames() const;

  // The device path a name stands for, or empty when the name cannot name one.
  std::string pathOf(const std::string& name) const;

  // True when a fresh enumeration announces exactly this name (case-sensitive); a
  // device path given as the name, while that path exists.
  bool PortExists(const std::string& name) const;

  // The name behind the command-line port number N.
  static std::string nameOfNumber(int n);

 private:
  const Settings& settings_;
  SerialPortSources sources_;
};

// At most this many entries are listed.
constexpr std::size_t kMaxPortEntries = 255;

// The listing order: a leading "COM" is removed from both; when both remainders
// are decimal integers they compare as numbers, otherwise the whole names compare
// byte by byte. True when a belongs after b.
bool portNameGreater(const std::string& a, const std::string& b);

// Bubble sort with portNameGreater (stable: names that compare equal keep their order).
void sortPortNames(std::vector<std::string>& names);

// The list shown to the user: the announced names sorted, cut to 255, and a
// non-empty extra entry placed last (replacing the 255th name when full).
std::vector<std::string> buildPortList(std::vector<std::string> announced,
                                       const std::string& extraEntry);

}  // namespace isp
