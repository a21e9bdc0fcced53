#pragma once
// How the program memory of each chip is walked in 128-byte blocks: how many
// blocks are compared, verified and written, the first one, the address field a
// request carries and what a comparison answer is checked against. One row per
// size kind (and one for the legacy 32 KiB image); the comparison, the write
// attempt and the packing tool's memory check read the same rows, so they sit
// below the engine.
#include <cstdint>
#include <optional>

#include "firmware/firmware_set.h"
#include "link/block_address.h"
#include "platform/bytes.h"

namespace isp {


// What the 4-byte answer to a block request is checked against.
enum class ExpectedValue {
  Table,      // the 32-bit little-endian table entry of the block in the image
  Signature,  // the block signature seeded from the address
  SumPair,    // the check pair from (0x9B, 0x45) and its complements
};

struct MemoryRow {
  std::optional<SizeKind> kind;  // none: the legacy 32 KiB image
  std::uint32_t compareBlocks;
  std::uint32_t verifyBlocks;
  std::uint32_t writeBlocks;
  std::uint32_t firstBlock;  // comparison and writing
  BlockAddressForm form;
  ExpectedValue expected;
  std::int32_t tableOffset;  // Table rows
  std::uint32_t tableEntries;
  int blankStep;  // progress per "." of the blank check (of 8,192)
};

const MemoryRow& memoryRowOf(std::optional<SizeKind> kind);


// SK13: the main processor holds blocks 0..1984 (as SK12 does); the sub-processor
// holds the rest from its address 0, and both the write and the comparison
// address it there, so what is written is what is compared.
constexpr std::uint32_t kSk13SubFirstBlock = 1985;
// SK10: the blocks from here on are answered by signature and asked with "C".
constexpr std::uint32_t kSk10SignatureFrom = 1984;
constexpr std::uint32_t kSk10SkipLast = 2015;
// SK20: the blocks from here on are answered by signature seeded with A - this.
constexpr std::uint32_t kSk20SignatureFrom = 9500;
constexpr std::uint32_t kSk20SeedOffset = 0x124600;

// Wireless keypads start their program at block 24, whatever the image.
bool startsAtBlock24(std::uint16_t type);
constexpr std::uint32_t kKeypadFirstBlock = 24;

}  // namespace isp
