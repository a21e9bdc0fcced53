#pragma once
// The boot loaders of the device families as data: one row per family says how the
// loader is woken, at which speeds it listens and answers, how it frames its
// replies, which version reply it gives and what memory it carries. One generic
// model (boot_loader_model.h) runs every row.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "firmware/firmware_set.h"
#include "link/device_contract.h"
#include "link/frame_kind.h"
#include "sim/loader_memory.h"

namespace isp::sim {

// How the loader is reached from the running application.
enum class WakeKind {
  // The wake string and a ParamPair at the listening speed; "?" at the pair's speed.
  WakeString,
  // The wake-string routine of the panels: wake string and ParamPair ("?" at the
  // speed heard), or, for the multiplier form, wake string and a multiplier byte
  // ("?" at 19,200 baud once the multiplier's time has passed).
  PanelWakeString,
  PanelMultiplier,
  // The encrypted 5-byte start exchange, then the "????????" greeting at the loader speed.
  EncryptedStart,
  // The loader greets with "????????" after power-on.
  Greeting,
  // The loader runs from power-on and answers the part-ready (version) query; the
  // application of a second-generation panel restarts into it through the challenge.
  PartReady,
  // A framed start command; "?" in the family's framing.
  StartCommand,
  // A tagged prelude, then "ISP" + an 8-byte challenge + CR; the right answer, one
  // tagged byte at a time, gets "?".
  TagChallenge,
  // Found on the card bus: its address and probe letter at the listening speed
  // (even parity) get its address and the reply letter, then "?" at the loader speed.
  BusProbe,
  // Nothing is sent: the user starts the loader (service functions), which then
  // says "?" at the listening speed a few seconds later.
  SelfStart,
  // A fixed 9-byte greeting gets the fixed answer; the speed command (head,
  // ParamPair, check byte) then gets "?" at the pair's speed.
  GreetingAnswer,
  // A start command (or start text), then the "????????" greeting at the loader speed.
  StartGreeting,
  // The 16-character update request (no ParamPair), then the "????????" greeting.
  UpdateRequest,
  // The loader greets with single "?"; the sixteen bytes 00..0F (a plain block)
  // get "?" once more.
  PlainGreeting,
  // A USB HID device whose application answers its jump command with "ISP-Ready",
  // then leaves the bus and comes back as its loader.
  UsbJump,
};

// First byte of the version reply ("v", "W", "Y", "L" or "V" form).
enum class ReplyForm : char { v = 'v', W = 'W', Y = 'Y', L = 'L', V = 'V' };

struct DeviceFamily {
  std::string_view name{};
  std::span<const std::uint16_t> types{};
  WakeKind wake = WakeKind::WakeString;
  ReplyForm versionForm = ReplyForm::Y;
  ChipKind chip{};
  int processors = 1;             // record images with one header per processor
  std::uint32_t listenBaud = 0;       // the application listens for the wake-up here
  char listenParity = 'N';
  std::uint32_t loaderBaud = 0;       // the loader answers here (unless a ParamPair says otherwise)
  std::uint32_t restartBaud = 0;      // the "?" or greeting after a power cycle
  std::span<const contract::ParamPairSpeed> pairSpeeds{};  // ParamPairs the loader understands
  bool scrambled = true;          // blocks arrive scrambled (not a NoScrambling type)
  bool startsInLoader = false;    // a fresh device is already in its loader
  bool restartGreets = false;     // after 0xF4 the device programs itself and greets again
  bool restartAnswers = false;    // after 0xF4 the loader runs again from power-on and answers the part-ready query
  bool serialNumber = false;      // the "#?"/"#!" exchange
  bool defaultsByText = false;    // the "$" exchange (from the profile)
  bool regionRegisters = false;   // the "DD" register read
  // The loader repeats its "?" every 250 ms this often until it hears something.
  int questionRepeats = 1;
  // After power-on the loader greets with "????????", whatever its wake-up.
  bool powerOnGreets = false;
  // After a restart by the updater (not a power cycle) the loader says "?" at this
  // speed; 0: it starts as after power-on.
  std::uint32_t restartAskBaud = 0;
  // A running loader answers its wake message with "?" again (at the line's speed).
  bool wakeInLoader = false;
  // The start command arrives as a data block rather than raw bytes.
  bool startAsBlock = false;
  // After its start command the loader sends its ready text unasked; with
  // `reenumerates` its USB serial converter then vanishes for a while.
  bool announcesReady = false;
  bool reenumerates = false;  // from the profile
  // The part-ready query "Y" arrives as a lone raw byte, not inside a block: a "Y"
  // outside a block followed by a pause is the query. The family's reset request
  // restarts the device from its loader as from its application.
  bool loneQuery = false;
  // After 0xF4 following a write the device programs or checks itself and then
  // reports the end of programming with this text (at endSignalBaud, 0: the restart
  // speed): "rdy" and then its loader runs; "?" and then it starts as after
  // power-on; "run" and then its application runs.
  std::string_view endSignal{};
  std::uint32_t endSignalBaud = 0;
  // A network checker behind its USB module: its application opens a version
  // window on the one-byte request and, after a write and a restart, programs itself
  // from its memory image with the module staying on the bus (see
  // BootLoaderModel::versionWindowRequest).
  bool versionWindow = false;
  // A USB device whose loader is resident: after 0xF4 following a write it leaves
  // the bus, programs itself from its memory image and comes back into its loader,
  // under its name as before; after 0xF4 with nothing written its loader starts again.
  bool leavesBusOnRestart = false;
  // The type its loader reports when not the type it is simulated as (the RS-485
  // panel is type 199 whatever number the updater gives it).
  std::uint16_t reportsType = 0;
  // Image blocks from here on belong to a sub-processor, whose memory holds them
  // from its address 0 (0: none).
  std::uint32_t subProcessorFirstBlock = 0;
};

std::span<const DeviceFamily> deviceFamilies();
const DeviceFamily* familyOfType(std::uint16_t type);

// The reply to the version query "Y" in a form: version "d.dd", the type, a language.
Bytes versionReply(ReplyForm form, std::string_view version, std::uint16_t type, Byte language);

}  // namespace isp::sim
