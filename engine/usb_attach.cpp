#include "engine/usb_attach.h"

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/usb_device_list.h"
#include "engine/wake_waits.h"
#include "link/device_profile.h"

namespace isp {
namespace {

// A keypad or expander that restarts after its update must first leave the bus:
// it is looked for every 50 ms, up to 250 times.
constexpr std::uint32_t kSelfDownPollMs = 50;
constexpr int kSelfDownPolls = 250;
// A device that came back is given this long before it is spoken to.
constexpr std::uint32_t kSettleMs = 500;
// The longest end-of-programming wait of a USB module, for a caller that set none.
constexpr std::uint32_t kLongestReturnMs = 120'000;

// What the Plus modules report while they program themselves.
struct ModuleReport {
  std::string_view received;
  std::string_view status;
};
constexpr ModuleReport kModuleReports[] = {
    {"OK:ETH", "ETH updated"}, {"OK:QX", "QX updated"}, {"OK:TOLVA", "TOLVA updated"}};
constexpr std::size_t kReportTail = 16;

// Devices that program themselves from their image after an update and are waited
// for to come back, as long as their profile says.
bool selfProgramming(const Engine& e) { return e.ps.afterUpdatePass && profileOf(e.type()).returnAwaitedOnAttach; }

void requestTerminateInFullAuto(Engine& e) {
  if (e.ctx.options.fullAutoMode) e.s.window.requestTerminate();
}

// Nobody is there to choose: the run ends with the devices named, so that whoever
// reads the log knows what to unplug.
bool refuseSeveral(Engine& e, const UsbDeviceList& list) {
  StatusSink& st = e.status();
  st.addLine("Several USB devices found");
  st.setStatus("ERROR", 4, kAttrError);
  for (const UsbDeviceList::Line& line : list.lines()) st.addLine(" " + line.text);
  st.addLine("Leave only the device to update plugged in");
  e.ctx.ExitCode = kResultNoDevice;
  requestTerminateInFullAuto(e);
  return false;
}

// False when the session ends (Stop).
bool waitSelfDown(Engine& e, UsbDeviceList& list) {
  e.status().addLine("Waiting for USB self down");
  e.flags().Deadline = 0;
  for (int i = 0; i < kSelfDownPolls && list.count() != 0 && !e.aborted(); ++i) pauseFor(e, kSelfDownPollMs);
  if (e.aborted()) return false;
  if (list.count() == 0)
    e.status().setStatus("ok", 4, kAttrPlain);
  else
    e.status().setStatus("error", 4, kAttrError);  // the session goes on regardless
  return true;
}

enum class WaitEnd { Device, Several, ChoiceFailed, Ended };

// Until a device is chosen or only one is there. The list is offered while several are.
WaitEnd waitForDevice(Engine& e, UsbDeviceList& list) {
  StatusSink& st = e.status();
  RunFlags& flags = e.flags();
  const bool selfProg = selfProgramming(e);
  const bool nobody = unattended(e);
  if (nobody && list.count() > 1) return WaitEnd::Several;
  if (list.count() > 1) {
    st.addLine("Select USB device");
    list.showForChoosing();
  } else {
    st.addLine(selfProg ? "Waiting for end of programming" : "Plug the USB cable");
  }
  e.ps.waitLimit = 0;
  if (selfProg) e.ps.waitLimit = profileOf(e.type()).selfProgramming.limitMs;
  flags.Deadline = selfProg ? e.ps.waitLimit : openDeadline(e);
  list.clearChooseError();
  const auto limit = static_cast<std::int32_t>(e.ps.waitLimit);
  WaitEnd end = WaitEnd::Ended;
  for (;;) {
    if (selfProg) st.setProgress(limit - static_cast<std::int32_t>(flags.Deadline), limit, 1);
    e.link().Tick();
    if (list.attached() != nullptr || list.count() == 1) {
      end = WaitEnd::Device;
      break;
    }
    if (!list.chooseError().isOk()) {
      end = WaitEnd::ChoiceFailed;
      break;
    }
    if (list.count() > 1 && nobody) {
      end = WaitEnd::Several;
      break;
    }
    // Devices plugged in while the cable was awaited: the user chooses among them.
    if (list.count() > 1 && !list.visible()) list.showForChoosing();
    if (flags.AbortRequested || (selfProg && flags.Deadline != 0 && flags.Deadline < kDeadlineExpired)) break;
  }
  list.hide();
  return end;
}

void reportOpenFailure(Engine& e, const Status& why) {
  e.status().addLine("Opening the USB device");
  e.status().setStatus("ERROR", 4, kAttrError);
  e.status().addLine(why.message());
  e.ctx.ExitCode = kResultPortFailed;
  requestTerminateInFullAuto(e);
}

// Collects what a Plus module sends and shows each update it reports.
void showModuleReports(Engine& e, std::string& tail) {
  Byte b = 0;
  while (e.link().ReceiveByte(b)) {
    tail.push_back(static_cast<char>(b));
    if (tail.size() > kReportTail) tail.erase(0, tail.size() - kReportTail);
    for (const ModuleReport& r : kModuleReports) {
      if (!std::string_view(tail).ends_with(r.received)) continue;
      e.status().setStatus(std::string(r.status), 4, kAttrPlain);
      e.status().addLine("");
      tail.clear();
    }
  }
}

}  // namespace

bool AttachUsbDevice(Engine& e, UsbDeviceList& list) {
  // Devices plugged in before the firmware's type was known are listed too.
  list.rebuild();
  if (e.ps.afterUpdatePass && profileOf(e.type()).leavesUsbAfterUpdate && list.count() == 1 && !waitSelfDown(e, list))
    return false;
  list.detach();

  if (list.count() != 1) {
    switch (waitForDevice(e, list)) {
      case WaitEnd::Device: break;
      case WaitEnd::Several: return refuseSeveral(e, list);
      case WaitEnd::ChoiceFailed:
        reportOpenFailure(e, list.chooseError());
        return false;
      case WaitEnd::Ended:
        if (selfProgramming(e)) {
          reportWaitExpired(e, "USB device after its programming", e.ps.waitLimit);
        } else if (!e.flags().Cancelled && unattended(e)) {
          reportOpenWaitExpired(e, "USB device plugged in");
          e.ctx.ExitCode = kResultNoDevice;
          requestTerminateInFullAuto(e);
        }
        return false;
    }
    e.status().setStatus("ok", 4, kAttrPlain);
  }

  if (list.attached() != nullptr) return true;
  if (list.count() != 1) return false;
  if (const Status opened = list.attachLine(0); !opened) {
    reportOpenFailure(e, opened);
    return false;
  }
  return true;
}

std::function<bool(Engine&)> usbAttachFor(UsbDeviceList& list) {
  return [&list](Engine& e) { return AttachUsbDevice(e, list); };
}

bool awaitUsbReturn(Engine& e, UsbDeviceList& list, std::uint32_t ms) {
  list.setAwaitingReturn(true);
  // It may be back already: the wake-up pauses between dropping it and asking here.
  list.attachReturned();
  // The wait is bounded by ms alone: a countdown left running by the exchange before
  // must not end it as a failed wake-up.
  e.flags().Deadline = 0;
  const std::uint32_t start = e.s.clock.tickCount();
  // Arrivals are looked for in the pump's message rounds (every 100 ms at most), so
  // the sleeps may run to the end of the wait.
  while (list.attached() == nullptr && !e.aborted() && e.s.clock.tickCount() - start < ms) e.link().TickUntil(start + ms);
  return list.attached() != nullptr;
}

UsbReturn usbReturnFor(Engine& e, UsbDeviceList& list) {
  return UsbReturn{[&list] { list.setAwaitingReturn(true); },
                   [&e, &list](std::uint32_t ms) { return awaitUsbReturn(e, list, ms); }};
}

void wireUsbDeviceList(Engine& e, UsbDeviceList& list) {
  e.s.attachUsbDevice = usbAttachFor(list);
  e.s.usbReturn = usbReturnFor(e, list);
  e.s.waitUsbEndOfProgramming = [&list](Engine& engine) { return WaitUsbEndOfProgramming(engine, list); };
}

bool WaitUsbEndOfProgramming(Engine& e, UsbDeviceList& list) {
  RunFlags& flags = e.flags();
  if (e.ps.waitLimit == 0) e.ps.waitLimit = kLongestReturnMs;
  flags.Deadline = e.ps.waitLimit;
  const auto limit = static_cast<std::int32_t>(e.ps.waitLimit);
  const bool reports = profileOf(e.type()).reportsModuleUpdates;
  // The device leaves the bus while it programs itself: that is no reason to stop,
  // and under its name it is attached again when it is back.
  list.setAwaitingReturn(true);
  std::string tail;
  for (;;) {
    e.status().setProgress(limit - static_cast<std::int32_t>(flags.Deadline), limit, 1);
    e.link().Tick();
    if (reports) showModuleReports(e, tail);
    if (list.attached() != nullptr) {
      pauseFor(e, kSettleMs);
      // Leaving during the pause is the restart it was about to make: wait on.
      if (list.attached() != nullptr && !flags.AbortRequested) break;
    }
    if (flags.AbortRequested) {
      list.setAwaitingReturn(false);
      return false;
    }
  }
  list.setAwaitingReturn(false);
  return true;
}

}  // namespace isp
