// Processor time of an idle 10-second WaitMs on the real clock, with a pump that
// blocks in poll() and an open serial line (a pseudo-terminal) nobody writes to.
// Prints the share of one core; the goal is under 0.5 %.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/status_sink.h"
#include "link/channel.h"
#include "link/serial_link.h"
#include "platform/poll_pump.h"
#include "platform/serial_ports.h"
#include "platform/settings.h"
#include "platform/termios_serial.h"
#include "pty_pair.h"

namespace {


class NoDialogs : public isp::Dialogs {
 public:
  isp::DialogResult message(const std::string&, isp::DialogIcon, isp::DialogButtons) override {
    return isp::DialogResult::No;
  }
  std::optional<std::string> inputBox(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// User plus system time of the whole process, all threads included. Seconds and microseconds are
// summed apart and need no carry: 1 s + 0 s and 700,000 us + 600,000 us give 2.3 s.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t waitMs = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 10000;
  // Declared before the port, so it is destroyed after it and the pseudo-terminal outlives the
  // link that uses it.
  isp::test::PtyPair pty;
  isp::Settings settings;
  if (pty.ok()) settings.parse("[ports]\nCOM1 = " + pty.slavePath() + "\n");
  isp::SerialPortDirectory directory(settings, {"/nonexistent/sys/class/tty", "/dev"});
  isp::SystemClock clock;
  isp::PollPump pump(clock);
  isp::SerialLink port(std::make_unique<isp::TermiosSerial>(), directory, clock, pump);
  port.SelectedPort = "COM1";
  // Without a pseudo-terminal configure() is not called; the wait is still measured and the report
  // says "closed".
  const bool open = pty.ok() && port.configure(115200, 'N');
  isp::NullStatusSink status;
  NoDialogs dialogs;
  isp::RunFlags flags;
  isp::Link link(port, clock, pump, status, dialogs, flags);
  link.session.DeviceType = 1;

  // The clocks are read only after all the setup, so opening the line and building the objects
  // count in neither figure.
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  link.WaitMs(waitMs, true);
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  std::printf("idle WaitMs(%u, consume): serial line %s\n", waitMs, open ? "open (pty)" : "closed");
  std::printf("  wall time  %.3f s\n", wall);
  std::printf("  CPU time   %.3f s\n", cpu);
  // For example, 0.02 s of processor time over 10 s of wall time prints 0.20 %. The test on `wall`
  // avoids a division by zero.
  std::printf("  CPU share  %.2f %% of one core (goal: under 0.5 %%)\n", wall > 0 ? 100.0 * cpu / wall : 0.0);
  return 0;
}
