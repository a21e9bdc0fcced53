#pragma once
// Reads a small text file whole (a contract or similar hand-edited file), saying
// whether users other than its owner may read it: files that hold secrets warn then.
#include <cstddef>
#include <string>

#include "platform/result.h"

namespace isp {

struct SmallFile {
  Status status;
  std::string text;
  bool readableByOthers = false;  // the group or everyone may read it
};

// `what` names the file in errors ("contract file"); larger than maxBytes is an error.
SmallFile readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes);

}  // namespace isp
