#pragma once
// A device contract in which every value differs from the built-in one: seeded, and
// lawful (each value of its default's size and form), for the tests that run both
// sides of the wire on it.
#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <random>
#include <string>

#include "link/device_contract.h"

namespace isp::test {

// Draws the swapped values: seeded, each of the default's size and form, never the
// default itself.
class Swapper {
 public:
  explicit Swapper(std::uint32_t seed) : rng_(seed) {}

  template <typename T>
  T number(T old, std::uint64_t lo = 0) {
    const std::uint64_t hi = std::numeric_limits<T>::max();
    T v = old;
    while (v == old) v = static_cast<T>(lo + rng_() % (hi - lo + 1));
    return v;
  }
  // A byte from `pool` other than `old`.
  char from(const std::string& pool, char old) {
    char c = old;
    while (c == old) c = pool[rng_() % pool.size()];
    return c;
  }
  // Texts stay texts, fillers (0xFF, 0xFE) and line ends stay where they are;
  // commands keep their first byte (the loader's command head) and a one-byte command
  // takes one no loader gives another meaning.
  std::string bytes(const std::string& old) {
    std::string s = old;
    const bool text = std::all_of(old.begin(), old.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return std::isprint(b) || b == 0xFF || b == 0xFE || b == '\r' || b == '\n' || b == 0x1B;
    });
    if (s.size() == 1) {
      s[0] = from(kFreeHeads, s[0]);
      return s;
    }
    for (std::size_t i = text ? 0 : 1; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (text && !std::isalnum(b)) continue;
      s[i] = text ? from(kAlnum, s[i]) : static_cast<char>(rng_());
    }
    if (s == old) s.back() = static_cast<char>(~s.back());
    return s;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes(const std::array<std::uint8_t, N>& old) {
    std::array<std::uint8_t, N> a = old;
    while (a == old)
      for (auto& b : a) b = static_cast<std::uint8_t>(rng_());
    return a;
  }
  void table(TypedTable& t) {
    for (TypedBytes& row : t) row.bytes = bytes(row.bytes);
  }

  // Command heads no loader of the simulator or the updater reads otherwise.
  static inline const std::string kFreeHeads = "\xC0\xCA\xCB\xCD\xCE\xCF\xE8\xE9\xEA\xEB";
  static inline const std::string kAlnum = "ABCDEFGHJKMNPRSTUVWXYZ23456789";

 private:
  std::mt19937 rng_;
};

inline DeviceContract swappedContract(std::uint32_t seed) {
  DeviceContract c;
  Swapper s(seed);
  c.syncReplyHead = s.number(c.syncReplyHead);
  c.containerKeyInit = s.number(c.containerKeyInit);
  c.containerSumInit = s.number(c.containerSumInit);
  c.usbVendorId = s.number(c.usbVendorId, 1);
  for (TypedTable* t : {&c.wakeStrings, &c.secondWakeStrings, &c.wakeTexts15, &c.startCommands, &c.preludeCommands,
                        &c.alternativeStartCommands, &c.jumpCommands, &c.resetRequests})
    s.table(*t);
  // The working-speed command keeps each row's divisor; one new command byte for all.
  const char speed = Swapper::kFreeHeads[0];
  for (TypedBytes& row : c.speedCommands) row.bytes[0] = speed;
  for (StartCycle& cycle : c.startCycles)
    for (std::string& command : cycle.commands) command = s.bytes(command);
  char letter = 'A';
  for (BusProbe& p : c.busProbes) {
    while (letter == p.request[0] || letter == p.altRequest[0] || std::tolower(letter) == p.reply[0]) ++letter;
    p.request = std::string(1, letter);
    p.reply = std::string(1, static_cast<char>(std::tolower(letter)));
    if (!p.altRequest.empty()) {
      ++letter;
      p.altRequest = std::string(1, letter);
      p.altReply = std::string(1, static_cast<char>(std::tolower(letter)));
    }
    ++letter;
  }
  c.type7Greeting = s.bytes(c.type7Greeting);
  c.type7Answer = s.bytes(c.type7Answer);
  c.type7SpeedHead = s.bytes(c.type7SpeedHead);
  c.type7CheckStart = s.number(c.type7CheckStart);
  c.challengeRestartGuard = s.bytes(c.challengeRestartGuard);
  c.unprotectGuard = s.bytes(c.unprotectGuard);
  for (auto* pair : {&c.unlockType262, &c.unlockPagedFlash, &c.unlockSk5, &c.unlockSk3Sk11, &c.unlockSk30})
    for (std::string& command : *pair) command = s.bytes(command);
  for (std::string* command : {&c.erasePrepare49, &c.writeFinish49, &c.finishSk24, &c.closeSk17Sk19,
                               &c.neutralVersionMarker, &c.versionWindowRequest, &c.type10Start, &c.defaultsRequest,
                               &c.defaultsGreeting, &c.defaultsCommand, &c.defaultsDone})
    *command = s.bytes(*command);
  c.challenges.startRoundKey = s.bytes(c.challenges.startRoundKey);
  c.challenges.serialBase = s.number(c.challenges.serialBase);
  c.challenges.serialStep = s.number(c.challenges.serialStep);
  c.challenges.regionBase = s.number(c.challenges.regionBase);
  c.scrambler.step = s.number(c.scrambler.step);
  c.scrambler.announceStep = s.number(c.scrambler.announceStep);
  c.scrambler.agreementState = s.number(c.scrambler.agreementState);
  // Not an end mark's byte.
  c.scrambler.resetFiller = static_cast<std::uint8_t>(s.from("\x11\x22\x33\x44\x55\x77\x88\x99", 0));
  c.scrambler.announceCommand = static_cast<std::uint8_t>(Swapper::kFreeHeads[1]);
  c.exchange.key = s.bytes(c.exchange.key);
  c.exchange.startRequest = s.bytes(c.exchange.startRequest);
  c.exchange.startReady = s.bytes(c.exchange.startReady);
  c.exchange.startEcho = s.number(c.exchange.startEcho);
  while (c.exchange.startEcho == c.exchange.startReady[0]) c.exchange.startEcho = s.number(c.exchange.startEcho);
  c.tableChecksumSeed = s.number(c.tableChecksumSeed);
  c.programIdentitySeed = s.number(c.programIdentitySeed);
  return c;
}

}  // namespace isp::test
