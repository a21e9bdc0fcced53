#pragma once
// Start-up, the Program command and the Stop command: what happens around each
// programming session. Plain C++: the window and everything else it needs come in
// through WindowHost and RunControlServices, so tests drive it with doubles.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/isp_context.h"
#include "platform/clock.h"
#include "platform/status_sink.h"
#include "platform/window_host.h"

namespace isp {

class RunControlServices {
 public:
  virtual ~RunControlServices() = default;
  // Firmware delivered with the program.
  virtual void readFirmwareFiles() = 0;
  // Makes image 1 the current image (ChosenImageIndex 0, RunImageIndex 1).
  virtual void openFirstImage() = 0;
  virtual bool hasLoadedImage() const = 0;
  // The delivered set holds an image for this device type.
  virtual bool hasImageForType(std::uint16_t type) const = 0;
  // One programming session.
  virtual void runProgrammingSession() = 0;
  // The connection dialog's port list and options.
  virtual void setSelectedPort(const std::string& name) = 0;
  virtual void selectNoPort() = 0;
  virtual bool rs485Checked() const = 0;
  virtual void close() = 0;
  // USB: the keep-alive off and the session's device forgotten; the device list rebuilt.
  virtual void endUsbSession() = 0;
  virtual void fireUsbDeviceChange() = 0;
  virtual bool usesHid(std::uint16_t type) const = 0;
  // USB devices may use their HID channel again (a run may have forced the serial port).
  virtual void clearSerialOverride() = 0;
  // Reading the delivered firmware met an error that ends the program (the set holds
  // too many images, or one set member twice); the reader has said so.
  virtual bool firmwareSetFailed() const { return false; }
  // An entry of the delivered firmware is damaged (it and the entries after it were
  // left out): what is wrong, for the record; empty when every entry was read.
  virtual std::string firmwareDamage() const { return {}; }
  // The run is erasing or writing with the Stop command locked: stopping now would
  // leave the device half written, so only the write itself may end it.
  virtual bool stopLocked() const { return false; }
};

class RunControl {
 public:
  RunControl(IspContext& ctx, WindowHost& window, StatusSink& status, RunControlServices& services, Clock& clock);

  // After the windows exist and the status panel is initialised: everything up to the
  // message loop. args are the command-line arguments without the program name.
  void startUp(const std::vector<std::string>& args);
  // The Program command: a session for each image in turn while no device answers.
  void runProgramCommand();
  // The Stop command: the session's waits unwind and the run ends as cancelled.
  void requestStop();

  // What a termination signal (SIGINT, SIGTERM, SIGHUP) asks of the program.
  enum class SignalAnswer {
    EndProgram,      // no run is going on: the program ends with ExitCode
    StopRun,         // the Stop command; the program ends after the run
    InterruptWrite,  // Stop is locked: the write ends after its block, then the program
    EndNow,          // a second signal: end at once, whatever is going on
  };
  // Takes the signal's effect on the run; the caller carries out EndNow.
  SignalAnswer signalArrived();
  bool running() const { return running_; }
  // The Program command in progress (or the last one) was cut short by Stop or a signal.
  // Unlike the run's flags this survives the end of the run, when its last line is
  // explained; a run that ended on a "No" (the automatic one to "Error - try again ?")
  // was not stopped.
  bool stopAsked() const { return stopAsked_; }
  // The last line of a run that ends without success gets its "?" (also when a second
  // signal cuts the run short).
  void markUnsuccessfulEnd();
  // A second signal ends the program at once: a run in progress still writes the line
  // its phase owes the record, then gets its "?" unless it succeeded.
  void endAtOnce();
  // The window has just locked its commands and cleared the stop flags: a stop that a
  // signal asked for in the meantime must stand.
  void commandsLocked();

 private:
  bool tryNextImage() const;
  void serveFiles();
  void endWhenNobodyWatches();

  IspContext& ctx_;
  WindowHost& window_;
  StatusSink& status_;
  RunControlServices& services_;
  Clock& clock_;
  bool running_ = false;
  int signals_ = 0;
  bool stoppedBySignal_ = false;
  bool stopAsked_ = false;
};

}  // namespace isp
