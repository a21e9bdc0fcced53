#include "platform/wake_latency.h"

#include <fcntl.h>
#include <unistd.h>

namespace isp {

bool CpuDmaLatency::hold(std::int32_t targetUs) {
  if (fd_ < 0) fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // The kernel takes the target as a binary 32-bit value of microseconds.
  if (::write(fd_, &targetUs, sizeof targetUs) != static_cast<ssize_t>(sizeof targetUs)) {
    release();
    return false;
  }
  return true;
}

void CpuDmaLatency::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace isp
