/*
 * Supplies the shared values and the server's address, starting from built-in defaults and
 * replacing each one that the settings give in the right shape. Every key is judged alone, so one
 * malformed value leaves the others in effect. A malformed shared value is reported by key name,
 * both as a settings warning and in the caller's list, and its content is left out of both.
 */
#include "firmware/permission_secrets.h"

#include <cctype>

#include "platform/settings.h"

namespace isp {
namespace {

// Demands exactly `digits` characters, with no prefix or sign; the callers ask for 14 and 8, which
// fit in 64 bits. On a bad character `value` is left half built, so use it only after true.
bool parseHex(const std::string& text, std::size_t digits, std::uint64_t& value) {
  if (text.size() != digits) return false;
  value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}

// The key's name goes to the settings' warnings and to `problems`; its value, a
// secret, goes nowhere.
void malformed(const Settings& s, const char* key, const std::string& shape, std::vector<std::string>* problems) {
  s.warnAbout(kPermissionSection, key, "malformed (" + shape + "); the built-in value is used");
  if (problems) problems->push_back(std::string(kPermissionSection) + "." + key);
}

// An absent key is silent, while a present one of the wrong length is reported. Length is the only
// test, because the message layouts depend on it.
void takeText(const Settings& s, const char* key, std::size_t length, std::string& target,
              std::vector<std::string>* problems) {
  if (!s.has(kPermissionSection, key)) return;
  const std::string v = s.get(kPermissionSection, key);
  if (v.size() == length) {
    target = v;
  } else {
    malformed(s, key, std::to_string(length) + " characters", problems);
  }
}

}  // namespace

// The texts must keep the lengths 16, 16, 17 and 12 declared in the header; checkAnswer grants
// nothing when the grant word has another length.
PermissionSecrets PermissionSecrets::defaults() {
  PermissionSecrets s;
  s.scrambleTable = {0x5A, 0xC3, 0x17, 0x8E, 0x61, 0xF4, 0x2B};
  s.checkSeed = 0x1F3A5C79;
  s.conflictPhrase = "LANGUAGE CHANGE?";
  s.checkPhrase = "PERMISSION CHECK";
  s.operationLabel = "SERVICE OPERATION";
  s.grantWord = "ACCESS GRANT";
  return s;
}

PermissionSecrets PermissionSecrets::fromSettings(const Settings& settings,
                                                  std::vector<std::string>* problems) {
  PermissionSecrets s = defaults();
  std::uint64_t v = 0;
  if (settings.has(kPermissionSection, "scramble_table")) {
    if (parseHex(settings.get(kPermissionSection, "scramble_table"), 14, v)) {
      // The leftmost digit pair becomes entry 0: i = 0 shifts by 48 bits and i = 6 by none, so
      // 01020304050607 gives the entries 1 to 7 in order.
      for (std::size_t i = 0; i < s.scrambleTable.size(); ++i)
        s.scrambleTable[i] = static_cast<Byte>(v >> (8 * (6 - i)));
    } else {
      malformed(settings, "scramble_table", "14 hex digits", problems);
    }
  }
  if (settings.has(kPermissionSection, "check_seed")) {
    if (parseHex(settings.get(kPermissionSection, "check_seed"), 8, v)) {
      s.checkSeed = static_cast<std::uint32_t>(v);
    } else {
      malformed(settings, "check_seed", "8 hex digits", problems);
    }
  }
  takeText(settings, "conflict_phrase", kPhraseLength, s.conflictPhrase, problems);
  takeText(settings, "check_phrase", kPhraseLength, s.checkPhrase, problems);
  takeText(settings, "operation_label", kLabelLength, s.operationLabel, problems);
  takeText(settings, "grant_word", kGrantWordLength, s.grantWord, problems);
  return s;
}

PermissionEndpoint PermissionEndpoint::fromSettings(const Settings& settings) {
  PermissionEndpoint e{kDefaultHost, kDefaultPort};
  const std::string host = settings.get(kPermissionSection, "host");
  // An empty host counts as unset and keeps the default.
  if (!host.empty()) e.host = host;
  e.port = static_cast<std::uint16_t>(settings.getInt(kPermissionSection, "port", kDefaultPort, 1, 65535));
  return e;
}

}  // namespace isp
