#include "link/flash_timing.h"

namespace isp {
namespace {

using C = FlashClass;

// erase fixed ms, erase per block µs, check per KiB µs, write per block µs,
// verify per block µs, option write ms, restart ms; each {typical, maximum}.
constexpr FlashTiming kTimings[] = {
    // 8051-class flash microcontroller: chip erase 100 ms typical, 300 ms maximum;
    // page write of 128 bytes 5 ms typical, 10 ms maximum; a byte read by the
    // loader's loop about 1 µs at 11 MHz (2 µs at the slowest clock it runs on).
    {C::Small8Bit, {100, 300}, {0, 0}, {1000, 2000}, {5000, 10000}, {500, 1000}, {10, 20}, {50, 200}},
    // STM8-class flash: block erase 3.0 ms typical, 3.3 ms maximum; block program
    // 6.0 / 6.6 ms (standard mode, erase included); option byte 6.0 / 6.6 ms.
    {C::Stm8Blocks, {0, 0}, {3000, 3300}, {250, 500}, {6000, 6600}, {200, 400}, {6, 7}, {50, 200}},
    // STM32F1-class flash: mass erase 20 ms typical, 40 ms maximum; half-word
    // program 52.5 / 70 µs (64 per block); option bytes erased and written 40 / 80 ms.
    {C::CortexPaged, {20, 40}, {0, 0}, {60, 120}, {3360, 4480}, {20, 40}, {40, 80}, {50, 200}},
    // Large Cortex-M flash erased by 128 KiB sectors: about 0.8 s typical, 1.5 s
    // maximum a sector (0.78 / 1.46 ms per 128-byte block); word program 16 / 100 µs
    // (32 per block).
    {C::CortexSectored, {0, 0}, {780, 1460}, {30, 60}, {512, 3200}, {10, 20}, {40, 80}, {50, 200}},
    // Serial NOR flash: 64 KiB block erase 150 ms typical, 1 s maximum (0.29 / 1.95 ms
    // per 128-byte block); page program 0.7 / 3 ms per 256 bytes; read over SPI.
    {C::SerialNor, {0, 0}, {290, 1950}, {100, 200}, {350, 1500}, {20, 40}, {40, 80}, {50, 200}},
    // The slowly checking panels: serial NOR as above, but the loader checks its
    // memory by reading it back page by page through a slow bus (the updater
    // allows each progress byte 6 s).
    {C::SlowChecked, {0, 0}, {290, 1950}, {8000, 40000}, {350, 1500}, {20, 40}, {40, 80}, {50, 200}},
};

}  // namespace

const FlashTiming& flashTimingOf(FlashClass flashClass) {
  for (const FlashTiming& t : kTimings)
    if (t.flashClass == flashClass) return t;
  return kTimings[0];
}

FlashClass flashClassOf(FlashClass profileClass, EntryKind entry, std::optional<SizeKind> kind) {
  if (profileClass != FlashClass::BySizeKind) return profileClass;
  if (entry != EntryKind::SizeKeyed) return C::SerialNor;
  if (!kind) return C::Small8Bit;
  const auto k = *kind;
  if (k >= SizeKind::SK21 && k <= SizeKind::SK29) return C::Stm8Blocks;
  if (k == SizeKind::SK19 || k == SizeKind::SK20) return C::CortexSectored;
  if ((k >= SizeKind::SK9 && k <= SizeKind::SK18) || k == SizeKind::SK30) return C::CortexPaged;
  return C::Small8Bit;
}

}  // namespace isp
