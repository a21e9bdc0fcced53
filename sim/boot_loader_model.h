#pragma once
// One generic device boot loader, configured by a family row: bytes come in with
// the time they arrived, bytes go out with the time they are due and the line
// settings they leave with. The same model runs in-process on a virtual clock and
// behind a pseudo-terminal on the wall clock; it never sleeps and keeps no clock
// of its own, so a test decides every millisecond.
//
// Its parts follow the updater's seams: WakeRecognition tells wake-ups and start
// commands from what was heard, LoaderCommands and OptionRegisterModel decide what
// the running loader's commands do and answer, and LoaderPace says how long each
// takes. This class keeps the glue: the clock, the phases, the line and the replies.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/device_contract.h"
#include "link/encrypted_exchange.h"
#include "link/flash_timing.h"
#include "link/frame_codec.h"
#include "link/request_parser.h"
#include "link/scrambler.h"
#include "platform/bytes.h"
#include "sim/between_blocks.h"
#include "sim/device_family.h"
#include "sim/line.h"
#include "sim/line_device.h"
#include "sim/loader_commands.h"
#include "sim/loader_pace.h"
#include "sim/option_register_model.h"
#include "sim/wake_recognition.h"

namespace isp::sim {

// How fast the loader does its flash work and answers: Quick, a token time for
// everything (tests on the virtual clock and unpaced runs); Typical, the figures of
// its flash class (flash_timing.h); Slowest, every reply just inside the updater's
// wait for it (a margin of a tenth of the wait, at least 100 ms); Jitter, each
// duration drawn between the typical and the maximum figure.
enum class DevicePace { Quick, Typical, Slowest, Jitter };

// What a test or the command line sets about one device.
struct DeviceSettings {
  std::uint16_t type = 0;
  std::string loaderVersion = "1.06";      // d.dd; "5.00" and later take 0x83 writes
  std::optional<std::uint16_t> reportedType;  // in the version reply; the type when unset
  Byte language = 0xFF;                    // "L" replies
  std::optional<std::uint32_t> listenBaud;  // the application's speed, when not the family's
  std::optional<bool> startsInLoader;      // when not the family's
  bool answers = true;                     // false: hears everything, says nothing
  std::uint32_t serialNumber = 0x000123;   // 24 bits
  Byte cardAddress = 3;                    // bus-scanned cards: 0..15
  bool needsRelease = false;               // encrypted start: the application must release the loader
  // The wake string this device's loader knows when not its type's (keypads built
  // before their type had a string of its own).
  std::optional<std::string> wakeString;
  std::uint32_t seed = 1;                  // the device's own random values (challenges, states)
  // ms from the end of a request to the start of its answer. Behind a paced
  // pseudo-terminal 0 lets the line alone set the pace, as a fast loader would.
  std::uint32_t turnaroundMs = 2;
  DevicePace pace = DevicePace::Quick;
  std::uint32_t jitterSeed = 1;  // the draws of DevicePace::Jitter
  // Overrides of the pace: the blank check's interval between progress bytes and
  // their count, and the whole erase (ms).
  std::optional<std::uint32_t> blankCheckByteMs;
  std::optional<int> blankCheckBytes;
  std::optional<std::uint32_t> eraseMs;
  // The values this device's loader shares with the updater.
  DeviceContract contract;
};

// Faults on demand. Every random decision comes from one generator seeded here, in
// the order bytes pass, so a run with the same seed and the same traffic repeats
// exactly.
struct FaultPlan {
  std::uint32_t seed = 1;
  double dropReceived = 0;     // probability per received byte
  double corruptReceived = 0;  // one bit flipped
  double dropSent = 0;
  double corruptSent = 0;
};

enum class LoaderPhase {
  Application,       // the device's firmware runs; the loader waits to be woken
  AwaitingRelease,   // encrypted start: the echo of the release request is awaited
  Greeting,          // "????????" until the program's agreement block arrives
  AgreementSent,     // the agreed state went out; the confirmation is awaited
  ChallengeSent,     // "ISP" + challenge went out; the answer is awaited
  Loader,            // the boot loader takes commands
  Gone,              // restarted through the challenge; the port is away
};

class BootLoaderModel final : public LineDevice {
 public:
  BootLoaderModel(const DeviceFamily& family, DeviceSettings settings);
  ~BootLoaderModel() override;
  BootLoaderModel(const BootLoaderModel&) = delete;
  BootLoaderModel& operator=(const BootLoaderModel&) = delete;

  // ---- the wire ----
  // atLineSettings: the sender used the device's speed and parity (else b is noise).
  void receive(Byte b, std::uint32_t nowMs, bool atLineSettings = true) override;
  // Runs what is due by nowMs (greetings, delayed answers).
  void advance(std::uint32_t nowMs) override;
  // Bytes due by nowMs, in order.
  std::vector<WireByte> takeOutput(std::uint32_t nowMs) override;
  // When the next byte is due (for hosts that wait), if any is queued.
  std::optional<std::uint32_t> nextDue() const override;
  // The speed and parity the device listens at now.
  LineSettings line() const override { return line_; }
  // False while the device's port has vanished.
  bool present(std::uint32_t nowMs) const override;
  void setModemLines(bool dtr, bool rts) override;
  // A whole request as a USB HID device takes it, reassembled from its reports: the
  // loader's commands and texts, or the application's jump command. Replies leave
  // by takeOutput like line bytes; a reply is the bytes due at one millisecond.
  // `forwarded`: it came stuffed behind the forward mark E1 (meant for the device
  // behind a USB module rather than for the module's loader). `zeroTrimmed`: it came
  // in a zero-padded single report, its own trailing zeros cut off with the padding;
  // the loader restores them by the length its command has.
  void receiveBlock(const Bytes& block, std::uint32_t nowMs, bool forwarded = false, bool zeroTrimmed = false);
  // A request whose frame a bus already took apart (a module on a shared bus hears
  // only what is addressed to it); replies leave by takeOutput, unframed.
  void receivePayload(Bytes payload, std::uint32_t nowMs);
  // Every byte queued, however far ahead it is due, without moving the model's time
  // (the bus that took the payload sends the answer itself).
  std::vector<WireByte> takeQueued();
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }

  // ---- the device ----
  // Switched off and on: the loader starts the way its family does after power-on.
  void powerCycle(std::uint32_t nowMs);
  // The restart that restart mode waits for (the previous pass restarted the device,
  // or the user switched it off and on): families that greet after a restart greet,
  // those with a restart speed say "?" there, the rest start as after power-on.
  void restartIntoLoader(std::uint32_t nowMs);
  // Straight into the running loader at its loader speed, without a wake-up (a
  // device some earlier exchange already woke).
  void placeInLoader(std::uint32_t nowMs);
  // Loads program memory from offset 0 (every processor of a record image);
  // bytes beyond the image are erased (0xFF).
  void loadMemory(std::span<const Byte> image);
  // The same for one processor only (a memory file of a further processor).
  void loadMemory(std::span<const Byte> image, int processor);
  Bytes& memory(int processor = 0) { return memory_.at(static_cast<std::size_t>(processor)); }
  const Bytes& memory(int processor = 0) const { return memory_.at(static_cast<std::size_t>(processor)); }
  int processors() const { return static_cast<int>(memory_.size()); }
  OptionRegisters& options() { return options_.registers(); }
  const OptionRegisters& options() const { return options_.registers(); }
  std::uint32_t serialNumber() const { return serial_; }
  LoaderPhase phase() const { return phase_; }
  // How often the device left its loader by 0xF4 (or restarted by an option write).
  int restarts() const { return restarts_; }
  // How often the updater asked for such a restart (counted when the request is heard).
  int restartRequests() const { return restartRequests_; }
  // After a write and a restart: the device programs or checks itself until it
  // reports the end of programming.
  bool programmingItself() const { return programmingItself_; }
  // Bytes are queued to go out.
  bool sending() const { return !out_.empty(); }
  // How often its loader came up so far (to greet, ask, announce itself or give its
  // challenge): a device that did since a restart answers without a power cycle.
  std::uint64_t loaderStarts() const { return loaderStarts_; }
  bool scrambling() const { return scrambler_.on; }
  const DeviceFamily& family() const { return family_; }
  const DeviceSettings& settings() const { return settings_; }
  DeviceSettings& settings() { return settings_; }
  ChipKind chip() const { return family_.chip; }

  // ---- faults ----
  void setFaults(const FaultPlan& plan);
  void refuseNextBlankCheck() { refuseBlankChecks_ += 1; }
  // The next n complete requests are heard and ignored.
  void stayQuietFor(int requests) { quietRequests_ = requests; }
  // The port vanishes for forMs from nowMs (USB unplugged, device rebooting).
  void disappear(std::uint32_t nowMs, std::uint32_t forMs);

  // A readable line per request and reply ("<- Y", "-> v1.06+").
  void setTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

 private:
  struct Timer {
    std::uint32_t at;
    std::uint64_t order;
    std::function<void()> action;
  };
  struct Request {
    Bytes command;
    int writeMode = 0;
    bool ffPrefix = false;  // Crc32Frame: the request carried the FF prefix
  };

  void runTimers(std::uint32_t nowMs);
  void after(std::uint32_t delayMs, std::function<void()> action);
  void hear(Byte b);
  bool blocksStuffed() const;
  void reachLoader(LoaderPhase phase);
  void onFramePayload(Bytes payload);
  void onBlock(Bytes block);
  bool takeText(std::string_view text);
  void onRequest(const Request& r);
  void applicationRequest(const Request& r);
  void loaderCommand(const Request& r);
  void answerCommand(const Request& r, const CommandAnswer& answer, int processor);
  bool optionCommand(const Request& r);
  // ---- wake-ups heard between the blocks ----
  void watchWindow();
  bool serialNumberExchange();
  void wakeInLoader(const Bytes& raw);
  void applicationWake();
  bool defaultsExchange();
  void wakeByString();
  void wakeByMultiplier();
  void wakeByProbe();
  void wakeByGreetingAnswer();
  void watchLoneQuery(Byte b);
  void enterLoader(LineSettings line, std::uint32_t questionDelayMs, int questions = 0);
  // "?" now and every question period while nobody answers, `left` times in all.
  void askQuestion(int left);
  // greetingWindowMs: the updater's wait for the greeting this power-on gives (0: none).
  void powerOn(std::uint32_t greetingWindowMs = 0);
  void toApplication();
  void reportEndOfProgramming();
  void startIdleWatch();
  void watchIdleLoader(std::uint64_t round);
  void leaveIdleLoader();
  Bytes challengeText();
  void sendChallenge(std::uint32_t delayMs);
  void takeChallengeByte(Byte b);
  void onStart();
  void goAway(std::uint32_t forMs, LineSettings back);
  // The first greeting goes out firstGreetingMs after now, then one every period.
  void startGreeting(LineSettings line, std::uint32_t firstGreetingMs);
  bool greetingResumedBy(const Bytes& heard);
  void greet(std::uint64_t round);
  void blankCheck(const Request& r);
  void restartAfter(std::uint32_t delayMs);
  bool versionWindowRequest(const Bytes& block, bool forwarded);

  // Replies in the family's framing.
  void sendRaw(const Bytes& bytes, std::uint32_t delayMs = kTurnaroundMs);
  void sendText(std::string_view text, std::uint32_t delayMs = kTurnaroundMs);
  void sendData(const Request& r, const Bytes& data, std::uint32_t delayMs = kTurnaroundMs);
  void sendAck(const Request& r, bool accepted, std::uint32_t delayMs = kTurnaroundMs);
  void emit(const Bytes& bytes, std::uint32_t delayMs);
  void traceLine(const char* direction, const Bytes& bytes);

  // As a delay: the device's own turnaround (DeviceSettings::turnaroundMs).
  static constexpr std::uint32_t kTurnaroundMs = LoaderPace::kOwnTurnaround;

  const DeviceFamily& family_;
  DeviceSettings settings_;
  FrameKind requestKind_;
  FrameKind replyKind_;
  LoaderPhase phase_ = LoaderPhase::Application;
  LineSettings line_;
  std::vector<Bytes> memory_;
  OptionRegisterModel options_;
  LoaderCommands commands_;
  WakeRecognition wakes_;
  std::uint32_t serial_;
  std::uint32_t serialChallenge_ = 0;

  std::uint32_t now_ = 0;
  std::uint64_t timerOrder_ = 0;
  std::vector<Timer> timers_;
  std::deque<WireByte> out_;
  std::uint32_t lastDue_ = 0;

  Bytes window_;  // the last bytes heard, for texts and wake strings
  std::optional<RequestParser> frames_;
  StuffedFrameParser stuffed_;
  BetweenBlocks betweenBlocks_;
  DeviceScrambler scrambler_;
  std::unique_ptr<EncryptedReceiver> encryptedIn_;
  std::unique_ptr<EncryptedSender> encryptedOut_;
  Bytes releaseToken_;
  std::array<Byte, 8> startChallenge_{};
  Bytes challengeAnswer_;
  std::array<Byte, 4> restartChallenge_{};
  int restartStage_ = 0;  // 1: challenge given, 2: answered
  bool heardInLoader_ = false;
  std::uint64_t heardBytes_ = 0;  // every byte heard, to tell a lone byte by the pause after it
  // The greeting goes out while not quiet, round by round; it falls quiet for whoever
  // speaks to it. A newer round (a new greeting) ends the older one's timers.
  std::uint64_t greetingRound_ = 0;
  bool greetingQuiet_ = false;
  std::uint32_t greetingEndsMs_ = 0;  // then the loader gives up and starts the application
  // The power-on greeting of a challenge keypad: its challenge went out first and
  // its answer is taken as well as the agreement.
  bool challengeInGreeting_ = false;

  std::mt19937 rng_;
  std::mt19937 faultRng_;
  LoaderPace pace_;
  FaultPlan faults_;
  int refuseBlankChecks_ = 0;
  int quietRequests_ = 0;
  std::uint32_t goneUntil_ = 0;
  bool gone_ = false;
  int restarts_ = 0;
  int restartRequests_ = 0;
  std::uint64_t loaderRound_ = 0;
  std::uint32_t lastHeardMs_ = 0;  // the last byte heard at the device's settings
  std::uint64_t loaderStarts_ = 0;
  int noiseInLoader_ = 0;  // garbled bytes in a row heard by a loader that reports "run"
  bool programmingItself_ = false;
  bool writtenInLoader_ = false;  // a block was written since the loader last started
  bool versionWindowOpen_ = false;
  bool dtr_ = false, rts_ = false;
  std::function<void(const std::string&)> trace_;
};

// Human-readable bytes: printable ASCII as it is, the rest as <hex>.
std::string readableBytes(const Bytes& bytes);

}  // namespace isp::sim
