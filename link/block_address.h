#pragma once
// How a block request names its block: the address field both the updater and a
// device's loader read and write, in one definition so the two cannot disagree.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace isp {

// Program memory is walked in blocks of this many bytes.
constexpr std::uint32_t kBlockBytes = 128;

// A = block * 128 goes out as `bytes` bytes of A + base (most or least significant
// first); from block `wrapBlock` on (when not 0) as (block - wrapBlock) * 128 + wrapBase.
struct BlockAddressForm {
  int bytes = 3;
  bool msbFirst = true;
  std::uint32_t base = 0;
  std::uint32_t wrapBlock = 0;
  std::uint32_t wrapBase = 0;
};

// The value a request for `block` carries.
std::uint32_t blockAddress(const BlockAddressForm& form, std::uint32_t block);
// The field for a value, as it goes out.
Bytes addressBytes(const BlockAddressForm& form, std::uint32_t value);
// The value of a field as it arrives.
std::uint32_t readAddress(const BlockAddressForm& form, std::span<const Byte> field);
// The block an address value names; nothing when it names none (below the base).
std::optional<std::uint32_t> blockOfAddress(const BlockAddressForm& form, std::uint32_t value);

}  // namespace isp
