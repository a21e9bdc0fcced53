#pragma once
// The session's side of USB HID devices: getting the device to talk to (plugged in,
// picked from the list, or back after programming itself), waiting for it to come
// back after a jump into its loader, and waiting for the end of its own programming.
//
// Nobody may be there to choose or to plug anything in (the automatic modes, no
// display): a single device is taken as always, several end the run naming them,
// and every wait has a deadline, so such a run always ends with a result code.
#include <cstdint>
#include <functional>

#include "engine/boot_entry.h"

namespace isp {

class Engine;
class UsbDeviceList;

// Leaves the session's device attached to the link (true), or ends the session
// (false: Stop, a deadline, several devices and nobody to choose, the device could
// not be opened).
bool AttachUsbDevice(Engine& e, UsbDeviceList& list);
// As the session driver's attach hook.
std::function<bool(Engine&)> usbAttachFor(UsbDeviceList& list);

// The device was dropped for its restart into the loader: waits up to ms for it to
// come back under its name and attaches it again. True when it did.
bool awaitUsbReturn(Engine& e, UsbDeviceList& list, std::uint32_t ms);
// As the wake-up's hook; `e` and `list` must outlive it.
UsbReturn usbReturnFor(Engine& e, UsbDeviceList& list);

// The end-of-programming wait of the USB modules (types 41, 105, 131, 144, 154, 165,
// 191) after "Waiting for end of programming": the Plus modules' reports of what
// they updated, then the device's return. Runs for ps.waitLimit ms. False when
// Stop or the limit ended it (the session then ends).
bool WaitUsbEndOfProgramming(Engine& e, UsbDeviceList& list);

// Gives the session all three of the above over `list`; both must outlive it.
void wireUsbDeviceList(Engine& e, UsbDeviceList& list);

}  // namespace isp
