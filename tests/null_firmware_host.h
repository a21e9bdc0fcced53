#pragma once
// The firmware reader's window for tests that never show a title or a choice: every
// question goes to the dialogs it is given.
#include <optional>
#include <string>
#include <vector>

#include "firmware/firmware_host.h"
#include "platform/dialogs.h"

namespace isp::test {

struct NullFirmwareHost : FirmwareHost {
  explicit NullFirmwareHost(Dialogs& d) : d_(d) {}
  void showFirmwareTitle(const std::string&) override {}
  void showInfoButton() override {}
  std::optional<DeviceType> chooseDevice(const std::string&, const std::string&,
                                         const std::vector<DeviceChoice>&) override {
    return std::nullopt;
  }
  Dialogs& dialogs() override { return d_; }
  void requestTerminate() override {}
  Dialogs& d_;
};

}  // namespace isp::test
