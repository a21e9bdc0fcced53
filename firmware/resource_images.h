#pragma once
// Images compiled into the program, found by name (the DATA resources).
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace isp {

class ResourceImages {
 public:
  virtual ~ResourceImages() = default;
  virtual std::optional<std::span<const Byte>> find(const std::string& name) const = 0;
};

// The images built into this program: "AUXIMG", the boot-loader module image of the
// GSM module, 32,772 enciphered bytes.
class BuiltInResourceImages : public ResourceImages {
 public:
  std::optional<std::span<const Byte>> find(const std::string& name) const override;
};

// Made at build time by `isp-pack image` and `isp-pack embed` (see CMakeLists.txt).
std::span<const Byte> auxImageData();

}  // namespace isp
