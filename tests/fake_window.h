#pragma once
// The main window as the program logic sees it: records the calls tests look at.
#include <string>
#include <vector>

#include "platform/window_host.h"

namespace isp::test {

class FakeWindow : public WindowHost {
 public:
  void lockControls(bool lockAll) override { calls.push_back(lockAll ? "lockControls(all)" : "lockControls"); }
  void unlockControls(bool restore) override { calls.push_back(restore ? "unlockControls(restore)" : "unlockControls"); }
  void showFirmwareTitle(const std::string&) override {}
  void setLinkText(const std::string& t) override { linkText = t; }
  void setMainWindowEnabled(bool on) override {
    calls.push_back(on ? "window on" : "window off");
    enabled = on;
  }
  void enableApplication() override { calls.push_back("enableApplication"); }
  void hideOpenCommand() override { calls.push_back("hideOpen"); }
  void bringToFront() override { ++broughtToFront; }
  void requestTerminate() override {
    terminated = true;
    ++terminateRequests;
  }

  std::vector<std::string> calls;  // the lock, enable and hide calls in order
  std::string linkText;
  bool enabled = false;
  int broughtToFront = 0;
  bool terminated = false;
  int terminateRequests = 0;
};

}  // namespace isp::test
