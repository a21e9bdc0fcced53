#pragma once
// The file server for the expanders of a second-generation panel: the panel asks
// for its expanders' firmware files by name and pulls them in chunks over the
// serial line; each file is read from the served folder once per run and handed
// out from memory. Twenty files may be in use in one run; memory grows only with
// the files actually read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/file_server_folder.h"
#include "link/file_transfer.h"
#include "platform/bytes.h"
#include "platform/status_sink.h"

namespace isp {

class Link;

enum class ServedState : std::uint8_t { Loaded = 0, TooLarge = 1, NotFound = 2 };

// The parts of a file that went out at least once, as ranges [from, to) kept sorted
// and apart: a panel may ask for chunks in any order and ask for one again.
class HandedOutParts {
 public:
  void add(std::uint32_t from, std::uint32_t to);
  std::uint32_t bytes() const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
};

struct ServedFile {
  bool used = false;
  std::string name;            // as requested
  std::uint32_t size = 0;      // 0 unless loaded
  std::uint32_t progress = 0;  // bytes handed out since the panel turned to this file
  ServedState state = ServedState::Loaded;
  Bytes data;
  // For the closing summary: the file bytes sent (a chunk asked for again counts
  // again), the parts of the file they covered, and whether the folder refused the name.
  std::uint64_t sent = 0;
  HandedOutParts handedOut;
  bool refused = false;
};

class FileServer {
 public:
  static constexpr std::size_t kSlots = 20;

  FileServer(const ServedFolder& folder, StatusSink& status) : folder_(folder), status_(status) {}

  // The reply to one request, with the status lines it calls for.
  Bytes answer(const files::ChunkRequest& request);
  // Answers the panel's requests on the link until the run is stopped.
  void serve(Link& link);
  // One line of what the run handed out, for the record: per file the share of it
  // that went out, and the file bytes sent in all (repeats included).
  std::string summary() const;

  const std::array<ServedFile, kSlots>& files() const { return files_; }

 private:
  ServedFile* find(const std::string& name);
  ServedFile* freeSlot();
  // Reads the file into a slot; false when it cannot be served (the status says why).
  bool load(ServedFile& f);
  void showNewName(const ServedFile& f);

  const ServedFolder& folder_;
  StatusSink& status_;
  std::array<ServedFile, kSlots> files_{};
  std::optional<std::string> lastName_;  // nothing before the first request
  std::uint32_t noRoomRequests_ = 0;
};

}  // namespace isp
