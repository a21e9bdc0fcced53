#pragma once
// How long a loader's flash work takes, by the class of flash its chip carries:
// a typical and a maximum figure for each operation. The simulator takes its
// devices' pace from here; the profile of a type names its class where the size
// kind of its image does not tell it.
#include <cstdint>
#include <optional>

#include "link/image_kind.h"

namespace isp {

enum class FlashClass : std::uint8_t {
  BySizeKind,      // the chip the image's size kind names decides (the default)
  Small8Bit,       // 8-bit parts with a whole-chip erase: legacy 32 KiB, SK1..SK8, SK31..SK33
  Stm8Blocks,      // STM8-class data/program flash erased and written by 128-byte blocks: SK21..SK29
  CortexPaged,     // Cortex-M parts up to 1 MiB with a mass erase: SK9..SK18, SK30
  CortexSectored,  // Cortex-M parts of 1 MiB and more, erased by 128 KiB sectors: SK19, SK20
  SerialNor,       // record images kept in external serial NOR flash, erased by 64 KiB blocks
  SlowChecked,     // panels whose loader checks its memory slowly (the updater waits 6 s a byte)
};

// A duration's typical and maximum figure.
struct DurationSpan {
  std::uint32_t typical = 0;
  std::uint32_t maximum = 0;
};

struct FlashTiming {
  FlashClass flashClass = FlashClass::BySizeKind;
  DurationSpan eraseMs;        // the fixed part of an erase command
  DurationSpan eraseBlockUs;   // and its part per 128-byte block of the memory
  DurationSpan checkKiBUs;     // blank check: reading one KiB
  DurationSpan writeBlockUs;   // programming one 128-byte block
  DurationSpan verifyBlockUs;  // the check over one block that a comparison answers
  DurationSpan optionWriteMs;  // writing the option registers (or the protection byte)
  DurationSpan restartMs;      // from the restart's acknowledgement until the loader has left
};

const FlashTiming& flashTimingOf(FlashClass flashClass);

// The class of a chip: the profile's own when it names one, else by the image.
FlashClass flashClassOf(FlashClass profileClass, EntryKind entry, std::optional<SizeKind> kind);

// The updater's waits for a blank check's reply bytes, each on its own (ms): the
// standard one, and the one of the profiles whose check is slow.
constexpr std::uint32_t kBlankCheckByteWaitMs = 2200;
constexpr std::uint32_t kSlowBlankCheckByteWaitMs = 6000;
// The updater's wait for the answer to a block's comparison request (ms): one line
// turnaround of the loader.
constexpr std::uint32_t kBlockAnswerWaitMs = 1200;

}  // namespace isp
