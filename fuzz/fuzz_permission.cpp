// Both ends of the permission exchange: the updater's check of a 32-byte answer and
// the server's reading of a request. Random bytes rarely carry a right check value,
// so each input is also tried with its check value made right (reaching the nonce,
// grant word, phrase and name fields), and built answers and requests must be
// understood by the other side.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "firmware/permission_text.h"
#include "sim/permission_server.h"

namespace {

const isp::PermissionSecrets& secrets() {
  static const isp::PermissionSecrets s = isp::PermissionSecrets::defaults();
  return s;
}

// Appends the check value and scrambles, as a sender does.
isp::Bytes sealed(std::span<const isp::Byte> body) {
  isp::Bytes t(body.begin(), body.end());
  t.resize(t.size() + 4);
  const auto check = isp::MessageCheck(std::span<const isp::Byte>(t).first(t.size() - 4), secrets().checkSeed);
  std::copy(check.begin(), check.end(), t.end() - 4);
  isp::ScrambleText(t, static_cast<isp::Byte>(t.size()), secrets().scrambleTable);
  return t;
}

void answerSide(std::span<const isp::Byte> data, const isp::ShortString& nonce) {
  isp::checkAnswer(data, nonce, secrets());
  if (data.size() >= 28) isp::checkAnswer(sealed(data.first(28)), nonce, secrets());
  if (data.size() >= 4) {
    const std::array<isp::Byte, 4> filler{data[0], data[1], data[2], data[3]};
    if (isp::checkAnswer(isp::buildPermissionAnswer(nonce, true, secrets(), filler), nonce, secrets()) !=
        isp::AnswerVerdict::Granted)
      __builtin_trap();
    if (isp::checkAnswer(isp::buildPermissionAnswer(nonce, false, secrets(), filler), nonce, secrets()) ==
        isp::AnswerVerdict::Granted)
      __builtin_trap();
  }
}

void serverSide(std::span<const isp::Byte> data, const isp::ShortString& nonce) {
  isp::PermissionPolicy policy;
  policy.grantConflict = policy.grantCheck = true;
  policy.anyType = data.size() % 2 == 0;
  policy.anyLanguage = data.size() % 3 == 0;
  auto consider = [&](std::span<const isp::Byte> wire) {
    if (const auto r = isp::parsePermissionRequest(wire, secrets())) {
      isp::decide(*r, policy);
      isp::subjectOf(r->deviceText);
      isp::subjectOf(r->fileText);
    }
  };
  consider(data);
  const std::size_t bodyLength = std::clamp<std::size_t>(data.size(), 220, isp::kShortStringMax - 4);
  isp::Bytes body(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), bodyLength)));
  body.resize(bodyLength, ' ');
  consider(sealed(body));

  // A request the updater builds from arbitrary names and versions is read back as one.
  const std::string text(data.begin(), data.end());
  isp::ConflictRequest conflict;
  conflict.deviceName = text.substr(0, text.size() / 4);
  conflict.deviceVersion = text.substr(text.size() / 4, text.size() / 4);
  conflict.fileName = text.substr(text.size() / 2, text.size() / 4);
  conflict.fileVersion = text.substr(3 * text.size() / 4);
  const auto r = isp::parsePermissionRequest(isp::buildRequest(conflict, nonce, secrets()), secrets());
  if (!r || r->kind != isp::RequestKind::Conflict || r->nonce != nonce) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const isp::Byte> input(data, size);
  const isp::ShortString nonce = "N0nce-12byte";
  answerSide(input, nonce);
  serverSide(input, nonce);
  return 0;
}
