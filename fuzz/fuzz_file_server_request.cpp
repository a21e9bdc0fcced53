// The file server's reading of a panel's request, and its verdict on the name the
// request carries: whatever the line delivered, a name that is let through must stay
// inside the served folder, and a request read back from what the panel side builds
// must be the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firmware/file_server_folder.h"
#include "link/file_transfer.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = isp::files::parseRequest(std::span<const isp::Byte>(data, size));
  require(request.has_value() == (size == isp::files::kRequestBytes && data[0] == isp::files::kMarker));
  if (!request) return 0;
  require(request->name.size() <= isp::files::kNameField);
  require(request->name.find('\0') == std::string::npos);

  const auto again = isp::files::parseRequest(isp::files::buildRequest(*request));
  require(again.has_value() && *again == *request);

  if (!isp::nameRefusal(request->name)) {
    const std::string& name = request->name;
    require(!name.empty() && name.front() != '/');
    require(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    require(name.find("..") == std::string::npos);
  }
  const std::string shown = isp::escapedName(request->name);
  for (const char c : shown) require(c >= 0x20 && c < 0x7f);
  return 0;
}
