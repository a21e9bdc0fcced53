/*
 * Carries signals from an async handler to a callback in the Qt event loop through a pipe whose
 * write end is file-wide state, so only one SignalWatch can be live at a time.
 */
#include "app/signal_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace isp {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// Written only by the handler (and once by the constructor and destructor).
volatile sig_atomic_t writeFd = -1;
volatile sig_atomic_t caught = 0;

void install(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Restartable system calls resume after the handler instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int s : kWatched) ::sigaction(s, &sa, nullptr);
}

// Async-signal-safe only: write(), sigaction(), errno.
void onSignal(int signo) {
  const int savedErrno = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  if (writeFd >= 0) (void)!::write(writeFd, &b, 1);
  caught = caught + 1;
  if (caught >= 2) install(SIG_DFL);
  errno = savedErrno;
}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  int fds[2];
  // Non-blocking at both ends: a full pipe can't stall the handler, and an empty one ends
  // drain()'s loop. On failure notifier_ stays null, so ok() is false.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readFd_ = fds[0];
  writeFd = fds[1];
  caught = 0;
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
  install(&isp::onSignal);
}

SignalWatch::~SignalWatch() {
  // Handlers go first, so no signal writes to a closed descriptor; the notifier goes before the
  // descriptor it watches.
  install(SIG_DFL);
  notifier_.reset();
  if (writeFd >= 0) ::close(writeFd);
  writeFd = -1;
  if (readFd_ >= 0) ::close(readFd_);
}

void SignalWatch::drain() {
  unsigned char b = 0;
  while (::read(readFd_, &b, 1) == 1)
    if (onSignal_) onSignal_(b);
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace isp
