/*
 * Checks whether the bytes heard so far end with a sequence that wakes, starts or queries a
 * loader, and reads out the value that some of them carry. The expected bytes come from the type's
 * settings, contract and profile, and no test changes any state, so they can be repeated as bytes
 * come in. Earlier noise does not matter, except for the prelude, which must be all that was
 * heard. The wake tests build on wakeText(), and resumesGreeting() joins several tests into one
 * answer.
 */
#include "sim/wake_recognition.h"

#include <algorithm>
#include <vector>

#include "link/device_contract.h"
#include "link/device_profile.h"
#include "sim/boot_loader_model.h"
#include "sim/heard_bytes.h"

namespace isp::sim {
namespace {

// "#!", six hex digits of the serial, six of its complement, eight of the answer, CR.
constexpr std::size_t kSerialWriteBytes = 2 + 6 + 6 + 8 + 1;

// Takes capital digits only; "1a" fails and leaves the digits read so far in `v`. An empty text
// gives 0, and eight digits are the most that fit.
bool parseHex(std::string_view s, std::uint32_t& v) {
  v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// `tail` stands in `heard` just before its last `after` bytes.
bool endsBefore(const Bytes& heard, const Bytes& tail, std::size_t after) {
  // The size test keeps the iterator inside `heard`: a tail of 3 with 2 bytes after it needs at
  // least 5.
  return heard.size() >= tail.size() + after &&
         std::equal(tail.begin(), tail.end(), heard.end() - static_cast<std::ptrdiff_t>(tail.size() + after));
}

}  // namespace

WakeRecognition::WakeRecognition(const DeviceFamily& family, const DeviceSettings& settings)
    : family_(family), settings_(settings) {}

// A wake string in the settings takes precedence over the contract's text. If the result is empty,
// the wake tests find nothing.
Bytes WakeRecognition::wakeText() const {
  if (settings_.wakeString) return bytesOf(*settings_.wakeString);
  return bytesOf(settings_.contract.wakeText(settings_.type));
}

bool WakeRecognition::matchesStart(const Bytes& heard) const {
  const std::uint16_t t = settings_.type;
  const DeviceContract& k = settings_.contract;
  // The start forms of the updater's profile that carry a start of their own.
  const DeviceProfile& profile = profileOf(t);
  std::vector<std::string_view> starts;
  if (profile.start == StartForm::FrameThenQuestion) starts.push_back(k.type10Start);
  if (profile.start == StartForm::HexPair) starts.push_back(contract::loader::kHexTextModuleStart);
  if (profile.bus.start == BusStart::StartText) starts.push_back(profile.bus.startText);
  if (const StartCycle* c = k.startCycleOf(t)) starts.insert(starts.end(), c->commands.begin(), c->commands.end());
  // Empty entries are left out, since an empty sequence would stand at the end of whatever was
  // heard.
  if (auto s1 = bytesFor(k.startCommands, t); !s1.empty()) starts.push_back(s1);
  if (auto s2 = bytesFor(k.alternativeStartCommands, t); !s2.empty()) starts.push_back(s2);
  return std::any_of(starts.begin(), starts.end(), [&](std::string_view s) { return endsWith(heard, s); });
}

bool WakeRecognition::endsWithWake(const Bytes& heard) const {
  const Bytes wake = wakeText();
  return !wake.empty() && endsWith(heard, std::span<const Byte>(wake));
}

std::optional<std::uint16_t> WakeRecognition::wakeWithPair(const Bytes& heard) const {
  const Bytes wake = wakeText();
  if (wake.empty() || !endsBefore(heard, wake, 2)) return std::nullopt;
  const std::size_t n = heard.size();
  // The low byte comes first: 34 12 gives 0x1234.
  return static_cast<std::uint16_t>(heard[n - 2] | heard[n - 1] << 8);
}

bool WakeRecognition::resumesGreeting(const Bytes& heard) const {
  // The prelude is compared with everything heard, not with its end. A wake pair counts by being
  // there, so 00 00 also resumes the greeting.
  const std::string_view prelude = bytesFor(settings_.contract.preludeCommands, settings_.type);
  return endsWithWake(heard) || wakeWithPair(heard) || matchesStart(heard) ||
         (!prelude.empty() && equals(heard, prelude));
}

std::optional<Byte> WakeRecognition::wakeWithMultiplier(const Bytes& heard) const {
  const Bytes wake = wakeText();
  // Exactly one byte follows the wake text here, where wakeWithPair() expects two.
  if (wake.empty() || !endsBefore(heard, wake, 1)) return std::nullopt;
  return heard.back();
}

std::optional<Byte> WakeRecognition::busProbe(const Bytes& heard) const {
  const auto& probes = settings_.contract.busProbes;
  const auto own = std::find_if(probes.begin(), probes.end(), [&](const BusProbe& p) { return p.type == settings_.type; });
  const std::size_t n = heard.size();
  // The first row of the type gives the request, of which only the first byte is compared; it must
  // come directly after the card's address.
  if (own == probes.end() || own->request.empty() || n < 2 || heard[n - 2] != settings_.cardAddress ||
      heard[n - 1] != static_cast<Byte>(own->request[0]))
    return std::nullopt;
  // The last row of the type gives the reply.
  const auto last = std::find_if(probes.rbegin(), probes.rend(), [&](const BusProbe& p) { return p.type == settings_.type; });
  // This search cannot come up empty, as `own` has already found a row of the type.
  return static_cast<Byte>(last->reply[0]);
}

bool WakeRecognition::type7Greeting(const Bytes& heard) const { return endsWith(heard, settings_.contract.type7Greeting); }

// Behind the head come two value bytes and one check byte.
std::size_t WakeRecognition::type7SpeedBytes() const { return settings_.contract.type7SpeedHead.size() + 3; }

std::optional<std::uint16_t> WakeRecognition::type7SpeedPair(const Bytes& heard) const {
  const std::string_view head = settings_.contract.type7SpeedHead;
  if (heard.size() < type7SpeedBytes()) return std::nullopt;
  // The check byte is left out of `command`, because the check is computed over the head and the
  // value and then compared with it.
  const Bytes command(heard.end() - static_cast<std::ptrdiff_t>(type7SpeedBytes()), heard.end() - 1);
  if (!std::equal(head.begin(), head.end(), command.begin(), [](char c, Byte b) { return static_cast<Byte>(c) == b; }) ||
      settings_.contract.type7SpeedCheck(command) != heard.back())
    return std::nullopt;
  // The value starts right after the head, low byte first.
  return static_cast<std::uint16_t>(command[head.size()] | command[head.size() + 1] << 8);
}

bool WakeRecognition::serialQuery(const Bytes& heard) { return endsWith(heard, contract::loader::kSerialQuery); }

// No value means that the end of `heard` is not such a command. A command with bad digits,
// complement or answer is still returned, with `accepted` false, and its serial may then be
// incomplete.
std::optional<SerialWrite> WakeRecognition::serialWrite(const Bytes& heard, std::uint32_t challenge) const {
  const std::string_view mark = contract::loader::kSerialWrite;
  if (heard.size() < kSerialWriteBytes || heard.back() != '\r') return std::nullopt;
  const auto from = heard.end() - static_cast<std::ptrdiff_t>(kSerialWriteBytes);
  if (!std::equal(mark.begin(), mark.end(), from, [](char c, Byte b) { return static_cast<Byte>(c) == b; }))
    return std::nullopt;
  // Without the mark and the CR, 20 characters remain: serial at 0, complement at 6, answer at 12.
  // Serial 123456 needs the complement EDCBA9.
  const std::string text(from + static_cast<std::ptrdiff_t>(mark.size()), heard.end() - 1);
  std::uint32_t serial = 0, complement = 0, answer = 0;
  const bool accepted = parseHex(text.substr(0, 6), serial) && parseHex(text.substr(6, 6), complement) &&
                        parseHex(text.substr(12, 8), answer) && (serial ^ 0xFFFFFF) == complement &&
                        answer == settings_.contract.challenges.answerSerial(challenge);
  return SerialWrite{text, accepted, serial};
}

bool WakeRecognition::startIspMode(std::string_view text) {
  const std::string_view start = contract::loader::kStartIspMode;
  // The length is tested first, since for a shorter text the subtraction would wrap around and
  // substr() would throw.
  return text.size() >= start.size() && text.substr(text.size() - start.size()) == start;
}

}  // namespace isp::sim
