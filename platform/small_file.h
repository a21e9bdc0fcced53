#pragma once
// Reads a small hand-edited text file whole (the settings, a device contract): only a
// plain file of at most a given size, opened without waiting, so that a named pipe, a
// device or a file named by mistake is refused with a clear message instead of
// hanging the program or filling its memory. Says whether users other than the owner
// may read it: files that hold secrets warn then.
#include <cstddef>
#include <string>

#include "platform/result.h"

namespace isp {

struct SmallFile {
  Status status;
  std::string text;
  bool readableByOthers = false;  // the group or everyone may read it
};

// `what` names the file in errors ("settings file"); a file larger than maxBytes is
// an error, followed by `sizeNote` when one is given. A missing file is NotFound.
SmallFile readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes,
                        const std::string& sizeNote = {});

}  // namespace isp
