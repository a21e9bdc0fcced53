/*
 * Compares the protection and option settings a device reports with those its firmware needs and,
 * in write mode, sends the commands that correct them. One OptionCheck serves one call: run()
 * picks a family by the image's size kind, and that family's routine returns either a result code,
 * which ends the check, or an empty result, meaning there is nothing more to do. Without write
 * mode a difference gives kOptionsNeedUpdate and nothing is changed; a failed read or an abort
 * gives the same code. ReadOptionRegisterSet stands apart: it reads the region registers and
 * leaves their kind letter for the exit code.
 */
#include "engine/option_registers.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/engine.h"
#include "link/checksums.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/hex_text.h"

namespace isp {
namespace {

namespace options = contract::options;

// ms: an option-register read is answered within one loader turnaround.
constexpr std::uint32_t kReadDeadline = 1200;
constexpr int kReadAttempts = 3;
constexpr int kGuardedRounds = 3;
constexpr std::uint32_t kGuardedPauseMs = 125;
// Region registers: discard for 60 ms, then collect for up to 800 ms.
constexpr std::uint32_t kRegionQuietMs = 60;
constexpr std::uint32_t kRegionCollectMs = 800;
constexpr int kRegionAttempts = 8;
constexpr int kRegionAgreement = 3;
// The register value is bytes 3 to 10 and the end mark is byte 11.
constexpr std::size_t kRegionReplyBytes = 12;
// STM8: 0xAA in the protection byte (meaning depends on the chip variant).
constexpr Byte kStm8Marker = 0xAA;
constexpr std::size_t kStm8OptionCount = 7;
// The option bytes sit in the 7 bytes before the image's 4-byte trailer.
constexpr std::int32_t kOptionBytesFromEnd = 11;
// STM32 flash keys, KEY1 and KEY2.
constexpr std::uint32_t kFlashKey1 = 0x45670123;
constexpr std::uint32_t kFlashKey2 = 0xCDEF89AB;

constexpr char kUnprotectRestart[] = "Programming must restart in order to unprotect device.";

// Both ends are included, and the test relies on the order of the SizeKind enumerators. An image
// without a size kind matches nothing here or in kindIs.
bool kindIn(const WorkingImage& img, SizeKind a, SizeKind b) {
  return img.entryKind == EntryKind::SizeKeyed && img.sizeKind && *img.sizeKind >= a && *img.sizeKind <= b;
}
bool kindIs(const WorkingImage& img, SizeKind k) { return img.entryKind == EntryKind::SizeKeyed && img.sizeKind == k; }

// 0x45670123 becomes 45 67 01 23 with msbFirst and 23 01 67 45 without.
void putKey(Bytes& b, std::uint32_t key, bool msbFirst) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<Byte>(key >> (msbFirst ? 24 - 8 * i : 8 * i)));
}

// `hex` is compared as text with eight bytes put through HexByte, so new entries need 16 digits in
// the same spelling.
struct RegionLabel {
  const char* hex;
  const char* label;
  Byte kind;
};
constexpr RegionLabel kRegionLabels[] = {
    {"0100000000000000", " = W", 'W'},
    {"FEFF030000000000", " = B", 'B'},
    {"0000FCFF07000000", " = G", 'G'},
    {"00000000F8FF7F00", " = Y", 'Y'},
};

// Holds references to the engine, its link and its working image, so it must not outlive them.
class OptionCheck {
 public:
  OptionCheck(Engine& e, bool writeMode) : e_(e), link_(e.link()), img_(e.image()), write_(writeMode) {}

  std::uint8_t run() {
    if (link_.profile().noOptionCheck) return kOptionsNothingToCheck;
    using SK = SizeKind;
    if (kindIn(img_, SK::SK21, SK::SK29)) {
      if (auto r = stm8()) return *r;
    }
    if (kindIs(img_, SK::SK3) || kindIs(img_, SK::SK11)) {
      if (auto r = stm32Bytes()) return *r;
    }
    if (kindIs(img_, SK::SK10) || kindIs(img_, SK::SK12) || kindIs(img_, SK::SK13)) {
      if (auto r = stm32Words()) return *r;
    }
    if (kindIn(img_, SK::SK16, SK::SK19) && !profileOf(e_.type()).optionsUnguarded) {
      if (auto r = guarded()) return *r;
    }
    // applied_ is set by header(), which each family calls first. If it is still false, no family
    // matched.
    if (!applied_) return kOptionsNothingToCheck;
    // An "ERROR" on display is not overwritten, but the result is kOptionsChecked in that case
    // too.
    if (!errorShown_) e_.status().setStatus("ok", 4, kAttrPlain);
    return kOptionsChecked;
  }

 private:
  using Result = std::optional<std::uint8_t>;

  void header() {
    e_.status().addLine("Option registers");
    applied_ = true;
  }
  bool aborted() const { return e_.aborted(); }
  void show(const char* text, std::uint8_t attr = kAttrPlain) { e_.status().setStatus(text, 4, attr); }
  void showWithGap(const char* text) {
    show(text);
    e_.status().addLine("");
  }
  // True means only that the run was not aborted, not that the device accepted the command.
  bool command(const Bytes& c) {
    link_.SendCommand(c, false, 0);
    return !aborted();
  }

  // One read of n bytes, tried three times. False on failure or abort.
  bool read(const Bytes& request, std::size_t n, Bytes& reply, bool (*valid)(const Bytes&) = nullptr) {
    RunFlags& f = e_.flags();
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      // Each attempt sends the request again and starts with an empty reply, so bytes from two
      // attempts are never joined.
      link_.WriteBlock(request, 0);
      reply.clear();
      f.Deadline = kReadDeadline;
      while (reply.size() < n && f.Deadline >= kDeadlineExpired) {
        link_.Tick();
        if (f.AbortRequested) return false;
        Byte b = 0;
        while (reply.size() < n && link_.ReceiveByte(b)) reply.push_back(b);
      }
      // A reply completed as the deadline ran out does not count. `valid` is called only with
      // exactly n bytes, which lets it index from the end.
      if (reply.size() == n && f.Deadline >= kDeadlineExpired && (!valid || valid(reply))) return true;
    }
    return false;
  }

  // Each round reads the state again and takes at most one step. The longest course is three
  // reads: unprotected, so protect; protected but different, so write; then equal, or "ERROR". The
  // flags protectedNow and written keep a step from being repeated and so bound the loop.
  Result stm8() {
    header();
    // The two variants read the marker in opposite ways: 0xAA means unprotected on this one and
    // protected on the others. They also differ in layout, as only the others store a complement
    // beside each option byte.
    const bool variantL = kindIs(img_, SizeKind::SK27) || kindIs(img_, SizeKind::SK28);
    if (write_) {
      constexpr Byte u = options::kStm8Unlock;
      // "V" is 0x56, so the first command sends AE then 56 and the second 56 then AE, each value
      // behind a two-byte prefix that depends on the variant.
      const Bytes l1{u, 'P', 'S', 0xAE, 'P', 'S', 'V'}, l2{u, 'P', 'R', 'V', 'P', 'R', 0xAE};
      const Bytes s1{u, 'P', 'd', 0xAE, 'P', 'd', 'V'}, s2{u, 'P', 'b', 'V', 'P', 'b', 0xAE};
      if (!command(variantL ? l1 : s1) || !command(variantL ? l2 : s2)) return kOptionsNeedUpdate;
    }
    // This returns directly, so the "?" stays on display and run() does not replace it with "ok".
    if (profileOf(e_.type()).optionBytesUnread) {
      show("?");
      return kOptionsNothingToCheck;
    }
    std::array<Byte, kStm8OptionCount> expected{};
    // For a length of 8192 the seven bytes are 8181 to 8187, followed by the trailer at 8188 to
    // 8191. Bytes missing from the data count as 0xFF.
    const auto at = static_cast<std::size_t>(img_.length - kOptionBytesFromEnd);
    for (std::size_t j = 0; j < expected.size(); ++j) expected[j] = at + j < img_.data.size() ? img_.data[at + j] : 0xFF;
    // For two of the kinds only the first five bytes decide, although all seven are written.
    const std::size_t compared = kindIs(img_, SizeKind::SK21) || kindIs(img_, SizeKind::SK22) ? 5 : 7;
    // Marker, options and two check bytes: 1 + 7 + 2 = 10 for variantL, 1 + 14 + 2 = 17 with
    // complements.
    const std::size_t n = variantL ? 1 + kStm8OptionCount + 2 : 1 + 2 * kStm8OptionCount + 2;
    const auto checked = [](const Bytes& r) {
      const CheckPair p = checkPairOver(std::span<const Byte>(r).first(r.size() - 2), kOptionCheckStart);
      return p.c1 == r[r.size() - 2] && p.c2 == r[r.size() - 1];
    };
    bool protectedNow = false, written = false;
    for (;;) {
      Bytes r;
      if (!read({options::kStm8Read}, n, r, +checked)) return kOptionsNeedUpdate;
      const bool isProtected = variantL ? r[0] != kStm8Marker : r[0] == kStm8Marker;
      if (!isProtected) {
        if (!write_) return kOptionsNeedUpdate;
        if (protectedNow) {
          // Protection did not take: say so rather than ask again forever.
          show("ERROR", kAttrError);
          errorShown_ = true;
          return std::nullopt;
        }
        // Any value other than 0xAA protects variantL, hence 0x00; the others need 0xAA itself.
        if (!command({options::kStm8Protect, variantL ? Byte{0x00} : kStm8Marker})) return kOptionsNeedUpdate;
        protectedNow = true;
        showWithGap("protected");
        continue;
      }
      bool equal = true;
      for (std::size_t j = 0; j < compared; ++j) {
        if (variantL) {
          equal = equal && r[1 + j] == expected[j];
        } else {
          // An expected 0x12 must be stored as 12 ED; a wrong companion counts as a difference
          // even if the option byte is right.
          const Byte option = r[1 + 2 * j], companion = r[2 + 2 * j];
          equal = equal && option == static_cast<Byte>(~companion) && option == expected[j];
        }
      }
      if (equal) return std::nullopt;
      if (!write_) return kOptionsNeedUpdate;
      if (!protectedNow || written) {
        // Protected with other option values (or a write that did not hold).
        show("ERROR", kAttrError);
        errorShown_ = true;
        return std::nullopt;
      }
      Bytes c{options::kStm8Write};
      for (Byte b : expected) {
        c.push_back(b);
        if (!variantL) c.push_back(static_cast<Byte>(~b));
      }
      if (!command(c)) return kOptionsNeedUpdate;
      written = true;
      showWithGap("written");
      // r is still the reply read before the write, and r[1] is the first option byte in both
      // layouts. An old 0x20 against a new 0x10 ends here with the restart result; an old value
      // that is equal or lower goes round to read the write back.
      if (r[1] > expected[0]) {
        // The counter is local and starts at 0, and the answer is dropped: whatever the user
        // chooses, the result is the same.
        std::uint8_t never = 0;
        link_.AskYesNo(kUnprotectRestart, 0, never);
        return kOptionsRestartToUnprotect;
      }
    }
  }

  // Only the bytes that differ get a command, and the result is not read back afterwards.
  Result stm32Bytes() {
    header();
    const bool newLoader = e_.ps.ispModuleVersion >= "200";
    Bytes r;
    if (!read({newLoader ? options::kBytesRead : options::kBytesReadOld}, newLoader ? 3 : 2, r)) return kOptionsNeedUpdate;
    // An old loader reports two bytes. Filling the middle with the expected 0xF8 gives both
    // protocols one comparison and means the second command is never sent to an old loader: 01 F0
    // becomes 01 F8 F0.
    if (!newLoader) r = {r[0], 0xF8, r[1]};
    const Bytes expected{0x01, 0xF8, kindIs(img_, SizeKind::SK11) ? Byte{0xFC} : Byte{0xF8}};
    if (r == expected) return std::nullopt;
    if (!write_) return kOptionsNeedUpdate;
    // The flag lives in the session, so a later check in the same session does not send the keys
    // again. It is set only after both went out without an abort.
    if (!e_.ps.UnlockedThisSession) {
      Bytes k1{options::kFlashKey}, k2{options::kFlashKey};
      putKey(k1, kFlashKey1, false);
      putKey(k2, kFlashKey2, false);
      if (!command(k1) || !command(k2)) return kOptionsNeedUpdate;
      e_.ps.UnlockedThisSession = true;
    }
    if (r[0] != expected[0] && !command({newLoader ? options::kSetFirst : options::kSetFirstOld})) return kOptionsNeedUpdate;
    if (r[1] != expected[1] && !command({options::kSetSecond})) return kOptionsNeedUpdate;
    if (r[2] != expected[2] && !command({newLoader ? options::kSetThird : options::kSetThirdOld})) return kOptionsNeedUpdate;
    showWithGap("protected");
    return std::nullopt;
  }

  // Unlike the byte-wise check, this sends everything in one block and ends the exchange, because
  // the chip restarts.
  Result stm32Words() {
    header();
    Bytes r;
    if (!read({options::kWordsRead}, 6, r)) return kOptionsNeedUpdate;
    if (r == Bytes{0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC}) return std::nullopt;
    if (!write_) return kOptionsNeedUpdate;
    // The block is 1 command byte, the key pair twice (16 bytes, high byte first) and 6 bytes of
    // data, 23 in all.
    Bytes c{options::kWordsWrite};
    for (int i = 0; i < 2; ++i) {
      putKey(c, kFlashKey1, true);
      putKey(c, kFlashKey2, true);
    }
    c.insert(c.end(), {0xBB, 0x00, 0x00, 0x00, 0x03, 0xD9});
    link_.WriteBlock(c, 0);
    // The option write restarts the chip: from here on a keep-alive query would only
    // reach the restarting device and switch off the deadline of the restart wait.
    link_.stopKeepAlive();
    showWithGap("protected");
    e_.status().addLine("Restarting");
    // Makes the entry routines wait for the restarted loader's "?" without sending their wake
    // strings.
    e_.ps.RestartMode = true;
    return kOptionsRestarting;
  }

  // The first pass asks up to three times; if all are refused, write mode sends the command once
  // and the second pass asks again. That makes six queries at most.
  Result guarded() {
    header();
    for (int pass = 0; pass < 2; ++pass) {
      bool accepted = false;
      for (int round = 0; round < kGuardedRounds && !accepted; ++round) {
        Bytes r;
        // Silence and refusal differ: no answer ends the check at once, while an answer other than
        // kAccepted leads to a pause and another query.
        if (!read({options::kGuardQuery}, 1, r)) return kOptionsNeedUpdate;
        accepted = r[0] == kAccepted;
        if (!accepted) {
          link_.WaitMs(kGuardedPauseMs, true);
          if (aborted()) return kOptionsNeedUpdate;
        }
      }
      if (accepted) return std::nullopt;
      if (!write_) return kOptionsNeedUpdate;
      // The command is sent after the first pass only.
      if (pass == 1) break;
      Bytes c{contract::loader::kUnprotect};
      const auto& guard = link_.contract().unprotectGuard;
      c.insert(c.end(), guard.begin(), guard.end());
      if (!command(c)) return kOptionsNeedUpdate;
      showWithGap("protected");
    }
    // The guard was taken but the chip still refuses: do not loop forever.
    show("ERROR", kAttrError);
    errorShown_ = true;
    return std::nullopt;
  }

  Engine& e_;
  Link& link_;
  const WorkingImage& img_;
  bool write_;
  bool applied_ = false;
  bool errorShown_ = false;
};

}  // namespace

std::uint8_t CheckOptionRegisters(Engine& e, bool writeMode) { return OptionCheck(e, writeMode).run(); }

// True means that three equal replies came within eight attempts, not that they were recognised:
// with a different head or end, or a value of all FF, optionText stays empty and OptionKind is
// left as it was.
bool ReadOptionRegisterSet(Engine& e) {
  Link& link = e.link();
  RunFlags& f = e.flags();
  e.ps.optionText.clear();
  Bytes previous;
  int repeats = 0;
  for (int attempt = 0; attempt < kRegionAttempts && repeats < kRegionAgreement; ++attempt) {
    link.WaitMs(kRegionQuietMs, true);
    if (f.AbortRequested) return false;
    link.WriteBlock(Bytes{contract::kRegionWriteCommand}, 0);
    Bytes reply;
    // The loop stops at kDeadlineExpired rather than at zero, so adding it gives the full 800 ms.
    f.Deadline = kRegionCollectMs + kDeadlineExpired;
    while (reply.size() < kRegionReplyBytes && f.Deadline >= kDeadlineExpired) {
      link.Tick();
      if (f.AbortRequested) return false;
      Byte b = 0;
      while (reply.size() < kRegionReplyBytes && link.ReceiveByte(b)) reply.push_back(b);
    }
    // A short reply uses up an attempt but keeps the count, so equal replies on either side of it
    // still add up.
    if (reply.size() != kRegionReplyBytes) continue;
    if (reply == previous) {
      ++repeats;
    } else {
      previous = reply;
      repeats = 1;
    }
  }
  if (repeats < kRegionAgreement) return false;
  const bool allFF = std::all_of(previous.begin() + 3, previous.begin() + 11, [](Byte b) { return b == 0xFF; });
  const std::string_view head = contract::kRegionReplyHead;
  if (std::equal(head.begin(), head.end(), previous.begin(), [](char c, Byte b) { return static_cast<Byte>(c) == b; }) &&
      previous[11] == contract::kRegionReplyEnd && !allFF) {
    // "?" stands for a value that is readable but not in the table; a match below replaces it. FE
    // FF 03 and five zeros give "FEFF030000000000 = B" and kind "B", which turns result 6 into
    // exit code 66 * 256 + 6 = 16902.
    e.ctx.OptionKind = '?';
    std::string text;
    for (std::size_t i = 3; i < 11; ++i) text += HexByte(previous[i]);
    for (const RegionLabel& l : kRegionLabels)
      if (text == l.hex) {
        text += l.label;
        e.ctx.OptionKind = l.kind;
      }
    e.ps.optionText = ShortString(text);
  }
  return true;
}

}  // namespace isp
