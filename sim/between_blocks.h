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
  // How many of the most recent bytes were heard outside a block (0 while one is open).
  std::size_t rawBytes() const { return raw_; }
  // The block reader starts afresh (a new phase of the loader); what came before a
  // block left open is not raw.
  void reset();

 private:
  void closeBlock();

  std::size_t raw_ = 0;
  int zeroRun_ = 0;  // zeros in a row outside a block
  bool inBlock_ = false;
  bool escape_ = false;  // the last byte inside the block was 00
  std::size_t body_ = 0;
};

}  // namespace isp::sim
