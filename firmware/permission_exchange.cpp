/*
 * Carries out one permission request from start to finish: picks the server, builds the scrambled
 * request once, and sends it in up to five separate connections until an answer checks out. Each
 * attempt is a polling loop that keeps the message pump running, so the window stays alive and
 * Stop takes effect between sleeps. The start time and the announced flag belong to the whole call
 * and are passed into each attempt, while the time limit is counted afresh for each connection.
 */
#include "firmware/permission_exchange.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>

#include "platform/clock.h"
#include "platform/pump.h"
#include "platform/status_sink.h"
#include "platform/tcp_client.h"

namespace isp {
namespace {

// Longest slice of one idle while connecting: short enough to notice the connect
// completing (the pump only wakes on incoming bytes) without spinning. Once
// connected, the wait sleeps until the answer comes or its own moment.
constexpr std::uint32_t kConnectSliceMs = 10;

}  // namespace

// The first colon splits host from port and everything after it must be digits, so a trailing
// space or a second colon rejects the line.
std::optional<PermissionEndpoint> parseIssLine(std::string_view fileText) {
  std::string_view line = fileText.substr(0, kShortStringMax);
  line = line.substr(0, line.find_first_of("\r\n"));
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = line.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the number stays below 655,360 and cannot overflow however many
    // digits follow.
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return PermissionEndpoint{std::string(line.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::optional<PermissionEndpoint> readIssFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kShortStringMax, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early; cutting to the count actually read removes
  // the zero filler, which would otherwise count as port characters.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseIssLine(text);
}

PermissionExchange::PermissionExchange(Services services, PermissionSecrets secrets,
                                       PermissionEndpoint settingsEndpoint, std::string issPath,
                                       std::function<Byte()> randomByte)
    : s_(services),
      secrets_(std::move(secrets)),
      settingsEndpoint_(std::move(settingsEndpoint)),
      issPath_(std::move(issPath)),
      randomByte_(std::move(randomByte)) {
  if (!randomByte_) {
    // The engine is held by shared pointer, so copies of the function draw from one sequence
    // instead of each repeating it.
    auto engine = std::make_shared<std::mt19937>(s_.clock.tickCount() ^ std::random_device{}());
    randomByte_ = [engine] { return static_cast<Byte>((*engine)() & 0xFF); };
  }
}

bool PermissionExchange::AskPermission(const PermissionRequest& request, ShortString& nonce) {
  const std::uint32_t started = s_.clock.tickCount();
  // A nonce that already has 12 bytes is used as it stands, which lets a caller carry one over
  // between requests.
  if (nonce.size() != 12) {
    nonce.resize(12);
    for (char& c : nonce) c = static_cast<char>(randomByte_());
  }
  PermissionEndpoint endpoint = settingsEndpoint_;
  const auto* conflict = std::get_if<ConflictRequest>(&request);
  if (conflict && conflict->languageOnly) {
    if (auto iss = readIssFile(issPath_)) {
      endpoint = *iss;
      s_.status.addLine("Connecting to " + endpoint.host + ":" + std::to_string(endpoint.port));
    }
  }
  // Built once, before the loop: all attempts send the same bytes, so the same nonce is valid for
  // checking whichever answer arrives.
  const Bytes wire = buildRequest(request, nonce, secrets_);
  bool announced = false;
  bool answered = false;
  refusal_.clear();
  for (int i = 0; i < kAttempts; ++i) {
    const Bytes answer = attempt(wire, endpoint, started, conflict == nullptr, announced);
    if (s_.flags.AbortRequested) return false;
    // Remembers whether any bytes came back at all, which separates a refusal from silence in the
    // text below.
    answered = answered || !answer.empty();
    if (checkAnswer(answer, nonce, secrets_) != AnswerVerdict::Granted) continue;
    // Must follow checkAnswer, which compares against the old nonce. A ConflictRequest leaves its
    // nonce unchanged.
    if (!conflict)
      for (char& c : nonce) c = static_cast<char>(static_cast<Byte>(c) + randomByte_());
    return true;
  }
  const std::string server = "the permission server at " + endpoint.host + ":" + std::to_string(endpoint.port);
  refusal_ = answered ? "refused by " + server
                      : "no answer from " + server + " in " + std::to_string(kAttempts) + " attempts";
  return false;
}

Bytes PermissionExchange::attempt(const Bytes& request, const PermissionEndpoint& endpoint,
                                  std::uint32_t started, bool announce, bool& announced) {
  Bytes answer;
  TcpClient& tcp = s_.tcp;
  tcp.open(endpoint.host, endpoint.port);
  const std::uint32_t opened = s_.clock.tickCount();
  bool sent = false;
  for (;;) {
    s_.pump.processMessages();
    if (s_.flags.AbortRequested) break;
    const TcpClient::State state = tcp.state();
    if (state == TcpClient::State::Connected && !sent) {
      tcp.send(request);
      sent = true;
    }
    // At least 32 bytes are awaited but up to 255 are requested, so an overlong answer can fail
    // the exact length test. This comes before the closed-state test, so an answer followed at
    // once by a hang-up still counts.
    if (tcp.available() >= kAnswerLength) {
      answer = tcp.receive(kShortStringMax);
      break;
    }
    // Refused, reset or hung up: this attempt gets no answer.
    if (state == TcpClient::State::Failed || state == TcpClient::State::Closed) break;
    const std::uint32_t now = s_.clock.tickCount();
    if (announce && !announced && now - started > kAnnounceAfterMs) {
      s_.status.addLine("Checking LANGUAGE SERVER");
      announced = true;
    }
    const std::uint32_t waited = now - opened;
    if (waited >= kAttemptMs) break;
    // The break above guarantees waited is below kAttemptMs, so the subtraction cannot wrap.
    std::uint32_t sleepMs = std::min(kConnectSliceMs, kAttemptMs - waited);
    if (state == TcpClient::State::Connected) {
      sleepMs = kAttemptMs - waited;
      // Wakes in time for the announcement: with 300 ms gone, the limit is 899 + 1 - 300 = 600 ms,
      // ending at 900, the first value past the threshold.
      if (announce && !announced) sleepMs = std::min(sleepMs, kAnnounceAfterMs + 1 - std::min(now - started, kAnnounceAfterMs));
    }
    s_.pump.idle(sleepMs, state == TcpClient::State::Connected ? tcp.waitHandle() : -1);
  }
  // Every way out of the loop arrives here, so the next attempt opens a closed client.
  tcp.close();
  return answer;
}

}  // namespace isp
