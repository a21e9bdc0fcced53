#pragma once
// The reusable exchanges that bring a device's boot loader up: wake strings sent at
// several speeds, the card-bus scan, the question-mark greetings, the restart
// through a vanishing USB serial adapter, and the version query that follows most
// entries. Each routine is one self-contained exchange over the serial port; the
// family values (wake strings, probe letters, speeds) come from the caller.
//
// Speeds are in baud. Failure is AbortRequested being set
// (and, for the query routines, their result); the routines keep no state of their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "link/channel.h"
#include "platform/bytes.h"

namespace isp {

class Engine;

// The normalised answer to the version query "Y".
struct VersionReply {
  Bytes text;                    // the reply as classified ("V": x, y blanked to 00 00 FF FF)
  std::uint16_t type = 0;        // the type the loader reported; 0 = none
  std::uint8_t language = 255;   // "L" replies only
  std::uint16_t reportedAs = 0;  // the type the loader said when it is read as another (type); 0 = none
};

// How far a collected version reply has got.
enum class VersionVerdict { Incomplete, Valid, Invalid };

// Classifies the bytes collected so far (normalising them in place when valid).
// singleReportHid: the device uses single HID reports, whose "W" replies come padded.
VersionVerdict classifyVersionReply(Bytes& reply, bool singleReportHid);

// Seven 0xFF, 200 ms of discarded input, the eighth 0xFF: the line break of the wake-ups.
void SendBreak(Engine& e);

// Six attempts at 19,200/9,600/4,800 baud, the wake string followed by a ParamPair or
// (withMultiplier) a multiplier byte; stops at the first "?". Returns the last
// ParamPair sent (0 = none).
std::uint16_t EnterByWakeString(Engine& e, std::string_view wake, bool withMultiplier);

// One attempt per listed speed and parity, the wake string followed by two bytes of
// `pairs` each; sets AbortRequested when no "?" came. Returns the last ParamPair sent.
std::uint16_t EnterByWakeList(Engine& e, std::string_view wake, std::uint32_t restartBaud,
                              std::span<const std::uint32_t> bauds, std::string_view parities,
                              std::span<const Byte> pairs);

// The wake string followed by F3 FF at 57,600 baud, then "?" at 57,600 (restart: 19,200).
// Returns the ParamPair sent (0 in restart mode).
std::uint16_t EnterFixedSpeedLoader(Engine& e, std::string_view wake);

// Probes the card bus (4,800 baud, even parity) at TargetAddress or, for 255, at
// 0..15, then waits for the found card's "?" at the loader speed. True when a card
// answered; TargetAddress is then its address.
bool ScanBusForLoader(Engine& e, std::string_view request, std::string_view reply, std::string_view altRequest,
                      std::string_view altReply, std::uint32_t loaderBaud, std::uint32_t restartBaud);

// Waits for the loader's "????????" greeting (greetingTimeoutMs, 0 = none), agrees the
// scrambler state, then waits for "?" (noTimeout: without deadline).
void EnterGreetingLoader(Engine& e, std::uint32_t restartBaud, std::uint32_t normalBaud, bool alreadyInLoader,
                         bool noTimeout, std::uint32_t greetingTimeoutMs, bool keepPort);

// As EnterGreetingLoader for loaders that greet with one "?" and take the sixteen
// bytes 00..0F unscrambled instead of the scrambler agreement.
void EnterPlainGreetingLoader(Engine& e, std::uint32_t restartBaud, std::uint32_t normalBaud,
                              bool alreadyInLoader, bool noTimeout, std::uint32_t greetingTimeoutMs, bool keepPort);

// The "$" text exchange that makes a module restore its default settings; closes the
// port in every case. True when the module confirmed.
bool RestoreDefaultsByText(Engine& e);

// Sends the restart request and follows the device's USB serial adapter while it
// vanishes and comes back (bounded by 24 s; expiry aborts).
void RestartAndReconnect(Engine& e, std::span<const Byte> request);

// Restarts a second-generation panel's application into its loader: FE + guard gives
// a 4-byte challenge, its complement arms the restart, then RestartAndReconnect.
void ChallengeRestart(Engine& e);

// Sends "Y" until `repeats` equal valid replies came in a row (0 = 3) within `attempts`
// queries (0 = 9). True on success, with the reply in `out`.
bool ReadVersion(Engine& e, WriteMode mode, int repeats, int attempts, VersionReply& out);

// The 32-bit little-endian word at `position` of the working image (0 past its end).
std::uint32_t ReadImageWord(const Engine& e, std::size_t position);

}  // namespace isp
