#pragma once
// Brings the device of the current session into its boot loader ("ISP mode"): the
// announcement line, the wake-up exchange of its family (its profile's wake row fed to
// a few routines), then the ready text, the USB re-enumeration of the converter
// families, the scrambler resynchronisation and the working speed. Later, after the
// versions are known, the link-speed raise.
//
// Every failure ends with AbortRequested set; the session driver turns that into the
// end of the session (result 3).
#include <cstdint>
#include <functional>

namespace isp {

class Engine;

enum class WakeOutcome {
  Reached,          // the device answered its wake-up exchange
  Failed,           // AbortRequested is set
  ExpanderSession,  // a large-panel bus expander: the expander session takes over here
};

struct WakeResult {
  WakeOutcome outcome = WakeOutcome::Failed;
  std::uint16_t lastParamPair = 0;  // the last ParamPair sent to the loader; 0 = none
};

// What the USB families' wake-up needs of the USB device list. deviceLeaving: the
// device has been dropped and is about to restart into its loader, so its departure
// is expected and its return under its name awaited. awaitReturn: wait up to ms for
// it to come back and attach it again; true when it did. Without hooks the USB
// families fail their re-enumeration.
struct UsbReturn {
  std::function<void()> deviceLeaving;
  std::function<bool(std::uint32_t ms)> awaitReturn;
};

// The announcement line before the exchange ("Starting ISP mode", "Restarting", ...).
void announceIspEntry(Engine& e);

// One wake-up exchange of the device's family (type after the RS-485 mapping). Type
// 30199 takes its attempt number from ps.wakeAttempts (0, 1, 2).
WakeResult runWakeExchange(Engine& e, const UsbReturn* usb = nullptr);

// After a successful exchange: ready text, USB re-enumeration (types 43, 87, 96, 98,
// 130), ResyncScrambler (then ctx.deviceReached) and the working speed. False (with
// AbortRequested set) when any of them failed.
bool completeIspEntry(Engine& e);

// The whole entry: announcement, exchange (type 30199: up to three attempts, counted
// in ps.wakeAttempts), and completion. Expanders stop after the announcement.
WakeResult enterBootLoader(Engine& e, const UsbReturn* usb = nullptr);

enum class SpeedRaise {
  NotNeeded,  // slow mode, no target for the type, old loader, or already there
  Raised,     // the loader acknowledged and the port runs at the new speed
  Refused,    // no "+" after four tries: the pass ends
};

// After the versions are known: raises the link speed of the families that take a
// ParamPair for it (ispModuleVersion 106 or later, not in slow mode, not type 79).
SpeedRaise raiseLinkSpeed(Engine& e, std::uint16_t lastParamPair);

}  // namespace isp
