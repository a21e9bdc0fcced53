#pragma once
// The values this program and the permission server must share, and where to find
// the server. All are settings (section [permission] of the settings file) with
// built-in defaults; the shared values are secrets: nothing prints or logs them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace isp {

class Settings;

struct PermissionSecrets {
  // Lengths the request and answer layouts are built on.
  static constexpr std::size_t kPhraseLength = 16;
  static constexpr std::size_t kLabelLength = 17;
  static constexpr std::size_t kGrantWordLength = 12;

  std::array<Byte, 7> scrambleTable{};
  std::uint32_t checkSeed = 0;
  std::string conflictPhrase;  // request phrase of a ConflictRequest
  std::string checkPhrase;     // request phrase of a CheckRequest
  std::string operationLabel;  // what a CheckRequest asks for
  std::string grantWord;

  static PermissionSecrets defaults();
  // Settings keys: scramble_table (14 hex digits), check_seed (8 hex digits),
  // conflict_phrase, check_phrase (16 characters each), operation_label (17),
  // grant_word (12). A missing or malformed value keeps its default; the names of
  // malformed keys (never their values) are added to `problems`.
  static PermissionSecrets fromSettings(const Settings& settings,
                                        std::vector<std::string>* problems = nullptr);
};

struct PermissionEndpoint {
  std::string host;
  std::uint16_t port = 0;

  // 127.0.0.1: without configuration only a server on this machine is asked.
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr std::uint16_t kDefaultPort = 18858;
  // Settings keys host and port (1..65535); a bad port keeps the default.
  static PermissionEndpoint fromSettings(const Settings& settings);
};

// Section of the settings file both sides read.
inline constexpr const char* kPermissionSection = "permission";

}  // namespace isp
