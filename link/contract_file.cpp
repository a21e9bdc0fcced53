/*
 * Turns a TOML text into a DeviceContract and a DeviceContract back into such a text. Both
 * directions run on the same two lists of descriptors, one for single values and one for per-type
 * tables, so an entry added to a list is read and printed alike; start cycles and bus probes have
 * their own code. Parsing walks the sections, finds the descriptor for a key and lets it check the
 * value before storing it. A check returns the broken rule as text, and an empty optional means
 * the value was taken. The first broken rule ends the reading.
 */
#include "link/contract_file.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <type_traits>
#include <functional>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "platform/small_file.h"

namespace isp {
namespace {

// A contract file is a few hundred lines.
constexpr std::size_t kMaxContractBytes = 256 * 1024;

// Writes upper-case pairs with one space between them, the form bytesOfHex reads back. No bytes
// give an empty text.
std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps both table indexes within 0..15: A4 gives 10 and 4. As a
  // signed char it would be negative, and b >> 4 would point before the table.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Hex digits and spaces need no escaping inside a TOML string, so plain quotes are enough.
std::string quotedHex(std::string_view bytes) { return '"' + hexOf(bytes) + '"'; }

// The readable form of printable byte strings, for the comment beside them.
std::string readable(std::string_view bytes) {
  // A dot replaces an unprintable byte, so a line feed cannot end the comment early: the reset
  // request "RESET:ISP-T179\r\n" shows as "RESET:ISP-T179..".
  std::string out;
  for (unsigned char b : bytes) out += std::isprint(b) ? static_cast<char>(b) : '.';
  return out;
}

// Gives nothing when the text holds a character other than a hex digit or a space, or an odd
// number of digits. An empty text is valid and gives zero bytes; bus probes without a second
// request depend on that.
std::optional<std::string> bytesOfHex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair, or -1 while none is waiting. For "4B" the 4 is kept, then 4 *
  // 16 + 11 = 75 is appended.
  int high = -1;
  for (char ch : text) {
    // Spaces are dropped before digits are paired, so they may stand anywhere: "4 B50" reads the
    // same as "4B 50".
    if (ch == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  // A digit still waiting means the last pair is incomplete, as in "4B 5"; the text is refused,
  // not padded.
  if (high >= 0) return std::nullopt;
  return out;
}

// The digit count is a minimum: 1 with two digits gives 0x01, while 0xFFFF with two digits still
// prints in full. TOML accepts this notation for integers, so a printed number can be read back.
std::string hexNumber(std::uint64_t v, int digits) {
  std::ostringstream s;
  s << "0x" << std::uppercase << std::hex;
  // A stream width applies to the next output alone, so it is set after "0x" is written; set
  // earlier, it would pad the prefix and not the number.
  s.width(digits);
  s.fill('0');
  s << v;
  return s.str();
}

// Takes one value into the contract; the rule it broke when it does not fit.
using Take = std::function<std::optional<std::string>(const toml::node&, DeviceContract&)>;
using Print = std::function<std::string(const DeviceContract&)>;

// One single value: its place in the file, its explanation and the two functions that move it.
// field() builds print and take from one accessor, so both reach the same member.
struct Field {
  std::string section, key, doc;
  Print print;
  Take take;
};

// One wording covers a wrong type, a bad digit and a wrong length, so the user sees the whole
// requirement whichever part failed.
std::string bytesRule(std::size_t n) {
  return "must be " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + " written as hex pairs, as \"4B 50\"";
}

// The target is written after the checks have passed, so a refused value leaves it as it was. A
// node that is not a string is treated like malformed hex.
std::optional<std::string> takeBytes(const toml::node& node, std::size_t n, std::string& into) {
  const auto* s = node.as_string();
  const auto bytes = s ? bytesOfHex(s->get()) : std::nullopt;
  if (!bytes || bytes->size() != n) return bytesRule(n);
  into = *bytes;
  return std::nullopt;
}

// Recognises byte arrays of whatever size, so that field() can tell them from the pair of
// commands, which is a std::array too, but of strings.
template <typename T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

// The printed form and the taking of one value, by its type: a byte string keeps its
// default's length, a byte array its size, a number its range (from `lo`), a pair of
// commands the lengths of the default pair.
template <typename Get>
Field field(std::string section, std::string key, std::string doc, Get get, std::uint64_t lo = 0) {
  using T = std::remove_cvref_t<decltype(get(std::declval<DeviceContract&>()))>;
  // Both functions start empty and one branch below fills them. The branch is chosen when
  // compiling, so a member of an unsupported type stops at the static_assert and cannot end up
  // with empty functions.
  Field f{std::move(section), std::move(key), std::move(doc), {}, {}};
  if constexpr (std::is_same_v<T, std::string>) {
    f.print = [get](const DeviceContract& c) { return quotedHex(get(c)); };
    f.take = [get](const toml::node& n, DeviceContract& c) {
      // The required length comes from a newly built contract, not from the one being filled, so
      // it stays the built-in length whatever c holds.
      DeviceContract defaults;
      return takeBytes(n, get(defaults).size(), get(c));
    };
  } else if constexpr (IsByteArray<T>::value) {
    f.print = [get](const DeviceContract& c) {
      const T& a = get(c);
      return quotedHex(std::string(a.begin(), a.end()));
    };
    f.take = [get](const toml::node& n, DeviceContract& c) -> std::optional<std::string> {
      std::string b;
      // takeBytes fills a string, so the bytes pass through a local one. After the check it has
      // exactly the array's size, and the copy neither overruns the array nor leaves old bytes in
      // it.
      if (auto rule = takeBytes(n, std::tuple_size_v<T>, b)) return rule;
      std::copy(b.begin(), b.end(), get(c).begin());
      return std::nullopt;
    };
  } else if constexpr (std::is_same_v<T, std::array<std::string, 2>>) {
    f.print = [get](const DeviceContract& c) {
      const T& p = get(c);
      return "[" + quotedHex(p[0]) + ", " + quotedHex(p[1]) + "]";
    };
    f.take = [get](const toml::node& n, DeviceContract& c) -> std::optional<std::string> {
      DeviceContract defaults;
      const T& d = get(defaults);
      const std::string rule = "must be a list of two commands of " + std::to_string(d[0].size()) + " and " +
                               std::to_string(d[1].size()) + " bytes, as hex pairs";
      const auto* a = n.as_array();
      if (!a || a->size() != 2) return rule;
      // The first command may already be stored when the second is refused. That is acceptable
      // because parseContract drops the contract after a refusal; a caller that kept it would hold
      // a mixed pair.
      for (std::size_t i = 0; i < 2; ++i)
        if (takeBytes(*a->get(i), d[i].size(), get(c)[i])) return rule;
      return std::nullopt;
    };
  } else {
    static_assert(std::is_integral_v<T>);
    // The upper limit follows the member's own type: 0xFF for one byte, 0xFFFF for two. Widening a
    // member therefore changes its accepted range and its printed digits together.
    constexpr std::uint64_t hi = std::numeric_limits<T>::max();
    f.print = [get](const DeviceContract& c) { return hexNumber(get(c), 2 * sizeof(T)); };
    // A quoted number or a fraction is no TOML integer and is refused. TOML integers are signed,
    // so a negative one is caught by the comparison with lo. In a one-byte field 255 is taken and
    // 256 refused.
    f.take = [get, lo](const toml::node& n, DeviceContract& c) -> std::optional<std::string> {
      const auto* i = n.as_integer();
      if (!i || i->get() < static_cast<std::int64_t>(lo) || static_cast<std::uint64_t>(i->get()) > hi)
        return "must be a whole number from " + hexNumber(lo, 2) + " to " + hexNumber(hi, 2);
      get(c) = static_cast<T>(i->get());
      return std::nullopt;
    };
  }
  return f;
}

// The auto& parameter lets one accessor serve the const contract when printing and the writable
// one when taking. The auto& result is needed too: a returned copy could not be written through.
// The name may be a path, as scrambler.step.
#define MEMBER(name) [](auto& c) -> auto& { return c.name; }

// Every single value of the contract, in the order the printed file gives them.
std::vector<Field> singleFields() {
  // Fields of one section must stay together: printContract opens a header whenever the section
  // changes, and TOML refuses a table defined twice. The vendor ID has a lower limit of 1, so 0 is
  // refused there; the other numbers start from 0.
  return {
      field("container", "key_init", "Starting key of the firmware container's payload cipher (reset per entry).",
            MEMBER(containerKeyInit)),
      field("container", "sum_init", "Starting sum of the same cipher.", MEMBER(containerSumInit)),
      field("usb", "vendor_id", "The maker's USB vendor ID ([usb] vendor_id in the settings, when set, wins).",
            MEMBER(usbVendorId), 1),
      field("frames", "sync_reply_head", "Byte a device puts after the length of a SyncFrame reply.",
            MEMBER(syncReplyHead)),
      field("scrambler", "step", "Added to the scrambler state after every scrambled byte.", MEMBER(scrambler.step)),
      field("scrambler", "announce_step", "Added to the state before it is announced to the loader.",
            MEMBER(scrambler.announceStep)),
      field("scrambler", "agreement_state", "State under which the program's half of the greeting agreement travels.",
            MEMBER(scrambler.agreementState)),
      field("scrambler", "reset_filler", "Byte between the two end marks (00 69) of the reset sequence.",
            MEMBER(scrambler.resetFiller)),
      field("scrambler", "announce_command", "First byte of an announcement block (the state follows).",
            MEMBER(scrambler.announceCommand)),
      field("exchange", "key", "AES-128 key of the encrypted start exchange. Secret.", MEMBER(exchange.key)),
      field("exchange", "start_request", "Request of the encrypted start: enter ISP mode.", MEMBER(exchange.startRequest)),
      field("exchange", "start_echo", "First byte of the reply of a loader its application must release.",
            MEMBER(exchange.startEcho)),
      field("exchange", "start_ready", "Reply of a loader already running.", MEMBER(exchange.startReady)),
      field("challenges", "start_round_key", "Round keys of the bus keypads' start challenge. Secret.",
            MEMBER(challenges.startRoundKey)),
      field("challenges", "serial_base", "Serial-number challenge: base added each round. Secret.",
            MEMBER(challenges.serialBase)),
      field("challenges", "serial_step", "Serial-number challenge: step times the round. Secret.",
            MEMBER(challenges.serialStep)),
      field("challenges", "region_base", "Region challenge: base of each round. Secret.", MEMBER(challenges.regionBase)),
      field("images", "table_checksum_seed", "Seed of the per-block checksums of comparison tables.",
            MEMBER(tableChecksumSeed)),
      field("images", "program_identity_seed", "Seed of the identity of record images.", MEMBER(programIdentitySeed)),
      field("images", "neutral_version_marker", "Version characters 2..17 of an image installable over any version.",
            MEMBER(neutralVersionMarker)),
      field("guards", "challenge_restart", "Guard bytes after the FE restart request.", MEMBER(challengeRestartGuard)),
      field("guards", "unprotect", "Guard bytes after A5 that make a read-protected chip erase itself.",
            MEMBER(unprotectGuard)),
      field("unlock", "type_262", "Unlock sequence of type 262, each command answered by \"+\".", MEMBER(unlockType262)),
      field("unlock", "paged_flash", "Unlock sequence of paged-flash loaders.", MEMBER(unlockPagedFlash)),
      field("unlock", "sk5", "Unlock sequence of SK5 loaders.", MEMBER(unlockSk5)),
      field("unlock", "sk3_sk11", "Unlock sequence of SK3 and SK11 loaders.", MEMBER(unlockSk3Sk11)),
      field("unlock", "sk30", "Unlock sequence of SK30 loaders.", MEMBER(unlockSk30)),
      field("commands", "erase_prepare_49", "Prepares the flash of GSM modules 49 and 92 before erasing.",
            MEMBER(erasePrepare49)),
      field("commands", "write_finish_49", "Finishes their write.", MEMBER(writeFinish49)),
      field("commands", "finish_sk24", "Finishing command of SK24 loaders.", MEMBER(finishSk24)),
      field("commands", "close_sk17_sk19", "Closing command of SK17 and SK19 loaders after a good write.",
            MEMBER(closeSk17Sk19)),
      field("commands", "version_window_request", "Asks network checkers 39 and 100 to wake their loader.",
            MEMBER(versionWindowRequest)),
      field("commands", "type_10_start", "Starts the loader of type 10 expanders (at 9,600 baud).", MEMBER(type10Start)),
      field("type_7", "greeting", "Greeting of type 7 keypads at 4,800 baud.", MEMBER(type7Greeting)),
      field("type_7", "answer", "Their answer.", MEMBER(type7Answer)),
      field("type_7", "speed_head", "Head of their speed command (the ParamPair and a check byte follow).",
            MEMBER(type7SpeedHead)),
      field("type_7", "check_start", "Start value of the speed command's check byte.", MEMBER(type7CheckStart)),
      field("defaults", "request", "Request of the default-settings exchange.", MEMBER(defaultsRequest)),
      field("defaults", "greeting", "The application's greeting line.", MEMBER(defaultsGreeting)),
      field("defaults", "command", "The restore command.", MEMBER(defaultsCommand)),
      field("defaults", "done", "The line that confirms the restore.", MEMBER(defaultsDone)),
  };
}

#undef MEMBER

// The per-type tables: one key per device type, the value a byte string of the
// length of the type's default (types without a default row are refused).
struct TableField {
  std::string section, doc;
  // A pointer to member names the table without tying it to one contract, so the same entry
  // reaches the default rows for the length check, the rows to change and the rows to print.
  TypedTable DeviceContract::*table;
};

std::vector<TableField> tableFields() {
  // takeSection searches this list before the single fields and reads the keys of a matching
  // section as device types, so the two lists cannot share a section name.
  return {
      {"wake_strings", "16-byte text each family's loader takes as \"enter ISP mode\".", &DeviceContract::wakeStrings},
      {"second_wake_strings", "Taken instead by type 19 keypads built before their own string.",
       &DeviceContract::secondWakeStrings},
      {"wake_texts", "15-character texts of the modules woken by a text.", &DeviceContract::wakeTexts15},
      {"start_commands", "Start commands sent instead of a wake string.", &DeviceContract::startCommands},
      {"prelude_commands", "Sent first to the tag-framed keypads.", &DeviceContract::preludeCommands},
      {"alternative_start_commands", "The RS-485 panel's third attempt.", &DeviceContract::alternativeStartCommands},
      {"jump_commands", "Make a USB module re-enumerate in its loader.", &DeviceContract::jumpCommands},
      {"reset_requests", "Reset request of the instrument with a USB serial adapter.", &DeviceContract::resetRequests},
      {"speed_commands", "Working-speed command: the command byte, then the divisor of 115,200 baud (not 00).",
       &DeviceContract::speedCommands},
  };
}

// A TOML key is text even when it looks like a number. The limit of five digits keeps the sum at
// 99999 or less, so it cannot overflow; then 65535 passes and 65536 is refused. Leading zeros
// count as digits: "00021" gives 21.
std::optional<std::uint16_t> typeOfKey(std::string_view key) {
  if (key.empty() || key.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char ch : key) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A file can change a row but not add one, because the default row supplies the length to check
// against.
const char* const kNoRow = "must name a device type that has a row in the defaults";

// An empty default means the type has no row in this table. The new value must match the default's
// length: the speed command of type 34 is two bytes, so three are refused.
std::optional<std::string> takeTableRow(const TableField& t, std::uint16_t type, const toml::node& n,
                                        DeviceContract& c) {
  const DeviceContract defaults;
  const std::string_view d = bytesFor(defaults.*t.table, type);
  if (d.empty()) return kNoRow;
  // The loop does not stop at a match, so each row of this type gets the value. It is checked in a
  // local string first, and a refused one leaves the row alone.
  for (TypedBytes& row : c.*t.table)
    if (row.type == type) {
      std::string b;
      if (auto rule = takeBytes(n, d.size(), b)) return rule;
      // The second byte divides 115,200 baud: 06 gives 19,200, and 00 would give no speed at all.
      // Comparing the member pointers limits this rule to the speed table.
      if (t.table == &DeviceContract::speedCommands && b[1] == 0)
        return "must be 2 bytes: the command, then a divisor of 115,200 baud other than 00";
      row.bytes = b;
    }
  return std::nullopt;
}

// Collects the three commands in a separate cycle and stores it once all have passed, so a row is
// replaced as a whole. The list's order is kept, as it is the order of the attempts.
std::optional<std::string> takeStartCycle(std::uint16_t type, const toml::node& n, DeviceContract& c) {
  const DeviceContract defaults;
  const StartCycle* d = defaults.startCycleOf(type);
  if (!d) return kNoRow;
  // The message quotes the first command's length for all three, while the check below uses each
  // command's own. The defaults of one type therefore need to share a length, as the three bytes
  // of type 135 do.
  const std::string rule = "must be a list of three commands of " + std::to_string(d->commands[0].size()) +
                           " bytes each, as hex pairs";
  const auto* a = n.as_array();
  if (!a || a->size() != 3) return rule;
  StartCycle taken{type, {}};
  for (std::size_t i = 0; i < 3; ++i)
    if (takeBytes(*a->get(i), d->commands[i].size(), taken.commands[i])) return rule;
  for (StartCycle& s : c.startCycles)
    if (s.type == type) s = taken;
  return std::nullopt;
}

// The list has four entries even for a card with one request. With the defaults, type 14 is
// written ["50", "70", "", ""] and type 16 ["52", "72", "53", "73"].
std::optional<std::string> takeBusProbe(std::uint16_t type, const toml::node& n, DeviceContract& c) {
  const DeviceContract defaults;
  const auto d = std::find_if(defaults.busProbes.begin(), defaults.busProbes.end(),
                              [&](const BusProbe& p) { return p.type == type; });
  if (d == defaults.busProbes.end()) return kNoRow;
  // The default decides which form is required, so a file can neither give a second request to a
  // card without one nor remove it from a card that has one.
  const std::string rule = d->altRequest.empty()
                               ? "must be a list of request and reply, one byte each, then two empty strings"
                               : "must be a list of request, reply, second request and its reply, one byte each";
  const auto* a = n.as_array();
  if (!a || a->size() != 4) return rule;
  BusProbe taken{type, {}, {}, {}, {}};
  // The pointers follow the order of the list in the file, which printContract writes the same
  // way.
  std::string* parts[] = {&taken.request, &taken.reply, &taken.altRequest, &taken.altReply};
  // The first two entries need one byte. The last two need one byte or none, depending on the
  // default: for type 14 a third entry of "53" is refused because zero bytes are wanted there.
  for (std::size_t i = 0; i < 4; ++i)
    if (takeBytes(*a->get(i), i < 2 || !d->altRequest.empty() ? 1 : 0, *parts[i])) return rule;
  for (BusProbe& p : c.busProbes)
    if (p.type == type) p = taken;
  return std::nullopt;
}

// The rule broken by one table of the file, with the field's name; nothing when
// every value in it was taken.
std::optional<std::string> takeSection(const std::string& section, const toml::table& values, DeviceContract& c) {
  const auto tables = tableFields();
  const auto singles = singleFields();
  for (auto&& [tomlKey, node] : values) {
    // A named copy: lambdas below may not capture a structured binding on every compiler we build with.
    const std::string key(tomlKey.str());
    const std::string name = section + "." + key;
    std::optional<std::string> rule;
    const auto table = std::find_if(tables.begin(), tables.end(), [&](const TableField& t) { return t.section == section; });
    if (table != tables.end() || section == "start_cycles" || section == "bus_probes") {
      const auto type = typeOfKey(key);
      if (!type) return name + ": must be a device type number";
      // If the section is not among the tables, the condition above leaves two names, so the last
      // branch can only be bus_probes.
      rule = table != tables.end()     ? takeTableRow(*table, *type, node, c)
             : section == "start_cycles" ? takeStartCycle(*type, node, c)
                                         : takeBusProbe(*type, node, c);
    } else {
      // Section and key must both match, since key names repeat: "greeting" exists under type_7
      // and under defaults. A misspelt name is refused here, so a value cannot be silently
      // ignored.
      const auto f = std::find_if(singles.begin(), singles.end(),
                                  [&](const Field& f) { return f.section == section && f.key == key; });
      if (f == singles.end()) return name + ": is not a field of the contract";
      rule = f->take(node, c);
    }
    // Gives messages such as "usb.vendor_id: must be a whole number from 0x01 to 0xFFFF". The keys
    // after it are not looked at, so several mistakes show up one at a time.
    if (rule) return name + ": " + *rule;
  }
  return std::nullopt;
}

// The type is written as a bare key, which typeOfKey reads back. The text after the value is a
// TOML comment; editing it changes nothing.
void printTable(std::ostringstream& out, const std::string& section, const std::string& doc, const TypedTable& rows) {
  out << "\n# " << doc << "\n[" << section << "]\n";
  for (const TypedBytes& r : rows) out << r.type << " = " << quotedHex(r.bytes) << "  # " << readable(r.bytes) << "\n";
}

}  // namespace

// The name goes in front of each message, so the caller can show the error as it stands.
ContractReading parseContract(std::string_view text, const std::string& name) {
  ContractReading out;
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    // A syntax error is located by its line; the rules checked later name the section and key
    // instead.
    out.error = name + ": line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return out;
  }
  // Everything goes into a fresh contract first: a refused file changes nothing.
  DeviceContract c;
  for (auto&& [section, node] : root) {
    // A value placed before the first section header, such as a lone "step = 1", is not a table
    // and is refused here.
    const auto* values = node.as_table();
    if (!values) {
      out.error = name + ": " + std::string(section.str()) + ": must be a table ([" + std::string(section.str()) + "])";
      return out;
    }
    if (auto error = takeSection(std::string(section.str()), *values, c)) {
      out.error = name + ": " + *error;
      return out;
    }
  }
  // This is the one place that sets the contract, so its presence tells the caller that the whole
  // text was accepted.
  out.contract = std::move(c);
  return out;
}

ContractReading readContractFile(const std::string& path) {
  // The size limit is handed to the reader, and a failed read returns its message without any
  // parsing.
  const SmallFile file = readSmallFile(path, "contract file", kMaxContractBytes);
  if (!file.status) return {std::nullopt, file.status.message(), {}};
  ContractReading out = parseContract(file.text, "contract file " + path);
  // Checked whether or not the contract was accepted, because a refused file can still contain the
  // secrets. A result may therefore carry an error and a warning together.
  if (file.readableByOthers)
    out.warning = "contract file " + path +
                  " is readable by other users; it holds the exchange key and shared constants (chmod 600 it)";
  return out;
}

// Values equal to the defaults are written too, so the output shows the full set of fields and can
// serve as a starting point for editing.
std::string printContract(const DeviceContract& c) {
  std::ostringstream out;
  out << "# Device contract: the values the boot loaders and this program must agree on.\n"
         "# Give it with --contract FILE (isp, isp-devsim, isp-pack) or [contract] file in the\n"
         "# settings. Any value left out keeps its built-in default. Byte strings are hex pairs\n"
         "# (\"4B 50\", spaces optional) of exactly the length shown; numbers are whole numbers\n"
         "# in their range. In per-type tables the key is the device type. A value of the\n"
         "# wrong size or form refuses the whole file. The file holds secrets (the exchange\n"
         "# key, the challenge constants): keep it readable by its owner only (chmod 600).\n";
  std::string section;
  for (const Field& f : singleFields()) {
    // The assignment inside the output remembers the current section, so its header appears once,
    // before its first field. The variable starts empty, which gives the first field a header as
    // well.
    if (f.section != section) out << "\n[" << (section = f.section) << "]\n";
    out << "# " << f.doc << "\n" << f.key << " = " << f.print(c) << "\n";
  }
  for (const TableField& t : tableFields()) printTable(out, t.section, t.doc, c.*t.table);
  out << "\n# Three start commands tried in turn, one per hardware revision.\n[start_cycles]\n";
  for (const StartCycle& s : c.startCycles)
    out << s.type << " = [" << quotedHex(s.commands[0]) << ", " << quotedHex(s.commands[1]) << ", "
        << quotedHex(s.commands[2]) << "]\n";
  out << "\n# Card-bus probes: request and reply letters, then the second request and reply\n"
         "# (empty when the card knows only the first).\n[bus_probes]\n";
  // A missing second request is printed as two empty strings, not left out: takeBusProbe insists
  // on four entries.
  for (const BusProbe& p : c.busProbes)
    out << p.type << " = [" << quotedHex(p.request) << ", " << quotedHex(p.reply) << ", " << quotedHex(p.altRequest)
        << ", " << quotedHex(p.altReply) << "]  # " << p.request << " " << p.reply << " " << p.altRequest << " "
        << p.altReply << "\n";
  return out.str();
}

}  // namespace isp
