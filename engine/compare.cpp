/*
 * Decides whether the device's memory matches the working image, and verifies a write the same
 * way. compareDeviceMemory drives it: Comparison turns a block number into a request and into the
 * answer the image calls for, and a receive function collects the device's four bytes, one
 * function for block values and another for identity values. A valid answer either moves on to the
 * next block or counts as a mismatch; an invalid one repeats the request after the link is flushed
 * and resynchronised. The waits run on the engine's shared Deadline and AbortRequested flags.
 */
#include "engine/compare.h"

#include <array>

#include "engine/engine.h"
#include "engine/wake_waits.h"
#include "firmware/memory_blocks.h"
#include "link/checksums.h"
#include "link/device_classes.h"
#include "link/device_profile.h"
#include "link/device_contract.h"
#include "link/flash_timing.h"

namespace isp {
namespace {

// ms: identity answers take a whole-memory checksum; the second-generation panels'
// main processor needs longer, its sub-processors less.
constexpr std::uint32_t kIdentityTimeout = 3200;
// Indexed by processor index, so the order of the entries matters.
constexpr std::uint32_t kSecondGenIdentityTimeout[] = {6000, 3000, 2000};
// The progress of an identity wait runs to where the wait expires.
constexpr std::uint32_t kIdentityProgressMargin = 400;
// Counts tries that brought no valid answer; a valid answer that differs is counted by mismatches
// instead.
constexpr int kAttemptsPerRequest = 5;
// Three valid answers in a row that disagree make a block different.
constexpr int kMismatchesForDifference = 3;
constexpr std::uint32_t kUncomparedBlockOfKeypads = 127;  // types 6 and 57
// Offsets inside one processor's 128-byte header: the identity value takes bytes 8 to 11 and the
// text bytes 64 to 127, up to the header's very end.
constexpr std::size_t kHeaderTextAt = 64;
constexpr std::size_t kHeaderTextBytes = 64;
constexpr std::size_t kHeaderIdentityAt = 8;
// TailRecord: the identity is the 4 payload bytes before the record, at entry
// length - 72 (the length counts the 4-byte trailer).
constexpr std::int32_t kTailIdentityFromEnd = 72;

using Answer = std::array<Byte, 4>;

// The order in which answers are compared: 0x12345678 becomes 12 34 56 78.
Answer msbFirst(std::uint32_t v) {
  return {static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8), static_cast<Byte>(v)};
}

// Callers compute offsets without checking them against the loaded size; this test keeps their
// reads inside the data.
Byte imageByte(const WorkingImage& img, std::size_t at) { return at < img.data.size() ? img.data[at] : 0xFF; }

// The block's 128 image bytes (0xFF past the end of what is loaded).
std::array<Byte, kBlockBytes> imageBlock(const WorkingImage& img, std::size_t offset) {
  std::array<Byte, kBlockBytes> b{};
  for (std::size_t i = 0; i < kBlockBytes; ++i) b[i] = imageByte(img, offset + i);
  return b;
}

// The address is kept beside the encoded bytes because expected() may need the same value as the
// seed of a signature.
struct BlockRequest {
  Bytes bytes;
  WriteMode mode = 0;
  std::uint32_t address = 0;
};

// Maps a block number to its request and its expected answer. It keeps no progress of its own, so
// a block can be asked for again at will; engine and image are held by reference and must outlive
// it.
class Comparison {
 public:
  // row_ is chosen through img_, which works because img_ is declared before it and members are
  // initialised in that order.
  Comparison(Engine& e, bool verify, WriteMode identityMode)
      : e_(e), img_(e.image()), row_(memoryRowOf(img_.sizeKind)), verify_(verify), identityMode_(identityMode) {}

  bool recordImage() const { return img_.entryKind != EntryKind::SizeKeyed; }
  bool is(SizeKind k) const { return img_.entryKind == EntryKind::SizeKeyed && img_.sizeKind == k; }

  // The end of the block range, not the number of blocks asked: with a first block of 24 and a
  // count of 100, blocks 24 to 99 are compared. A record image has the single pseudo-block 0.
  std::uint32_t count() const {
    if (recordImage()) return 1;
    return verify_ ? row_.verifyBlocks : row_.compareBlocks;
  }
  std::uint32_t firstBlock() const {
    if (recordImage()) return 0;
    return startsAtBlock24(e_.type()) ? kKeypadFirstBlock : row_.firstBlock;
  }
  // These blocks are neither requested nor compared before a write; the verification does ask for
  // them.
  bool skipped(std::uint32_t block) const {
    return is(SizeKind::SK10) && !verify_ && block >= kSk10SignatureFrom && block <= kSk10SkipLast;
  }
  // Unlike a skipped block, an exempt one is still requested and must be answered validly; only
  // its value is ignored.
  bool exempt(std::uint32_t block) const {
    return !verify_ && e_.link().profile().skipsUncomparedBlock && block == kUncomparedBlockOfKeypads;
  }

  // Builds the query for one block. For record images the block number plays no part, and the
  // address stays 0.
  BlockRequest request(std::uint32_t block) const {
    BlockRequest r;
    if (recordImage()) {
      r.bytes = {contract::loader::kIdentityQuery};
      r.mode = identityMode_;
      return r;
    }
    Byte letter = contract::loader::kCompareBlock;
    if (is(SizeKind::SK10)) {
      // The letter must agree with the kind of value expected() computes: SK10 uses the verify
      // letter under exactly the condition that selects a signature there.
      if (verify_ || block >= kSk10SignatureFrom) letter = contract::loader::kVerifyBlock;
    } else if (!is(SizeKind::SK13) && verify_ && e_.link().profile().memoryImage) {
      letter = contract::loader::kVerifyBlock;
    }
    r.address = blockAddress(row_.form, block);
    // Blocks from this one on are addressed from 0 again and told apart by mode 1: the third of
    // them gets address 256.
    if (is(SizeKind::SK13) && block >= kSk13SubFirstBlock) {
      r.address = (block - kSk13SubFirstBlock) * kBlockBytes;
      r.mode = 1;
    }
    r.bytes = {letter};
    const Bytes field = addressBytes(row_.form, r.address);
    r.bytes.insert(r.bytes.end(), field.begin(), field.end());
    return r;
  }

  // What a valid answer must carry (for sum pairs only the first two bytes count).
  Answer expected(std::uint32_t block, std::uint32_t address) const {
    if (img_.entryKind == EntryKind::TailRecord) {
      const auto at = static_cast<std::size_t>(img_.length - kTailIdentityFromEnd);
      // With a length of 1000 the identity is bytes 928 to 931, taken in image order.
      return {imageByte(img_, at), imageByte(img_, at + 1), imageByte(img_, at + 2), imageByte(img_, at + 3)};
    }
    if (img_.entryKind == EntryKind::HeadRecord) {
      // The image holds this value lowest byte first, so it is read backwards: for processor index
      // 2 the header starts at 256 and the answer is bytes 267, 266, 265, 264.
      const std::size_t h = static_cast<std::size_t>(e_.ps.ProcessorIndex) * kBlockBytes + kHeaderIdentityAt;
      return {imageByte(img_, h + 3), imageByte(img_, h + 2), imageByte(img_, h + 1), imageByte(img_, h)};
    }
    const auto data = imageBlock(img_, static_cast<std::size_t>(block) * kBlockBytes);
    switch (row_.expected) {
      case ExpectedValue::SumPair: {
        // The complements complete the four bytes, but the caller compares only the first two,
        // since receiveBlockReply has already checked the others against them.
        const CheckPair p = checkPairOver(data, kOptionCheckStart);
        return {p.c1, p.c2, static_cast<Byte>(~p.c1), static_cast<Byte>(~p.c2)};
      }
      case ExpectedValue::Signature: return msbFirst(contract::blockSignature(address, data.data()));
      case ExpectedValue::Table: break;
    }
    // These signature cases must come before the table lookup, which would otherwise supply a
    // value of another kind. The seed comes from the block number, not from the address parameter:
    // block 3 gives 384.
    if (is(SizeKind::SK10) && (verify_ || block >= kSk10SignatureFrom))
      return msbFirst(contract::blockSignature(block * kBlockBytes, data.data()));
    if (is(SizeKind::SK20) && block >= kSk20SignatureFrom)
      return msbFirst(contract::blockSignature(block * kBlockBytes - kSk20SeedOffset, data.data()));
    if (block >= row_.tableEntries) {
      // SK16 verifies 32 blocks past its table: their value is computed from the
      // image block the way every table entry was.
      return msbFirst(e_.contract().tableBlockChecksum(data.data()));
    }
    // Table entries are 4 bytes, lowest byte first: 78 56 34 12 is read as 0x12345678 and returned
    // as 12 34 56 78. The last byte is widened before its shift to keep it out of a signed int's
    // sign bit.
    const auto at = static_cast<std::size_t>(row_.tableOffset) + 4 * static_cast<std::size_t>(block);
    const std::uint32_t v = imageByte(img_, at) | imageByte(img_, at + 1) << 8 | imageByte(img_, at + 2) << 16 |
                            static_cast<std::uint32_t>(imageByte(img_, at + 3)) << 24;
    return msbFirst(v);
  }

  bool sumPair() const { return !recordImage() && row_.expected == ExpectedValue::SumPair; }

 private:
  Engine& e_;
  const WorkingImage& img_;
  const MemoryRow& row_;
  bool verify_;
  WriteMode identityMode_;
};

// Invalid leads to another try; Aborted ends the whole comparison.
enum class Reply { Valid, Invalid, Aborted };

// Collects four bytes under one deadline for the whole answer, not one per byte. Abort and expiry
// are looked at only when no byte is waiting.
Reply receiveBlockReply(Engine& e, bool sumPair, Answer& got) {
  Link& link = e.link();
  RunFlags& f = e.flags();
  f.Deadline = kBlockAnswerWaitMs;
  for (Byte& b : got) {
    for (;;) {
      if (link.ReceiveByte(b)) break;
      if (f.AbortRequested) return Reply::Aborted;
      if (f.Deadline < kDeadlineExpired) return Reply::Invalid;
      link.Tick();
    }
  }
  // The last byte may have come in after the deadline; such an answer counts as invalid too.
  if (f.Deadline < kDeadlineExpired) return Reply::Invalid;
  // A sum pair carries its own check: 12 34 must be followed by ED CB.
  if (sumPair && (got[2] != static_cast<Byte>(~got[0]) || got[3] != static_cast<Byte>(~got[1]))) return Reply::Invalid;
  return Reply::Valid;
}

// Collects the identity value while showing the elapsed wait as progress. It may also raise
// mismatches, which changes how many differing answers the caller needs.
Reply receiveIdentity(Engine& e, Answer& got, int& mismatches) {
  Link& link = e.link();
  RunFlags& f = e.flags();
  const bool secondGen = SecondGenPanel(e.type());
  const std::uint8_t p = e.ps.ProcessorIndex;
  // An index beyond the table falls back to the first entry.
  const std::uint32_t timeout = secondGen ? kSecondGenIdentityTimeout[p < 3 ? p : 0] : kIdentityTimeout;
  f.Deadline = timeout;
  std::size_t n = 0;
  while (n < got.size() && f.Deadline >= kDeadlineExpired) {
    e.status().setProgress(static_cast<std::int32_t>(timeout - f.Deadline),
                          static_cast<std::int32_t>(timeout - kIdentityProgressMargin), 1);
    link.Tick();
    if (f.AbortRequested) return Reply::Aborted;
    Byte b = 0;
    if (!link.ReceiveByte(b)) continue;
    // A byte belonging to another kind of reply discards what was gathered, so the four bytes come
    // from 'I' replies without a foreign one in between.
    if (secondGen && link.replies().lastReplyCode() != 'I') {
      n = 0;
      continue;
    }
    got[n++] = b;
  }
  if (n < got.size()) return Reply::Invalid;
  // With the count preset to 2, a single differing answer reaches 3 and settles the matter; an
  // equal answer resets it to 0.
  if (secondGen && p != 1) mismatches = kMismatchesForDifference - 1;
  return Reply::Valid;
}

}  // namespace

void numberedStepLine(Engine& e, const std::string& stepText) {
  std::string line = stepText;
  if (e.image().entryKind == EntryKind::HeadRecord && e.ps.ProcessorCount != 1)
    line += " " + std::to_string(e.ps.ProcessorIndex + 1) + "/" + std::to_string(e.ps.ProcessorCount);
  e.status().addLine(line);
}

// Returns false both for a difference and for an early stop, so a caller that needs to tell them
// apart has to look at the flags.
bool compareDeviceMemory(Engine& e, const std::string& stepName, bool verify, bool showResult, WriteMode writeMode) {
  Link& link = e.link();
  RunFlags& f = e.flags();
  const Comparison c(e, verify, writeMode);
  const WorkingImage& img = e.image();
  // Starting over goes on until Stop; nobody can press it in an unattended run,
  // where a device that gave no valid answer for the power-cycle wait ends it.
  std::uint32_t lastAnswer = e.s.clock.tickCount();
  // Zero means no limit, and the checks below use limit != 0 to recognise an unattended run.
  const std::uint32_t limit = openDeadline(e);

  for (;;) {  // a comparison that lost its device five times in a row starts over
    numberedStepLine(e, stepName);
    link.SetTiming(5);
    if (f.AbortRequested) return false;
    bool difference = false;
    bool restart = false;

    bool headerDiffers = false;
    std::uint32_t differingBlock = 0;
    if (img.entryKind == EntryKind::HeadRecord && !verify) {
      // For processor index 1 this is 128 + 64, so bytes 192 to 255 are compared. A difference
      // here settles the result without asking the device for its identity.
      const std::size_t h = static_cast<std::size_t>(e.ps.ProcessorIndex) * kBlockBytes + kHeaderTextAt;
      Bytes text;
      for (std::size_t i = 0; i < kHeaderTextBytes; ++i) text.push_back(imageByte(img, h + i));
      headerDiffers = text != e.ps.versionBlock;
    }

    if (headerDiffers) {
      difference = true;
    } else {
      const std::uint32_t count = c.count();
      std::uint32_t block = c.firstBlock();
      int mismatches = 0;
      // Written as block + 1 <= count, so no subtraction can wrap when count is 0.
      while (block + 1 <= count && mismatches < kMismatchesForDifference) {
        if (c.skipped(block)) {
          ++block;
          continue;
        }
        // A signal during the verification: the block in flight was the last one.
        if (verify && f.InterruptRequested) return false;
        // Cleared for each round, so after the loop it tells only about the last block asked.
        difference = false;
        bool done = false;
        for (int attempt = 1; !done; ++attempt) {
          const BlockRequest r = c.request(block);
          link.WriteBlock(r.bytes, r.mode);
          Answer got{};
          const Reply reply = c.recordImage() ? receiveIdentity(e, got, mismatches)
                                              : receiveBlockReply(e, c.sumPair(), got);
          if (reply == Reply::Aborted) return false;
          if (reply == Reply::Valid) {
            done = true;
            lastAnswer = e.s.clock.tickCount();
            if (!c.exempt(block)) {
              const Answer want = c.expected(block, r.address);
              const std::size_t compared = c.sumPair() ? 2 : 4;
              for (std::size_t i = 0; i < compared; ++i) difference = difference || got[i] != want[i];
            }
          } else {
            // Nobody plugs the adapter back in an unattended run, and the port this
            // comparison holds is dead with it: a port that is gone ends it as a lost
            // device ends the write, not after the wait for a power cycle.
            if (limit != 0 && serialPortVanished(e)) {
              f.AbortRequested = true;
              return false;
            }
            link.FlushInput();
            link.ResyncScrambler();
            if (f.AbortRequested) return false;
          }
          e.status().setProgress(static_cast<std::int32_t>(block), static_cast<std::int32_t>(count - 1), 1);
          if (!done && attempt >= kAttemptsPerRequest) {
            // Leftover bytes must be gone and the scrambler back in step before the comparison
            // starts over from the first block.
            link.FlushInput();
            link.ResyncScrambler();
            if (f.AbortRequested) return false;
            restart = true;
            break;
          }
        }
        if (restart) break;
        if (difference) {
          // The block number stays, so the same block is asked again; one equal answer clears the
          // count.
          ++mismatches;
          differingBlock = block;
        } else {
          mismatches = 0;
          ++block;
        }
      }
    }
    if (restart) {
      // Unsigned subtraction keeps the elapsed time right when the tick counter wraps. Any valid
      // answer restarts this wait, even one that differs.
      if (limit != 0 && e.s.clock.tickCount() - lastAnswer >= limit) {
        f.AbortRequested = true;
        reportOpenWaitExpired(e, "answer to the " + std::string(verify ? "verification" : "comparison"));
        return false;
      }
      continue;
    }
    if (difference && !verify && e.ctx.options.checkOnly)
      e.status().explain(headerDiffers        ? "the device's version record differs from the image's"
                         : c.recordImage()    ? "the device's identity value differs from the image's"
                                              : "block " + std::to_string(differingBlock) +
                                                    " differs (the first; the comparison stops there)");
    if (difference && verify)
      e.status().explain(std::to_string(kMismatchesForDifference) + " answers in a row differ from the image at block " +
                         std::to_string(differingBlock));
    if (showResult) e.status().setStatus(difference ? "new" : "the same", 4, kAttrPlain);
    return !difference;
  }
}

}  // namespace isp
