#pragma once
// The small steps every wake-up exchange is made of: open the port at a speed,
// drain it, wait for the loader's "?", collect text. Shared by the entry routines
// and the family table of the wake-up.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace isp {

class Engine;

// configure at this speed (baud); false when the port cannot be opened.
bool openAt(Engine& e, std::uint32_t baud, char parity = 'N');
// discardInput for ms (0 empties only what is there).
void drain(Engine& e, std::uint16_t ms);
// Discards input for ms on the serial port, or by a consuming wait on a USB link.
void discardFor(Engine& e, std::uint32_t ms);
void setDeadline(Engine& e, std::uint32_t ms);
// Waits ms while Tick runs a set Deadline down, so that a step bounded by the
// Deadline can run out (WaitMs holds a running Deadline up to its own length).
void pauseFor(Engine& e, std::uint32_t ms);

// Ticks and reads until "?" arrives (true) or AbortRequested. With softBelowMs, the
// wait also ends (false, no abort) once a running Deadline drops below it.
bool waitForQuestion(Engine& e, std::uint32_t softBelowMs = 0);

// Collects reply bytes until `done` says so (true), AbortRequested, or a running
// Deadline drops below softBelowMs (false).
bool collectUntil(Engine& e, Bytes& got, const std::function<bool(Bytes&)>& done,
                  std::uint32_t softBelowMs = 200);

// Nobody is there to press Stop or to power-cycle a device: the automatic modes and
// runs without a display.
bool unattended(const Engine& e);

// The serial port the session talks through is no longer there (its adapter was
// unplugged); false on a USB HID link and before a port is chosen.
bool serialPortVanished(const Engine& e);

// The deadline of a wait the protocol leaves open (a power cycle, a restart by the
// user, "until Stop"): none in an attended run; the power-cycle wait of the settings
// when nobody is there.
std::uint32_t openDeadline(const Engine& e);
void setOpenDeadline(Engine& e);

// After a wait gave up: when its deadline of ms ran out (not Stop) and nobody is
// there to see the window, one status line saying what was awaited and for how long.
void reportWaitExpired(Engine& e, std::string_view what, std::uint32_t ms);
// The same for a wait under the open deadline.
void reportOpenWaitExpired(Engine& e, std::string_view what);

// What the open waits of the wake-up await, for their status lines.
inline constexpr std::string_view kAwaitRestartedLoader = "\"?\" from the boot loader after a power cycle";
inline constexpr std::string_view kAwaitGreeting = "greeting \"????????\" from the boot loader after a power cycle";

// waitForQuestion under the open deadline, reported as above.
bool waitForQuestionOpen(Engine& e, std::string_view what);

// "1,400 ms", "120 s": a duration as the status lines give it.
std::string durationText(std::uint32_t ms);

// A pseudo-random pause length 0..n-1 drawn from the clock.
std::uint32_t pauseJitter(Engine& e, std::uint32_t n);

}  // namespace isp
