#pragma once
#include <string>

namespace isp {

// What the program logic asks of the main window.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Lock the commands before a long operation (lockAll: Stop too, and the window).
  virtual void lockControls(bool lockAll) = 0;
  // Unlock them after it (restore: bring the window to the front).
  virtual void unlockControls(bool restore) = 0;
  virtual void showFirmwareTitle(const std::string& text) = 0;
  // Status bar panel 1: the port or USB device in use.
  virtual void setLinkText(const std::string& text) = 0;
  virtual void setMainWindowEnabled(bool on) = 0;
  // The application's top-level window, so the user can at least close it.
  virtual void enableApplication() = 0;
  virtual void hideOpenCommand() = 0;
  // Hide and show again: brings the window to the front.
  virtual void bringToFront() = 0;
  // Ends the program when control returns to the message loop.
  virtual void requestTerminate() = 0;
};

}  // namespace isp
