#pragma once
#include <cstdint>

namespace isp {

// How this run was asked for: the command line, and the connection dialog's check boxes.
struct SessionOptions {
  std::int32_t portNumber = 0;
  bool portNumberValid = false;  // first argument is a whole decimal number in 1..256
  bool autoMode = false;         // a second argument: no questions, window disabled
  bool fullAutoMode = false;     // "FULLAUTO"/"FULLAUTODEFAULT": also end on failures
  bool defaultsMode = false;     // "AUTODEFAULT"/"FULLAUTODEFAULT": restore defaults unasked
  bool quitAfterRun = false;     // a session ended normally in autoMode: end the program
};

}  // namespace isp
