#pragma once
// What a loader that reads stuffed blocks hears outside them. In command mode it
// takes its blocks whole (00 00 00 opens one, 00 "i" closes it) and a raw command
// such as its start command only from the bytes between two blocks: the same bytes
// inside a block, where scrambled data can hold any pair, are no command.
#include <cstddef>

#include "platform/bytes.h"

namespace isp::sim {

class BetweenBlocks {
 public:
  void feed(Byte b);
  // The raw bytes heard since the last block ended (the most recent ones only);
  // empty while a block is open.
  const Bytes& bytes() const { return raw_; }
  // A raw message was taken: what came before it is spent.
  void clear() { raw_.clear(); }
  void reset();

 private:
  void closeBlock();

  Bytes raw_;
  int zeroRun_ = 0;  // zeros in a row outside a block
  bool inBlock_ = false;
  bool escape_ = false;  // the last byte inside the block was 00
  std::size_t body_ = 0;
};

}  // namespace isp::sim
