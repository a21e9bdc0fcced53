/*
 * Checks the words shown for a serial port that cannot be opened. One case opens a pseudo-terminal
 * in this very process and expects to be named as its holder; the other walks a table of failure
 * kinds and file groups and compares the advice given. Both build their files under a temporary
 * directory named by process id.
 */
#include "platform/port_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pty_pair.h"

namespace isp {
namespace {

namespace fs = std::filesystem;

// The kernel keeps at most 15 characters of a process name here, so a longer test binary name is
// expected in its cut form. getline drops the newline that ends the file's text.
std::string ownName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(PortAccess, TheHolderOfABusyPortIsNamedWithItsProcess) {
  // The pair keeps its slave end open in this process, as a terminal program would.
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(portHolder(pty.slavePath()), ownName() + " (process " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(unavailableReason(Status(ErrorKind::Busy, "busy"), pty.slavePath()),
            "busy: in use by " + ownName() + " (process " + std::to_string(::getpid()) + ")");
  // A file nobody has open, and one that is not there.
  const fs::path idle = fs::path(::testing::TempDir()) / ("isp-port-idle-" + std::to_string(::getpid()));
  // The stream is a temporary, closed at the end of this statement, so by the next line this
  // process no longer holds the file open.
  std::ofstream(idle).put('x');
  EXPECT_EQ(portHolder(idle.string()), "");
  fs::remove(idle);
  EXPECT_EQ(portHolder("/nonexistent/ttyUSB9"), "");
}

// The reason beside a greyed port, by the kind of the failed opening and the device's group.
TEST(PortAccess, UnavailableReasonsNameWhatHelps) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("isp-port-access-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path dialout = dir / "dialout", rootOnly = dir / "root-only";
  std::ofstream(dialout).put('x');
  std::ofstream(rootOnly).put('x');
  const group* g = ::getgrnam("dialout");
  // A user id of -1 leaves the owner alone. The group change fails without the privilege for it,
  // or when the system has no dialout group, and then the rows that depend on a real group are
  // left out.
  const bool canChown = g != nullptr && ::chown(dialout.c_str(), static_cast<uid_t>(-1), g->gr_gid) == 0 &&
                        ::chown(rootOnly.c_str(), static_cast<uid_t>(-1), 0) == 0;
  struct Case {
    ErrorKind kind;
    fs::path path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {ErrorKind::Busy, dir / "nobody-holds-it", "busy: in use by another program"},
      {ErrorKind::NotFound, dir / "gone", "not present"},
      {ErrorKind::Io, dialout, ""},
      {ErrorKind::PermissionDenied, dir / "unknown", "no permission: join the group dialout, then log in again"},
  };
  if (canChown) {
    cases.push_back({ErrorKind::PermissionDenied, dialout, "no permission: join the group dialout, then log in again"});
    cases.push_back(
        {ErrorKind::PermissionDenied, rootOnly, "no permission: only root may open it; ask an administrator for access"});
  }
  for (const Case& c : cases)
    EXPECT_EQ(unavailableReason(Status(c.kind, "opening it: no"), c.path.string()), c.reason) << c.path;
  // No such file was created, so it has no group; that is the situation of the "unknown" row,
  // which still gets the dialout advice.
  EXPECT_EQ(deviceGroup((dir / "unknown").string()), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace isp
