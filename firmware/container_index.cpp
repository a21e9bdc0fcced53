#include "firmware/container_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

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
  // The updater's own program comes first, tens of megabytes with its debugging
  // information: each chunk is read behind the window's last bytes of the one before,
  // so a marker is compared where it lies instead of moving every byte through a window.
  constexpr std::size_t kChunk = 1 << 16;
  constexpr std::size_t kCarry = kMarkerBytes - 1;
  std::vector<std::uint8_t> buffer(kCarry + kChunk);
  std::uint8_t* const data = buffer.data() + kCarry;
  std::size_t carried = 0;  // bytes of the search just before `data`, at most kCarry
  std::int64_t pos = from;
  // Last bytes of the three markers: only then is the whole window worth comparing.
  const std::uint8_t tails[] = {markerSecondHalf(EntryKind::SizeKeyed)[7], markerSecondHalf(EntryKind::TailRecord)[7],
                                markerSecondHalf(EntryKind::HeadRecord)[7]};
  while (true) {
    const std::size_t got = file.readAt(pos, data, kChunk);
    if (got == 0) return std::nullopt;
    std::size_t kept = got;  // the bytes of this chunk the search has passed over
    bool resumeAfterLength = false;
    for (std::size_t i = 0; i < got; ++i) {
      const std::int64_t next = pos + static_cast<std::int64_t>(i) + 1;
      const std::uint8_t last = data[i];
      if (carried + i + 1 >= kMarkerBytes && (last == tails[0] || last == tails[1] || last == tails[2])) {
        const std::span<const std::uint8_t, kMarkerBytes> window(data + i + 1 - kMarkerBytes, kMarkerBytes);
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
          // after the length field, its window still holding the marker's bytes.
          if (after + 8 >= size) return std::nullopt;
          pos = after;
          kept = i + 1;
          resumeAfterLength = true;
          break;
        }
      }
      if (next + 8 >= size) return std::nullopt;
    }
    const std::size_t keep = std::min(carried + kept, kCarry);
    std::memmove(data - keep, data + kept - keep, keep);
    carried = keep;
    if (!resumeAfterLength) pos += static_cast<std::int64_t>(got);
  }
}

}  // namespace isp
