/*
 * Converts between block numbers, address values and the address field on the line, with the form
 * deciding the field's width, byte order and offsets. Sending runs blockAddress, then
 * addressBytes; receiving runs readAddress, then blockOfAddress.
 */
#include "link/block_address.h"

namespace isp {

std::uint32_t blockAddress(const BlockAddressForm& form, std::uint32_t block) {
  if (form.wrapBlock != 0 && block >= form.wrapBlock) return (block - form.wrapBlock) * kBlockBytes + form.wrapBase;
  return block * kBlockBytes + form.base;
}

Bytes addressBytes(const BlockAddressForm& form, std::uint32_t value) {
  Bytes f;
  for (int i = 0; i < form.bytes; ++i) {
    // Block 3 at base 0 is 384, in three bytes 00 01 80 most significant first, 80 01 00 least
    // significant first.
    const int shift = form.msbFirst ? 8 * (form.bytes - 1 - i) : 8 * i;
    f.push_back(static_cast<Byte>(value >> shift));
  }
  return f;
}

std::uint32_t readAddress(const BlockAddressForm& form, std::span<const Byte> field) {
  std::uint32_t v = 0;
  const auto n = static_cast<std::size_t>(form.bytes);
  for (std::size_t i = 0; i < n && i < field.size(); ++i) {
    const Byte b = form.msbFirst ? field[i] : field[n - 1 - i];
    v = v << 8 | b;
  }
  return v;
}

std::optional<std::uint32_t> blockOfAddress(const BlockAddressForm& form, std::uint32_t value) {
  // The division drops the remainder, so an address inside a block names that block: at base 0,
  // 130 gives block 1.
  if (value >= form.base) return (value - form.base) / kBlockBytes;
  if (form.wrapBlock != 0 && value >= form.wrapBase) return form.wrapBlock + (value - form.wrapBase) / kBlockBytes;
  return std::nullopt;
}

}  // namespace isp
