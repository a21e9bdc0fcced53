#pragma once
// The device contract: every value a device's boot loader and this program must agree
// on that the maker chooses (wake strings, start and unlock commands, guard values,
// scrambler and exchange constants, the exchange key, challenge constants, image
// seeds, the USB vendor ID, the container cipher's starting values). One object holds
// them; the updater, the device simulator and the packing tool each take theirs from
// the program's context, so the two sides of the wire read the same values. A
// default-constructed contract holds the compiled-in defaults; a contract file
// (link/contract_file.h) replaces any of them.
//
// Below the contract: facts of the loaders' protocol that no maker changes (command
// bytes, the block signature routine, the speeds of the loaders' clocks).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

// One row of a per-type table of device byte strings (any byte value, NUL included).
struct TypedBytes {
  std::uint16_t type;
  std::string bytes;
  bool operator==(const TypedBytes&) const = default;
};
using TypedTable = std::vector<TypedBytes>;

// The bytes a table gives for a type; empty when the type has no row.
std::string_view bytesFor(const TypedTable& table, std::uint16_t type);

// Modules that answer one of three start commands depending on their hardware
// revision; the entry tries them in this order.
struct StartCycle {
  std::uint16_t type;
  std::array<std::string, 3> commands;
  bool operator==(const StartCycle&) const = default;
};

// Probe letters of a card found by scanning the card bus: the scan sends the address
// byte and the request, the card answers its address and the reply. An empty
// alternative means the card knows only the main request.
struct BusProbe {
  std::uint16_t type;
  std::string request, reply, altRequest, altReply;
  bool operator==(const BusProbe&) const = default;
};

// The stream scrambler's constants (link/scrambler.h).
struct ScramblerConstants {
  std::uint32_t step = 0;            // added to the state after every scrambled byte
  std::uint32_t announceStep = 0;    // added before a state is announced
  std::uint32_t agreementState = 0;  // the state of the program's greeting half
  std::uint8_t resetFiller = 0;      // the byte between the two end marks of a reset
  std::uint8_t announceCommand = 0;  // first byte of an announcement block
  // The reset sequence: two end marks (00 "i") around the filler.
  std::array<std::uint8_t, 5> resetSequence() const { return {0x00, 0x69, resetFiller, 0x00, 0x69}; }
  bool operator==(const ScramblerConstants&) const = default;
};

// The encrypted start exchange (link/encrypted_exchange.h).
struct ExchangeConstants {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 5> startRequest{};
  std::uint8_t startEcho = 0;
  std::array<std::uint8_t, 5> startReady{};
  bool operator==(const ExchangeConstants&) const = default;
};

// Constants of the challenge answers; the routines are the same on both sides.
struct ChallengeConstants {
  std::array<std::uint8_t, 9> startRoundKey{};
  std::uint32_t serialBase = 0, serialStep = 0;
  std::uint32_t regionBase = 0;

  // The bus keypads' start challenge: eight bytes (after "ISP", before CR) in, eight
  // answer bytes out, nine rounds of neighbour mixing.
  std::array<std::uint8_t, 8> answerStart(std::array<std::uint8_t, 8> c) const;
  // The answer that lets a device accept a new serial number.
  std::uint32_t answerSerial(std::uint32_t x) const;
  // The answer that lets a keypad accept new region registers.
  std::uint32_t answerRegion(std::uint32_t x) const;
  bool operator==(const ChallengeConstants&) const = default;
};

struct DeviceContract {
  // Today's values; the same as every contract file that changes nothing.
  DeviceContract();

  // Frame codec: the byte a device puts after the length of a SyncFrame reply.
  std::uint8_t syncReplyHead = 0;
  // Starting key and sum of the firmware container's payload cipher.
  std::uint32_t containerKeyInit = 0, containerSumInit = 0;
  std::uint16_t usbVendorId = 0;

  // Per-type byte strings: 16-byte wake strings (and update requests), the alternative
  // string of old type 19 keypads, 15-character texts, start, prelude, alternative
  // start, jump, reset and working-speed commands.
  TypedTable wakeStrings, secondWakeStrings, wakeTexts15, startCommands, preludeCommands,
      alternativeStartCommands, jumpCommands, resetRequests, speedCommands;
  std::vector<StartCycle> startCycles;
  std::vector<BusProbe> busProbes;

  // Type 7 keypads: greeting, answer, head of the speed command, check byte start.
  std::string type7Greeting, type7Answer, type7SpeedHead;
  std::uint8_t type7CheckStart = 0;
  // Guard bytes after the 0xFE restart request and after the 0xA5 unprotect command.
  std::array<std::uint8_t, 5> challengeRestartGuard{};
  std::array<std::uint8_t, 8> unprotectGuard{};
  // Unlock sequences before the erase command, each command acknowledged by "+".
  std::array<std::string, 2> unlockType262, unlockPagedFlash, unlockSk5, unlockSk3Sk11, unlockSk30;
  std::string erasePrepare49, writeFinish49, finishSk24, closeSk17Sk19;
  // Image version characters 2..17 marking an image installable over any version.
  std::string neutralVersionMarker;
  ChallengeConstants challenges;
  std::string versionWindowRequest, type10Start;
  // The application's default-settings exchange.
  std::string defaultsRequest, defaultsGreeting, defaultsCommand, defaultsDone;
  ScramblerConstants scrambler;
  ExchangeConstants exchange;
  // Seeds of the block signatures images carry.
  std::uint32_t tableChecksumSeed = 0, programIdentitySeed = 0;

  // The text that wakes a type's loader: its wake string, or its 15-character text
  // with what the family adds (the dialer two 0xFF before it, the sirens their type
  // byte after it); empty when the type has neither.
  std::string wakeText(std::uint16_t type) const;
  // The three start commands of a type's cycle; null when the type has none.
  const StartCycle* startCycleOf(std::uint16_t type) const;
  // The per-block checksum a comparison table stores.
  std::uint32_t tableBlockChecksum(const std::uint8_t* block) const;
  // The identity of a record image's program memory.
  std::uint32_t programIdentity(const std::uint8_t* program, std::size_t bytes) const;
  // Check byte of the type 7 speed command: rotate left by one, then add, over the
  // head and the ParamPair, from type7CheckStart.
  std::uint8_t type7SpeedCheck(std::span<const std::uint8_t> headAndPair) const;

  bool operator==(const DeviceContract&) const = default;
};

namespace contract {

// ---- Loader speeds -------------------------------------------------------------------
// A ParamPair appended to a wake string (or sent after ":" to raise the link speed)
// is the timer reload a loader programs into its UART; these are the speeds each
// family's clock gives for the values the updater sends.
struct ParamPairSpeed {
  std::uint16_t pair;
  std::uint32_t baud;
};
// Keypads and expanders on the slower clock (types 1..10, 19, 21..23, 46..48, 56..58,
// 66, 255 and the speed-list families).
inline constexpr ParamPairSpeed kKeypadPairSpeeds[] = {
    {0xFF64, 2400}, {0xFFB2, 4800}, {0xFFD9, 9600}, {0xFFEC, 19200}, {0xFFF3, 28800}, {0xFFF6, 38400},
};
// The same reload values on a clock twice as fast (types 11, 13, 17, 18, 31, 32, 254):
// each value gives twice the speed.
inline constexpr ParamPairSpeed kFastKeypadPairSpeeds[] = {
    {0xFF64, 4800}, {0xFFB2, 9600}, {0xFFD9, 19200}, {0xFFEC, 38400}, {0xFFF3, 57600}, {0xFFF6, 76800},
};
// Control panels and GSM modules woken by the wake-string routine: 0x9832 and 0x3066
// keep the speed the wake string came at; 0xDD0F raises the link to 57,600 baud.
inline constexpr ParamPairSpeed kPanelPairSpeeds[] = {{0xDD0F, 57600}};
// Bus keypads and modules raised by 0x080B to 115,200 baud.
inline constexpr ParamPairSpeed kBusKeypadPairSpeeds[] = {{0x080B, 115200}};

// Speed of the loader of a card found by the card-bus scan (after its probe reply at
// 4,800 baud, even parity); no parity.
inline constexpr std::uint32_t kCardLoaderBaud = 19200;

// ---- Block checksums of comparison tables ------------------------------------------
// A comparison request names one 128-byte block of program memory; the boot loader
// answers with a 32-bit value computed over the block as it sits in its memory.
inline constexpr std::size_t kCompareBlockBytes = 128;

// The block signature: from a seed, per byte i: add the byte, fold bits 7..14 down by
// three, add i mod 7, rotate left by one.
inline constexpr std::uint32_t blockSignature(std::uint32_t seed, const std::uint8_t* block) {
  std::uint32_t v = seed;
  for (std::uint32_t i = 0; i < kCompareBlockBytes; ++i) {
    v += block[i];
    v ^= (v & 0x7F80u) >> 3;
    v += i % 7;
    v = (v << 1) | (v >> 31);
  }
  return v;
}

// Images whose size kind carries a comparison table store, per block, the value the
// boot loader computes for that block: the signature from the contract's fixed seed,
// so the answer depends only on the block's content, not on where the loader maps it.


// ---- Identity of record images -------------------------------------------------------
// The loader of a device whose firmware comes as a record image (one identity value
// per processor) answers the identity request "I" with a value it computes over its
// program: the block signature chained over every 128-byte block from address 0 up
// to the last block that is not blank (all 0xFF). Images carry the same value, so a
// device holds an image exactly when the two agree.
inline constexpr std::uint32_t programIdentity(std::uint32_t seed, const std::uint8_t* program, std::size_t bytes) {
  std::size_t end = bytes / kCompareBlockBytes;
  for (; end > 0; --end) {
    bool blank = true;
    for (std::size_t i = 0; i < kCompareBlockBytes && blank; ++i)
      blank = program[(end - 1) * kCompareBlockBytes + i] == 0xFF;
    if (!blank) break;
  }
  std::uint32_t v = seed;
  for (std::size_t n = 0; n < end; ++n) v = blockSignature(v, program + n * kCompareBlockBytes);
  return v;
}

// Commands of the module buses (expanders and access-control modules): the payload
// bytes the updater sends and the modules answer. The bus framing around them comes
// from the frame codec.
namespace bus {
// Group requests by address prefix: every module whose address AND mask equals the
// value answers; the second form only modules already in their loader.
inline constexpr std::uint8_t kPrefixQueryApplication = 253;
inline constexpr std::uint8_t kPrefixQueryLoader = 254;
// Group request by range: every module whose address lies in low..high answers.
inline constexpr std::uint8_t kRangeQuery = 0xFC;
inline constexpr std::uint8_t kEnterLoader = 0xA4;
inline constexpr std::uint8_t kRestart = 0xF4;
inline constexpr std::uint8_t kVersionQuery = 'Y';
inline constexpr std::uint8_t kRecordPreparation = 0xDD;
inline constexpr std::uint8_t kRecordQuery = 'W';
inline constexpr std::uint8_t kTagQuery = 'I';
// Prepare for erasing and writing: the command and its guard byte.
inline constexpr std::uint8_t kPrepare = 0xF1;
inline constexpr std::uint8_t kPrepareGuard = 0xAA;
inline constexpr std::uint8_t kErase = 0x8B;
inline constexpr std::uint8_t kMissingBlocksQuery = 0xF2;
inline constexpr std::uint8_t kBlockWrite = 0x83;
}  // namespace bus

// One-byte commands of the serial boot loaders, the same for every maker: both the
// updater and the device models take them from here.
namespace loader {
inline constexpr std::uint8_t kEraseOld = 0x6B;   // loaders before version 5.00
inline constexpr std::uint8_t kEraseNew = 0x8B;
inline constexpr std::uint8_t kEraseSk10 = 0x10;
inline constexpr std::uint8_t kBlankCheck = 0x95;
inline constexpr std::uint8_t kWriteOld = '#';    // loaders before version 5.00
inline constexpr std::uint8_t kWriteNew = 0x83;
inline constexpr std::uint8_t kRestart = 0xF4;
// Restart request of the second-generation panels; the contract's guard follows.
inline constexpr std::uint8_t kChallengeRestart = 0xFE;
// Read-protection release; the contract's guard follows.
inline constexpr std::uint8_t kUnprotect = 0xA5;
// Timing: the command and the 16-bit timing value (low byte first); the loaders of
// one group take the fixed pair instead.
inline constexpr std::uint8_t kTiming = 0x8A;
inline constexpr std::array<std::uint8_t, 2> kFixedTiming = {0x5A, 0x08};
// Queries: the version, the identification record, a block's answer (plain or as
// the verify form) and the identity of program memory.
inline constexpr std::uint8_t kVersionQuery = 'Y';
inline constexpr std::uint8_t kRecordQuery = 'W';
inline constexpr std::uint8_t kCompareBlock = 'L';
inline constexpr std::uint8_t kVerifyBlock = 'C';
inline constexpr std::uint8_t kIdentityQuery = 'I';
// Link speed: this byte and the ParamPair of the new speed (low byte first).
inline constexpr std::uint8_t kLinkSpeed = ':';
// The legacy parameter block and its complement, eight bytes each.
inline constexpr std::uint8_t kLegacyBlock = '(';
inline constexpr std::uint8_t kLegacyComplement = 'T';
// Ends the programming of the kinds that finish their write.
inline constexpr std::uint8_t kFinishWrite = '2';
// The serial number exchange: the query (after an all-ones byte) and the write
// (serial, complement and answer in hex, then CR). The query's reply begins with the
// accepted mark; the write is answered by the written or the refused line.
inline constexpr std::string_view kSerialQuery = "\xFF#?\r";
inline constexpr std::string_view kSerialWrite = "#!";
inline constexpr std::string_view kSerialAccepted = "#+";
inline constexpr std::string_view kSerialWritten = "#+\r";
inline constexpr std::string_view kSerialRefused = "#-\r";
// The bus keypads' start challenge: this text, eight challenge bytes, CR.
inline constexpr std::string_view kStartChallenge = "ISP";
// The start command of the hex-text modules (types 24 and 86).
inline constexpr std::string_view kHexTextModuleStart = "\xA5\xD2";
// The start text of the modules that take one, and the USB loaders' ready text.
inline constexpr std::string_view kStartIspMode = "Start ISP mode\r\n";
inline constexpr std::string_view kUsbReady = "ISP-Ready";
}  // namespace loader

// Commands of the option registers, by the kind of chip.
namespace options {
// STM8: read (protection byte, options, check pair), set the protection byte, write
// the options, and the unlock sequences.
inline constexpr std::uint8_t kStm8Read = '5';
inline constexpr std::uint8_t kStm8Protect = '4';
inline constexpr std::uint8_t kStm8Write = '3';
inline constexpr std::uint8_t kStm8Unlock = '1';
// STM32 byte form: read three bytes (loaders before "200": the old read, two bytes),
// a flash key, and set the first, second and third byte (old forms likewise).
inline constexpr std::uint8_t kBytesRead = 0xA0;
inline constexpr std::uint8_t kBytesReadOld = 0xB1;
inline constexpr std::uint8_t kFlashKey = 0xCC;
inline constexpr std::uint8_t kSetFirst = 0xA1;
inline constexpr std::uint8_t kSetFirstOld = 0xB2;
inline constexpr std::uint8_t kSetSecond = 0xA2;
inline constexpr std::uint8_t kSetThird = 0xA3;
inline constexpr std::uint8_t kSetThirdOld = 0xB3;
// STM32 word form: read six bytes; write the 23-byte option word.
inline constexpr std::uint8_t kWordsRead = 0xB0;
inline constexpr std::uint8_t kWordsWrite = 0xB1;
// Guarded chips: "+" while read-out protection is off.
inline constexpr std::uint8_t kGuardQuery = 0xA4;
}  // namespace options

// Region write: this command byte, the 8 register bytes, then the region challenge's
// answer to the keypad's current challenge (4 bytes, least significant first).
inline constexpr std::uint8_t kRegionWriteCommand = 0xDD;
// Its reply: "REG", the 8 register bytes, then this byte.
inline constexpr std::string_view kRegionReplyHead = "REG";
inline constexpr std::uint8_t kRegionReplyEnd = 0xAA;

}  // namespace contract
}  // namespace isp
