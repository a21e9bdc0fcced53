#pragma once
// Images compiled into the program, found by name (the DATA resources).
#include <optional>
#include <span>
#include <string>

#include "link/device_contract.h"
#include "platform/bytes.h"

namespace isp {

class ResourceImages {
 public:
  virtual ~ResourceImages() = default;
  virtual std::optional<std::span<const Byte>> find(const std::string& name) const = 0;
  // The payload cipher's starting key and sum the images were enciphered with. Images
  // built into the program are made by its build with the built-in values, whatever
  // contract the program runs on later.
  virtual std::uint32_t cipherKeyInit() const { return DeviceContract().containerKeyInit; }
  virtual std::uint32_t cipherSumInit() const { return DeviceContract().containerSumInit; }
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
