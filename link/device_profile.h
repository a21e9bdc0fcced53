#pragma once
// One profile per device type: how its loader is woken and at which speeds, what the
// updater announces and awaits around the wake-up, and the classes and quirks that
// decide its link, framing and verification. The updater resolves a type into its
// profile once and reads the columns; the simulator builds its devices from the
// same rows, so device and updater cannot drift apart. Speeds are in baud.
#include <cstdint>
#include <span>
#include <string_view>

#include "link/device_classes.h"
#include "link/flash_timing.h"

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
  KeypadFallback,   // own wake string, [second string, then type 9's message]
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
  bool fillersBeforeText = false;    // the fifteen-byte wake text follows two 0xFF instead of ending in the type byte
};

// What a start-command row sends.
enum class StartForm : std::uint8_t {
  Frame,              // the family's start command as a frame; nothing awaited
  FrameThenQuestion,  // the fixed start frame, reopen at the answer speed, "?"
  HexPair,            // A5 D2, reported as "sent"; "?" reported as "recd"
  Block,              // the start command as a data block, then "?"
  None,               // the port is opened, nothing is sent
};

// How a bus keypad's application is asked to start its loader.
enum class BusStart : std::uint8_t {
  None,         // the loader runs already (or the user restarts the device)
  LongFiller,   // 256 × 0xFF with pauses near the end, then the start command
  ShortFiller,  // two 0xFF, then the start command
  StartText,    // two 0xFF, then the start text
  WakeString,   // break and the wake string
};

// How a bus keypad's loader greets.
enum class BusGreeting : std::uint8_t {
  Challenge,   // "ISP" + eight challenge bytes + CR, answered; then "?"
  Standard,    // the eight-"?" greeting; an attended restart waits without limit
  Attended,    // the eight-"?" greeting; without limit unless fully automatic
  Plain,       // single "?" greetings, the plain sixteen-byte block
  PowerCycle,  // the eight-"?" greeting after the user's power cycle
  Filler,      // the eight-"?" greeting after the filler start
};

struct BusKeypadEntry {
  bool prelude = false;             // the family's prelude frame at 115,200 baud first
  bool rawPrelude = false;          // that frame goes out raw, as on a direct line
  BusStart start = BusStart::None;
  std::uint32_t startBaud = 0;      // 0: the port stays as it is
  std::uint32_t firstStartBaud = 0;          // the first attempt's speed; 0 = startBaud
  std::uint8_t alternativeStartAfter = 0;    // attempts before the alternative start; 0 = never
  std::string_view startText{};
  BusGreeting greeting = BusGreeting::Challenge;
  std::uint32_t greetingBaud = 0;
  std::uint32_t greetingMs = 6000;  // greeting time-out of the unattended forms
  bool greetingKeepsPort = false;   // the greeting is awaited at the speed the start left
};

// The announcement line of the restart form.
enum class RestartLine : std::uint8_t { Waiting, PowerCycle, Starting, Silent };
// Whether the ready text is awaited after the exchange.
enum class ReadyText : std::uint8_t { Awaited, NotInRestart, None };

// How a device that programs itself tells the updater, waiting after the update,
// that it has finished.
enum class DoneSignal : std::uint8_t {
  PortBack,          // none: its serial port is back and opens again
  Run,               // "run", read straight from the port; its application runs
  Question,          // "?": it starts as after power-on
  Ready,             // "rdy": its loader runs
  ReadyThenRestart,  // "rdy", and the pass goes on in restart mode
  VersionPoll,       // none: it stays attached and is asked for its version until it answers
  UsbReturn,         // none: it comes back as a USB device
};

// The wait while a device programs itself after an update.
struct SelfProgramming {
  DoneSignal signal = DoneSignal::PortBack;
  std::uint32_t listenBaud = 0;    // the port listens here meanwhile; 0 = as it is
  std::uint32_t limitMs = 75'000;  // how long it may take
  bool awaited = true;             // false: a reconnection pass goes on without waiting for it
};

// Which unlock sequence goes before an erase.
enum class FlashUnlock : std::uint8_t {
  BySizeKind,  // the image's size kind decides (paged flash, SK5, SK3/SK11, SK30)
  Paged,       // a paged flash whatever the size kind
  NeverPaged,  // never the paged-flash sequence; the other size kinds as usual
  Own,         // a sequence of its own
};

// Working speed after the loader answered (unless slow mode); baud 0 = none.
struct WorkingSpeed {
  std::string_view line;  // "Setting up RS ... bps"
  std::uint32_t baud = 0;
  std::uint16_t drainMs = 0;  // after reopening, before "ok"
};

// Link-speed raise: the ParamPair to ask for and the speed it gives; pair 0 = none.
struct SpeedTarget {
  std::uint16_t pair = 0;
  std::uint32_t baud = 0;
};

struct DeviceProfile {
  std::span<const std::uint16_t> types{};
  WakeRow wake;
  // Quirks of the wake-up procedures.
  StartForm start = StartForm::Frame;
  bool startFillers = false;            // 31 × 0xFF, 50 ms apart, after the start command
  bool olderWakeFallback = false;       // the second wake string, then type 9's wake message
  bool restartGreetingUntimed = false;  // restart mode: the greeting without time-out even after an update
  bool partReadyProgress = false;       // part-ready queries shown as progress, at most 150 after an update
  bool restartByResetRequest = false;   // a wrong part-ready reply: the reset request, not the challenge
  BusKeypadEntry bus{};
  // Lines around the wake-up.
  std::string_view serviceInstruction{};  // what the user must do first; empty = nothing
  std::string_view startingLine = "Starting ISP mode";
  RestartLine restartLine = RestartLine::Waiting;
  // After the exchange.
  ReadyText readyText = ReadyText::Awaited;
  bool sendsStartIspMode = true;  // "Start ISP mode\r\n" before the ready text
  bool showsBusAddress = false;   // "ok #address" after the ready text
  bool reenumerates = false;      // the USB serial converter re-enumerates after the start
  bool tellsToReplug = false;     // ... and the user is told to unplug and plug the cable
  WorkingSpeed workingSpeed{};
  SpeedTarget speedTarget{};
  // Classes.
  bool hid = false;                // reached over USB HID (unless a serial port is picked)
  bool hidChain = false;           // chained 64-byte reports; otherwise one report per block
  bool hidForwardPrefix = false;   // stuffed forwarded blocks carry the forward prefix
  bool noScrambling = false;       // serial data blocks never scrambled
  bool tagged = false;             // tagged bus keypads: pauses after breaks and resets
  bool secondGenPanel = false;     // the second-generation panel: its own keep-alive, long-operation waits
                                   // per processor, the 0xFF prefix of the filler mode
  bool slowModeOffered = false;
  bool restartHidden = false;      // "&Restart" hidden (the bus panel: unless reached directly)
  bool memoryImage = false;        // programs itself from an image kept in memory
  bool verifyByCompare = true;     // verified after writing by comparing blocks
  bool versionCheck = false;       // conflict flag starts set when the loader reported no type
  bool twoProcessorPanel = false;  // as the type a loader reports
  bool blocksAsFrames = false;     // serial data blocks framed like any request
  bool skipsUncomparedBlock = false;  // the keypads' uncompared block is left out of comparison
  bool noOptionCheck = false;      // option registers: nothing to check
  // After an update.
  SelfProgramming selfProgramming{};
  bool serialNumber = false;       // the "#?"/"#!" serial number exchange; the success line waits for it
  bool defaultsByText = false;     // default settings restored by the "$" text exchange, on request
  bool regionRewritable = false;   // the region in the option registers may be rewritten by a "REG=" argument
  // Version replies.
  bool panelBusModule = false;     // on the large panel's RS-485 bus (the panel itself included): an
                                   // unanswered version query is followed by frame A4
  std::uint16_t readAs = 0;        // a loader reporting this type is taken as that one; 0 = as reported
  std::string_view readAsFromVersion{};  // ... and an image older than this conflicts with that loader
  // Version texts of the old form (on the device or in the image).
  bool languageInVersionText = false;   // its third character is the language: a difference is a language conflict
  bool oldVersionTextConflicts = false; // one on either side is a conflict
  // The session around it.
  bool usbOrSerial = false;              // the connection dialog asks between USB and a serial port
  bool directConnectionOffered = false;  // "&Direct connection" offered (where the service marker is)
  bool keepsDoNotScanOffer = false;      // the "do not scan" box stays offered over USB as well
  bool servesExpanderFiles = false;      // serves its expanders' firmware itself: Stop stays available all
                                         // session, no restart box, the expanders box offered
  bool fullAutoByRestart = false;        // the full automatic mode always restarts it into its loader
  bool smallPanel = false;               // a set holding these makes the image dialog about them
  bool keepsSetCaption = false;          // a delivered set holding its image keeps the set's caption
  std::span<const std::uint16_t> followOnImages{};  // when its own image is already in, the first of
                                                    // these the set holds runs next, as its companion
  bool questionsOncePerSession = false;  // no "Continue ?" or downgrade question after a write of the
                                         // session succeeded
  std::string_view moduleUpdateBelow{};    // an ISP module version below this is updated first (AUXIMG)
  std::string_view settingsLostLeaving{};  // a device of this version loses its settings when given
                                           // another: asked first
  // Writing.
  bool stopWhileWriting = false;        // Stop stays available while it is written
  bool writtenWithoutErase = false;     // no erase and no blank check before writing
  FlashUnlock unlock = FlashUnlock::BySizeKind;
  bool slowBlankCheck = false;          // blank check bytes come slowly; the wait is shown as progress
  FlashClass flash = FlashClass::BySizeKind;  // how long its flash work takes (flash_timing.h)
  bool gsmModuleFlash = false;          // the erase is prepared and the write finished by commands of their own
  bool writesBlankBlocks = false;       // blocks of 0xFF are written too
  bool noFinishCommand = false;         // no "2" after verifying (size kinds SK21..SK23, SK26..SK29)
  bool optionBytesUnread = false;       // STM8 option bytes are written but never read back
  bool optionsUnguarded = false;        // SK16..SK19 images: no guarded option-register check
  bool startsAtBlock24 = false;         // its image is written and compared from the keypads' block 24
  bool quickLongOperations = false;     // a long operation (erase, blank check) answers within the quick bus
                                        // module's time
  // Leaving the loader.
  bool restartWithoutReply = false;     // the restart goes out as a bare block, then a pause
  bool restartedAgainUnstuffed = false; // reached over stuffed HID framing: a second restart without it
  bool keepsHidOnRestart = false;       // its HID device stays attached across the restart
  bool restartMarkOnLeaving = false;    // an empty block with the restart mark after the restart
  bool lineClearedOnLeaving = false;    // its line cleared for 400 ms after the restart
  // The pass after it programmed itself.
  bool noRestartAfterUpdate = false;    // that pass restarts nothing
  bool reconnectsAtOnce = false;        // does not re-enumerate: that pass starts at once
  bool wokenAgainAfterProgramming = false;  // restart-hidden, yet woken again in that pass
  // Reached over USB in that pass.
  bool leavesUsbAfterUpdate = false;    // it drops off the bus before it programs itself: awaited gone first
  bool returnAwaitedOnAttach = false;   // the attach waits for it to come back, at most selfProgramming.limitMs
  bool reportsModuleUpdates = false;    // it reports each module it updated ("OK:ETH" ...) while it programs itself

  // Cards on a bus, found by their address: the session asks for it.
  bool addressedOnBus() const { return wake.procedure == WakeProcedure::BusScan; }
  // Back in its loader once its programming ends: no new wake-up.
  bool backInLoaderAfterProgramming() const { return selfProgramming.signal == DoneSignal::ReadyThenRestart; }

  // Updated through the large panel's bus expander session, which reports the outcome:
  // no success line of the updater's own. These modules sit at a bus address, which
  // the line naming the reached module shows.
  bool throughBusExpander() const { return wake.procedure == WakeProcedure::ExpanderSession; }
};

// Types handled together beyond their rows: the products a firmware set delivers as
// one, and the modules that stand in for one another on a bus or a USB list.
enum class TypeGroup : std::uint8_t {
  SmallPanels,              // the small panel family, in picking order
  MidSizePlus,              // the mid-size Plus modules
  WirelessControllers,
  WirelessControllers915,   // the 915 MHz controllers
  WirelessKeypads,
  CommunicatorSystem,       // the network checkers and their USB modules
  GprsModules,
  AccessControlBus,         // the access-control controller and its bus modules
  LargePanelBus,            // the large panel's bus: its expanders and the panel itself
  LargePanelBusModules,     // ... without the panel
  OptionalSmallPanelPair,   // small panels a delivered family may leave out, both or neither
  NetworkCheckers,
  NetworkCheckerModules,    // the USB modules the network checkers are reached through
  AccessControlController,
  AccessControlModules,
};
std::span<const std::uint16_t> typesOf(TypeGroup group);

// Questions about the type an identification record names (the hardware's, the
// image's) rather than the working type; some of these name hardware without a row.
// Class-3 hardware records of a type that needs doubled timing...
bool doubleTimingRecordType(std::uint16_t recordType);
// ...unless the image's class-3 record is of a type that needs single timing.
bool singleTimingRecordType(std::uint16_t recordType);

// How the compatibility check takes a device of one type given the image of another
// (or of its own type, where the board keeps its identity bytes).
enum class TypePairRule : std::uint8_t {
  None,                  // no rule: another type's image is a conflict
  CrossType,             // a sibling type: only with the language server's consent
  CrossTypeNewIdentity,  // as CrossType, and the board gets new identity bytes
  KeepIdentity,          // same board type: its identity bytes stay
  Conflict,
  Override,              // allowed, with a warning line
  Allowed,
};
TypePairRule typePairRule(std::uint16_t hardware, std::uint16_t file);

// The lowest version a device with a region in its option registers may be given;
// empty for the others.
std::string_view lowestRegionVersion(std::uint16_t type);

// The highest type number of the ordinary numbering: walks over every type end
// here (the directly wired RS-485 panel's own number lies outside it).
constexpr std::uint16_t kHighestDeviceType = 262;

// The profile of a type (after the RS-485 mapping); types without a row of their
// own get the profile of unlisted types. A table lookup: callers may ask as often
// as they like.
const DeviceProfile& profileOf(std::uint16_t mappedType);
std::span<const DeviceProfile> deviceProfiles();

}  // namespace isp
