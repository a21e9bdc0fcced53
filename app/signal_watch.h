#pragma once
// SIGINT, SIGTERM and SIGHUP delivered to the message loop. The handler only writes
// the signal number into a pipe; a socket notifier on the other end calls back on
// the GUI thread the next time the window processes its messages, where the program
// may do anything. After two signals the handler gives the signals back to the
// system, so a third one ends a program that no longer processes messages.
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace isp {

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int signo)> onSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool ok() const { return notifier_ != nullptr; }

 private:
  void drain();

  std::function<void(int)> onSignal_;
  int readFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// Name of a signal for messages ("SIGTERM").
const char* signalName(int signo);

}  // namespace isp
