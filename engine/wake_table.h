#pragma once
// The wake-up of every device family as data: which procedure a type's loader is
// reached by, at which speeds, with which ParamPair, deadline and number of tries;
// the announcement lines, the working speeds and the link-speed raise. The
// procedures themselves live in boot_entry.cpp; the device-side byte strings come
// from link/device_contract.h.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/device_classes.h"

namespace isp {

// The few ways a loader is reached; a row picks one and gives it its values.
enum class WakeProcedure : std::uint8_t {
  Nothing,          // nothing is sent
  ServiceFunction,  // the user starts the loader by service functions; "?" awaited
  WakeMessage,      // [break], wake text + ParamPair, [reopen], "?"
  SpeedSweep,       // the wake message at each listed speed in turn, soft waits
  GreetingAnswer,   // fixed greeting, fixed answer, then the speed command
  StartCommand,     // a start command (frame or data block), "?" or nothing
  AtWake,           // modem: "a", "ate0\r" twice, then the wake message
  WakeStringRoutine,
  BusScan,
  FixedSpeed,
  KeypadFallback,   // own wake string, second string, then type 9's message
  WakeList,
  RequestGreeting,  // update request, then the eight-"?" greeting
  VersionWindow,    // USB: version queries in a window
  UsbJump,          // USB: version query, jump command, re-enumeration
  Converter,        // start command, then the USB serial converter re-enumerates
  GreetingOnly,
  HidRounds,        // USB: empty block / "ISP", jump, then up to 16 version queries
  StartCycle,       // three start commands in turn, growing waits
  EncryptedStart,
  FrameGreeting,    // a start frame, then the eight-"?" greeting
  ExpanderSession,  // large-panel bus expanders: handed over
  PartReady,        // the loader runs: equal part-ready replies three times
  BusKeypad,
  RetrySpeeds,      // a start at up to three speeds in turn, growing waits
};

struct WakeRow {
  std::span<const TypeRange> types;
  WakeProcedure procedure = WakeProcedure::Nothing;
  std::uint32_t baud = 0;            // port speed of the exchange
  std::uint32_t restartBaud = 0;     // in restart mode; 0 = as normal
  std::uint16_t pair = 0;            // ParamPair after the wake text; 0 = none
  bool wakeBreak = false;            // a break before the wake text
  std::uint16_t splitMs = 0;         // split delay of the wake text
  std::int16_t drainAfterMs = -1;    // drain after the wake text; -1 = none
  std::uint32_t answerBaud = 0;      // reopen here before waiting; 0 = keep
  std::uint32_t deadlineMs = 1200;   // for the first reply; 0 = none
  std::uint32_t restartDeadlineMs = 0;
  bool sendInRestart = false;        // restart mode runs the normal entry (wake text, start command) too
  std::uint8_t tries = 1;
  std::uint32_t greetingMs = 0;      // greeting time-out of the eight-"?" loaders
  std::span<const std::uint32_t> bauds{};     // speed lists
  std::span<const std::uint16_t> pairs{};     // one ParamPair per listed speed
  std::string_view parities{};                // one parity letter per listed speed
  std::uint8_t firstIndex = 0;       // where a cycling list starts
  bool bytewise = false;             // wake text one byte at a time, 10 ms apart
  bool multiplier = false;           // the wake-string routine with the multiplier byte
  bool restartGreeting = false;      // restart mode: the eight-"?" greeting, no greeting time-out
  bool awaitsReply = true;           // false: the exchange waits for nothing; the ready text is the first reply
};

// The row of a type (after the RS-485 mapping); the "nothing is sent" row for others.
const WakeRow& wakeRowOf(std::uint16_t mappedType);
std::span<const WakeRow> wakeRows();

// Working speed after the loader answered (unless slow mode).
struct WorkingSpeed {
  std::string_view line;  // "Setting up RS ... bps"
  std::uint32_t baud;
  std::uint16_t drainMs;  // after reopening, before "ok"
};
std::optional<WorkingSpeed> workingSpeedOf(std::uint16_t mappedType);

// Link-speed raise: the ParamPair to ask for and the speed it gives.
struct SpeedTarget {
  std::uint16_t pair;
  std::uint32_t baud;
};
std::optional<SpeedTarget> speedTargetOf(std::uint16_t type);

// The announcement line in restart mode; empty = none.
std::string_view restartAnnouncementOf(std::uint16_t mappedType, bool firstWake);
// Outside restart mode: what the user must do first (empty = nothing), then the
// line that says the wake-up runs.
std::string_view serviceInstructionOf(std::uint16_t type);
std::string_view startingLineOf(std::uint16_t type);

// Types that must see the ready text after "Start ISP mode\r\n" (and whether that
// text is sent at all).
bool readyTextWanted(std::uint16_t mappedType, bool usesHid, bool restartMode);
bool sendsStartIspMode(std::uint16_t mappedType);
// The converter families whose USB serial port re-enumerates after the start command.
bool reenumerates(std::uint16_t mappedType);

}  // namespace isp
