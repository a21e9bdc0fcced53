// The I/O of the encrypted start exchange and of the stream scrambler's
// announcements; the byte work itself is in encrypted_exchange and scrambler.
#include <algorithm>

#include "link/channel.h"
#include "link/device_profile.h"
#include "link/encrypted_exchange.h"

namespace isp {
namespace {

// A reply must be complete within about 1.2 s (the countdown runs to 200).
constexpr std::uint32_t kEncryptedReplyDeadline = 1400;
// Wait for the loader's answer to an announcement or agreement (ms, to 200).
constexpr std::uint32_t kScramblerAnswerDeadline = 1200;
// Tagged keypads need a pause after each reset sequence (ms).
constexpr std::uint32_t kTaggedResetPauseMs = 125;
// Input discarded before answering the greeting: 50 ms plus up to 49 ms at random,
// so two programs on one bus do not answer in step.
constexpr std::uint16_t kAgreementQuietMs = 50;
constexpr std::uint16_t kAgreementQuietSpreadMs = 50;
constexpr std::size_t kAgreementAnswerLength = 8;
// The random part of the session seed lies in 0..65,534.
constexpr std::uint32_t kSeedRandomRange = 65535;

}  // namespace

Byte Link::randomByte() {
  const std::optional<Byte> b = random_();
  if (!b) endOnCryptoFailure(Status(ErrorKind::Io, "no random bytes from the system's generator"));
  return b.value_or(0);
}

std::uint16_t Link::randomWord() {
  const Byte high = randomByte();
  return static_cast<std::uint16_t>(high << 8 | randomByte());
}

void Link::endOnCryptoFailure(const Status& failure) {
  if (flags_.AbortRequested) return;
  status_.addLine("ENCRYPTION ERROR: " + failure.message());
  flags_.Deadline = 0;
  flags_.AbortRequested = true;
}

std::uint32_t Link::startScramblerSession() {
  scrambler.startSession(clock_.tickCount(), static_cast<std::uint16_t>(randomWord() % kSeedRandomRange));
  return scrambler.ScrambleState;
}

void Link::SendEncrypted(std::span<const Byte> message) {
  const EncryptedSender sender(contract_.exchange.key, ExchangeDirection::Request, random_);
  // A message too long for one frame is not sent; the caller's wait for the reply fails.
  if (const std::optional<Bytes> frame = sender.frame(message)) SendFrame(*frame, 0);
  else if (!sender.status()) endOnCryptoFailure(sender.status());
}

Bytes Link::ReceiveEncrypted() {
  EncryptedReceiver receiver(contract_.exchange.key, ExchangeDirection::Reply);
  if (!receiver.status()) {
    endOnCryptoFailure(receiver.status());
    return {};
  }
  flags_.Deadline = kEncryptedReplyDeadline;
  while (!flags_.AbortRequested && flags_.Deadline >= kDeadlineExpired) {
    awaitTick();
    Byte b = 0;
    while (!flags_.AbortRequested && ReceiveByte(b)) {
      if (std::optional<Bytes> message = receiver.feed(b)) return *message;
      if (!receiver.status()) {
        endOnCryptoFailure(receiver.status());
        return {};
      }
    }
  }
  return {};
}

void Link::ResyncScrambler() {
  // The firmware's own type decides: the RS-485 panel reached directly (30199)
  // keeps the scrambling of type 199.
  ScramblerResync resync(scrambler, profileOf(session.DeviceType).noScrambling);
  const bool tagged = profile().tagged;
  while (!flags_.AbortRequested) {
    const std::optional<ResyncRound> round = resync.nextRound();
    if (!round) break;
    for (int i = 0; i < ResyncRound::kResetRepeats; ++i) {
      SendFrame(round->reset, 0);
      if (tagged) WaitMs(kTaggedResetPauseMs, false);
    }
    WriteBlock(round->announcement, 0);
    flags_.Deadline = kScramblerAnswerDeadline;
    std::optional<Byte> answer;
    do {
      awaitTick();
      Byte b = 0;
      if (ReceiveByte(b)) answer = b;
    } while (!answer && !flags_.AbortRequested && flags_.Deadline >= kDeadlineExpired);
    resync.reply(answer);
  }
  resync.finish();
}

void Link::AgreeScramblerState() {
  port_.discardInput(static_cast<std::uint16_t>(kAgreementQuietMs + randomByte() % kAgreementQuietSpreadMs));
  const Bytes block = beginAgreement(scrambler, clock_.tickCount());
  WriteBlock(block, 0);
  flags_.Deadline = kScramblerAnswerDeadline;
  // Bounded by the countdown: running out sets AbortRequested and ends the session.
  Bytes answer;
  while (answer.size() < kAgreementAnswerLength) {
    awaitTick();
    if (flags_.AbortRequested) return;
    Byte b = 0;
    if (ReceiveByte(b)) answer.push_back(b);
  }
  adoptAgreedState(scrambler, answer);
  WriteBlock(agreementConfirmation(), 0);
}

}  // namespace isp
