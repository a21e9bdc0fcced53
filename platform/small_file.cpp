#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace isp {

SmallFile readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes) {
  SmallFile out;
  const auto failed = [&](ErrorKind kind, const std::string& why) {
    out.status = Status(kind, what + " " + path + ": " + why);
    return out;
  };
  // Opened without waiting (a named pipe would wait for a writer) and judged by what
  // was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failed(errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, std::strerror(errno));
  struct stat st{};
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!plain || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return failed(ErrorKind::Invalid, plain ? "larger than " + std::to_string(maxBytes) + " bytes" : "not a plain file");
  }
  out.readableByOthers = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  out.text.resize(maxBytes + 1);
  std::size_t got = 0;
  while (got < out.text.size()) {
    const ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > maxBytes) return failed(ErrorKind::Invalid, "larger than " + std::to_string(maxBytes) + " bytes");
  out.text.resize(got);
  return out;
}

}  // namespace isp
