#pragma once
// The compiled-in defaults of the device contract: every value a device's boot loader
// and this program must agree on that the maker chooses. Only the contract itself
// (link/device_contract.cpp) and tests read this header: the programs take the
// values from the DeviceContract they were given, which a contract file may change.
// Values shared with the permission server are secrets and live in the settings
// instead (with their defaults).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace isp::contract {

// ---- Frame codec --------------------------------------------------------------------
// Header byte a device puts after the length of a SyncFrame reply (the updater skips
// it unread; it mirrors the 04 that opens the header of a request).
inline constexpr std::uint8_t kSyncReplyHeadByte = 0x04;

// ---- Firmware container cipher ----------------------------------------------------
// Starting key and sum of the payload cipher, reset for every entry. Whatever packs
// containers (isp-pack) must use the same pair, or every trailer check fails.
inline constexpr std::uint32_t kContainerKeyInit = 0x6A09E667u;
inline constexpr std::uint32_t kContainerSumInit = 0xBB67AE85u;

// ---- Wake-up strings and boot-loader commands ------------------------------------
// Byte strings are std::string_view over static storage: they may hold any byte
// value (0xFF fillers, NUL), and rows name the device types that send them.

// One row of a per-type table of device byte strings.
struct TypedBytes {
  std::uint16_t type;
  std::string_view bytes;
};

// The bytes a table gives for a type; empty when the type has no row.
constexpr std::string_view bytesFor(std::span<const TypedBytes> table, std::uint16_t type) {
  for (const TypedBytes& row : table)
    if (row.type == type) return row.bytes;
  return {};
}

// A text whose characters are each followed by a filler byte (0xFF or 0xFE): some
// boot loaders sample their line at a guessed speed and only lock onto a character
// that follows an all-ones byte.
template <std::size_t N>
struct Interleaved {
  std::array<char, 2 * (N - 1)> b{};
  constexpr Interleaved(const char (&text)[N], char filler) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      b[2 * i] = text[i];
      b[2 * i + 1] = filler;
    }
  }
  constexpr std::string_view view() const { return {b.data(), b.size()}; }
};

inline constexpr Interleaved kWakeKeypadListA("WLKPD-A1", '\xFF');
inline constexpr Interleaved kWakeExpander35("WLEXP-35", '\xFF');
inline constexpr Interleaved kWakeGsm49("WLGSM-49", '\xFE');
inline constexpr Interleaved kWakeEthernet52("WLETH-52", '\xFF');
inline constexpr Interleaved kWakeRadio65("WLRFM-65", '\xFF');
inline constexpr Interleaved kWakePanel102("WLPNL102", '\xFF');
inline constexpr Interleaved kWakeKeypad123("WLKPD123", '\xFF');
inline constexpr Interleaved kWakeComm127("WLCOM127", '\xFF');
inline constexpr Interleaved kWakeModule66("WAKEMD66", '\xFF');
inline constexpr Interleaved kWakeBusKeypad("BKPD-ISP", '\xFF');
inline constexpr Interleaved kWakeRs485Panel("RS485ISP", '\xFE');

// The 16-byte text each family's boot loader takes as "enter ISP mode" (it is
// followed on the wire by the ParamPair where the family uses one). Also holds the
// 16-character update requests and start texts that play the same role.
inline constexpr TypedBytes kWakeStrings[] = {
    {1, "KPD-LCD ISP WK-A"},  // 1 and 58 differ only in the last character
    {58, "KPD-LCD ISP WK-B"},
    {3, "EXP-ZONE ISP WK3"},
    {5, "TRX-RADIO ISPWK5"},
    {6, "KPD-LED ISP WK-6"},
    {57, "KPD-LED ISP WK57"},
    {8, "EXP-OUT ISP WK-8"},
    {9, "PNL-MINI ISPWK-9"},
    {11, "GSM-MOD ISP WK11"},
    // one family: the control panels woken by the wake-string routine
    {12, "PNL-CTRL ISP WKF"}, {25, "PNL-CTRL ISP WKF"}, {27, "PNL-CTRL ISP WKF"},
    {29, "PNL-CTRL ISP WKF"}, {30, "PNL-CTRL ISP WKF"}, {33, "PNL-CTRL ISP WKF"},
    {36, "PNL-CTRL ISP WKF"}, {37, "PNL-CTRL ISP WKF"}, {40, "PNL-CTRL ISP WKF"},
    {42, "PNL-CTRL ISP WKF"}, {61, "PNL-CTRL ISP WKF"},
    {13, "PNL-SMALL ISPW13"},
    {17, "ACC-CTRL ISP WKX"}, {31, "ACC-CTRL ISP WKX"}, {32, "ACC-CTRL ISP WKX"},
    {18, "EXP-PSU ISP WK18"},
    {19, "KPD-PRX ISP WK19"},
    {56, "KPD-PRX ISP WK56"},
    {104, "KPD-PRX ISPWK104"},
    // update requests of the network panels (answered by the eight-"?" greeting)
    {26, "PNL-NET UPDATE-R"}, {137, "PNL-NET UPDATE-R"}, {160, "PNL-NET UPDATE-R"},
    {162, "PNL-NET UPDATE-R"}, {163, "PNL-NET UPDATE-R"},
    {63, "EXP-BUS START-63"},
    {64, "EXP-BUS START-64"},
    // the generic loaders; 254 runs on 24 MHz parts, 255 on 12 MHz parts
    {254, "GEN-LOADER ISP24"},
    {255, "GEN-LOADER ISP12"},
    // interleaved strings of the speed-list families
    {21, kWakeKeypadListA.view()}, {22, kWakeKeypadListA.view()}, {23, kWakeKeypadListA.view()},
    {35, kWakeExpander35.view()},
    {49, kWakeGsm49.view()}, {92, kWakeGsm49.view()},
    {52, kWakeEthernet52.view()},
    {65, kWakeRadio65.view()},
    {102, kWakePanel102.view()}, {103, kWakePanel102.view()},
    {123, kWakeKeypad123.view()},
    {127, kWakeComm127.view()},
    {66, kWakeModule66.view()},
    // bus keypads woken by an interleaved string; 30199 is the RS-485 panel
    {90, kWakeBusKeypad.view()}, {93, kWakeBusKeypad.view()}, {112, kWakeBusKeypad.view()},
    {126, kWakeBusKeypad.view()}, {132, kWakeBusKeypad.view()}, {143, kWakeBusKeypad.view()},
    {149, kWakeBusKeypad.view()},
    {30199, kWakeRs485Panel.view()},
};

// Every row of a table carries exactly n bytes (checked when compiling).
constexpr bool allOfLength(std::span<const TypedBytes> table, std::size_t n) {
  for (const TypedBytes& row : table)
    if (row.bytes.size() != n) return false;
  return true;
}
static_assert(allOfLength(kWakeStrings, 16));

// Type 19 keypads built before their own string existed answer this one instead.
inline constexpr TypedBytes kSecondWakeStrings[] = {
    {19, "KPD-PRX ISP ALT2"},
};
static_assert(allOfLength(kSecondWakeStrings, 16));

// The 15-character family texts of the modules that take a text rather than a wake
// string: 46 sends it after two 0xFF; 47 and 48 follow it with their type byte.
inline constexpr TypedBytes kWakeTexts15[] = {
    {46, "TEL-DIALER ISP!"},
    {47, "SIREN-MOD ISP-W"},
    {48, "SIREN-MOD ISP-W"},
};
static_assert(allOfLength(kWakeTexts15, 15));

// Short start commands: the payload a family sends instead of a wake string (some
// as a tagged frame, some as a data block; the entry routine decides the framing).
inline constexpr TypedBytes kStartCommands[] = {
    {34, "\x5A\xA5\x49\x53\x50\x21"}, {99, "\x5A\xA5\x49\x53\x50\x21"},  // wake block
    {43, "\xB1\x2B"}, {87, "\xB1\x57"},  // tagged, converter-based modules
    {96, "\xB2\x60"}, {98, "\xB2\x62"}, {130, "\xB2\x82"},
    {50, "\xC5\x32\x00"}, {62, "\xC5\x3E\x00"},
    {116, "\xD1\x74"},
    {157, "\xE6\x9D\x01"}, {158, "\xE6\x9D\x01"}, {218, "\xE6\x9D\x01"}, {219, "\xE6\x9D\x01"},
    {161, "\xE6\xA1\x02"},
    {178, "\xE7\xB2\x52"},  // reset command of the instrument controller
    {240, "\xD4\xF0\x53"},
    // bus keypads started after the 256-byte 0xFF preamble
    {76, "\xA9\x53\x54"}, {77, "\xA9\x53\x54"}, {78, "\xA9\x53\x54"}, {79, "\xA9\x53\x54"},
    {111, "\xA9\x53\x54"}, {119, "\xA9\x53\x54"}, {120, "\xA9\x53\x54"}, {121, "\xA9\x53\x54"},
    {122, "\xA9\x53\x54"}, {124, "\xA9\x53\x54"}, {125, "\xA9\x53\x54"}, {136, "\xA9\x53\x54"},
    {150, "\xA9\x53\x54"}, {239, "\xA9\x53\x54"},
    // bus keypads started after two 0xFF
    {91, "\xAA\x49\x53\x50"}, {94, "\xAA\x49\x53\x50"}, {113, "\xAA\x49\x53\x50"},
    {128, "\xAA\x49\x53\x50"}, {133, "\xAA\x49\x53\x50"},
};

// Sent first to the tag-framed keypads (94 as a raw frame, 95 and 129 tagged).
inline constexpr TypedBytes kPreludeCommands[] = {
    {94, "\xA7\x5E\x01"},
    {95, "\xA7\x5F\x03"},
    {129, "\xA7\x5F\x03"},
};

// The RS-485 panel's third attempt uses this instead of its wake string.
inline constexpr TypedBytes kAlternativeStartCommands[] = {
    {30199, "\xA8\x48\x35\x21"},
};

// Modules 135 and 140 answer one of three start commands depending on their
// hardware revision; the entry tries them in this order.
struct StartCycle {
  std::uint16_t type;
  std::array<std::string_view, 3> commands;
};
inline constexpr StartCycle kStartCycles[] = {
    {135, {"\xD3\x87\x01", "\xD3\x87\x02", "\xD3\x87\x03"}},
    {140, {"\xD3\x8C\x01", "\xD3\x8C\x02", "\xD3\x8C\x03"}},
};

// Makes a USB module leave its application and re-enumerate in its boot loader.
inline constexpr TypedBytes kJumpCommands[] = {
    {41, "\xA4"}, {105, "\xA4"}, {165, "\xA4"},  // the plain one-byte jump
    {262, "\xA1\xA2\xA3\xA4"},
    {141, "\xA4\x8D\x4A"}, {142, "\xA4\x8E\x4A"},  // tagged: jump, type, "J"
    {131, "\xA4\x83\x4A"}, {144, "\xA4\x90\x4A"}, {154, "\xA4\x9A\x4A"}, {191, "\xA4\xBF\x4A"},
};

// The instrument that restarts through its built-in USB serial adapter names its
// model in the reset request.
inline constexpr TypedBytes kResetRequests[] = {
    {179, "RESET:ISP-T179\r\n"},
};

// Working-speed commands sent once the loader answers (unless slow mode): command
// 0xB5 with the divisor of 115,200 baud the loader switches to after acknowledging.
inline constexpr TypedBytes kSpeedCommands[] = {
    {21, "\xB5\x12"},
    {34, "\xB5\x01"}, {90, "\xB5\x01"}, {99, "\xB5\x01"}, {112, "\xB5\x01"},
    {143, "\xB5\x01"}, {149, "\xB5\x01"},
    {49, "\xB5\x06"}, {92, "\xB5\x06"},
    {52, "\xB5\x03"},
    {30199, "\xB5\x06"},
};

// Probe letters of the cards found by scanning the card bus: the scan sends the
// address byte and the request, and the card answers its address and the reply.
// An empty alternative means the card knows only the main request.
struct BusProbe {
  std::uint16_t type;
  std::string_view request, reply, altRequest, altReply;
};
inline constexpr BusProbe kBusProbes[] = {
    {14, "P", "p", "", ""},
    {15, "Q", "q", "", ""},
    {16, "R", "r", "S", "s"},
    {20, "T", "t", "", ""},
    {59, "U", "u", "V", "v"},
    {60, "U", "u", "V", "v"},
    {227, "Z", "z", "", ""},
};

// Type 7 keypads: a fixed greeting/answer pair at 4,800 baud, then a speed command
// of a fixed head, the ParamPair (low byte first) and a check byte.
inline constexpr std::string_view kType7Greeting = "\x1B" "ISP-KP7?";
inline constexpr std::string_view kType7Answer = "\x1B" "ISP-KP7!";
inline constexpr std::string_view kType7SpeedHead = "\x1B\x53\x50\x44\x37\x3A";
static_assert(kType7Greeting.size() == 9 && kType7Answer.size() == 9 && kType7SpeedHead.size() == 6);
// Start value of the check byte of the 9-byte speed command.
inline constexpr std::uint8_t kType7CheckStart = 0xA7;

// Five guard bytes after the 0xFE restart request of the second-generation panels:
// a stray 0xFE on a noisy bus never restarts a panel.
inline constexpr std::array<std::uint8_t, 5> kChallengeRestartGuard = {0x5C, 0xA3, 0x17, 0xE8, 0x42};
// Eight guard bytes after 0xA5 that make a read-protected chip erase itself and
// drop its protection.
inline constexpr std::array<std::uint8_t, 8> kUnprotectGuard = {0x3C, 0xC3, 0x96, 0x69,
                                                               0x5A, 0xA5, 0x0F, 0xF0};

// Unlock sequences sent before the erase command: each is a list of commands, each
// acknowledged by "+" before the next goes.
inline constexpr std::array<std::string_view, 2> kUnlockType262 = {"\xC1\x06\xA5", "\xC1\x06\x5A"};
// SK2, SK4, SK7, SK8, SK9, SK14, SK15 and bus modules 201..207
inline constexpr std::array<std::string_view, 2> kUnlockPagedFlash = {"\xC2\x55\xAA", "\xC2\xAA\x55"};
inline constexpr std::array<std::string_view, 2> kUnlockSk5 = {"\xC3\x12\x34", "\xC3\xED\xCB"};
inline constexpr std::array<std::string_view, 2> kUnlockSk3Sk11 = {"\xC5\x45\x67\x01\x23",
                                                                   "\xC5\xCD\xEF\x89\xAB"};
inline constexpr std::array<std::string_view, 2> kUnlockSk30 = {"\xC6\x0F\xF0", "\xC6\xF0\x0F"};
// GSM modules 49 and 92: prepare the flash before erasing; finish after writing.
inline constexpr std::string_view kErasePrepare49 = "\xC7\x45";
inline constexpr std::string_view kWriteFinish49 = "\xC7\x46";
// SK24 finishing command and the closing command of SK17/SK19 after a good write.
inline constexpr std::string_view kFinishSk24 = "\xC8\x32\x46";
inline constexpr std::string_view kCloseSk17Sk19 = "\xC9";

// The image version characters 2..17 that mark an image installable over any
// version (no downgrade question).
inline constexpr std::string_view kNeutralVersionMarker = "-.-- NEUTRAL ---";

// Constants of the challenge answers (the routines are in device_contract.h).
// The bus keypads' start challenge: the round keys of its nine rounds.
inline constexpr std::array<std::uint8_t, 9> kStartChallengeRoundKey = {0x3D, 0x71, 0xA2, 0x5E, 0xC9,
                                                                        0x14, 0xB7, 0x68, 0xF3};
// The serial-number challenge adds kSerialChallengeBase + round * kSerialChallengeStep.
inline constexpr std::uint32_t kSerialChallengeBase = 0x9E3779B9u;
inline constexpr std::uint32_t kSerialChallengeStep = 0x3C6EF372u;
// The region challenge adds kRegionChallengeBase ^ (round << 8).
inline constexpr std::uint32_t kRegionChallengeBase = 0x7F4A7C15u;

// Seeds of the block signatures that images carry: the comparison tables' per-block
// checksums and the identity of record images.
inline constexpr std::uint32_t kTableChecksumSeed = 0x3C6EF372u;
inline constexpr std::uint32_t kProgramIdentitySeed = 0x5BD1E995u;

// The maker's USB vendor ID (the udev rule in udev/70-isp-hid.rules names it too).
inline constexpr std::uint16_t kUsbVendorId = 0x1D50;

// ---- Boot-loader entry ------------------------------------------------------------
// The one-byte request the network-checker modules (39, 100) take before a version
// query: "wake your loader and listen".
inline constexpr std::string_view kVersionWindowRequest = "\xA0";
// Type 10 expanders start their loader on this, sent at 9,600 baud.
inline constexpr std::string_view kType10Start = "\xFF\xFF\xFF\xFF\x01\x05\x02";

// The application's answers to the default-settings exchange: the greeting line,
// and the line that confirms the restore (it begins "$8F").
inline constexpr std::string_view kDefaultsRequest = "$804B\r\n";
inline constexpr std::string_view kDefaultsGreeting = "$8295\r\n";
inline constexpr std::string_view kDefaultsCommand = "$6ULA476B\r\n";
inline constexpr std::string_view kDefaultsDone = "$8F00\r\n";

// ---- Stream scrambler --------------------------------------------------------------

// Added to the state after every scrambled byte.
inline constexpr std::uint32_t kScrambleStep = 0x6B3A9D27;  // K1
// Added to the state before it is announced to the loader (command 0xC4), so an
// announced state never equals the one that just failed.
inline constexpr std::uint32_t kAnnounceStep = 0x1F4E7C35;  // K2
// The fixed state under which the program's half of the question-mark greeting
// agreement travels.
inline constexpr std::uint32_t kAgreementState = 0xA55A3CC3;  // K3
// Sent three times before an announcement: two end marks (00 "i") around a filler,
// so a loader cut off in the middle of a stuffed block drops it and is ready for
// the announcement.
inline constexpr std::array<std::uint8_t, 5> kScramblerReset = {0x00, 0x69, 0xA5, 0x00, 0x69};  // R
inline constexpr std::uint8_t kScramblerResetFiller = kScramblerReset[2];
// First byte of the announcement block; the four state bytes follow.
inline constexpr std::uint8_t kAnnounceCommand = 0xC4;


// ---- Encrypted block exchange ------------------------------------------------------

// The AES-128 key of the encrypted start exchange, as text (cut or padded with 00 to
// 16 bytes). Burnt into the loaders of the encrypted-start families.
inline constexpr std::string_view kExchangeKeyText = "Qm7#vT2k!R9xw4$L";
// The 5-byte request of the encrypted start exchange: "enter ISP mode".
inline constexpr std::array<std::uint8_t, 5> kEncryptedStartRequest = {0x49, 0x53, 0x50, 0x3F, 0x01};
// A loader that must first be released by its application replies 0xFF and four
// bytes; the program sends those five bytes back encrypted. A loader already
// running replies kEncryptedStartReady.
inline constexpr std::uint8_t kEncryptedStartEcho = 0xFF;
inline constexpr std::array<std::uint8_t, 5> kEncryptedStartReady = {0x49, 0x53, 0x50, 0x21, 0x00};


}  // namespace isp::contract
