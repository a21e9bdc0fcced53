#pragma once
// The platform layer as the window provides it: message processing, the timer and
// modal dialogs. Without a display nobody can answer a dialog, so each one gets its
// safe default and is written to standard output instead.
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "platform/dialogs.h"
#include "platform/hid_device.h"
#include "platform/pump.h"

class QWidget;

namespace isp {

class QtPump : public Pump {
 public:
  void processMessages() override;
  void idle(std::uint32_t maxMs, int fd = -1) override;
  void setTimer(std::uint32_t periodMs, std::function<void()> onTick) override;
  // The USB bus delivers its input reports, arrivals and removals from its poll():
  // every round of a waiting session, and every 100 ms while the window waits for
  // the user. `bus` must outlive the pump, or be unset (null) first.
  void watchHidBus(HidBus* bus);

 private:
  QTimer timer_;
  std::function<void()> onTick_;
  QTimer hidTimer_;
  HidBus* hidBus_ = nullptr;
  bool idling_ = false;
};

// True when windows cannot be seen (the offscreen or minimal platform).
bool runningHeadless();

class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(std::FILE* log = stdout) : log_(log) {}
  void setParent(QWidget* parent) { parent_ = parent; }
  // Forces the headless behaviour (tests), or the real dialogs.
  void setHeadless(bool headless) { headless_ = headless ? 1 : 0; }

  DialogResult message(const std::string& text, DialogIcon icon, DialogButtons buttons) override;
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& initial) override;

  // The answer nobody-at-the-screen gives: No to questions, OK to plain messages.
  static DialogResult safeDefault(DialogButtons buttons);

 private:
  bool headless() const;
  std::FILE* log_;
  QWidget* parent_ = nullptr;
  int headless_ = -1;  // -1: decide from the platform
};

}  // namespace isp
