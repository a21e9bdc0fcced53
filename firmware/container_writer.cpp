/*
 * Builds the container that the scanning side reads and provides the file access for it.
 * packContainer() appends one containerEntry() per image to the updater, and each entry wraps the
 * output of encipherPayload(). Results stay in memory until writeFileAtomically() puts them on
 * disk.
 */
#include "firmware/container_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "firmware/container_format.h"
#include "firmware/payload_cipher.h"

namespace isp {
namespace {

// Lowest byte first, as the reader expects: 1,028 becomes 04 04 00 00.
void appendLe32(Bytes& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Reads errno, so it must run before any cleanup call that could overwrite it.
Status ioError(const std::string& what) { return Status(ErrorKind::Io, std::strerror(errno)).prepend(what); }

}  // namespace

Bytes encipherPayload(const Bytes& payload, const DeviceContract& contract) {
  Bytes out = payload;
  PayloadCipher cipher(contract);
  cipher.encipher(out);
  // The sum is complete only after enciphering, and is appended unenciphered.
  appendLe32(out, cipher.sum());
  return out;
}

Bytes containerEntry(EntryKind kind, const Bytes& payload, const DeviceContract& contract) {
  Bytes out;
  const auto marker = entryMarker(kind);
  out.insert(out.end(), marker.begin(), marker.end());
  // The length counts the trailer: a 1,024-byte payload is stored as 1,028.
  appendLe32(out, static_cast<std::uint32_t>(payload.size() + kTrailerBytes));
  const Bytes body = encipherPayload(payload, contract);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes packContainer(const Bytes& updater, const std::vector<PackedEntry>& entries, const DeviceContract& contract) {
  Bytes out = updater;
  // An updater of 500,000 bytes gains 41,184 zeros; a longer one is kept whole. Without the
  // padding, entries could lie before the offset where the search begins.
  if (out.size() < static_cast<std::size_t>(kContainerScanStart)) out.resize(static_cast<std::size_t>(kContainerScanStart), 0);
  for (const auto& e : entries) {
    const Bytes entry = containerEntry(e.kind, e.payload, contract);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

Status readWholeFile(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ioError("opening " + path);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return ioError("reading " + path);
  return Status::ok();
}

Status writeFileAtomically(const std::string& path, const Bytes& bytes, bool executable) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp() fills in the name in place. Staying in the target's directory keeps the later rename
  // within one file system.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return ioError("creating a temporary file next to " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop continues from what was accepted.
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      Status st = ioError("writing " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return st;
    }
    done += static_cast<std::size_t>(w);
  }
  // mkstemp() creates a private file, so the final mode is set explicitly. Syncing before the
  // rename keeps the target name from pointing at data not yet on disk.
  if (::fchmod(fd, executable ? 0755 : 0644) != 0 || ::fsync(fd) != 0) {
    Status st = ioError("finishing " + tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = ioError("renaming " + tmp + " to " + path);
    ::unlink(tmp.c_str());
    return st;
  }
  return Status::ok();
}

}  // namespace isp
