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
#include "sim/heard_bytes.h"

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
// The quick device's blank check (DevicePace::Quick).
constexpr std::uint32_t kBlankStepMs = 10;
constexpr int kBlankSteps = 8;
// The updater's progress bar of a blank check counts to this; each "." advances it
// by the step of the image's size kind, so a whole check sends this ÷ step bytes.
constexpr int kBlankProgressTotal = 8192;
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

std::string hex(std::uint32_t v, int digits) { return HexText(v, digits); }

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
      options_(family_.chip, family_.regionRegisters),
      commands_(family_, settings_, memory_),
      wakes_(family_, settings_),
      serial_(settings_.serialNumber & 0xFFFFFF),
      rng_(settings_.seed),
      faultRng_(1),
      pace_(family_, settings_) {
  line_ = {settings_.listenBaud.value_or(family_.listenBaud), family_.listenParity};
  if (requestKind_ != FrameKind::RawFrame && requestKind_ != FrameKind::StuffedFrame) frames_.emplace(requestKind_);
  scrambler_.constants = settings_.contract.scrambler;
  stuffed_ = StuffedFrameParser([this](Byte b) { return scrambler_.descramble(b); });
  const std::size_t bytes = family_.chip.entryKind == EntryKind::SizeKeyed ? memoryBytesOf(family_.chip)
                                                                           : kBlankRecordImageBytes;
  memory_.assign(static_cast<std::size_t>(std::max(1, family_.processors)), Bytes(bytes, 0xFF));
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
    case WakeKind::EncryptedStart: startGreeting(restart, pace_.wakeReplyDelay(kPowerOnMs, greetingWindowMs)); break;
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
        startGreeting(restart, pace_.wakeReplyDelay(kPowerOnMs, greetingWindowMs));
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
  Bytes text = bytesOf(kStartChallenge);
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
    enterLoader(line_, pace_.wakeReplyDelay(kWakeAnswerMs, kGreetingQuestionMs));
  } else {
    phase_ = LoaderPhase::Application;
  }
}

void BootLoaderModel::onStart() {
  traceLine("<-", bytesOf("start"));
  const LineSettings loader{family_.loaderBaud, 'N'};
  if (family_.wake == WakeKind::StartGreeting || family_.wake == WakeKind::UpdateRequest) {
    startGreeting(loader, pace_.wakeReplyDelay(kPowerOnMs, greetingWithinMs(profileOf(settings_.type))));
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
  if (phase_ != LoaderPhase::Greeting || !wakes_.resumesGreeting(heard)) return false;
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
          pace_.wakeReplyDelay(kPowerOnMs, restartGreetingWithinMs(profileOf(settings_.type)), delayMs + kRebootGreetingMs);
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
      startGreeting(restart, pace_.wakeReplyDelay(kPowerOnMs, greetingWithin));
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
      enterLoader(line_, pace_.wakeReplyDelay(kWakeAnswerMs, kGreetingQuestionMs));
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
          startGreeting({family_.loaderBaud, 'N'}, pace_.wakeReplyDelay(kPowerOnMs, greetingWithinMs(profileOf(settings_.type))));
        }
      } else if (phase_ == LoaderPhase::AwaitingRelease && *message == releaseToken_) {
        startGreeting({family_.loaderBaud, 'N'}, pace_.wakeReplyDelay(kPowerOnMs, greetingWithinMs(profileOf(settings_.type))));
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
  if (family_.serialNumber && serialNumberExchange()) return;
  if (requestKind_ != FrameKind::RawFrame) return;
  // Wake-ups and start commands come between the blocks; inside one, scrambled data
  // can hold any of them.
  const std::size_t rawBytes = std::min(betweenBlocks_.rawBytes(), window_.size());
  const Bytes raw(window_.end() - static_cast<std::ptrdiff_t>(rawBytes), window_.end());
  if (greetingResumedBy(raw)) return;
  if (takeText(std::string_view(reinterpret_cast<const char*>(window_.data()), window_.size()))) return;
  if (phase_ == LoaderPhase::Loader) {
    wakeInLoader(raw);
  } else if (phase_ == LoaderPhase::Application) {
    applicationWake();
  }
}

// "#?" gives the serial number and a challenge; "#!" with a new number and the
// challenge's answer sets it.
bool BootLoaderModel::serialNumberExchange() {
  if (WakeRecognition::serialQuery(window_)) {
    traceLine("<-", bytesOf(kSerialQuery.substr(1, 2)));
    const std::string reply =
        std::string(kSerialAccepted) + hex(serial_, 6) + hex(serial_ ^ 0xFFFFFF, 6) + hex(serialChallenge_, 8) + "\r";
    sendRaw(bytesOf(reply));
    return true;
  }
  const auto write = wakes_.serialWrite(window_, serialChallenge_);
  if (!write) return false;
  traceLine("<-", bytesOf(std::string(kSerialWrite) + write->text));
  if (write->accepted) {
    serial_ = write->serial;
    serialChallenge_ = static_cast<std::uint32_t>(rng_());
  }
  sendRaw(bytesOf(write->accepted ? kSerialWritten : kSerialRefused));
  window_.clear();
  return true;
}

void BootLoaderModel::wakeInLoader(const Bytes& raw) {
  if (family_.wakeInLoader && wakes_.wakeWithPair(raw)) {
    traceLine("<-", wakes_.wakeText());
    window_.clear();
    sendText("?");
    return;
  }
  // A loader that announces itself, left running by the updater (no restart after
  // its reconnection pass), announces itself again on its start command.
  if (family_.announcesReady && wakes_.matchesStart(raw)) {
    traceLine("<-", bytesOf("start, in the loader"));
    window_.clear();
    sendText(readyTextOf(family_.chip));
  }
}

void BootLoaderModel::applicationWake() {
  if (family_.wake == WakeKind::PartReady) {
    const std::string_view reset = bytesFor(settings_.contract.resetRequests, settings_.type);
    if (!reset.empty() && endsWith(window_, reset)) {
      traceLine("<-", bytesOf(reset));
      window_.clear();
      goAway(kResetGoneMs, {family_.restartBaud, 'N'});
    }
    return;
  }
  if (family_.defaultsByText && defaultsExchange()) return;
  switch (family_.wake) {
    case WakeKind::WakeString:
    case WakeKind::PanelWakeString: return wakeByString();
    case WakeKind::PanelMultiplier: return wakeByMultiplier();
    case WakeKind::BusProbe: return wakeByProbe();
    case WakeKind::GreetingAnswer: return wakeByGreetingAnswer();
    case WakeKind::UpdateRequest:
      if (wakes_.endsWithWake(window_) || wakes_.matchesStart(window_)) {
        traceLine("<-", wakes_.wakeText());
        window_.clear();
        onStart();
      }
      return;
    case WakeKind::StartCommand:
    case WakeKind::StartGreeting:
      if (!family_.startAsBlock && wakes_.matchesStart(window_)) {
        window_.clear();
        onStart();
      }
      return;
    default: return;
  }
}

// The application's default-settings exchange.
bool BootLoaderModel::defaultsExchange() {
  if (endsWith(window_, settings_.contract.defaultsRequest)) {
    traceLine("<-", bytesOf(settings_.contract.defaultsRequest));
    sendRaw(bytesOf(settings_.contract.defaultsGreeting));
    return true;
  }
  if (endsWith(window_, settings_.contract.defaultsCommand)) {
    traceLine("<-", bytesOf(settings_.contract.defaultsCommand));
    sendRaw(bytesOf(settings_.contract.defaultsDone), kDefaultsRestoreMs);
    return true;
  }
  return false;
}

void BootLoaderModel::wakeByString() {
  const std::uint32_t within = wakeQuestionWithinMs(profileOf(settings_.type));
  if (family_.pairSpeeds.empty()) {
    // A start text without ParamPair: "?" where it was heard.
    if (!wakes_.endsWithWake(window_)) return;
    traceLine("<-", wakes_.wakeText());
    enterLoader(line_, pace_.wakeReplyDelay(kWakeAnswerMs, within));
    return;
  }
  const auto pair = wakes_.wakeWithPair(window_);
  if (!pair) return;
  traceLine("<-", Bytes(window_.end() - static_cast<std::ptrdiff_t>(wakes_.wakeText().size() + 2), window_.end()));
  LineSettings answerAt = line_;
  if (family_.wake == WakeKind::WakeString) {
    const auto row = std::find_if(family_.pairSpeeds.begin(), family_.pairSpeeds.end(),
                                  [&](const contract::ParamPairSpeed& p) { return p.pair == *pair; });
    if (row == family_.pairSpeeds.end()) return;
    answerAt = {row->baud, 'N'};
  }
  enterLoader(answerAt, pace_.wakeReplyDelay(kWakeAnswerMs, within));
}

void BootLoaderModel::wakeByMultiplier() {
  const auto m = wakes_.wakeWithMultiplier(window_);
  if (!m) return;
  traceLine("<-", Bytes(window_.end() - static_cast<std::ptrdiff_t>(wakes_.wakeText().size() + 1), window_.end()));
  // The multiplier stretches the loader's start-up; it then answers at 19,200 baud.
  enterLoader({19200, 'N'}, 100 + 40u * *m);
}

void BootLoaderModel::wakeByProbe() {
  const auto reply = wakes_.busProbe(window_);
  if (!reply) return;
  traceLine("<-", Bytes(window_.end() - 2, window_.end()));
  sendRaw({settings_.cardAddress, *reply});
  // The probe reply leaves at the bus speed; then the loader takes over.
  after(kWakeAnswerMs, [this] { enterLoader({family_.loaderBaud, 'N'}, kQuestionPeriodMs); });
}

void BootLoaderModel::wakeByGreetingAnswer() {
  if (wakes_.type7Greeting(window_)) {
    traceLine("<-", bytesOf(settings_.contract.type7Greeting));
    sendRaw(bytesOf(settings_.contract.type7Answer),
            pace_.wakeReplyDelay(settings_.turnaroundMs, profileOf(settings_.type).wake.deadlineMs));
    return;
  }
  const auto pair = wakes_.type7SpeedPair(window_);
  if (!pair) return;
  traceLine("<-", Bytes(window_.end() - static_cast<std::ptrdiff_t>(wakes_.type7SpeedBytes()), window_.end()));
  const auto row = std::find_if(family_.pairSpeeds.begin(), family_.pairSpeeds.end(),
                                [&](const contract::ParamPairSpeed& p) { return p.pair == *pair; });
  if (row != family_.pairSpeeds.end())
    enterLoader({row->baud, 'N'}, pace_.wakeReplyDelay(kWakeAnswerMs, wakeQuestionWithinMs(profileOf(settings_.type))));
}

// "Start ISP mode\r\n" in the loader: the ready text.
bool BootLoaderModel::takeText(std::string_view text) {
  if (phase_ != LoaderPhase::Loader || !WakeRecognition::startIspMode(text)) return false;
  traceLine("<-", bytesOf(kStartIspMode));
  window_.clear();
  if (quietRequests_ > 0) {
    --quietRequests_;
    return true;
  }
  sendText(readyTextOf(family_.chip), pace_.wakeReplyDelay(settings_.turnaroundMs, kReadyTextMs - kSoftWaitEndMs));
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
    if (wakes_.matchesStart(payload)) onStart();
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
      if (family_.startAsBlock && wakes_.matchesStart(block) && block.size() == bytesFor(settings_.contract.startCommands, settings_.type).size()) onStart();
      return;
    case LoaderPhase::Greeting:
      if (family_.wake == WakeKind::PlainGreeting) {
        static constexpr Byte kPlainBlock[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        if (equalsBytes(block, kPlainBlock)) {
          traceLine("<-", block);
          enterLoader(line_, pace_.wakeReplyDelay(std::max(settings_.turnaroundMs, kAgreedAnswerMs), kGreetingQuestionMs));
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
        enterLoader(line_, pace_.wakeReplyDelay(std::max(settings_.turnaroundMs, kAgreedAnswerMs), kGreetingQuestionMs));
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

void BootLoaderModel::loaderCommand(const Request& r) {
  if (r.command.empty()) return;
  const int processor = std::clamp(r.writeMode, 0, processors() - 1);
  if (const auto answer = commands_.take(r.command, processor)) return answerCommand(r, *answer, processor);
  if (optionCommand(r)) return;
  sendAck(r, commands_.acknowledges(r.command));
}

// Sends a command's answer when the work it waits for is done.
void BootLoaderModel::answerCommand(const Request& r, const CommandAnswer& answer, int processor) {
  const FlashTiming& t = pace_.timing();
  switch (answer.work) {
    case CommandAnswer::Work::Compare: {
      const std::uint32_t delay = settings_.pace == DevicePace::Slowest
                                      ? pace_.slowestWithin(kBlockAnswerWaitMs - kDeadlineExpired)
                                      : pace_.turnaround() + pace_.flashMs(t.verifyBlockUs, 1, 0);
      return sendData(r, answer.data, delay);
    }
    case CommandAnswer::Work::Erase: return sendAck(r, true, pace_.eraseDelay(memory(processor).size(), processor));
    case CommandAnswer::Work::BlankCheck: return blankCheck(r);
    case CommandAnswer::Work::Write:
      writtenInLoader_ = true;
      return sendAck(r, true, pace_.ackDelay(false, processor, pace_.flashMs(t.writeBlockUs, 1, 0)));
    case CommandAnswer::Work::Restart:
      sendAck(r, true);
      return restartAfter(pace_.restartDelay());
    case CommandAnswer::Work::None: break;
  }
  if (answer.reply == CommandAnswer::Reply::Data) {
    sendData(r, answer.data);
  } else {
    sendAck(r, answer.accepted);
  }
  if (answer.baudAfter != 0) line_ = {answer.baudAfter, 'N'};
}

bool BootLoaderModel::optionCommand(const Request& r) {
  const auto& guard = settings_.contract.unprotectGuard;
  const auto answer = options_.take(r.command, std::span<const Byte>(guard.data(), guard.size()));
  if (!answer) return false;
  if (answer->erasesMemory)
    for (Bytes& m : memory_) std::fill(m.begin(), m.end(), 0xFF);
  switch (answer->reply) {
    case OptionAnswer::Reply::Data: sendData(r, answer->data); break;
    case OptionAnswer::Reply::Ack: {
      std::uint32_t delay = kTurnaroundMs;
      if (answer->work == OptionAnswer::Work::OptionWrite) delay = pace_.optionWriteDelay(r.writeMode);
      if (answer->work == OptionAnswer::Work::Erase) delay = pace_.eraseDelay(memory(0).size(), r.writeMode);
      sendAck(r, answer->accepted, delay);
      break;
    }
    case OptionAnswer::Reply::Restart:
      // The chip restarts into its loader, which asks at its restart speed.
      ++restartRequests_;
      after(pace_.optionWriteDelay(r.writeMode) + pace_.restartDelay(), [this] {
        ++restarts_;
        traceLine("--", bytesOf("restarted by the option write"));
        enterLoader({family_.restartBaud, 'N'}, kPowerOnMs, kOptionRestartQuestions);
      });
      break;
  }
  return true;
}

void BootLoaderModel::blankCheck(const Request& r) {
  const int processor = std::clamp(r.writeMode, 0, processors() - 1);
  const Bytes& mem = memory(processor);
  bool blank = commands_.blank(processor);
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
    totalUs = std::uint64_t{pace_.slowestWithin(wait - kDeadlineExpired)} * 1000 * static_cast<std::uint64_t>(count);
  } else if (quick) {
    totalUs = std::uint64_t{kBlankStepMs} * 1000 * static_cast<std::uint64_t>(count);
  } else {
    totalUs = std::uint64_t{pace_.flashMs(pace_.timing().checkKiBUs, (mem.size() + 1023) / 1024, 0)} * 1000;
  }
  // A forwarding processor marks only the first of its replies as forwarded: the
  // updater's framing expects the mark on the next reply alone.
  Request later = r;
  later.writeMode = 0;
  const std::uint32_t start = settings_.pace == DevicePace::Slowest ? 0 : pace_.turnaround();
  const auto dueOf = [&](int i) {
    return start + static_cast<std::uint32_t>((totalUs * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(count) + 999) / 1000);
  };
  for (int i = 1; i <= count; ++i) sendData(i == 1 ? r : later, {'.'}, dueOf(i));
  // The verdict follows the last part at once.
  sendAck(later, blank, dueOf(count));
}

// ---- sending ---------------------------------------------------------------------------

void BootLoaderModel::emit(const Bytes& bytes, std::uint32_t delayMs) {
  if (!settings_.answers) return;
  if (delayMs == kTurnaroundMs) delayMs = pace_.turnaround();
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
  if (phase_ == LoaderPhase::Loader && b == kVersionQuery) {
    const std::uint64_t at = heardBytes_;
    after(kLoneByteQuietMs, [this, at] {
      if (heardBytes_ != at || phase_ != LoaderPhase::Loader) return;
      window_.clear();
      onRequest({Bytes{kVersionQuery}, 0, false});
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
    if (block == Bytes{kVersionQuery}) {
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

void BootLoaderModel::receiveBlock(const Bytes& received, std::uint32_t nowMs, bool forwarded, bool zeroTrimmed) {
  const Bytes block = zeroTrimmed ? commands_.withTrailingZeros(received) : received;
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
