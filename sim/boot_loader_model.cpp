#include "sim/boot_loader_model.h"

#include <algorithm>
#include <cstdio>

#include "firmware/memory_blocks.h"
#include "link/checksums.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/hex_text.h"
#include "link/timing.h"
#include "link/wake_windows.h"

namespace isp::sim {
namespace {

constexpr std::string_view kAgreementText = "????????";
constexpr std::size_t kWindowBytes = 64;
constexpr std::size_t kBlock = contract::kCompareBlockBytes;
// Record images carry no size kind; a blank device of that kind holds this much.
constexpr std::size_t kBlankRecordImageBytes = 65'536;
// Times in ms: what a loader takes before it answers.
constexpr std::uint32_t kWakeAnswerMs = 30;
// A greeting loader starts a moment after the agreement before it asks with "?":
// the updater first drops one byte that may still be pending from the greeting.
constexpr std::uint32_t kAgreedAnswerMs = 40;
constexpr std::uint32_t kChallengeDelayMs = 400;
constexpr std::uint32_t kPowerOnMs = 300;
constexpr std::uint32_t kGreetingPeriodMs = 500;
constexpr int kGreetings = 40;
constexpr std::uint32_t kQuestionPeriodMs = 250;  // bus-scanned cards repeat "?" until spoken to
constexpr int kQuestions = 24;
// The quick device's flash work (DevicePace::Quick).
constexpr std::uint32_t kEraseMs = 150;
constexpr std::uint32_t kBlankStepMs = 10;
constexpr int kBlankSteps = 8;
constexpr std::uint32_t kRestartMs = 50;
// The updater's progress bar of a blank check counts to this; each "." advances it
// by the step of the image's size kind, so a whole check sends this ÷ step bytes.
constexpr int kBlankProgressTotal = 8192;
// The slowest device answers every request other than its flash work (texts,
// versions) this long after it (ms): well inside the shortest wait for a reply the
// updater has (the part-ready query's 400 ms, less the reply's time on the line).
constexpr std::uint32_t kSlowestTurnaroundMs = 100;
constexpr std::uint32_t kRebootGreetingMs = 500;
// A device that reports "rdy" copies its memory image into program flash first; it
// takes longer than the updater's 2.7 s pause with the port closed.
constexpr std::uint32_t kSelfProgrammingMs = 4000;
// The challenge restart is followed by four failed openings in a row (about 700 ms
// apart) before the updater looks for the device again: a panel rebooting is away
// longer than that.
constexpr std::uint32_t kChallengeRestartGoneMs = 5000;
constexpr std::uint32_t kDefaultsRestoreMs = 300;
// The user needs a while to run the service functions that start the loader, which
// then asks with "?" until it is spoken to (the updater waits up to 180 s).
constexpr std::uint32_t kServiceStartMs = 2000;
constexpr int kServiceQuestions = 720;
// After its option-word write the chip restarts into its loader, which asks with
// "?" for a while at its restart speed.
constexpr int kOptionRestartQuestions = 40;
// After power-on a loader that asks does so for a while: the user switched it on
// for an updater that is waiting.
constexpr int kPowerOnQuestions = 40;
// A keypad that reports "run" leaves an idle loader for its application (the
// updater does not restart it after its reconnection pass); a session keeps it
// busy with its keep-alive every 4.5 s.
constexpr std::uint32_t kIdleLoaderMs = 6000;
// It leaves at once when it hears a sender at another speed (the next session's
// wake-up meant for the application): this many garbled bytes in a row.
constexpr int kLeavingNoiseBytes = 3;
// A converter module sends its ready text, then its USB serial port re-enumerates.
constexpr std::uint32_t kReadyToGoneMs = 200;
constexpr std::uint32_t kReenumerationMs = 2000;
// An instrument restarting on its reset request is away this long.
constexpr std::uint32_t kResetGoneMs = 4000;
// A USB module that took its jump command leaves the bus after its ready text and
// is back as its loader this long after leaving.
constexpr std::uint32_t kUsbJumpGoneMs = 100;
constexpr std::uint32_t kUsbReenumerationMs = 3000;
// A byte of a block is followed by the next within a fraction of a millisecond; a
// lone query is followed by the pause while the updater waits for its answer.
constexpr std::uint32_t kLoneByteQuietMs = 3;
using namespace contract::loader;

bool endsWith(const Bytes& window, std::string_view tail) {
  return window.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), window.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char c, Byte b) { return static_cast<Byte>(c) == b; });
}
bool endsWith(const Bytes& window, std::span<const Byte> tail) {
  return window.size() >= tail.size() && std::equal(tail.begin(), tail.end(), window.end() - static_cast<std::ptrdiff_t>(tail.size()));
}
bool equals(const Bytes& b, std::string_view s) { return b.size() == s.size() && endsWith(b, s); }
bool equalsBytes(const Bytes& b, std::span<const Byte> s) { return b.size() == s.size() && endsWith(b, s); }
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(std::uint32_t v, int digits) { return HexText(v, digits); }

bool parseHex(std::string_view s, std::uint32_t& v) {
  v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

}  // namespace

std::string readableBytes(const Bytes& bytes) {
  std::string s;
  for (Byte b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '<') {
      s.push_back(static_cast<char>(b));
    } else {
      s += "<" + HexByte(b) + ">";
    }
  }
  return s;
}

BootLoaderModel::BootLoaderModel(const DeviceFamily& family, DeviceSettings settings)
    : family_(family),
      settings_(std::move(settings)),
      requestKind_(requestFrameKind(settings_.type, false)),
      replyKind_(replyFrameKind(settings_.type)),
      serial_(settings_.serialNumber & 0xFFFFFF),
      rng_(settings_.seed),
      faultRng_(1),
      paceRng_(settings_.jitterSeed),
      flashClass_(flashClassOf(profileOf(settings_.type).flash, family_.chip.entryKind, family_.chip.sizeKind)) {
  line_ = {settings_.listenBaud.value_or(family_.listenBaud), family_.listenParity};
  if (requestKind_ != FrameKind::RawFrame && requestKind_ != FrameKind::StuffedFrame) frames_.emplace(requestKind_);
  scrambler_.constants = settings_.contract.scrambler;
  stuffed_ = StuffedFrameParser([this](Byte b) { return scrambler_.descramble(b); });
  const std::size_t bytes = family_.chip.entryKind == EntryKind::SizeKeyed ? memoryBytesOf(family_.chip)
                                                                           : kBlankRecordImageBytes;
  memory_.assign(static_cast<std::size_t>(std::max(1, family_.processors)), Bytes(bytes, 0xFF));
  switch (optionChipOf(family_.chip)) {
    case OptionChip::Stm8L:
      options_.protection = 0xAA;
      options_.stm8Options.assign(7, 0x00);
      break;
    case OptionChip::Stm8S:
      options_.protection = 0x00;
      for (int i = 0; i < 7; ++i) options_.stm8Options.insert(options_.stm8Options.end(), {0x00, 0xFF});
      break;
    default: break;
  }
  serialChallenge_ = static_cast<std::uint32_t>(rng_());
  if (family_.wake == WakeKind::EncryptedStart) {
    encryptedIn_ = std::make_unique<EncryptedReceiver>(settings_.contract.exchange.key, ExchangeDirection::Request);
    encryptedOut_ = std::make_unique<EncryptedSender>(settings_.contract.exchange.key, ExchangeDirection::Reply,
                                                      [this] { return static_cast<Byte>(rng_()); });
  }
  if (settings_.startsInLoader.value_or(family_.startsInLoader)) {
    powerCycle(0);
  } else if (family_.wake == WakeKind::SelfStart) {
    after(kServiceStartMs, [this] { enterLoader({family_.listenBaud, 'N'}, 0, kServiceQuestions); });
  }
}

BootLoaderModel::~BootLoaderModel() = default;

// ---- time ----------------------------------------------------------------------------

void BootLoaderModel::after(std::uint32_t delayMs, std::function<void()> action) {
  timers_.push_back({now_ + delayMs, timerOrder_++, std::move(action)});
}

void BootLoaderModel::runTimers(std::uint32_t nowMs) {
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (static_cast<std::int32_t>(nowMs - it->at) < 0) continue;
      if (due == timers_.end() || static_cast<std::int32_t>(it->at - due->at) < 0 ||
          (it->at == due->at && it->order < due->order))
        due = it;
    }
    if (due == timers_.end()) return;
    auto action = std::move(due->action);
    now_ = due->at;
    timers_.erase(due);
    action();
  }
}

void BootLoaderModel::advance(std::uint32_t nowMs) {
  if (static_cast<std::int32_t>(nowMs - now_) < 0) return;
  runTimers(nowMs);
  now_ = nowMs;
  if (gone_ && static_cast<std::int32_t>(nowMs - goneUntil_) >= 0) gone_ = false;
}

void BootLoaderModel::receivePayload(Bytes payload, std::uint32_t nowMs) {
  advance(nowMs);
  onFramePayload(std::move(payload));
}

std::vector<WireByte> BootLoaderModel::takeQueued() {
  std::vector<WireByte> all(out_.begin(), out_.end());
  out_.clear();
  return all;
}

std::vector<WireByte> BootLoaderModel::takeOutput(std::uint32_t nowMs) {
  advance(nowMs);
  std::vector<WireByte> due;
  while (!out_.empty() && static_cast<std::int32_t>(nowMs - out_.front().dueMs) >= 0) {
    if (present(nowMs)) due.push_back(out_.front());
    out_.pop_front();
  }
  return due;
}

std::optional<std::uint32_t> BootLoaderModel::nextDue() const {
  std::optional<std::uint32_t> next;
  if (!out_.empty()) next = out_.front().dueMs;
  for (const Timer& t : timers_)
    if (!next || static_cast<std::int32_t>(t.at - *next) < 0) next = t.at;
  return next;
}

bool BootLoaderModel::present(std::uint32_t nowMs) const {
  return !(gone_ && static_cast<std::int32_t>(nowMs - goneUntil_) < 0) && phase_ != LoaderPhase::Gone;
}

void BootLoaderModel::setModemLines(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
}

void BootLoaderModel::setFaults(const FaultPlan& plan) {
  faults_ = plan;
  faultRng_.seed(plan.seed);
}

void BootLoaderModel::disappear(std::uint32_t nowMs, std::uint32_t forMs) {
  advance(nowMs);
  gone_ = true;
  goneUntil_ = nowMs + forMs;
}

// ---- device life ---------------------------------------------------------------------

void BootLoaderModel::loadMemory(std::span<const Byte> image) {
  const std::size_t subFrom = std::size_t{family_.subProcessorFirstBlock} * kBlock;
  for (int p = 0; p < processors(); ++p) {
    if (p > 0 && subFrom > 0) {
      loadMemory(image.size() > subFrom ? image.subspan(subFrom) : std::span<const Byte>{}, p);
    } else {
      loadMemory(image, p);
    }
  }
}

void BootLoaderModel::loadMemory(std::span<const Byte> image, int processor) {
  Bytes& m = memory(processor);
  if (family_.chip.entryKind != EntryKind::SizeKeyed) m.assign(std::max(image.size(), kBlankRecordImageBytes), 0xFF);
  std::fill(m.begin(), m.end(), 0xFF);
  std::copy_n(image.begin(), std::min(image.size(), m.size()), m.begin());
}

void BootLoaderModel::powerCycle(std::uint32_t nowMs) {
  advance(nowMs);
  out_.clear();
  timers_.clear();
  gone_ = false;
  programmingItself_ = false;
  traceLine("--", bytesOf("power cycle"));
  powerOn();
}

void BootLoaderModel::powerOn(std::uint32_t greetingWindowMs) {
  restartStage_ = 0;
  scrambler_.on = false;
  stuffed_.reset();
  betweenBlocks_.reset();
  window_.clear();
  const LineSettings restart{family_.restartBaud, 'N'};
  switch (family_.wake) {
    case WakeKind::Greeting:
    case WakeKind::PlainGreeting:
    case WakeKind::EncryptedStart: startGreeting(restart, wakeReplyDelay(kPowerOnMs, greetingWindowMs)); break;
    case WakeKind::PartReady:
      reachLoader(LoaderPhase::Loader);
      line_ = restart;
      break;
    case WakeKind::TagChallenge:
      // The loader greets like every bus keypad after power-on (restart mode waits
      // for that); one without a prelude first sends its challenge, which the
      // normal entry answers instead.
      startGreeting(restart, kPowerOnMs);
      if (bytesFor(settings_.contract.preludeCommands, settings_.type).empty()) {
        sendRaw(challengeText(), kPowerOnMs);
        challengeInGreeting_ = true;
      }
      break;
    default:
      if (family_.powerOnGreets) {
        startGreeting(restart, wakeReplyDelay(kPowerOnMs, greetingWindowMs));
      } else {
        enterLoader(restart, kPowerOnMs, std::max(kPowerOnQuestions, family_.questionRepeats));
      }
      break;
  }
}

void BootLoaderModel::restartIntoLoader(std::uint32_t nowMs) {
  if (family_.restartAskBaud == 0 && !family_.restartGreets) return powerCycle(nowMs);
  advance(nowMs);
  out_.clear();
  timers_.clear();
  gone_ = false;
  restartStage_ = 0;
  if (family_.restartGreets) {
    startGreeting({family_.restartBaud, 'N'}, kPowerOnMs);
  } else {
    enterLoader({family_.restartAskBaud, 'N'}, kPowerOnMs);
  }
}

void BootLoaderModel::reachLoader(LoaderPhase phase) {
  phase_ = phase;
  ++loaderStarts_;
}

void BootLoaderModel::goAway(std::uint32_t forMs, LineSettings back) {
  phase_ = LoaderPhase::Gone;
  after(forMs, [this, back] {
    reachLoader(LoaderPhase::Loader);
    line_ = back;
    scrambler_.on = false;
    stuffed_.reset();
    betweenBlocks_.reset();
    window_.clear();
    heardInLoader_ = true;
    ++restarts_;
  });
}

Bytes BootLoaderModel::challengeText() {
  challengeAnswer_.clear();
  Bytes text = bytesOf("ISP");
  for (Byte& c : startChallenge_) {
    c = static_cast<Byte>(rng_());
    text.push_back(c);
  }
  text.push_back('\r');
  return text;
}

void BootLoaderModel::sendChallenge(std::uint32_t delayMs) {
  reachLoader(LoaderPhase::ChallengeSent);
  sendRaw(challengeText(), delayMs);
}

void BootLoaderModel::takeChallengeByte(Byte b) {
  challengeAnswer_.push_back(b);
  if (challengeAnswer_.size() < startChallenge_.size()) return;
  const auto expected = settings_.contract.challenges.answerStart(startChallenge_);
  traceLine("<-", challengeAnswer_);
  if (std::equal(expected.begin(), expected.end(), challengeAnswer_.begin())) {
    enterLoader(line_, wakeReplyDelay(kWakeAnswerMs, kGreetingQuestionMs));
  } else {
    phase_ = LoaderPhase::Application;
  }
}

Bytes BootLoaderModel::wakeText() const {
  if (settings_.wakeString) return bytesOf(*settings_.wakeString);
  return bytesOf(settings_.contract.wakeText(settings_.type));
}

// The start commands (or texts) the application takes, ending `seen`.
bool BootLoaderModel::matchesStart(const Bytes& seen) const {
  const std::uint16_t t = settings_.type;
  std::vector<std::string_view> starts;
  if (t == 10) starts.push_back(settings_.contract.type10Start);
  if (t == 24 || t == 86) starts.push_back(kHexTextModuleStart);
  if (t == 67) starts.push_back("Start ISP mode");
  if (t == 89) starts.push_back("Start-ISP-mode");
  if (const StartCycle* c = settings_.contract.startCycleOf(t))
    starts.insert(starts.end(), c->commands.begin(), c->commands.end());
  if (auto s1 = bytesFor(settings_.contract.startCommands, t); !s1.empty()) starts.push_back(s1);
  if (auto s2 = bytesFor(settings_.contract.alternativeStartCommands, t); !s2.empty()) starts.push_back(s2);
  return std::any_of(starts.begin(), starts.end(), [&](std::string_view s) { return endsWith(seen, s); });
}

void BootLoaderModel::onStart() {
  traceLine("<-", bytesOf("start"));
  const LineSettings loader{family_.loaderBaud, 'N'};
  if (family_.wake == WakeKind::StartGreeting || family_.wake == WakeKind::UpdateRequest) {
    startGreeting(loader, wakeReplyDelay(kPowerOnMs, greetingWithinMs(profileOf(settings_.type))));
    return;
  }
  if (!family_.announcesReady) {
    enterLoader(loader, kWakeAnswerMs);
    return;
  }
  reachLoader(LoaderPhase::Loader);
  line_ = loader;
  scrambler_.on = false;
  stuffed_.reset();
  betweenBlocks_.reset();
  window_.clear();
  heardInLoader_ = true;
  sendText(readyTextOf(family_.chip));
  if (family_.reenumerates) after(kReadyToGoneMs, [this, loader] { goAway(kReenumerationMs, loader); });
}

void BootLoaderModel::placeInLoader(std::uint32_t nowMs) {
  advance(nowMs);
  timers_.clear();
  reachLoader(LoaderPhase::Loader);
  line_ = {family_.loaderBaud, 'N'};
  scrambler_.on = false;
  stuffed_.reset();
  betweenBlocks_.reset();
  window_.clear();
  heardInLoader_ = true;
  startIdleWatch();
}

void BootLoaderModel::enterLoader(LineSettings line, std::uint32_t questionDelayMs, int questions) {
  reachLoader(LoaderPhase::Loader);
  line_ = line;
  scrambler_.on = false;
  stuffed_.reset();
  betweenBlocks_.reset();
  window_.clear();
  heardInLoader_ = false;
  const int repeats =
      questions > 0 ? questions : family_.wake == WakeKind::BusProbe ? kQuestions : family_.questionRepeats;
  startIdleWatch();
  after(questionDelayMs, [this, repeats] { askQuestion(repeats); });
}

void BootLoaderModel::askQuestion(int left) {
  if (phase_ != LoaderPhase::Loader || heardInLoader_ || left == 0) return;
  // The slowest and the jittering device drew the question's whole delay already
  // (wakeReplyDelay); the others add their turnaround.
  const bool drawn = settings_.pace == DevicePace::Slowest || settings_.pace == DevicePace::Jitter;
  sendText("?", drawn ? 0 : kTurnaroundMs);
  after(kQuestionPeriodMs, [this, left] { askQuestion(left - 1); });
}

void BootLoaderModel::startGreeting(LineSettings line, std::uint32_t firstGreetingMs) {
  reachLoader(LoaderPhase::Greeting);
  line_ = line;
  scrambler_.startAgreement();
  // The plain greeting agrees nothing: the sixteen-byte block comes unscrambled.
  if (family_.wake == WakeKind::PlainGreeting) scrambler_.on = false;
  stuffed_.reset();
  betweenBlocks_.reset();
  greetingQuiet_ = false;
  challengeInGreeting_ = false;
  greetingEndsMs_ = now_ + firstGreetingMs + kGreetings * kGreetingPeriodMs;
  const std::uint64_t round = ++greetingRound_;
  after(firstGreetingMs, [this, round] { greet(round); });
}

void BootLoaderModel::greet(std::uint64_t round) {
  if (round != greetingRound_ || phase_ != LoaderPhase::Greeting) return;
  if (static_cast<std::int32_t>(now_ - greetingEndsMs_) >= 0) {
    // Nobody agreed: the loader gives up and starts the application.
    traceLine("--", bytesOf("greeting window over: the application runs"));
    toApplication();
    return;
  }
  if (!greetingQuiet_) {
    const Bytes greeting = bytesOf(family_.wake == WakeKind::PlainGreeting ? std::string_view("?") : kAgreementText);
    traceLine("->", greeting);
    sendRaw(greeting, 0);
  }
  after(kGreetingPeriodMs, [this, round] { greet(round); });
}

// A wake-up or start request that the application would take, heard while the
// loader greets: the updater is looking for the loader, which greets again for
// as long as after power-on.
bool BootLoaderModel::greetingResumedBy(const Bytes& heard) {
  if (phase_ != LoaderPhase::Greeting) return false;
  const Bytes wake = wakeText();
  const bool wakeHeard = !wake.empty() && (endsWith(heard, std::span<const Byte>(wake)) ||
                                           (heard.size() >= wake.size() + 2 &&
                                            std::equal(wake.begin(), wake.end(),
                                                       heard.end() - static_cast<std::ptrdiff_t>(wake.size() + 2))));
  const std::string_view prelude = bytesFor(settings_.contract.preludeCommands, settings_.type);
  if (!wakeHeard && !matchesStart(heard) && !(!prelude.empty() && equals(heard, prelude))) return false;
  traceLine("<-", bytesOf("wake-up while greeting"));
  window_.clear();
  // In its own rhythm: an updater that saw the last greeting sends its agreement
  // between two of them.
  greetingQuiet_ = false;
  greetingEndsMs_ = now_ + kGreetings * kGreetingPeriodMs;
  return true;
}

void BootLoaderModel::toApplication() {
  phase_ = LoaderPhase::Application;
  line_ = {settings_.listenBaud.value_or(family_.listenBaud), family_.listenParity};
  scrambler_.on = false;
  stuffed_.reset();
  betweenBlocks_.reset();
  window_.clear();
  challengeInGreeting_ = false;
  // A loader started by the user's service functions: simulated, the user does it
  // again (a loader that is simply resident from power-on waits for a power cycle).
  if (family_.wake == WakeKind::SelfStart && !family_.startsInLoader)
    after(kServiceStartMs, [this] {
      if (phase_ == LoaderPhase::Application) enterLoader({family_.listenBaud, 'N'}, 0, kServiceQuestions);
    });
}

void BootLoaderModel::restartAfter(std::uint32_t delayMs) {
  ++restartRequests_;
  after(delayMs, [this, delayMs] {
    if (family_.leavesBusOnRestart) {
      const bool written = writtenInLoader_;
      writtenInLoader_ = false;
      if (written) {
        traceLine("--", bytesOf("restarted: off the bus, programming itself"));
        return goAway(kSelfProgrammingMs, line_);
      }
      // Nothing new to program: its loader simply starts again, on the bus.
      ++restarts_;
      traceLine("--", bytesOf("restarted"));
      return reachLoader(LoaderPhase::Loader);
    }
    ++restarts_;
    toApplication();
    traceLine("--", bytesOf("restarted"));
    if (family_.restartAnswers) {
      // The loader runs again from power-on and answers at once.
      reachLoader(LoaderPhase::Loader);
      line_ = {family_.restartBaud, 'N'};
      return;
    }
    const bool programs = (!family_.endSignal.empty() || family_.versionWindow) && writtenInLoader_;
    writtenInLoader_ = false;
    versionWindowOpen_ = false;
    if (programs && family_.endSignal.empty()) {
      // Nothing to report: it is simply silent until its application runs.
      programmingItself_ = true;
      after(kSelfProgrammingMs, [this] { programmingItself_ = false; });
    } else if (programs) {
      programmingItself_ = true;
      after(kSelfProgrammingMs, [this] { reportEndOfProgramming(); });
    } else if (family_.restartGreets) {
      // Its greeting is due inside the updater's wait, which may begin as soon as the
      // restart request went out.
      const std::uint32_t first =
          wakeReplyDelay(kPowerOnMs, restartGreetingWithinMs(profileOf(settings_.type)), delayMs + kRebootGreetingMs);
      after(kRebootGreetingMs, [this, first] { startGreeting({family_.restartBaud, 'N'}, first); });
    }
  });
}

void BootLoaderModel::startIdleWatch() {
  if (family_.endSignal != "run") return;
  lastHeardMs_ = now_;
  const std::uint64_t round = ++loaderRound_;
  after(kIdleLoaderMs, [this, round] { watchIdleLoader(round); });
}

void BootLoaderModel::watchIdleLoader(std::uint64_t round) {
  if (round != loaderRound_ || phase_ != LoaderPhase::Loader) return;
  const std::uint32_t idle = now_ - lastHeardMs_;
  if (idle < kIdleLoaderMs) {
    after(kIdleLoaderMs - idle, [this, round] { watchIdleLoader(round); });
    return;
  }
  leaveIdleLoader();
}

void BootLoaderModel::leaveIdleLoader() {
  traceLine("--", bytesOf("idle loader leaves for the application"));
  line_ = {family_.endSignalBaud != 0 ? family_.endSignalBaud : family_.restartBaud, 'N'};
  sendText(family_.endSignal);
  toApplication();
}

void BootLoaderModel::reportEndOfProgramming() {
  programmingItself_ = false;
  if (phase_ != LoaderPhase::Application) return;
  const LineSettings restart{family_.restartBaud, 'N'};
  line_ = {family_.endSignalBaud != 0 ? family_.endSignalBaud : family_.restartBaud, 'N'};
  sendText(family_.endSignal);
  const std::uint32_t greetingWithin = restartGreetingWithinMs(profileOf(settings_.type));
  if (family_.endSignal == "rdy") {
    if (family_.restartGreets) {
      startGreeting(restart, wakeReplyDelay(kPowerOnMs, greetingWithin));
    } else {
      enterLoader(restart, settings_.turnaroundMs);
    }
  } else if (family_.endSignal == "?") {
    powerOn(greetingWithin);
  } else {
    toApplication();
  }
}

// ---- receiving -------------------------------------------------------------------------

void BootLoaderModel::receive(Byte b, std::uint32_t nowMs, bool atLineSettings) {
  advance(nowMs);
  if (!present(nowMs)) return;
  // A greeting loader falls silent for whoever speaks to it; noise from a sender at
  // another speed (a wake-up meant for the application) leaves it greeting.
  if (phase_ == LoaderPhase::Greeting && atLineSettings && !greetingQuiet_) {
    greetingQuiet_ = true;
    traceLine("--", bytesOf("spoken to: the greeting falls quiet"));
  }
  // Bytes at another speed or parity are traced too: whether the device heard a
  // sender at its own settings decides much of what it does next.
  if (!atLineSettings) traceLine("<~", Bytes{b});
  if (atLineSettings) {
    lastHeardMs_ = now_;
    noiseInLoader_ = 0;
  } else if (phase_ == LoaderPhase::Loader && family_.endSignal == "run" && ++noiseInLoader_ >= kLeavingNoiseBytes) {
    noiseInLoader_ = 0;
    leaveIdleLoader();
  }
  if (faults_.dropReceived > 0 || faults_.corruptReceived > 0) {
    std::uniform_real_distribution<double> p(0.0, 1.0);
    if (p(faultRng_) < faults_.dropReceived) return;
    if (p(faultRng_) < faults_.corruptReceived) b ^= static_cast<Byte>(1u << (faultRng_() % 8));
  }
  hear(b);
}

void BootLoaderModel::hear(Byte b) {
  ++heardBytes_;
  if (family_.loneQuery) watchLoneQuery(b);
  window_.push_back(b);
  if (window_.size() > kWindowBytes) window_.erase(window_.begin());
  if (phase_ == LoaderPhase::Loader) heardInLoader_ = true;
  if (phase_ == LoaderPhase::ChallengeSent && requestKind_ == FrameKind::RawFrame) {
    // The answer of the untagged keypads arrives as plain bytes.
    takeChallengeByte(b);
    return;
  }
  if (phase_ == LoaderPhase::Greeting && challengeInGreeting_) {
    const auto expected = settings_.contract.challenges.answerStart(startChallenge_);
    if (window_.size() >= expected.size() &&
        std::equal(expected.begin(), expected.end(), window_.end() - static_cast<std::ptrdiff_t>(expected.size()))) {
      traceLine("<-", Bytes(expected.begin(), expected.end()));
      enterLoader(line_, wakeReplyDelay(kWakeAnswerMs, kGreetingQuestionMs));
      return;
    }
  }

  if (encryptedIn_ && (phase_ == LoaderPhase::Application || phase_ == LoaderPhase::AwaitingRelease)) {
    if (auto message = encryptedIn_->feed(b)) {
      traceLine("<-", *message);
      const Bytes request(settings_.contract.exchange.startRequest.begin(), settings_.contract.exchange.startRequest.end());
      const auto reply = [this](const Bytes& m) {
        if (auto frame = encryptedOut_->frame(m)) {
          traceLine("->", m);
          sendRaw(*frame);
        }
      };
      if (phase_ == LoaderPhase::Application && *message == request) {
        if (settings_.needsRelease) {
          releaseToken_ = {settings_.contract.exchange.startEcho};
          for (int i = 0; i < 4; ++i) releaseToken_.push_back(static_cast<Byte>(rng_()));
          reply(releaseToken_);
          phase_ = LoaderPhase::AwaitingRelease;
        } else {
          reply(Bytes(settings_.contract.exchange.startReady.begin(), settings_.contract.exchange.startReady.end()));
          startGreeting({family_.loaderBaud, 'N'}, wakeReplyDelay(kPowerOnMs, greetingWithinMs(profileOf(settings_.type))));
        }
      } else if (phase_ == LoaderPhase::AwaitingRelease && *message == releaseToken_) {
        startGreeting({family_.loaderBaud, 'N'}, wakeReplyDelay(kPowerOnMs, greetingWithinMs(profileOf(settings_.type))));
      }
    }
    return;
  }

  if (blocksStuffed()) betweenBlocks_.feed(b);
  watchWindow();
  if (frames_) {
    if (auto request = frames_->feed(b)) onFramePayload(std::move(request->payload));
  }
  if (blocksStuffed()) {
    if (auto block = stuffed_.feed(b)) onBlock(std::move(*block));
  }
}

// The working-speed command: the first byte of the contract's speed commands.
bool BootLoaderModel::isSpeedCommand(Byte head) const {
  return std::any_of(settings_.contract.speedCommands.begin(), settings_.contract.speedCommands.end(),
                     [&](const TypedBytes& row) { return static_cast<Byte>(row.bytes[0]) == head; });
}

// The contract's unlock sequences and the erase-preparation, finishing and closing
// commands: a loader acknowledges each.
bool BootLoaderModel::isFlashCommand(const Bytes& c) const {
  const DeviceContract& k = settings_.contract;
  std::vector<std::string_view> known = {k.erasePrepare49, k.writeFinish49, k.finishSk24, k.closeSk17Sk19};
  for (const auto* pair : {&k.unlockType262, &k.unlockPagedFlash, &k.unlockSk5, &k.unlockSk3Sk11, &k.unlockSk30})
    known.insert(known.end(), pair->begin(), pair->end());
  return std::any_of(known.begin(), known.end(), [&](std::string_view s) { return equals(c, s); });
}

bool BootLoaderModel::blocksStuffed() const {
  return requestKind_ == FrameKind::RawFrame || requestKind_ == FrameKind::TagFrame ||
         requestKind_ == FrameKind::HexTextFrame;
}

void BootLoaderModel::watchWindow() {
  if (const auto reset = settings_.contract.scrambler.resetSequence(); endsWith(window_, std::span<const Byte>(reset))) {
    // The next block is the announcement, unscrambled.
    scrambler_.on = false;
    return;
  }
  if (family_.serialNumber) {
    if (endsWith(window_, "\xFF#?\r")) {
      traceLine("<-", bytesOf("#?"));
      const std::string reply = "#+" + hex(serial_, 6) + hex(serial_ ^ 0xFFFFFF, 6) + hex(serialChallenge_, 8) + "\r";
      sendRaw(bytesOf(reply));
      return;
    }
    constexpr std::size_t kWrite = 2 + 6 + 6 + 8 + 1;
    if (window_.size() >= kWrite && window_.back() == '\r' && window_[window_.size() - kWrite] == '#' &&
        window_[window_.size() - kWrite + 1] == '!') {
      const std::string text(window_.end() - static_cast<std::ptrdiff_t>(kWrite) + 2, window_.end() - 1);
      std::uint32_t serial = 0, complement = 0, answer = 0;
      const bool good = parseHex(text.substr(0, 6), serial) && parseHex(text.substr(6, 6), complement) &&
                        parseHex(text.substr(12, 8), answer) && (serial ^ 0xFFFFFF) == complement &&
                        answer == settings_.contract.challenges.answerSerial(serialChallenge_);
      traceLine("<-", bytesOf("#!" + text));
      if (good) {
        serial_ = serial;
        serialChallenge_ = static_cast<std::uint32_t>(rng_());
      }
      sendRaw(bytesOf(good ? "#+\r" : "#-\r"));
      window_.clear();
      return;
    }
  }
  if (requestKind_ != FrameKind::RawFrame) return;
  // Wake-ups and start commands come between the blocks; inside one, scrambled data
  // can hold any of them.
  const std::size_t rawBytes = std::min(betweenBlocks_.rawBytes(), window_.size());
  const Bytes raw(window_.end() - static_cast<std::ptrdiff_t>(rawBytes), window_.end());
  if (greetingResumedBy(raw)) return;
  if (takeText(std::string_view(reinterpret_cast<const char*>(window_.data()), window_.size()))) return;
  const Bytes wake = wakeText();
  const std::size_t n = window_.size();
  const auto wakeWithPair = [&wake](const Bytes& heard) {
    return !wake.empty() && heard.size() >= wake.size() + 2 &&
           std::equal(wake.begin(), wake.end(), heard.end() - static_cast<std::ptrdiff_t>(wake.size() + 2));
  };
  if (phase_ == LoaderPhase::Loader && family_.wakeInLoader && wakeWithPair(raw)) {
    traceLine("<-", wake);
    window_.clear();
    sendText("?");
    return;
  }
  // A loader that announces itself, left running by the updater (no restart after
  // its reconnection pass), announces itself again on its start command.
  if (phase_ == LoaderPhase::Loader && family_.announcesReady && matchesStart(raw)) {
    traceLine("<-", bytesOf("start, in the loader"));
    window_.clear();
    sendText(readyTextOf(family_.chip));
    return;
  }
  if (phase_ != LoaderPhase::Application) return;
  if (family_.wake == WakeKind::PartReady) {
    const std::string_view reset = bytesFor(settings_.contract.resetRequests, settings_.type);
    if (!reset.empty() && endsWith(window_, reset)) {
      traceLine("<-", bytesOf(reset));
      window_.clear();
      goAway(kResetGoneMs, {family_.restartBaud, 'N'});
    }
    return;
  }

  if (family_.defaultsByText) {
    if (endsWith(window_, settings_.contract.defaultsRequest)) {
      traceLine("<-", bytesOf(settings_.contract.defaultsRequest));
      sendRaw(bytesOf(settings_.contract.defaultsGreeting));
      return;
    }
    if (endsWith(window_, settings_.contract.defaultsCommand)) {
      traceLine("<-", bytesOf(settings_.contract.defaultsCommand));
      sendRaw(bytesOf(settings_.contract.defaultsDone), kDefaultsRestoreMs);
      return;
    }
  }
  switch (family_.wake) {
    case WakeKind::WakeString:
    case WakeKind::PanelWakeString: {
      if (family_.pairSpeeds.empty()) {
        // A start text without ParamPair: "?" where it was heard.
        if (wake.empty() || !endsWith(window_, std::span<const Byte>(wake))) return;
        traceLine("<-", wake);
        enterLoader(line_, wakeReplyDelay(kWakeAnswerMs, wakeQuestionWithinMs(profileOf(settings_.type))));
        return;
      }
      if (!wakeWithPair(window_)) return;
      const auto pair = static_cast<std::uint16_t>(window_[n - 2] | window_[n - 1] << 8);
      traceLine("<-", Bytes(window_.end() - static_cast<std::ptrdiff_t>(wake.size() + 2), window_.end()));
      LineSettings answerAt = line_;
      if (family_.wake == WakeKind::WakeString) {
        const auto row = std::find_if(family_.pairSpeeds.begin(), family_.pairSpeeds.end(),
                                      [&](const contract::ParamPairSpeed& p) { return p.pair == pair; });
        if (row == family_.pairSpeeds.end()) return;
        answerAt = {row->baud, 'N'};
      }
      enterLoader(answerAt, wakeReplyDelay(kWakeAnswerMs, wakeQuestionWithinMs(profileOf(settings_.type))));
      return;
    }
    case WakeKind::PanelMultiplier: {
      if (wake.empty() || n < wake.size() + 1) return;
      if (!std::equal(wake.begin(), wake.end(), window_.end() - static_cast<std::ptrdiff_t>(wake.size() + 1))) return;
      const Byte m = window_.back();
      traceLine("<-", Bytes(window_.end() - static_cast<std::ptrdiff_t>(wake.size() + 1), window_.end()));
      // The multiplier stretches the loader's start-up; it then answers at 19,200 baud.
      enterLoader({19200, 'N'}, 100 + 40u * m);
      return;
    }
    case WakeKind::BusProbe: {
      const std::string_view probe = [&] {
        for (const auto& p : settings_.contract.busProbes)
          if (p.type == settings_.type) return std::string_view(p.request);
        return std::string_view{};
      }();
      if (probe.empty() || n < 2 || window_[n - 2] != settings_.cardAddress || window_[n - 1] != static_cast<Byte>(probe[0]))
        return;
      std::string_view answer;
      for (const auto& p : settings_.contract.busProbes)
        if (p.type == settings_.type) answer = p.reply;
      traceLine("<-", Bytes(window_.end() - 2, window_.end()));
      sendRaw({settings_.cardAddress, static_cast<Byte>(answer[0])});
      // The probe reply leaves at the bus speed; then the loader takes over.
      after(kWakeAnswerMs, [this] { enterLoader({family_.loaderBaud, 'N'}, kQuestionPeriodMs); });
      return;
    }
    case WakeKind::GreetingAnswer: {
      if (endsWith(window_, settings_.contract.type7Greeting)) {
        traceLine("<-", bytesOf(settings_.contract.type7Greeting));
        sendRaw(bytesOf(settings_.contract.type7Answer),
                wakeReplyDelay(settings_.turnaroundMs, profileOf(settings_.type).wake.deadlineMs));
        return;
      }
      // The speed command: fixed head, ParamPair (low byte first), check byte.
      const std::string_view head = settings_.contract.type7SpeedHead;
      if (n < head.size() + 3) return;
      const Bytes command(window_.end() - static_cast<std::ptrdiff_t>(head.size() + 3), window_.end() - 1);
      if (!std::equal(head.begin(), head.end(), command.begin(), [](char c, Byte b) { return static_cast<Byte>(c) == b; }) ||
          settings_.contract.type7SpeedCheck(command) != window_.back())
        return;
      traceLine("<-", Bytes(window_.end() - static_cast<std::ptrdiff_t>(head.size() + 3), window_.end()));
      const auto pair = static_cast<std::uint16_t>(command[head.size()] | command[head.size() + 1] << 8);
      const auto row = std::find_if(family_.pairSpeeds.begin(), family_.pairSpeeds.end(),
                                    [&](const contract::ParamPairSpeed& p) { return p.pair == pair; });
      if (row != family_.pairSpeeds.end())
        enterLoader({row->baud, 'N'}, wakeReplyDelay(kWakeAnswerMs, wakeQuestionWithinMs(profileOf(settings_.type))));
      return;
    }
    case WakeKind::UpdateRequest:
      if ((!wake.empty() && endsWith(window_, std::span<const Byte>(wake))) || matchesStart(window_)) {
        traceLine("<-", wake);
        window_.clear();
        onStart();
      }
      return;
    case WakeKind::StartCommand:
    case WakeKind::StartGreeting:
      if (!family_.startAsBlock && matchesStart(window_)) {
        window_.clear();
        onStart();
      }
      return;
    default: return;
  }
}

// "Start ISP mode\r\n" in the loader: the ready text.
bool BootLoaderModel::takeText(std::string_view text) {
  if (phase_ != LoaderPhase::Loader || text.size() < kStartIspMode.size() ||
      text.substr(text.size() - kStartIspMode.size()) != kStartIspMode)
    return false;
  traceLine("<-", bytesOf(kStartIspMode));
  window_.clear();
  if (quietRequests_ > 0) {
    --quietRequests_;
    return true;
  }
  sendText(readyTextOf(family_.chip), wakeReplyDelay(settings_.turnaroundMs, kReadyTextMs - kSoftWaitEndMs));
  return true;
}

void BootLoaderModel::onFramePayload(Bytes payload) {
  if (const auto reset = settings_.contract.scrambler.resetSequence(); equalsBytes(payload, reset)) {
    scrambler_.on = false;
    return;
  }
  if (takeText(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()))) return;
  if (greetingResumedBy(payload)) return;

  if (phase_ == LoaderPhase::Application &&
      (family_.wake == WakeKind::StartCommand || family_.wake == WakeKind::StartGreeting)) {
    if (matchesStart(payload)) onStart();
    return;
  }
  if (family_.wake == WakeKind::TagChallenge) {
    const std::string_view prelude = bytesFor(settings_.contract.preludeCommands, settings_.type);
    if (phase_ == LoaderPhase::Application && equals(payload, prelude)) {
      traceLine("<-", payload);
      // The application hands the line to its loader before the challenge goes out.
      sendChallenge(kChallengeDelayMs);
      return;
    }
    if (phase_ == LoaderPhase::ChallengeSent) {
      if (payload.size() == 1) takeChallengeByte(payload[0]);
      return;
    }
  }
  if (phase_ != LoaderPhase::Loader && phase_ != LoaderPhase::Application) return;

  Request r;
  std::size_t at = 0;
  if (requestKind_ == FrameKind::Crc32Frame) {
    // FF, then for a forwarded block E1 or E2 and FF again.
    if (at < payload.size() && payload[at] == kFfPrefix) {
      r.ffPrefix = true;
      ++at;
    }
    if (at < payload.size() && (payload[at] == kForwardPrefixE1 || payload[at] == kForwardPrefixE2)) {
      r.writeMode = payload[at] == kForwardPrefixE1 ? 1 : 2;
      ++at;
      if (r.ffPrefix && at < payload.size() && payload[at] == kFfPrefix) ++at;
    }
  }
  r.command.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  onRequest(r);
}

void BootLoaderModel::onBlock(Bytes block) {
  switch (phase_) {
    case LoaderPhase::Application:
      if (family_.startAsBlock && matchesStart(block) && block.size() == bytesFor(settings_.contract.startCommands, settings_.type).size()) onStart();
      return;
    case LoaderPhase::Greeting:
      if (family_.wake == WakeKind::PlainGreeting) {
        static constexpr Byte kPlainBlock[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        if (equalsBytes(block, kPlainBlock)) {
          traceLine("<-", block);
          enterLoader(line_, wakeReplyDelay(std::max(settings_.turnaroundMs, kAgreedAnswerMs), kGreetingQuestionMs));
        }
        return;
      }
      if (DeviceScrambler::isAgreementBlock(block)) {
        traceLine("<-", block);
        Bytes answer = scrambler_.agreementAnswer(block, static_cast<std::uint32_t>(rng_()));
        traceLine("->", answer);
        sendRaw(answer);
        phase_ = LoaderPhase::AgreementSent;
      }
      return;
    case LoaderPhase::AgreementSent:
      if (equals(block, kAgreementText)) {
        traceLine("<-", block);
        enterLoader(line_, wakeReplyDelay(std::max(settings_.turnaroundMs, kAgreedAnswerMs), kGreetingQuestionMs));
        // The agreed state carries on for the scrambled families; the others
        // speak plainly from here (their updater never scrambles again).
        if (family_.scrambled) scrambler_.on = true;
      }
      return;
    case LoaderPhase::Loader:
      if (!block.empty() && block[0] == kForwardPrefixE1) {
        // A block for the sub-processor: a whole stuffed frame inside this one,
        // passed on as it came.
        StuffedFrameParser inner;
        for (std::size_t i = 1; i < block.size(); ++i)
          if (auto forwarded = inner.feed(block[i])) return onRequest({std::move(*forwarded), 1, false});
        return;
      }
      if (block.size() == 5 && block[0] == settings_.contract.scrambler.announceCommand) {
        traceLine("<-", block);
        scrambler_.takeAnnouncement(block);
        sendAck({block, 0, false}, true);
        return;
      }
      onRequest({std::move(block), 0, false});
      return;
    default: return;
  }
}

void BootLoaderModel::onRequest(const Request& r) {
  traceLine("<-", r.command);
  if (quietRequests_ > 0) {
    --quietRequests_;
    return;
  }
  if (phase_ == LoaderPhase::Loader) {
    loaderCommand(r);
  } else if (phase_ == LoaderPhase::Application) {
    applicationRequest(r);
  }
}

// A second-generation panel's application restarts into its loader when the
// challenge is answered: FE + guard gives four bytes, FE + their complements
// arms it, and the reset request (FE + guard again) restarts it.
void BootLoaderModel::applicationRequest(const Request& r) {
  if (family_.wake != WakeKind::PartReady || r.command.empty() || r.command[0] != kChallengeRestart) return;
  Bytes guard{kChallengeRestart};
  guard.insert(guard.end(), settings_.contract.challengeRestartGuard.begin(), settings_.contract.challengeRestartGuard.end());
  if (r.command == guard) {
    if (restartStage_ == 2) {
      phase_ = LoaderPhase::Gone;
      restartStage_ = 0;
      after(kChallengeRestartGoneMs, [this] {
        reachLoader(LoaderPhase::Loader);
        line_ = {family_.restartBaud, 'N'};
        ++restarts_;
      });
      return;
    }
    for (Byte& c : restartChallenge_) c = static_cast<Byte>(rng_());
    restartStage_ = 1;
    sendData(r, Bytes(restartChallenge_.begin(), restartChallenge_.end()));
    return;
  }
  if (restartStage_ == 1 && r.command.size() == 5) {
    bool good = true;
    for (std::size_t i = 0; i < 4; ++i) good = good && r.command[i + 1] == static_cast<Byte>(~restartChallenge_[i]);
    restartStage_ = good ? 2 : 0;
  }
}

bool BootLoaderModel::writeHeadAccepted(Byte head) const {
  std::string digits;
  for (char c : settings_.loaderVersion)
    if (c != '.') digits.push_back(c);
  return head == (digits < "500" ? kWriteOld : kWriteNew);
}

std::optional<std::size_t> BootLoaderModel::blockOffset(std::span<const Byte> field, int processor,
                                                        std::uint32_t* address) const {
  const AddressForm form = addressFormOf(family_.chip);
  const std::uint32_t value = readAddress(form, field);
  if (address) *address = value;
  const auto block = blockOfAddress(form, value);
  const Bytes& m = memory(processor);
  if (!block || m.size() < kBlock) return std::nullopt;
  // Addresses past the end wrap around, as on a chip with fewer address lines.
  const std::size_t offset = (static_cast<std::size_t>(*block) * kBlock) % m.size();
  if (offset + kBlock > m.size()) return std::nullopt;
  return offset;
}

Bytes BootLoaderModel::versionReplyBytes() const {
  const std::uint16_t own = family_.reportsType != 0 ? family_.reportsType : settings_.type;
  return versionReply(family_.versionForm, settings_.loaderVersion, settings_.reportedType.value_or(own),
                      settings_.language);
}

Bytes BootLoaderModel::recordReply(int processor) const {
  const Bytes& m = memory(processor);
  std::size_t at = 0;
  switch (family_.chip.entryKind) {
    case EntryKind::SizeKeyed: at = reportedRecordOffset(family_.chip, m); break;
    // Each processor holds only its own part, which begins like its header.
    case EntryKind::HeadRecord: at = 64; break;
    case EntryKind::TailRecord: at = m.size() >= 64 ? m.size() - 64 : 0; break;
  }
  Bytes r;
  Byte check = 13;
  for (std::size_t i = 0; i < 64; ++i) {
    const Byte b = at + i < m.size() ? m[at + i] : 0xFF;
    r.push_back(b);
    check = static_cast<Byte>(check + b);
  }
  r.push_back(check);
  return r;
}

void BootLoaderModel::loaderCommand(const Request& r) {
  const Bytes& c = r.command;
  if (c.empty()) return;
  const int processor = std::clamp(r.writeMode, 0, processors() - 1);
  Bytes& mem = memory(processor);
  const AddressForm form = addressFormOf(family_.chip);
  const auto fieldBytes = static_cast<std::size_t>(form.bytes);
  const Byte head = c[0];

  if (c.size() == 1 && head == 'Y') return sendData(r, versionReplyBytes());
  if (c.size() == 1 && head == 'W') return sendData(r, recordReply(processor));
  if ((head == 'L' || head == 'C') && c.size() == 1 + fieldBytes) {
    std::uint32_t address = 0;
    const auto offset = blockOffset(std::span<const Byte>(c).subspan(1), processor, &address);
    if (!offset) return sendAck(r, false);
    const auto a =
        compareAnswer(family_.chip, static_cast<std::uint32_t>(*offset / kBlock), address, mem.data() + *offset, head,
                      settings_.contract.tableChecksumSeed);
    const std::uint32_t delay = settings_.pace == DevicePace::Slowest
                                    ? slowestWithin(kBlockAnswerWaitMs - kDeadlineExpired)
                                    : turnaround() + flashMs(flashTimingOf(flashClass_).verifyBlockUs, 1, 0);
    return sendData(r, Bytes(a.begin(), a.end()), delay);
  }
  if (c.size() == 1 && head == 'I') {
    // The identity of what this processor's program memory holds.
    const std::uint32_t v = settings_.contract.programIdentity(mem.data(), mem.size());
    return sendData(r, Bytes{static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8),
                             static_cast<Byte>(v)});
  }
  if ((head == 0x8A && c.size() == 3) || (c == Bytes{0x5A, 0x08})) return sendAck(r, true);
  if (head == kEraseOld || head == kEraseNew) {
    if (family_.subProcessorFirstBlock != 0 && processor == 0) {
      // The main processor's erase clears the memory of the one it forwards to.
      for (Bytes& m : memory_) std::fill(m.begin(), m.end(), 0xFF);
    }
    std::fill(mem.begin(), mem.end(), 0xFF);
    return sendAck(r, true, eraseDelay(mem.size(), processor));
  }
  if (head == kBlankCheck && c.size() <= 2) return blankCheck(r);
  if ((head == kWriteOld || head == kWriteNew) && c.size() == 1 + fieldBytes + kBlock) {
    const auto offset = blockOffset(std::span<const Byte>(c).subspan(1), processor, nullptr);
    if (!writeHeadAccepted(head) || !offset) return sendAck(r, false);
    std::copy(c.begin() + static_cast<std::ptrdiff_t>(1 + fieldBytes), c.end(), mem.begin() + static_cast<std::ptrdiff_t>(*offset));
    writtenInLoader_ = true;
    const FlashTiming& t = flashTimingOf(flashClass_);
    return sendAck(r, true, ackDelay(false, processor, flashMs(t.writeBlockUs, 1, 0)));
  }
  if (head == kRestart && c.size() == 1) {
    sendAck(r, true);
    return restartAfter(restartDelay());
  }
  if (head == ':' && c.size() == 3) {
    const auto pair = static_cast<std::uint16_t>(c[1] | c[2] << 8);
    const auto row = std::find_if(family_.pairSpeeds.begin(), family_.pairSpeeds.end(),
                                  [&](const contract::ParamPairSpeed& p) { return p.pair == pair; });
    if (row == family_.pairSpeeds.end()) return sendAck(r, false);
    sendAck(r, true);  // still at the old speed
    line_ = {row->baud, 'N'};
    return;
  }
  // Working speed: acknowledged at the old speed, then 115,200 / divisor baud.
  if (c.size() == 2 && c[1] != 0 && isSpeedCommand(head)) {
    sendAck(r, true);
    line_ = {115200u / c[1], 'N'};
    return;
  }
  // Legacy parameter block and its complement.
  if ((head == '(' || head == 'T') && c.size() == 9) return sendAck(r, true);
  if (optionCommand(r)) return;
  if (head == contract::kRegionWriteCommand && c.size() == 1 && family_.regionRegisters) {
    Bytes reply = bytesOf("REG");
    reply.insert(reply.end(), options_.region.begin(), options_.region.end());
    reply.push_back(0xAA);
    return sendData(r, reply);
  }
  // Unlock sequences, erase preparation and the finishing and closing commands.
  if (isFlashCommand(c) || c == Bytes{'2'}) return sendAck(r, true);
  sendAck(r, false);
}

bool BootLoaderModel::optionCommand(const Request& r) {
  const Bytes& c = r.command;
  const Byte head = c[0];
  const OptionChip chip = optionChipOf(family_.chip);
  const auto pairOf = [](const Bytes& b) {
    const CheckPair p = checkPairOver(b, kOptionCheckStart);
    return Bytes{p.c1, p.c2};
  };
  switch (chip) {
    case OptionChip::Stm8L:
    case OptionChip::Stm8S: {
      const bool variantL = chip == OptionChip::Stm8L;
      if (c == Bytes{'5'}) {
        Bytes reply{options_.protection};
        reply.insert(reply.end(), options_.stm8Options.begin(), options_.stm8Options.end());
        const Bytes check = pairOf(reply);
        reply.insert(reply.end(), check.begin(), check.end());
        sendData(r, reply);
        return true;
      }
      if (head == '4' && c.size() == 2) {
        options_.protection = c[1];
        sendAck(r, true, optionWriteDelay(r.writeMode));
        return true;
      }
      if (head == '3' && c.size() == (variantL ? 8u : 15u)) {
        options_.stm8Options.assign(c.begin() + 1, c.end());
        sendAck(r, true, optionWriteDelay(r.writeMode));
        return true;
      }
      if (head == '1' && c.size() >= 4 && (c.size() - 1) % 3 == 0) {
        sendAck(r, true);
        return true;
      }
      return false;
    }
    case OptionChip::Stm32Bytes: {
      const Byte expectedThird = family_.chip.sizeKind == SizeKind::SK11 ? 0xFC : 0xF8;
      std::array<Byte, 3>& o = options_.stm32Bytes;
      if (c == Bytes{0xA0}) return sendData(r, Bytes(o.begin(), o.end())), true;
      if (c == Bytes{0xB1}) return sendData(r, Bytes{o[0], o[2]}), true;
      if (head == 0xCC && c.size() == 5) return sendAck(r, true), true;
      if (c == Bytes{0xA1} || c == Bytes{0xB2}) o[0] = 0x01;
      else if (c == Bytes{0xA2}) o[1] = 0xF8;
      else if (c == Bytes{0xA3} || c == Bytes{0xB3}) o[2] = expectedThird;
      else return false;
      sendAck(r, true, optionWriteDelay(r.writeMode));
      return true;
    }
    case OptionChip::Stm32Words:
      if (c == Bytes{0xB0}) return sendData(r, Bytes(options_.stm32Words.begin(), options_.stm32Words.end())), true;
      if (head == 0xB1 && c.size() == 23) {
        // The option word write takes effect at the chip's restart; nothing is answered.
        // The chip restarts into its loader, which asks at its restart speed.
        options_.stm32Words = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
        ++restartRequests_;
        after(optionWriteDelay(r.writeMode) + restartDelay(), [this] {
          ++restarts_;
          traceLine("--", bytesOf("restarted by the option write"));
          enterLoader({family_.restartBaud, 'N'}, kPowerOnMs, kOptionRestartQuestions);
        });
        return true;
      }
      return false;
    case OptionChip::Guarded:
      if (c == Bytes{0xA4}) return sendAck(r, !options_.guarded), true;
      if (head == kUnprotect && c.size() == 9) {
        const bool good = std::equal(settings_.contract.unprotectGuard.begin(), settings_.contract.unprotectGuard.end(), c.begin() + 1);
        if (good) {
          // Lifting read-out protection erases the chip.
          options_.guarded = false;
          for (Bytes& m : memory_) std::fill(m.begin(), m.end(), 0xFF);
        }
        sendAck(r, good, good ? eraseDelay(memory(0).size(), r.writeMode) : kTurnaroundMs);
        return true;
      }
      return false;
    case OptionChip::None: return false;
  }
  return false;
}

void BootLoaderModel::blankCheck(const Request& r) {
  bool blank = true;
  const int processor = std::clamp(r.writeMode, 0, processors() - 1);
  const Bytes& mem = memory(processor);
  for (Byte b : mem) blank = blank && b == 0xFF;
  if (refuseBlankChecks_ > 0) {
    --refuseBlankChecks_;
    blank = false;
  }
  // One "." per part of the memory checked: as many as fill the updater's progress
  // bar for this chip.
  const int step = std::max(1, memoryRowOf(family_.chip.sizeKind).blankStep);
  const bool quick = settings_.pace == DevicePace::Quick;
  const int count = std::max(
      1, settings_.blankCheckBytes.value_or(quick ? kBlankSteps : (kBlankProgressTotal + step - 1) / step));
  // The time the whole check takes, in µs, spread evenly over its progress bytes.
  std::uint64_t totalUs = 0;
  if (settings_.blankCheckByteMs) {
    totalUs = std::uint64_t{*settings_.blankCheckByteMs} * 1000 * static_cast<std::uint64_t>(count);
  } else if (settings_.pace == DevicePace::Slowest) {
    const std::uint32_t wait = profileOf(settings_.type).slowBlankCheck ? kSlowBlankCheckByteWaitMs : kBlankCheckByteWaitMs;
    totalUs = std::uint64_t{slowestWithin(wait - kDeadlineExpired)} * 1000 * static_cast<std::uint64_t>(count);
  } else if (quick) {
    totalUs = std::uint64_t{kBlankStepMs} * 1000 * static_cast<std::uint64_t>(count);
  } else {
    totalUs = std::uint64_t{flashMs(flashTimingOf(flashClass_).checkKiBUs, (mem.size() + 1023) / 1024, 0)} * 1000;
  }
  // A forwarding processor marks only the first of its replies as forwarded: the
  // updater's framing expects the mark on the next reply alone.
  Request later = r;
  later.writeMode = 0;
  const std::uint32_t start = settings_.pace == DevicePace::Slowest ? 0 : turnaround();
  const auto dueOf = [&](int i) {
    return start + static_cast<std::uint32_t>((totalUs * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(count) + 999) / 1000);
  };
  for (int i = 1; i <= count; ++i) sendData(i == 1 ? r : later, {'.'}, dueOf(i));
  // The verdict follows the last part at once.
  sendAck(later, blank, dueOf(count));
}

// ---- pace ------------------------------------------------------------------------------

std::uint32_t BootLoaderModel::flashMs(DurationSpan perUnitUs, std::uint64_t units, std::uint32_t quickMs) {
  std::uint64_t us = perUnitUs.typical;
  switch (settings_.pace) {
    case DevicePace::Quick: return quickMs;
    case DevicePace::Typical: break;
    case DevicePace::Slowest: us = perUnitUs.maximum; break;
    case DevicePace::Jitter: {
      std::uniform_int_distribution<std::uint32_t> d(perUnitUs.typical, std::max(perUnitUs.typical, perUnitUs.maximum));
      us = d(paceRng_);
      break;
    }
  }
  return static_cast<std::uint32_t>((us * units + 999) / 1000);
}

std::uint32_t BootLoaderModel::slowestWithin(std::uint32_t waitMs) {
  // The updater's countdown may be charged with up to one tick of the time before it
  // was set (its ticks count whatever passed since the last one), and it starts as
  // the request leaves, while the device counts from its last byte: two ticks cover
  // both for a short request.
  const std::uint32_t margin = std::max<std::uint32_t>(waitMs / 10, 2 * kTickCapMs);
  return waitMs > margin ? waitMs - margin : 0;
}

std::uint32_t BootLoaderModel::wakeReplyDelay(std::uint32_t typicalMs, std::uint32_t windowMs, std::uint32_t spentMs) {
  if (windowMs == 0 || settings_.pace == DevicePace::Quick || settings_.pace == DevicePace::Typical) return typicalMs;
  const std::uint32_t last = slowestWithin(windowMs);
  const std::uint32_t slowest = std::max(typicalMs, last > spentMs ? last - spentMs : 0);
  if (settings_.pace == DevicePace::Slowest) return slowest;
  std::uniform_int_distribution<std::uint32_t> d(typicalMs, slowest);
  return d(paceRng_);
}

std::uint32_t BootLoaderModel::ackDelay(bool longOperation, int processor, std::uint32_t workMs) {
  if (settings_.pace == DevicePace::Quick) return workMs == 0 ? kTurnaroundMs : workMs;
  if (settings_.pace != DevicePace::Slowest) return turnaround() + workMs;
  CommandTimeoutInput in;
  in.group = sizeKindGroup(family_.chip.sizeKind);
  in.entryKind = family_.chip.entryKind;
  in.deviceType = settings_.type;
  in.processorIndex = static_cast<std::uint8_t>(std::max(0, processor));
  in.longOperation = longOperation;
  return slowestWithin(commandTimeoutMs(in) - kDeadlineExpired);
}

std::uint32_t BootLoaderModel::turnaround() {
  switch (settings_.pace) {
    case DevicePace::Slowest: return std::max(settings_.turnaroundMs, kSlowestTurnaroundMs);
    case DevicePace::Jitter: {
      std::uniform_int_distribution<std::uint32_t> d(settings_.turnaroundMs,
                                                     std::max(settings_.turnaroundMs, kSlowestTurnaroundMs));
      return d(paceRng_);
    }
    default: return settings_.turnaroundMs;
  }
}

std::uint32_t BootLoaderModel::eraseDelay(std::size_t memoryBytes, int processor) {
  if (settings_.eraseMs) return *settings_.eraseMs;
  const FlashTiming& t = flashTimingOf(flashClass_);
  const std::uint32_t work = flashMs({t.eraseMs.typical * 1000, t.eraseMs.maximum * 1000}, 1, kEraseMs) +
                             (settings_.pace == DevicePace::Quick ? 0 : flashMs(t.eraseBlockUs, memoryBytes / kBlock, 0));
  return ackDelay(true, processor, work);
}

std::uint32_t BootLoaderModel::restartDelay() {
  const FlashTiming& t = flashTimingOf(flashClass_);
  return flashMs({t.restartMs.typical * 1000, t.restartMs.maximum * 1000}, 1, kRestartMs);
}

std::uint32_t BootLoaderModel::optionWriteDelay(int processor) {
  const FlashTiming& t = flashTimingOf(flashClass_);
  return ackDelay(false, processor, flashMs({t.optionWriteMs.typical * 1000, t.optionWriteMs.maximum * 1000}, 1, 0));
}

// ---- sending ---------------------------------------------------------------------------

void BootLoaderModel::emit(const Bytes& bytes, std::uint32_t delayMs) {
  if (!settings_.answers) return;
  if (delayMs == kTurnaroundMs) delayMs = turnaround();
  std::uint32_t due = now_ + delayMs;
  if (!out_.empty() && static_cast<std::int32_t>(lastDue_ - due) > 0) due = lastDue_;
  lastDue_ = due;
  std::uniform_real_distribution<double> p(0.0, 1.0);
  for (Byte b : bytes) {
    if (faults_.dropSent > 0 || faults_.corruptSent > 0) {
      if (p(faultRng_) < faults_.dropSent) continue;
      if (p(faultRng_) < faults_.corruptSent) b ^= static_cast<Byte>(1u << (faultRng_() % 8));
    }
    out_.push_back({b, due, line_});
  }
}

void BootLoaderModel::sendRaw(const Bytes& bytes, std::uint32_t delayMs) { emit(bytes, delayMs); }

void BootLoaderModel::sendText(std::string_view text, std::uint32_t delayMs) {
  traceLine("->", bytesOf(text));
  const Bytes t = bytesOf(text);
  emit(replyKind_ == FrameKind::HexTextFrame ? buildHexTextReply(t) : t, delayMs);
}

void BootLoaderModel::sendData(const Request& r, const Bytes& data, std::uint32_t delayMs) {
  traceLine("->", data);
  const Byte code = r.command.empty() ? 0 : r.command[0];
  Bytes content{code};
  content.insert(content.end(), data.begin(), data.end());
  switch (replyKind_) {
    case FrameKind::Crc32Frame:
      emit(buildCrc32Frame(crc32ReplyContent(content, r.ffPrefix, static_cast<ForwardMode>(r.writeMode))), delayMs);
      return;
    case FrameKind::NullHeadFrame: emit(buildNullHeadFrame(content), delayMs); return;
    case FrameKind::HexTextFrame: emit(buildHexTextReply(data), delayMs); return;
    default: emit(data, delayMs); return;
  }
}

void BootLoaderModel::sendAck(const Request& r, bool accepted, std::uint32_t delayMs) {
  if (replyKind_ == FrameKind::Crc32Frame || replyKind_ == FrameKind::NullHeadFrame) {
    // A one-byte content is the acknowledgement; a refusal is the code and "-".
    traceLine("->", {accepted ? kAccepted : kRefused});
    const Byte code = r.command.empty() ? 0 : r.command[0];
    Bytes content{code};
    if (!accepted) content.push_back(kRefused);
    if (replyKind_ == FrameKind::Crc32Frame)
      content = crc32ReplyContent(content, r.ffPrefix, static_cast<ForwardMode>(r.writeMode));
    emit(replyKind_ == FrameKind::Crc32Frame ? buildCrc32Frame(content) : buildNullHeadFrame(content), delayMs);
    return;
  }
  sendData(r, {accepted ? kAccepted : kRefused}, delayMs);
}

void BootLoaderModel::watchLoneQuery(Byte b) {
  if (phase_ == LoaderPhase::Loader && b == 'Y') {
    const std::uint64_t at = heardBytes_;
    after(kLoneByteQuietMs, [this, at] {
      if (heardBytes_ != at || phase_ != LoaderPhase::Loader) return;
      window_.clear();
      onRequest({Bytes{'Y'}, 0, false});
    });
  }
  const std::string_view reset = bytesFor(settings_.contract.resetRequests, settings_.type);
  if (phase_ == LoaderPhase::Loader && !reset.empty() && b == static_cast<Byte>(reset.back()) &&
      endsWith(window_, reset.substr(0, reset.size() - 1))) {
    traceLine("<-", bytesOf(reset));
    window_.clear();
    goAway(kResetGoneMs, {family_.restartBaud, 'N'});
  }
}

// A network checker's application runs behind its USB module, which stays on the
// bus whatever the checker does. The one-byte request opens its version window
// ("?"); the next request, when plain, is its loader's (the application jumps into
// it and the loader takes that request), and when forwarded, the application's own:
// a version query then gets its running-version report, the window's "?" and the
// short "W" form without a check byte ("?W1.08" and the type's low byte). While it
// programs itself from its memory image it hears nothing. True when the loader is
// to take the request.
bool BootLoaderModel::versionWindowRequest(const Bytes& block, bool forwarded) {
  if (programmingItself_) return false;
  if (equals(block, settings_.contract.versionWindowRequest)) {
    traceLine("<-", block);
    versionWindowOpen_ = true;
    sendText("?");
    return false;
  }
  if (!versionWindowOpen_) return false;
  versionWindowOpen_ = false;
  if (forwarded) {
    traceLine("<-", block);
    if (equals(block, "Y")) {
      Bytes report{'?', 'W'};
      for (std::size_t i = 0; i < 4; ++i)
        report.push_back(i < settings_.loaderVersion.size() ? static_cast<Byte>(settings_.loaderVersion[i]) : '0');
      report.push_back(static_cast<Byte>(settings_.type));
      traceLine("->", report);
      emit(report, kTurnaroundMs);
    }
    return false;
  }
  traceLine("--", bytesOf("version window: into the loader"));
  reachLoader(LoaderPhase::Loader);
  return true;
}

// A single report carries no length: the commands with fixed fields get the zeros
// back that the padding took with it.
Bytes BootLoaderModel::withTrailingZeros(Bytes block) const {
  if (block.empty()) return block;
  const std::size_t field = static_cast<std::size_t>(addressFormOf(family_.chip).bytes);
  std::size_t length = 0;
  switch (block[0]) {
    case 'L':
    case 'C': length = 1 + field; break;
    case kWriteOld:
    case kWriteNew: length = 1 + field + kBlock; break;
    case 0x8A: length = 3; break;
    default: break;
  }
  if (block.size() < length) block.resize(length, 0);
  return block;
}

void BootLoaderModel::receiveBlock(const Bytes& received, std::uint32_t nowMs, bool forwarded, bool zeroTrimmed) {
  const Bytes block = zeroTrimmed ? withTrailingZeros(received) : received;
  advance(nowMs);
  if (!present(nowMs)) return;
  if (phase_ == LoaderPhase::Application && family_.versionWindow) {
    if (!versionWindowRequest(block, forwarded)) return;
  } else if (phase_ == LoaderPhase::Application) {
    if (family_.wake != WakeKind::UsbJump) return;
    const std::string_view jump = bytesFor(settings_.contract.jumpCommands, settings_.type);
    if (jump.empty() || !equals(block, jump)) return;
    traceLine("<-", block);
    sendText(kUsbReady);
    // It leaves once the text is out, however long it took to answer (a device that
    // does not answer leaves at once).
    const auto textDue = static_cast<std::int32_t>(lastDue_ - now_);
    after(static_cast<std::uint32_t>(std::max(textDue, 0)) + kUsbJumpGoneMs,
          [this] { goAway(kUsbReenumerationMs, line_); });
    return;
  }
  if (phase_ != LoaderPhase::Loader) return;
  heardInLoader_ = true;
  if (takeText(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()))) return;
  if (block.empty()) {
    // Asked for nothing, the loader names itself.
    traceLine("<-", block);
    sendText(kUsbReady);
    return;
  }
  if (equals(block, settings_.contract.versionWindowRequest)) {
    traceLine("<-", block);
    sendText("?");
    return;
  }
  onRequest({block, 0, false});
}

void BootLoaderModel::traceLine(const char* direction, const Bytes& bytes) {
  if (trace_) trace_(std::string(direction) + " " + readableBytes(bytes));
}

}  // namespace isp::sim
