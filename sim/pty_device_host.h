#pragma once
// A device model behind a pseudo-terminal: the updater opens the slave side (or a
// link to it, so a settings alias such as COM7 can name it) as a serial port; the
// host reads the master side, feeds the model on the wall clock and writes back
// what it answers. The speed and parity the updater set on the slave decide
// whether the device hears it, and pace the answers when asked.
#include <poll.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/result.h"
#include "sim/line_device.h"
#include "sim/line.h"

namespace isp::sim {

// What crossed the line, for judging how close a session comes to the line's pace.
struct LinkStats {
  std::uint64_t received = 0;  // bytes the updater sent
  std::uint64_t sent = 0;      // bytes the device answered
  std::uint64_t lineNs = 0;    // time the line needs for both at the updater's speed of each byte (10 bits a byte)
  std::uint32_t baud = 0;      // the updater's speed at the last byte
  // Wall time of the exchanges: from byte to byte, leaving out silences longer than
  // an exchange has (the pauses a session's timing rules prescribe).
  std::uint64_t activeNs = 0;
  std::uint64_t lastByteNs = 0;
  // Where the exchanges lose time: turns are answers followed by the updater's next
  // request within an exchange's gap; updaterTurnNs sums the time from the answer's
  // last byte handed to the updater to its next bytes here (its wake-up, its work and
  // the pseudo-terminal's hand-over both ways); simLateNs sums how late this host
  // handed on the last byte of a burst, either way, after its due time.
  std::uint64_t turns = 0;
  std::uint64_t updaterTurnNs = 0;
  std::uint64_t simLateNs = 0;
  // The silences between exchanges, and the first byte's moment (steady clock), so
  // that a whole session's time can be told apart: start, exchanges, pauses, end.
  std::uint64_t silentNs = 0;
  std::uint64_t firstByteNs = 0;
  bool lastFromDevice = false;
};

class PtyDeviceHost {
 public:
  PtyDeviceHost(LineDevice& model, Clock& clock);
  ~PtyDeviceHost();
  PtyDeviceHost(const PtyDeviceHost&) = delete;
  PtyDeviceHost& operator=(const PtyDeviceHost&) = delete;

  // Creates the pseudo-terminal and, when linkPath is not empty, a symbolic link
  // to its slave there (an existing link is replaced; any other file is refused).
  Status open(const std::string& linkPath);
  const std::string& slavePath() const { return slavePath_; }

  // One round: waits up to maxWaitMs for input or the next due answer, hands the
  // input to the model and writes what is due.
  void runOnce(int maxWaitMs);
  // The updater's line settings, read from the slave's termios.
  LineSettings hostLine() const;
  // Paced, bytes cross in both directions no faster than the updater's speed allows:
  // what it writes reaches the device byte by byte, and the answers leave the same way.
  void setPacing(bool on) { pacing_ = on; }
  const LinkStats& stats() const { return stats_; }

 private:
  void writeDue();
  void deliverArrived();
  bool takeWriteNotices();
  int sleepUntil(pollfd* fds, int count, std::uint64_t untilNs);
  void count(bool fromDevice, std::size_t bytes, std::uint32_t baud, std::uint64_t nowNs);
  void setPresent(bool present);

  LineDevice& model_;
  Clock& clock_;
  int master_ = -1;
  int keeper_ = -1;  // holds the slave open so its settings live across the updater's reopenings
  int writes_ = -1;  // notices of the updater's writes to the slave (inotify)
  std::string slavePath_;
  std::string linkPath_;
  bool pacing_ = false;
  bool linked_ = false;
  std::uint64_t sendBusyUntilNs_ = 0;
  std::optional<std::uint64_t> writtenAtNs_;  // the updater wrote; its bytes not read yet
  std::uint64_t lastHeardNs_ = 0;  // when the byte the device heard last arrived
  std::uint32_t lastHeardMs_ = 0;  // the device's clock as it heard it
  Bytes pending_;  // answers waiting for the line (paced)
  // A byte is heard as the device's receiver is set when its last bit arrives, which
  // may differ from how it was set when the byte left (a device changes speed on
  // its own timers): what it becomes is decided on arrival.
  struct Arriving {
    std::uint64_t atNs;
    Byte value;
    LineSettings sentAt;
  };
  std::deque<Arriving> arriving_;  // the updater's bytes still on the line (paced)
  LinePacer up_;
  LinkStats stats_;
};

}  // namespace isp::sim
