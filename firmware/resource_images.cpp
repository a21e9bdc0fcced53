/*
 * Resolves an image name to its compiled-in bytes; the match is exact and case-sensitive.
 */
#include "firmware/resource_images.h"

namespace isp {

std::optional<std::span<const Byte>> BuiltInResourceImages::find(const std::string& name) const {
  if (name == "AUXIMG") return auxImageData();
  return std::nullopt;
}

}  // namespace isp
