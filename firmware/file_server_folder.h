#pragma once
// The one folder the file server hands files out of. A panel names the files it
// wants, and nothing it sends may reach anything else on this computer: a name is
// only ever looked up as an entry of this folder, and only a plain file that is
// itself in the folder is read. The checks are made on what was opened (openat
// relative to the folder, no following of a symbolic link, fstat of the opened
// descriptor), so a file swapped between a check and the opening cannot slip past.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace isp {

struct FetchedFile {
  enum class Outcome {
    Loaded,
    TooLarge,  // above files::kMaxFileBytes: not read at all
    Missing,   // no entry of that name
    Refused,   // a name or a file the server must not hand out; `reason` says why
    Unreadable,
  };
  Outcome outcome = Outcome::Missing;
  Bytes data;          // Loaded: the whole file
  std::string reason;  // Refused and Unreadable: for the log
};

class ServedFolder {
 public:
  // A folder that cannot be opened serves nothing: every name is Unreadable, and
  // openError() says why.
  explicit ServedFolder(std::string path);
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  const std::string& path() const { return path_; }
  bool isOpen() const { return dir_ >= 0; }
  const std::string& openError() const { return openError_; }

  FetchedFile fetch(std::string_view name) const;

  // The folder of the running program: where files are served from unless the
  // settings or the command line name another.
  static std::string programFolder();

 private:
  std::string path_;
  std::string openError_;
  int dir_ = -1;
};

// Why a name can never stand for a file of the folder (absolute, a path, "..",
// empty); nothing when it may be looked up.
std::optional<std::string> nameRefusal(std::string_view name);

// A name as the panel sent it, safe to show and to log: printable ASCII stays,
// every other byte and the backslash become \xHH.
std::string escapedName(std::string_view name);

}  // namespace isp
