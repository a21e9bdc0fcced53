#include "platform/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace isp {

bool systemRandom(std::span<Byte> out) {
  std::size_t done = 0;
  // A few hundred bytes at most come in one call once the pool is ready; the bound
  // keeps a generator that keeps failing from holding the caller.
  for (int tries = 0; done < out.size() && tries < 16; ++tries) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return done == out.size();
}

}  // namespace isp
