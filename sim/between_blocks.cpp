#include "sim/between_blocks.h"

#include "link/frame_codec.h"

namespace isp::sim {
namespace {

// Enough for the longest raw message a loader takes (a wake string and its pair).
constexpr std::size_t kKeptBytes = 64;
// Length byte, up to 255 data bytes and two check bytes: a longer block is noise
// and the loader's block reader gives it up.
constexpr std::size_t kLongestBody = 258;

}  // namespace

void BetweenBlocks::reset() {
  raw_.clear();
  zeroRun_ = 0;
  inBlock_ = false;
  escape_ = false;
  body_ = 0;
}

void BetweenBlocks::closeBlock() {
  inBlock_ = false;
  escape_ = false;
  body_ = 0;
  raw_.clear();
}

void BetweenBlocks::feed(Byte b) {
  if (!inBlock_) {
    zeroRun_ = b == 0x00 ? zeroRun_ + 1 : 0;
    if (zeroRun_ == 3) {
      zeroRun_ = 0;
      inBlock_ = true;
      raw_.clear();
      return;
    }
    raw_.push_back(b);
    if (raw_.size() > kKeptBytes) raw_.erase(raw_.begin());
    return;
  }
  if (escape_) {
    escape_ = false;
    if (b == kStuffEscape) {
      ++body_;
    } else if (b == kStuffEnd) {
      closeBlock();
    } else {
      // 00 00 inside a block can only open the next one.
      closeBlock();
      zeroRun_ = b == 0x00 ? 2 : 0;
    }
  } else if (b == 0x00) {
    escape_ = true;
  } else {
    ++body_;
  }
  if (inBlock_ && body_ > kLongestBody) closeBlock();
}

}  // namespace isp::sim
