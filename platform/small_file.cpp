/*
 * Reads a whole plain file of bounded size into memory and reports failures as a status whose
 * message names the file. It opens the path first, then judges kind and size on the open
 * descriptor, and last reads up to one byte more than allowed. The caller's wording for the file
 * and its limit goes into the messages.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace isp {
namespace {

const char* kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  // The largest unit that divides evenly is used, so the text is exact: 2048 gives 2 KiB, while
  // 1536 stays 1536 bytes.
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Closes the descriptor on every return path. It must not be copied, or both copies would close
// the same number.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SmallFile readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes,
                        const std::string& sizeNote) {
  SmallFile out;
  const auto failed = [&](ErrorKind kind, const std::string& message) {
    out.status = Status(kind, message);
    return out;
  };
  const auto cannotRead = [&](ErrorKind kind, int err) {
    return failed(kind, "cannot read " + what + " " + path + ": " + std::strerror(err));
  };
  const auto tooLarge = [&] {
    return failed(ErrorKind::Invalid, what + " " + path + " is larger than " + sizeText(maxBytes) +
                                          (sizeNote.empty() ? "" : "; " + sizeNote));
  };
  // Opened without waiting (a named pipe would wait for a writer) and judged by what
  // was opened, so nothing can swap the file between a look and the opening.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    // Saved at once, since building the message could change errno.
    const int e = errno;
    return cannotRead(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound
                      : e == EACCES || e == EPERM ? ErrorKind::PermissionDenied
                                                  : ErrorKind::Io,
                      e);
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return cannotRead(ErrorKind::Io, errno);
  if (!S_ISREG(st.st_mode))
    return failed(ErrorKind::Invalid, what + " " + path + " is " + kindOfFile(st.st_mode) + ", not a plain file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
  // Mode 0640 sets this, 0600 does not.
  out.readableByOthers = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  // The size may change while reading: read at most one byte past the bound.
  out.text.assign(maxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < out.text.size()) {
    // read() may deliver fewer bytes than asked, so the loop goes on until the buffer is full or
    // the file ends.
    const ssize_t n = ::read(file.fd, out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannotRead(ErrorKind::Io, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A filled spare byte proves the file holds more than maxBytes, even though fstat() reported no
  // more than that.
  if (got > maxBytes) return tooLarge();
  out.text.resize(got);
  return out;
}

}  // namespace isp
