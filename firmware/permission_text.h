#pragma once
// The texts of the permission exchange: the scrambling both sides apply, the check
// value, the request this program sends and the check of the answer it gets back.
// Pure functions over byte strings; the server side reuses them.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "firmware/permission_secrets.h"
#include "platform/bytes.h"

namespace isp {

// In place over all bytes of s; p starts as `initial` (the senders use the length).
void ScrambleText(std::span<Byte> s, Byte initial, const std::array<Byte, 7>& table);
void UnscrambleText(std::span<Byte> s, Byte initial, const std::array<Byte, 7>& table);
// Check value of t: every byte except the last four, folded into the seed;
// least significant byte first. A text of four bytes or fewer gives the seed.
std::array<Byte, 4> MessageCheck(std::span<const Byte> t, std::uint32_t seed);

// Asks to write firmware whose language (or, for sibling types, whose type) differs
// from the device's. Names are catalogue names; versions are whole VersionTexts
// (type byte, class byte, then the text).
struct ConflictRequest {
  ShortString deviceName;
  ShortString deviceVersion;
  ShortString fileName;
  ShortString fileVersion;
  // The conflict is one of language alone: only then may ISS.txt redirect the request.
  bool languageOnly = false;
};
// Asks for a privileged operation (serial number, option registers).
struct CheckRequest {};
using PermissionRequest = std::variant<ConflictRequest, CheckRequest>;

// Layout of a request whose parts fit: nonce, phrase, first part, second part, check.
namespace request_layout {
constexpr std::size_t kNonce = 12;
constexpr std::size_t kPhraseEnd = 28;
constexpr std::size_t kFirstPartEnd = 124;
constexpr std::size_t kSecondPartEnd = 220;
constexpr std::size_t kLength = 224;
// Texts longer than this lose their tail so the check value always fits a short string.
constexpr std::size_t kMaxBody = kShortStringMax - 4;
constexpr std::size_t kVersionChars = 96;
}  // namespace request_layout

// The unscrambled request (nonce must be 12 bytes), check value included.
Bytes requestText(const PermissionRequest& request, const ShortString& nonce,
                  const PermissionSecrets& secrets);
// What goes on the wire: requestText scrambled with its length as initial value.
Bytes buildRequest(const PermissionRequest& request, const ShortString& nonce,
                   const PermissionSecrets& secrets);

constexpr std::size_t kAnswerLength = 32;

enum class AnswerVerdict { Granted, WrongLength, WrongNonce, WrongGrantWord, BadCheck };
// Checks an answer as received (scrambled). Only an exact 32-byte answer can pass.
AnswerVerdict checkAnswer(std::span<const Byte> answer, const ShortString& nonce,
                          const PermissionSecrets& secrets);

}  // namespace isp
