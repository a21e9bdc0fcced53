#pragma once
// Where the entries of the container appended to the executable are. The chain of
// entries follows the scan rule exactly (search for a marker from the scan start;
// the next search begins L bytes after the length field), but the file is walked
// once and the positions are kept, instead of re-scanning for every load.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/firmware_set.h"
#include "platform/result.h"

namespace isp {

// Positional reads of one file.
class ProgramFile {
 public:
  ProgramFile() = default;
  ~ProgramFile();
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  Status open(const std::string& path);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  std::int64_t size() const { return size_; }
  std::int64_t mtimeNs() const { return mtimeNs_; }
  // Bytes actually read (short at the end of the file or on an error).
  std::size_t readAt(std::int64_t offset, std::uint8_t* out, std::size_t n) const;

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t mtimeNs_ = 0;
};

struct EntryLocation {
  std::int64_t payloadOffset = 0;  // first payload byte, just after the length field
  std::int32_t length = 0;         // as stored: payload + 4
  EntryKind kind = EntryKind::SizeKeyed;
};

class ContainerIndex {
 public:
  // Entry `number` (from 1), or nullopt when the scan finds no such entry. Scans
  // only as far as needed and remembers what it found.
  std::optional<EntryLocation> entry(const ProgramFile& file, int number);
  // Forget everything (the file changed).
  void reset();
  // Identifies the file the index belongs to.
  bool matches(const std::string& path, std::int64_t size, std::int64_t mtimeNs) const;
  void bind(const std::string& path, std::int64_t size, std::int64_t mtimeNs);

 private:
  // Finds the first entry whose marker lies at or after `from`.
  std::optional<EntryLocation> scanFrom(const ProgramFile& file, std::int64_t from) const;

  std::vector<EntryLocation> found_;
  bool chainEnded_ = false;
  std::string path_;
  std::int64_t size_ = -1;
  std::int64_t mtimeNs_ = -1;
};

}  // namespace isp
