#pragma once
// How a boot loader maps the requests of its chip to its program memory: the
// address field of comparison and write requests, the 4-byte answer it computes
// for a comparison, where its identification record sits, and the ready text it
// prints. Everything is chosen by the size kind (and entry kind) of the firmware
// the chip carries, as on the updater's side.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "firmware/firmware_set.h"
#include "link/block_address.h"
#include "platform/bytes.h"

namespace isp::sim {

// What a chip's memory is: the size kind of its firmware (none = the legacy
// 32 KiB image) and its entry kind.
struct ChipKind {
  EntryKind entryKind = EntryKind::SizeKeyed;
  std::optional<SizeKind> sizeKind;
  friend bool operator==(const ChipKind&, const ChipKind&) = default;
};

// Address field of block requests, as the updater writes it.
using AddressForm = BlockAddressForm;
AddressForm addressFormOf(const ChipKind& chip);

// The field for a value (what the updater sends).
inline Bytes addressField(const AddressForm& form, std::uint32_t value) { return addressBytes(form, value); }
// The value a request for `block` carries.
inline std::uint32_t addressOfBlock(const AddressForm& form, std::uint32_t block) { return blockAddress(form, block); }

// Bytes of program memory the chip holds: the payload length of its size kind;
// legacy 32 KiB chips 32,768 bytes. Record images have no fixed size (0).
std::size_t memoryBytesOf(const ChipKind& chip);

// Payload offset of the identification record of a size-keyed chip (legacy chips:
// record A); nothing for record images (their record is found per processor).
std::optional<std::size_t> recordOffsetOf(const ChipKind& chip, std::size_t memoryBytes);

// Where the loader reads the record it reports from memory `m`: the copy inside
// the written blocks (kinds whose record lies beyond them) once it holds
// something, otherwise the record's own offset.
std::size_t reportedRecordOffset(const ChipKind& chip, const Bytes& m);

// The text a loader prints after "Start ISP mode\r\n".
std::string_view readyTextOf(const ChipKind& chip);

// How a chip answers a comparison request for a block: a table checksum, a
// signature seeded by its address, or the sum pair with its complements.
enum class CompareForm { TableChecksum, Signature, SumPair };
CompareForm compareFormOf(const ChipKind& chip, std::uint32_t block);
// The same, for a request letter: SK10 answers "C" by the signature seeded with the
// address, "L" by its table checksum (below block 1984).
CompareForm compareFormOf(const ChipKind& chip, std::uint32_t block, Byte letter);
// The four answer bytes for a block whose 128 bytes are at `data`; `address` is
// the value the request carried (the signature seeds derive from it).
std::array<Byte, 4> compareAnswer(const ChipKind& chip, std::uint32_t block, std::uint32_t address,
                                  const Byte* data, Byte letter, std::uint32_t tableSeed);

// The option-register set of the chip, by size kind.
enum class OptionChip {
  None,
  Stm8L,       // SK27, SK28: single option bytes, 0xAA = unprotected
  Stm8S,       // other SK21..SK29: option bytes with complements, 0xAA = protected
  Stm32Bytes,  // SK3, SK11: three option bytes read by A0 (or B1 on old loaders)
  Stm32Words,  // SK10, SK12, SK13: six bytes read by B0, written by one B1 command
  Guarded,     // SK16..SK19: protection asked by A4, lifted by A5 and a guard
};
OptionChip optionChipOf(const ChipKind& chip);

}  // namespace isp::sim
