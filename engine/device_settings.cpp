/*
 * Carries out the steps around a firmware write that concern settings: reporting success,
 * restoring defaults, reading or changing the serial number, and rewriting the region registers.
 * Each step returns a RuleJump telling the caller to go on, end the pass or end the session.
 * RestoreDefaults has to run before HandleSerialNumber, because it may leave the success line
 * pending in the session for the latter to print. Both exchanges that change a device ask for
 * permission and answer a challenge from the device. Cancelled ends a step for good, while
 * AbortRequested is cleared between tries.
 */
#include "engine/device_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <random>

#include "engine/engine.h"
#include "engine/loader_routines.h"
#include "engine/option_registers.h"
#include "engine/wake_waits.h"
#include "firmware/identification.h"
#include "link/device_classes.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/hex_text.h"

namespace isp {
namespace {

// Firmware of the types with defaultsByText knows the exchange from this version
// (characters 5-6 of the image's version).
constexpr char kDefaultsFromMinor[] = "09";

// An argument is matched whole, closing '=' included, and replaced by the 16 digits beside it, in
// the same upper-case form as the registers are compared in.
struct RegionShortForm {
  const char* argument;
  const char* hex;
};
constexpr RegionShortForm kRegionShortForms[] = {
    {"REG=W=", "0100000000000000"},
    {"REG=B=", "FEFF030000000000"},
    {"REG=G=", "0000FCFF07000000"},
    {"REG=Y=", "00000000F8FF7F00"},
};
constexpr int kRegionAttempts = 4;
constexpr std::uint32_t kRegionReplyMs = 1200;

// Positions count from 1 and include both ends: 5 to 6 of "AB1234" is "34". A text too short to
// reach `from` gives an empty string, which sorts below any version; `from` must be at least 1.
std::string chars(const ShortString& s, std::size_t from, std::size_t to) {
  if (s.size() < from) return {};
  return s.substr(from - 1, to - from + 1);
}

void successLine(Engine& e) {
  e.status().addLine("");
  e.status().setStatus(kSuccessLine, 0, kAttrSuccess);
}

// ---- Serial number exchange -------------------------------------------------------------

constexpr int kSerialTries = 7;
// Applies to each serial number reply separately, the one to the write command included.
constexpr std::uint32_t kSerialReplyMs = 1000;
constexpr std::size_t kSerialReply = 23;  // "#+", 6 + 6 + 8 hex digits, CR
constexpr std::size_t kSerialStable = 14;  // the part that must repeat: "#+", serial, check
// The highest serial number is 1048575, although the exchange carries six hex digits.
constexpr std::uint32_t kSerialMax = 0xFFFFF;

// Raw text from the port until `done` or the deadline; the keypads answer unframed.
std::string collectText(Engine& e, std::uint32_t ms, const std::function<bool(const std::string&)>& done) {
  setDeadline(e, ms);
  std::string got;
  while (!e.aborted()) {
    e.link().Tick();
    Byte b = 0;
    while (e.s.port.read(b)) {
      got.push_back(static_cast<char>(b));
      if (done(got)) return got;
    }
  }
  return got;
}

// True only if the whole text is hexadecimal; "12G" fails. Callers that ignore the result start v
// at 0, which is what remains when not even the first character is a digit.
bool parseHex(const std::string& s, std::uint32_t& v) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Accepts plain digits only, so signs and blanks are refused. "007" gives 7 and "1048575" passes;
// "0", "1048576" and numbers too big for 32 bits give nothing.
std::optional<std::uint32_t> parseSerial(const std::string& s) {
  std::uint32_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || v < 1 || v > kSerialMax) return std::nullopt;
  return v;
}

// Whether a serial number change may be made: a technician's marker and the server's consent.
bool privilegedAllowed(Engine& e) {
  // The marker is looked for first, so without one the server is not asked at all.
  if (e.s.serviceMarker == nullptr || !e.s.serviceMarker->ServiceMarkerFile()) return false;
  return askPermission(e, CheckRequest{});
}

// Two digits make one byte, in text order: "0A1B" becomes 0A 1B. An odd digit at the end is
// dropped.
Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    std::uint32_t v = 0;
    parseHex(hex.substr(i, 2), v);
    out.push_back(static_cast<Byte>(v));
  }
  return out;
}

// Restarts the device and stops the pass.
RuleJump stopPass(Engine& e) {
  e.flags().Deadline = 0;
  e.link().SendCommand(Bytes{contract::loader::kRestart}, false, 0);
  e.flags().Deadline = 0;
  // Read after the restart command, so a cancel raised in the meantime still ends the session.
  return e.flags().Cancelled ? RuleJump::EndSession : RuleJump::EndPass;
}

}  // namespace

// ---- Pieces -------------------------------------------------------------------------------

std::optional<std::string> minimumRegionVersion(std::uint16_t type) {
  const std::string_view lowest = lowestRegionVersion(type);
  if (lowest.empty()) return std::nullopt;
  return std::string(lowest);
}

// Tries each argument against the short forms, then against the long form. A malformed one is
// passed over and the search goes on.
std::optional<RegionArgument> regionArgument(std::span<const std::string> arguments) {
  for (const std::string& a : arguments) {
    for (const RegionShortForm& f : kRegionShortForms)
      if (a == f.argument) return RegionArgument{a, f.hex};
    constexpr std::size_t kDigits = 16;
    // The long form has exactly 4 + 16 + 1 = 21 characters, as in "REG=0123456789ABCDEF=".
    // Lower-case digits are refused, because the value is later compared with the registers as
    // text.
    if (a.size() == 4 + kDigits + 1 && a.compare(0, 4, "REG=") == 0 && a.back() == '=') {
      const std::string hex = a.substr(4, kDigits);
      if (std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
        return RegionArgument{a, hex};
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> suppliedSerial(std::span<const std::string> arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& last = arguments.back();
  // "SetSN=1234" gives 1234. A bare "SetSN" gives nothing here; HandleSerialNumber treats it as a
  // request to ask for the number.
  if (last.compare(0, 6, "SetSN=") != 0) return std::nullopt;
  return parseSerial(last.substr(6));
}

// The same seed yields the same code. A draw with a repeated letter is thrown away and the next
// one continues the generator's sequence; seeding again inside the loop would repeat the same draw
// for ever.
std::string confirmationCode(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string code;
  do {
    code.clear();
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<char>('a' + rng() % 26));
  } while (code[0] == code[1] || code[0] == code[2] || code[0] == code[3] || code[1] == code[2] ||
           code[1] == code[3] || code[2] == code[3]);
  return code;
}

// ---- RestoreDefaults ------------------------------------------------------------------------

RuleJump RestoreDefaults(Engine& e) {
  const DeviceProfile& device = profileOf(e.type());
  if (!e.link().profile().throughBusExpander()) {
    if (device.serialNumber)
      e.ps.serialNumberMessagePending = true;
    else
      successLine(e);
  }

  SessionOptions& o = e.ctx.options;
  // The versions are compared as two-character texts, so "08" is too old while "09" and "10" pass.
  if (!device.defaultsByText || chars(e.image().versionText, 5, 6) < kDefaultsFromMinor) return RuleJump::Continue;
  // With autoMode but not defaultsMode nothing is asked and nothing is restored.
  if (!o.defaultsMode && !o.autoMode) {
    e.s.window.setMainWindowEnabled(true);
    e.s.window.bringToFront();
    const std::string code = confirmationCode(e.s.clock.tickCount() * 2654435761u);
    const std::string prompt = "Restore default settings ?  If yes, enter the following text (4 chars): " + code + ".";
    for (;;) {
      const auto entry = e.s.dialogs.inputBox(kRestoreCaption, prompt, "");
      // Closing the box declines the restore. A wrong entry brings the same prompt and code back,
      // and letter case counts.
      if (!entry) break;
      if (*entry == code) {
        o.defaultsMode = true;
        break;
      }
    }
  }
  if (o.defaultsMode) {
    e.status().addLine(kRestoreCaption);
    const bool ok = RestoreDefaultsByText(e);
    e.status().setStatus(ok ? "ok" : "ERROR", 4, ok ? kAttrPlain : kAttrError);
    e.link().WaitMs(250, false);
    // The flag also serves as the answer to the question above, so it is used up here; left set,
    // it would let a later call restore without asking.
    o.defaultsMode = false;
  }
  return RuleJump::Continue;
}

// ---- HandleSerialNumber ---------------------------------------------------------------------

RuleJump HandleSerialNumber(Engine& e) {
  if (!profileOf(e.type()).serialNumber) return RuleJump::Continue;
  RunFlags& f = e.flags();
  e.status().addLine("Reading serial number");
  std::string previous, good;
  for (int i = 0; i < kSerialTries && good.empty() && !f.Cancelled; ++i) {
    f.AbortRequested = false;
    if (!openAt(e, 4800)) break;
    drain(e, 60);
    e.s.port.write(contract::loader::kSerialQuery);
    const std::string reply =
        collectText(e, kSerialReplyMs, [](const std::string& t) { return t.size() >= kSerialReply; });
    // At least two tries are needed, as the first has nothing to be compared with. Only the first
    // 14 characters must repeat; the challenge after them may change from reply to reply.
    if (reply.size() == kSerialReply && reply.starts_with(contract::loader::kSerialAccepted) && reply.back() == '\r' &&
        previous.size() >= kSerialStable && reply.compare(0, kSerialStable, previous, 0, kSerialStable) == 0)
      good = reply;
    // Kept even when malformed, so a bad reply between two good ones makes the agreement start
    // again.
    previous = reply;
  }
  if (good.empty()) {
    if (!f.Cancelled) e.status().setStatus("?", 4, kAttrPlain);
    return RuleJump::EndSession;
  }
  f.AbortRequested = false;
  e.status().setStatus("ok", 4, kAttrPlain);

  std::uint32_t serial = 0, check = 0, challenge = 0;
  // The reply is laid out as "#+" at 0, the serial at 2, its check at 8, the challenge at 14 and
  // the CR at 22. The challenge is that of the newest reply, the one a write has to answer.
  parseHex(good.substr(2, 6), serial);
  parseHex(good.substr(8, 6), check);
  parseHex(good.substr(14, 8), challenge);
  // The check is the serial with its 24 bits inverted: 000123 goes with FFFEDC. Fields that could
  // not be parsed stay 0 and fail this test.
  const bool valid = serial == (check ^ 0xFFFFFF) && serial >= 1 && serial <= kSerialMax;

  const std::span<const std::string> args = e.ps.arguments;
  const std::optional<std::uint32_t> supplied = suppliedSerial(args);
  // An invalid number in the device is reason enough for a change, even with no argument.
  const bool requested = !valid || (!args.empty() && args.back() == "SetSN") || supplied.has_value();
  std::optional<std::uint32_t> newSerial;
  // Without permission newSerial stays empty and the step falls through to showing the present
  // number; that is not treated as an error.
  if (requested && privilegedAllowed(e)) {
    if (f.Cancelled) return RuleJump::EndSession;
    newSerial = supplied;
    const std::string prompt =
        valid ? "Enter new serial number:" : "Serial number in device is invalid. Enter new serial number:";
    // Skipped when the command line supplied a number. Text that is no valid serial brings the
    // prompt back; closing it ends the session.
    while (!newSerial) {
      const auto entry = e.s.dialogs.inputBox(kSerialCaption, prompt, "");
      if (!entry) return RuleJump::EndSession;
      newSerial = parseSerial(*entry);
    }
  }
  if (f.Cancelled) return RuleJump::EndSession;
  f.AbortRequested = false;

  if (!newSerial) {
    if (valid)
      e.status().setStatus("SN = " + std::to_string(serial), 0, kAttrBoldBlue);
    else
      e.status().setStatus("SN = ???", 0, kAttrError);
  } else {
    e.status().addLine("Writing serial number");
    const std::uint32_t answer = e.contract().challenges.answerSerial(challenge);
    // The number is sent with its inverse, as in the reply: 000123FFFEDC, then eight digits of
    // challenge answer and a CR.
    const std::string command = std::string(contract::loader::kSerialWrite) + HexText(*newSerial, 6) +
                                HexText(*newSerial ^ 0xFFFFFF, 6) + HexText(answer, 8) + "\r";
    e.s.port.write(command);
    const std::string reply = collectText(e, kSerialReplyMs, [](const std::string& t) {
      return t.ends_with(contract::loader::kSerialWritten);
    });
    // Tested again because collectText also returns when the time runs out.
    const bool written = reply.ends_with(contract::loader::kSerialWritten);
    if (!written) {
      if (!f.Cancelled) e.status().setStatus("?", 4, kAttrPlain);
      return RuleJump::EndSession;
    }
    e.status().setStatus("ok", 4, kAttrPlain);
  }

  if (e.ps.serialNumberMessagePending) {
    e.ps.serialNumberMessagePending = false;
    successLine(e);
  }
  return RuleJump::Continue;
}

// ---- WriteRegion ----------------------------------------------------------------------------

RuleJump WriteRegion(Engine& e) {
  ProgrammingSession& ps = e.ps;
  const std::uint16_t type = e.type();
  // The region text begins with the registers as 16 hexadecimal digits.
  const std::string registers = ps.optionText.substr(0, std::min<std::size_t>(16, ps.optionText.size()));
  // Without a full set of registers there is nothing to compare, and even the version check is
  // left out.
  if (registers.size() < 16) return RuleJump::Continue;

  if (const auto minimum = minimumRegionVersion(type)) {
    const bool recordImage = classOf(ps.fileVersionText) == IdentificationClass::FromRecord;
    // Text order equals number order for "d.dd": "2.09" is below "2.10". A version text that is
    // too short yields an empty string and is refused as well.
    if (chars(ps.fileVersionText, 3, 6) < *minimum || !recordImage) {
      e.status().addLine("");
      e.status().addLine("");
      e.status().setStatus("Firmware for this device can not be downgraded below version " + *minimum, 0, kAttrError);
      return stopPass(e);
    }
  }

  if (!profileOf(type).regionRewritable) return RuleJump::Continue;
  const std::optional<RegionArgument> wanted = regionArgument(ps.arguments);
  // Registers that already hold the wanted value are not written again.
  if (!wanted || wanted->hex == registers) return RuleJump::Continue;

  RunFlags& f = e.flags();
  std::uint32_t challenge = ps.regionChallenge;
  for (int attempt = 0; attempt < kRegionAttempts; ++attempt) {
    std::string refusal;
    // Permission is asked anew for every attempt, so a refusal can also come after a failed write.
    if (!askPermission(e, CheckRequest{}, &refusal)) {
      if (f.Cancelled) return RuleJump::EndSession;
      f.AbortRequested = false;
      e.status().addLine("");
      e.status().setStatus("Unknown parameter: " + wanted->argument, 0, kAttrError);
      if (!refusal.empty()) e.status().explain(refusal);
      return stopPass(e);
    }
    e.link().ResyncScrambler();
    Bytes command{contract::kRegionWriteCommand};
    const Bytes value = hexBytes(wanted->hex);
    command.insert(command.end(), value.begin(), value.end());
    const std::uint32_t answer = e.contract().challenges.answerRegion(challenge);
    // The answer goes out lowest byte first: 0x12345678 as 78 56 34 12. The reply below is read in
    // the same order.
    for (int i = 0; i < 4; ++i) command.push_back(static_cast<Byte>(answer >> (8 * i)));
    discardFor(e, 60);
    e.link().WriteBlock(command, 0);
    setDeadline(e, kRegionReplyMs);
    Bytes reply;
    collectUntil(e, reply, [](Bytes& b) { return b.size() >= 4; });
    if (f.Cancelled) return RuleJump::EndSession;
    f.AbortRequested = false;
    // A reply of four bytes brings the challenge for the next attempt, also kept in the session;
    // with a shorter one the old challenge is answered again.
    if (reply.size() >= 4) {
      challenge = static_cast<std::uint32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24);
      ps.regionChallenge = challenge;
    }
    // The registers read back decide on success, not the reply, so a write whose reply was lost
    // still counts.
    if (ReadOptionRegisterSet(e) && ps.optionText.compare(0, 16, wanted->hex) == 0) {
      return RuleJump::Continue;
    }
    if (f.Cancelled) return RuleJump::EndSession;
    f.AbortRequested = false;
  }
  e.status().addLine("");
  e.status().setStatus("Error updating region", 0, kAttrError);
  return stopPass(e);
}

}  // namespace isp
