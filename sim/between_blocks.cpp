#include "sim/between_blocks.h"

#include "link/frame_codec.h"

namespace isp::sim {
namespace {

// Length byte, up to 255 data bytes and two check bytes: a longer block is noise
// and the loader's block reader gives it up.
constexpr std::size_t kLongestBody = 258;

}  // namespace

void BetweenBlocks::reset() {
  if (inBlock_) raw_ = 0;
  zeroRun_ = 0;
  inBlock_ = false;
  escape_ = false;
  body_ = 0;
}

void BetweenBlocks::closeBlock() {
  inBlock_ = false;
  escape_ = false;
  body_ = 0;
  raw_ = 0;
}

void BetweenBlocks::feed(Byte b) {
  if (!inBlock_) {
    zeroRun_ = b == 0x00 ? zeroRun_ + 1 : 0;
    if (zeroRun_ == 3) {
      zeroRun_ = 0;
      inBlock_ = true;
      raw_ = 0;
    } else {
      ++raw_;
    }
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
