#pragma once
#include <cstdint>
#include <string>

namespace isp {

// How this run was asked for: the command line, and the connection dialog's check boxes.
struct SessionOptions {
  std::int32_t portNumber = 0;
  // The first argument names a port: a whole decimal number in 1..256, or a device path.
  bool portNumberValid = false;
  std::string portName;  // "COM<portNumber>", or the device path
  bool autoMode = false;         // a second argument: no questions, window disabled
  bool fullAutoMode = false;     // "FULLAUTO"/"FULLAUTODEFAULT": also end on failures
  bool defaultsMode = false;     // "AUTODEFAULT"/"FULLAUTODEFAULT": restore defaults unasked
  // "CHECK" (or --check): unattended as FULLAUTO, but the run only wakes the device,
  // reads its versions and compares; it writes nothing and ends with 5 or 7.
  bool checkOnly = false;
  bool quitAfterRun = false;     // a session ended normally in autoMode: end the program
  // Automatic modes: how long a wait for the device's power cycle (or for an operator)
  // may last before the run ends with 3. Settings: [session] power_cycle_wait_s.
  std::uint32_t powerCycleWaitMs = 120000;
  // Nobody can answer (no display): waits meant for an operator get a deadline too.
  bool headless = false;
  // --serve-files: the run is the expanders' file server, whatever image is loaded,
  // serving from serveFolder (empty: the settings' folder, else the program's own).
  bool serveFiles = false;
  std::string serveFolder;
};

}  // namespace isp
