/*
 * Settles, chiefly from a chip's entry kind and size kind, how the simulated loader addresses
 * program memory, where its record lies, and what it prints and answers. The functions keep no
 * state and can be called in any order. Each deals with chips that have no size kind before it
 * reads one, since reading an empty optional is undefined. A comparison runs from compareAnswer
 * through the two compareFormOf overloads, which pick the form, to the checksum that fills the
 * four bytes.
 */
#include "sim/loader_memory.h"

#include <algorithm>

#include "firmware/image_builder.h"
#include "link/checksums.h"
#include "link/device_contract.h"

namespace isp::sim {
namespace {

constexpr std::size_t kBlockBytes = contract::kCompareBlockBytes;
constexpr std::size_t kLegacy32kBytes = 32'768;
// Record A of a legacy image: the last 64 bytes.
constexpr std::size_t kLegacyRecordFromEnd = 64;

// Both ends count. The result follows the order in which SizeKind declares its values, so
// reordering them would change ready texts and option sets without any error.
bool inRange(SizeKind k, SizeKind first, SizeKind last) { return k >= first && k <= last; }

struct FormRow {
  SizeKind kind;
  AddressForm form;
};
// Kinds not listed send three bytes of A, most significant first.
constexpr FormRow kForms[] = {
    {SizeKind::SK8, {3, false, 0, 0, 0}},        {SizeKind::SK30, {3, false, 0, 0, 0}},
    {SizeKind::SK21, {3, true, 0x8700, 0, 0}},   {SizeKind::SK22, {3, true, 0x8000, 0, 0}},
    {SizeKind::SK23, {3, true, 0x8000, 256, 0x4000}}, {SizeKind::SK24, {3, true, 0x9000, 0, 0}},
    {SizeKind::SK25, {3, true, 0x8C00, 0, 0}},   {SizeKind::SK26, {3, true, 0x8000, 1024, 0x4000}},
    {SizeKind::SK27, {3, true, 0x8000, 1024, 0x4000}}, {SizeKind::SK28, {3, true, 0x8000, 1024, 0x4000}},
    {SizeKind::SK29, {3, true, 0x8000, 1024, 0x4000}}, {SizeKind::SK31, {2, false, 0x1000, 0, 0}},
    {SizeKind::SK32, {2, false, 0x8000, 0, 0}},  {SizeKind::SK33, {2, false, 0, 0, 0}},
};

}  // namespace

// Record images and kinds without a row share one default, so a new kind that needs another form
// must get a row in kForms; nothing reports a missing one. Legacy chips get the same form as the
// SK33 row.
AddressForm addressFormOf(const ChipKind& chip) {
  if (chip.entryKind != EntryKind::SizeKeyed) return {3, true, 0, 0, 0};
  if (!chip.sizeKind) return {2, false, 0, 0, 0};
  for (const FormRow& row : kForms)
    if (row.kind == *chip.sizeKind) return row.form;
  return {3, true, 0, 0, 0};
}

std::size_t memoryBytesOf(const ChipKind& chip) {
  if (chip.entryKind != EntryKind::SizeKeyed) return 0;
  if (!chip.sizeKind) return kLegacy32kBytes;
  return static_cast<std::size_t>(sizeKindRow(*chip.sizeKind).total - kTrailerBytes);
}

// Legacy and SK33 records are counted back from the end: 32,768 bytes give 32,768 - 64 = 32,704.
// The subtraction is unsigned, so memoryBytes must be at least 64 there. The other size-keyed
// kinds ignore memoryBytes.
std::optional<std::size_t> recordOffsetOf(const ChipKind& chip, std::size_t memoryBytes) {
  if (chip.entryKind != EntryKind::SizeKeyed) return std::nullopt;
  if (!chip.sizeKind || *chip.sizeKind == SizeKind::SK33) return memoryBytes - kLegacyRecordFromEnd;
  return static_cast<std::size_t>(sizeKindRow(*chip.sizeKind).recordAt);
}

std::size_t reportedRecordOffset(const ChipKind& chip, const Bytes& m) {
  constexpr std::size_t kRecordBytes = 64;
  const std::size_t own = recordOffsetOf(chip, m.size()).value_or(0);
  if (chip.entryKind != EntryKind::SizeKeyed || !chip.sizeKind) return own;
  const auto copy = recordCopyOffsetOf(*chip.sizeKind);
  // A copy that would run past the end of `m` counts as absent, which keeps the scan below within
  // bounds; one that ends exactly at m.size() is still read.
  if (!copy || *copy + kRecordBytes > m.size()) return own;
  const auto from = m.begin() + static_cast<std::ptrdiff_t>(*copy);
  // A single byte other than 0xFF among the 64 is enough for the copy to be reported.
  const bool blank = std::all_of(from, from + kRecordBytes, [](Byte b) { return b == 0xFF; });
  return blank ? own : *copy;
}

std::string_view readyTextOf(const ChipKind& chip) {
  if (chip.entryKind != EntryKind::SizeKeyed || !chip.sizeKind) return "ISP ready";
  const SizeKind k = *chip.sizeKind;
  // SK30 loaders are only required to contain "SP-Ready"; theirs says it in full.
  if (k == SizeKind::SK30 || inRange(k, SizeKind::SK2, SizeKind::SK9) || k == SizeKind::SK11 || inRange(k, SizeKind::SK14, SizeKind::SK19))
    return "ISP-Ready";
  if (inRange(k, SizeKind::SK21, SizeKind::SK29) || k == SizeKind::SK31 || k == SizeKind::SK32) return "ISP READY";
  return "ISP ready";
}

// The limits are exclusive: SK10 answers block 1983 by table checksum and 1984 by signature, SK20
// changes over between 9499 and 9500.
CompareForm compareFormOf(const ChipKind& chip, std::uint32_t block) {
  if (chip.entryKind != EntryKind::SizeKeyed || !chip.sizeKind) return CompareForm::SumPair;
  switch (*chip.sizeKind) {
    case SizeKind::SK8:
    case SizeKind::SK30:
    case SizeKind::SK31:
    case SizeKind::SK32:
    case SizeKind::SK33: return CompareForm::SumPair;
    case SizeKind::SK21: return CompareForm::Signature;
    case SizeKind::SK10: return block < 1984 ? CompareForm::TableChecksum : CompareForm::Signature;
    case SizeKind::SK20: return block < 9500 ? CompareForm::TableChecksum : CompareForm::Signature;
    default: return CompareForm::TableChecksum;
  }
}

// With 'C', SK10 signs even block 0; any other letter falls back to the block rule. An empty
// sizeKind compares unequal to SK10, so it needs no test of its own.
CompareForm compareFormOf(const ChipKind& chip, std::uint32_t block, Byte letter) {
  if (chip.entryKind == EntryKind::SizeKeyed && chip.sizeKind == SizeKind::SK10 && letter == 'C')
    return CompareForm::Signature;
  return compareFormOf(chip, block);
}

std::array<Byte, 4> compareAnswer(const ChipKind& chip, std::uint32_t block, std::uint32_t address,
                                  const Byte* data, Byte letter, std::uint32_t tableSeed) {
  const auto msbFirst = [](std::uint32_t v) {
    return std::array<Byte, 4>{static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8),
                               static_cast<Byte>(v)};
  };
  switch (compareFormOf(chip, block, letter)) {
    case CompareForm::TableChecksum: return msbFirst(contract::blockSignature(tableSeed, data));
    // SK20 ignores the request's address. Its first signed block, 9500, gives 9500 * 128 -
    // 0x124600 = 0x128E00 - 0x124600 = 0x4800, so the unsigned subtraction cannot wrap below zero
    // here.
    case CompareForm::Signature: {
      // SK20 seeds its upper blocks with the address below its second bank.
      const std::uint32_t seed =
          chip.sizeKind == SizeKind::SK20 ? block * static_cast<std::uint32_t>(kBlockBytes) - 0x124600u : address;
      return msbFirst(contract::blockSignature(seed, data));
    }
    case CompareForm::SumPair: break;
  }
  // Only the data counts here, not block, address or table seed. A pair 12 34 is answered as 12 34
  // ED CB; the casts cut the complements, which are computed as int, back to one byte.
  const CheckPair p = checkPairOver(std::span<const Byte>(data, kBlockBytes), kOptionCheckStart);
  return {p.c1, p.c2, static_cast<Byte>(~p.c1), static_cast<Byte>(~p.c2)};
}

OptionChip optionChipOf(const ChipKind& chip) {
  if (chip.entryKind != EntryKind::SizeKeyed || !chip.sizeKind) return OptionChip::None;
  const SizeKind k = *chip.sizeKind;
  // Must come before the SK21 to SK29 test, whose range includes these two kinds and would make
  // them Stm8S.
  if (k == SizeKind::SK27 || k == SizeKind::SK28) return OptionChip::Stm8L;
  if (inRange(k, SizeKind::SK21, SizeKind::SK29)) return OptionChip::Stm8S;
  if (k == SizeKind::SK3 || k == SizeKind::SK11) return OptionChip::Stm32Bytes;
  if (k == SizeKind::SK10 || k == SizeKind::SK12 || k == SizeKind::SK13) return OptionChip::Stm32Words;
  if (inRange(k, SizeKind::SK16, SizeKind::SK19)) return OptionChip::Guarded;
  return OptionChip::None;
}

}  // namespace isp::sim
