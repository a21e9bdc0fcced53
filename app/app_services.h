#pragma once
// The real services behind the start-up and Program commands: the firmware the
// program carries, the port list, the session driver and the USB list.
#include <string>

#include "app/isp_shell.h"
#include "engine/isp_context.h"
#include "platform/status_sink.h"

namespace isp {

class AppServices : public ShellServices {
 public:
  AppServices(IspContext& ctx, StatusSink& status) : ctx_(ctx), status_(status) {}

  void ReadFiles() override;
  void openFirstImage() override;
  bool hasLoadedImage() const override;
  bool hasImageForType(std::uint16_t type) const override;
  void Programowanie() override;
  void setSelectedPort(const std::string& name) override { selectedPort_ = name; }
  void selectNoPort() override { selectedPort_.clear(); }
  bool rs485Checked() const override { return false; }
  void RSdone() override {}
  void endUsbSession() override {}
  void fireUsbDeviceChange() override {}
  bool usesHid(std::uint16_t) const override { return false; }

  bool severalFirmwares() const { return false; }
  const std::string& selectedPort() const { return selectedPort_; }

 private:
  IspContext& ctx_;
  StatusSink& status_;
  std::string selectedPort_;
};

}  // namespace isp
