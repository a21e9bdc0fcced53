/*
 * Builds the request text and judges the answer. A request is laid out in plain form, closed with
 * a check value and then scrambled; an answer goes the other way, unscrambled first and then
 * compared field by field. Both directions use the same table and check seed, so a change to the
 * scrambling, the check or an offset has to be made on the server side too.
 */
#include "firmware/permission_text.h"

#include <algorithm>

namespace isp {
namespace {

Byte rol8(Byte x) { return static_cast<Byte>((x << 1) | (x >> 7)); }
Byte ror8(Byte x) { return static_cast<Byte>((x >> 1) | (x << 7)); }

void appendLimited(Bytes& text, std::string_view part) {
  // The inner minimum keeps the subtraction from wrapping if the text is already longer than
  // kMaxBody; room is then 0 and nothing is added.
  const std::size_t room = request_layout::kMaxBody - std::min(text.size(), request_layout::kMaxBody);
  text.insert(text.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(std::min(room, part.size())));
}

// Only lengthens: a text already past `length` is left alone, so an overlong first part pushes the
// second part back instead of being cut.
void padTo(Bytes& text, std::size_t length) {
  if (text.size() < length) text.resize(length, ' ');
}

std::string describe(const ShortString& name, const ShortString& versionText) {
  // The VersionText's own text starts at its third character.
  const std::string version =
      versionText.size() > 2 ? versionText.substr(2, request_layout::kVersionChars) : std::string();
  return name + " v" + version;
}

}  // namespace

// Each scrambled byte is added into the next one, so equal plain bytes come out differently along
// the text. Positions count from 1: the first byte uses table entry 1 and the seventh uses entry
// 0.
void ScrambleText(std::span<Byte> s, Byte initial, const std::array<Byte, 7>& table) {
  Byte p = initial;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    Byte x = rol8(s[i - 1]);
    x = static_cast<Byte>(x + p);
    x = static_cast<Byte>(x ^ table[i % 7]);
    x = static_cast<Byte>(x + i);
    s[i - 1] = x;
    p = x;
  }
}

// Undoes the four steps of ScrambleText in reverse order. The carried value is the scrambled byte,
// so it must be saved before it is overwritten.
void UnscrambleText(std::span<Byte> s, Byte initial, const std::array<Byte, 7>& table) {
  Byte p = initial;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    const Byte c = s[i - 1];
    Byte x = static_cast<Byte>(c - i);
    x = static_cast<Byte>(x ^ table[i % 7]);
    x = static_cast<Byte>(x - p);
    s[i - 1] = ror8(x);
    p = c;
  }
}

std::array<Byte, 4> MessageCheck(std::span<const Byte> t, std::uint32_t seed) {
  std::uint32_t s = seed;
  // Short texts give 0 instead of wrapping around. For the 220-byte body of a normal request the
  // check covers the first 216 bytes.
  const std::size_t n = t.size() > 4 ? t.size() - 4 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += t[i];
    s = (s << 1) | (s >> 31);
  }
  return {static_cast<Byte>(s), static_cast<Byte>(s >> 8), static_cast<Byte>(s >> 16),
          static_cast<Byte>(s >> 24)};
}

Bytes requestText(const PermissionRequest& request, const ShortString& nonce,
                  const PermissionSecrets& secrets) {
  namespace L = request_layout;
  Bytes text;
  appendLimited(text, nonce);
  if (const auto* c = std::get_if<ConflictRequest>(&request)) {
    appendLimited(text, secrets.conflictPhrase);
    appendLimited(text, describe(c->deviceName, c->deviceVersion));
    padTo(text, L::kFirstPartEnd);
    appendLimited(text, describe(c->fileName, c->fileVersion));
  } else {
    // Nonce, phrase and label take 12 + 16 + 17 = 45 bytes; spaces then fill up to 124, and the
    // second part is all spaces.
    appendLimited(text, secrets.checkPhrase);
    appendLimited(text, secrets.operationLabel);
    padTo(text, L::kFirstPartEnd);
  }
  padTo(text, L::kSecondPartEnd);
  // Of the text so far, which (as always) leaves its own last four bytes out.
  const auto check = MessageCheck(text, secrets.checkSeed);
  text.insert(text.end(), check.begin(), check.end());
  return text;
}

Bytes buildRequest(const PermissionRequest& request, const ShortString& nonce,
                   const PermissionSecrets& secrets) {
  Bytes text = requestText(request, nonce, secrets);
  // The length is at most 251 + 4 = 255, so it fits the one-byte initial value; a normal request
  // starts from 224.
  ScrambleText(text, static_cast<Byte>(text.size()), secrets.scrambleTable);
  return text;
}

// The plain answer holds four leading bytes, the nonce at 4, the grant word at 16 and the check
// value at 28. The leading bytes are not compared themselves but do enter the check value.
AnswerVerdict checkAnswer(std::span<const Byte> answer, const ShortString& nonce,
                          const PermissionSecrets& secrets) {
  // Has to come first, since the fixed offsets below rely on 32 bytes being there.
  if (answer.size() != kAnswerLength) return AnswerVerdict::WrongLength;
  Bytes plain(answer.begin(), answer.end());
  UnscrambleText(plain, static_cast<Byte>(kAnswerLength), secrets.scrambleTable);
  // The size test guards the comparison, which would run past the plain answer with a nonce that
  // is too long.
  if (nonce.size() != 12 || !std::equal(nonce.begin(), nonce.end(), plain.begin() + 4,
                                        [](char a, Byte b) { return static_cast<Byte>(a) == b; }))
    return AnswerVerdict::WrongNonce;
  if (secrets.grantWord.size() != PermissionSecrets::kGrantWordLength ||
      !std::equal(secrets.grantWord.begin(), secrets.grantWord.end(), plain.begin() + 16,
                  [](char a, Byte b) { return static_cast<Byte>(a) == b; }))
    return AnswerVerdict::WrongGrantWord;
  // Over bytes 1..28, which (as always) leaves the last four of them out.
  const auto check = MessageCheck(std::span<const Byte>(plain).first(28), secrets.checkSeed);
  if (!std::equal(check.begin(), check.end(), plain.begin() + 28)) return AnswerVerdict::BadCheck;
  return AnswerVerdict::Granted;
}

}  // namespace isp
