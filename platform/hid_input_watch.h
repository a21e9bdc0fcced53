#pragma once
// A descriptor to sleep on until a HID device sends an input report. hidapi keeps
// its own descriptor to itself, so the device's hidraw node is opened a second
// time: the kernel gives every open descriptor its own copy of each report, so this
// one becomes readable exactly when a report arrives. Its copies are thrown away;
// the reports themselves are read through hidapi.
#include <string>

namespace isp {

class HidInputWatch {
 public:
  // Without access to the node (or on a path that is no node at all) there is
  // nothing to sleep on: fd() is -1 and waits fall back to short looks.
  explicit HidInputWatch(const std::string& nodePath);
  ~HidInputWatch();
  HidInputWatch(const HidInputWatch&) = delete;
  HidInputWatch& operator=(const HidInputWatch&) = delete;

  int fd() const { return fd_; }
  // Reads away the copies that came in. Called before the reports are read, so a
  // report arriving in between leaves the descriptor readable and no wake-up is lost.
  void drain();

 private:
  int fd_ = -1;
};

}  // namespace isp
