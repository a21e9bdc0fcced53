#pragma once
// What the session asks of the connection dialog: make sure a serial port
// is selected, and tell which connection options the user ticked. The session
// decides from the device classes which options make sense for the current device
// and hands them in; the dialog keeps the ticks between showings.
namespace isp {

// The five option boxes of the connection dialog, one flag per box.
struct ConnectionBoxes {
  bool slow = false;               // "&Slow mode"
  bool restart = false;            // "&Restart"
  bool rs485 = false;              // "Us&e RS-485"
  bool directRS = false;           // "&Direct connection"
  bool meridan2expanders = false;  // "&MERIDAN 2 expanders"
  bool operator==(const ConnectionBoxes&) const = default;
};

// Which boxes the current device gets (true = shown):
//   slow               the type is SlowModeOffered
//   restart            the type is not 166..168 and not RestartHidden
//   rs485              Rs485Offered holds for the loaded firmware
//   directRS           the service marker check passed and the type is 94, 95 or 129
//   meridan2expanders  the type is 166, 167 or 168
using ConnectionOffer = ConnectionBoxes;

// The checked states of the boxes: the dialog part of the session options.
using ConnectionOptions = ConnectionBoxes;

class PortChooser {
 public:
  virtual ~PortChooser() = default;

  // Makes sure a serial port is selected. With a port already selected (command
  // line, or kept from the previous run) nothing is shown. Otherwise the dialog
  // offers the boxes of `offer` and waits for the user. True when a port is selected
  // afterwards (the link then reaches even a HID type over the line); false when the
  // user gave up (Cancelled is then set, and the session ends).
  virtual bool ChoosePort(const ConnectionOffer& offer) = 0;

  // The ticks as the user left them. The session may change them (it unticks
  // "&Direct connection" when that box was not offered).
  virtual ConnectionOptions& options() = 0;

  // "&none" checked and no port selected: the main window after most runs.
  virtual void forgetPort() = 0;
};

}  // namespace isp
