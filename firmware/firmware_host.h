#pragma once
// What loading firmware needs from the window around it: the version label, the
// Info button, the Choose device dialog, message boxes and ending the program.
#include <optional>
#include <string>
#include <vector>

#include "firmware/device_catalogue.h"
#include "platform/dialogs.h"

namespace isp {

struct DeviceChoice {
  std::string text;  // display name and chip note
  DeviceType type;
};

class FirmwareHost {
 public:
  virtual ~FirmwareHost() = default;
  // The main window's version label.
  virtual void showFirmwareTitle(const std::string& text) = 0;
  virtual void showInfoButton() = 0;
  // Modal; shown again until OK is pressed with an item selected. nullopt = given up.
  virtual std::optional<DeviceType> chooseDevice(const std::string& caption, const std::string& info,
                                                 const std::vector<DeviceChoice>& items) = 0;
  virtual Dialogs& dialogs() = 0;
  // The program ends when control returns to its message loop.
  virtual void requestTerminate() = 0;
};

}  // namespace isp
