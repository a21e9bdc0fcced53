/*
 * Programs the working image into a device through its loader and repeats the whole sequence when
 * a check fails. runWriteAttempts drives the loop and sets the result code; each pass builds a
 * fresh Attempt, which unlocks and erases, checks for blank, writes block by block and then
 * verifies. Erase and blank check run once per processor of a two-processor panel and are left out
 * for devices written without erase. An abort and a signal are told apart: an abort ends the step
 * at hand, while InterruptRequested is looked at between commands.
 */
#include "engine/write_attempt.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "engine/compare.h"
#include "engine/engine.h"
#include "firmware/memory_blocks.h"
#include "link/device_classes.h"
#include "link/device_contract.h"
#include "link/device_profile.h"
#include "link/flash_timing.h"

namespace isp {
namespace {

constexpr std::uint32_t kEraseTiming = 16000;
constexpr std::uint16_t kBlankCheckTiming = 5;
constexpr std::uint16_t kWriteTiming = 65;
constexpr std::int32_t kBlankProgressTotal = 8192;
constexpr std::uint32_t kErasePrepareWaitMs = 175;
constexpr std::uint32_t kWriteFinishWaitMs = 800;
constexpr int kMaxAttempts = 3;
using namespace contract::loader;
// Header of each processor of a record image: start and length (bytes) of its
// part of the image, then the sectors its erase clears.
constexpr std::size_t kSectorListAt = 12;
constexpr std::size_t kSectorListBytes = 4;
// TailRecord: the identity and the record (68 bytes) and the 4-byte trailer stay unwritten.
constexpr std::int32_t kTailUnwritten = 72;

// The write stops on a signal: a failed write the user is told about.
void tellInterrupted(Engine& e) {
  e.status().addLine("");
  e.status().setStatus("interrupted", 4, kAttrError);
}

// An abort takes precedence: once the run is aborted, a signal is no longer reported as an
// interruption.
bool interruptPending(Engine& e) { return e.flags().InterruptRequested && !e.aborted(); }

std::span<const Byte> bytes(std::string_view s) { return {reinterpret_cast<const Byte*>(s.data()), s.size()}; }

// Reads a little-endian number; bytes past the end of the image count as 0, so a short image gives
// a smaller number instead of a read out of bounds. Bytes 00 02 00 00 give 512.
std::uint32_t le32(const WorkingImage& img, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at + i < img.data.size() ? img.data[at + i] : 0) << (8 * i);
  return v;
}

class Attempt {
 public:
  explicit Attempt(Engine& e)
      : e_(e), link_(e.link()), img_(e.image()), row_(memoryRowOf(img_.sizeKind)), type_(e.type()),
        device_(profileOf(type_)), newLoader_(e.ps.ispModuleVersion >= "500") {}

  AttemptResult run() {
    const bool twoProcessors = TwoProcessorPanel(e_.ps.reportedType);
    const int passes = twoProcessors ? 2 : 1;
    if (interrupted()) return AttemptResult::Interrupted;
    if (!device_.writtenWithoutErase) {
      for (int p = 0; p < passes; ++p) {
        const std::string suffix = twoProcessors ? " " + std::to_string(p + 1) + "/2" : "";
        if (!erase(suffix, static_cast<WriteMode>(p))) return AttemptResult::Aborted;
        if (interrupted()) return AttemptResult::Interrupted;
        const AttemptResult blank = blankCheck(suffix, static_cast<WriteMode>(p), twoProcessors && p == 1);
        if (interrupted()) return AttemptResult::Interrupted;
        if (blank != AttemptResult::Succeeded) return blank;
      }
    }
    // write() returns false for both an abort and a signal; interrupted() tells which it was and
    // shows the message.
    if (!write()) return interrupted() ? AttemptResult::Interrupted : AttemptResult::Aborted;
    return verify();
  }

 private:
  bool aborted() const { return e_.aborted(); }
  // A signal while Stop is locked: the command in flight has completed; the write
  // stops here, as a failed write the user is told about.
  bool interrupted() {
    if (!interruptPending(e_)) return false;
    if (!interruptShown_) {
      tellInterrupted(e_);
      interruptShown_ = true;
    }
    return true;
  }
  bool is(SizeKind k) const { return img_.entryKind == EntryKind::SizeKeyed && img_.sizeKind == k; }
  bool kindIn(SizeKind a, SizeKind b) const {
    // The range test relies on the order of the SizeKind enumerators, so inserting one between a
    // and b also widens what the range covers.
    return img_.entryKind == EntryKind::SizeKeyed && img_.sizeKind && *img_.sizeKind >= a && *img_.sizeKind <= b;
  }
  bool command(std::span<const Byte> c, bool longOperation = false, WriteMode mode = 0) {
    link_.SendCommand(c, longOperation, mode);
    return !aborted();
  }
  template <std::size_t N>
  bool sequence(const std::array<std::string, N>& commands) {
    for (std::string_view c : commands)
      if (!command(bytes(c))) return false;
    return true;
  }
  void stepLine(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) {
      numberedStepLine(e_, text);
    } else {
      e_.status().addLine(text + suffix);
    }
  }

  bool unlock() {
    using SK = SizeKind;
    // The device's own unlock goes before the size kinds. A NeverPaged device with a size such as
    // SK2 skips the paged sequence, matches none of the later kinds and returns true with nothing
    // sent.
    if (device_.unlock == FlashUnlock::Own) return sequence(e_.contract().unlockType262);
    const bool paged = is(SK::SK2) || is(SK::SK4) || is(SK::SK7) || is(SK::SK8) || is(SK::SK9) || is(SK::SK14) ||
                       is(SK::SK15) || device_.unlock == FlashUnlock::Paged;
    if (paged && device_.unlock != FlashUnlock::NeverPaged) return sequence(e_.contract().unlockPagedFlash);
    if (is(SK::SK5)) return sequence(e_.contract().unlockSk5);
    if (is(SK::SK3) || is(SK::SK11)) return sequence(e_.contract().unlockSk3Sk11);
    if (is(SK::SK30)) return sequence(e_.contract().unlockSk30);
    return true;
  }

  bool erase(const std::string& suffix, WriteMode processor) {
    stepLine("Erasing", suffix);
    if (!unlock()) return false;
    if (device_.gsmModuleFlash) {
      if (!command(bytes(e_.contract().erasePrepare49))) return false;
      link_.WaitMs(kErasePrepareWaitMs, false);
      if (aborted()) return false;
    }
    // Legacy chips clear their two flash banks one erase at a time.
    const int erases = img_.entryKind == EntryKind::SizeKeyed && !img_.sizeKind ? 2 : 1;
    for (int i = 0; i < erases; ++i) {
      link_.SetTiming(kEraseTiming);
      if (aborted()) return false;
      Bytes c{newLoader_ ? kEraseNew : kEraseOld};
      if (is(SizeKind::SK10)) c.push_back(kEraseSk10);
      if (img_.entryKind == EntryKind::HeadRecord && e_.ps.ProcessorCount > 1) {
        // Each processor's header starts at its own block: index 1 reads its four sector bytes
        // from kBlockBytes + 12. Bytes missing from the image are sent as 0, which keeps the
        // command's length fixed.
        const std::size_t at = static_cast<std::size_t>(e_.ps.ProcessorIndex) * kBlockBytes + kSectorListAt;
        for (std::size_t k = 0; k < kSectorListBytes; ++k) c.push_back(at + k < img_.data.size() ? img_.data[at + k] : 0);
      }
      if (!command(c, true, processor)) return false;
    }
    e_.status().setStatus("ok", 4, kAttrPlain);
    return true;
  }

  int blankStep(bool secondProcessor) const {
    // One dot is worth 128 units for the first processor and 2 for the second, so the 8192 units
    // of the bar fill after 64 and 4096 dots.
    if (TwoProcessorPanel(e_.ps.reportedType)) return secondProcessor ? 2 : 128;
    return row_.blankStep;
  }

  AttemptResult blankCheck(const std::string& suffix, WriteMode processor, bool secondProcessor) {
    RunFlags& f = e_.flags();
    stepLine("Blank checking", suffix);
    link_.SetTiming(kBlankCheckTiming);
    if (aborted()) return AttemptResult::Aborted;
    std::int32_t progress = 0;
    e_.status().setProgress(progress, kBlankProgressTotal, 1);
    Bytes c{kBlankCheck};
    if (is(SizeKind::SK10)) c.push_back(kEraseSk10);
    link_.WriteBlock(c, processor);
    // Each progress byte is awaited on its own; the slow loaders take longer.
    const std::uint32_t perByte = device_.slowBlankCheck ? kSlowBlankCheckByteWaitMs : kBlankCheckByteWaitMs;
    // A whole check fills the progress bar once; a loader that keeps sending progress
    // beyond that is babbling, not checking.
    std::int32_t received = 0;
    for (;;) {
      // Set anew for each byte, so the limit is on the silence between bytes and not on the length
      // of the whole check.
      f.Deadline = perByte;
      Byte b = 0;
      bool got = false;
      while (!got) {
        got = link_.ReceiveByte(b);
        if (got) break;
        if (f.AbortRequested) return AttemptResult::Aborted;
        // Leaves got false, so silence takes the same path as a "-" and ends in Retry.
        if (f.Deadline < kDeadlineExpired) break;
        if (device_.slowBlankCheck)
          e_.status().setProgress(static_cast<std::int32_t>(perByte - f.Deadline), static_cast<std::int32_t>(perByte), 1);
        link_.Tick();
      }
      // The "+" or "-" that ends a whole check is no babble.
      if (got && b == '.' && ++received > kBlankProgressTotal) got = false;
      // The dot count allows 8192; the 8193rd clears got and fails the check although a byte
      // arrived.
      if (!got || b == '-') {
        // Not blank, or the loader fell silent: the attempt starts over.
        link_.FlushInput();
        return aborted() ? AttemptResult::Aborted : AttemptResult::Retry;
      }
      if (b == '+') break;
      if (b == '.') {
        progress += blankStep(secondProcessor);
        e_.status().setProgress(std::min(progress, kBlankProgressTotal), kBlankProgressTotal, 1);
      }
    }
    e_.status().setStatus("ok", 4, kAttrPlain);
    return AttemptResult::Succeeded;
  }

  struct Plan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;     // blocks from `first` on
    std::size_t dataStart = 0;   // image offset of block 0
  };
  Plan plan() const {
    Plan p;
    switch (img_.entryKind) {
      case EntryKind::TailRecord:
        // Only whole blocks before the unwritten 72 bytes count. An image of 72 bytes or fewer
        // gives a count of 0, where the subtraction could otherwise go negative and turn into a
        // huge unsigned number.
        p.count = img_.length > kTailUnwritten ? static_cast<std::uint32_t>(img_.length - kTailUnwritten) / kBlockBytes : 0;
        return p;
      case EntryKind::HeadRecord: {
        const std::size_t h = static_cast<std::size_t>(e_.ps.ProcessorIndex) * kBlockBytes;
        // The part can start anywhere in the image: its offset comes from the header, while the
        // device blocks still count from 0.
        p.dataStart = le32(img_, h);
        const std::uint32_t length = le32(img_, h + 4);
        // Rounds up: a part of kBlockBytes + 1 bytes takes two blocks.
        p.count = (length + kBlockBytes - 1) / kBlockBytes;
        return p;
      }
      case EntryKind::SizeKeyed: break;
    }
    p.first = startsAtBlock24(type_) ? kKeypadFirstBlock : row_.firstBlock;
    // writeBlocks is an end index, not a count: with first at 24 and writeBlocks at 64, 40 blocks
    // are written. The comparison keeps the unsigned subtraction from wrapping.
    p.count = row_.writeBlocks > p.first ? row_.writeBlocks - p.first : 0;
    return p;
  }

  bool writesBlankBlocks() const {
    return img_.entryKind != EntryKind::SizeKeyed || kindIn(SizeKind::SK20, SizeKind::SK29) ||
           device_.writesBlankBlocks;
  }

  bool write() {
    numberedStepLine(e_, e_.link().profile().memoryImage ? "Writing to memory" : "Programming");
    link_.SetTiming(kWriteTiming);
    if (aborted()) return false;
    const Plan p = plan();
    const bool keepBlank = writesBlankBlocks();
    const std::uint32_t last = p.first + (p.count == 0 ? 0 : p.count - 1);
    const BlockAddressForm form = img_.entryKind == EntryKind::SizeKeyed ? row_.form : BlockAddressForm{};
    for (std::uint32_t n = p.first; n < p.first + p.count; ++n) {
      // Uses the block number itself, not its distance from first, so skipped leading blocks keep
      // their place in the image: block 24 is read 24 blocks after dataStart.
      const std::size_t offset = p.dataStart + static_cast<std::size_t>(n) * kBlockBytes;
      Bytes request{newLoader_ ? kWriteNew : kWriteOld};
      WriteMode mode = 0;
      std::uint32_t address = blockAddress(form, n);
      // From kSk13SubFirstBlock on, addresses start again at 0 and the command goes out with mode
      // 1: two blocks past that border the address is 2 * kBlockBytes.
      if (is(SizeKind::SK13) && n >= kSk13SubFirstBlock) {
        address = (n - kSk13SubFirstBlock) * kBlockBytes;
        mode = 1;
      }
      const Bytes field = addressBytes(form, address);
      request.insert(request.end(), field.begin(), field.end());
      bool blank = true;
      for (std::size_t i = 0; i < kBlockBytes; ++i) {
        // Positions past the payload or the end of the data are sent as 0xFF, even where the image
        // holds bytes beyond payloadLength().
        const Byte b = offset + i < img_.data.size() && offset + i < static_cast<std::size_t>(img_.payloadLength())
                           ? img_.data[offset + i]
                           : 0xFF;
        blank = blank && b == 0xFF;
        request.push_back(b);
      }
      // Erased flash already reads 0xFF, so a block of only that value can be left out unless
      // writesBlankBlocks() says otherwise; the progress bar moves on either way.
      if (!(blank && !keepBlank)) {
        if (!command(request, false, mode)) return false;
      }
      e_.status().setProgress(static_cast<std::int32_t>(n), static_cast<std::int32_t>(last), 1);
      // The block's command has completed here, so a signal stops the write between blocks; run()
      // turns the false into Interrupted.
      if (e_.flags().InterruptRequested) return false;
    }
    if (device_.gsmModuleFlash) {
      if (!command(bytes(e_.contract().writeFinish49))) return false;
      link_.WaitMs(kWriteFinishWaitMs, false);
      if (aborted()) return false;
    }
    e_.status().setStatus("ok", 4, kAttrPlain);
    return true;
  }

  AttemptResult verify() {
    if (interrupted()) return AttemptResult::Interrupted;
    if (e_.link().profile().verifyByCompare) {
      const bool same = compareDeviceMemory(e_, "Verifying", true, false, 0);
      // Abort and signal are tested before the result, because a compare cut short may not be a
      // real mismatch and must not set verifyFailed.
      if (aborted()) return AttemptResult::Aborted;
      if (interrupted()) return AttemptResult::Interrupted;
      if (!same) {
        e_.status().setStatus("ERROR", 4, kAttrError);
        e_.ps.verifyFailed = true;
        return AttemptResult::Retry;
      }
    }
    e_.ps.verifyFailed = false;
    using SK = SizeKind;
    const bool finishes = (kindIn(SK::SK21, SK::SK23) || kindIn(SK::SK26, SK::SK29)) && !device_.noFinishCommand;
    // The finish and close commands come after the comparison, so an attempt that ends in Retry
    // never sends them.
    if (finishes && !command(Bytes{kFinishWrite})) return AttemptResult::Aborted;
    e_.status().setStatus("ok", 4, kAttrPlain);
    if (is(SK::SK24) && !command(bytes(e_.contract().finishSk24))) return AttemptResult::Aborted;
    if ((is(SK::SK17) || is(SK::SK19)) && !command(bytes(e_.contract().closeSk17Sk19))) return AttemptResult::Aborted;
    return AttemptResult::Succeeded;
  }

  // Members are initialised in this order: row_ needs img_, and device_ needs type_, so neither
  // pair may be swapped.
  Engine& e_;
  Link& link_;
  const WorkingImage& img_;
  const MemoryRow& row_;
  std::uint16_t type_;
  const DeviceProfile& device_;
  bool newLoader_;
  bool interruptShown_ = false;
};

}  // namespace

AttemptResult WriteAttempt(Engine& e) { return Attempt(e).run(); }

WriteLoopResult runWriteAttempts(Engine& e, const std::function<bool()>& beforeAttempt) {
  ProgrammingSession& ps = e.ps;
  ps.programAttempt = 0;
  ps.verifyFailed = false;
  ps.writeStartedThisPass = true;
  // A stop waits for the command in flight only while this loop runs.
  struct Writing {
    ProgrammingSession& ps;
    explicit Writing(ProgrammingSession& p) : ps(p) { ps.writing = true; }
    ~Writing() { ps.writing = false; }
  } writing(ps);
  const auto failed = [&e] { e.ctx.setResult(kResultFailed); };
  const auto interrupted = [&] {
    tellInterrupted(e);
    failed();
    return WriteLoopResult::Interrupted;
  };
  for (;;) {
    // The count is raised before each attempt, so three Retry results bring it to 3 and the next
    // pass ends here.
    if (ps.programAttempt >= kMaxAttempts) {
      if (ps.verifyFailed) e.status().addLine("");
      failed();
      return WriteLoopResult::Failed;
    }
    ++ps.programAttempt;
    const bool go = !beforeAttempt || beforeAttempt();
    // The pre-check's own commands have completed; no restart or new wake-up follows.
    if (interruptPending(e)) return interrupted();
    if (!go) return WriteLoopResult::Left;
    if (e.aborted()) {
      failed();
      return WriteLoopResult::Aborted;
    }
    switch (WriteAttempt(e)) {
      case AttemptResult::Succeeded:
        // Written and verified, but the signal came during the last commands: the run
        // ends here, the device left in its loader as by Stop, not restarted.
        if (interruptPending(e)) return interrupted();
        ps.reconnectWanted = MemoryImageTypes(e.type());
        ps.succeeded = true;
        ps.writeSucceededThisSession = true;
        return WriteLoopResult::Succeeded;
      case AttemptResult::Aborted: failed(); return WriteLoopResult::Aborted;
      // Attempt has shown its message already, so only the result code is set; calling the
      // interrupted lambda would show it twice.
      case AttemptResult::Interrupted: failed(); return WriteLoopResult::Interrupted;
      case AttemptResult::Retry: break;
    }
  }
}

}  // namespace isp
