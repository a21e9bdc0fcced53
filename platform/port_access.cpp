/*
 * Turns a failed open of a device into a short reason for the user. unavailableReason() picks the
 * wording by error kind: for a busy device portHolder() searches the process directories for a
 * descriptor on the same node, and for a refused one deviceGroup() looks up the node's group. A
 * lookup that fails gives an empty string, and the wording then falls back to a general phrase.
 */
#include "platform/port_access.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace isp {
namespace {

// Device and inode number together identify a file, so a process that opened the node through a
// symbolic link still matches.
bool sameDevice(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string processName(const std::string& procDir) {
  std::ifstream comm(procDir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// True when one of the process's open descriptors is the device.
bool holds(const std::string& procDir, const struct stat& device) {
  const std::string fdDir = procDir + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdDir.c_str()), ::closedir);
  // A process that has ended since the listing, or whose descriptors this user may not read,
  // counts as not holding the device.
  if (!fds) return false;
  while (const dirent* fd = ::readdir(fds.get())) {
    if (fd->d_name[0] == '.') continue;
    struct stat st {};
    // stat() follows the descriptor's link to the open file. A descriptor closed in the meantime
    // fails here and is passed over.
    if (::stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 && sameDevice(st, device)) return true;
  }
  return false;
}

}  // namespace

std::string portHolder(const std::string& devicePath, const std::string& procRoot) {
  struct stat device {};
  if (devicePath.empty() || ::stat(devicePath.c_str(), &device) != 0) return {};
  const std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir(procRoot.c_str()), ::closedir);
  if (!procs) return {};
  while (const dirent* p = ::readdir(procs.get())) {
    const std::string pid = p->d_name;
    // /proc also has entries such as "meminfo" and "self"; only names made of digits are
    // processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = procRoot + "/" + pid;
    if (!holds(dir, device)) continue;
    const std::string name = processName(dir);
    return (name.empty() ? std::string("a program") : name) + " (process " + pid + ")";
  }
  return {};
}

std::string deviceGroup(const std::string& devicePath) {
  struct stat st {};
  if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0) return {};
  // getgrgid_r's buffer: group entries with many members may need more than the default.
  std::string buffer(16384, '\0');
  struct group entry {};
  struct group* found = nullptr;
  // An ID without a group entry returns 0 and leaves `found` null, so both need testing.
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->gr_name;
}

std::string unavailableReason(const Status& openError, const std::string& devicePath) {
  switch (openError.kind()) {
    case ErrorKind::Busy: {
      const std::string holder = portHolder(devicePath);
      return "busy: " + (holder.empty() ? std::string("in use by another program") : "in use by " + holder);
    }
    case ErrorKind::PermissionDenied: {
      // A device left to root (no udev rule gave it a group) is no group's to join.
      const std::string group = deviceGroup(devicePath);
      if (group == "root") return "no permission: only root may open it; ask an administrator for access";
      return "no permission: join the group " + (group.empty() ? std::string("dialout") : group) +
             ", then log in again";
    }
    case ErrorKind::NotFound: return "not present";
    default: return {};
  }
}

}  // namespace isp
