#include "firmware/container_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "firmware/container_format.h"

namespace isp {

ProgramFile::~ProgramFile() { close(); }

Status ProgramFile::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Status(ErrorKind::Io, std::strerror(errno)).prepend("opening " + path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    close();
    return Status(ErrorKind::Io, std::strerror(e)).prepend("reading " + path);
  }
  size_ = st.st_size;
  mtimeNs_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return Status::ok();
}

void ProgramFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::size_t ProgramFile::readAt(std::int64_t offset, std::uint8_t* out, std::size_t n) const {
  if (fd_ < 0 || offset < 0) return 0;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void ContainerIndex::reset() {
  found_.clear();
  chainEnded_ = false;
}

bool ContainerIndex::matches(const std::string& path, std::int64_t size, std::int64_t mtimeNs) const {
  return path == path_ && size == size_ && mtimeNs == mtimeNs_;
}

void ContainerIndex::bind(const std::string& path, std::int64_t size, std::int64_t mtimeNs) {
  reset();
  path_ = path;
  size_ = size;
  mtimeNs_ = mtimeNs;
}

std::optional<EntryLocation> ContainerIndex::entry(const ProgramFile& file, int number) {
  if (number < 1) return std::nullopt;
  while (static_cast<int>(found_.size()) < number && !chainEnded_) {
    std::int64_t from = kContainerScanStart;
    if (!found_.empty()) from = found_.back().payloadOffset + found_.back().length;
    // A negative length would send the search backwards; such an entry cannot be read
    // anyway, so the chain ends with it.
    if (!found_.empty() && found_.back().length < 0) from = -1;
    auto next = from >= 0 ? scanFrom(file, from) : std::nullopt;
    if (!next) {
      chainEnded_ = true;
      break;
    }
    found_.push_back(*next);
  }
  if (static_cast<int>(found_.size()) < number) return std::nullopt;
  return found_[static_cast<std::size_t>(number - 1)];
}

std::optional<EntryLocation> ContainerIndex::scanFrom(const ProgramFile& file, std::int64_t from) const {
  const std::int64_t size = file.size();
  // The search reads at least one byte, and goes on while the next position leaves
  // more than 8 bytes before the end: a marker ending in the last 8 bytes is not found.
  if (from >= size) return std::nullopt;
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<std::uint8_t> chunk(kChunk + kMarkerBytes);
  std::array<std::uint8_t, kMarkerBytes> window{};
  std::size_t filled = 0;  // bytes in the window since the search began
  std::int64_t pos = from;
  // Last bytes of the three markers: only then is the whole window worth comparing.
  const std::uint8_t tails[] = {markerSecondHalf(EntryKind::SizeKeyed)[7], markerSecondHalf(EntryKind::TailRecord)[7],
                                markerSecondHalf(EntryKind::HeadRecord)[7]};
  while (true) {
    const std::size_t got = file.readAt(pos, chunk.data(), kChunk);
    if (got == 0) return std::nullopt;
    bool resumeAfterLength = false;
    for (std::size_t i = 0; i < got && !resumeAfterLength; ++i) {
      std::memmove(window.data(), window.data() + 1, kMarkerBytes - 1);
      window[kMarkerBytes - 1] = chunk[i];
      ++filled;
      const std::int64_t next = pos + static_cast<std::int64_t>(i) + 1;
      const std::uint8_t last = chunk[i];
      if (filled >= kMarkerBytes && (last == tails[0] || last == tails[1] || last == tails[2])) {
        if (auto kind = markerKind(window)) {
          std::uint8_t len[kLengthFieldBytes];
          if (file.readAt(next, len, sizeof len) != sizeof len) return std::nullopt;
          const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(len[0]) |
                                                        static_cast<std::uint32_t>(len[1]) << 8 |
                                                        static_cast<std::uint32_t>(len[2]) << 16 |
                                                        static_cast<std::uint32_t>(len[3]) << 24);
          const std::int64_t after = next + static_cast<std::int64_t>(kLengthFieldBytes);
          if (length != 0) return EntryLocation{after, length, *kind};
          // A zero length is skipped as if no marker were there; the search goes on
          // after the length field.
          if (after + 8 >= size) return std::nullopt;
          pos = after;
          resumeAfterLength = true;
          continue;
        }
      }
      if (next + 8 >= size) return std::nullopt;
    }
    if (!resumeAfterLength) pos += static_cast<std::int64_t>(got);
  }
}

}  // namespace isp
