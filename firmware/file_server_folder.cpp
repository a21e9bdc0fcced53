#include "firmware/file_server_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "link/file_transfer.h"

namespace isp {
namespace {

// Closes a descriptor when the fetch leaves.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FetchedFile refused(std::string reason) { return {FetchedFile::Outcome::Refused, {}, std::move(reason)}; }

FetchedFile unreadable(int error) {
  return {FetchedFile::Outcome::Unreadable, {}, std::string("cannot be read: ") + std::strerror(error)};
}

// Reads to the end, but never more than the largest file served: a file that grows
// while it is read is too large as surely as one that was.
FetchedFile readAll(int fd, std::size_t expected) {
  FetchedFile f{FetchedFile::Outcome::Loaded, {}, {}};
  // One byte beyond the size the file had: the read that finds its end needs room.
  f.data.resize(std::min<std::size_t>(expected, files::kMaxFileBytes) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == f.data.size()) {
      if (f.data.size() > files::kMaxFileBytes) return {FetchedFile::Outcome::TooLarge, {}, {}};
      f.data.resize(std::min<std::size_t>(f.data.size() + 4096, files::kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd, f.data.data() + have, f.data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  f.data.resize(have);
  return f;
}

}  // namespace

ServedFolder::ServedFolder(std::string path) : path_(std::move(path)) {
  dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) openError_ = path_ + ": " + std::strerror(errno);
}

ServedFolder::~ServedFolder() {
  if (dir_ >= 0) ::close(dir_);
}

std::string ServedFolder::programFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path().string();
}

FetchedFile ServedFolder::fetch(std::string_view name) const {
  if (auto why = nameRefusal(name)) return refused(*why);
  if (dir_ < 0) return {FetchedFile::Outcome::Unreadable, {}, "the folder cannot be opened: " + openError_};
  const std::string entry(name);
  // Non-blocking, so that a FIFO or a device opens at once (and is refused below)
  // instead of waiting for a writer; never a controlling terminal.
  const Fd file{::openat(dir_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return {FetchedFile::Outcome::Missing, {}, {}};
    if (errno == ELOOP) return refused("a symbolic link");
    return unreadable(errno);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return refused(S_ISDIR(st.st_mode) ? "a folder" : "not a plain file");
  if (static_cast<std::uint64_t>(st.st_size) > files::kMaxFileBytes) return {FetchedFile::Outcome::TooLarge, {}, {}};
  return readAll(file.fd, static_cast<std::size_t>(st.st_size));
}

std::optional<std::string> nameRefusal(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.front() == '/' || name.front() == '\\') return "an absolute name";
  if (name.find_first_of("/\\") != std::string_view::npos) return "a name with a path separator";
  if (name.find("..") != std::string_view::npos) return "a name with \"..\"";
  return std::nullopt;
}

std::string escapedName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace isp
