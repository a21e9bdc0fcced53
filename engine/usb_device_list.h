#pragma once
// The list of the maker's USB HID devices that fit the current firmware, as the main
// window keeps it: one line per device, the device the session talks to, and that
// device's return after it restarted. The window only paints this model (lines,
// selection, visibility, geometry) and forwards double-click and Enter to it.
//
// Ownership: a line is only the description of a device on the bus; the attached
// device is opened from it and owned here apart from the lines, so rebuilding the
// list while a session runs never takes the session's device away.
//
// "Attached" means: the link routes this device's input reports now. The session may
// drop the device from the link (before a restart); its departure then stops nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_device.h"
#include "platform/result.h"

namespace isp {

class Link;
class PresenceFlags;
class WindowHost;
struct IspContext;

// The device's text: "V/I" with "/N", "/S", "/M" for the strings it reports, " = ",
// then vendor and product ID as "%.4x %.4x" and each reported string after a space.
std::string usbDeviceName(const HidDeviceInfo& device);

// Whether a device with this product ID is listed for the current type.
bool productAccepted(std::uint16_t productId, std::uint16_t currentType, const PresenceFlags& presence);

// Where the list sits in the main window (pixels of its client area).
struct UsbListLayout {
  int rememberedTop = 257;  // the list's top as placed when the window was made
  int statusPanelTop = 48;  // it never grows to within 20 px of the status panel's top
};

struct UsbListGeometry {
  int top = 257;
  int height = 32;
};

// Shown for choosing among `lines` devices: one 14 px row per device beyond two,
// grown upwards.
UsbListGeometry choosingGeometry(int lines, const UsbListLayout& layout);

class UsbDeviceList {
 public:
  struct Line {
    std::string text;
    HidDeviceInfo device;
  };

  // Takes the bus's change handler; arrival and removal are worked out from it.
  UsbDeviceList(HidBus& bus, std::uint16_t vendorId, IspContext& ctx, Link& link, WindowHost& window,
                UsbListLayout layout = {});
  ~UsbDeviceList();
  UsbDeviceList(const UsbDeviceList&) = delete;
  UsbDeviceList& operator=(const UsbDeviceList&) = delete;

  // ---- events (nothing happens while the current type is not a USB HID type) ------
  // Lists the present devices again; also what the Program command asks for after a
  // stopped run.
  void rebuild();
  // Double-click on a line.
  void chooseLine(int index);
  // A key typed in the list: Enter chooses the selected line.
  void keyPress(char key);
  void select(int index);  // -1: no line selected

  // ---- the session's side ---------------------------------------------------------
  void showForChoosing();
  void hide();
  // Opens the line's device and routes its input reports to the link; the device's
  // text becomes the chosen name. The previous device is let go.
  Status attachLine(int index);
  // The session's device let go (end of a session, window closing).
  void detach();
  // The device the link talks to; null when none.
  HidDevice* attached() const;

  bool awaitingReturn() const { return awaitingReturn_; }
  // While set, a device arriving under the chosen name is attached again, and the
  // attached device leaving is taken as the expected restart rather than a stop.
  void setAwaitingReturn(bool on) { awaitingReturn_ = on; }
  const std::string& chosenDeviceName() const { return chosenName_; }
  // Attaches a device listed under the chosen name that is not the one the session
  // had (that one may still be on its way out). True when one was attached.
  bool attachReturned();

  // ---- what the window paints -------------------------------------------------------
  const std::vector<Line>& lines() const { return lines_; }
  int count() const { return static_cast<int>(lines_.size()); }
  int selected() const { return selected_; }
  bool visible() const { return visible_; }
  bool enabled() const { return enabled_; }
  bool focused() const { return focused_; }
  UsbListGeometry geometry() const { return geometry_; }
  // The last choice that could not be opened (permission, gone meanwhile); ok otherwise.
  const Status& chooseError() const { return chooseError_; }
  void clearChooseError() { chooseError_ = Status::ok(); }
  // Called after anything above changed.
  std::function<void()> onChange;

 private:
  bool forHidType() const;
  void relist(std::vector<HidDeviceInfo> present);
  void busChanged();
  // Forgets the session's device when it left the bus; returns the path it had.
  std::string removal(const std::vector<HidDeviceInfo>& present);
  void arrivals(const std::vector<HidDeviceInfo>& previous);
  bool reattach(const HidDeviceInfo& device);
  void changed();

  HidBus& bus_;
  std::uint16_t vendorId_;
  IspContext& ctx_;
  Link& link_;
  WindowHost& window_;
  UsbListLayout layout_;

  std::vector<Line> lines_;
  std::vector<HidDeviceInfo> present_;  // the vendor's devices at the last look
  std::unique_ptr<HidDevice> device_;   // the session's device (the link may have dropped it)
  std::string chosenName_;
  bool awaitingReturn_ = false;
  int selected_ = -1;
  bool visible_ = false;
  bool enabled_ = false;
  bool focused_ = false;
  UsbListGeometry geometry_;
  Status chooseError_;
};

}  // namespace isp
