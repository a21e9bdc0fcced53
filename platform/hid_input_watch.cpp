#include "platform/hid_input_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace isp {

HidInputWatch::HidInputWatch(const std::string& nodePath) {
  fd_ = ::open(nodePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

HidInputWatch::~HidInputWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void HidInputWatch::drain() {
  if (fd_ < 0) return;
  // A hidraw read hands over one report; the kernel keeps at most 64 a descriptor.
  std::array<unsigned char, 4096> discard{};
  for (int i = 0; i < 256 && ::read(fd_, discard.data(), discard.size()) > 0; ++i) {
  }
}

}  // namespace isp
